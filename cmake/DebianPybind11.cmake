# The interpreter that Debian's pybind11, numpy and GNU Radio belong to,
# unless one is named, and pybind11 for it: for the Python module and the
# GNU Radio module's bindings alike.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python 3 REQUIRED COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.6 REQUIRED CONFIG)
