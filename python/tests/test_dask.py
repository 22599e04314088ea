"""gpgpu.dask on a LocalCluster of two worker processes with two threads each, headless: the EGL way
with no display, whatever way the pass runs the rest on.

The blocks' results are compared exactly with numpy: the inputs are small whole numbers and the
kernels add and scale them by whole numbers, so every float is exact on both sides and a texel
read from the wrong place, block or halo shows as a difference; integer blocks carry values no
float32 holds, which a block sent through a float texture would round. One program runs the
table of cases on one cluster (a cluster takes a second or two to start) and prints a line per
case, which each test then judges; the killed workers get a cluster of their own.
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
# Declares both of map_blocks' uniforms and reads neither, so the compiler drops them.
UNUSED = '''
uniform sampler2D a;
uniform vec2 block_origin, block_size;
void main() {
    gl_FragColor = texture2D(a, gl_TexCoord[0].st) + 1.0;
}
'''
# Integer kernels: texelFetch reads a texel as it is; a neighbour is clamped to the texture, as
# texelFetch outside it is undefined.
UINT_ADD = '''
#version 130
uniform usampler2D a;
uniform uint k;
out uvec4 result;
void main() {
    result = texelFetch(a, ivec2(gl_FragCoord.xy), 0) + uvec4(k);
}
'''
INT_STENCIL = '''
#version 130
uniform isampler2D a;
out ivec4 result;
ivec4 at(ivec2 p) { return texelFetch(a, clamp(p, ivec2(0), textureSize(a, 0) - 1), 0); }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    result = 3 * at(p) - at(p - ivec2(1, 0)) + 5 * at(p + ivec2(0, 1));
}
'''
INT_TO_FLOAT = '''
#version 130
uniform isampler2D a;
void main() {
    gl_FragColor = vec4(texelFetch(a, ivec2(gl_FragCoord.xy), 0)) * 0.5;
}
'''
# A uint8 texture is read as n / 255, and written back as such.
INVERT = '''
uniform sampler2D a;
void main() {
    gl_FragColor = 1.0 - texture2D(a, gl_TexCoord[0].st);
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

def run_case(name, case):
    try:
        result, expected = case()
        report(name, result.compute(), expected)
    except Exception as error:  # one case's failure, told, and the others still run
        print(f"{name}: FAIL {type(error).__name__}: {error}")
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
# Integer blocks in their own formats: uint32 values past 2**24, which float32 rounds.
u = np.random.default_rng(8).integers(0, 2**32 - 1, (120, 90), dtype=np.uint32)
u[:3, :3] = [[16777216, 16777217, 2**32 - 2], [0, 1, 2**31], [2**24 + 3, 2**31 - 1, 7]]
cases["uint32"] = lambda: (
    gpgpu.dask.map_blocks(UINT_ADD, da.from_array(u, chunks=(50, 40)), k=1), u + np.uint32(1))
i2 = np.random.default_rng(10).integers(-2**26, 2**26, (100, 70, 2), dtype=np.int32)
def int_stencil(x):
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)), mode="wrap")
    return 3 * p[1:-1, 1:-1] - p[1:-1, :-2] + 5 * p[2:, 1:-1]
cases["int32, 2 channels, halo"] = lambda: (
    gpgpu.dask.map_blocks(INT_STENCIL, da.from_array(i2, chunks=(30, 25, 2)), depth=1,
                          boundary="periodic"), int_stencil(i2))
cases["int32 into float32"] = lambda: (
    gpgpu.dask.map_blocks(INT_TO_FLOAT, da.from_array(i2[..., 0], chunks=40), dtype=np.float32),
    i2[..., 0].astype(np.float32) * np.float32(0.5))
h4, h1 = whole((150, 97, 4), 11).astype(np.float16), whole((150, 97), 12).astype(np.float16)
cases["float16, 4 channels"] = lambda: (
    gpgpu.dask.map_blocks(SCALE, da.from_array(h4, chunks=(40, 33, 4)),
                          da.from_array(h1, chunks=40), k=2.0), h4 * 2 + h1[..., None])
b8 = np.random.default_rng(13).integers(0, 256, (130, 77), dtype=np.uint8)
cases["uint8"] = lambda: (
    gpgpu.dask.map_blocks(INVERT, da.from_array(b8, chunks=(64, 40))), 255 - b8)
# A kernel that declares block_origin and block_size and reads neither; one that declares
# block_origin beside a block_size it reads.
cases["unused block_origin and block_size"] = lambda: (
    gpgpu.dask.map_blocks(UNUSED, da.from_array(x2, chunks=(64, 50)), depth=1,
                          boundary="nearest"), x2 + 1)
cases["unused block_origin, used block_size"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL.replace("uniform vec2 block_size;",
                                          "uniform vec2 block_origin, block_size;"),
                          da.from_array(x2, chunks=(41, 37)), depth=(2, 1), boundary="nearest"),
    stencil(x2, "edge"))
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
            run_case(name, case)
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
    # their own halos, exact as one texture would be, and no texture of the parts, halo on both
    # sides included, beyond the limit.
    gpu = gpgpu.dask.worker._gpu_thread()
    made = []
    textures = gpu.textures
    def recording(width, height, *rest):
        made.append((width, height))
        given = textures(width, height, *rest)
        made.extend(texture.format for texture in given)
        return given
    gpu.textures = recording
    block = whole((150, 131), 9)
    task = gpgpu.dask.tiling._Blocks(STENCIL, ["field"], {}, 0, np.dtype(np.float32), (2, 1))
    whole_block = gpu.executor.submit(task.compute, gpu, [block]).result()
    print("block textures:", sorted(set(made[1:])))
    made.clear()
    parts = gpu.executor.submit(task.compute, gpu, [block], (0.0, 0.0), 64).result()
    report("split block", parts, whole_block)
    sizes = [size for size in made if isinstance(size, tuple)]
    print(f"split textures: {len(sizes)}, the largest {max(w for w, h in sizes)} wide and "
          f"{max(h for w, h in sizes)} high")
    for limit in (4, 2):  # rows: a halo of 2 on each side leaves nothing
        try:
            gpu.executor.submit(task.compute, gpu, [block], (0.0, 0.0), limit).result()
            print(f"limit {limit}: accepted")
        except gpgpu.GpgpuError as error:
            print(f"limit {limit}: {error}")
    gpu.close()
"""

CASES = ["2d", "1 channels", "2 channels", "4 channels", "4 and 2 channels", "uint32",
         "int32, 2 channels, halo", "int32 into float32", "float16, 4 channels", "uint8",
         "unused block_origin and block_size", "unused block_origin, used block_size",
         "halo none", "halo nearest", "halo reflect", "halo periodic", "halo 0", "halo on 4 channels",
         "halo wider than chunks", "origin, halo none", "origin, halo periodic",
         "threaded scheduler", "split block"]


@pytest.fixture(scope="module")
def cases_output():
    return expect_success(run_python(CASES_PROGRAM, **HEADLESS))


@pytest.mark.parametrize("case", CASES)
def test_map_blocks_is_exact_against_numpy(cases_output, case):
    assert f"{case}: exact\n" in cases_output, cases_output


def test_a_block_goes_to_the_gpu_in_the_format_of_its_dtype_and_channels(cases_output):
    # One channel of float32 in a GL_R32F texture, not padded out to four.
    assert "block textures: ['GL_R32F']\n" in cases_output, cases_output


def test_a_split_block_makes_no_texture_beyond_the_limit(cases_output):
    # 150 x 131 texels, a halo of 2 rows and 1 column, at most 64 a side: 3 x 3 parts, the middle
    # ones with their halo on both sides exactly 64.
    assert "split textures: 9, the largest 64 wide and 64 high\n" in cases_output, cases_output
    for limit in (4, 2):
        assert (f"limit {limit}: gpgpu.dask: a halo of 2 texels on each side leaves nothing to "
                f"compute in the largest texture this GL allocates, {limit} texels a side\n"
                in cases_output), cases_output


def test_a_task_of_ones_own_reaches_the_context_on_the_gpgpu_executor(cases_output):
    assert re.search(r"^own task: <gpgpu.Context 1 x 1, input texture \d+, open>$", cases_output,
                     re.MULTILINE), cases_output
    assert re.search(r"^own task off the executor: gpgpu.dask.context\(\): called on thread "
                     r"'Dask-Default-Threads-[^']*'; the context belongs to the \"gpgpu\" "
                     r"executor's thread", cases_output, re.MULTILINE), cases_output
    # One GPU thread a worker process, whatever its two task threads.
    assert "gpu threads: [['gpgpu_0'], ['gpgpu_0']]\n" in cases_output, cases_output


def test_a_failed_setup_leaves_the_workers_as_they_were():
    # The machine has one EGL device: a device that does not exist fails the bring-up, on every
    # worker or on one. setup() then leaves each worker as it found it, no GPGPU_DEVICE in its
    # environment and no executor, so that a later setup() chooses again. The plugin registered
    # by itself keeps the reason for the blocks sent to the worker that failed, but takes its
    # GPGPU_DEVICE back all the same.
    run = run_python(CLUSTER + """
cluster, client = cluster()
with cluster, client:
    names = {address: info["name"] for address, info in client.scheduler_info()["workers"].items()}
    def state():
        environment = client.run(lambda: os.environ.get("GPGPU_DEVICE"))
        executors = client.run(lambda dask_worker: "gpgpu" in dask_worker.executors)
        return sorted((names[address], environment[address], executors[address])
                      for address in names)
    print("before:", state())
    for devices in ([7], [0, 99]):
        try:
            gpgpu.dask.setup(client, devices=devices)
            print(f"setup {devices}: accepted")
        except gpgpu.GpgpuError as error:
            print(f"setup {devices}: {error}")
        print(f"after {devices}:", state())
    x = whole((8, 8), 1)
    blocks = lambda: gpgpu.dask.map_blocks(SCALE, da.from_array(x, chunks=4), da.from_array(x),
                                           k=1.0)
    # Blocks with no plugin bring a context up themselves, here on a device the worker's own
    # environment names and that fails; with that mended, setup() tries again.
    client.run(lambda: os.environ.__setitem__("GPGPU_DEVICE", "7"))
    try:
        blocks().compute()
        print("blocks with no plugin: computed")
    except gpgpu.GpgpuError as error:
        print("blocks with no plugin:", error)
    client.run(lambda: os.environ.pop("GPGPU_DEVICE"))
    gpgpu.dask.setup(client)
    report("plain setup", blocks().compute(), x * 2)
    print("after plain setup:", state())
    try:
        client.register_worker_plugin(gpgpu.dask.ContextPlugin(devices={0: 0, 1: 99}))
        print("plugin: accepted")
    except gpgpu.GpgpuError as error:
        print("plugin:", error)
    print("after the plugin:", state())
    bad = next(address for address, name in names.items() if name == 1)
    with dask.annotate(workers=[bad], allow_other_workers=False):
        on_bad = blocks()
    start = time.monotonic()
    try:
        on_bad.compute()
        print("blocks: computed")
    except gpgpu.GpgpuError as error:
        print(f"blocks: {error} ({time.monotonic() - start < 60})")
""", **HEADLESS)
    output = expect_success(run)
    reason = (r"gpgpu.dask: the worker's context could not come up on GPGPU_DEVICE={}: "
              r"gpgpuInit: GPGPU_DEVICE=\"{}\": no such EGL device")
    untouched = "[(0, None, False), (1, None, False)]"
    assert f"before: {untouched}\n" in output, output
    for devices, bad in (("[7]", 7), ("[0, 99]", 99)):
        assert re.search(rf"^setup {re.escape(devices)}: " + reason.format(bad, bad), output,
                         re.MULTILINE), output
        assert f"after {devices}: {untouched}\n" in output, output
    assert re.search(r"^blocks with no plugin: gpgpu.dask: the worker's context could not come "
                     r"up on the device its environment gives: gpgpuInit: GPGPU_DEVICE=\"7\"",
                     output, re.MULTILINE), output
    assert "plain setup: exact\nafter plain setup: [(0, None, True), (1, None, True)]\n" in \
        output, output
    assert re.search(r"^plugin: " + reason.format(99, 99), output, re.MULTILINE), output
    assert "after the plugin: [(0, '0', True), (1, None, True)]\n" in output, output
    assert re.search(r"^blocks: " + reason.format(99, 99) + r".*\(True\)$", output,
                     re.MULTILINE), output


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


# Each refused before any task exists, so neither a cluster nor a GL is needed. A list of floats
# goes in as float32; ("array", values, dtype) as an array of that dtype.
REFUSALS = [
    ((b"uniform sampler2D a;", [[1.0]]), {}, "source: expected the kernel's GLSL text, got bytes"),
    (("uniform sampler2D a, b;", [[1.0]]), {},
     "map_blocks: 1 arrays for the 2 samplers the kernel declares (a, b)"),
    (("// uniform sampler2D old;\nuniform sampler2D a;", [[1.0]], [[2.0]]), {},
     "map_blocks: 2 arrays for the 1 samplers the kernel declares (a)"),
    (("uniform sampler2D a;", [1.0, 2.0]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (2,)"),
    (("uniform sampler2D a;", [[[1.0, 2.0, 3.0]]]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (1, 1, 3)"),
    (("uniform sampler2D a, b;", [[1.0]], [[1.0, 2.0]]), {},
     "array 1: expected the height and width of the first, (1, 1), got (1, 2)"),
    (("uniform sampler2D a;", [["x"]]), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got <U1"),
    (("uniform sampler2D a;", ("array", [[1.0]], "float64")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got float64; astype() casts to one"),
    (("uniform isampler2D a;", ("array", [[1]], "int64")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got int64; astype() casts to one"),
    (("uniform usampler2D a;", ("array", [[True]], "bool")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got bool; astype() casts to one"),
    (("uniform sampler2D a;", [[1.0]]), {"dtype": "float64"},
     "dtype: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got float64"),
    (("uniform highp usampler2D a;\nuniform isampler2D b;", [[1.0]]), {},
     "map_blocks: 1 arrays for the 2 samplers the kernel declares (a, b)"),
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
def given(value):
    if isinstance(value, tuple):
        return np.array(value[1], value[2])
    if isinstance(value, list) and np.asarray(value).dtype == np.float64:
        return np.array(value, np.float32)
    return value
for number, (arguments, keywords, _) in enumerate({REFUSALS!r}):
    try:
        gpgpu.dask.map_blocks(*map(given, arguments), **keywords)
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
