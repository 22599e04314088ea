"""The context over a process's life, through the package: threads that bring contexts up and
close them all at once, and a forked child of a process with a context."""

import os

from conftest import expect_success, run_python


def test_threads_bringing_up_and_closing_at_once_get_a_context_or_a_refusal():
    # Four threads, each bringing a context up, computing in it and closing it, over and over: each
    # gets a working context or an InitError saying one is up already, and closes its own. This
    # crashed the interpreter in every run, or closed a context under the thread using it.
    #
    # The package's calls hold the GIL, and a thread left to itself ran whole cycles between two
    # of the others' (on a loaded machine, every one): so each thread holds its context, once it
    # has computed in it, until another thread's init() has been answered, and closes it then. On
    # the EGL way every bring-up but the first is then made, and every close done, beside another
    # thread's context; on the GLUT way the others are refused while it is up or on its way up
    # (refusals are quick, and under load a thread's three companions could spend all their cycles
    # being refused during its first bring-up, before it counted as up). The run counts those
    # moments and fails without them. The cycles are counted, not timed: softpipe takes
    # about ten times llvmpipe's time to make and release a context (0.18 s against 0.016 s),
    # and runs fewer of them, each with the same company.
    cycles = 20 if os.environ.get("GALLIUM_DRIVER") == "softpipe" else 150
    output = expect_success(run_python(f"""
faults = []
contexts = [0]
start = threading.Barrier(4)
changed = threading.Condition()
answered = [0]  # init() calls that returned or raised, on every thread
finished = [0]  # threads done with their cycles
up = [0]
bringing = [0]  # init() calls not yet answered, on every thread
beside = {{"brought up": 0, "closed": 0, "refused": 0}}

def worker(index):
    start.wait()
    for cycle in range({cycles}):
        with changed:
            bringing[0] += 1
        try:
            ctx = gpgpu.init(width=4, height=4)
        except gpgpu.InitError as error:
            if "already" not in str(error) and "one context per process" not in str(error):
                faults.append(f"refused: {{error}}")
            with changed:
                bringing[0] -= 1
                beside["refused"] += up[0] > 0 or bringing[0] > 0
                answered[0] += 1
                changed.notify_all()
            continue
        with changed:
            bringing[0] -= 1
            beside["brought up"] += up[0] > 0
            up[0] += 1
            answered[0] += 1
            mine = answered[0]
            changed.notify_all()
        contexts[0] += 1
        try:
            texture = ctx.texture(np.full((4, 4, 4), index, np.float32))
            if not (texture.download() == index).all():
                faults.append("computed something else")
        except gpgpu.GpgpuError as error:
            faults.append(f"in its own context: {{error}}")
        with changed:
            changed.wait_for(lambda: answered[0] > mine or finished[0] == 3)
            up[0] -= 1
            beside["closed"] += up[0] > 0
        try:
            ctx.close()
        except gpgpu.GpgpuError as error:
            faults.append(f"close: {{error}}")
    with changed:
        finished[0] += 1
        changed.notify_all()

threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("faults:", faults)
print("some contexts:", contexts[0] > 0)
way = os.environ.get("GPGPU_CONTEXT") or ("glut" if os.environ.get("DISPLAY") else "egl")
if way == "egl":
    print("beside another's context:", beside["brought up"] > 0 and beside["closed"] > 0)
else:
    print("beside another's context:", beside["refused"] > 0)
print(beside)
print("alive")
"""), "alive")
    assert "faults: []\nsome contexts: True\nbeside another's context: True\n" in output, output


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


def test_each_thread_brings_up_a_context_of_its_own():
    # On the EGL way, gpgpu.init() on each of four threads at once gives each a context of its
    # own, computing at the same time and exactly (one thread merely drops its Context, which is
    # released on its thread); on the GLUT way a second thread is refused with the way out.
    output = expect_success(run_python("""
way = os.environ.get("GPGPU_CONTEXT") or ("glut" if os.environ.get("DISPLAY") else "egl")
SCALE = ("uniform sampler2D x; uniform float a; "
         "void main() { gl_FragColor = a * texture2D(x, gl_TexCoord[0].st); }")
results = {}
up = threading.Barrier(4 if way == "egl" else 1)

def worker(index):
    try:
        ctx = gpgpu.init(width=8, height=8)
    except gpgpu.InitError as error:
        results[index] = f"refused: {error}"
        return
    up.wait()
    values = np.arange(8 * 8 * 4, dtype=np.float32).reshape(8, 8, 4) + 1000 * index
    x, out = ctx.texture(values), ctx.texture(width=8, height=8)
    kernel = ctx.kernel(SCALE)
    exact = True
    for run in range(30):
        kernel.run(out, x=x, a=float(run))
        exact = exact and bool((out.download() == values * run).all())
    results[index] = f"exact: {exact}, current is its own: {gpgpu.current() is ctx}"
    if index == 3:
        del ctx, x, out, kernel  # released here, on its thread
    else:
        ctx.close()

threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
if way == "egl":
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
else:
    ctx = gpgpu.init(width=2, height=2)
    threads[1].start()
    threads[1].join()
    ctx.close()
for index in sorted(results):
    print(index, results[index])
print("after:", gpgpu.current(), gpgpu.init(width=2, height=2).width)
print("alive")
"""), "alive")
    if "0 exact" in output:
        for index in range(4):
            assert f"{index} exact: True, current is its own: True\n" in output, output
    else:
        assert ("1 refused: gpgpuInit: another thread's context is up, and the glut way has one "
                "context per process; GPGPU_CONTEXT=egl gives each thread a context of its own\n"
                in output), output
    assert "after: None 2\n" in output, output
