"""gpgpu.dask on a LocalCluster of two worker processes with two threads each, headless: the EGL way
with no display, whatever way the pass runs the rest on.

The blocks' results are compared exactly with numpy: the inputs are small whole numbers and the
kernels add and scale them by whole numbers, so every float is exact on both sides and a texel
read from the wrong place, block or halo shows as a difference. One program runs the table of
cases on one cluster (a cluster takes a second or two to start) and prints a line per case, which
each test then judges; the killed workers get a cluster of their own.
"""

import re

import pytest

from conftest import expect_success, run_python

try:
    import distributed  # noqa: F401
    import dask.array  # noqa: F401
except ImportError:
    pytest.skip("distributed is missing (bash scripts/setup.sh installs python3-distributed); "
                "gpgpu.dask is not tested", allow_module_level=True)

HEADLESS = {"env": {"GPGPU_CONTEXT": "egl"}, "unset": ["DISPLAY"]}

# What every cluster program starts with: the kernels, and a cluster like the one a user makes.
CLUSTER = """
import time
import dask, dask.array as da
import gpgpu.dask
from distributed import Client, LocalCluster

def cluster(**config):
    dask.config.set(config)
    cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                           dashboard_address=None)
    return cluster, Client(cluster)

def whole(shape, seed):
    return np.random.default_rng(seed).integers(0, 100, shape).astype(np.float32)

# a * k + the red of b, on every channel of a.
SCALE = '''
uniform sampler2D a, b;
uniform float k;
void main() {
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = texture2D(a, at) * k + texture2D(b, at).r;
}
'''
# Each neighbour with a weight of its own, so that a neighbour taken from the wrong side or the
# wrong block shows; reads up to two rows and one column away.
STENCIL = '''
uniform sampler2D field;
uniform vec2 block_size;
void main() {
    vec2 at = gl_TexCoord[0].st, s = 1.0 / block_size;
    gl_FragColor = texture2D(field, at) + 2.0 * texture2D(field, at - vec2(s.x, 0.0))
        + 3.0 * texture2D(field, at + vec2(s.x, 0.0)) + 5.0 * texture2D(field, at - vec2(0.0, s.y))
        + 7.0 * texture2D(field, at + vec2(0.0, s.y)) + 11.0 * texture2D(field, at + s)
        + 13.0 * texture2D(field, at - vec2(0.0, 2.0 * s.y));
}
'''
# Each texel's index in the whole array: column, row.
INDEX = '''
uniform sampler2D a;
uniform vec2 block_origin;
void main() {
    gl_FragColor = vec4(block_origin + gl_FragCoord.xy - 0.5, texture2D(a, gl_TexCoord[0].st).r,
                        1.0);
}
'''

def stencil(x, mode, **constant):
    p = np.pad(x, ((2, 2), (1, 1)) + ((0, 0),) * (x.ndim - 2), mode=mode,
               **constant).astype(np.float64)
    h, w = x.shape[:2]
    at = lambda dy, dx: p[2 + dy:2 + dy + h, 1 + dx:1 + dx + w]
    return (at(0, 0) + 2 * at(0, -1) + 3 * at(0, 1) + 5 * at(-1, 0) + 7 * at(1, 0)
            + 11 * at(1, 1) + 13 * at(-2, 0)).astype(np.float32)

def report(name, result, expected):
    result, expected = np.asarray(result), np.asarray(expected)
    if result.shape != expected.shape or result.dtype != expected.dtype:
        print(f"{name}: FAIL shape {result.shape} {result.dtype}, expected {expected.shape} "
              f"{expected.dtype}")
        return
    wrong = int(np.count_nonzero(result != expected))
    print(f"{name}: " + ("exact" if wrong == 0 else f"FAIL {wrong} of {result.size} differ"))
"""

CASES_PROGRAM = CLUSTER + """
x2, y2 = whole((301, 203), 1), whole((301, 203), 2)
cases = {
    # name: (result, expected)
    "2d": lambda: (gpgpu.dask.map_blocks(SCALE, da.from_array(x2, chunks=(64, 50)),
                                         da.from_array(y2, chunks=(100, 70)), k=3.0),
                   x2 * 3 + y2),
}
for channels in (1, 2, 4):
    x3 = whole((150, 97, channels), channels)
    cases[f"{channels} channels"] = (
        lambda x3=x3: (gpgpu.dask.map_blocks(SCALE, da.from_array(x3, chunks=(40, 33, 1)),
                                             da.from_array(y2[:150, :97], chunks=40), k=2.0),
                       x3 * 2 + y2[:150, :97, None]))
# Arrays of different channel counts side by side.
a4, b2 = whole((150, 97, 4), 5), whole((150, 97, 2), 6)
cases["4 and 2 channels"] = lambda: (
    gpgpu.dask.map_blocks(SCALE, da.from_array(a4, chunks=(40, 33, 4)),
                          da.from_array(b2, chunks=(50, 20, 1)), k=2.0),
    a4 * 2 + b2[..., :1])
cases["dtype int32"] = lambda: (
    gpgpu.dask.map_blocks(SCALE, da.from_array(x2, chunks=64), da.from_array(y2, chunks=64),
                          k=1.0, dtype=np.int32), (x2 + y2).astype(np.int32))
for boundary, mode in (("none", "edge"), ("nearest", "edge"), ("reflect", "symmetric"),
                       ("periodic", "wrap"), (0, "constant")):
    # boundary "none" leaves the array's edge to the texture's, which repeats its edge texel.
    cases[f"halo {boundary}"] = (
        lambda boundary=boundary, mode=mode: (
            gpgpu.dask.map_blocks(STENCIL, da.from_array(x2, chunks=(41, 37)), depth=(2, 1),
                                  boundary=boundary), stencil(x2, mode)))
x4 = whole((90, 70, 4), 7)
cases["halo on 4 channels"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL, da.from_array(x4, chunks=(20, 30, 4)),
                          depth={0: 2, 1: 1}, boundary="reflect"), stencil(x4, "symmetric"))
# Chunks narrower than the halo: rechunked as dask's overlap does, the halo still exact.
cases["halo wider than chunks"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL, da.from_array(x2[:40, :9], chunks=(1, 1)), depth=2,
                          boundary="nearest"), stencil(x2[:40, :9], "edge"))
rows, columns = np.mgrid[0:301, 0:203].astype(np.float32)
x24 = np.stack([x2] * 4, -1)
for boundary in ("none", "periodic"):
    cases[f"origin, halo {boundary}"] = (
        lambda boundary=boundary: (
            gpgpu.dask.map_blocks(INDEX, da.from_array(x24, chunks=(64, 50, 4)), depth=1,
                                  boundary=boundary),
            np.stack([columns, rows, x2, np.ones_like(x2)], -1)))

if __name__ == "__main__":
    cluster, client = cluster()
    with cluster, client:
        gpgpu.dask.setup(client)
        for name, case in cases.items():
            result, expected = case()
            report(name, result.compute(), expected)
        # The plugin's executor runs a task of one's own on the worker's context.
        with dask.annotate(executor="gpgpu"):
            future = client.submit(lambda: repr(gpgpu.dask.context()), pure=False)
        print("own task:", future.result(timeout=60))
        print("own task off the executor:",
              client.submit(lambda: gpgpu.dask.context(), pure=False).exception(timeout=60))
        print("gpu threads:", sorted(client.run(
            lambda: [t.name for t in __import__("threading").enumerate()
                     if t.name.startswith("gpgpu")]).values()))
    # No cluster at all: dask's own threads, and the process brings up a context for itself.
    report("threaded scheduler", gpgpu.dask.map_blocks(
        SCALE, da.from_array(x2, chunks=(64, 50)), da.from_array(y2, chunks=64),
        k=3.0).compute(scheduler="threads"), x2 * 3 + y2)
    # A block longer than the largest texture, lowered here to 64 texels: cut in parts with
    # their own halos, exact as one texture would be.
    gpu = gpgpu.dask._gpu_thread()
    block = whole((150, 131), 9)
    task = gpgpu.dask._Blocks(STENCIL, ["field"], {}, 0, np.dtype(np.float32), (2, 1))
    whole_block = gpu.executor.submit(task.compute, gpu, [block]).result()
    parts = gpu.executor.submit(task.compute, gpu, [block], (0.0, 0.0), 64).result()
    report("split block", parts, whole_block)
    gpu.close()
"""

CASES = ["2d", "1 channels", "2 channels", "4 channels", "4 and 2 channels", "dtype int32",
         "halo none", "halo nearest", "halo reflect", "halo periodic", "halo 0", "halo on 4 channels",
         "halo wider than chunks", "origin, halo none", "origin, halo periodic",
         "threaded scheduler", "split block"]


@pytest.fixture(scope="module")
def cases_output():
    return expect_success(run_python(CASES_PROGRAM, **HEADLESS))


@pytest.mark.parametrize("case", CASES)
def test_map_blocks_is_exact_against_numpy(cases_output, case):
    assert f"{case}: exact\n" in cases_output, cases_output


def test_a_task_of_ones_own_reaches_the_context_on_the_gpgpu_executor(cases_output):
    assert re.search(r"^own task: <gpgpu.Context 1 x 1, input texture \d+, open>$", cases_output,
                     re.MULTILINE), cases_output
    assert re.search(r"^own task off the executor: gpgpu.dask.context\(\): called on thread "
                     r"'Dask-Default-Threads-[^']*'; the context belongs to the \"gpgpu\" "
                     r"executor's thread", cases_output, re.MULTILINE), cases_output
    # One GPU thread a worker process, whatever its two task threads.
    assert "gpu threads: [['gpgpu_0'], ['gpgpu_0']]\n" in cases_output, cases_output


def test_each_worker_brings_its_context_up_on_its_own_device():
    # The machine has one EGL device: worker 1 is given one that does not exist, and says so.
    run = run_python(CLUSTER + """
cluster, client = cluster()
with cluster, client:
    try:
        gpgpu.dask.setup(client, devices=[0, 99])
    except gpgpu.GpgpuError as error:
        print("setup:", error)
    devices = client.run(lambda: __import__("os").environ.get("GPGPU_DEVICE"))
    names = {address: info["name"] for address, info in client.scheduler_info()["workers"].items()}
    print("devices:", sorted((names[address], device) for address, device in devices.items()))
    bad = next(address for address, name in names.items() if name == 1)
    with dask.annotate(workers=[bad], allow_other_workers=False):
        blocks = gpgpu.dask.map_blocks(SCALE, da.ones((8, 8), chunks=4), da.ones((8, 8)), k=1.0)
    start = time.monotonic()
    try:
        blocks.compute()
    except gpgpu.GpgpuError as error:
        print(f"blocks: {error} ({time.monotonic() - start < 60})")
""", **HEADLESS)
    output = expect_success(run)
    reason = (r"gpgpu.dask: the worker's context could not come up on GPGPU_DEVICE=99: "
              r"gpgpuInit: GPGPU_DEVICE=\"99\": no such EGL device")
    assert re.search(r"^setup: " + reason, output, re.MULTILINE), output
    assert "devices: [(0, '0'), (1, '99')]\n" in output, output
    assert re.search(r"^blocks: " + reason + r".*\(True\)$", output, re.MULTILINE), output


def test_workers_that_are_threads_of_one_process_share_its_context():
    # LocalCluster(processes=False): one process, so one context for both workers; a worker that
    # closes leaves it to the other.
    run = run_python(CLUSTER + """
cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=False,
                       dashboard_address=None)
client = Client(cluster)
with cluster, client:
    gpgpu.dask.setup(client)
    x = whole((100, 80), 4)
    blocks = lambda: gpgpu.dask.map_blocks(SCALE, da.from_array(x, chunks=30),
                                           da.from_array(x, chunks=30), k=2.0)
    report("two workers", blocks().compute(), x * 3)
    print("gpu threads:", [t.name for t in threading.enumerate() if t.name.startswith("gpgpu")])
    cluster.scale(1)
    client.wait_for_workers(1)
    while len(client.scheduler_info()["workers"]) > 1:
        time.sleep(0.05)
    report("one closed", blocks().compute(), x * 3)
    with dask.annotate(executor="gpgpu"):
        print("own task:", client.submit(lambda: repr(gpgpu.dask.context()),
                                         pure=False).result(timeout=60))
""", **HEADLESS)
    output = expect_success(run)
    assert "two workers: exact\ngpu threads: ['gpgpu_0']\none closed: exact\n" in output, output
    assert re.search(r"^own task: <gpgpu.Context 1 x 1, input texture \d+, open>$", output,
                     re.MULTILINE), output


# A job long enough to kill a worker in the middle of it: a kernel that loops per texel.
KILLED = CLUSTER + """
import os, signal
SLOW = '''
uniform sampler2D a;
void main() {
    vec4 v = texture2D(a, gl_TexCoord[0].st), sum = vec4(0.0);
    for (int i = 0; i < 400; ++i) sum += v;
    gl_FragColor = sum;
}
'''
x = whole((512, 512), 3)
cluster, client = cluster(**CONFIG)
with cluster, client:
    gpgpu.dask.setup(client)
    pids = client.run(os.getpid)
    job = client.compute(gpgpu.dask.map_blocks(SLOW, da.from_array(x, chunks=64)))
    # Kill the first worker seen computing a block of the kernel's.
    busy, start = [], time.monotonic()
    while not busy and not job.done() and time.monotonic() - start < 60:
        busy = [address for address, keys in client.processing().items()
                if any("gpgpu-" in str(key) for key in keys)]
        time.sleep(0.01)
    if job.done() or not busy:
        print("FAIL: the job ended before a worker could be killed, or never began")
        sys.exit(1)
    os.kill(pids[busy[0]], signal.SIGKILL)
    start = time.monotonic()
    try:
        result = job.result(timeout=90)
        report("after the kill", result, x * 400)
    except Exception as error:
        print(f"failed: {type(error).__name__}: {error}")
    print(f"ended within 90 s: {time.monotonic() - start < 90}")
"""


def test_a_worker_killed_mid_job_has_its_blocks_recomputed():
    output = expect_success(run_python(KILLED.replace("CONFIG", "{}"), **HEADLESS))
    assert "after the kill: exact\n" in output, output
    assert "ended within 90 s: True\n" in output, output


def test_a_worker_killed_mid_job_with_no_retries_left_fails_with_the_reason():
    output = expect_success(run_python(
        KILLED.replace("CONFIG", '{"distributed.scheduler.allowed-failures": 0}'), **HEADLESS))
    assert re.search(r"^failed: KilledWorker: Attempted to run task .* but all those workers "
                     r"died while running it", output, re.MULTILINE), output
    assert "ended within 90 s: True\n" in output, output


# Each refused before any task exists, so neither a cluster nor a GL is needed.
REFUSALS = [
    ((b"uniform sampler2D a;", [[1.0]]), {}, "source: expected the kernel's GLSL text, got bytes"),
    (("uniform sampler2D a, b;", [[1.0]]), {},
     "map_blocks: 1 arrays for the 2 sampler2D uniforms the kernel declares (a, b)"),
    (("// uniform sampler2D old;\nuniform sampler2D a;", [[1.0]], [[2.0]]), {},
     "map_blocks: 2 arrays for the 1 sampler2D uniforms the kernel declares (a)"),
    (("uniform sampler2D a;", [1.0, 2.0]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (2,)"),
    (("uniform sampler2D a;", [[[1.0, 2.0, 3.0]]]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (1, 1, 3)"),
    (("uniform sampler2D a, b;", [[1.0]], [[1.0, 2.0]]), {},
     "array 1: expected the height and width of the first, (1, 1), got (1, 2)"),
    (("uniform sampler2D a;", [["x"]]), {}, "array 0: expected real numbers, got <U1"),
    (("uniform sampler2D a;", [[1.0]]), {"depth": -1},
     "depth: expected whole numbers of texels, 0 or more, got -1"),
    (("uniform sampler2D a;", [[1.0]]), {"depth": {2: 1}},
     "depth: a halo goes on the axes 0 and 1 only, got axes [2]"),
    (("uniform sampler2D a;", [[1.0]]), {"boundary": "mirror"},
     "boundary: expected 'none', 'reflect', 'periodic', 'nearest' or a number, got 'mirror'"),
    (("uniform sampler2D a;", [[1.0]]), {"block_origin": (0, 0)},
     "map_blocks: block_origin is set by map_blocks itself, not a uniform to give"),
]


@pytest.fixture(scope="module")
def refusals_output():
    return expect_success(run_python(f"""
import gpgpu.dask
for number, (arguments, keywords, _) in enumerate({REFUSALS!r}):
    try:
        gpgpu.dask.map_blocks(*arguments, **keywords)
        print(number, "accepted")
    except (TypeError, ValueError) as error:
        print(number, type(error).__name__, error)
"""))


@pytest.mark.parametrize("number", range(len(REFUSALS)),
                         ids=[case[2].split(":")[0] for case in REFUSALS])
def test_map_blocks_refuses_arguments_before_any_work(refusals_output, number):
    error = REFUSALS[number][2]
    assert re.search(rf"^{number} (TypeError|ValueError) {re.escape(error)}", refusals_output,
                     re.MULTILINE), refusals_output


def test_the_package_works_without_dask():
    # The prelude's import gpgpu would have raised had the package imported either.
    run = run_python("""
try:
    import gpgpu.dask
except ImportError as error:
    print("gpgpu.dask:", error)
""", prelude="""
import sys
sys.modules["dask"] = sys.modules["distributed"] = None  # as if neither were installed
import numpy as np
import gpgpu
""")
    assert expect_success(run) == "gpgpu.dask: import of dask halted; None in sys.modules\n"
