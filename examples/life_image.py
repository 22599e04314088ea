#!/usr/bin/env python3
"""life_image.py: Conway's Game of Life by a compute kernel that loads and stores image texels,
on a GL_R8 board, checked against numpy.

The board of life.py, one byte a cell in a one-channel GL_R8 texture (a numpy uint8 array of
shape (h, w), 0 dead and 255 alive), but read and written as images: each invocation loads its
cell and eight neighbours with imageLoad (an image2D declared layout(r8) readonly, a normalised
value n / 255) and stores the next state with imageStore (layout(r8) writeonly). A work group is
8 x 8 cells; the groups cover the board, and the invocations of the last row and column of groups
that fall outside it do nothing. Each generation is one dispatch from one texture into the other,
on a board that wraps round at its edges, each reading what the one before wrote (the layer
places the barrier between them); the last board comes back as a uint8 array and must equal
numpy's.

    python3 life_image.py [generations [width [height]]]      defaults: 100 250 130

The kernel declares GLSL 3.30 and the extensions that bring compute shaders and image load and
store to it, so that it builds on a GL 4.3 and on a GL 3.3 that offers them alike (Mesa's
softpipe). Uses the package of this source tree (../python) unless one is installed. Exit status
0 on PASS, 1 on FAIL, 2 for a bad command line.
"""

import os
import sys

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)
from life import step  # noqa: E402  (numpy's generation, as life.py checks against it)

SIDE = 8  # a work group is SIDE x SIDE invocations, the local size below

# The board's size is a uniform: imageSize() comes with another extension than image load and
# store, which a GL 3.3 need not have.
LIFE = """
#version 330
#extension GL_ARB_compute_shader : require
#extension GL_ARB_shader_image_load_store : require
layout(local_size_x = 8, local_size_y = 8) in;
layout(r8) uniform readonly image2D board;
layout(r8) uniform writeonly image2D next;
uniform ivec2 size;
void main() {
    ivec2 at = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(at, size)))
        return;
    int neighbours = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0)
                neighbours += int(imageLoad(board, (at + ivec2(dx, dy) + size) % size).r > 0.5);
    bool alive = imageLoad(board, at).r > 0.5;
    imageStore(next, at, vec4(neighbours == 3 || (alive && neighbours == 2) ? 1.0 : 0.0));
}
"""


def main(generations, width, height):
    rng = np.random.default_rng(2029)
    cells = (rng.random((height, width)) < 0.3).astype(np.uint8)
    groups = (-(-width // SIDE), -(-height // SIDE), 1)
    print(f"life_image.py: {generations} generations of a {width} x {height} board through "
          f"image load and store, {groups[0]} x {groups[1]} work groups of {SIDE} x {SIDE}")
    with gpgpu.init() as ctx:  # no input texture: the kernel makes its own boards
        boards = [ctx.texture(cells * np.uint8(255)),
                  ctx.texture(width=width, height=height, channels=1, dtype="uint8")]
        print(f"boards: {boards[0].format}, {boards[0].dtype}, {boards[0].channels} channel")
        kernel = ctx.compute(LIFE)
        kernel.set(size=(width, height))
        for generation in range(generations):
            kernel.run(groups=groups, board=boards[generation % 2],
                       next=boards[1 - generation % 2])
        result = boards[generations % 2].download()
    expected = cells
    for _ in range(generations):
        expected = step(expected)
    wrong = np.count_nonzero(result != expected * np.uint8(255))
    print(f"alive: {np.count_nonzero(result)} on the GPU, {np.count_nonzero(expected)} on the CPU "
          f"({wrong} of {result.size} cells differ)")
    print("PASS" if wrong == 0 else "FAIL")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    given = sys.argv[1:] + ["100", "250", "130"][len(sys.argv) - 1:]
    try:
        generations, width, height = (int(value) for value in given[:3])
        if len(given) > 3 or not (0 < generations and 2 < width <= 16384 and
                                  2 < height <= 16384):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: life_image.py [generations [width [height]]]\n")
        sys.exit(2)
    try:
        sys.exit(main(generations, width, height))
    except gpgpu.GpgpuError as error:  # no context, or a GL without compute shaders
        print(f"FAIL: {error}")
        sys.exit(1)
