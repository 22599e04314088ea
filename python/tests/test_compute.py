"""Compute kernels and storage buffers from Python: bindings by name (samplers, images with the
access their declarations give, storage blocks, uniforms), every dtype through a buffer and back,
the ranges of transfers, the library's refusals as the package's exceptions, and release when
dropped. Each case is a program in a process of its own (conftest.py)."""

import re

import pytest

from conftest import expect_success, run_python as run_program

# The kernels say #version 430, and run as GLSL 3.30 with the extensions that bring compute
# shaders to it, so that every case runs on softpipe's GL 3.3 as on llvmpipe's GL 4.5.
EXTENSIONS = (r"#version 330\n#extension GL_ARB_compute_shader : require\n"
              r"#extension GL_ARB_shader_storage_buffer_object : require\n"
              r"#extension GL_ARB_shader_image_load_store : require")


def run_python(code, **options):
    return run_program(code.replace("#version 430", EXTENSIONS), **options)


# Shared by the programs: the GL's image unit bindings, read through the GL itself, so that what
# the package asked of the library shows as what the GL was given.
HELPERS = """
import ctypes
gl = ctypes.CDLL("libOpenGL.so.0")
gl.glGetIntegeri_v.argtypes = (ctypes.c_uint, ctypes.c_uint, ctypes.POINTER(ctypes.c_int))
ACCESS = {0x88B8: "read", 0x88B9: "write", 0x88BA: "read-write"}

def image_units():
    # texture name -> the access its image unit binds it with, over every unit in use
    units, found = ctypes.c_int(0), {}
    gl.glGetIntegerv.argtypes = (ctypes.c_uint, ctypes.POINTER(ctypes.c_int))
    gl.glGetIntegerv(0x8F38, ctypes.byref(units))  # GL_MAX_IMAGE_UNITS
    for unit in range(units.value):
        name, access = ctypes.c_int(0), ctypes.c_int(0)
        gl.glGetIntegeri_v(0x8F3A, unit, ctypes.byref(name))  # GL_IMAGE_BINDING_NAME
        gl.glGetIntegeri_v(0x8F3E, unit, ctypes.byref(access))  # GL_IMAGE_BINDING_ACCESS
        if name.value:
            found[name.value] = ACCESS.get(access.value, hex(access.value))
    return found

def is_buffer(name):
    try:
        gpgpu._library.loaded().native.buffer_size(name)
        return True
    except gpgpu.GpgpuError:
        return False
"""

# One kernel of every kind of binding: a sampler, an image of each access, two storage blocks
# (one with a runtime-sized array after a fixed part), and uniforms of three types.
EVERY_BINDING = """
KERNEL = '''
#version 430
layout(local_size_x = 4, local_size_y = 2) in;
uniform sampler2D field;                              // float RGBA, read by texelFetch
layout(r32f) uniform readonly image2D weights;        // GL_R32F
layout(rgba8) uniform writeonly image2D picture;      // GL_RGBA8, uint8 texels
layout(r32i) uniform iimage2D tally;                  // GL_R32I, read and written
layout(std430) readonly buffer Terms { float offset; float term[]; };
layout(std430) buffer Results { float result[]; };
uniform float scale;
uniform int step;
uniform uvec2 size;
void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    uint i = uint(at.y) * size.x + uint(at.x);
    float value = texelFetch(field, at, 0).x * imageLoad(weights, at).x * scale +
                  term[i] + offset;
    result[i] = value;
    imageStore(picture, at, vec4(1.0, 0.0, float(at.x) / 255.0, 1.0));
    imageAtomicAdd(tally, at, step);
}
'''
w, h = 8, 6
rng = np.random.default_rng(7)
field = rng.integers(-8, 8, (h, w, 4)).astype(np.float32)
weights = rng.integers(0, 4, (h, w)).astype(np.float32)
terms = np.concatenate([[0.5], rng.integers(-4, 4, w * h)]).astype(np.float32)
ctx = gpgpu.init()
k = ctx.compute(KERNEL)
textures = dict(field=ctx.texture(field), weights=ctx.texture(weights),
                picture=ctx.texture(width=w, height=h, dtype="uint8"),
                tally=ctx.texture(np.full((h, w), 10, np.int32)))
buffers = dict(Terms=ctx.buffer(terms), Results=ctx.buffer(nbytes=4 * w * h))
"""


def test_every_kind_of_binding_by_name_and_the_results_exact():
    output = expect_success(run_python(HELPERS + EVERY_BINDING + """
k.run(groups=(2, 3, 1), scale=0.5, step=3, size=(w, h), **textures, **buffers)
expected = field[..., 0] * weights * np.float32(0.5) + terms[1:].reshape(h, w) + np.float32(0.5)
print("results:", np.array_equal(buffers["Results"].download(dtype=np.float32).reshape(h, w),
                                 expected))
picture = np.zeros((h, w, 4), np.uint8)
picture[..., 0], picture[..., 2], picture[..., 3] = 255, np.arange(w), 255
print("picture:", np.array_equal(textures["picture"].download(), picture))
print("tally:", np.unique(textures["tally"].download()).tolist())
# The bindings keep: a run that changes one uniform reads the same textures and buffers.
k.run((2, 3), step=-1)
print("tally again:", np.unique(textures["tally"].download()).tolist())
k.run(groups=[2, 3, 1])
print("and again:", np.unique(textures["tally"].download()).tolist())
k.timed = True
groups = (2, 3, 1)
k.run(groups, step=1)
k.run(groups, step=1)  # the bindings and groups of the run before
print("timed:", k.gpu_seconds >= 0, np.unique(textures["tally"].download()).tolist())
k.timed = False
k.run(groups)
print("untimed:", k.gpu_seconds)
print("units:", sorted(image_units()[textures[n].name] for n in ("weights", "picture", "tally")))
"""))
    assert "results: True\n" in output, output
    assert "picture: True\n" in output, output
    assert "tally: [13]\n" in output, output
    assert "tally again: [12]\n" in output, output
    assert "and again: [11]\n" in output, output
    assert "timed: True [13]\n" in output, output
    assert "untimed: None\n" in output, output
    # readonly reads, writeonly writes, neither both: as the GL was told by the library.
    assert "units: ['read', 'read-write', 'write']\n" in output, output


# The uses that keep each image active: a load into a buffer, a store, or both.
READS = "o = imageLoad(a, ivec2(0)).x;"
WRITES = "imageStore(a, ivec2(0), vec4(1.0));"
BOTH = "imageStore(a, ivec2(0), imageLoad(a, ivec2(0)) + 1.0);"


@pytest.mark.parametrize("declaration, body, access", [
    ("layout(r32f) uniform readonly image2D a;", READS, "read"),
    ("layout(r32f) readonly uniform image2D a;", READS, "read"),
    ("layout(r32f) uniform writeonly image2D a;", WRITES, "write"),
    ("writeonly layout(r32f) uniform image2D a;", WRITES, "write"),
    ("layout(r32f) uniform image2D a;", BOTH, "read-write"),
    ("layout(r32f) uniform coherent restrict image2D b, a;", BOTH + READS.replace("a,", "b,"),
     "read-write"),
    ("/* uniform readonly image2D a; */ layout(r32f) uniform writeonly image2D a;", WRITES,
     "write"),
])
def test_an_images_access_is_its_declarations(declaration, body, access):
    source = ("#version 430\nlayout(local_size_x = 1) in;\n"
              "layout(std430) buffer Out { float o; };\n" + declaration +
              "\nvoid main() { " + body + " }")
    output = expect_success(run_python(HELPERS + f"""
ctx = gpgpu.init()
k = ctx.compute({source!r})
a, b = ctx.texture(width=1, height=1, channels=1), ctx.texture(width=1, height=1, channels=1)
k.run(1, a=a, Out=ctx.buffer(nbytes=16), **({{"b": b}} if "b, a" in {declaration!r} else {{}}))
print("access:", image_units()[a.name])
"""))
    assert f"access: {access}\n" in output, output


def test_every_dtype_round_trips_through_a_buffer():
    # Every kind of dtype numpy has, structured and subarray ones among them, each element's bytes
    # through the GL and back; the buffer downloads as the dtype it was made from unless told.
    output = expect_success(run_python("""
dtypes = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
          np.uint64, np.float16, np.float32, np.float64, np.longdouble, np.complex64,
          np.complex128, np.clongdouble, "datetime64[ns]", "timedelta64[s]", "S5", "U3", "V7",
          [("position", np.float32, 2), ("mass", np.float64), ("id", "<u2")],
          np.dtype((np.int32, (2, 3))), ">i4", "<f8"]
rng = np.random.default_rng(3)
ctx = gpgpu.init()
wrong = []
for dtype in dtypes:
    dtype = np.dtype(dtype)
    array = np.frombuffer(rng.bytes(dtype.itemsize * 37), dtype).copy()
    buffer = ctx.buffer(array)
    back = buffer.download()
    told = buffer.download(dtype=dtype, count=37)
    # A subarray dtype is numpy's own shorthand: its arrays are of the base dtype, one axis more.
    if buffer.nbytes != array.nbytes or back.dtype != array.dtype or \\
            told.shape != array.shape or back.tobytes() != array.tobytes() or \\
            told.tobytes() != array.tobytes():
        wrong.append(str(dtype))
    buffer.upload(array[::-1].copy(), offset=0)
    if buffer.download().tobytes() != array[::-1].tobytes():
        wrong.append("again " + str(dtype))
print("wrong:", wrong)
print("bytes:", ctx.buffer(b"abcdef").download().tobytes(), ctx.buffer(bytearray(3)).dtype)
print("zeros:", ctx.buffer(nbytes=6).download(dtype=np.uint16).tolist())
"""))
    assert "wrong: []\n" in output, output
    assert "bytes: b'abcdef' uint8\n" in output, output
    assert "zeros: [0, 0, 0]\n" in output, output


# A buffer of 16 int32 0..15 (64 bytes); each case a call on it and what it gives, or the
# exception and the words of its message. After a refusal the buffer still holds 0..15.
RANGES = """
ctx = gpgpu.init()
b = ctx.buffer(np.arange(16, dtype=np.int32))
try:
    result = {call}
except Exception as error:
    print("raised:", type(error).__name__)
    print("message:", error)
else:
    print("result:", repr(result.tolist() if isinstance(result, np.ndarray) else result))
print("unchanged:", b.download().tolist() == list(range(16)) or b.download().tolist())
"""

RANGE_CASES = [
    ("all", "b.download()", "result: " + repr(list(range(16)))),
    ("count", "b.download(count=3)", "result: [0, 1, 2]"),
    ("offset", "b.download(offset=56)", "result: [14, 15]"),
    ("the last element", "b.download(count=1, offset=60)", "result: [15]"),
    ("offset at the end", "b.download(offset=64)", "result: []"),
    ("nothing", "b.download(count=0, offset=64)", "result: []"),
    ("another dtype", "b.download(dtype=np.int16, count=3, offset=2)", "result: [0, 1, 0]"),
    ("uint8", "b.download(dtype=np.uint8, count=2, offset=4)", "result: [1, 0]"),
    ("into out", "b.download(out=np.zeros(2, np.int64), offset=8)",
     "result: [12884901890, 21474836484]"),
    ("past the end", "b.download(count=17)",
     ("GpgpuError", "gpgpuDownloadBuffer: the range of 68 bytes at offset 0 is not inside "
                    "buffer")),
    ("one byte past", "b.download(count=1, offset=61)",
     ("GpgpuError", "the range of 4 bytes at offset 61 is not inside buffer")),
    ("offset past the end", "b.download(offset=65)",
     ("GpgpuError", "the range of 0 bytes at offset 65")),
    ("a count no memory holds", "b.download(count=2**61)",
     ("GpgpuError", "the range of 9223372036854775808 bytes at offset 0")),
    ("a count past size_t", "b.download(count=2**62)",
     ("GpgpuError", "the range of 18446744073709551615 bytes")),
    ("offset past size_t", "b.download(offset=2**64)",
     ("ValueError", "offset: expected an int from 0 to 18446744073709551615")),
    ("not whole elements", "b.download(dtype=np.float64, offset=4)",
     ("ValueError", "the 60 bytes from offset 4 to the end of the buffer are no whole number "
                    "of float64 elements, 8 bytes each; give count")),
    ("negative offset", "b.download(offset=-4)", ("ValueError", "offset: expected an int from 0")),
    ("negative count", "b.download(count=-1)", ("ValueError", "count: expected an int from 0")),
    ("float count", "b.download(count=2.0)", ("TypeError", "count: expected an int, got float")),
    ("object dtype", "b.download(dtype=object)",
     ("TypeError", "dtype: expected a dtype of plain bytes, got object")),
    ("no dtype", "b.download(dtype='nonsense')", ("TypeError", "dtype: expected a numpy dtype")),
    ("out of another dtype", "b.download(dtype=np.int32, out=np.zeros(2, np.int64))",
     ("TypeError", "out: expected dtype int32, as dtype says, got int64")),
    ("out of another count", "b.download(count=3, out=np.zeros(2, np.int32))",
     ("ValueError", "out: expected 3 elements, as count says, got 2")),
    ("out strided", "b.download(out=np.zeros(4, np.int32)[::2])",
     ("ValueError", "out: expected a C-contiguous array")),
    ("out past the end", "b.download(out=np.zeros(3, np.int32), offset=56)",
     ("GpgpuError", "the range of 12 bytes at offset 56 is not inside buffer")),
    ("upload", "b.upload(np.array([-1, -2], np.int32), offset=60) or b.download()[-1]",
     ("GpgpuError", "gpgpuUploadBuffer: the range of 8 bytes at offset 60 is not inside buffer")),
    ("upload strided", "b.upload(np.zeros(8, np.int32)[::2])",
     ("ValueError", "array: expected a C-contiguous array", "np.ascontiguousarray")),
    ("upload objects", "b.upload(np.array([None]))",
     ("TypeError", "array: expected a dtype of plain bytes, got object")),
    ("upload a list", "b.upload([1, 2])",
     ("TypeError", "array: expected a numpy array or bytes, got list")),
    ("upload bool offset", "b.upload(np.zeros(1, np.int32), offset=True)",
     ("TypeError", "offset: expected an int, got bool")),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in RANGE_CASES],
                         ids=[case[0] for case in RANGE_CASES])
def test_buffer_ranges_at_every_edge(call, expected):
    output = expect_success(run_python(RANGES.format(call=call)))
    if isinstance(expected, str):
        assert expected + "\n" in output, output
    else:
        assert f"raised: {expected[0]}\n" in output, output
        for words in expected[1:]:
            assert words in output, output
    assert "unchanged: True\n" in output, output


def test_the_last_bytes_of_a_buffer_are_written_and_read_exactly():
    # An upload that ends on the last byte, and one byte before it, of a buffer whose size is no
    # multiple of anything; a read-only out is refused; an out of the buffer's own size is read.
    output = expect_success(run_python("""
ctx = gpgpu.init()
b = ctx.buffer(nbytes=13)
b.upload(np.array([1, 2, 3], np.uint8), offset=10)
b.upload(np.array([0x0605, 0x0807], "<u2"), offset=5)
print("bytes:", b.download().tolist())
frozen = np.zeros(13, np.uint8)
frozen.flags.writeable = False
try:
    b.download(out=frozen)
except ValueError as error:
    print("refused:", error)
print("out:", b.download(out=np.empty(13, np.uint8)).tolist() == b.download().tolist())
"""))
    assert "bytes: [0, 0, 0, 0, 0, 5, 6, 7, 8, 0, 1, 2, 3]\n" in output, output
    assert "refused: out: expected a writeable array, got a read-only one\n" in output, output
    assert "out: True\n" in output, output


# Each case: the code before, the call, the exception and fragments of its message, after which
# the context still computes.
REFUSALS = """
ctx = gpgpu.init()
k = ctx.compute(SOURCE)
{before}
try:
    {call}
except Exception as error:
    print("raised:", type(error).__name__)
    print("message:", error)
else:
    print("raised: nothing")
check = ctx.buffer(np.arange(4, dtype=np.float32))
assert check.download().tolist() == [0, 1, 2, 3]
print("alive")
"""
REFUSING_KERNEL = """
SOURCE = '''
#version 430
layout(local_size_x = 1) in;
layout(r32f) uniform writeonly image2D picture;
layout(std430) buffer Data { uint count; float value[]; };
uniform sampler2D field;
uniform float scale;
void main() {
    value[gl_GlobalInvocationID.x] = texelFetch(field, ivec2(0), 0).x * scale;
    imageStore(picture, ivec2(0), vec4(scale));
}
'''
"""

# The groups a tuple given again, so that a run with the same bindings is one the compiled
# module's run takes by itself.
BOUND = ("data, t, g = ctx.buffer(nbytes=8), ctx.texture(width=1, height=1, channels=1), (1, 1); "
         "k.run(g, Data=data, picture=t, field=ctx.texture(width=1, height=1), scale=1.0)")

REFUSAL_CASES = [
    ("a fragment shader", "", "ctx.compute('void main() { gl_FragColor = vec4(1.0); }')",
     "GpgpuError", ["error"]),
    ("a source no str", "", "ctx.compute(b'x')", "TypeError", ["source: expected str"]),
    ("an image of another format", "",
     "k.run(1, picture=ctx.texture(width=1, height=1, channels=1, dtype='uint8'))", "GpgpuError",
     ["gpgpuSetImage: image 'picture' is declared layout(r32f); texture", "GL_R8"]),
    ("an image of another kind", "",
     "k.run(1, picture=ctx.texture(width=1, height=1, channels=1, dtype='int32'))", "GpgpuError",
     ["gpgpuSetImage: image 'picture' is an image2D", "GL_R32I"]),
    ("a name that is nothing", "", "k.run(1, nothing=ctx.buffer(nbytes=8))", "GpgpuError",
     ["gpgpuSetBuffer: 'nothing' is no active block of the kernel", "its active blocks:",
      "Data"]),
    ("a texture to a block", "", "k.run(1, Data=ctx.texture(width=1, height=1))", "GpgpuError",
     ["Data"]),
    ("a buffer below the fixed part", "", "k.run(1, Data=ctx.buffer(nbytes=2))", "GpgpuError",
     ["gpgpuSetBuffer: buffer", "is 2 bytes, smaller than block 'Data', whose fixed part"]),
    ("an image never bound", "k.set(Data=ctx.buffer(nbytes=8), field=ctx.texture(width=1, "
     "height=1), scale=1.0)", "k.run(1)", "GpgpuError",
     ["image 'picture' has no texture; run(..., picture=texture) or set(picture=texture) gives "
      "it one"]),
    ("a block never bound", "k.set(picture=ctx.texture(width=1, height=1, channels=1), "
     "field=ctx.texture(width=1, height=1), scale=1.0)", "k.run(1)", "GpgpuError",
     ["block 'Data' has no buffer; run(..., Data=buffer) or set(Data=buffer) gives it one"]),
    ("too many groups", "", "k.run((2**31, 1, 1))", "GpgpuError",
     ["GL_MAX_COMPUTE_WORK_GROUP_COUNT"]),
    ("groups of four", "", "k.run((1, 1, 1, 1))", "ValueError",
     ["groups: expected (gx, gy, gz), (gx, gy) or gx, got (1, 1, 1, 1)"]),
    ("negative groups", "", "k.run((1, -1))", "ValueError",
     ["groups[1]: expected a count of work groups from 0 to 4294967295, got -1"]),
    ("groups past a GLuint", "", "k.run(2**32)", "ValueError", ["groups[0]: expected a count"]),
    ("float groups", "", "k.run(1.0)", "TypeError", ["groups: expected (gx, gy, gz)"]),
    ("a released buffer", "data = ctx.buffer(nbytes=8); data.release()", "k.run(1, Data=data)",
     "GpgpuError", ["Data: buffer", "was released"]),
    # Bound and dispatched, then released: the same binding again is no longer the same one.
    ("a bound buffer released", BOUND + "; data.release()", "k.run(g, Data=data, scale=1.0)",
     "GpgpuError", ["Data: buffer", "was released"]),
    ("a bound buffer released, no binding given", BOUND + "; data.release()", "k.run(g)",
     "GpgpuError", ["gpgpuDispatch: ", "it is the buffer of block 'Data', which gpgpuSetBuffer() "
                    "bound"]),
    ("a bound texture released", BOUND + "; t.release()", "k.run(g, Data=data, picture=t)",
     "GpgpuError", ["picture: texture", "was deleted"]),
    ("a released kernel", BOUND + "; k.release()", "k.run(g, Data=data)", "GpgpuError",
     ["the kernel was released"]),
    ("a released buffer's download", "data = ctx.buffer(nbytes=8); data.release()",
     "data.download()", "GpgpuError", ["was released"]),
    ("iterate", "", "k.iterate(ctx.texture(width=1, height=1), ctx.texture(width=1, height=1), "
     "steps=1)", "TypeError", ["iterate(): a compute kernel dispatches by run(groups=...)"]),
    ("a fragment kernel's buffer", "", "ctx.kernel('void main() { gl_FragColor = vec4(1.0); }')"
     ".run(ctx.texture(width=1, height=1), Data=ctx.buffer(nbytes=8))", "TypeError",
     ["Data: expected a Texture, a number or a sequence of numbers, got Buffer"]),
    ("a buffer and nbytes", "", "ctx.buffer(np.zeros(2), nbytes=16)", "TypeError",
     ["buffer: give an array or nbytes, one of the two"]),
    ("an empty buffer", "", "ctx.buffer(nbytes=0)", "GpgpuError",
     ["gpgpuCreateBuffer: bytes 0 is below 1"]),
    ("a buffer of an empty array", "", "ctx.buffer(np.zeros(0, np.float32))", "GpgpuError",
     ["gpgpuCreateBuffer: bytes 0 is below 1"]),
]


@pytest.mark.parametrize("before, call, exception, words", [case[1:] for case in REFUSAL_CASES],
                         ids=[case[0] for case in REFUSAL_CASES])
def test_refusals_are_the_packages_exceptions(before, call, exception, words):
    output = expect_success(run_python(REFUSING_KERNEL + REFUSALS.format(before=before, call=call)),
                            "alive")
    assert f"raised: {exception}\n" in output, output
    for fragment in words:
        assert fragment in output, output


def test_a_gl_without_compute_shaders_refuses_with_its_reason():
    # softpipe's GL 3.3 with the extension taken away: no compute kernel, and the reason names the
    # GL and what it lacks; the buffers' and the rest of the context's calls go on working.
    output = expect_success(run_python("""
ctx = gpgpu.init()
try:
    ctx.compute("#version 330\\nvoid main() {}")
except gpgpu.GpgpuError as error:
    print("refused:", error)
t = ctx.texture(np.ones((2, 2), np.float32))
print("sum:", t.sum())
""", env={"GALLIUM_DRIVER": "softpipe", "MESA_EXTENSION_OVERRIDE": "-GL_ARB_compute_shader"}))
    assert re.search(r"refused: gpgpuCreateComputeKernel: this GL is 3\.3.*compute kernels need "
                     r"GL 4\.3.*it lacks GL_ARB_compute_shader", output), output
    assert "sum: 4.0\n" in output, output


def test_images_and_blocks_the_compiler_dropped_take_their_bindings():
    # As a dropped uniform's: a kernel whose use of them is commented out runs with the bindings
    # it had; a name the source declares nowhere is still refused.
    output = expect_success(run_python("""
ctx = gpgpu.init()
k = ctx.compute('''
#version 430
layout(local_size_x = 1) in;
layout(r32f) uniform writeonly image2D unused;
layout(std430) buffer Spare { float spare[]; };
layout(std430) buffer Out { float out_[]; };
void main() {
    out_[gl_GlobalInvocationID.x] = 7.0;
    /* spare[0] = 1.0; imageStore(unused, ivec2(0), vec4(1.0)); */
}
''')
out = ctx.buffer(nbytes=4)
k.run(1, unused=ctx.texture(width=1, height=1, channels=1), Spare=ctx.buffer(nbytes=16), Out=out)
print("out:", out.download(dtype=np.float32).tolist())
try:
    k.run(1, Undeclared=out)
except gpgpu.GpgpuError as error:
    print("refused:", error)
"""))
    assert "out: [7.0]\n" in output, output
    assert "refused: gpgpuSetBuffer: 'Undeclared' is no active block" in output, output


def test_what_a_dispatch_wrote_is_what_the_next_use_reads_on_both_kinds_of_context():
    # A dispatch's image, read by a fragment kernel, a reduction and a download; its buffer read
    # by the next dispatch; on an owned context and on a careful one, which puts the host's
    # image units back as they were.
    for state in ("owned", "careful"):
        output = expect_success(run_python(HELPERS + f"""
ctx = gpgpu.init(gl_state={state!r})
fill = ctx.compute('''
#version 430
layout(local_size_x = 4, local_size_y = 4) in;
layout(r32f) uniform writeonly image2D target;
layout(std430) writeonly buffer Sums {{ float sum[]; }};
void main() {{
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    imageStore(target, at, vec4(float(at.x + 10 * at.y)));
    if (at == ivec2(0)) sum[0] = 42.0;
}}
''')
double = ctx.compute('''
#version 430
layout(local_size_x = 1) in;
layout(std430) buffer Sums {{ float sum[]; }};
void main() {{ sum[0] *= 2.0; }}
''')
target, sums = ctx.texture(width=8, height=4, channels=1), ctx.buffer(nbytes=4)
fill.run((2, 1), target=target, Sums=sums)
double.run(1, Sums=sums)
expected = np.arange(8)[None, :] + 10 * np.arange(4)[:, None]
print("download:", np.array_equal(target.download(), expected))
print("sum:", target.sum() == expected.sum())
copy = ctx.texture(width=8, height=4, channels=1)
ctx.kernel("uniform sampler2D t; void main() {{ gl_FragColor = texture2D(t, gl_TexCoord[0].st); }}"
           ).run(copy, t=target)
print("sampled:", np.array_equal(copy.download(), expected))
print("buffer:", sums.download(dtype=np.float32).tolist())
print("units left:", target.name in image_units())
"""))
        assert "download: True\n" in output, (state, output)
        assert "sum: True\n" in output, (state, output)
        assert "sampled: True\n" in output, (state, output)
        assert "buffer: [84.0]\n" in output, (state, output)
        # An owned context leaves the dispatch's units as they were set; a careful one puts the
        # host's back.
        assert f"units left: {state == 'owned'}\n" in output, (state, output)


def test_buffers_dropped_are_released_on_their_contexts_thread():
    # Dropped here: deleted at once. Dropped on another thread: deleted at this thread's next
    # call, no GL call made there. Released with the context, and release() after that does
    # nothing; a kernel dropped goes with its handle, as a fragment kernel does.
    output = expect_success(run_python(HELPERS + """
import gc
ctx = gpgpu.init()
b = ctx.buffer(nbytes=16)
name = b.name
del b
gc.collect()
print("dropped here:", is_buffer(name))
held = [ctx.buffer(nbytes=16)]
name = held[0].name
worker = threading.Thread(target=held.clear)
worker.start()
worker.join()
print("queued:", is_buffer(name))
ctx.texture(width=1, height=1)
print("after the next call:", is_buffer(name))
kept = ctx.buffer(nbytes=4)
with ctx.buffer(nbytes=4) as scoped:
    inner = scoped.name
print("left the block:", is_buffer(inner), scoped.deleted)
kernels = len(ctx._bringup.kernels)
ctx.compute("#version 430\\nlayout(local_size_x = 1) in; void main() {}")
gc.collect()
print("kernel dropped:", len(ctx._bringup.kernels) == kernels)
ctx.release()
kept.release()
print(repr(kept))
try:
    kept.download()
except gpgpu.GpgpuError as error:
    print("refused:", error)
"""))
    assert "dropped here: False\n" in output, output
    assert "queued: True\n" in output, output
    assert "after the next call: False\n" in output, output
    assert "left the block: False True\n" in output, output
    assert "kernel dropped: True\n" in output, output
    assert re.search(r"<gpgpu.Buffer \d+: 4 bytes, closed context>\n", output), output
    assert "refused: buffer" in output and "its context was closed, which released it" in output, \
        output


def test_threads_dispatch_at_once_each_in_a_context_of_its_own():
    # On the EGL way each thread brings up a context of its own: four dispatch the same kernel at
    # once, each over its own numbers, and each sum is its own. A buffer of one thread's context
    # (or a texture) bound in another's is refused by the package, which knows it: its GL name
    # is also a buffer of this context's, which the library would take.
    output = expect_success(run_python("""
SOURCE = '''
#version 430
layout(local_size_x = 64) in;
layout(std430) readonly buffer Values { uint value[]; };
layout(std430) buffer Total { uint total; };
void main() { atomicAdd(total, value[gl_GlobalInvocationID.x]); }
'''
start, results, buffers, textures = threading.Barrier(4), {}, {}, {}

def work(index):
    with gpgpu.init() as ctx:
        kernel = ctx.compute(SOURCE)
        values = ctx.buffer(np.arange(640, dtype=np.uint32) * (index + 1))
        total = ctx.buffer(nbytes=16)
        buffers[index], textures[index] = total, ctx.texture(width=1, height=1)
        start.wait()
        for _ in range(50):
            kernel.run(10, Values=values, Total=total)
        results[index] = int(total.download(dtype=np.uint32, count=1)[0])
        start.wait()  # every context still up: another thread's buffer is of a context that is
        if index == 0:
            try:
                kernel.run(10, Total=buffers[1])
            except gpgpu.GpgpuError as error:
                results["foreign"] = str(error)
            try:
                ctx.kernel("uniform sampler2D t; void main() { gl_FragColor = texture2D(t, "
                           "vec2(0.5)); }").run(textures[0], t=textures[1])
            except gpgpu.GpgpuError as error:
                results["foreign texture"] = str(error)
        start.wait()

threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("sums:", [results[i] == 50 * 204480 * (i + 1) for i in range(4)])
print("foreign:", results.get("foreign"))
print("foreign texture:", results.get("foreign texture"))
""", env={"GPGPU_CONTEXT": "egl"}, unset=["DISPLAY"]))
    assert "sums: [True, True, True, True]\n" in output, output
    assert re.search(r"foreign: Total: buffer \d+ belongs to another context, another thread's; "
                     r"a kernel binds its own context's buffers\n", output), output
    assert re.search(r"foreign texture: t: texture \d+ belongs to another context, another "
                     r"thread's; a kernel binds its own context's textures\n", output), output
