# Run by `cmake --install`: installs the Python package (its .py files and compiled module) and
# writes _installed.py into it, recording the library's path relative to the package's folder.
# Relative, and computed here at install time from the prefix actually used (--prefix included),
# so the package finds its library in any prefix, staged under DESTDIR, or after the whole prefix
# has moved.
#
# A prefix that is a virtual environment (it holds pyvenv.cfg) gets the library but not the
# package: the environment's interpreter never looks in the folder chosen for the system's
# python3, and the environment's own pip installs the package (pip install ./python), with the
# library built into it. A folder set by hand (GPGPU_INSTALL_PYTHONDIR) is used anyway.
#
# A folder where pip installed the package (its gpgpu-*.dist-info is there) keeps pip's: pip
# owns those files and would remove them at its uninstall, and the package loads the library pip
# built into it before any other, so a copy written over it would still run pip's library and
# the package's files would be of two installs. The library and the rest are installed all the
# same; the message says how to have the package from here.
#
# The source tree's gpgpu/_version.py reads the tree's VERSION file, which an installed package
# has not beside it: the installed one holds the version itself, written here.
#
# Set before this runs: gpgpu_package_source (python/gpgpu), gpgpu_python_dir_chosen (whether
# the folder is the one chosen for the system's python3), gpgpu_python_dir, gpgpu_library_dir
# (either relative to the prefix or absolute), gpgpu_library_name (the SONAME file),
# gpgpu_python_module (the built module, or empty where it is not built) and gpgpu_version.
if(gpgpu_python_dir_chosen AND EXISTS "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/pyvenv.cfg")
  message(STATUS "Not installing the Python package: ${CMAKE_INSTALL_PREFIX} is a virtual "
    "environment, whose interpreter does not search ${gpgpu_python_dir}; install the package "
    "with its pip (pip install --no-build-isolation ./python), which builds the library into "
    "the package")
  return()
endif()
foreach(dir gpgpu_python_dir gpgpu_library_dir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(GLOB gpgpu_pip_records "$ENV{DESTDIR}${gpgpu_python_dir}/gpgpu-*.dist-info")
if(gpgpu_pip_records)
  list(GET gpgpu_pip_records 0 gpgpu_pip_record)
  get_filename_component(gpgpu_pip_record "${gpgpu_pip_record}" NAME)
  message(STATUS "Not installing the Python package: pip installed it in ${gpgpu_python_dir} "
    "(${gpgpu_pip_record}), with the library it loads inside it; run pip uninstall gpgpu first to "
    "have this install's package there, or pip install --no-build-isolation ./python again to "
    "update pip's")
  return()
endif()
file(INSTALL DESTINATION "${gpgpu_python_dir}" TYPE DIRECTORY FILES "${gpgpu_package_source}"
     FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(gpgpu_python_module)
  file(INSTALL DESTINATION "${gpgpu_python_dir}/gpgpu" TYPE MODULE FILES "${gpgpu_python_module}")
endif()
file(RELATIVE_PATH gpgpu_relative "${gpgpu_python_dir}/gpgpu" "${gpgpu_library_dir}/${gpgpu_library_name}")
set(gpgpu_record "$ENV{DESTDIR}${gpgpu_python_dir}/gpgpu/_installed.py")
message(STATUS "Installing: ${gpgpu_record}")
file(WRITE "${gpgpu_record}"
  "# Written by cmake --install: the library, relative to this folder.\n"
  "LIBRARY = \"${gpgpu_relative}\"\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${gpgpu_record}")
set(gpgpu_version_file "$ENV{DESTDIR}${gpgpu_python_dir}/gpgpu/_version.py")
file(WRITE "${gpgpu_version_file}"
  "# Written by cmake --install: the project's version, from the source tree's VERSION file.\n"
  "__version__ = \"${gpgpu_version}\"\n")
