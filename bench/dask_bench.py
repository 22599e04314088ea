#!/usr/bin/env python3
"""dask_bench.py: gpgpu.dask.map_blocks over a 4096² array on 1, 2 and 4 worker processes.

    dask_bench.py [--size N] [--chunk N] [--workers 1,2,4] [--rounds N] [--iterations N]
                  [--library PATH]

For each count of workers, a LocalCluster of that many processes with two threads each, every
one with its context on its GPU thread (gpgpu.dask.setup). The input is made on the workers
(dask.array.random) and kept there before the clock starts, and the result is kept there too
(persist), so that what is timed is the GPU part: each block's upload, kernel run and download
on its worker's GPU thread, and Dask handing the blocks out. The kernel is a loop per texel, long
enough that the GPU's work outweighs the transfers. A round is one whole job; the figure is the
median over the rounds, and the speed-up is the one worker's median over each count's. Beside it,
the seconds each worker's GPU thread was busy (the sum over its blocks), which shows how evenly
Dask shared the blocks out.

On the EGL way with no display. On Mesa's llvmpipe every context rasterises on LP_NUM_THREADS
threads of the same CPU (all of them unless set): the figures then measure contexts sharing one
CPU, and a machine with one GPU per worker (--devices of the examples, GPGPU_DEVICE) is where the
speed-up is meant to come from. Exits 0 when every measurement ran.
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "python"))

KERNEL = """
uniform sampler2D a;
uniform float k;
uniform int iterations;
void main() {
    vec4 v = texture2D(a, gl_TexCoord[0].st), sum = vec4(0.0);
    for (int i = 0; i < iterations; ++i)
        sum = sum * k + v;
    gl_FragColor = sum;
}
"""


def count_busy():
    """On a worker: wraps the block's computation to add up the seconds it takes."""
    import gpgpu.dask
    blocks = gpgpu.dask._Blocks
    if getattr(blocks, "busy", None) is None:
        compute = blocks.compute

        def timed(self, *arguments, **keywords):
            start = time.perf_counter()
            try:
                return compute(self, *arguments, **keywords)
            finally:
                blocks.busy += time.perf_counter() - start
        blocks.compute = timed
    blocks.busy = 0.0


def busy():
    import gpgpu.dask
    return gpgpu.dask._Blocks.busy


def measure(workers, options):
    import dask.array as da
    import gpgpu.dask
    from distributed import Client, LocalCluster, wait

    with LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        gpgpu.dask.setup(client, library=options.library)
        source = da.random.RandomState(1).random_sample(
            (options.size, options.size), chunks=options.chunk).astype("float32").persist()
        wait(source)
        seconds, loads = [], []
        for _ in range(options.rounds + 1):  # the first round compiles the kernel on each worker
            client.run(count_busy)
            start = time.perf_counter()
            result = gpgpu.dask.map_blocks(KERNEL, source, k=0.5,
                                           iterations=options.iterations).persist()
            wait(result)
            seconds.append(time.perf_counter() - start)
            loads.append(sorted(client.run(busy).values()))
            del result
        return statistics.median(seconds[1:]), loads[-1]


def main():
    parser = argparse.ArgumentParser(prog="dask_bench.py", description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--chunk", type=int, default=1024)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--iterations", type=int, default=256, help="loop of the kernel")
    parser.add_argument("--library", help="path of libgpgpu (default: the package's search)")
    options = parser.parse_args()
    counts = [int(count) for count in options.workers.split(",")]
    os.environ["GPGPU_CONTEXT"] = "egl"
    os.environ.pop("DISPLAY", None)

    blocks = (-(-options.size // options.chunk)) ** 2
    print(f"dask_bench.py: map_blocks over {options.size} x {options.size} float32 in {blocks} "
          f"blocks of {options.chunk}², a {options.iterations}-step loop per texel; "
          f"LP_NUM_THREADS={os.environ.get('LP_NUM_THREADS', 'unset')}; median of "
          f"{options.rounds} rounds")
    print(f"{'workers':>7}  {'job s':>8}  {'speed-up':>8}  GPU threads busy, s")
    first = None
    for count in counts:
        seconds, load = measure(count, options)
        first = first or seconds
        print(f"{count:>7}  {seconds:8.3f}  {first / seconds:7.2f}x  "
              f"{', '.join(f'{value:.2f}' for value in load)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
