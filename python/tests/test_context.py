"""gpgpu.init() and its context: the input texture, a failed glInit, release and the one context."""

import pytest

from conftest import expect_success, run_python

# Random bit patterns: every float32 there is, NaN payloads and subnormals included, must come
# back as the same 32 bits, or the package converted something on the way.
RANDOM_BITS = """
rng = np.random.default_rng(12)
def random_floats(height, width):
    return rng.integers(0, 2**32, (height, width, 4), dtype=np.uint32).view(np.float32)
"""


@pytest.mark.parametrize("make, convert, sent", [
    ("random_floats(37, 19)", False, "array"),
    # A side beyond 1024 is first tried in a process of its own; the context is the same.
    ("random_floats(3, 1500)", False, "array"),
    ("random_floats(1, 1)", False, "array"),
    # What convert=True accepts, and the float32 copy that travels.
    ("np.arange(5 * 7 * 4, dtype=np.float64).reshape(5, 7, 4) / 3", True,
     "array.astype(np.float32)"),
    ("random_floats(5, 14)[:, ::2]", True, "np.ascontiguousarray(array)"),
    ("[[[1, 2, 3, 4], [5, 6, 7, 8]]]", True, "np.asarray(array, np.float32)"),
], ids=["random", "wide", "one texel", "float64 converted", "strided converted", "nested list"])
def test_input_texture_holds_the_array_to_the_bit(make, convert, sent):
    output = expect_success(run_python(RANDOM_BITS + f"""
array = {make}
with gpgpu.init(array, convert={convert}) as ctx:
    expected = {sent}
    back = gpgpu.download()  # glInit() leaves the input texture bound
    assert ctx.input_texture == gpgpu._native.yTexID.value != 0, ctx
    assert (ctx.height, ctx.width) == expected.shape[:2], (ctx, expected.shape)
    assert back.dtype == np.float32 and back.shape == expected.shape, (back.dtype, back.shape)
    assert back.tobytes() == expected.tobytes(), "bits differ"
    assert gpgpu.download(ctx.input_texture).tobytes() == expected.tobytes()
print("exact")
"""), "exact")


@pytest.mark.parametrize("variable, value, message", [
    ("MESA_GL_VERSION_OVERRIDE", "1.0", "GL 1.1 and up are not supported"),
    ("MESA_EXTENSION_OVERRIDE", "-GL_EXT_framebuffer_object",
     "GL_EXT_framebuffer_object is not supported"),
], ids=["GLEW refuses GL 1.0", "no framebuffer objects"])
def test_failed_init_raises_the_library_message(variable, value, message):
    run = run_python(f"""
try:
    gpgpu.init(np.zeros((4, 4, 4), np.float32))
except gpgpu.InitError as error:
    print("message:", repr(error.message))
    print("str:", error)
# One glInit() per process, successful or not.
try:
    gpgpu.init(np.zeros((4, 4, 4), np.float32))
except RuntimeError as error:
    print("again:", error)
print("alive")
""", env={variable: value})
    output = expect_success(run, "alive")
    assert f"message: {message!r}" in output
    assert f"str: glInit failed: {message}" in output
    assert "again: init() has already run in this process" in output
    # Collected, not left on the process's standard output as well.
    assert output.count(message) == 2, output


def test_trial_context_that_dies_raises_instead():
    # Without float textures the library ends a process inside glInit() (status 253). For a large
    # domain that is the trial process, and this one raises and can still go on.
    run = run_python("""
try:
    gpgpu.init(np.zeros((2, 1100, 4), np.float32))
except gpgpu.GpgpuError as error:
    print("raised:", error)
print("alive")
""", env={"MESA_EXTENSION_OVERRIDE": "-GL_ARB_texture_float"})
    output = expect_success(run, "alive")
    assert "raised: a trial context for the 1100 x 2 domain" in output
    assert "ended with status 253: glTexImage2D failed" in output


def test_with_block_releases_the_context_when_it_raises():
    # glDeInit() is watched where the package calls it: the library's own entry point.
    output = expect_success(run_python("""
gpgpu.load()
released = []
real = gpgpu._native.glDeInit
gpgpu._native.glDeInit = lambda: (released.append(True), real())
try:
    with gpgpu.init(np.ones((3, 5, 4), np.float32)) as ctx:
        assert not ctx.closed
        raise KeyError("inside the block")
except KeyError as error:
    print("propagated:", error)
print("released:", released, ctx.closed)
ctx.close()  # a second close does nothing
print("released after close():", released)
for call in (lambda: gpgpu.download(), lambda: gpgpu.error_text("x"),
             lambda: gpgpu.init(np.ones((3, 5, 4), np.float32))):
    try:
        call()
    except RuntimeError as error:
        print("refused:", error)
print("alive")
"""), "alive")
    assert "propagated: 'inside the block'" in output
    assert "released: [True] True" in output
    assert "released after close(): [True]" in output
    assert output.count("refused: the gpgpu context was closed") == 2
    assert "refused: init() has already run in this process" in output
