"""Every refusal of the package's interface: the exception type, the words that matter, and an
interpreter and context that go on working afterwards.

Each case runs in a process of its own, so a refusal that let the call through to a fault would
show as a signal or exit status instead of the exception. After it the program shows that the GL
has no error left pending and that the context still computes (a texture's exact round trip).
"""

import re

import pytest

from conftest import expect_success, run_python

PROGRAM = """
import ctypes
a = np.arange(5 * 7 * 4, dtype=np.float32).reshape(5, 7, 4)
ctx = gpgpu.init(width=7, height=5)
t = ctx.texture(a)
k = ctx.kernel("uniform sampler2D x; uniform float s; uniform int n; uniform vec2 v;"
               "void main() {{ gl_FragColor = texture2D(x, gl_TexCoord[0].st) * s"
               " + float(n) + v.x + v.y; }}")
gl = ctypes.CDLL("libGL.so.1")
{before}
try:
    {call}
except Exception as error:
    print("raised:", type(error).__name__)
    print("message:", error)
else:
    print("raised: nothing")
check = ctx.texture(width=7, height=5)
check.upload(a)
assert check.download().tobytes() == a.tobytes(), "the round trip afterwards is not exact"
assert gl.glGetError() == 0, "a GL error was left pending"
print("alive")
"""

CASES = [
    # id, before the call, the call, exception, fragments of its message
    # Textures: sizes the library judges, types and shapes Python does.
    ("texture too wide", "", "ctx.texture(width=20000, height=4)", "GpgpuError",
     ["gpgpuCreateTexture: width 20000 is beyond this GL's GL_MAX_TEXTURE_SIZE"]),
    ("texture zero height", "", "ctx.texture(width=4, height=0)", "GpgpuError",
     ["gpgpuCreateTexture: height 0 is below 1"]),
    ("texture side beyond a C int", "", "ctx.texture(width=2**31, height=1)", "ValueError",
     ["width: expected an int from", "got 2147483648"]),
    ("texture float width", "", "ctx.texture(width=4.0, height=4)", "TypeError",
     ["width: expected an int, got float"]),
    ("texture without a size", "", "ctx.texture(width=4)", "TypeError",
     ["expected an array, or both width and height"]),
    ("texture float64", "", "ctx.texture(a.astype(np.float64))", "TypeError",
     ["expected dtype float32", "got float64", "convert=True"]),
    ("texture list", "", "ctx.texture([[[0, 0, 0, 0]]])", "TypeError", ["got list"]),
    ("texture three channels", "", "ctx.texture(np.zeros((5, 7, 3), np.float32))",
     "ValueError", ["an (h, w, 3) array", "pad it to (h, w, 4)"]),
    ("texture strided", "", "ctx.texture(a[:, ::2])", "ValueError",
     ["C-contiguous", "strides"]),

    ("upload outside", "", "t.upload(np.zeros((2, 2, 4), np.float32), at=(6, 0))",
     "GpgpuError", ["gpgpuUpload: the rectangle 2 x 2 at (6, 0) is not inside texture",
                    "7 x 5"]),
    ("upload negative position", "", "t.upload(np.zeros((1, 1, 4), np.float32), at=(-1, 0))",
     "GpgpuError", ["gpgpuUpload: the rectangle 1 x 1 at (-1, 0) is not inside"]),
    ("upload too large", "", "t.upload(np.zeros((6, 7, 4), np.float32))", "GpgpuError",
     ["not inside texture"]),
    ("upload position not a pair", "", "t.upload(a, at=3)", "TypeError",
     ["at: expected a pair of ints"]),
    ("upload position float", "", "t.upload(a, at=(0.5, 0))", "TypeError",
     ["at[0]: expected an int, got float"]),
    ("upload position beyond a C int", "", "t.upload(a, at=(2**31, 0))", "ValueError",
     ["at[0]: expected an int from"]),
    ("upload memoryview", "", "t.upload(memoryview(a))", "TypeError", ["got memoryview"]),
    ("upload big-endian", "", "t.upload(a.astype('>f4'))", "TypeError", ["got >f4"]),
    # The other formats' arrays: what numpy's flags and dtype say, in the package's words.
    ("upload big-endian int32", "i = ctx.texture(width=7, height=5, channels=1, dtype='int32')",
     "i.upload(np.zeros((5, 7), '>i4'))", "TypeError",
     ["expected dtype int32 for a GL_R32I texture, got >i4"]),
    ("upload structured", "r = ctx.texture(width=7, height=5, channels=1)",
     "r.upload(np.zeros((5, 7), [('r', np.float32)]))", "TypeError",
     ["expected dtype float32 for a GL_R32F texture, got [('r', '<f4')]"]),
    ("upload unaligned half", "h = ctx.texture(width=7, height=5, channels=2, dtype='float16')\n"
     "b = np.frombuffer(bytearray(1 + 140), np.float16, 70, 1).reshape(5, 7, 2)",
     "h.upload(b)", "ValueError", ["expected a C-contiguous, aligned array"]),
    ("upload uint8 flagged unaligned",
     "u = ctx.texture(width=7, height=5, channels=1, dtype='uint8')\n"
     "b = np.zeros((5, 7), np.uint8)\nb.flags.aligned = False",
     "u.upload(b)", "ValueError", ["expected a C-contiguous, aligned array"]),

    ("download rectangle outside", "", "t.download(rect=(5, 3, 3, 3))", "GpgpuError",
     ["gpgpuDownload: the rectangle 3 x 3 at (5, 3) is not inside texture", "7 x 5"]),
    ("download huge rectangle", "", "t.download(rect=(0, 0, 2**30, 2**30))", "GpgpuError",
     ["not inside texture"]),
    ("download empty rectangle", "", "t.download(rect=(0, 0, 0, 2))", "GpgpuError",
     ["gpgpuDownload: the rectangle's size 0 x 2 is empty"]),
    ("download rectangle of three", "", "t.download(rect=(0, 0, 2))", "TypeError",
     ["rect: expected four ints"]),
    ("download into a wrong shape", "", "t.download(out=np.zeros((7, 5, 4), np.float32))",
     "ValueError", ["out: expected shape (5, 7, 4)", "got (7, 5, 4)"]),
    # download() has no convert: the advice is the copy that works.
    ("download into float64", "", "t.download(out=np.zeros((5, 7, 4)))", "TypeError",
     ["out: expected dtype float32", "got float64", "out[...] = texture.download()"]),
    ("download into a read-only array",
     "b = np.zeros((5, 7, 4), np.float32)\nb.flags.writeable = False",
     "t.download(out=b)", "ValueError", ["out: expected a writeable array"]),
    ("download into a strided array", "",
     "t.download(out=np.zeros((5, 14, 4), np.float32)[:, ::2])",
     "ValueError", ["out: expected a C-contiguous", "out[...] = texture.download()"]),
    ("download into an unaligned half array",
     "h = ctx.texture(width=7, height=5, channels=2, dtype='float16')\n"
     "b = np.frombuffer(bytearray(1 + 140), np.float16, 70, 1).reshape(5, 7, 2)",
     "h.download(out=b)", "ValueError", ["out: expected a C-contiguous, aligned array"]),
    ("download into a read-only uint32 array",
     "u = ctx.texture(width=7, height=5, channels=1, dtype='uint32')\n"
     "b = np.zeros((5, 7), np.uint32)\nb.flags.writeable = False",
     "u.download(out=b)", "ValueError", ["out: expected a writeable array"]),

    ("sampling unknown filter", "", "t.sampling('cubic')", "ValueError",
     ["filter: expected one of 'nearest', 'linear', got 'cubic'"]),
    ("sampling unknown wrap", "", "t.sampling('nearest', 'border')", "ValueError",
     ["wrap: expected one of", "'mirrored_repeat', got 'border'"]),
    ("delete the input texture", "", "ctx.input_texture.delete()", "GpgpuError",
     ["is ctx.input_texture (yTexID)", "which ctx.close() releases"]),
    ("deleted texture", "t.delete()", "t.download()", "GpgpuError", ["was deleted"]),
    ("Texture made directly", "", "gpgpu.Texture()", "TypeError", ["Context.texture()"]),

    # Kernels: the compiler's words, the kernel's own uniforms, the shape of a run.
    ("kernel that does not compile", "", "ctx.kernel('void main() { gl_FragColor = nope; }')",
     "GpgpuError", ["nope"]),
    ("kernel source bytes", "", "ctx.kernel(b'void main() {}')", "TypeError",
     ["source: expected str, got bytes"]),
    ("kernel source with NUL", "", "ctx.kernel('void main() {}\\0')", "ValueError",
     ["NUL character"]),
    ("unknown uniform", "", "k.run(t, x=t, alpha=1.0)", "GpgpuError",
     ["alpha", "s", "n", "v"]),
    ("unknown sampler", "", "k.run(t, y=t)", "GpgpuError", ["gpgpuSetTexture", "y", "x"]),
    ("texture for a float", "", "k.run(t, s=t)", "GpgpuError",
     ["s: uniform 's' is a float, not a sampler", "a number"]),
    ("number for a sampler", "", "k.run(t, x=2)", "GpgpuError",
     ["x: uniform 'x' is a sampler2D; give it a Texture, not int"]),
    ("number for an isampler2D",
     "k = ctx.kernel('#version 130\\nuniform isampler2D c; out vec4 o; void main() "
     "{ o = vec4(texelFetch(c, ivec2(0), 0)); }')",
     "k.run(t, c=2)", "GpgpuError", ["c: uniform 'c' is an isampler2D; give it a Texture, not int"]),
    ("int beyond 64 bits for a sampler", "", "k.run(t, x=2**70)", "GpgpuError",
     ["x: uniform 'x' is a sampler2D; give it a Texture, not int"]),
    ("float for an int", "", "k.set(n=1.5)", "GpgpuError", ["n: uniform 'n' is an int",
                                                          "give it ints", "1.5"]),
    ("too few values", "", "k.set(v=1.0)", "GpgpuError", ["gpgpuSetFloats", "v", "2"]),
    ("too many values", "", "k.set(v=(1.0, 2.0, 3.0))", "GpgpuError", ["gpgpuSetFloats", "3",
                                                                     "2"]),
    ("int vector for a float vector", "", "k.set(v=(1, 2, 3))", "GpgpuError",
     ["gpgpuSetFloats", "3", "2"]),
    ("string binding", "", "k.run(t, s='1.0')", "TypeError",
     ["s: expected a Texture, a number or a sequence of numbers, got str"]),
    ("empty binding", "", "k.run(t, v=())", "TypeError", ["v: expected a number"]),
    ("int beyond 32 bits", "", "k.set(n=2**40)", "ValueError",
     ["n: expected ints from -2147483648 to 2147483647 for an int uniform, got 1099511627776"]),
    ("sampler without a texture", "", "k.run(ctx.texture(width=7, height=5), s=1.0)",
     "GpgpuError", ["gpgpuRun", "sampler 'x' has no texture; run(..., x=texture)"]),
    ("feedback loop", "", "k.run(t, x=t, s=1.0)", "GpgpuError", ["gpgpuRun", "input"]),
    ("outputs of two sizes", "", "k.run([ctx.texture(width=7, height=5), ctx.texture(width=3, "
     "height=5)], x=t)", "GpgpuError", ["gpgpuRun", "7 x 5", "3 x 5"]),
    ("no outputs", "", "k.run([], x=t)", "ValueError", ["outputs: expected at least one"]),
    ("output not a texture", "", "k.run(3, x=t)", "TypeError",
     ["outputs: expected a Texture or a sequence"]),
    ("output list with a name", "", "k.run([t, 3], x=t)", "TypeError",
     ["outputs: expected Textures, got int"]),
    ("deleted output", "o = ctx.texture(width=7, height=5)\no.delete()", "k.run(o, x=t)",
     "GpgpuError", ["outputs: texture", "was deleted"]),
    ("deleted input", "o = ctx.texture(width=7, height=5)\ni = ctx.texture(width=7, height=5)\n"
     "k.run(o, x=i, s=1.0)\ni.delete()", "k.run(o, x=i)", "GpgpuError", ["x: texture",
                                                                        "was deleted"]),
    ("released kernel", "k.release()", "k.run(t, x=t)", "GpgpuError", ["the kernel was released"]),

    # The context: arrays checked before the library is called, sizes judged by it.
    ("init list", "", "gpgpu.init([[[0, 0, 0, 0]]])", "TypeError",
     ["C-contiguous float32 numpy array", "got list"]),
    ("init float64", "", "gpgpu.init(a.astype(np.float64))", "TypeError",
     ["expected dtype float32", "got float64", "convert=True"]),
    ("init int32", "", "gpgpu.init(a.astype(np.int32))", "TypeError", ["got int32"]),
    ("init complex even converted", "", "gpgpu.init(a.astype(np.complex64), convert=True)",
     "TypeError", ["got complex64"]),
    ("init two dimensions", "", "gpgpu.init(a.reshape(5, 28))", "ValueError",
     ["expected shape (height, width, 4)", "got (5, 28)"]),
    ("init no columns", "", "gpgpu.init(a[:, :0])", "ValueError", ["(5, 0, 4)"]),
    ("init Fortran order", "", "gpgpu.init(np.asfortranarray(a))", "ValueError",
     ["C-contiguous"]),
    ("init unaligned", "b = np.frombuffer(bytearray(1 + a.nbytes), np.float32, a.size, 1)",
     "gpgpu.init(b.reshape(a.shape))", "ValueError", ["aligned"]),
    ("init width beyond a C int", "", "gpgpu.init(width=2**31, height=1)", "ValueError",
     ["width: expected an int from"]),
    ("init float height", "", "gpgpu.init(width=2, height=2.0)", "TypeError",
     ["height: expected an int, got float"]),
    ("a second context", "", "gpgpu.init(width=4, height=4)", "InitError",
     ["gpgpuInit", "already", "close() releases it", "gpgpu.current() returns it"]),
    ("init with array and size", "", "gpgpu.init(a, width=7, height=5)", "TypeError",
     ["not both"]),
    ("init with a width alone", "", "gpgpu.init(width=4)", "TypeError",
     ["both width and height"]),
]


@pytest.mark.parametrize("before, call, exception, fragments",
                         [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_refusal_raises_and_the_context_goes_on(before, call, exception, fragments):
    run = run_python(PROGRAM.format(before=before, call=call))
    output = expect_success(run, "alive")
    assert f"raised: {exception}\n" in output, output
    message = output.split("message: ", 1)[1]
    for fragment in fragments:
        assert fragment in message, output
    # A remedy names a Python call: a C one (gpgpuSetInts(), glDeInit()) is no help here.
    assert not re.search(r"\b(gpgpu[A-Z]\w*|glInit|glDeInit)\(", message), output


def test_refusals_before_init_and_at_init():
    # Before a context, nothing reaches the GL, whose entry points are not even loaded; and a
    # domain the GL refuses is the library's reason, after which init() still works.
    output = expect_success(run_python("""
def attempt(call):
    try:
        call()
    except Exception as error:
        print(type(error).__name__ + ":", error)
attempt(lambda: gpgpu.upload(1, np.zeros((1, 1, 4), np.float32)))
attempt(lambda: gpgpu.download())
attempt(lambda: gpgpu.check_errors("x"))
attempt(lambda: gpgpu.init(width=20000, height=4))
attempt(lambda: gpgpu.init(width=0, height=4))
attempt(lambda: gpgpu.init(np.zeros((0, 4, 4), np.float32)))
with gpgpu.init(width=3, height=2) as ctx:
    print("then:", ctx.input_texture.download().shape)
print("alive")
"""), "alive")
    assert output.count("GpgpuError: the gpgpu context is not open: call gpgpu.init() first") \
        == 3, output
    assert "InitError: gpgpuInit: width 20000 is beyond this GL's GL_MAX_TEXTURE_SIZE" in output
    assert "InitError: gpgpuInit: width 0 is below 1" in output
    assert "ValueError: array: expected at least one texel, got shape (0, 4, 4)" in output
    assert "then: (2, 3, 4)" in output
