"""Every kind of bad input, the exception it raises, and an interpreter that goes on afterwards.

Each case runs in a process of its own: a check that let a bad size through would reach the
library's exit(-3) or a wild pointer, and the process would end with 253 or a signal instead of
printing the exception. After the exception the program shows that nothing reached the GL (no GL
error is recorded) and that the context still works (an exact round trip).
"""

import pytest

from conftest import expect_success, run_python

# The before-init cases bring the context up only afterwards, to show the process can.
PROGRAM = """
from OpenGL import GL
a = np.arange(5 * 7 * 4, dtype=np.float32).reshape(5, 7, 4)
{before}
try:
    {call}
except Exception as error:
    print("raised:", type(error).__name__)
    print("message:", error)
else:
    print("raised: nothing")
{after}
if gpgpu._context is None and not gpgpu._initialised:
    ctx = gpgpu.init(a)
if gpgpu._context is not None:
    assert gpgpu.error_text("after the bad input") == "", "a GL error was recorded"
    gpgpu.upload(t if "t" in dir() else ctx.input_texture, a)
    assert gpgpu.download().tobytes() == a.tobytes(), "the round trip afterwards is not exact"
print("alive")
"""

OPEN = "ctx = gpgpu.init(a)\nt = gpgpu.create_texture(7, 5)"

CASES = [
    # id, before the call, the call, after it, exception, fragments of its message
    ("init list", "", "gpgpu.init([[[0, 0, 0, 0]]])", "", "TypeError",
     ["C-contiguous float32 numpy array", "got list"]),
    ("init float64", "", "gpgpu.init(a.astype(np.float64))", "", "TypeError",
     ["expected dtype float32", "got float64", "convert=True"]),
    ("init int32", "", "gpgpu.init(a.astype(np.int32))", "", "TypeError", ["got int32"]),
    ("init big-endian", "", "gpgpu.init(a.astype('>f4'))", "", "TypeError", ["got >f4"]),
    ("init complex even converted", "", "gpgpu.init(a.astype(np.complex64), convert=True)", "",
     "TypeError", ["got complex64"]),
    ("init two dimensions", "", "gpgpu.init(a.reshape(5, 28))", "", "ValueError",
     ["expected shape (height, width, 4)", "got (5, 28)"]),
    ("init three channels", "", "gpgpu.init(np.zeros((5, 7, 3), np.float32))", "", "ValueError",
     ["got (5, 7, 3)"]),
    ("init no rows", "", "gpgpu.init(a[:0])", "", "ValueError",
     ["at least one texel", "(0, 7, 4)"]),
    ("init no columns", "", "gpgpu.init(a[:, :0])", "", "ValueError", ["(5, 0, 4)"]),
    ("init strided", "", "gpgpu.init(a[:, ::2])", "", "ValueError",
     ["C-contiguous", "strides (112, 32, 4)", "convert=True"]),
    ("init Fortran order", "", "gpgpu.init(np.asfortranarray(a))", "", "ValueError",
     ["C-contiguous"]),
    ("init unaligned", "b = np.frombuffer(bytearray(1 + a.nbytes), np.float32, a.size, 1)",
     "gpgpu.init(b.reshape(a.shape))", "", "ValueError", ["aligned"]),
    ("init beyond the largest texture", "", "gpgpu.init(np.zeros((1, 65536, 4), np.float32))",
     "", "ValueError", ["the width 65536 is beyond this GL's GL_MAX_TEXTURE_SIZE"]),
    ("init twice", OPEN, "gpgpu.init(a)", "", "RuntimeError", ["already run in this process"]),
    ("missing library", "", "gpgpu.init(a, library='/nonexistent/libgpgpu.so.1')", "",
     "OSError", ["the path given, /nonexistent/libgpgpu.so.1 (no such file)"]),
    # Before init() GLEW's pointers are null and GL calls go nowhere: each would crash or end
    # the process (setupTexture sees a maximum of 0).
    ("calls before init", "",
     "[f() for f in (lambda: gpgpu.setup_texture(1, 4, 4), lambda: gpgpu.download(),"
     " lambda: gpgpu.framebuffer_complete(), lambda: gpgpu.shader_info_log(1),"
     " lambda: gpgpu.upload(1, a), lambda: gpgpu.check_errors('x'))]",
     "", "RuntimeError", ["the gpgpu context is not open: call gpgpu.init() first"]),

    ("setup zero width", OPEN, "gpgpu.setup_texture(t, 0, 5)", "", "ValueError",
     ["width: expected a size of at least 1 texel, got 0"]),
    ("setup negative height", OPEN, "gpgpu.setup_texture(t, 7, -3)", "", "ValueError",
     ["height", "got -3"]),
    ("setup beyond the largest texture", OPEN, "gpgpu.setup_texture(t, 7, 65536)", "",
     "ValueError", ["the height 65536 is beyond this GL's GL_MAX_TEXTURE_SIZE"]),
    # Mesa aborts inside glTexImage2D from 2^25 on, instead of recording an error.
    ("setup where Mesa aborts", OPEN, "gpgpu.setup_texture(t, 2**25, 1)", "", "ValueError",
     ["GL_MAX_TEXTURE_SIZE"]),
    ("setup beyond a C int", OPEN, "gpgpu.setup_texture(t, 2**31, 1)", "", "ValueError",
     ["expected at most 2147483647, got 2147483648"]),
    # Within GL_MAX_TEXTURE_SIZE on each side, but 4 GiB: glTexImage2D would run out of memory.
    ("setup more than the GL allocates", OPEN, "gpgpu.setup_texture(t, 16384, 16384)", "",
     "ValueError", ["a 16384 x 16384 float RGBA texture is more than this GL can allocate"]),
    ("setup float width", OPEN, "gpgpu.setup_texture(t, 7.0, 5)", "", "TypeError",
     ["width: expected an int, got float"]),
    ("setup bool height", OPEN, "gpgpu.setup_texture(t, 7, True)", "", "TypeError",
     ["height: expected an int, got bool"]),
    ("setup texture 0", OPEN, "gpgpu.setup_texture(0, 7, 5)", "", "ValueError",
     ["texture: expected a GL name from 1 to 4294967295, got 0"]),
    # ctypes would pass 2^32 on as 0 and -1 as 2^32 - 1.
    ("setup texture beyond 32 bits", OPEN, "gpgpu.setup_texture(2**32, 7, 5)", "", "ValueError",
     ["got 4294967296"]),
    ("setup texture negative", OPEN, "gpgpu.setup_texture(-1, 7, 5)", "", "ValueError",
     ["got -1"]),
    ("setup texture str", OPEN, "gpgpu.setup_texture('1', 7, 5)", "", "TypeError", ["got str"]),
    # The library ends the process on any error pending at setupTexture.
    ("setup with an error pending", OPEN + "\nmake_gl_error()", "gpgpu.setup_texture(t, 7, 5)",
     "", "GLError", ["GL errors were pending", "GL_INVALID_ENUM (0x0500)", "read now"]),
    ("create zero height", OPEN, "gpgpu.create_texture(4, 0)", "", "ValueError", ["height"]),

    ("upload wider than the texture", OPEN, "gpgpu.upload(t, np.zeros((5, 8, 4), np.float32))",
     "", "ValueError", ["8 x 5 texels (shape (5, 8, 4)) do not fit texture", "of 7 x 5"]),
    ("upload taller than the texture", OPEN, "gpgpu.upload(t, np.zeros((6, 7, 4), np.float32))",
     "", "ValueError", ["7 x 6 texels", "of 7 x 5"]),
    ("upload to a texture with no storage", OPEN + "\nfresh = GL.glGenTextures(1)",
     "gpgpu.upload(fresh, a)", "", "ValueError", ["has no storage", "setup_texture()"]),
    ("upload float64", OPEN, "gpgpu.upload(t, a.astype(np.float64))", "", "TypeError",
     ["got float64"]),
    ("upload strided", OPEN, "gpgpu.upload(t, np.zeros((5, 14, 4), np.float32)[:, ::2])", "",
     "ValueError", ["C-contiguous"]),
    ("upload flat", OPEN, "gpgpu.upload(t, a.ravel())", "", "ValueError", ["got (140,)"]),
    ("upload memoryview", OPEN, "gpgpu.upload(t, memoryview(a))", "", "TypeError",
     ["got memoryview"]),
    # Pixel-store state that would have the GL read past the array's end, or other memory.
    ("upload with a row length", OPEN + "\nGL.glPixelStorei(GL.GL_UNPACK_ROW_LENGTH, 100)",
     "gpgpu.upload(t, a)", "GL.glPixelStorei(GL.GL_UNPACK_ROW_LENGTH, 0)", "GpgpuError",
     ["GL_UNPACK_ROW_LENGTH is 100"]),
    ("upload with skipped rows", OPEN + "\nGL.glPixelStorei(GL.GL_UNPACK_SKIP_ROWS, 2)",
     "gpgpu.upload(t, a)", "GL.glPixelStorei(GL.GL_UNPACK_SKIP_ROWS, 0)", "GpgpuError",
     ["GL_UNPACK_SKIP_ROWS is 2"]),
    ("upload from a pixel buffer",
     OPEN + "\nbuffer = GL.glGenBuffers(1)\nGL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, buffer)",
     "gpgpu.upload(t, a)", "GL.glBindBuffer(GL.GL_PIXEL_UNPACK_BUFFER, 0)", "GpgpuError",
     ["GL_PIXEL_UNPACK_BUFFER_BINDING is"]),

    ("download with no storage", OPEN + "\nfresh = GL.glGenTextures(1)", "gpgpu.download(fresh)",
     "", "ValueError", ["has no storage to read"]),
    ("download with skipped pixels", OPEN + "\nGL.glPixelStorei(GL.GL_PACK_SKIP_PIXELS, 3)",
     "gpgpu.download(t)", "GL.glPixelStorei(GL.GL_PACK_SKIP_PIXELS, 0)", "GpgpuError",
     ["GL_PACK_SKIP_PIXELS is 3"]),
    ("download into a pixel buffer",
     OPEN + "\nbuffer = GL.glGenBuffers(1)\nGL.glBindBuffer(GL.GL_PIXEL_PACK_BUFFER, buffer)",
     "gpgpu.download(t)", "GL.glBindBuffer(GL.GL_PIXEL_PACK_BUFFER, 0)", "GpgpuError",
     ["GL_PIXEL_PACK_BUFFER_BINDING is"]),
    ("download name float", OPEN, "gpgpu.download(1.0)", "", "TypeError", ["got float"]),

    ("label int", OPEN, "gpgpu.check_errors(5)", "", "TypeError",
     ["label: expected str or bytes, got int"]),
    ("label with NUL", OPEN, "gpgpu.error_text('before\\0after')", "", "ValueError",
     ["NUL character"]),
    ("shader name negative", OPEN, "gpgpu.shader_info_log(-1)", "", "ValueError",
     ["shader: expected a GL name from 0 to 4294967295, got -1"]),
    ("program name beyond 32 bits", OPEN, "gpgpu.print_program_info_log(2**32)", "",
     "ValueError", ["program:", "got 4294967296"]),

    # The context is current on the thread that made it only.
    ("another thread", OPEN, "raise_from_thread(lambda: gpgpu.download(t))", "", "RuntimeError",
     ["from another thread than the one that called init()"]),
]

THREAD_HELPER = """
import ctypes

def make_gl_error():
    # Straight to libGL: PyOpenGL would read the error itself and raise.
    ctypes.CDLL("libGL.so.1").glEnable(0xFFFF)

def raise_from_thread(call):
    caught = []
    def body():
        try:
            call()
        except Exception as error:
            caught.append(error)
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if caught:
        raise caught[0]
"""


@pytest.mark.parametrize("before, call, after, exception, fragments",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_bad_input_raises_and_the_interpreter_goes_on(before, call, after, exception, fragments):
    run = run_python(THREAD_HELPER + PROGRAM.format(before=before, call=call, after=after))
    output = expect_success(run, "alive")
    assert f"raised: {exception}\n" in output, output
    for fragment in fragments:
        assert fragment in output, output


def test_call_after_close_raises():
    output = expect_success(run_python("""
a = np.zeros((2, 2, 4), np.float32)
ctx = gpgpu.init(a)
t = gpgpu.create_texture(2, 2)
ctx.close()
for call in (lambda: gpgpu.upload(t, a), lambda: gpgpu.setup_texture(t, 2, 2),
             lambda: gpgpu.framebuffer_status(), lambda: gpgpu.program_info_log(0)):
    try:
        call()
    except RuntimeError as error:
        print("refused:", error)
print("alive")
"""), "alive")
    assert output.count("refused: the gpgpu context was closed") == 4, output
