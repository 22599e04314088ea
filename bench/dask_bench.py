#!/usr/bin/env python3
"""dask_bench.py: gpgpu.dask.map_blocks over a 4096² array on 1, 2 and 4 worker processes.

    dask_bench.py [--size N] [--chunk N] [--workers 1,2,4] [--rounds N] [--iterations N]
                  [--block N] [--library PATH]

First, one block's cost on its own: a --block² float32 block (1026², a 1024² chunk with a
one-texel halo) through map_blocks' task on a GPU thread in this process, beside the same work
by hand on one GL_R32F texture each way (upload, a run of the same kernel, download). The task
sends the block in the format of its dtype, so the two are meant to be close; the rest is the
task's own (its thread hop, the result's array).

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
    blocks = gpgpu.dask.tiling._Blocks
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
    return gpgpu.dask.tiling._Blocks.busy


COPY = """
uniform sampler2D a;
void main() {
    gl_FragColor = texture2D(a, gl_TexCoord[0].st) * 2.0;
}
"""


def block_cost(options):
    """The median seconds of one block through map_blocks' task, and of the same work by hand."""
    import numpy as np
    import gpgpu
    import gpgpu.dask
    block = np.random.default_rng(1).random((options.block, options.block), dtype=np.float32)
    gpu = gpgpu.dask.worker._gpu_thread()
    task = gpgpu.dask.tiling._Blocks(COPY, ["a"], {}, 0, np.dtype(np.float32), (0, 0))

    def by_task():
        return gpu.executor.submit(task.compute, gpu, [block]).result()

    def by_hand():
        ctx = gpgpu.dask.context()
        kernel = ctx.kernel(COPY)
        texture = ctx.texture(width=options.block, height=options.block, channels=1)
        output = ctx.texture(width=options.block, height=options.block, channels=1)
        result = np.empty_like(block)
        seconds = []
        for _ in range(options.block_rounds + 3):  # the first ones warm the driver's caches up
            start = time.perf_counter()
            texture.upload(block)
            kernel.run(output, a=texture)
            output.download(out=result)
            seconds.append(time.perf_counter() - start)
        for made in (kernel, texture, output):
            made.delete()
        return seconds[3:], result

    try:
        seconds = []
        for _ in range(options.block_rounds + 3):
            start = time.perf_counter()
            result = by_task()
            seconds.append(time.perf_counter() - start)
        if not np.array_equal(result, block * 2):
            raise SystemExit("dask_bench.py: the block's result is wrong")
        hand, result = gpu.executor.submit(by_hand).result()
        if not np.array_equal(result, block * 2):
            raise SystemExit("dask_bench.py: the block's result by hand is wrong")
        return statistics.median(seconds[3:]), statistics.median(hand)
    finally:
        gpu.close()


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
    parser.add_argument("--block", type=int, default=1026, help="side of the block timed alone")
    parser.add_argument("--block-rounds", type=int, default=30)
    parser.add_argument("--library", help="path of libgpgpu (default: the package's search)")
    options = parser.parse_args()
    counts = [int(count) for count in options.workers.split(",")]
    os.environ["GPGPU_CONTEXT"] = "egl"
    os.environ.pop("DISPLAY", None)

    task, hand = block_cost(options)
    print(f"dask_bench.py: one {options.block}² float32 block on a GPU thread, median of "
          f"{options.block_rounds}: map_blocks' task {task * 1e3:.2f} ms, by hand on GL_R32F "
          f"textures {hand * 1e3:.2f} ms")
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
