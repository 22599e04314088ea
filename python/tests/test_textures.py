"""Textures: made zero-filled or from arrays, rectangles up and down to the bit at edges and
corners, downloads into the caller's array, sampling; and the first interface's functions on the
same calls, with the faults they once had shown fixed."""

import pytest

from conftest import expect_success, run_python

SETUP = """
import ctypes
rng = np.random.default_rng(7)
def random_floats(height, width):
    return rng.integers(0, 2**32, (height, width, 4), dtype=np.uint32).view(np.float32)
def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()
gl = ctypes.CDLL("libGL.so.1")
ctx = gpgpu.init(width=4, height=4)
"""


def test_a_new_texture_is_zero_filled_and_knows_its_size():
    output = expect_success(run_python(SETUP + """
t = ctx.texture(width=9, height=3)
print(repr(t), t.width, t.height, t.name == int(t) > 0)
print("zero:", not t.download().view(np.uint32).any())
whole = random_floats(6, 2)
u = ctx.texture(whole)
print("from an array:", (u.height, u.width), same_bits(u.download(), whole))
print("input:", repr(ctx.input_texture))
"""))
    assert "<gpgpu.Texture" in output and ": 9 x 3 GL_RGBA32F, open> 9 3 True" in output
    assert "zero: True" in output
    assert "from an array: (6, 2) True" in output
    assert "input: <gpgpu.Texture" in output and "4 x 4 GL_RGBA32F, open>" in output


def test_a_texture_from_an_array_converted():
    # convert=True takes a float64, strided or nested array and holds its float32 copy; without
    # it the same arrays are refused (a texture that dropped the argument refused them all).
    output = expect_success(run_python(SETUP + """
base = rng.uniform(-1e6, 1e6, (5, 14, 4))
for what, array in (("float64", base[:, :7]), ("strided", base.astype(np.float32)[:, ::2]),
                    ("nested", base[:1, :2].tolist())):
    t = ctx.texture(array, convert=True)
    print(what, (t.height, t.width),
          same_bits(t.download(), np.ascontiguousarray(array, np.float32)))
    try:
        ctx.texture(array)
    except (TypeError, ValueError) as error:
        print(what, "refused without convert:", type(error).__name__)
"""))
    for what, size in (("float64", (5, 7)), ("strided", (5, 7)), ("nested", (1, 2))):
        assert f"{what} {size} True" in output, output
        assert f"{what} refused without convert:" in output, output


# (texture width, height), the rectangle (x, y, w, h): corners, edges, single texels, the whole.
RECTANGLES = [
    ((7, 5), (0, 0, 7, 5)),
    ((7, 5), (0, 0, 3, 2)),
    ((7, 5), (4, 3, 3, 2)),   # the top right corner
    ((7, 5), (0, 3, 2, 2)),   # the top left corner
    ((7, 5), (5, 0, 2, 2)),   # the bottom right corner
    ((7, 5), (0, 4, 7, 1)),   # the top row
    ((7, 5), (6, 0, 1, 5)),   # the right column
    ((7, 5), (3, 2, 1, 1)),   # one texel inside
    ((1, 1), (0, 0, 1, 1)),
    ((300, 2), (1, 1, 299, 1)),
]


@pytest.mark.parametrize("size, rect", RECTANGLES,
                         ids=[f"{s[0]}x{s[1]} at {r}" for s, r in RECTANGLES])
def test_rectangles_go_up_and_down_to_the_bit(size, rect):
    (width, height), (x, y, w, h) = size, rect
    expect_success(run_python(SETUP + f"""
whole = random_floats({height}, {width})
part = random_floats({h}, {w})
t = ctx.texture(whole)
t.upload(part, at=({x}, {y}))
expected = whole.copy()
expected[{y}:{y + h}, {x}:{x + w}] = part
assert same_bits(t.download(), expected), "the rest changed, or the part went elsewhere"
assert same_bits(t.download(rect=({x}, {y}, {w}, {h})), part), "the part read back differs"
# Into the caller's array: the same object back, every float written, nothing allocated for it.
buffer = np.full(({h}, {w}, 4), np.nan, np.float32)
assert t.download(out=buffer, rect=({x}, {y}, {w}, {h})) is buffer
assert same_bits(buffer, part)
whole_buffer = np.empty(({height}, {width}, 4), np.float32)
assert t.download(whole_buffer) is whole_buffer and same_bits(whole_buffer, expected)
assert gl.glGetError() == 0
print("exact")
"""), "exact")


def test_a_refused_download_leaves_the_callers_array_untouched():
    output = expect_success(run_python(SETUP + """
t = ctx.texture(random_floats(5, 7))
buffer = np.full((3, 3, 4), 7.0, np.float32)
try:
    t.download(out=buffer, rect=(5, 3, 3, 3))
except gpgpu.GpgpuError as error:
    print("refused:", error)
print("untouched:", (buffer == 7.0).all())
"""))
    assert "refused: gpgpuDownload: the rectangle 3 x 3 at (5, 3) is not inside" in output
    assert "untouched: True" in output


def test_sampling_changes_what_a_kernel_reads_between_texels():
    # A 2 x 1 texture of 0 and 1 read halfway between the texel centres: nearest gives one of
    # them, linear the mean; outside the texture, repeat wraps around where clamping does not.
    output = expect_success(run_python(SETUP + """
t = ctx.texture(np.array([[[0, 0, 0, 0], [1, 1, 1, 1]]], np.float32))
k = ctx.kernel("uniform sampler2D t; uniform vec2 at;"
               "void main() { gl_FragColor = texture2D(t, at); }")
out = ctx.texture(width=1, height=1)
for filter, wrap, at in [("nearest", "clamp_to_edge", (0.5, 0.5)),
                         ("linear", "clamp_to_edge", (0.5, 0.5)),
                         ("nearest", "repeat", (1.1, 0.5)),
                         ("nearest", "clamp_to_edge", (1.1, 0.5)),
                         ("nearest", "mirrored_repeat", (1.1, 0.5)),
                         ("linear", "clamp", (0.5, 0.5))]:
    assert t.sampling(filter, wrap) is t
    k.run(out, t=t, at=at)
    print(filter, wrap, at, out.download()[0, 0, 0])
"""))
    assert "linear clamp_to_edge (0.5, 0.5) 0.5" in output
    assert "nearest repeat (1.1, 0.5) 0.0" in output
    assert "nearest clamp_to_edge (1.1, 0.5) 1.0" in output
    assert "nearest mirrored_repeat (1.1, 0.5) 1.0" in output
    assert "linear clamp (0.5, 0.5) 0.5" in output


def test_delete_and_the_texture_as_a_context_manager():
    output = expect_success(run_python(SETUP + """
with ctx.texture(width=2, height=2) as t:
    t.upload(np.ones((2, 2, 4), np.float32))
print(repr(t))
t.delete()  # again: nothing
name = ctypes.c_uint(t.name)
print("gone from the GL:", gl.glIsTexture(name) == 0)
"""))
    assert "2 x 2 GL_RGBA32F, deleted>" in output
    assert "gone from the GL: True" in output


def test_the_transfers_read_the_same_in_help_before_and_after_the_library_is_bound():
    # Once the library is bound, upload and download are the compiled module's methods, which
    # take the common calls with no Python frame: their help must still be the package's.
    output = expect_success(run_python("""
import inspect
def described():
    return [([(p.name, p.default, p.kind.name) for p in
              inspect.signature(method).parameters.values() if p.name != "self"],
             method.__doc__) for method in (gpgpu.Texture.upload, gpgpu.Texture.download)]
before = described()
ctx = gpgpu.init(width=4, height=4)
print("compiled:", type(gpgpu.Texture.__dict__["upload"]).__name__)
print("same:", described() == before)
print([(parameters, doc.split(chr(10))[0]) for parameters, doc in before])
"""))
    assert "compiled: method_descriptor" in output
    assert "same: True" in output
    assert ("[('array', <class 'inspect._empty'>, 'POSITIONAL_OR_KEYWORD'), ('at', (0, 0), "
            "'POSITIONAL_OR_KEYWORD'), ('convert', False, 'KEYWORD_ONLY')], 'Replaces a "
            "rectangle of texels") in output
    assert ("[('out', None, 'POSITIONAL_OR_KEYWORD'), ('rect', None, 'POSITIONAL_OR_KEYWORD')], "
            "'Reads the texture, or a rectangle of it") in output


# Pixel-store state a host may leave behind, set straight through libGL: the transfers are immune
# to it. GL_UNPACK_SKIP_PIXELS was once missing from the package's own check, and a bound unpack
# buffer was diagnosed as "more than this GL can allocate".
PIXEL_STORE = [
    ("GL_UNPACK_ROW_LENGTH", "gl.glPixelStorei(0x0CF2, 100)"),
    ("GL_UNPACK_SKIP_ROWS", "gl.glPixelStorei(0x0CF3, 2)"),
    ("GL_UNPACK_SKIP_PIXELS", "gl.glPixelStorei(0x0CF4, 3)"),
    ("GL_UNPACK_SWAP_BYTES", "gl.glPixelStorei(0x0CF0, 1)"),
    ("GL_UNPACK_ALIGNMENT", "gl.glPixelStorei(0x0CF5, 8)"),
    ("GL_PACK_ROW_LENGTH", "gl.glPixelStorei(0x0D02, 100)"),
    ("GL_PACK_SKIP_ROWS", "gl.glPixelStorei(0x0D03, 2)"),
    ("GL_PACK_SKIP_PIXELS", "gl.glPixelStorei(0x0D04, 3)"),
    ("GL_PACK_SWAP_BYTES", "gl.glPixelStorei(0x0D00, 1)"),
    ("a bound unpack buffer", "bind_buffer(0x88EC)"),
    ("a bound pack buffer", "bind_buffer(0x88EB)"),
]


@pytest.mark.parametrize("setting", [case[1] for case in PIXEL_STORE],
                         ids=[case[0] for case in PIXEL_STORE])
def test_transfers_are_immune_to_the_hosts_pixel_store_state(setting):
    expect_success(run_python(SETUP + f"""
def bind_buffer(target):
    from OpenGL import GL
    buffer = GL.glGenBuffers(1)
    GL.glBindBuffer(target, buffer)
    GL.glBufferData(target, 1 << 20, None, GL.GL_STREAM_DRAW)
whole = random_floats(5, 7)
t = ctx.texture(width=7, height=5)
ctx.gl_state = "careful"  # this host makes GL calls of its own, PyOpenGL's
{setting}
t.upload(whole)
assert same_bits(t.download(), whole)
assert same_bits(t.download(rect=(2, 1, 3, 3)), whole[1:4, 2:5])
part = random_floats(2, 2)
t.upload(part, at=(5, 3))
whole[3:5, 5:7] = part
gpgpu.upload(t.name, whole)
assert same_bits(gpgpu.download(t.name), whole)
assert gl.glGetError() == 0
print("exact")
"""), "exact")


def test_a_context_is_owned_until_interop_makes_it_careful_for_good():
    # Owned by default: a run leaves the kernel's program in use (nothing is put back). The first
    # function of gpgpu.interop makes the context careful, so the host's program is put back from
    # then on, and owned is refused after.
    output = expect_success(run_python(SETUP + """
from OpenGL import GL
x = ctx.texture(np.ones((2, 2, 4), np.float32))
y = ctx.texture(width=2, height=2)
k = ctx.kernel("uniform sampler2D x; void main() {"
               " gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }")
print("default:", ctx.gl_state)
k.run(y, x=x)
print("owned leaves the program:", GL.glGetIntegerv(GL.GL_CURRENT_PROGRAM) != 0)
gpgpu.download(y.name)
print("after interop:", ctx.gl_state)
GL.glUseProgram(0)
k.run(y, x=x)
print("careful puts it back:", GL.glGetIntegerv(GL.GL_CURRENT_PROGRAM) == 0)
try:
    ctx.gl_state = "owned"
except gpgpu.GpgpuError as error:
    print("owned again:", error)
print("exact:", bool((y.download() == 2.0).all()))
"""))
    assert output == ("default: owned\n"
                      "owned leaves the program: True\n"
                      "after interop: careful\n"
                      "careful puts it back: True\n"
                      "owned again: gl_state: gpgpu.interop was used on this context, which makes "
                      "GL calls of its own; it stays 'careful'\n"
                      "exact: True\n")


def test_interop_functions_on_the_same_calls():
    # The first interface: GL names, setup_texture's storage, the bound texture read when no name
    # is given; Texture objects are accepted where names are.
    output = expect_success(run_python(SETUP + """
from OpenGL import GL
first = gpgpu.create_texture(9, 3)
second = gpgpu.create_texture(2, 6)
print("named:", gpgpu.download(first).shape, gpgpu.download(second).shape)
GL.glBindTexture(GL.GL_TEXTURE_2D, first)
print("bound:", gpgpu.download().shape)
gpgpu.setup_texture(first, 11, 13)
print("reallocated:", gpgpu.download(first).shape)
print("input:", gpgpu.download(ctx.input_texture).shape)
whole = random_floats(13, 11)
gpgpu.upload(first, whole)
print("exact:", same_bits(gpgpu.download(first), whole))
part = random_floats(2, 3)
gpgpu.upload(first, part)
whole[:2, :3] = part
print("corner:", same_bits(gpgpu.download(first), whole))
gpgpu.delete_texture(first)
print("deleted, then reused:", gpgpu.download(second).shape)
"""))
    assert "named: (3, 9, 4) (6, 2, 4)" in output
    assert "bound: (3, 9, 4)" in output
    assert "reallocated: (13, 11, 4)" in output
    assert "input: (4, 4, 4)" in output
    assert "exact: True" in output and "corner: True" in output
    assert "deleted, then reused: (6, 2, 4)" in output


def test_names_that_are_no_float_texture_raise_instead_of_ending_the_process():
    # A 3D texture's name: upload and download once wrote and read the input texture instead,
    # and setup_texture ended the interpreter (exit 253); so did setup_texture on immutable
    # storage. Each raises now, and the 3D texture is untouched.
    output = expect_success(run_python(SETUP + """
from OpenGL import GL
volume = GL.glGenTextures(1)
GL.glBindTexture(GL.GL_TEXTURE_3D, volume)
GL.glTexImage3D(GL.GL_TEXTURE_3D, 0, GL.GL_RGBA32F, 2, 2, 2, 0, GL.GL_RGBA, GL.GL_FLOAT, None)
fixed = GL.glGenTextures(1)
GL.glBindTexture(GL.GL_TEXTURE_2D, fixed)
GL.glTexStorage2D(GL.GL_TEXTURE_2D, 1, GL.GL_RGBA32F, 4, 4)
bytes_texture = GL.glGenTextures(1)
GL.glBindTexture(GL.GL_TEXTURE_2D, bytes_texture)
GL.glTexImage2D(GL.GL_TEXTURE_2D, 0, GL.GL_RGBA8, 4, 4, 0, GL.GL_RGBA, GL.GL_UNSIGNED_BYTE, None)
fresh = GL.glGenTextures(1)
GL.glBindTexture(GL.GL_TEXTURE_2D, 0)
before = ctx.input_texture.download()
a = np.ones((2, 2, 4), np.float32)
for what, call in [("upload 3D", lambda: gpgpu.upload(volume, a)),
                   ("download 3D", lambda: gpgpu.download(volume)),
                   ("setup 3D", lambda: gpgpu.setup_texture(volume, 4, 4)),
                   ("setup immutable", lambda: gpgpu.setup_texture(fixed, 8, 8)),
                   ("upload bytes", lambda: gpgpu.upload(bytes_texture, a)),
                   ("download fresh", lambda: gpgpu.download(fresh)),
                   ("download nothing bound", lambda: gpgpu.download())]:
    try:
        call()
        print(what, "returned")
    except (gpgpu.GpgpuError, ValueError) as error:
        print(what, type(error).__name__, error)
print("input untouched:", same_bits(ctx.input_texture.download(), before))
print("no error left:", gl.glGetError() == 0)
gpgpu.setup_texture(fresh, 3, 3)
print("fresh set up:", gpgpu.download(fresh).shape)
"""))
    assert "upload 3D GpgpuError gpgpuUpload: texture" in output and \
        "is a GL_TEXTURE_3D texture, not a GL_TEXTURE_2D one" in output
    assert "download 3D GpgpuError gpgpuTextureSize: texture" in output
    assert "setup 3D ValueError texture:" in output
    assert "another target than GL_TEXTURE_2D" in output
    assert "setup immutable ValueError texture:" in output and "immutable storage" in output
    assert "upload bytes GpgpuError gpgpuUpload:" in output and "GL_RGBA8" in output
    assert "download fresh GpgpuError gpgpuTextureSize:" in output
    assert "download nothing bound GpgpuError gpgpuTextureSize: texture 0" in output
    assert "input untouched: True" in output
    assert "no error left: True" in output
    assert "fresh set up: (3, 3, 4)" in output


def test_setup_texture_reads_every_pending_error():
    # setupTexture ends the process on any pending GL error; the package once read only one of
    # them before calling it. Mesa keeps one error flag, so a second one, as a GL with one flag
    # per kind of error keeps, is added where the package reads them: its glGetError binding.
    output = expect_success(run_python(SETUP + """
native = gpgpu._library.loaded()
real_get_error, held = native.glGetError, [0x0501]  # GL_INVALID_VALUE
def get_error():
    code = real_get_error()
    return held.pop() if code == 0 and held else code
t = gpgpu.create_texture(2, 2)
native.glGetError = get_error
gl.glEnable(0xFFFF)                         # GL_INVALID_ENUM, for real
try:
    gpgpu.setup_texture(t, 2, 2)
except gpgpu.GLError as error:
    print("raised:", error)
    print("codes:", [hex(code) for code in error.codes])
gpgpu.setup_texture(t, 3, 3)
print("then:", gpgpu.download(t).shape)
"""))
    assert "GL_INVALID_ENUM (0x0500), GL_INVALID_VALUE (0x0501). They have been read now." in output
    assert "codes: ['0x500', '0x501']" in output
    assert "then: (3, 3, 4)" in output


@pytest.mark.parametrize("call, exception, fragment", [
    ("gpgpu.setup_texture(t, 0, 5)", "ValueError",
     "width: expected a size of at least 1 texel, got 0"),
    ("gpgpu.setup_texture(t, 7, 65536)", "ValueError",
     "the height 65536 is beyond this GL's GL_MAX_TEXTURE_SIZE"),
    # Mesa aborts inside glTexImage2D from 2^25 on, instead of recording an error.
    ("gpgpu.setup_texture(t, 2**25, 1)", "ValueError", "GL_MAX_TEXTURE_SIZE"),
    ("gpgpu.setup_texture(t, 2**31, 1)", "ValueError", "expected at most 2147483647"),
    ("gpgpu.setup_texture(t, 16384, 16384)", "ValueError",
     "a 16384 x 16384 float RGBA texture is more than this GL can allocate"),
    ("gpgpu.setup_texture(t, True, 5)", "TypeError", "width: expected an int, got bool"),
    ("gpgpu.setup_texture(0, 7, 5)", "ValueError", "texture: expected a GL name from 1"),
    # ctypes would pass 2^32 on as 0 and -1 as 2^32 - 1.
    ("gpgpu.setup_texture(2**32, 7, 5)", "ValueError", "got 4294967296"),
    ("gpgpu.upload(-1, a)", "ValueError", "got -1"),
    ("gpgpu.upload(t, np.zeros((5, 8, 4), np.float32))", "GpgpuError",
     "gpgpuUpload: the rectangle 8 x 5 at (0, 0) is not inside texture"),
    ("gpgpu.upload(t, a.astype(np.float64))", "TypeError", "got float64"),
    ("gpgpu.download(1.0)", "TypeError", "got float"),
    ("gpgpu.check_errors(5)", "TypeError", "label: expected str or bytes, got int"),
    ("gpgpu.error_text('before\\0after')", "ValueError", "NUL character"),
    ("gpgpu.shader_info_log(-1)", "ValueError", "shader: expected a GL name from 0"),
], ids=lambda value: value if isinstance(value, str) and value.startswith("gpgpu.") else None)
def test_interop_refusals(call, exception, fragment):
    output = expect_success(run_python(SETUP + f"""
a = np.zeros((5, 7, 4), np.float32)
t = gpgpu.create_texture(7, 5)
try:
    {call}
except Exception as error:
    print("raised:", type(error).__name__, error)
assert gl.glGetError() == 0
gpgpu.upload(t, a + 1)
assert (gpgpu.download(t) == 1).all()
print("alive")
"""), "alive")
    assert f"raised: {exception} " in output and fragment in output, output
