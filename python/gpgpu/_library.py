"""Finding and loading libgpgpu, and the few libGL and C library calls the wrapper needs.

The library is looked for, in order: the path the host gave, else $GPGPU_LIBRARY; else, for an
installed package, the library recorded at install time (_installed.py, written by
`cmake --install`, holding the path relative to this folder so that a moved prefix still works),
and for the package in the source tree the build tree next to it (build/ beside python/); and last
the loader's own search path. A path the host chose is final: falling back to some other copy of
the library would hide a typo and run code the host did not ask for.
"""

import ctypes
import os

SONAME = "libgpgpu.so.1"

_here = os.path.dirname(os.path.abspath(__file__))

_FloatPointer = ctypes.POINTER(ctypes.c_float)
_IntPointer = ctypes.POINTER(ctypes.c_int)
_UintPointer = ctypes.POINTER(ctypes.c_uint)


def candidates(explicit=None):
    """The places to try, in order, as (what it is, path) pairs."""
    if explicit is not None:
        return [("the path given", os.fspath(explicit))]
    from_environment = os.environ.get("GPGPU_LIBRARY")
    if from_environment:
        return [("GPGPU_LIBRARY", from_environment)]
    try:
        from . import _installed
    except ImportError:
        places = [("the build tree", os.path.normpath(
            os.path.join(_here, os.pardir, os.pardir, "build", SONAME)))]
    else:
        places = [("the installed library",
                   os.path.normpath(os.path.join(_here, _installed.LIBRARY)))]
    places.append(("the loader's search path", SONAME))
    return places


def _open(path):
    # A bare name is the loader's to search for; a path that is not there gets a plainer reason
    # than dlopen's.
    if os.sep in path and not os.path.exists(path):
        raise OSError("no such file")
    return ctypes.CDLL(path)


def find(explicit=None):
    """Loads the first library that opens; returns (CDLL, path). OSError names every place tried."""
    tried = []
    for what, path in candidates(explicit):
        try:
            return _open(path), path
        except OSError as error:
            tried.append(f"{what}, {path} ({error})")
    raise OSError("libgpgpu cannot be loaded; tried " + "; ".join(tried) +
                  ". Pass its path to gpgpu.load() or set GPGPU_LIBRARY.")


def _bind(library, symbol, result, *arguments):
    function = getattr(library, symbol)
    function.restype = result
    function.argtypes = arguments
    return function


class Native:
    """The library's ten symbols, and what the wrapper itself asks of the GL and the C library."""

    def __init__(self, library, path):
        self.path = path
        # C++ linkage: the mangled names are the library's interface as much as the bare ones.
        self.glInit = _bind(library, "_Z6glInitPfii", ctypes.c_int, _FloatPointer, ctypes.c_int,
                            ctypes.c_int)
        self.glDeInit = _bind(library, "_Z8glDeInitv", None)
        self.checkFramebufferStatus = _bind(library, "_Z22checkFramebufferStatusv", ctypes.c_int)
        self.transferFromTexture = _bind(library, "_Z19transferFromTexturePf", None, _FloatPointer)
        self.setupTexture = _bind(library, "setupTexture", None, ctypes.c_uint, ctypes.c_int,
                                  ctypes.c_int)
        self.transferToTexture = _bind(library, "transferToTexture", None, _FloatPointer,
                                       ctypes.c_int, ctypes.c_int, ctypes.c_uint)
        self.checkGLErrors = _bind(library, "checkGLErrors", None, ctypes.c_char_p)
        self.printShaderInfoLog = _bind(library, "printShaderInfoLog", None, ctypes.c_uint)
        self.printProgramInfoLog = _bind(library, "printProgramInfoLog", None, ctypes.c_uint)
        self.yTexID = ctypes.c_uint.in_dll(library, "yTexID")
        # The library calls the GL 2.0 log queries through GLEW's pointers, which GLEW leaves null
        # on a GL older than 2.0; found through the library's handle, whose dependencies they are.
        self.log_entry_points = {
            "shader": [ctypes.c_void_p.in_dll(library, "__glew" + name)
                       for name in ("GetShaderiv", "GetShaderInfoLog")],
            "program": [ctypes.c_void_p.in_dll(library, "__glew" + name)
                        for name in ("GetProgramiv", "GetProgramInfoLog")],
        }

        # GLVND's GL library without GLX where there is one: its calls go to whatever context is
        # current on the thread, however the library made it.
        try:
            gl = ctypes.CDLL("libOpenGL.so.0")
        except OSError:
            gl = ctypes.CDLL("libGL.so.1")
        self.glGetError = _bind(gl, "glGetError", ctypes.c_uint)
        self.glGetIntegerv = _bind(gl, "glGetIntegerv", None, ctypes.c_uint, _IntPointer)
        self.glGetTexLevelParameteriv = _bind(gl, "glGetTexLevelParameteriv", None, ctypes.c_uint,
                                              ctypes.c_int, ctypes.c_uint, _IntPointer)
        self.glTexImage2D = _bind(gl, "glTexImage2D", None, ctypes.c_uint, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_void_p)
        self.glBindTexture = _bind(gl, "glBindTexture", None, ctypes.c_uint, ctypes.c_uint)
        self.glGenTextures = _bind(gl, "glGenTextures", None, ctypes.c_int, _UintPointer)
        self.glDeleteTextures = _bind(gl, "glDeleteTextures", None, ctypes.c_int, _UintPointer)

        # The library's text goes through C's stdout buffer, which must be emptied before the
        # descriptor under it is swapped.
        self.fflush = _bind(ctypes.CDLL(None), "fflush", ctypes.c_int, ctypes.c_void_p)

    def integer(self, name):
        value = ctypes.c_int(0)
        self.glGetIntegerv(name, ctypes.byref(value))
        return value.value

    def level_size(self, target):
        """Width and height of level 0 of the texture bound to target."""
        width, height = ctypes.c_int(0), ctypes.c_int(0)
        self.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, ctypes.byref(width))
        self.glGetTexLevelParameteriv(target, 0, GL_TEXTURE_HEIGHT, ctypes.byref(height))
        return width.value, height.value

    def allocatable(self, width, height):
        """Whether the GL would allocate a width x height float RGBA texture: a proxy texture says
        so without allocating anything (Mesa refuses there what would run out of memory for real,
        and the library would end the process on that)."""
        self.glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA32F_ARB, width, height, 0, GL_RGBA,
                          GL_FLOAT, None)
        return self.level_size(GL_PROXY_TEXTURE_2D) == (width, height)


GL_TEXTURE_2D = 0x0DE1
GL_PROXY_TEXTURE_2D = 0x8064
GL_TEXTURE_BINDING_2D = 0x8069
GL_TEXTURE_WIDTH = 0x1000
GL_TEXTURE_HEIGHT = 0x1001
GL_MAX_TEXTURE_SIZE = 0x0D33
GL_RGBA32F_ARB = 0x8814
GL_RGBA = 0x1908
GL_FLOAT = 0x1406
