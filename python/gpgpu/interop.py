"""The functions of the package's first interface, for hosts that draw with PyOpenGL (or their own
GL calls) and for code written against the library's fixed interface: plain GL names instead of
Texture objects, and the library's diagnostics as text.

The transfers are the same library calls as Texture's (gpgpuUpload, gpgpuDownload), so the same
checks hold for a name of the host's own. setup_texture() calls the fixed interface's setupTexture,
which ends the process on a GL error; every condition under which it would (errors pending, a size
the GL cannot allocate, a name of another target, immutable storage) is checked first and raised
instead. The diagnostics (checkGLErrors, checkFramebufferStatus, the info logs) print with C's
stdio; their text is collected from descriptor 1 around the call and returned, or written to
sys.stdout, where Python's redirections apply.

Every function here needs the open context, on the thread that brought it up.
"""

import ctypes
import sys

import numpy as np

from . import _capture, _checks, _contexts, _library, _release
from .errors import FramebufferStatus, GLError, GpgpuError
from .texture import Texture
from ._library import GL_MAX_TEXTURE_SIZE, GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D

_ERROR_NAMES = {0x0500: "GL_INVALID_ENUM", 0x0501: "GL_INVALID_VALUE",
                0x0502: "GL_INVALID_OPERATION", 0x0503: "GL_STACK_OVERFLOW",
                0x0504: "GL_STACK_UNDERFLOW", 0x0505: "GL_OUT_OF_MEMORY",
                0x0506: "GL_INVALID_FRAMEBUFFER_OPERATION", 0x0507: "GL_CONTEXT_LOST"}


def setup_texture(texture, width, height):
    """Gives a texture name the library's float RGBA storage (setupTexture).

    width x height texels of GL_RGBA32F, linear filtering, GL_CLAMP, contents undefined. The
    texture stays bound. setupTexture ends the process on a GL error, so each way it would is
    refused here first.

    Args:
        texture: a GL name (from glGenTextures) or a Texture.
        width, height: the size, 1 to GL_MAX_TEXTURE_SIZE.

    Raises:
        TypeError: a name or side that is no int.
        ValueError: a name outside 1 to 2**32 - 1, a name of a texture of another target or with
            immutable storage, or a size the GL cannot allocate (a proxy texture asks).
        GLError: GL errors were pending (setupTexture would end the process on them; they are
            read and reported in the exception instead).

    Example:
        name = int(GL.glGenTextures(1))          # PyOpenGL
        gpgpu.setup_texture(name, 256, 256)
    """
    native = _require_context()
    texture = _gl_name(texture, "texture", allow_zero=False)
    width = _checks.side(width, "width")
    height = _checks.side(height, "height")
    largest = native.integer(GL_MAX_TEXTURE_SIZE)
    for what, side in (("width", width), ("height", height)):
        if side > largest:
            raise ValueError(f"texture: the {what} {side} is beyond this GL's "
                             f"GL_MAX_TEXTURE_SIZE, {largest}")
    codes = _pending_errors(native)
    if codes:
        names = ", ".join(f"{_ERROR_NAMES.get(code, 'unknown error')} (0x{code:04X})"
                          for code in codes)
        raise GLError(f"GL errors were pending before setup_texture, on which the library would "
                      f"end the process: {names}. They have been read now.", codes)
    _require_mutable_2d(native, texture)
    if not native.allocatable(width, height):
        raise ValueError(f"texture: a {width} x {height} float RGBA texture is more than this GL "
                         f"can allocate (its proxy texture refuses it)")
    native.setupTexture(texture, width, height)


def create_texture(width, height):
    """A new texture name (glGenTextures) with setup_texture()'s storage.

    Args:
        width, height: the size, as for setup_texture().

    Returns:
        The name, an int; the texture is left bound and is the caller's to delete
        (delete_texture()).

    Raises:
        As setup_texture() does.
    """
    native = _require_context()
    _checks.side(width, "width")
    _checks.side(height, "height")
    name = ctypes.c_uint(0)
    native.glGenTextures(1, ctypes.byref(name))
    try:
        setup_texture(name.value, width, height)
    except BaseException:
        native.glDeleteTextures(1, ctypes.byref(name))
        raise
    return name.value


def delete_texture(texture):
    """Deletes a texture name (glDeleteTextures).

    Args:
        texture: a GL name or a Texture.

    Raises:
        TypeError, ValueError: the name.
    """
    native = _require_context()
    name = ctypes.c_uint(_gl_name(texture, "texture", allow_zero=False))
    native.glDeleteTextures(1, ctypes.byref(name))


def upload(texture, array, *, convert=False):
    """Uploads a texel array into the corner of a texture (gpgpuUpload at (0, 0)).

    Its height x width texels from texel (0, 0) are replaced, the rest keep their values. The
    host's bindings and pixel-store state are left as they were and do not matter.

    Args:
        texture: a GL name or a Texture.
        array: a texel array, float32 of shape (height, width, 4), C-contiguous.
        convert: True sends a contiguous float32 copy of another array.

    Raises:
        TypeError, ValueError: the array, as init() does.
        GpgpuError: the library's reason for a name that is no 2D float RGBA texture (a 3D
            texture, one with no storage) or is smaller than the array.

    Example:
        gpgpu.upload(name, np.ones((256, 256, 4), np.float32))
    """
    native = _require_context()
    texture = _any_name(texture)
    array = _checks.texel_array(array, "array", convert)
    height, width = array.shape[:2]
    if not native.gpgpuUpload(texture, 0, 0, width, height, _checks.address(array), array.size):
        raise GpgpuError(native.error())


def download(texture=None):
    """Reads a whole texture back (gpgpuDownload), its size asked of the GL.

    Args:
        texture: a GL name, a Texture, or None for the texture bound to GL_TEXTURE_2D (as
            transferFromTexture reads it).

    Returns:
        A new float32 array of shape (height, width, 4).

    Raises:
        TypeError, ValueError: the name.
        GpgpuError: the library's reason for a name that is no 2D float RGBA texture with
            storage.

    Example:
        result = gpgpu.download(name)
    """
    native = _require_context()
    if texture is None:
        texture = native.integer(GL_TEXTURE_BINDING_2D)
    else:
        texture = _any_name(texture)
    width, height = ctypes.c_int(0), ctypes.c_int(0)
    if not native.gpgpuTextureSize(texture, ctypes.byref(width), ctypes.byref(height)):
        raise GpgpuError(native.error())
    result = np.empty((height.value, width.value, 4), np.float32)
    if not native.gpgpuDownload(texture, 0, 0, width.value, height.value,
                                _checks.address(result), result.size):
        raise GpgpuError(native.error())
    return result


def error_text(label):
    """Reads one pending GL error (checkGLErrors) and returns the library's report of it.

    Args:
        label: the text the report names, as checkGLErrors takes it.

    Returns:
        "OpenGL ERROR: <description>(Label: <label>)", or "" when there was none.

    Example:
        assert gpgpu.error_text("after the draw") == ""
    """
    native = _require_context()
    label = _checks.label(label)
    with _capture.c_stdout(native.fflush) as printed:
        native.checkGLErrors(label)
    text = printed.text
    return text[:-2] if text.endswith("\n.") else text


def check_errors(label):
    """Reads one pending GL error (checkGLErrors) and writes the library's report.

    The report, a line and a lone full stop, goes to sys.stdout; nothing is written when there was
    no error.

    Args:
        label: the text the report names.
    """
    text = error_text(label)
    _emit(text + "\n." if text else "")


def framebuffer_status():
    """Whether the bound framebuffer is complete (checkFramebufferStatus).

    Returns:
        A FramebufferStatus(complete, message): a bool, and the library's line on why not.

    Example:
        complete, why = gpgpu.framebuffer_status()
    """
    native = _require_context()
    with _capture.c_stdout(native.fflush) as printed:
        complete = native.checkFramebufferStatus() == 1
    return FramebufferStatus(complete, printed.text.rstrip("\n"))


def framebuffer_complete():
    """Whether the bound framebuffer is complete (checkFramebufferStatus).

    Returns:
        True when it is complete; otherwise False, with the library's line on why written to
        sys.stdout.
    """
    status = framebuffer_status()
    _emit(status.message + "\n" if status.message else "")
    return status.complete


def shader_info_log(shader):
    """A shader's compile log, verbatim (printShaderInfoLog).

    Args:
        shader: a GL shader name.

    Returns:
        The log; "" when it is empty or the name is no shader (the GL then records an error, for
        error_text()).
    """
    return _info_log("printShaderInfoLog", shader, "shader")


def program_info_log(program):
    """A program's link log, verbatim (printProgramInfoLog).

    Args:
        program: a GL program name.

    Returns:
        The log; "" as for shader_info_log().
    """
    return _info_log("printProgramInfoLog", program, "program")


def print_shader_info_log(shader):
    """Writes a shader's compile log and a newline to sys.stdout (printShaderInfoLog).

    Args:
        shader: a GL shader name. Nothing is written when its log is empty.
    """
    log = shader_info_log(shader)
    _emit(log + "\n" if log else "")


def print_program_info_log(program):
    """Writes a program's link log and a newline to sys.stdout (printProgramInfoLog).

    Args:
        program: a GL program name. Nothing is written when its log is empty.
    """
    log = program_info_log(program)
    _emit(log + "\n" if log else "")


def _info_log(printer, obj, what):
    native = _require_context()
    obj = _gl_name(obj, what, allow_zero=True)
    if not all(pointer.value for pointer in native.log_entry_points[what]):
        raise GpgpuError(f"this GL offers no OpenGL 2.0 {what} queries, which the library's "
                         f"info log calls (GLEW left them null)")
    with _capture.c_stdout(native.fflush) as printed:
        getattr(native, printer)(obj)
    text = printed.text
    return text[:-1] if text.endswith("\n") else text  # the newline is the library's, not the log's


def _require_context():
    """The library, once the open context is known to be this thread's. These functions call the
    fixed interface and the GL directly, which check no thread: with the context current on
    another thread, or none, their GL calls would go nowhere (or crash, GLEW's pointers null)."""
    context = _contexts.current()
    if context is None:
        raise GpgpuError("the gpgpu context is not open: call gpgpu.init() first")
    if not _contexts.owns(context):
        raise GpgpuError("gpgpu is called from another thread than the one that called init(); "
                         "the GL context is current on that thread only")
    if context._pending:
        _release.drain(context)
    # The host of these functions makes GL calls of its own (they hand it GL names and take its
    # own): from here the library puts the GL's state back after each of its calls.
    context._make_careful_for_good()
    return _library.loaded()


def _gl_name(value, what, allow_zero):
    return _checks.name(value, what, allow_zero)


def _any_name(texture):
    if type(texture) is Texture:
        if texture.deleted or texture._context.closed:
            texture._refuse()
        return texture.name
    return _checks.name(texture, "texture", allow_zero=False)


def _pending_errors(native):
    # A GL may hold one flag per kind of error; read until none is left, with a bound in case a
    # lost context keeps answering.
    codes = []
    for _ in range(16):
        code = native.glGetError()
        if code == 0:
            break
        codes.append(code)
    return codes


def _require_mutable_2d(native, texture):
    """setupTexture binds the name to GL_TEXTURE_2D and respecifies it; on a name of another
    target the bind, and on immutable storage glTexImage2D, records GL_INVALID_OPERATION, on which
    the library ends the process. Both are asked of the GL here, the binding put back."""
    bound = native.integer(GL_TEXTURE_BINDING_2D)
    native.glBindTexture(GL_TEXTURE_2D, texture)
    codes = _pending_errors(native)
    if codes:
        native.glBindTexture(GL_TEXTURE_2D, bound)
        raise ValueError(f"texture: {texture} is a texture of another target than GL_TEXTURE_2D "
                         f"(binding it says {_ERROR_NAMES.get(codes[0], hex(codes[0]))})")
    immutable = ctypes.c_int(0)
    native.glGetTexParameteriv(GL_TEXTURE_2D, _library.GL_TEXTURE_IMMUTABLE_FORMAT,
                               ctypes.byref(immutable))
    _pending_errors(native)  # GL_INVALID_ENUM on a GL older than 4.2: no immutable storage there
    if immutable.value:
        native.glBindTexture(GL_TEXTURE_2D, bound)
        raise ValueError(f"texture: {texture} has immutable storage (glTexStorage2D), which "
                         f"setupTexture cannot respecify")


def _emit(text):
    if text:
        sys.stdout.write(text)
