# Fails unless a program on the engine's include path (DOOR, INCLUDE) compiles
# with engine/engine.h and fails to compile with a header from below it.
set(source ${WORK}/door_test.cpp)
file(MAKE_DIRECTORY ${WORK})
foreach(header engine/engine.h dsp/fft_plan.h channel/channel_group.h stream/block_stream.h engine/channelizer.h)
  file(WRITE ${source} "#include \"${header}\"\nint main() { return 0; }\n")
  execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${DOOR} -I${INCLUDE} ${source}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(header STREQUAL "engine/engine.h" AND NOT status EQUAL 0)
    message(FATAL_ERROR "engine/engine.h does not compile on its own include path:\n${output}")
  elseif(NOT header STREQUAL "engine/engine.h" AND (status EQUAL 0 OR NOT output MATCHES "No such file"))
    message(FATAL_ERROR "${header} is reachable through the engine's door:\n${output}")
  endif()
endforeach()
file(REMOVE ${source})
