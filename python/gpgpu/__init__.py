"""gpgpu: the compute context, float RGBA textures and GL diagnostics of libgpgpu, for numpy.

A texel array is a C-contiguous numpy array of float32 with shape (height, width, 4): red, green,
blue and alpha of each texel, row 0 first, exactly the memory the library hands to the GL.

    import numpy as np, gpgpu

    x = np.zeros((256, 256, 4), np.float32)
    with gpgpu.init(x) as ctx:                  # context, framebuffer, input texture
        result = gpgpu.create_texture(256, 256) # a float RGBA texture, left bound
        ...                                     # attach it, bind ctx.input_texture, draw (PyOpenGL)
        y = gpgpu.download(result)              # a new (256, 256, 4) array
    # leaving the block calls glDeInit(), also when the block raised

Everything is checked before the library is called: a wrong type or dtype raises TypeError, a
wrong shape, layout, name or size ValueError, each naming what was expected and what it got. A
size the GL would refuse (zero, negative, beyond GL_MAX_TEXTURE_SIZE, more than the GL can
allocate, a rectangle larger than its texture) raises instead of reaching the library's
exit(-3). Arrays are never converted behind the caller's back: a float64 or non-contiguous array
raises unless the call is given convert=True, which then makes a contiguous float32 copy.

One init() per process, as the library allows, and every other call on the thread that made it,
while the context is open: anything else raises RuntimeError. The library's printed messages are
collected from C's standard output and come back as text: the reason a failed init() gives in
InitError, the reports of check_errors() and the info logs, which the print_* functions write to
sys.stdout and the others return.

The package has no GL binding of its own: a host draws with PyOpenGL or its own ctypes calls.
"""

import collections
import ctypes
import operator
import os
import subprocess
import sys
import threading

import numpy as np

from . import _capture, _library
from ._library import GL_MAX_TEXTURE_SIZE, GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D

__all__ = [
    "GpgpuError", "InitError", "GLError", "FramebufferStatus", "Context",
    "load", "init", "setup_texture", "create_texture", "delete_texture", "upload", "download",
    "check_errors", "error_text", "framebuffer_complete", "framebuffer_status",
    "print_shader_info_log", "shader_info_log", "print_program_info_log", "program_info_log",
]


class GpgpuError(RuntimeError):
    """The GL or the context is in a state the library cannot work in."""


class InitError(GpgpuError):
    """glInit() returned 0. `message` is what the library printed (GLEW's reason, or the missing
    framebuffer extension); the window it opened has been closed again."""

    def __init__(self, message):
        super().__init__(f"glInit failed: {message}" if message else "glInit failed")
        self.message = message


class GLError(GpgpuError):
    """GL errors were pending where the library would end the process on them. They have been read,
    so the GL's error state is clean again; `codes` holds them."""

    def __init__(self, message, codes):
        super().__init__(message)
        self.codes = codes


FramebufferStatus = collections.namedtuple("FramebufferStatus", "complete message")
FramebufferStatus.__doc__ = """Whether the bound framebuffer is complete, and the library's line
on why not ("" when complete, and for a status the library has no text for)."""

_ERROR_NAMES = {0x0500: "GL_INVALID_ENUM", 0x0501: "GL_INVALID_VALUE",
                0x0502: "GL_INVALID_OPERATION", 0x0503: "GL_STACK_OVERFLOW",
                0x0504: "GL_STACK_UNDERFLOW", 0x0505: "GL_OUT_OF_MEMORY",
                0x0506: "GL_INVALID_FRAMEBUFFER_OPERATION", 0x0507: "GL_CONTEXT_LOST"}

# Pixel-store state that moves where the GL reads or writes the host's memory, or changes the
# bytes: the checks of sizes mean nothing under it. (name, enum, the value the transfers need)
_UNPACK_STATE = (("GL_UNPACK_ROW_LENGTH", 0x0CF2, 0), ("GL_UNPACK_SKIP_ROWS", 0x0CF3, 0),
                 ("GL_UNPACK_SKIP_PIXELS", 0x0CF4, 0), ("GL_UNPACK_SWAP_BYTES", 0x0CF0, 0),
                 ("GL_PIXEL_UNPACK_BUFFER_BINDING", 0x88EF, 0))
_PACK_STATE = (("GL_PACK_ROW_LENGTH", 0x0D02, 0), ("GL_PACK_SKIP_ROWS", 0x0D03, 0),
               ("GL_PACK_SKIP_PIXELS", 0x0D04, 0), ("GL_PACK_SWAP_BYTES", 0x0D00, 0),
               ("GL_PIXEL_PACK_BUFFER_BINDING", 0x88ED, 0))

# Every GL with float textures and framebuffer objects allocates a float RGBA texture this size
# (1024 is the least GL_MAX_TEXTURE_SIZE that GL 3.0 allows; such a texture is 16 MiB). A larger
# domain is tried in a process of its own first, since glInit() would end this one on it.
_SIDE_EVERY_GL_TAKES = 1024

_INT_MAX = 2**31 - 1
_UINT_MAX = 2**32 - 1

_native = None  # the loaded library, once load() has run
_initialised = False  # glInit() has been called in this process, whatever it returned
_context = None  # the open Context


def load(path=None):
    """Loads libgpgpu, once per process, and returns the path it was loaded from.

    Without a path it takes $GPGPU_LIBRARY; else the installed library (for an installed package)
    or build/libgpgpu.so.1 of the source tree (for the package in the tree); else libgpgpu.so.1
    from the loader's search path. A path given, here or in the variable, is the only one tried.

    Raises OSError naming every place tried and why each failed; RuntimeError when another
    library is already loaded.
    """
    global _native
    if _native is not None:
        if path is not None and os.path.realpath(os.fspath(path)) != os.path.realpath(_native.path):
            raise RuntimeError(f"libgpgpu is already loaded from {_native.path}; "
                               f"a process uses one library, not also {os.fspath(path)}")
        return _native.path
    library, found = _library.find(path)
    _native = _library.Native(library, found)
    return found


class Context:
    """The compute context of one init(): its domain, the input texture, and its release.

    Usable as a context manager; leaving the block calls close(), whether or not it raised.
    """

    def __init__(self, width, height, input_texture):
        self.width = width
        self.height = height
        self.input_texture = input_texture  # the library's yTexID
        self.closed = False

    def close(self):
        """Calls glDeInit(): deletes the framebuffer object and the input texture and ends the GL
        context. Once; later calls do nothing. No gpgpu call may follow, nor another init()."""
        global _context
        if self.closed:
            return
        _require_thread()
        self.closed = True
        _context = None
        _native.glDeInit()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return (f"<gpgpu.Context {self.width} x {self.height}, input texture "
                f"{self.input_texture}, {state}>")


_owner_thread = None


def init(array, *, convert=False, library=None):
    """Brings up the compute context (glInit) for the domain of a texel array, and returns it.

    array: float32, shape (height, width, 4), C-contiguous; it fills the input texture, and the
    domain, viewport and projection are width x height. convert=True accepts any real numeric
    array (or nested sequence) of that shape and uploads a contiguous float32 copy.
    library: the path of libgpgpu, as for load().

    Afterwards the library's framebuffer object is bound with no attachments and the input
    texture, ctx.input_texture, is bound to GL_TEXTURE_2D. The GL calls of the host (PyOpenGL, say)
    go to this context, on this thread.

    Raises TypeError or ValueError for the array (before any C call), ValueError for a domain the
    GL cannot allocate (a larger domain than 1024 texels a side is first tried in a process of its
    own, which costs a fraction of a second), GpgpuError when that trial cannot make a context,
    InitError when glInit() returns 0, RuntimeError when init() has already run in this process.
    """
    global _initialised, _context, _owner_thread
    if _initialised:
        raise RuntimeError("init() has already run in this process; the library brings up one "
                           "context per process")
    array = _texel_array(array, "array", convert)
    height, width = array.shape[:2]
    for name, side in (("width", width), ("height", height)):
        if side > _INT_MAX:
            raise ValueError(f"array: the {name} {side} is beyond what the library takes "
                             f"({_INT_MAX})")
    load(library)
    if max(width, height) > _SIDE_EVERY_GL_TAKES:
        _try_domain(width, height)

    _initialised = True
    _owner_thread = threading.get_ident()
    with _capture.c_stdout(_native.fflush) as printed:
        ready = _native.glInit(_float_pointer(array), width, height)
    if ready != 1:
        # The window stays open after a failed glInit(); nothing else of the library may follow.
        _native.glDeInit()
        # The library's reason is the last line; the GL may have written its own before it
        # (Mesa's notice about an extension it cannot hide, say), which goes on as written.
        lines = printed.text.rstrip("\n").split("\n")
        _emit("".join(line + "\n" for line in lines[:-1]))
        raise InitError(lines[-1])
    # A GL error during the upload is reported and glInit() still succeeds: pass the report on.
    _emit(printed.text)
    _context = Context(width, height, _native.yTexID.value)
    return _context


def _try_domain(width, height):
    probe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_probe.py")
    run = subprocess.run([sys.executable, probe, _native.path, str(width), str(height)],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    lines = run.stdout.splitlines()
    last = lines[-1].split() if lines else []
    if run.returncode != 0 or last[:1] != ["gpgpu-probe:"]:
        reason = (run.stderr.strip() or run.stdout.strip() or "no output").splitlines()[-1]
        raise GpgpuError(f"a trial context for the {width} x {height} domain, in a process of its "
                         f"own, ended with status {run.returncode}: {reason}")
    if last[1] == "refused":
        return  # glInit() fails here too, and raises InitError with its reason
    largest, fits = int(last[2]), last[3] == "1"
    _refuse_side("array", width, height, largest)
    if not fits:
        raise ValueError(f"array: a {width} x {height} float RGBA texture is more than this GL "
                         f"can allocate (its proxy texture refuses it)")


def setup_texture(texture, width, height):
    """Gives a texture name the library's float RGBA storage of width x height texels
    (setupTexture): linear filtering, GL_CLAMP, contents undefined. The texture stays bound.

    Raises TypeError for a name or side that is no int, ValueError for a name outside 1 to 2^32-1
    or a size the GL cannot allocate, GLError when GL errors were pending (the library would end
    the process on them; they are read and reported in the exception instead).
    """
    _require_context()
    texture = _name(texture, "texture", allow_zero=False)
    width = _side(width, "width")
    height = _side(height, "height")
    _refuse_side("texture", width, height, _native.integer(GL_MAX_TEXTURE_SIZE))
    codes = _pending_errors()
    if codes:
        names = ", ".join(f"{_ERROR_NAMES.get(code, 'unknown error')} (0x{code:04X})"
                          for code in codes)
        raise GLError(f"GL errors were pending before setup_texture, on which the library would "
                      f"end the process: {names}. They have been read now.", codes)
    if not _native.allocatable(width, height):
        raise ValueError(f"texture: a {width} x {height} float RGBA texture is more than this GL "
                         f"can allocate (its proxy texture refuses it)")
    _native.setupTexture(texture, width, height)


def create_texture(width, height):
    """A new texture name (glGenTextures) with setup_texture()'s storage; it is left bound and is
    the caller's to delete. Raises as setup_texture() does."""
    _require_context()
    _side(width, "width")
    _side(height, "height")
    name = ctypes.c_uint(0)
    _native.glGenTextures(1, ctypes.byref(name))
    try:
        setup_texture(name.value, width, height)
    except Exception:
        _native.glDeleteTextures(1, ctypes.byref(name))
        raise
    return name.value


def delete_texture(texture):
    """Deletes a texture name (glDeleteTextures). Raises TypeError or ValueError for the name."""
    _require_context()
    name = ctypes.c_uint(_name(texture, "texture", allow_zero=False))
    _native.glDeleteTextures(1, ctypes.byref(name))


def upload(texture, array, *, convert=False):
    """Uploads a texel array into the corner of a texture (transferToTexture): its height x width
    texels from texel (0, 0) are replaced, the rest keep their values. The texture stays bound.

    Raises TypeError or ValueError for the array as init() does, ValueError for a texture with no
    storage or smaller than the array, GpgpuError for pixel-store state (GL_UNPACK_ROW_LENGTH and
    the like, or a bound pixel unpack buffer) under which the GL would read other memory.
    """
    _require_context()
    texture = _name(texture, "texture", allow_zero=False)
    array = _texel_array(array, "array", convert)
    height, width = array.shape[:2]
    _native.glBindTexture(GL_TEXTURE_2D, texture)
    texture_width, texture_height = _native.level_size(GL_TEXTURE_2D)
    if texture_width == 0 or texture_height == 0:
        raise ValueError(f"texture {texture} has no storage; give it some with setup_texture()")
    if width > texture_width or height > texture_height:
        raise ValueError(f"array: {width} x {height} texels (shape {array.shape}) do not fit "
                         f"texture {texture} of {texture_width} x {texture_height}")
    _refuse_pixel_store(_UNPACK_STATE, "upload")
    _native.transferToTexture(_float_pointer(array), width, height, texture)


def download(texture=None):
    """Reads a whole texture back (transferFromTexture) into a new float32 array of shape
    (height, width, 4), its size asked of the GL. Without a name it reads the texture bound to
    GL_TEXTURE_2D, as the library does; with one it binds that texture first.

    Raises TypeError or ValueError for the name, ValueError when the texture has no storage,
    GpgpuError for pixel-store state under which the GL would write elsewhere (GL_PACK_ROW_LENGTH
    and the like, or a bound pixel pack buffer).
    """
    _require_context()
    if texture is not None:
        _native.glBindTexture(GL_TEXTURE_2D, _name(texture, "texture", allow_zero=False))
    width, height = _native.level_size(GL_TEXTURE_2D)
    if width == 0 or height == 0:
        bound = _native.integer(GL_TEXTURE_BINDING_2D)
        raise ValueError(f"the texture bound to GL_TEXTURE_2D ({bound}) has no storage to read")
    _refuse_pixel_store(_PACK_STATE, "download")
    # NaN where the GL writes nothing (a texture it cannot read as floats): never stale memory.
    result = np.full((height, width, 4), np.nan, dtype=np.float32)
    _native.transferFromTexture(_float_pointer(result))
    return result


def error_text(label):
    """Reads one pending GL error (checkGLErrors) and returns the library's report of it,
    "OpenGL ERROR: <description>(Label: <label>)", or "" when there was none."""
    _require_context()
    label = _label(label)
    with _capture.c_stdout(_native.fflush) as printed:
        _native.checkGLErrors(label)
    text = printed.text
    return text[:-2] if text.endswith("\n.") else text


def check_errors(label):
    """Reads one pending GL error (checkGLErrors) and writes the library's report, a line and a
    lone full stop, to sys.stdout; writes nothing when there was no error."""
    text = error_text(label)
    _emit(text + "\n." if text else "")


def framebuffer_status():
    """Whether the bound framebuffer is complete (checkFramebufferStatus), with the library's line
    on why not, as a FramebufferStatus(complete, message)."""
    _require_context()
    with _capture.c_stdout(_native.fflush) as printed:
        complete = _native.checkFramebufferStatus() == 1
    return FramebufferStatus(complete, printed.text.rstrip("\n"))


def framebuffer_complete():
    """True when the bound framebuffer is complete (checkFramebufferStatus); otherwise False, with
    the library's line on why written to sys.stdout."""
    status = framebuffer_status()
    _emit(status.message + "\n" if status.message else "")
    return status.complete


def shader_info_log(shader):
    """A shader's compile log, verbatim (printShaderInfoLog); "" when it is empty or the name is no
    shader (the GL then records an error, for error_text())."""
    return _info_log(_native.printShaderInfoLog, shader, "shader")


def program_info_log(program):
    """A program's link log, verbatim (printProgramInfoLog); "" as for shader_info_log()."""
    return _info_log(_native.printProgramInfoLog, program, "program")


def print_shader_info_log(shader):
    """Writes a shader's compile log and a newline to sys.stdout; nothing when it is empty."""
    log = shader_info_log(shader)
    _emit(log + "\n" if log else "")


def print_program_info_log(program):
    """Writes a program's link log and a newline to sys.stdout; nothing when it is empty."""
    log = program_info_log(program)
    _emit(log + "\n" if log else "")


def _info_log(printer, obj, what):
    _require_context()
    obj = _name(obj, what, allow_zero=True)
    if not all(pointer.value for pointer in _native.log_entry_points[what]):
        raise GpgpuError(f"this GL offers no OpenGL 2.0 {what} queries, which the library's "
                         f"info log calls (GLEW left them null)")
    with _capture.c_stdout(_native.fflush) as printed:
        printer(obj)
    text = printed.text
    return text[:-1] if text.endswith("\n") else text  # the newline is the library's, not the log's


# Checks. Each names the argument, what it must be and what it was.

def _require_thread():
    if threading.get_ident() != _owner_thread:
        raise RuntimeError("gpgpu is called from another thread than the one that called init(); "
                           "the GL context is current on that thread only")


def _require_context():
    if _context is None:
        state = "was closed" if _initialised else "is not open: call gpgpu.init() first"
        raise RuntimeError(f"the gpgpu context {state}")
    _require_thread()


def _integer(value, what):
    if isinstance(value, bool):
        raise TypeError(f"{what}: expected an int, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what}: expected an int, got {type(value).__name__}") from None


def _side(value, what):
    value = _integer(value, what)
    if not 1 <= value <= _INT_MAX:
        raise ValueError(f"{what}: expected a size of at least 1 texel, got {value}"
                         if value < 1 else
                         f"{what}: expected at most {_INT_MAX}, got {value}")
    return value


def _name(value, what, allow_zero):
    value = _integer(value, what)
    least = 0 if allow_zero else 1
    if not least <= value <= _UINT_MAX:
        raise ValueError(f"{what}: expected a GL name from {least} to {_UINT_MAX}, got {value}")
    return value


def _refuse_side(what, width, height, largest):
    for name, side in (("width", width), ("height", height)):
        if side > largest:
            raise ValueError(f"{what}: the {name} {side} is beyond this GL's "
                             f"GL_MAX_TEXTURE_SIZE, {largest}")


def _texel_array(value, what, convert):
    expected = "a C-contiguous float32 numpy array of shape (height, width, 4)"
    if not isinstance(value, np.ndarray):
        if not convert:
            raise TypeError(f"{what}: expected {expected}, got {type(value).__name__}")
        value = np.asarray(value)
    if value.ndim != 3 or value.shape[2] != 4:
        raise ValueError(f"{what}: expected shape (height, width, 4), got {value.shape}")
    if value.shape[0] == 0 or value.shape[1] == 0:
        raise ValueError(f"{what}: expected at least one texel, got shape {value.shape}")
    if value.dtype != np.float32:
        if not convert or value.dtype.kind not in "fiu":
            hint = ", or pass convert=True for a float32 copy" if value.dtype.kind in "fiu" else ""
            raise TypeError(f"{what}: expected dtype float32 (native byte order), got "
                            f"{value.dtype}{hint}")
    if not (value.flags.c_contiguous and value.flags.aligned):
        if not convert:
            raise ValueError(f"{what}: expected a C-contiguous, aligned array, got one with "
                             f"strides {value.strides}; pass convert=True for a contiguous copy")
    if convert:
        value = np.require(value, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    return value


def _label(label):
    if isinstance(label, str):
        label = label.encode("utf-8")
    elif not isinstance(label, bytes):
        raise TypeError(f"label: expected str or bytes, got {type(label).__name__}")
    if b"\0" in label:
        raise ValueError("label: expected no NUL character, got one; C would cut the label there")
    return label


def _pending_errors():
    # A GL may hold one flag per kind of error; read until none is left, with a bound in case a
    # lost context keeps answering.
    codes = []
    for _ in range(16):
        code = _native.glGetError()
        if code == 0:
            break
        codes.append(code)
    return codes


def _refuse_pixel_store(state, operation):
    for name, enum, needed in state:
        value = _native.integer(enum)
        if value != needed:
            raise GpgpuError(f"{operation}: {name} is {value}; the transfer needs {needed}, or the "
                             f"GL would use other memory than the array's")


def _float_pointer(array):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def _emit(text):
    if text:
        sys.stdout.write(text)
