#!/usr/bin/env python3
"""tiles.py: one large domain split into tiles across the worker processes of a Dask cluster.

When one process, or one machine, is not enough, many workers each compute part of the domain.
Here z = alpha * x + y over a width x height domain of float RGBA texels is a dask array of tiles:
x and y are made on the workers themselves, each tile from its position (dask.array.map_blocks),
so only results travel; then gpgpu.dask.map_blocks runs the kernel over each tile on its worker's
GPU, and the client puts the tiles together and checks the whole against numpy. The inputs are
made and kept on the workers (persist) before the kernel's step is timed, so that its time is the
GPU's part (a tile's upload, run and readback), not numpy's making of inputs.

gpgpu.dask.setup() gives each worker process one context on a thread of its own (the "gpgpu"
executor), whatever the worker's thread count; the worker releases it when it closes. With
--devices, worker i brings its context up on EGL device devices[i % n] (GPGPU_DEVICE), so a
machine with several GPUs uses them all.

A worker may die during the run (its driver crashed, the out-of-memory killer chose it): Dask's
own retry computes its tiles again on the others, or on the worker started in its place, inputs
and all. No step waits longer than --timeout seconds for the cluster: past that the run fails,
saying which step did not finish.

    python3 tiles.py [--scheduler ADDRESS] [--workers N] [--devices 0,1,...]
                     [--size WIDTH HEIGHT] [--tile SIDE] [--alpha ALPHA] [--timeout SECONDS]

Without --scheduler it starts a LocalCluster of N worker processes (default 2), two threads
each; with it, it uses the cluster at that address (whose workers need numpy, dask and gpgpu).

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL, 2 for a bad command line.
"""

import argparse
import asyncio
import os
import sys
import threading
import time

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)

SAXPY = """
uniform sampler2D x, y;
uniform float alpha;
void main() {
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}
"""


def inputs(x0, y0, width, height, full_width):
    """x and y of the tile whose lower left texel is (x0, y0): values that differ from float to
    float, so a misplaced tile, row or channel shows."""
    rows = np.arange(y0, y0 + height, dtype=np.int64)[:, None, None]
    columns = np.arange(x0, x0 + width, dtype=np.int64)[None, :, None]
    index = 4 * (rows * full_width + columns) + np.arange(4)
    return (((index % 1000) * 0.5 - 250.0).astype(np.float32),
            (((index * 7) % 977) * 0.25).astype(np.float32))


def input_tile(which, full_width, block_info=None):
    """One tile of x (which 0) or y (1), made on the worker that computes it: dask.array's
    map_blocks gives the tile's place in the whole array."""
    (y0, y1), (x0, x1), _ = block_info[None]["array-location"]
    return inputs(x0, y0, x1 - x0, y1 - y0, full_width)[which]


def check(result, width, height, alpha):
    xs, ys = inputs(0, 0, width, height, width)
    expected = np.float32(alpha) * xs.astype(np.float64) + ys
    # The GPU may fuse the multiply and the add, rounding once where numpy rounds twice.
    tolerance = 4 * np.finfo(np.float32).eps * (abs(alpha * xs) + abs(ys)) + 1e-38
    difference = abs(result - expected)
    wrong = int(np.count_nonzero(~(difference <= tolerance)))  # NaN, a tile never written, too
    return wrong, float(np.nanmax(difference))


class ClusterTimeout(Exception):
    """A step of the run that the cluster did not finish in time."""


def bring_up(client, workers, devices, timeout):
    """gpgpu.dask.setup() on the cluster, waited for at most timeout seconds: registering the
    plugin waits for every worker's context, and a worker whose GL hangs would hold it for ever.
    A worker that joins later (one started in place of a worker that died) gets its context from
    the plugin as it starts."""
    import gpgpu.dask
    outcome = []

    def register():
        try:
            outcome.append((gpgpu.dask.setup(client, devices=devices), None))
        except BaseException as error:  # noqa: BLE001 - raised again on the main thread
            outcome.append((None, error))

    registering = threading.Thread(target=register, name="bring_up", daemon=True)
    registering.start()
    registering.join(timeout)
    if not outcome:
        raise ClusterTimeout(f"bring_up did not finish on {', '.join(workers)}")
    if outcome[0][1] is not None:
        raise outcome[0][1]
    return outcome[0][0]


def wait(futures, deadline, step):
    """Waits for a step's futures until the deadline; ClusterTimeout naming the step past it."""
    from distributed import wait as wait_for
    try:
        wait_for(futures, timeout=max(0.001, deadline - time.monotonic()))
    except (TimeoutError, asyncio.TimeoutError):
        raise ClusterTimeout(f"{step} did not finish") from None


def run(client, width, height, side, alpha, devices, timeout):
    import dask.array as da
    import gpgpu.dask
    from distributed import futures_of

    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        print("FAIL: the cluster has no workers")
        return 1
    bring_up(client, workers, devices, timeout)
    pids = client.run(os.getpid)

    chunks = (tuple(min(side, height - y0) for y0 in range(0, height, side)),
              tuple(min(side, width - x0) for x0 in range(0, width, side)), (4,))
    x, y = (da.map_blocks(input_tile, which, width, dtype=np.float32, chunks=chunks,
                          name=f"input-{'xy'[which]}") for which in (0, 1))
    start = time.perf_counter()
    x, y = client.persist([x, y])
    wait(futures_of(x) + futures_of(y), time.monotonic() + timeout, "making the inputs")
    inputs_seconds = time.perf_counter() - start

    start = time.perf_counter()
    z = client.persist(gpgpu.dask.map_blocks(SAXPY, x, y, alpha=alpha))
    tiles = futures_of(z)
    wait(tiles, time.monotonic() + timeout, "the kernel's step")
    gpu_seconds = time.perf_counter() - start
    computed_by = {address for holders in client.who_has(tiles).values() for address in holders}
    try:
        result = client.compute(z).result(timeout=timeout)
    except (TimeoutError, asyncio.TimeoutError):
        raise ClusterTimeout("gathering the tiles did not finish") from None
    now = sorted(client.scheduler_info()["workers"])
    # Each worker releases its context on its GPU thread; a cluster of --scheduler goes on.
    client.unregister_worker_plugin(gpgpu.dask.ContextPlugin.name)

    wrong, largest = check(result, width, height, alpha)
    processes = sorted({pids[address] for address in workers if address in pids})
    print(f"{len(tiles)} tiles of up to {side} x {side} on {len(workers)} workers "
          f"(processes {', '.join(map(str, processes))})")
    print(f"inputs made on the workers: {inputs_seconds * 1e3:.1f} ms; the kernel's step "
          f"(upload, run, readback): {gpu_seconds * 1e3:.1f} ms")
    left = len(set(workers) - set(now))
    if left:
        print(f"{left} of the {len(workers)} workers left the cluster during the run; the "
              "scheduler gave their tiles to the others")
    print(f"tiles computed by {len(computed_by)} worker processes")
    print(f"largest difference from the CPU: {largest:g} ({wrong} of {result.size} floats out "
          f"of tolerance)")
    print("PASS" if wrong == 0 else "FAIL")
    return 0 if wrong == 0 else 1


def main(argv):
    parser = argparse.ArgumentParser(prog="tiles.py", description=__doc__.split("\n")[0])
    parser.add_argument("--scheduler", help="address of a running cluster's scheduler")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the local "
                        "cluster (default 2)")
    parser.add_argument("--devices", help="comma-separated EGL devices, one per worker in turn")
    parser.add_argument("--size", type=int, nargs=2, default=(2048, 2048),
                        metavar=("WIDTH", "HEIGHT"))
    parser.add_argument("--tile", type=int, default=512, help="side of a tile (default 512)")
    parser.add_argument("--alpha", type=float, default=2.5)
    parser.add_argument("--timeout", type=float, default=300, help="longest wait, in seconds, "
                        "for the cluster to finish a step (default 300)")
    options = parser.parse_args(argv)
    width, height = options.size
    devices = None
    try:
        if options.devices is not None:
            devices = [int(device) for device in options.devices.split(",")]
        if min(width, height, options.tile, options.workers) < 1 or \
                not np.isfinite(options.alpha) or not options.timeout > 0:
            raise ValueError
    except ValueError:
        parser.print_usage(sys.stderr)
        return 2

    from distributed import Client, KilledWorker, LocalCluster
    print(f"tiles.py: z = {options.alpha:g} * x + y over {width} x {height} texels")
    try:
        if options.scheduler:
            with Client(options.scheduler) as client:
                return run(client, width, height, options.tile, options.alpha, devices,
                           options.timeout)
        with LocalCluster(n_workers=options.workers, threads_per_worker=2, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            return run(client, width, height, options.tile, options.alpha, devices,
                       options.timeout)
    except gpgpu.GpgpuError as error:  # a worker's, raised again here
        print(f"FAIL: {error}")
        return 1
    except ClusterTimeout as error:
        print(f"FAIL: {error} within {options.timeout:g} s")
        return 1
    except KilledWorker as error:  # a task whose workers died, one after another, while running it
        print(f"FAIL: the scheduler gave up on a task: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
