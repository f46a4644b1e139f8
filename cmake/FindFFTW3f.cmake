# Finds single-precision FFTW and its thread support; defines FFTW3f::fftw3f.
find_path(FFTW3f_INCLUDE_DIR fftw3.h)
find_library(FFTW3f_LIBRARY NAMES fftw3f)
find_library(FFTW3f_THREADS_LIBRARY NAMES fftw3f_threads)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(FFTW3f
  REQUIRED_VARS FFTW3f_LIBRARY FFTW3f_THREADS_LIBRARY FFTW3f_INCLUDE_DIR)
if(FFTW3f_FOUND AND NOT TARGET FFTW3f::fftw3f)
  add_library(FFTW3f::fftw3f INTERFACE IMPORTED)
  set_target_properties(FFTW3f::fftw3f PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${FFTW3f_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${FFTW3f_THREADS_LIBRARY};${FFTW3f_LIBRARY};Threads::Threads")
endif()
mark_as_advanced(FFTW3f_INCLUDE_DIR FFTW3f_LIBRARY FFTW3f_THREADS_LIBRARY)
