"""Finding and loading libgpgpu, once per process, and the Library that holds what it offers.

Two names for two things: the Library (this module's, load() makes it and loaded() returns it)
is libgpgpu as the package bound it; gpgpu._native is the compiled module that makes the
package's calls, Library.native. Nothing else of the package loads the library or holds it but
through here.

The library is looked for, in order: the path the host gave, else $GPGPU_LIBRARY; else the
package's own library, libgpgpu.so.1 in this folder, which pip's build puts there (see
python/setup.py); else, for the package in the source tree, the build tree next to it (build/
beside python/); for a package that `cmake --install` put in a prefix, the library recorded at
install time (_installed.py, holding the path relative to this folder so that a moved prefix still
works); for a package installed some other way, the library folders of the prefix it was installed
into and of the usual prefixes (where `cmake --install` puts the library); and last the loader's
own search path. A path the host chose is final: falling back to some other copy of the library
would hide a typo and run code the host did not ask for. The package's own library comes before
every copy found elsewhere: it is the one built with this package's compiled module and of its
version, so a package pip installed into a prefix that `cmake --install` also filled loads the
library it came with, and load() says which.

Every function of the package's own interface is one call of the library's gpgpu... functions,
made by the compiled module gpgpu._native (python/gpgpu/_native.c), which finds them in the
library loaded here: its arguments are converted in C, with no ctypes between the caller and the
library. The module is the package's own (pip and `cmake --install` put it beside these files)
or, for the package of a source tree, the one CMake built beside the library it loads
(<build>/python/gpgpu/). The functions of the library's fixed interface (glInit's generation),
which the interop layer calls, and the few GL calls it needs stay on ctypes: no loop of a host's
calls goes through them.
"""

import ctypes
import importlib.machinery
import importlib.util
import os
import sys
import sysconfig

from .errors import GpgpuError, InitError

# What `cmake --install` wrote beside the package: where it put the library.
try:
    from . import _installed
except ImportError:
    _installed = None

# The package's own compiled module, where pip or `cmake --install` put one beside these files;
# for the package of a source tree it is the one built beside the library, found at load.
try:
    from . import _native as _own_module
except ImportError as error:
    _own_module = None
    _own_module_failure = str(error)  # its words only, not the exception and its traceback

# The file name the loader asks for, CMake's SOVERSION: the major version of VERSION, whose
# interface these bindings are written for (a test holds the two together).
SONAME = "libgpgpu.so.1"

_here = os.path.dirname(os.path.abspath(__file__))

_IntPointer = ctypes.POINTER(ctypes.c_int)
_UintPointer = ctypes.POINTER(ctypes.c_uint)

# What a source tree has beside the package and an installed package has not.
_TREE_MARK = os.path.join(_here, os.pardir, "pyproject.toml")


def _prefix_places():
    """Library folders of the prefixes a pip-installed package may sit in, nearest first."""
    prefixes = []
    # This package's own prefix: .../lib/python3.X/site-packages/gpgpu or lib/python3/dist-packages.
    parts = _here.split(os.sep)
    if len(parts) > 4 and parts[-2] in ("site-packages", "dist-packages") and parts[-4] == "lib":
        prefixes.append(os.sep.join(parts[:-4]) or os.sep)
    prefixes += [sys.prefix, "/usr/local", "/usr"]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    places, seen = [], set()
    for prefix in prefixes:
        for folder in ([os.path.join("lib", multiarch)] if multiarch else []) + ["lib", "lib64"]:
            path = os.path.normpath(os.path.join(prefix, folder, SONAME))
            if os.path.realpath(path) not in seen:  # a venv's lib64 is its lib
                seen.add(os.path.realpath(path))
                places.append(path)
    return places


def candidates(explicit=None):
    """The places to try, in order, as (what it is, path) pairs."""
    if explicit is not None:
        return [("the path given", os.fsdecode(explicit))]
    from_environment = os.environ.get("GPGPU_LIBRARY")
    if from_environment:
        return [("GPGPU_LIBRARY", from_environment)]
    places = [("the package's own library", os.path.join(_here, SONAME))]
    if _installed is None:
        if os.path.exists(_TREE_MARK):
            places.append(("the build tree", os.path.normpath(
                os.path.join(_here, os.pardir, os.pardir, "build", SONAME))))
        else:
            # Every place, there or not: the refusal then shows where a library would be found.
            places += [("an install prefix", path) for path in _prefix_places()]
    else:
        places.append(("the installed library",
                       os.path.normpath(os.path.join(_here, _installed.LIBRARY))))
    places.append(("the loader's search path", SONAME))
    return places


def _open(path):
    # A bare name is the loader's to search for; a path that is not there gets a plainer reason
    # than dlopen's.
    if os.sep in path and not os.path.exists(path):
        raise OSError("no such file")
    library = ctypes.CDLL(path)
    return Library(library, path)


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_file(function):
    """The file the loader took a function from: a bare name or a symbolic link resolved."""
    info = _DlInfo()
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = (ctypes.c_void_p, ctypes.POINTER(_DlInfo))
    if not dladdr(ctypes.cast(function, ctypes.c_void_p), ctypes.byref(info)) or \
            not info.dli_fname:
        return None
    return os.path.realpath(os.fsdecode(info.dli_fname))


def _module(function):
    """The compiled module: the package's own, else the one built beside the library that holds
    function. OSError naming both places when neither is there."""
    if _own_module is not None:
        return _own_module
    own = _own_module_failure
    name = "_native" + importlib.machinery.EXTENSION_SUFFIXES[0]
    loaded = _loaded_file(function)
    beside = os.path.join(os.path.dirname(loaded), "python", "gpgpu", name) if loaded else None
    if beside is None or not os.path.exists(beside):
        raise OSError(f"its compiled module gpgpu._native is not in the package ({own}) nor "
                      f"built beside it ({beside or 'the library has no file'}); build both with "
                      f"CMake, or install the package with pip")
    located = importlib.util.spec_from_file_location(__package__ + "._native", beside)
    module = importlib.util.module_from_spec(located)
    located.loader.exec_module(module)
    sys.modules[located.name] = module
    return module


def find(explicit=None):
    """Loads the first library that opens and is libgpgpu; returns its Library. OSError names every
    place tried and why each was passed over."""
    if explicit is not None and not isinstance(explicit, (str, bytes, os.PathLike)):
        raise TypeError(f"path: expected str, bytes or os.PathLike, got {type(explicit).__name__}")
    tried = []
    for what, path in candidates(explicit):
        try:
            return _open(path)
        except OSError as error:
            tried.append(f"{what}, {path} ({error})")
    raise OSError("libgpgpu cannot be loaded; tried " + "; ".join(tried) + ". " +
                  _remedy(explicit))


def _remedy(explicit):
    """How to point the package at a library, for the refusal of every place tried."""
    given = "Pass its path to gpgpu.load() or set GPGPU_LIBRARY"
    if explicit is not None or os.environ.get("GPGPU_LIBRARY"):
        return given + " to a path that holds it."
    if os.path.exists(_TREE_MARK):
        root = os.path.normpath(os.path.join(_here, os.pardir, os.pardir))
        return (given + f", or build it into {os.path.join(root, 'build')} "
                f"(bash {os.path.join(root, 'scripts', 'build.sh')}), or put its folder on "
                f"LD_LIBRARY_PATH.")
    return (given + ", or install the package with pip, which builds the library into it (pip "
            "install --no-build-isolation ./python, from the source tree), or install the library "
            "into one of the prefixes above (cmake --install build --prefix PREFIX), or put its "
            "folder on LD_LIBRARY_PATH.")


def _bind(library, symbol, result, *arguments):
    try:
        function = getattr(library, symbol)
    except AttributeError:
        raise OSError(f"not libgpgpu, or one older than this package: it has no {symbol}") \
            from None
    function.restype = result
    function.argtypes = arguments
    return function


class Library:
    """libgpgpu as the package bound it: its compiled module (native), its functions that stay on
    ctypes, and what the interop layer asks of the GL and the C library."""

    def __init__(self, library, path):
        self.path = path
        self._texture_class = None  # the class install() put the compiled methods on
        self._compute_class = None  # and install_compute() its run
        u, i, p, size = ctypes.c_uint, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t

        # The gpgpu... functions: the package's own interface, one call each of the compiled
        # module, which finds them in this library (OSError naming one it lacks).
        self.gpgpuError = _bind(library, "gpgpuError", ctypes.c_char_p)
        self.native = _module(self.gpgpuError)  # gpgpu._native
        self.native.bind(library._handle, GpgpuError, InitError)
        # The uniform types kernels serve, read once: GL type -> (GLSL name, what each value is
        # sent as: "f" float, "i" int, "u" uint, "b" bool, "s" a sampler, which takes a Texture).
        self.uniform_types = {gl_type: (glsl, sent_as) for gl_type, glsl, sent_as, _
                              in self.native.uniform_type_table()}
        self.yTexID = ctypes.c_uint.in_dll(library, "yTexID")
        # The calling thread's input texture, where threads have contexts of their own.
        self.gpgpuInputTexture = _bind(library, "gpgpuInputTexture", u)
        # Whether the package's host makes GL calls of its own (Context.gl_state).
        self.gpgpuOwnState = _bind(library, "gpgpuOwnState", i, i)

        # The interop layer's transfers, the fixed interface's generation: on ctypes.
        self.gpgpuTextureSize = _bind(library, "gpgpuTextureSize", i, u, _IntPointer, _IntPointer)
        self.gpgpuUpload = _bind(library, "gpgpuUpload", i, u, i, i, i, i, p, size)
        self.gpgpuDownload = _bind(library, "gpgpuDownload", i, u, i, i, i, i, p, size)

        # The fixed interface, for the interop layer. transferFromTexture and glInit have C++
        # linkage: the mangled names are the library's interface as much as the bare ones.
        self.setupTexture = _bind(library, "setupTexture", None, u, i, i)
        self.checkFramebufferStatus = _bind(library, "_Z22checkFramebufferStatusv", i)
        self.checkGLErrors = _bind(library, "checkGLErrors", None, ctypes.c_char_p)
        self.printShaderInfoLog = _bind(library, "printShaderInfoLog", None, u)
        self.printProgramInfoLog = _bind(library, "printProgramInfoLog", None, u)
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
        self.glGetError = _bind(gl, "glGetError", u)
        self.glGetIntegerv = _bind(gl, "glGetIntegerv", None, u, _IntPointer)
        self.glGetTexLevelParameteriv = _bind(gl, "glGetTexLevelParameteriv", None, u, i, u,
                                              _IntPointer)
        self.glGetTexParameteriv = _bind(gl, "glGetTexParameteriv", None, u, u, _IntPointer)
        self.glTexImage2D = _bind(gl, "glTexImage2D", None, u, i, i, i, i, i, u, u, p)
        self.glBindTexture = _bind(gl, "glBindTexture", None, u, u)
        self.glGenTextures = _bind(gl, "glGenTextures", None, i, _UintPointer)
        self.glDeleteTextures = _bind(gl, "glDeleteTextures", None, i, _UintPointer)

        # The library's printed text goes through C's stdout buffer, which must be emptied before
        # the descriptor under it is swapped.
        self.fflush = _bind(ctypes.CDLL(None), "fflush", i, p)

    def install(self, texture_class, context_class):
        """Puts the compiled module's upload and download on the Texture class, once."""
        if self._texture_class is not texture_class:
            self.native.install(texture_class, context_class)
            self._texture_class = texture_class

    def install_compute(self, kernel_class, texture_class, buffer_class):
        """Puts the compiled module's run on the ComputeKernel class, once, after install()."""
        if self._compute_class is not kernel_class:
            self.native.install_compute(kernel_class, texture_class, buffer_class)
            self._compute_class = kernel_class

    def error(self):
        """gpgpuError()'s text, for the exception of a call that just failed."""
        text = self.gpgpuError()
        return text.decode("utf-8", "replace") if text else "the call failed and gave no reason"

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
        and setupTexture would end the process on that)."""
        self.glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA32F_ARB, width, height, 0, GL_RGBA,
                          GL_FLOAT, None)
        return self.level_size(GL_PROXY_TEXTURE_2D) == (width, height)


_loaded = None  # the Library, once load() has run


def load(path=None):
    """The Library, loaded on the first call (find()); path as load() of the package takes it.
    GpgpuError when another library than path's is loaded already: a process uses one."""
    global _loaded
    if _loaded is not None:
        if path is not None and os.path.realpath(os.fsdecode(path)) != \
                os.path.realpath(_loaded.path):
            raise GpgpuError(f"libgpgpu is already loaded from {_loaded.path}; a process uses "
                             f"one library, not also {os.fsdecode(path)}")
        return _loaded
    _loaded = find(path)
    return _loaded


def loaded():
    """The Library; loads it first where nothing has yet."""
    return _loaded if _loaded is not None else load()


GL_TEXTURE_2D = 0x0DE1
GL_PROXY_TEXTURE_2D = 0x8064
GL_TEXTURE_BINDING_2D = 0x8069
GL_TEXTURE_WIDTH = 0x1000
GL_TEXTURE_HEIGHT = 0x1001
GL_TEXTURE_IMMUTABLE_FORMAT = 0x912F
GL_MAX_TEXTURE_SIZE = 0x0D33
GL_RGBA32F_ARB = 0x8814
GL_RGBA = 0x1908
GL_FLOAT = 0x1406
GL_INVALID_ENUM = 0x0500
GL_INVALID_OPERATION = 0x0502
GL_NEAREST = 0x2600
GL_LINEAR = 0x2601
GL_CLAMP = 0x2900
GL_REPEAT = 0x2901
GL_CLAMP_TO_EDGE = 0x812F
GL_MIRRORED_REPEAT = 0x8370
