# The compiled module, gpgpu._native, for `pip install ./python`: setuptools of Debian's Python
# (66) takes extension modules from here only, as pyproject.toml holds everything else. It needs
# Python's headers (python3-dev), numpy's (python3-numpy: the transfers read arrays through numpy's
# C interface, built against the numpy of the interpreter that builds it) and a C compiler; it
# links to no libgpgpu, finding the library's functions in the one the package loads (see
# gpgpu/_library.py).
import numpy
from setuptools import Extension, setup

setup(ext_modules=[Extension("gpgpu._native", ["gpgpu/_native.c"],
                             include_dirs=[numpy.get_include()], libraries=["dl"])])
