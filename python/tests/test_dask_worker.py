"""gpgpu.dask's worker side on a LocalCluster of two worker processes with two threads each: the
GPU thread and context setup() gives each worker, a task of one's own on its executor, the
devices it is given and a setup that fails, workers that share a process, and workers killed in
the middle of a job.
"""

import re

from conftest import expect_success, run_python
from dask_programs import START, HEADLESS

# A task of one's own, on the plugin's executor and off it.
OWN_TASK = START + """
if __name__ == "__main__":
    cluster, client = cluster()
    with cluster, client:
        gpgpu.dask.setup(client)
        # The plugin's executor runs a task of one's own on the worker's context.
        with dask.annotate(executor="gpgpu"):
            future = client.submit(lambda: repr(gpgpu.dask.context()), pure=False)
        print("own task:", future.result(timeout=60))
        print("own task off the executor:",
              client.submit(lambda: gpgpu.dask.context(), pure=False).exception(timeout=60))
        print("gpu threads:", sorted(client.run(
            lambda: [t.name for t in __import__("threading").enumerate()
                     if t.name.startswith("gpgpu")]).values()))
"""


def test_a_task_of_ones_own_reaches_the_context_on_the_gpgpu_executor():
    output = expect_success(run_python(OWN_TASK, **HEADLESS))
    assert re.search(r"^own task: <gpgpu.Context 1 x 1, input texture \d+, open>$", output,
                     re.MULTILINE), output
    assert re.search(r"^own task off the executor: gpgpu.dask.context\(\): called on thread "
                     r"'Dask-Default-Threads-[^']*'; the context belongs to the \"gpgpu\" "
                     r"executor's thread", output, re.MULTILINE), output
    # One GPU thread a worker process, whatever its two task threads.
    assert "gpu threads: [['gpgpu_0'], ['gpgpu_0']]\n" in output, output


def test_a_failed_setup_leaves_the_workers_as_they_were():
    # The machine has one EGL device: a device that does not exist fails the bring-up, on every
    # worker or on one. setup() then leaves each worker as it found it, no GPGPU_DEVICE in its
    # environment and no executor, so that a later setup() chooses again. The plugin registered
    # by itself keeps the reason for the blocks sent to the worker that failed, but takes its
    # GPGPU_DEVICE back all the same.
    run = run_python(START + """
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
    run = run_python(START + """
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
KILLED = START + """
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

