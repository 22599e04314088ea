"""Elementwise kernels as callables: outputs made in the format their inputs choose,
or written into out=, numpy arrays uploaded for the call, tuples for several outputs, refusals in
the library's words."""

from conftest import expect_success, run_python

SETUP = """
ctx = gpgpu.init(width=4, height=4)
rng = np.random.default_rng(5)
"""


def test_saxpy_over_textures_and_arrays_and_into_out():
    expect_success(run_python(SETUP + """
saxpy = ctx.elementwise("vec4 x, vec4 y, uniform float a", "vec4 z", "z = a * x + y")
xs = rng.uniform(-1e3, 1e3, (37, 61, 4)).astype(np.float32)
ys = rng.uniform(-1e3, 1e3, (37, 61, 4)).astype(np.float32)
z = saxpy(ctx.texture(xs), ys, a=2.0)  # a Texture and an array
assert (z.width, z.height, z.format) == (61, 37, "GL_RGBA32F"), z
assert z.download().tobytes() == (np.float32(2.0) * xs + ys).tobytes()
out = ctx.texture(width=61, height=37)
assert saxpy(xs, ys, a=-0.5, out=out) is out
assert out.download().tobytes() == (np.float32(-0.5) * xs + ys).tobytes()
print("exact")
"""), "exact")


def test_output_formats_follow_the_inputs_of_their_kind_and_channels():
    # The first input whose kind and channels match the output's type gives its format; a uint8
    # input never does, so values are not quantised; otherwise the 32-bit format of the type.
    expect_success(run_python(SETUP + """
cases = [
    ("vec2 x", [np.ones((2, 3, 2), np.float16)], "vec2 z", "z = x * 2.0", "GL_RG16F"),
    ("vec4 x", [np.ones((2, 3, 4), np.uint8)], "vec4 z", "z = x", "GL_RGBA32F"),
    ("float x, float y", [np.ones((2, 3), np.uint8), np.ones((2, 3), np.float16)], "float z",
     "z = x + y", "GL_R16F"),
    ("vec4 x", [np.ones((2, 3, 4), np.float32)], "ivec2 z", "z = ivec2(x.xy)", "GL_RG32I"),
    ("uvec4 x", [np.ones((2, 3, 4), np.uint32)], "uint z", "z = x.w", "GL_R32UI"),
    ("float x", [np.ones((2, 3), np.float16)], "vec4 z", "z = vec4(x)", "GL_RGBA32F"),
]
for inputs, arrays, outputs, operation, expected in cases:
    z = ctx.elementwise(inputs, outputs, operation)(*arrays)
    assert z.format == expected, (inputs, outputs, z.format)
print("formats")
"""), "formats")


def test_several_outputs_come_back_as_a_tuple_with_the_texel_position():
    expect_success(run_python(SETUP + """
k = ctx.elementwise("vec4 x, uniform int n", "ivec2 p, vec4 twice, float w",
                    "p = i * n;\\ntwice = 2.0 * x;\\nw = x.w")
xs = rng.uniform(-10, 10, (3, 5, 4)).astype(np.float32)
p, twice, w = k(xs, n=3)
rows, columns = np.mgrid[0:3, 0:5]
assert np.array_equal(p.download(), np.dstack([columns * 3, rows * 3]).astype(np.int32))
assert np.array_equal(twice.download(), 2 * xs)
assert np.array_equal(w.download(), xs[..., 3])
print("three")
"""), "three")


def test_an_input_the_operation_does_not_read_is_taken():
    expect_success(run_python(SETUP + """
k = ctx.elementwise("vec4 x, vec4 unused, uniform float dropped", "vec4 z", "z = x")
xs = np.ones((2, 2, 4), np.float32)
assert np.array_equal(k(xs, xs, dropped=1.0).download(), xs)
print("taken")
"""), "taken")


def test_refusals():
    expect_success(run_python(SETUP + """
try:
    ctx.elementwise("vec3 x", "vec4 z", "z = vec4(x, 1.0)")
    raise AssertionError("vec3 taken")
except gpgpu.GpgpuError as error:
    assert "input declaration 'vec3 x' has a type the layer does not serve" in str(error), error
try:
    ctx.elementwise("vec4 x", "vec4 z", "z = x;\\nz = nothing")
    raise AssertionError("compiled")
except gpgpu.GpgpuError as error:
    assert "0:2(" in str(error), error
k = ctx.elementwise("vec4 x, vec4 y", "vec4 z", "z = x + y")
for call, words in [
        (lambda: k(np.ones((2, 2, 4), np.float32)), "expected 2 inputs (x, y), got 1"),
        (lambda: k(np.ones((2, 2, 4), np.float32), np.ones((3, 2, 4), np.float32)),
         "inputs of one size expected"),
        (lambda: k(1.0, 2.0), "input x: expected a Texture or a numpy array, got float"),
        (lambda: k(np.ones((2, 2, 4), np.float32), np.ones((2, 2, 4), np.float32), b=1),
         "'b' is no uniform the kernel declares (none)")]:
    try:
        call()
        raise AssertionError(words)
    except (TypeError, ValueError) as error:
        assert words in str(error), (words, error)
print("refused")
"""), "refused")


def test_fused_reductions_against_numpy():
    expect_success(run_python(SETUP + """
a = rng.integers(-8, 8, (29, 37, 4)).astype(np.float32)
b = rng.integers(-8, 8, (29, 37, 4)).astype(np.float32)
dot = ctx.reduction("vec4 x, vec4 y", "float", "dot(x, y)", "sum")
value = dot(ctx.texture(a), b)
assert type(value) is float and value == float((a.astype(np.float64) * b).sum()), value
assert dot(a, b, rect=(2, 3, 10, 7)) == float((a * b)[3:10, 2:12].sum())
ints = rng.integers(-2**31, 2**31, (29, 37, 2), dtype=np.int64).astype(np.int32)
for op, reference in (("sum", np.sum), ("min", np.min), ("max", np.max)):
    got = ctx.reduction("ivec2 n", "ivec2", "n", op)(ints)
    assert got.dtype == np.float64 and got.tolist() == \\
        reference(ints.astype(np.int64), axis=(0, 1)).astype(np.float64).tolist(), (op, got)
    scaled = ctx.reduction("vec4 x, uniform float s", "vec2", "x.xy * s", op)(a, s=0.5)
    assert scaled.tolist() == reference(a[..., :2] * 0.5, axis=(0, 1)).tolist(), (op, scaled)
count = ctx.reduction("vec4 x, uniform float t", "uint", "x.x > t ? 1u : 0u", "sum")
assert count(a, t=2.0) == float((a[..., 0] > 2.0).sum())
try:
    ctx.reduction("vec4 x", "float", "x.x", "mean")
    raise AssertionError("mean taken")
except ValueError as error:
    assert "op: expected 'sum', 'min' or 'max', got 'mean'" in str(error), error
print("reduced")
"""), "reduced")
