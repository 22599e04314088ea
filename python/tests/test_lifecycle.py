"""The context over a process's life, through the package: threads that bring contexts up and
close them all at once, and a forked child of a process with a context."""

from conftest import expect_success, run_python


def test_threads_bringing_up_and_closing_at_once_get_a_context_or_a_refusal():
    # Four threads, each bringing a context up, computing in it and closing it, over and over: each
    # gets a working context or an InitError saying one is up already, and closes its own. This
    # crashed the interpreter in every run, or closed a context under the thread using it.
    output = expect_success(run_python("""
faults = []
contexts = [0]
start = threading.Barrier(4)

def worker(index):
    start.wait()
    for cycle in range(150):
        try:
            ctx = gpgpu.init(width=4, height=4)
        except gpgpu.InitError as error:
            if "already" not in str(error):
                faults.append(f"refused: {error}")
            continue
        contexts[0] += 1
        try:
            texture = ctx.texture(np.full((4, 4, 4), index, np.float32))
            if not (texture.download() == index).all():
                faults.append("computed something else")
        except gpgpu.GpgpuError as error:
            faults.append(f"in its own context: {error}")
        try:
            ctx.close()
        except gpgpu.GpgpuError as error:
            faults.append(f"close: {error}")

threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("faults:", faults)
print("some contexts:", contexts[0] > 0)
print("alive")
"""), "alive")
    assert "faults: []\nsome contexts: True\n" in output, output


def test_a_forked_child_is_refused_every_call_and_the_parent_goes_on():
    # After os.fork() with a context up, every call in the child raises with the reason (the
    # context is the parent's), and none hangs: a download in the child once never returned.
    output = expect_success(run_python("""
import signal
ctx = gpgpu.init(width=2, height=2)
texture = ctx.texture(np.full((2, 2, 4), 5, np.float32))
kernel = ctx.kernel("uniform sampler2D t; void main() { gl_FragColor = texture2D(t, "
                    "gl_TexCoord[0].st); }")
out = ctx.texture(width=2, height=2)
calls = [
    ("download", lambda: texture.download()),
    ("upload", lambda: texture.upload(np.zeros((2, 2, 4), np.float32))),
    ("texture", lambda: ctx.texture(width=1, height=1)),
    ("kernel", lambda: ctx.kernel("void main() { gl_FragColor = vec4(1.0); }")),
    ("run", lambda: kernel.run(out, t=texture)),
    ("init", lambda: gpgpu.init(width=2, height=2)),
    ("close", lambda: ctx.close()),
]
reading, writing = os.pipe()
child = os.fork()
if child == 0:
    signal.alarm(30)
    os.close(reading)
    lines = []
    for what, call in calls:
        try:
            call()
            lines.append(f"{what}: no error")
        except gpgpu.GpgpuError as error:
            told = "belongs to the parent process" in str(error)
            lines.append(f"{what}: refused" if told else f"{what}: {error}")
    os.write(writing, "\\n".join(lines).encode())
    os._exit(0)
os.close(writing)
with os.fdopen(reading) as pipe:
    print(pipe.read())
_, status = os.waitpid(child, 0)
print("child status", status)
kernel.run(out, t=texture)
print("parent:", out.download()[0, 0].tolist())
ctx.close()
print("alive")
"""), "alive")
    for what in ("download", "upload", "texture", "kernel", "run", "init", "close"):
        assert f"{what}: refused\n" in output, output
    assert "child status 0\n" in output, output
    assert "parent: [5.0, 5.0, 5.0, 5.0]\n" in output, output
