# The compiled module, gpgpu._native, for `pip install ./python`: setuptools of Debian's Python
# (66) takes extension modules from here only, as pyproject.toml holds everything else. It needs
# Python's headers (python3-dev) and a C compiler; it links to no libgpgpu, finding the library's
# functions in the one the package loads (see gpgpu/_library.py).
from setuptools import Extension, setup

setup(ext_modules=[Extension("gpgpu._native", ["gpgpu/_native.c"], libraries=["dl"])])
