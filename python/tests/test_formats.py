"""Textures of every format from Python: arrays of each dtype and channel count round-trip every
bit, the texture knows its channels and dtype, an array of another dtype or shape raises naming
both, and integer kernels compute exactly."""

from conftest import expect_success, run_python

SETUP = """
rng = np.random.default_rng(3)
def random_bits(dtype, shape):
    dtype = np.dtype(dtype)
    return rng.integers(0, 256, shape + (dtype.itemsize,), dtype=np.uint8).view(dtype)[..., 0]
ctx = gpgpu.init(width=4, height=4)
"""


def test_every_dtype_and_channel_count_round_trips_every_bit_whole_and_by_rectangle():
    # Random bit patterns: NaNs with payloads, infinities and subnormals among the floats and
    # halves, the full range of the integers; one channel as (h, w) and as (h, w, 1).
    output = expect_success(run_python(SETUP + """
for dtype in ["float32", "float16", "int32", "uint32", "uint8"]:
    for tail in [(), (1,), (2,), (4,)]:
        array = random_bits(dtype, (5, 7) + tail)
        t = ctx.texture(array)
        whole = t.download()
        expected_shape = (5, 7) + (tail if tail not in [(), (1,)] else ())
        part = random_bits(dtype, (2, 3) + tail)
        t.upload(part, at=(4, 3))
        back = t.download(rect=(4, 3, 3, 2))
        into = np.empty(expected_shape, dtype)
        t.download(out=into)
        model = array.reshape(expected_shape).copy()
        model[3:5, 4:7] = part.reshape(back.shape)
        print(dtype, tail, t.channels, t.dtype, whole.shape == expected_shape,
              whole.tobytes() == array.tobytes(), back.tobytes() == part.tobytes(),
              into.tobytes() == model.tobytes())
z = ctx.texture(width=3, height=2, channels=2, dtype="float16")
zeros = z.download()
print("zeros", z.format, zeros.shape, zeros.dtype, not zeros.view(np.uint16).any())
"""))
    for dtype in ["float32", "float16", "int32", "uint32", "uint8"]:
        for tail, channels in [("()", 1), ("(1,)", 1), ("(2,)", 2), ("(4,)", 4)]:
            assert f"{dtype} {tail} {channels} {dtype} True True True True" in output
    assert "zeros GL_RG16F (2, 3, 2) float16 True" in output


# Arrays that are C-contiguous, aligned, native-order arrays of the texture's dtype however numpy
# came to lay them out, each read by upload() and written by download(out=) as they are (a refusal
# of the compiled module would reach the package's checks, which pass them, and raise TypeError):
# id, dtype, channels, the shape's tail, the array made of a plain one b, whether it is also an out.
LAID_OUT = [
    ("native order spelled out", "float32", 4, (4,),
     "b.view(b.dtype.newbyteorder(NATIVE))", True),
    ("native order spelled out, half", "float16", 2, (2,),
     "b.view(b.dtype.newbyteorder(NATIVE))", True),
    ("native order spelled out, uint32", "uint32", 1, (),
     "b.view(b.dtype.newbyteorder(NATIVE))", True),
    ("a subclass of ndarray", "int32", 4, (4,), "b.view(Subclass)", True),
    ("an axis of one with any stride", "uint8", 1, (1,),
     "as_strided(b, b.shape, b.strides[:2] + (9999,))", True),
    ("a row of one with any stride", "float32", 4, (4,),
     "as_strided(b[:1], (1,) + b.shape[1:], (12345 * b.strides[0],) + b.strides[1:])", True),
    ("read-only", "float16", 4, (4,), "read_only(b)", False),
    ("a view np.broadcast_arrays made", "float32", 1, (),
     "np.broadcast_arrays(b, b[:1])[0]", True),
]


def test_arrays_laid_out_as_the_texture_asks_go_through_as_they_are():
    output = expect_success(run_python(SETUP + """
import warnings
from numpy.lib.stride_tricks import as_strided
NATIVE = "<" if sys.byteorder == "little" else ">"
class Subclass(np.ndarray):
    pass
def read_only(b):
    b.flags.writeable = False
    return b
for what, dtype, channels, tail, made, out in """ + repr(LAID_OUT) + """:
    t = ctx.texture(width=7, height=5 if "row" not in what else 1, channels=channels, dtype=dtype)
    shape = (t.height, 7) + tail
    bits = random_bits(dtype, shape)
    b = bits.copy()
    array = eval(made)
    t.upload(array)
    taken = t.download().tobytes() == bits.tobytes()
    written = "-"
    if out:
        t.upload(random_bits(dtype, shape))
        expected = t.download().tobytes()
        b = np.zeros(shape, dtype)
        into = eval(made)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            written = t.download(out=into) is into and into.tobytes() == expected
        written = f"{written} {[w.category.__name__ for w in caught]}"
    print(what, "|", taken, written)
"""))
    for what, _, _, _, _, out in LAID_OUT:
        # numpy's own warning on a write into memory np.broadcast_arrays may have shared.
        warned = "['DeprecationWarning']" if "broadcast" in what else "[]"
        assert f"{what} | True " + (f"True {warned}" if out else "-") in output, output


def test_arrays_of_another_dtype_or_shape_raise_naming_both():
    output = expect_success(run_python(SETUP + """
u = ctx.texture(width=3, height=2, channels=1, dtype="uint32")
h = ctx.texture(width=3, height=2, channels=4, dtype="float16")
cases = [
    ("upload int32", lambda: u.upload(np.zeros((2, 3), np.int32))),
    ("upload shape", lambda: u.upload(np.zeros((2, 3, 2), np.uint32))),
    ("out dtype", lambda: u.download(out=np.zeros((2, 3), np.int32))),
    ("out shape", lambda: h.download(out=np.zeros((2, 3, 2), np.float16))),
    ("three channels", lambda: ctx.texture(np.zeros((2, 2, 3), np.float32))),
    ("float64", lambda: ctx.texture(np.zeros((2, 2), np.float64))),
    # Integers of a dtype no format has are told the integer format's, not float32's.
    ("int64", lambda: ctx.texture(np.zeros((2, 2), np.int64))),
    ("uint16", lambda: ctx.texture(np.zeros((2, 2, 2), np.uint16))),
    ("three channels sized", lambda: ctx.texture(width=2, height=2, channels=3)),
    ("unknown dtype", lambda: ctx.texture(width=2, height=2, dtype="int16")),
    ("five channels", lambda: ctx.texture(width=2, height=2, channels=5)),
]
for what, call in cases:
    try:
        call()
        print(what, "returned")
    except (TypeError, ValueError) as error:
        print(what, type(error).__name__, error)
u.upload(np.array([[1, 2, 3], [4, 5, 2**32 - 1]], np.int64), convert=True)
print("converted", u.download().tolist())
c = ctx.texture(np.zeros((2, 2), np.float64), convert=True)
print("float64 converted", c.format, c.dtype)
d = ctx.texture(np.ones((2, 2), np.float64), dtype="float16", convert=True)
print("to half", d.format, d.download().tolist())
"""))
    assert "upload int32 TypeError array: expected dtype uint32 for a GL_R32UI texture, got " \
        "int32; pass convert=True for a copy" in output
    assert "upload shape ValueError array: expected a C-contiguous uint32 numpy array of shape " \
        "(height, width) for a GL_R32UI texture, got shape (2, 3, 2)" in output
    assert "out dtype TypeError out: expected a uint32 numpy array of shape (2, 3) for a " \
        "GL_R32UI texture, got int32; download() makes one" in output
    assert "out shape ValueError out: expected shape (2, 3, 4) for the texels read, got " \
        "(2, 3, 2)" in output
    assert "three channels ValueError an (h, w, 3) array:" in output and \
        "pad it to (h, w, 4)" in output
    assert "float64 TypeError array: expected dtype float32 for a GL_R32F texture, got " \
        "float64; pass convert=True for a copy" in output
    assert "int64 TypeError array: expected dtype int32 for a GL_R32I texture, got int64, which " \
        "no texture holds; pass dtype='int32', convert=True for an int32 copy (convert=True " \
        "alone makes a float32 one)" in output, output
    assert "uint16 TypeError array: expected dtype uint32 for a GL_RG32UI texture, got uint16, " \
        "which no texture holds; pass dtype='uint32', convert=True for a uint32 copy" \
        in output, output
    assert "three channels sized ValueError channels: expected 1, 2 or 4, got 3: the GL renders " \
        "to no three-channel format everywhere; channels=4 holds three values and one more" \
        in output, output
    assert "(h, w, 3)" not in output.split("three channels sized")[1], output
    assert "unknown dtype TypeError dtype: expected one of float32, float16, int32, uint32, " \
        "uint8, got int16" in output
    assert "five channels ValueError channels: expected 1, 2 or 4, got 5" in output
    assert "converted [[1, 2, 3], [4, 5, 4294967295]]" in output
    assert "float64 converted GL_R32F float32" in output
    assert "to half GL_R16F [[1.0, 1.0], [1.0, 1.0]]" in output


def test_integer_kernels_are_exact_and_kind_mismatches_are_refused():
    # Full-range uints in through a usampler2D, a masking and a rotation, two uint channels out:
    # every bit against numpy's. Then a uint output variable into a float texture, and linear
    # filtering of an integer texture, refused with the library's reasons.
    output = expect_success(run_python(SETUP + """
cells = rng.integers(0, 2**32, (6, 9), dtype=np.uint32)
x = ctx.texture(cells)
y = ctx.texture(width=9, height=6, channels=2, dtype="uint32")
k = ctx.kernel(\"\"\"#version 130
uniform usampler2D x; uniform uint mask; out uvec4 o;
void main() {
  uint v = texelFetch(x, ivec2(gl_FragCoord.xy), 0).r;
  o = uvec4(v & mask, (v << 7u) | (v >> 25u), 0u, 0u);
}\"\"\")
k.run(y, x=x, mask=0x0F0F0F0F)
got = y.download()
rotated = ((cells << np.uint32(7)) | (cells >> np.uint32(25))).astype(np.uint32)
print("exact", np.array_equal(got[..., 0], cells & np.uint32(0x0F0F0F0F)),
      np.array_equal(got[..., 1], rotated))
f = ctx.texture(width=9, height=6, channels=1)
try:
    k.run(f, x=x, mask=1)
except gpgpu.GpgpuError as error:
    print("refused", error)
try:
    y.sampling("linear")
except gpgpu.GpgpuError as error:
    print("linear", error)
"""))
    assert "exact True True" in output
    assert "refused gpgpuRun: the kernel writes uint values at output location 0, and output" \
        in output and "is GL_R32F, a float texture" in output
    assert "linear gpgpuSetSampling: texture" in output and \
        "and an integer texture has no GL_LINEAR filtering" in output
