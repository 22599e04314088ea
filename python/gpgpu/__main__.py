"""python -m gpgpu: can this machine run the package? A short report, one line per fact.

The report of the library's gpgpu-info (examples/gpgpu-info.cpp), made through the package: which
library and package were loaded, the way the context was had (EGL on which device, or a GLUT
window on which X display), the EGL devices, the GL's vendor, renderer and versions, then the
checks of what the library stands on (the framebuffer extension, OpenGL 2.0's shader queries,
float textures, a usable texture size, an RGBA32F texture as a render target, an upload and
readback that returns every bit of a test pattern), the formats the context renders to, whether
the GL has compute shaders, the path the scans and sorts take, and its debug output.

Every fact comes from the library or from what the library itself stands on: the context and the
textures from the library's calls (the formats are its table, each tried as the library tries it,
by making a texture of it), GLEW's answers from the GLEW the library loaded and initialised (found
through the library's handle, as the package finds GLEW's entry points), and the rest from GL, EGL
and GLX queries of the context the library made current, through ctypes.

    python -m gpgpu

Exit status: 0 when every check passes; 1 when one fails, when the library cannot be loaded or
when no context comes up (the last line says why); 2 for a bad command line (it takes no
arguments).
"""

import ctypes
import os
import sys

import numpy as np

import gpgpu
from . import _library
from .errors import GpgpuError

_PATTERN_SIDE = 64

GL_VENDOR, GL_RENDERER, GL_VERSION = 0x1F00, 0x1F01, 0x1F02
GL_SHADING_LANGUAGE_VERSION = 0x8B8C
GL_DEBUG_OUTPUT = 0x92E0
GL_DEBUG_CALLBACK_FUNCTION, GL_DEBUG_CALLBACK_USER_PARAM = 0x8244, 0x8245
EGL_NO_DISPLAY = None
EGL_EXTENSIONS = 0x3055
EGL_DEVICE_EXT = 0x322C
EGL_DRM_RENDER_NODE_FILE_EXT = 0x3377
GLX_RENDERER_ACCELERATED_MESA = 0x8186

_EGL_ERRORS = {0x3001: "EGL_NOT_INITIALIZED", 0x3002: "EGL_BAD_ACCESS", 0x3003: "EGL_BAD_ALLOC",
               0x3004: "EGL_BAD_ATTRIBUTE", 0x3006: "EGL_BAD_CONTEXT", 0x3008: "EGL_BAD_DISPLAY",
               0x3009: "EGL_BAD_MATCH", 0x300C: "EGL_BAD_PARAMETER", 0x322B: "EGL_BAD_DEVICE_EXT"}


def fact(name, value):
    print(f"{name:<22}: {value if value is not None else '(none)'}", flush=True)


class Checks:
    def __init__(self):
        self.run = 0
        self.failed = 0

    def check(self, name, ok, detail):
        self.run += 1
        self.failed += not ok
        print(f"{name:<22}: {'yes' if ok else 'FAIL':<4} {detail}", flush=True)


def _words(text):
    return text.decode("utf-8", "replace") if text else None


def _has_extension(extensions, name):
    return extensions is not None and name in extensions.split()


def _function(library, name, result, *arguments):
    function = getattr(library, name)
    function.restype = result
    function.argtypes = arguments
    return function


def _gl():
    # The GL library the package's own GL calls go through (see _library.Library): its calls reach
    # whatever context is current on the thread, however the library made it.
    try:
        return ctypes.CDLL("libOpenGL.so.0")
    except OSError:
        return ctypes.CDLL("libGL.so.1")


# ---- Which context, on which device ----

class _Egl:
    def __init__(self):
        egl = ctypes.CDLL("libEGL.so.1")
        p = ctypes.c_void_p
        self.query_string = _function(egl, "eglQueryString", ctypes.c_char_p, p, ctypes.c_int)
        self.get_error = _function(egl, "eglGetError", ctypes.c_int)
        self.current_context = _function(egl, "eglGetCurrentContext", p)
        self.current_display = _function(egl, "eglGetCurrentDisplay", p)
        proc = _function(egl, "eglGetProcAddress", p, ctypes.c_char_p)
        self.procedures = {}
        for name, prototype in (
                ("eglQueryDevicesEXT", ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_int,
                                                        ctypes.POINTER(p),
                                                        ctypes.POINTER(ctypes.c_int))),
                ("eglQueryDeviceStringEXT", ctypes.CFUNCTYPE(ctypes.c_char_p, p, ctypes.c_int)),
                ("eglQueryDisplayAttribEXT", ctypes.CFUNCTYPE(ctypes.c_uint, p, ctypes.c_int,
                                                              ctypes.POINTER(ctypes.c_ssize_t)))):
            address = proc(name.encode())
            self.procedures[name] = prototype(address) if address else None

    def failure(self, call):
        """"<call> failed: <error name> (0x<code>)", with the error EGL recorded for the call."""
        error = self.get_error()
        return f"{call} failed: {_EGL_ERRORS.get(error, 'EGL error')} (0x{error:04X})"


def _kind(extensions):
    # Mesa marks its software device; any other is taken for hardware, the way the library takes
    # it when choosing one. A device that lists no extensions says nothing.
    if extensions is None:
        return "kind unknown"
    return "software" if _has_extension(extensions, "EGL_MESA_device_software") else "hardware"


def egl_devices(egl):
    """The EGL devices as (handle, kind, render node), in the order GPGPU_DEVICE counts in, and
    None; or [] and why they could not be listed."""
    client = _words(egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS))
    if client is None:
        return [], egl.failure("eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS)")
    if not (_has_extension(client, "EGL_EXT_device_enumeration") or
            _has_extension(client, "EGL_EXT_device_base")):
        return [], "EGL_EXT_device_enumeration is not supported"
    query, describe = (egl.procedures["eglQueryDevicesEXT"],
                       egl.procedures["eglQueryDeviceStringEXT"])
    if query is None or describe is None:
        return [], "eglGetProcAddress found no eglQueryDevicesEXT or eglQueryDeviceStringEXT"
    count = ctypes.c_int(0)
    if not query(0, None, ctypes.byref(count)):
        return [], egl.failure("eglQueryDevicesEXT")
    handles = (ctypes.c_void_p * max(count.value, 1))()
    if count.value > 0 and not query(count.value, handles, ctypes.byref(count)):
        return [], egl.failure("eglQueryDevicesEXT")
    devices = []
    for handle in handles[:count.value]:
        extensions = _words(describe(handle, EGL_EXTENSIONS))
        node = None
        if _has_extension(extensions, "EGL_EXT_device_drm_render_node"):
            node = _words(describe(handle, EGL_DRM_RENDER_NODE_FILE_EXT))
        devices.append((handle, _kind(extensions), node or "none"))
    return devices, None


def current_egl_context(egl, devices):
    """The kind of the device the current EGL context's display is on, and a line about it."""
    client = _words(egl.query_string(EGL_NO_DISPLAY, EGL_EXTENSIONS))
    if not (_has_extension(client, "EGL_EXT_device_query") or
            _has_extension(client, "EGL_EXT_device_base")):
        return None, "egl, device unknown (EGL_EXT_device_query is not supported)"
    attribute = ctypes.c_ssize_t(0)
    query = egl.procedures["eglQueryDisplayAttribEXT"]
    if query is None or not query(egl.current_display(), EGL_DEVICE_EXT,
                                  ctypes.byref(attribute)):
        return None, f"egl, device unknown ({egl.failure('eglQueryDisplayAttribEXT')})"
    for index, (handle, kind, _) in enumerate(devices):
        if handle == ctypes.c_void_p(attribute.value).value:
            return kind, f"egl, device {index} of {len(devices)}, {kind}"
    return None, f"egl, a device not among the {len(devices)} listed"


def current_glx_context():
    """None, or the kind of renderer behind the current GLX context (a GLUT window's) and a line
    naming its X display."""
    try:
        glx = ctypes.CDLL("libGL.so.1")
        x11 = ctypes.CDLL("libX11.so.6")
    except OSError:
        return None
    p = ctypes.c_void_p
    if not _function(glx, "glXGetCurrentContext", p)():
        return None
    display = _function(glx, "glXGetCurrentDisplay", p)()
    if not display:
        return None, "glut on an unnamed display"
    name = _words(_function(x11, "XDisplayString", ctypes.c_char_p, p)(display))
    line = f"glut on {name or 'an unnamed display'}"
    screen = _function(x11, "XDefaultScreen", ctypes.c_int, p)(display)
    extensions = _words(_function(glx, "glXQueryExtensionsString", ctypes.c_char_p, p,
                                  ctypes.c_int)(display, screen))
    address = _function(glx, "glXGetProcAddressARB", p, ctypes.c_char_p)(
        b"glXQueryCurrentRendererIntegerMESA")
    accelerated = ctypes.c_uint(0)
    if _has_extension(extensions, "GLX_MESA_query_renderer") and address and ctypes.CFUNCTYPE(
            ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_uint))(address)(
                GLX_RENDERER_ACCELERATED_MESA, ctypes.byref(accelerated)):
        kind = "hardware" if accelerated.value else "software"
        return kind, f"{line}, {kind}"
    return None, line


def report_context():
    """The lines on the context and the devices, asked after init() so that what is current is what
    the library made; EGL first, as a GLX library may well be loaded in an EGL process too."""
    try:
        egl = _Egl()
    except OSError as error:
        fact("context", f"unknown: libEGL.so.1 cannot be loaded ({error})")
        return
    devices, problem = egl_devices(egl)
    kind = None
    if egl.current_context() and egl.current_display():
        kind, line = current_egl_context(egl, devices)
    else:
        glx = current_glx_context()
        kind, line = glx if glx is not None else (None, "none current (neither EGL nor GLX has "
                                                        "one)")
    fact("context", line)
    if problem is not None:
        fact("EGL devices", f"not listed: {problem}")
    elif not devices:
        fact("EGL devices", "none")
    hardware = None
    for index, (_, device_kind, node) in enumerate(devices):
        fact(f"EGL device {index}", f"{device_kind}, render node {node}")
        if hardware is None and device_kind == "hardware":
            hardware = index
    # A warning, not a failure: the machine can run the library, only slower than it might.
    if kind == "software" and hardware is not None:
        fact("warning", f"the context runs on a software renderer while EGL device {hardware} "
                        f"is hardware (GPGPU_CONTEXT=egl GPGPU_DEVICE={hardware} picks it)")


# ---- What the GL offers ----

def test_pattern():
    """Random bit patterns over every sign and exponent, a subnormal and -0 among them, never NaN
    or infinity (whose payloads a GL may canonicalise): any conversion shows as changed bits. The
    same pattern as gpgpu-info's."""
    bits = np.empty(4 * _PATTERN_SIDE * _PATTERN_SIDE, np.uint32)
    state = 12345
    for index in range(bits.size):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        bits[index] = state ^ 0x00800000 if (state >> 23) & 0xFF == 0xFF else state
    bits[0], bits[1] = 0x00000123, 0x80000000
    return bits.view(np.float32).reshape(_PATTERN_SIDE, _PATTERN_SIDE, 4)


def differing(expected, actual):
    return int(np.count_nonzero(expected.view(np.uint32) != actual.view(np.uint32)))


def largest_float_texture(gl, limit):
    """The largest square RGBA32F texture the GL says it would accept, halving from its limit: the
    limit itself may be refused for the memory four floats a texel take."""
    side = limit
    while side > 0 and not gl.allocatable(side, side):
        side //= 2
    return side


def report_formats(ctx, checks):
    """Each of the library's formats, tried as the library tries it: a texture of it, which the
    library refuses with the framebuffer's reason where the context cannot render to it."""
    rendered = []
    table = _library.loaded().native.format_table()
    for row in table:
        _, name, channels, _, _, _, _, dtype = row
        try:
            # From an array: gpgpuCreateTextureFrom asks the GL for every format, the original
            # interface's RGBA32F included.
            texel = np.zeros((1, 1) if channels == 1 else (1, 1, channels), dtype)
            ctx.texture(texel).release()
        except GpgpuError as error:
            fact(f"format {name}", f"no   {error}")
            if name == "GL_RGBA32F":
                checks.check("float render target", False, str(error))
        else:
            rendered.append(name)
            if name == "GL_RGBA32F":
                checks.check("float render target", True,
                             "an RGBA32F texture attached to the framebuffer")
    fact("formats rendered", f"{len(rendered)} of {len(table)}: {' '.join(rendered) or 'none'}")


def report_debug_output(glew_supports, gl):
    """Whether the GL gives debug output, and the message it gives for a deliberate bad call, as
    a sample of what GPGPU_DEBUG=1 shows. Read from the GL's own log: any callback (the library's,
    under GPGPU_DEBUG) is set aside meanwhile and everything is put back afterwards, and the bad
    call's error is consumed, so the GL is left as it was."""
    if not (glew_supports("GL_VERSION_4_3") or glew_supports("GL_KHR_debug")):
        fact("debug output", "no   neither GL 4.3 nor GL_KHR_debug")
        return
    p, u = ctypes.c_void_p, ctypes.c_uint
    get_pointer = _function(gl, "glGetPointerv", None, u, ctypes.POINTER(p))
    is_enabled = _function(gl, "glIsEnabled", ctypes.c_ubyte, u)
    enable = _function(gl, "glEnable", None, u)
    disable = _function(gl, "glDisable", None, u)
    callback_of = _function(gl, "glDebugMessageCallback", None, p, p)
    log = _function(gl, "glGetDebugMessageLog", u, u, ctypes.c_int, p, p, p, p, p,
                    ctypes.c_char_p)
    callback, user = p(), p()
    get_pointer(GL_DEBUG_CALLBACK_FUNCTION, ctypes.byref(callback))
    get_pointer(GL_DEBUG_CALLBACK_USER_PARAM, ctypes.byref(user))
    was_on = is_enabled(GL_DEBUG_OUTPUT)
    callback_of(None, None)
    enable(GL_DEBUG_OUTPUT)
    while log(1, 0, None, None, None, None, None, None) > 0:  # older than the bad call
        pass
    enable(0xFFFF)  # no such capability
    _library.loaded().glGetError()
    message = ctypes.create_string_buffer(256)
    got = log(1, len(message), None, None, None, None, None, message)
    if not was_on:
        disable(GL_DEBUG_OUTPUT)
    callback_of(callback, user)
    sample = message.value.decode("utf-8", "replace") if got > 0 else \
        "(the bad call gave no message)"
    print(f"{'debug output':<22}: yes  GPGPU_DEBUG=1 gives lines such as: {sample}", flush=True)


def report(ctx, pattern):
    library = _library.loaded()
    checks = Checks()
    gl = _gl()
    get_string = _function(gl, "glGetString", ctypes.c_char_p, ctypes.c_uint)
    for name, what in (("GL vendor", GL_VENDOR), ("GL renderer", GL_RENDERER),
                       ("GL version", GL_VERSION), ("GLSL version", GL_SHADING_LANGUAGE_VERSION)):
        fact(name, _words(get_string(what)))

    # GLEW as the library initialised it for this context: what the library itself goes by.
    handle = ctypes.CDLL(library.path)
    supported = _function(handle, "glewIsSupported", ctypes.c_ubyte, ctypes.c_char_p)

    def glew_supports(name):
        return bool(supported(name.encode()))

    checks.check("framebuffer extension", glew_supports("GL_EXT_framebuffer_object"),
                 "GL_EXT_framebuffer_object")
    checks.check("shader queries",
                 all(pointer.value for pointers in library.log_entry_points.values()
                     for pointer in pointers),
                 "OpenGL 2.0's glGetShaderiv, glGetShaderInfoLog, glGetProgramiv, "
                 "glGetProgramInfoLog")
    checks.check("float textures", glew_supports("GL_ARB_texture_float"), "GL_ARB_texture_float")
    # Any GL that has float textures promises 1024 (GL 3.0); less is a GL that is broken or too
    # old for the examples' default domain.
    limit = library.integer(_library.GL_MAX_TEXTURE_SIZE)
    side = largest_float_texture(library, limit)
    checks.check("largest texture", side >= 1024,
                 f"{limit} x {limit}; RGBA32F accepted up to {side} x {side}")

    report_formats(ctx, checks)
    # Both paths: the input texture init() filled, and a texture of the package's own.
    try:
        changed = differing(pattern, ctx.input_texture.download())
        changed += differing(pattern, ctx.texture(pattern).download())
    except GpgpuError as error:
        checks.check("upload and readback", False, str(error))
    else:
        checks.check("upload and readback", changed == 0,
                     f"{changed} of {2 * pattern.size} floats changed ({_PATTERN_SIDE} x "
                     f"{_PATTERN_SIDE} texels, two textures)")
    if glew_supports("GL_VERSION_4_3"):
        fact("compute shaders", "yes  GL 4.3's: histograms of up to 4096 bins count in "
                                "workgroups")
    else:
        fact("compute shaders", "no   GL 4.3 is not there: histograms draw a point per texel")
    # The library's rule for its scans, compaction and sorts, as gpgpu-info says it.
    if glew_supports("GL_VERSION_4_3"):
        fact("scans and sorts", "compute path: GL 4.3's compute shaders")
    else:
        fact("scans and sorts", "fragment path: GL 4.3 is not there, passes of a fragment shader")
    report_debug_output(glew_supports, gl)
    return checks


def main(arguments):
    if arguments:
        print("usage: python -m gpgpu", file=sys.stderr)
        return 2
    try:
        path = gpgpu.load()
    except (OSError, GpgpuError) as error:
        print(f"FAIL: {error}", flush=True)
        return 1
    where = dict((place, what) for what, place in _library.candidates()).get(path)
    if os.sep not in path:
        # A bare name the loader found: which file it took.
        where = f"{where}: {_library._loaded_file(_library.loaded().gpgpuError)}"
    fact("library", f"{path}" + (f" ({where})" if where else ""))
    fact("package", f"gpgpu {gpgpu.__version__}, {os.path.dirname(os.path.abspath(gpgpu.__file__))}")
    pattern = test_pattern()
    try:
        ctx = gpgpu.init(pattern)
    except GpgpuError as error:
        report_context()
        print(f"FAIL: the compute context did not come up: {error}", flush=True)
        return 1
    with ctx:
        report_context()
        checks = report(ctx, pattern)
    if checks.failed == 0:
        print("PASS: this machine can run the library", flush=True)
        return 0
    print(f"FAIL: {checks.failed} of {checks.run} checks failed", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
