#!/usr/bin/env python3
"""tiles.py: one large domain split into tiles across the worker processes of a Dask cluster.

When one process, or one machine, is not enough, many workers each compute part of the domain.
Here z = alpha * x + y over a width x height domain of float RGBA texels is cut into tiles; each
task computes one tile on its worker's GPU and hands it back, and the client puts the tiles
together and checks the whole against numpy. Each worker process brings up its own gpgpu context
once, on the thread that runs its tasks (a context belongs to the thread that made it), and keeps
it and its compiled kernel for every later task; at the end one last task on each worker releases
it. With --devices, worker i brings its context up on EGL device devices[i % n] (GPGPU_DEVICE), so
a machine with several GPUs uses them all.

A worker may die during the run (its driver crashed, the out-of-memory killer chose it): the
scheduler gives its tiles to the others, or to the worker started in its place, and the tasks that
must run on one worker (its bring-up, its release) are not waited for once it has left the
cluster. No step waits longer than --timeout seconds for the cluster: past that the run fails,
saying which step did not finish.

    python3 tiles.py [--scheduler ADDRESS] [--workers N] [--devices 0,1,...]
                     [--size WIDTH HEIGHT] [--tile SIDE] [--alpha ALPHA] [--timeout SECONDS]

Without --scheduler it starts a LocalCluster of N worker processes (default 2), one thread each;
with it, it uses the cluster at that address (whose workers need numpy and gpgpu). The inputs of a
tile are computed on its worker from the tile's position, so only results travel.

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

# The worker's context and kernel, on the thread that made them.
_worker = threading.local()


def inputs(x0, y0, width, height, full_width):
    """x and y of the tile whose lower left texel is (x0, y0): values that differ from float to
    float, so a misplaced tile, row or channel shows."""
    rows = np.arange(y0, y0 + height, dtype=np.int64)[:, None, None]
    columns = np.arange(x0, x0 + width, dtype=np.int64)[None, :, None]
    index = 4 * (rows * full_width + columns) + np.arange(4)
    return (((index % 1000) * 0.5 - 250.0).astype(np.float32),
            (((index * 7) % 977) * 0.25).astype(np.float32))


def bring_up(device=None):
    """The worker's context, brought up on the first call on this thread."""
    if getattr(_worker, "context", None) is None:
        if device is not None:
            os.environ["GPGPU_DEVICE"] = str(device)
        _worker.context = gpgpu.init(width=1, height=1)  # the tiles are textures of their own
        _worker.kernel = _worker.context.kernel(SAXPY)
    return os.getpid()


def compute_tile(x0, y0, width, height, full_width, alpha):
    """One tile of z, computed on this worker's GPU; returns (x0, y0, pid, tile)."""
    pid = bring_up()
    xs, ys = inputs(x0, y0, width, height, full_width)
    ctx = _worker.context
    with ctx.texture(xs) as x, ctx.texture(ys) as y, \
            ctx.texture(width=width, height=height) as out:
        _worker.kernel.run(out, x=x, y=y, alpha=alpha)
        return x0, y0, pid, out.download()


def release():
    context = getattr(_worker, "context", None)
    if context is not None:
        context.close()
        _worker.context = _worker.kernel = None
    return os.getpid()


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


def on_each_worker(client, addresses, deadline, function, arguments=None):
    """function(*arguments[i]) run on the worker at addresses[i], pinned there; {address: result}
    of each worker that ran it. A worker that leaves the cluster first (it died, or was shut down)
    is dropped, not waited for: a task pinned to it would wait for it for ever."""
    arguments = arguments or [()] * len(addresses)
    pending = {address: client.submit(function, *given, workers=[address],
                                      allow_other_workers=False, pure=False)
               for address, given in zip(addresses, arguments)}
    results = {}
    while pending:
        for address, future in list(pending.items()):
            if future.done():
                results[address] = future.result()  # a worker's exception, raised again here
                del pending[address]
        present = set(client.scheduler_info()["workers"])
        for address in [address for address in pending if address not in present]:
            pending.pop(address).cancel()
        if pending:
            if time.monotonic() > deadline:
                for future in pending.values():
                    future.cancel()
                raise ClusterTimeout(f"{function.__name__} did not finish on "
                                     f"{', '.join(sorted(pending))}")
            time.sleep(0.05)
    return results


def run(client, width, height, side, alpha, devices, timeout):
    # The workers import this file as the module tiles, so that the tasks' functions reach them by
    # name and find their context in the same module state every time.
    client.upload_file(os.path.abspath(__file__))
    workers = sorted(client.scheduler_info()["workers"])
    if not workers:
        print("FAIL: the cluster has no workers")
        return 1
    # One bring-up per worker first, on the thread that runs its tasks, with its device. A worker
    # that joins later (one started in place of a worker that died) brings its context up with its
    # first tile.
    pids = on_each_worker(client, workers, time.monotonic() + timeout, bring_up,
                          [(None if devices is None else devices[i % len(devices)],)
                           for i in range(len(workers))]).values()
    start = time.perf_counter()
    futures = [client.submit(compute_tile, x0, y0, min(side, width - x0), min(side, height - y0),
                             width, alpha, pure=False)
               for y0 in range(0, height, side) for x0 in range(0, width, side)]
    # Each tile read with what is left of the step's time: a tile whose worker dies after
    # computing it, its result unread, is computed again and waited for as well.
    deadline = time.monotonic() + timeout
    result = np.full((height, width, 4), np.nan, np.float32)
    computed_by = set()
    try:
        for future in futures:
            x0, y0, pid, tile = future.result(timeout=max(0.0, deadline - time.monotonic()))
            result[y0:y0 + tile.shape[0], x0:x0 + tile.shape[1]] = tile
            computed_by.add(pid)
    except (TimeoutError, asyncio.TimeoutError):
        done = sum(future.done() for future in futures)
        client.cancel(futures)
        raise ClusterTimeout(f"{len(futures) - done} of {len(futures)} tiles not computed")
    seconds = time.perf_counter() - start
    # Released on the workers there now: those that were there at the start and still are, and
    # any started since in place of one that died.
    now = sorted(client.scheduler_info()["workers"])
    on_each_worker(client, now, time.monotonic() + timeout, release)

    wrong, largest = check(result, width, height, alpha)
    print(f"{len(futures)} tiles of up to {side} x {side} on {len(workers)} workers "
          f"(processes {', '.join(map(str, sorted(set(pids))))}): {seconds * 1e3:.1f} ms")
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
        with LocalCluster(n_workers=options.workers, threads_per_worker=1, processes=True,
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
    # This file again as the module tiles, whose functions the tasks name: a function of __main__
    # would travel by value, with the thread-local state it refers to, which cannot.
    import importlib.util
    found = importlib.util.spec_from_file_location("tiles", os.path.abspath(__file__))
    tiles = sys.modules["tiles"] = importlib.util.module_from_spec(found)
    found.loader.exec_module(tiles)
    sys.exit(tiles.main(sys.argv[1:]))
