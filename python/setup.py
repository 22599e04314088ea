# What pip builds for `pip install --no-build-isolation ./python` (and `pip wheel`), beside what
# pyproject.toml declares: the library itself, libgpgpu.so.1, built by CMake from the source tree
# this folder belongs to and carried inside the package, where gpgpu.load() looks first; the
# compiled module gpgpu._native; and the version, read from the tree's VERSION file.
#
# Debian's setuptools (66) takes extension modules and commands from here only. The build needs
# what the library's own build needs (CMake, a C++ compiler, the GL, EGL, GLEW, GLU, freeglut and
# X11 headers: scripts/setup.sh installs them), Python's headers (python3-dev) and numpy's
# (python3-numpy: the transfers read arrays through numpy's C interface, built against the numpy
# of the interpreter that builds it). The module links to no libgpgpu, finding the library's
# functions in the one the package loads (see gpgpu/_library.py).
#
# The library's build is CMake's with the tests, examples and benchmarks off, in Release, with at
# most 4 jobs (CMAKE_BUILD_PARALLEL_LEVEL sets another number), in build/ beside this file, so that
# installing again rebuilds only what changed. CMAKE names another cmake; GPGPU_CMAKE_ARGS adds
# arguments to its configure (-DCMAKE_PREFIX_PATH=..., say).
import os
import re
import shlex
import shutil
import subprocess

import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(HERE)


def read_version():
    place = os.path.join(TREE, "VERSION")
    try:
        with open(place) as record:
            version = record.read().strip()
    except OSError as error:
        raise SystemExit(f"setup.py: the version is read from {place}, which cannot be read "
                         f"({error.strerror}): the package is built from within the library's "
                         f"source tree, as pip install ./python does") from None
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        raise SystemExit(f"setup.py: {place} holds {version!r}: expected MAJOR.MINOR.PATCH")
    return version


try:
    import numpy
except ImportError:
    raise SystemExit(f"setup.py: numpy, whose C headers the compiled module is built against, is "
                     f"not importable by {sys.executable}: make the environment from Debian's "
                     f"/usr/bin/python3 with --system-site-packages, which sees python3-numpy, "
                     f"or install numpy into it first") from None

VERSION = read_version()
# The file name the loader asks for, as CMake's SOVERSION makes it: the major version.
SONAME = "libgpgpu.so." + VERSION.split(".")[0]


class BuildPy(build_py):
    """The package's modules, with _version.py holding the version: no VERSION file lies beside an
    installed package."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "gpgpu", "_version.py")
        with open(target, "w") as record:
            record.write("# Written by setup.py: the project's version, from the source tree's "
                         "VERSION file.\n")
            record.write(f'__version__ = "{VERSION}"\n')


class BuildExt(build_ext):
    """The compiled module, and before it the library, built by CMake and copied into the package."""

    def library_file(self):
        # Beside the compiled module: in the package being built, or the source's for an
        # editable install (build_ext --inplace).
        return os.path.join(HERE if self.inplace else self.build_lib, "gpgpu", SONAME)

    def run(self):
        library = self.build_library()
        target = self.library_file()
        os.makedirs(os.path.dirname(target), exist_ok=True)
        # The file itself, not the link CMake leaves under the SONAME: a wheel holds no links.
        shutil.copyfile(library, target)
        os.chmod(target, 0o755)
        super().run()

    def build_library(self):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            raise SystemExit("setup.py: building libgpgpu needs CMake, which is not on the PATH: "
                             "install it (apt-get install cmake; bash scripts/setup.sh installs "
                             "all the build needs), or name it in $CMAKE")
        build = os.path.join(os.path.abspath(self.build_temp), "libgpgpu")
        # A build folder CMake made for a source tree elsewhere (this one copied or moved) is
        # refused by CMake: begin that one anew.
        cache = os.path.join(build, "CMakeCache.txt")
        if os.path.exists(cache):
            with open(cache, errors="replace") as entries:
                home = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", entries.read(), re.M)
            if home is None or os.path.realpath(home.group(1)) != os.path.realpath(TREE):
                shutil.rmtree(build)
        configure = [cmake, "-S", TREE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DGPGPU_BUILD_TESTS=OFF", "-DGPGPU_BUILD_EXAMPLES=OFF",
                     "-DGPGPU_BUILD_BENCH=OFF", "-DGPGPU_BUILD_PYTHON=OFF", "-DGPGPU_INSTALL=OFF"]
        configure += shlex.split(os.environ.get("GPGPU_CMAKE_ARGS", ""))
        compile_ = [cmake, "--build", build, "--target", "gpgpu"]
        if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            compile_ += ["-j", str(min(4, os.cpu_count() or 1))]
        for what, command in (("configure", configure), ("build", compile_)):
            print(" ".join(shlex.quote(word) for word in command), flush=True)
            status = subprocess.run(command).returncode
            if status != 0:
                raise SystemExit(f"setup.py: CMake's {what} of libgpgpu failed with status "
                                 f"{status}; its reason is above")
        library = os.path.join(build, SONAME)
        if not os.path.exists(library):
            raise SystemExit(f"setup.py: CMake's build made no {library}")
        return library

    def get_outputs(self):
        return super().get_outputs() + [self.library_file()]


setup(version=VERSION,
      cmdclass={"build_py": BuildPy, "build_ext": BuildExt},
      ext_modules=[Extension("gpgpu._native", ["gpgpu/_native.c"],
                             include_dirs=[numpy.get_include()], libraries=["dl"])])
