# Finds single-precision FFTW and its thread support; defines FFTW3f::fftw3f.
# FFTW3f_ROOT names a prefix to take it from alone (include/, lib/), as for
# the static MinGW build of scripts/mingw-fftw.sh.
if(FFTW3f_ROOT)
  set(_fftw3f_where PATHS "${FFTW3f_ROOT}" PATH_SUFFIXES include lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(FFTW3f_INCLUDE_DIR fftw3.h ${_fftw3f_where})
find_library(FFTW3f_LIBRARY NAMES fftw3f ${_fftw3f_where})
find_library(FFTW3f_THREADS_LIBRARY NAMES fftw3f_threads ${_fftw3f_where})
set(FFTW3f_THREADS "${FFTW3f_THREADS_LIBRARY}")
set(_fftw3f_libraries "${FFTW3f_THREADS_LIBRARY};${FFTW3f_LIBRARY}")
if(FFTW3f_LIBRARY AND NOT FFTW3f_THREADS_LIBRARY)
  # Built --with-combined-threads: the thread support is inside libfftw3f.
  include(CheckLibraryExists)
  check_library_exists("${FFTW3f_LIBRARY}" fftwf_make_planner_thread_safe "" FFTW3f_COMBINED_THREADS)
  if(FFTW3f_COMBINED_THREADS)
    set(FFTW3f_THREADS "${FFTW3f_LIBRARY}")
    set(_fftw3f_libraries "${FFTW3f_LIBRARY}")
  endif()
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FFTW3f
  REQUIRED_VARS FFTW3f_LIBRARY FFTW3f_THREADS FFTW3f_INCLUDE_DIR)
if(FFTW3f_FOUND AND NOT TARGET FFTW3f::fftw3f)
  add_library(FFTW3f::fftw3f INTERFACE IMPORTED)
  set_target_properties(FFTW3f::fftw3f PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${FFTW3f_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_fftw3f_libraries};$<$<NOT:$<PLATFORM_ID:Windows>>:Threads::Threads>")
endif()
unset(_fftw3f_where)
unset(_fftw3f_libraries)
mark_as_advanced(FFTW3f_INCLUDE_DIR FFTW3f_LIBRARY FFTW3f_THREADS_LIBRARY)
