#!/usr/bin/env python3
"""heat_dask.py: a heat plate cut into chunks across the worker processes of a Dask cluster, each
chunk stepped on its worker's GPU with a halo of its neighbours; checked against numpy.

The plate of heat.py: a width x height field whose edges are held at fixed temperatures (the top
edge hot in the middle, the left one half as hot, the others cold), every inner temperature
replaced at each step by the mean of its four neighbours. Here the field is a dask array of
chunk x chunk blocks, and each step is gpgpu.dask.map_blocks with depth=1: every block reaches
its worker's GPU with a one-texel halo from its neighbours, so the texels at a block's edge see
the same neighbours as in one texture, and the halo is trimmed off the result. The kernel knows
where its block lies in the plate (block_origin) to hold the plate's own edges fixed. Each worker
brings up one context on a thread of its own (gpgpu.dask.setup), whatever its thread count.

    python3 heat_dask.py [iterations [width [height [chunk [workers]]]]]
                                                              defaults: 60 256 256 64 2

It starts a LocalCluster of that many worker processes, two threads each. Uses the package of
this source tree (../python) unless one is installed. Exit status 0 on PASS, 1 on FAIL, 2 for a
bad command line.
"""

import os
import sys
import time

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)
from heat import initial_field, steps_on_cpu  # noqa: E402  (the plate of heat.py, beside this)

# One step over one block; only red carries the temperature. gl_FragCoord.xy - 0.5 is the texel's
# index in the block, block_origin where the block, halo included, starts in the plate.
STEP = """
uniform sampler2D field;
uniform vec2 block_origin, block_size;
uniform vec2 plate;  // the whole plate in texels
void main() {
    vec2 at = gl_TexCoord[0].st, texel = 1.0 / block_size;
    vec2 index = block_origin + gl_FragCoord.xy - 0.5;
    vec4 here = texture2D(field, at);
    if (any(lessThan(index, vec2(0.5))) || any(greaterThan(index, plate - 1.5))) {
        gl_FragColor = here;  // the plate's edge keeps its temperature
        return;
    }
    float left = texture2D(field, at - vec2(texel.x, 0.0)).r;
    float right = texture2D(field, at + vec2(texel.x, 0.0)).r;
    float below = texture2D(field, at - vec2(0.0, texel.y)).r;
    float above = texture2D(field, at + vec2(0.0, texel.y)).r;
    gl_FragColor = vec4(0.25 * ((left + right) + (below + above)), 0.0, 0.0, 1.0);
}
"""

# Steps between two persists: the graph of a step is small, but hundreds of them unevaluated make
# the scheduler's work grow with every step.
STEPS_A_ROUND = 20


def main(iterations, width, height, chunk, workers):
    import dask.array as da
    import gpgpu.dask
    from distributed import Client, LocalCluster

    print(f"heat_dask.py: {iterations} Jacobi steps on a {width} x {height} plate in chunks of "
          f"{chunk} x {chunk}, on {workers} worker processes")
    start_field = initial_field(width, height)
    try:
        with LocalCluster(n_workers=workers, threads_per_worker=2, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            gpgpu.dask.setup(client)
            field = da.from_array(start_field, chunks=chunk).persist()
            start = time.perf_counter()
            for done in range(iterations):
                field = gpgpu.dask.map_blocks(STEP, field, depth=1,
                                              plate=(float(width), float(height)))
                if (done + 1) % STEPS_A_ROUND == 0:
                    field = field.persist()
            result = field.compute()
            gpu_ms = (time.perf_counter() - start) * 1e3
            blocks = field.numblocks[0] * field.numblocks[1]
    except gpgpu.GpgpuError as error:  # a worker's, raised again here
        print(f"FAIL: {error}")
        return 1
    start = time.perf_counter()
    expected, _ = steps_on_cpu(start_field, iterations)
    cpu_ms = (time.perf_counter() - start) * 1e3

    # A step takes a mean, which never widens a difference already there, and adds a few
    # roundings of a value no larger than 1; a wrong neighbour, block or halo is off by far more.
    tolerance = 4.0 * float(np.finfo(np.float32).eps) * iterations
    difference = np.abs(result.astype(np.float64) - expected)
    largest = float(np.nan if np.isnan(difference).any() else difference.max())
    passed = largest <= tolerance
    print(f"{blocks} blocks a step on the workers' GPUs: {gpu_ms:8.2f} ms "
          f"({gpu_ms / iterations:.2f} ms a step)")
    print(f"numpy reference                 : {cpu_ms:8.2f} ms")
    print(f"largest difference from the CPU: {largest:g} (tolerance {tolerance:g})")
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    try:
        arguments = sys.argv[1:]
        if len(arguments) > 5:
            raise ValueError
        counts = [int(a) for a in arguments]
        iterations, width, height, chunk, workers = counts + [60, 256, 256, 64, 2][len(counts):]
        # At least three texels a side, so that the plate has an inside; a chunk holds its halo.
        if iterations < 1 or not (3 <= width <= 16384 and 3 <= height <= 16384) or chunk < 1 \
                or not 1 <= workers <= 64:
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: heat_dask.py [iterations [width [height [chunk [workers]]]]]\n")
        sys.exit(2)
    sys.exit(main(iterations, width, height, chunk, workers))
