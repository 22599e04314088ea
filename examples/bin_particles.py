#!/usr/bin/env python3
"""bin_particles.py: particles binned into the cells of a grid on the GPU, by atomics, checked
against numpy.

A scatter, which a fragment kernel cannot do: each particle adds 1 to the count of the cell it is
in, wherever that is, and many particles land in one cell at once. A compute kernel does it with
one invocation a particle and atomicAdd on a storage buffer of counts, one uint a cell; the
particles' positions are another storage buffer, a runtime-sized array of vec2 whose length is
what the buffer holds. The counts come back as a uint32 array and must equal numpy's, exactly.

    python3 bin_particles.py [particles [width [height]]]      defaults: 1000003 64 48

The kernel declares GLSL 3.30 and the extensions that bring compute shaders to it, so that it
builds on a GL 4.3 and on a GL 3.3 that offers them alike (Mesa's softpipe). Uses the package of
this source tree (../python) unless one is installed. Exit status 0 on PASS, 1 on FAIL, 2 for a
bad command line.
"""

import os
import sys

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)

GROUP = 64  # invocations in a work group, the local_size_x below

# A particle's cell is floor(position * grid), in float32 as numpy works it out below; positions
# are in [0, 1), and a cell past the last (from rounding up) is clamped into the grid.
BIN = """
#version 330
#extension GL_ARB_compute_shader : require
#extension GL_ARB_shader_storage_buffer_object : require
layout(local_size_x = 64) in;
layout(std430) readonly buffer Particles { vec2 position[]; };
layout(std430) buffer Counts { uint count[]; };
uniform ivec2 grid;
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i >= uint(position.length()))
        return;  // the last group's invocations past the last particle
    ivec2 cell = min(ivec2(floor(position[i] * vec2(grid))), grid - 1);
    atomicAdd(count[cell.y * grid.x + cell.x], 1u);
}
"""


def bins_on_cpu(positions, width, height):
    """The counts of each cell, (height, width), as the kernel works out a particle's cell."""
    grid = np.array([width, height], np.float32)
    cells = np.minimum(np.floor(positions * grid).astype(np.int64), [width - 1, height - 1])
    flat = cells[:, 1] * width + cells[:, 0]
    return np.bincount(flat, minlength=width * height).reshape(height, width)


def main(count, width, height):
    rng = np.random.default_rng(2027)
    # Clustered, so that many particles share a cell and their additions meet in it.
    positions = np.clip(rng.normal(0.5, 0.15, (count, 2)), 0.0, np.nextafter(1.0, 0.0))
    positions = positions.astype(np.float32)
    groups = -(-count // GROUP)
    print(f"bin_particles.py: {count} particles into a {width} x {height} grid, {groups} work "
          f"groups of {GROUP}")
    with gpgpu.init() as ctx:  # no input texture: the kernel reads buffers
        particles = ctx.buffer(positions)
        counts = ctx.buffer(nbytes=4 * width * height)  # zero-filled
        kernel = ctx.compute(BIN)
        kernel.run(groups=(groups, 1, 1), Particles=particles, Counts=counts,
                   grid=(width, height))
        result = counts.download(dtype=np.uint32).reshape(height, width)
    expected = bins_on_cpu(positions, width, height)
    wrong = np.count_nonzero(result != expected)
    print(f"binned: {int(result.sum())} particles on the GPU, {int(expected.sum())} on the CPU; "
          f"the fullest cell holds {int(result.max())} ({wrong} of {result.size} cells differ)")
    print("PASS" if wrong == 0 else "FAIL")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    given = sys.argv[1:] + ["1000003", "64", "48"][len(sys.argv) - 1:]
    try:
        count, width, height = (int(value) for value in given[:3])
        # Within the 65535 groups along x that every GL with compute shaders allows.
        if len(given) > 3 or not (0 < count <= 65535 * GROUP and 0 < width <= 4096 and
                                  0 < height <= 4096):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: bin_particles.py [particles [width [height]]]\n")
        sys.exit(2)
    try:
        sys.exit(main(count, width, height))
    except gpgpu.GpgpuError as error:  # no context, or a GL without compute shaders
        print(f"FAIL: {error}")
        sys.exit(1)
