# The Python package's compiled module, gpgpu._native (python/gpgpu/_native.c), built beside the
# library into <build>/python/gpgpu/, where the package of the source tree looks for it next to
# the library it loads (see python/gpgpu/_library.py); `cmake --install` puts it into the
# installed package. The module links to no libgpgpu of its own: it finds the functions in the
# library the package loaded.
#
# The interpreter it is built for is the system's, /usr/bin/python3, the one whose packages
# (python3-dev for Python's headers, python3-numpy for numpy's, which the transfers read arrays
# through) scripts/setup.sh installs; else the first python3 on the PATH. FindPython's NumPy
# component asks that interpreter's numpy for its headers (numpy.get_include()), so that the
# module is built against the numpy it will import. cmake/gpgpu-python-dir.cmake asks the same
# interpreter where packages go.
find_program(GPGPU_SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT GPGPU_SYSTEM_PYTHON)
  find_program(GPGPU_SYSTEM_PYTHON NAMES python3)
endif()
mark_as_advanced(GPGPU_SYSTEM_PYTHON)

option(GPGPU_BUILD_PYTHON "Build the Python package's compiled module (needs python3-dev)" ON)
if(GPGPU_BUILD_PYTHON)
  if(GPGPU_SYSTEM_PYTHON AND NOT Python3_EXECUTABLE)
    set(Python3_EXECUTABLE ${GPGPU_SYSTEM_PYTHON})
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
  # Missing headers stop the project's own build, whose tests need the module; a parent project
  # that builds the library alone is told, and gets a package without its module.
  set(missing_level FATAL_ERROR)
  if(NOT GPGPU_TOP_LEVEL)
    set(missing_level WARNING)
  endif()
  if(NOT Python3_Development.Module_FOUND)
    message(${missing_level} "Python's headers were not found for ${Python3_EXECUTABLE}: install "
      "python3-dev (bash scripts/setup.sh does), or configure with -DGPGPU_BUILD_PYTHON=OFF")
    return()
  endif()
  if(NOT Python3_NumPy_FOUND)
    message(${missing_level} "numpy's C headers were not found for ${Python3_EXECUTABLE}: install "
      "python3-numpy (bash scripts/setup.sh does), or configure with -DGPGPU_BUILD_PYTHON=OFF")
    return()
  endif()
  Python3_add_library(gpgpu_python MODULE WITH_SOABI python/gpgpu/_native.c)
  set_target_properties(gpgpu_python PROPERTIES
    OUTPUT_NAME _native
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/python/gpgpu)
  target_link_libraries(gpgpu_python PRIVATE Python3::NumPy ${CMAKE_DL_LIBS} gpgpu_warnings)
  # Built with the library, so that the package's suite always finds a module as new as it.
  add_dependencies(gpgpu gpgpu_python)
endif()
