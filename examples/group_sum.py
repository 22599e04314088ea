#!/usr/bin/env python3
"""group_sum.py: the sum of a million integers on the GPU by work groups that add in shared
memory, checked against numpy.

Each work group of 256 invocations loads 256 values into a shared array, and halves it eight
times, every invocation of the lower half adding its partner's value into its own, with barrier()
between two rounds so that none reads a value its partner has not written yet; invocation 0 then
writes the group's sum. One dispatch turns n values into ceil(n / 256) sums, and the same kernel
runs again on those until one is left: each pass reads the storage buffer the pass before wrote,
and the layer places the barrier between them. Every pass's sums come back and must equal numpy's
sums of the same blocks, and the last one numpy's sum, exactly (uint32 values small enough that
no sum wraps round).

    python3 group_sum.py [values]                      default: 1000003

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

GROUP = 256  # invocations in a work group, the local_size_x and the shared array's length
LARGEST = 4096  # values are below it, so that the sum of 2**20 of them fits a uint

SUM = """
#version 330
#extension GL_ARB_compute_shader : require
#extension GL_ARB_shader_storage_buffer_object : require
layout(local_size_x = 256) in;
layout(std430) readonly buffer Values { uint value[]; };
layout(std430) writeonly buffer Sums { uint sum[]; };
uniform uint count;  // the values of this pass: the buffer may hold more
shared uint partial[256];
void main() {
    uint i = gl_GlobalInvocationID.x, local = gl_LocalInvocationID.x;
    partial[local] = i < count ? value[i] : 0u;  // the last group's tail adds nothing
    barrier();
    for (uint stride = 128u; stride > 0u; stride >>= 1u) {
        if (local < stride)
            partial[local] += partial[local + stride];
        barrier();
    }
    if (local == 0u)
        sum[gl_WorkGroupID.x] = partial[0];
}
"""


def block_sums(values):
    """numpy's sums of each block of GROUP values, the last block as long as is left."""
    return np.add.reduceat(values, np.arange(0, values.size, GROUP), dtype=np.uint32)


def main(count):
    rng = np.random.default_rng(2028)
    values = rng.integers(0, LARGEST, count, dtype=np.uint32)
    print(f"group_sum.py: the sum of {count} uint32 values, by work groups of {GROUP}")
    wrong_passes = 0
    with gpgpu.init() as ctx:  # no input texture: the kernel reads buffers
        kernel = ctx.compute(SUM)
        # Two buffers take turns: each pass reads one and writes the other.
        first = ctx.buffer(values)
        second = ctx.buffer(nbytes=4 * -(-count // GROUP))
        source, target, left, expected = first, second, count, values
        while left > 1:
            groups = -(-left // GROUP)
            kernel.run(groups=(groups, 1, 1), Values=source, Sums=target, count=left)
            sums = target.download(dtype=np.uint32, count=groups)
            expected = block_sums(expected)
            wrong = np.count_nonzero(sums != expected)
            print(f"pass: {left} values into {groups} sums ({wrong} differ from numpy's)")
            wrong_passes += wrong != 0
            source, target, left = target, source, groups
        total = int(source.download(dtype=np.uint32, count=1)[0])
    exact = int(values.sum(dtype=np.uint64))
    print(f"sum: {total} on the GPU, {exact} on the CPU")
    passed = wrong_passes == 0 and total == exact
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    given = sys.argv[1:] + ["1000003"][len(sys.argv) - 1:]
    try:
        (count,) = (int(value) for value in given[:1])
        # Within the 65535 groups along x that every GL with compute shaders allows, and small
        # enough that the sum of values below LARGEST fits a uint.
        if len(given) > 1 or not 1 < count <= min(65535 * GROUP, 2**32 // LARGEST):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: group_sum.py [values]\n")
        sys.exit(2)
    try:
        sys.exit(main(count))
    except gpgpu.GpgpuError as error:  # no context, or a GL without compute shaders
        print(f"FAIL: {error}")
        sys.exit(1)
