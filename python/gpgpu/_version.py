"""The project's version, as the source tree's VERSION file holds it.

VERSION, at the root of the tree, is the one place the version is written: CMake takes the
library's VERSION and SOVERSION, its package's version and gpgpu.pc's from it, and setup.py the
Python package's. The package of the source tree reads it here; an installed package has no tree
around it, so pip's build (setup.py) and `cmake --install` write this file anew there, holding the
version itself.
"""

import os


def _from_tree():
    place = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                         "VERSION")
    try:
        with open(place) as record:
            return record.read().strip()
    except OSError:
        # A copy of the package's folder alone: it still imports, with a version that says so
        # and sorts below every release.
        return "0+unknown"


__version__ = _from_tree()
