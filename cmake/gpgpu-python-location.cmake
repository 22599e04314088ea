# Run by `cmake --install`: writes _installed.py into the installed Python package, recording the
# library's path relative to the package's folder. Relative, and computed here at install time
# from the prefix actually used (--prefix included), so the package finds its library in any
# prefix, staged under DESTDIR, or after the whole prefix has moved.
#
# Set before this runs: gpgpu_python_dir, gpgpu_library_dir (either relative to the prefix or
# absolute) and gpgpu_library_name (the SONAME file).
foreach(dir gpgpu_python_dir gpgpu_library_dir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
file(RELATIVE_PATH gpgpu_relative "${gpgpu_python_dir}/gpgpu" "${gpgpu_library_dir}/${gpgpu_library_name}")
set(gpgpu_record "$ENV{DESTDIR}${gpgpu_python_dir}/gpgpu/_installed.py")
message(STATUS "Installing: ${gpgpu_record}")
file(WRITE "${gpgpu_record}"
  "# Written by cmake --install: the library, relative to this folder.\n"
  "LIBRARY = \"${gpgpu_relative}\"\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${gpgpu_record}")
