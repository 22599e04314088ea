# Sets GPGPU_INSTALL_PYTHONDIR, the folder under the prefix that the Python package goes to, to
# where the machine's own python3 looks for the prefix chosen at configure time, as GNUInstallDirs
# chooses the library's folder. Debian's interpreter searches /usr/lib/python3/dist-packages (its
# own packages, for the /usr prefix) and <prefix>/lib/python3.X/dist-packages for /usr/local; any
# other prefix then needs PYTHONPATH. Elsewhere the interpreter's own scheme for the prefix says
# (lib/python3.X/site-packages). A value given by the user stays; one this file chose follows a
# later change of CMAKE_INSTALL_PREFIX.
#
# The interpreter asked is GPGPU_SYSTEM_PYTHON, the one the compiled module is built for (see
# cmake/gpgpu-python-module.cmake, which finds it).

set(gpgpu_python_dir lib/python3/dist-packages)
if(GPGPU_SYSTEM_PYTHON)
  execute_process(
    COMMAND ${GPGPU_SYSTEM_PYTHON} -c [[
import os, sys, sysconfig
prefix = os.path.normpath(sys.argv[1])
version = "%d.%d" % sys.version_info[:2]
if "deb_system" in sysconfig.get_scheme_names():
    print("lib/python3/dist-packages" if prefix == "/usr" else "lib/python%s/dist-packages" % version)
else:
    place = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(place, prefix))
]] "${CMAKE_INSTALL_PREFIX}"
    OUTPUT_VARIABLE asked OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(status EQUAL 0 AND asked)
    set(gpgpu_python_dir ${asked})
  endif()
endif()

if(DEFINED GPGPU_INSTALL_PYTHONDIR AND DEFINED _GPGPU_CHOSEN_PYTHONDIR AND
   GPGPU_INSTALL_PYTHONDIR STREQUAL _GPGPU_CHOSEN_PYTHONDIR)
  set_property(CACHE GPGPU_INSTALL_PYTHONDIR PROPERTY VALUE ${gpgpu_python_dir})
endif()
set(GPGPU_INSTALL_PYTHONDIR ${gpgpu_python_dir} CACHE STRING
    "Where the Python package gpgpu goes, relative to the prefix")
set(_GPGPU_CHOSEN_PYTHONDIR ${gpgpu_python_dir} CACHE INTERNAL "")
