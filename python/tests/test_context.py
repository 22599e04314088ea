"""gpgpu.init() and its Context: the input texture, contexts in sequence, failures that leave
nothing up, release, and the thread that owns the context."""

import os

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
    # Beyond 1024 a side the package once tried the domain in a process of its own first.
    ("random_floats(3, 1500)", False, "array"),
    ("random_floats(1, 1)", False, "array"),
    # What convert=True accepts, and the float32 copy that travels.
    ("np.arange(5 * 7 * 4, dtype=np.float64).reshape(5, 7, 4) / 3", True,
     "array.astype(np.float32)"),
    ("random_floats(5, 14)[:, ::2]", True, "np.ascontiguousarray(array)"),
    ("[[[1, 2, 3, 4], [5, 6, 7, 8]]]", True, "np.asarray(array, np.float32)"),
], ids=["random", "wide", "one texel", "float64 converted", "strided converted", "nested list"])
def test_input_texture_holds_the_array_to_the_bit(make, convert, sent):
    expect_success(run_python(RANDOM_BITS + f"""
array = {make}
with gpgpu.init(array, convert={convert}) as ctx:
    expected = {sent}
    back = ctx.input_texture.download()
    assert (ctx.height, ctx.width) == expected.shape[:2], (ctx, expected.shape)
    assert (ctx.input_texture.height, ctx.input_texture.width) == expected.shape[:2]
    assert back.dtype == np.float32 and back.shape == expected.shape, (back.dtype, back.shape)
    assert back.tobytes() == expected.tobytes(), "bits differ"
    # The interop layer reads the same texture by its name, as the library has it in yTexID.
    assert gpgpu.download(ctx.input_texture.name).tobytes() == expected.tobytes()
print("exact")
"""), "exact")


def test_contexts_in_sequence():
    # close() and init() again, of other sizes, and each context's textures and kernels work; a
    # closed context's objects raise, even though the new context may reuse their GL names.
    output = expect_success(run_python("""
previous = None
for side in (3, 40, 1, 17):
    ctx = gpgpu.init(width=side, height=side + 1)
    t = ctx.texture(np.full((side + 1, side, 4), side, np.float32))
    k = ctx.kernel("uniform sampler2D t; void main() { gl_FragColor = 2.0 * "
                   "texture2D(t, gl_TexCoord[0].st); }")
    out = ctx.texture(width=side, height=side + 1)
    k.run(out, t=t)
    assert (out.download() == 2 * side).all(), side
    assert ctx.input_texture.download().shape == (side + 1, side, 4)
    if previous is not None:
        for what, call in previous:
            try:
                call()
            except gpgpu.GpgpuError as error:
                print("refused:", what, error)
    ctx.close()
    previous = [("upload", lambda t=t: t.upload(np.zeros((1, 1, 4), np.float32))),
                ("download", lambda t=t: t.download()),
                ("sampling", lambda t=t: t.sampling("linear")),
                ("run", lambda k=k, o=out, t=t: k.run(o, t=t)),
                ("gpu_seconds", lambda k=k: k.gpu_seconds),
                ("texture", lambda c=ctx: c.texture(width=1, height=1)),
                ("kernel", lambda c=ctx: c.kernel("void main() {}"))]
    ctx.close()  # a second close does nothing
print("alive")
"""), "alive")
    for what in ("upload", "download", "sampling"):
        assert output.count(f"refused: {what} texture") == 3, output
        assert "its context was closed" in output
    assert output.count("refused: run the kernel's context was closed") == 3, output
    assert output.count("refused: gpu_seconds the kernel's context was closed") == 3, output
    assert output.count("refused: texture the gpgpu context was closed") == 3, output
    assert output.count("refused: kernel the gpgpu context was closed") == 3, output


@pytest.mark.parametrize("environment, reason", [
    ({"MESA_GL_VERSION_OVERRIDE": "1.0"}, "GL 1.1 and up are not supported"),
    ({"MESA_EXTENSION_OVERRIDE": "-GL_EXT_framebuffer_object"}, "GL_EXT_framebuffer_object"),
    ({"MESA_EXTENSION_OVERRIDE": "-GL_ARB_texture_float"}, "float"),
    # A display that is set but does not answer: freeglut would end the process.
    ({"GPGPU_CONTEXT": "glut", "DISPLAY": ":9999"}, ":9999"),
    ({"GPGPU_CONTEXT": "sideways"}, "sideways"),
], ids=["GLEW refuses GL 1.0", "no framebuffer objects", "no float textures", "stale display",
        "unknown way"])
def test_failed_init_raises_the_reason_and_leaves_nothing_up(environment, reason):
    # The reason is the library's, nothing of it is printed, a finally block runs, and init()
    # works again once the cause is gone (here: the same variable unset inside the process is
    # not seen by the GL, so the second attempt is made with the way that works, EGL).
    run = run_python("""
try:
    try:
        gpgpu.init(width=4, height=4)
    finally:
        print("finally ran")
except gpgpu.InitError as error:
    print("message:", error.message)
    print("str:", error)
import os
for name in ("GPGPU_CONTEXT", "DISPLAY"):
    os.environ.pop(name, None)
try:
    with gpgpu.init(width=2, height=2) as ctx:
        print("again:", ctx.input_texture.download().shape)
except gpgpu.InitError as error:
    print("again refused:", error)
print("alive")
""", env=environment)
    # Mesa may print its own notice (an extension it cannot hide) when the process ends.
    output = expect_success(run)
    assert "\nalive\n" in output
    assert "finally ran" in output
    message = output.split("message: ", 1)[1].split("\n", 1)[0]
    assert message.startswith("gpgpuInit") and reason in message, output
    assert f"str: {message}\n" in output
    # The reason is in the exceptions only: the library printed nothing of it (Mesa's notice,
    # "Warning: extension ... cannot be disabled", is Mesa's own).
    assert all(line.startswith(("message: ", "str: ", "again refused: ", "Warning: extension"))
               for line in output.splitlines() if reason in line), output
    assert reason not in run.stderr, run.stderr
    if "GPGPU_CONTEXT" in environment:
        assert "again: (2, 2, 4)" in output, output  # the cause gone, init() works again
    else:
        # The GL override stays for the process: the second attempt fails for the same reason,
        # and so shows that the failed one left nothing up (no "already up").
        assert "again refused: gpgpuInit" in output and "already" not in output, output


def test_a_large_domain_needs_no_trial_process():
    # gpgpuInit refuses what the GL cannot allocate with its reason, so no process of its own is
    # started first (the trial once failed under PYTHONSAFEPATH=1, and cost 80 ms).
    output = expect_success(run_python("""
import subprocess
def refuse(*arguments, **keywords):
    raise AssertionError("a process was started")
subprocess.Popen = refuse
with gpgpu.init(width=1500, height=3) as ctx:
    print("wide:", ctx.input_texture.download().shape)
try:
    gpgpu.init(width=16384, height=16384)  # 4 GiB of floats: more than llvmpipe allocates
except gpgpu.InitError as error:
    print("refused:", error)
with gpgpu.init(width=2, height=2):
    print("alive")
""", env={"PYTHONSAFEPATH": "1"}), "alive")
    assert "wide: (3, 1500, 4)" in output
    assert "refused: gpgpuInit" in output


def test_with_block_releases_the_context_when_it_raises():
    output = expect_success(run_python("""
try:
    with gpgpu.init(width=5, height=3) as ctx:
        assert not ctx.closed
        raise KeyError("inside the block")
except KeyError as error:
    print("propagated:", error)
print("closed:", ctx.closed, repr(ctx))
with gpgpu.init(width=2, height=2) as again:
    print("again:", again)
print("alive")
"""), "alive")
    assert "propagated: 'inside the block'" in output
    assert "closed: True <gpgpu.Context 5 x 3, input texture" in output
    assert "again: <gpgpu.Context 2 x 2" in output


# The way the library takes in the programs: as GPGPU_CONTEXT says, else GLUT with a display.
WAY = os.environ.get("GPGPU_CONTEXT") or ("glut" if os.environ.get("DISPLAY") else "egl")

THREADS = """
def on_thread(call):
    caught = []
    def body():
        try:
            caught.append(("returned", call()))
        except Exception as error:
            caught.append((type(error).__name__, str(error)))
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return caught[0]
"""


def test_a_context_that_is_up_is_named_and_reached_by_python_calls():
    # A second init() says what releases the first in Python's words (it once named glDeInit()
    # and gpgpuDeInit()), and gpgpu.current() reaches a context where its Context is not at hand.
    output = expect_success(run_python(THREADS + """
print("none:", gpgpu.current())
held = [gpgpu.init(width=3, height=2)]  # out of sight of the calls below
for where, attempt in (("here", lambda: gpgpu.init(width=2, height=2)),
                       ("there", lambda: on_thread(lambda: gpgpu.init(width=2, height=2)))):
    try:
        print(where, attempt())
    except gpgpu.InitError as error:
        print(where, "refused:", error)
print("current:", gpgpu.current())
gpgpu.current().close()
print("after close:", gpgpu.current())
with gpgpu.init(width=2, height=2) as ctx:
    print("again:", gpgpu.current() is ctx)
print("alive")
"""), "alive")
    assert "none: None" in output
    assert ("here refused: gpgpuInit: a context is up already (<gpgpu.Context 3 x 2, input "
            "texture ") in output, output
    assert "open>); close() releases it before another init(), and gpgpu.current() returns it" \
        in output, output
    if WAY == "egl":
        # Each thread has a context of its own.
        assert "there ('returned', <gpgpu.Context 2 x 2" in output, output
    else:
        assert ("there ('InitError', \"gpgpuInit: another thread's context is up, and the glut "
                "way has one context per process; GPGPU_CONTEXT=egl gives each thread a context "
                "of its own\")") in output, output
    assert "current: <gpgpu.Context 3 x 2" in output
    assert "after close: None" in output
    assert "again: True" in output
    assert "glDeInit" not in output and "gpgpuDeInit()" not in output, output


def test_another_thread_is_refused_and_close_stays_with_the_owner():
    # Context.close() from another thread once called glDeInit there: refused now, and the
    # context is still open and works on its own thread.
    output = expect_success(run_python(THREADS + """
ctx = gpgpu.init(width=4, height=4)
t = ctx.texture(width=4, height=4)
k = ctx.kernel("void main() { gl_FragColor = vec4(1.0); }")
for what, call in [("close", ctx.close), ("download", t.download),
                   ("sampling", lambda: t.sampling("linear")),
                   ("gpu_seconds", lambda: k.gpu_seconds),
                   ("run", lambda: k.run(t)), ("texture", lambda: ctx.texture(width=1, height=1)),
                   ("interop", lambda: gpgpu.download(t.name)),
                   ("release", k.release)]:
    print(what, *on_thread(call))
print("open:", not ctx.closed)
k.run(t)
print("works:", t.download()[0, 0].tolist())
ctx.close()
print("alive")
"""), "alive")
    assert "close GpgpuError close(): the context belongs to the thread that brought it up" \
        in output
    assert "download GpgpuError gpgpuDownload: called on a thread other than" in output
    # The library's own reasons: a refusal is no None ("not timed") and no text of the package's.
    assert "sampling GpgpuError gpgpuSetSampling: called on a thread other than" in output
    assert "gpu_seconds GpgpuError gpgpuRunSeconds: called on a thread other than" in output
    assert "run GpgpuError gpgpuRun:" in output
    assert "texture GpgpuError gpgpuCreateTexture:" in output
    assert "interop GpgpuError gpgpu is called from another thread" in output
    assert "release GpgpuError release(): the kernel belongs to the context's thread" in output
    assert "open: True" in output
    assert "works: [1.0, 1.0, 1.0, 1.0]" in output


def test_a_reused_thread_id_is_still_another_thread():
    # The context is made on a thread that ends; a new thread that the system gives the same id
    # is not its owner. The package once compared threading.get_ident(), and let such a thread's
    # calls reach C with no context current on it.
    output = expect_success(run_python(THREADS + """
made = {}
def bring_up():
    made["ctx"] = gpgpu.init(width=2, height=2)
    made["id"] = threading.get_ident()
worker = threading.Thread(target=bring_up)
worker.start()
worker.join()
# The thread's last steps (the library releases its context as it exits) take a moment; only
# then does its stack, and with it its id, go back for the next thread.
import time
time.sleep(0.5)
ctx = made["ctx"]
for attempt in range(200):
    outcome = {}
    def body():
        outcome["id"] = threading.get_ident()
        try:
            # checkGLErrors checks no thread itself: only the package stands in the way.
            gpgpu.error_text("from a thread with a reused id")
            outcome["result"] = "reached the GL"
        except gpgpu.GpgpuError as error:
            outcome["result"] = "refused: " + str(error)
    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if outcome["id"] == made["id"]:
        print("same id,", outcome["result"])
        break
else:
    print("no reuse seen")
print("alive")
"""), "alive")
    # CPython on Linux hands a new thread the stack, and so the id, of the one that ended.
    assert "same id, refused: gpgpu is called from another thread" in output, output


def test_a_context_with_no_input_texture():
    # init(), or init(input_texture=False), makes no texture of its own (the first texture a host
    # makes is
    # GL name 1, and no texture 1 was there before it), and the context works as any other:
    # textures of any size, runs and transfers. A size or array with it is refused.
    output = expect_success(run_python("""
from OpenGL import GL as gl
for call in ("gpgpu.init(np.zeros((2, 2, 4), np.float32), input_texture=False)",
             "gpgpu.init(width=4, height=4, input_texture=False)"):
    try:
        eval(call)
    except TypeError as error:
        print("refused:", error)
with gpgpu.init(input_texture=False) as ctx:
    print("input:", ctx.input_texture, gpgpu._library.loaded().yTexID.value, bool(gl.glIsTexture(1)))
    print(repr(ctx).split(", ", 1)[1])
    t = ctx.texture(np.arange(5 * 3 * 4, dtype=np.float32).reshape(5, 3, 4))
    out = ctx.texture(width=3, height=5)
    ctx.kernel("uniform sampler2D t; void main() { gl_FragColor = 2.0 * "
               "texture2D(t, gl_TexCoord[0].st); }").run(out, t=t)
    print("doubled:", (out.download() == 2 * t.download()).all(), t.name)
with gpgpu.init() as ctx:
    print("bare:", ctx.input_texture, gpgpu._library.loaded().yTexID.value, bool(gl.glIsTexture(1)))
with gpgpu.init(width=2, height=2) as ctx:
    print("then:", ctx.input_texture.download().shape)
"""))
    assert "bare: None 0 False\n" in output, output
    assert output.count("refused: init: input_texture=False takes no array, width or height") \
        == 2, output
    assert "input: None 0 False\n" in output, output
    assert "no input texture, open>\n" in output, output
    assert "doubled: True 1\n" in output, output
    assert "then: (2, 2, 4)\n" in output, output
