#!/usr/bin/env python3
"""life.py: Conway's Game of Life on the GPU, one byte a cell, checked against numpy.

The board is a one-channel GL_R8 texture (a numpy uint8 array of shape (h, w), 0 dead and 255
alive): a quarter of the bytes an RGBA float board would take, and read exactly, as a kernel sees
n / 255. Each generation is one run from one texture into the other, on a board that wraps round
at its edges; the last board comes back as a uint8 array and must equal numpy's.

    python3 life.py [generations [width [height]]]          defaults: 100 256 256

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL, 2 for a bad command line.
"""

import os
import sys

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)

# texelFetch takes integer texel positions, so that a neighbour's index wraps exactly.
LIFE = """
#version 130
uniform sampler2D board;
out vec4 next;
void main() {
    ivec2 size = textureSize(board, 0), at = ivec2(gl_FragCoord.xy);
    int neighbours = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0)
                neighbours += int(texelFetch(board, (at + ivec2(dx, dy) + size) % size, 0).r > 0.5);
    bool alive = texelFetch(board, at, 0).r > 0.5;
    next = vec4(neighbours == 3 || (alive && neighbours == 2) ? 1.0 : 0.0);
}
"""


def step(board):
    """One generation on the CPU, on a board of 0 and 1 that wraps round."""
    neighbours = sum(np.roll(np.roll(board, dy, 0), dx, 1)
                     for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dx, dy) != (0, 0))
    return ((neighbours == 3) | ((board == 1) & (neighbours == 2))).astype(np.uint8)


def main(generations, width, height):
    rng = np.random.default_rng(2026)
    cells = (rng.random((height, width)) < 0.3).astype(np.uint8)
    print(f"life.py: {generations} generations of a {width} x {height} board, one byte a cell")
    with gpgpu.init(width=width, height=height) as ctx:
        boards = [ctx.texture(cells * np.uint8(255)),
                  ctx.texture(width=width, height=height, channels=1, dtype="uint8")]
        print(f"boards: {boards[0].format}, {boards[0].dtype}, {boards[0].channels} channel")
        kernel = ctx.kernel(LIFE)
        for generation in range(generations):
            kernel.run(boards[1 - generation % 2], board=boards[generation % 2])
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
    given = sys.argv[1:] + ["100", "256", "256"][len(sys.argv) - 1:]
    try:
        generations, width, height = (int(value) for value in given[:3])
        if len(given) > 3 or not (0 < generations and 2 < width <= 16384 and
                                  2 < height <= 16384):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: life.py [generations [width [height]]]\n")
        sys.exit(2)
    try:
        sys.exit(main(generations, width, height))
    except gpgpu.GpgpuError as error:  # no context, or a GL the library cannot work with
        print(f"FAIL: {error}")
        sys.exit(1)
