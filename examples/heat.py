#!/usr/bin/env python3
"""heat.py: an iterative kernel over two textures that trade places each step, with numpy and the
gpgpu package alone; the field is checked against numpy and written as a picture.

Heat spreads over a width x height plate whose edges are held at fixed temperatures: the top edge
is hot in the middle and cools towards the corners, the left edge likewise but half as hot, and
the other two stay cold, so the picture also shows which way up it is. Each step replaces every
inner temperature by the mean of its four neighbours (a Jacobi relaxation). One texture holds the
field that is read, the other receives the next one; after each step they trade places, since a
kernel may not write the texture it reads. The result is compared with the same steps in numpy
and written as a colour-mapped PNG (with zlib, from the standard library), as heat.cpp does.

    python3 heat.py [iterations [width [height [picture.png]]]]     defaults: 3000 256 256 heat.png

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL, 2 for a bad command line.
"""

import os
import struct
import sys
import time
import zlib

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)

# One step; only red carries the temperature. The edge texels keep their value, so the plate's
# fixed temperatures stay and no read falls outside it. gl_FragCoord.xy - 0.5 is the texel's index.
STEP = """
uniform sampler2D field;
uniform vec2 size;  // the plate in texels
void main() {
    vec2 at = gl_TexCoord[0].st, texel = 1.0 / size, index = gl_FragCoord.xy - 0.5;
    vec4 here = texture2D(field, at);
    if (any(lessThan(index, vec2(0.5))) || any(greaterThan(index, size - 1.5))) {
        gl_FragColor = here;
        return;
    }
    float left = texture2D(field, at - vec2(texel.x, 0.0)).r;
    float right = texture2D(field, at + vec2(texel.x, 0.0)).r;
    float below = texture2D(field, at - vec2(0.0, texel.y)).r;
    float above = texture2D(field, at + vec2(0.0, texel.y)).r;
    gl_FragColor = vec4(0.25 * ((left + right) + (below + above)), 0.0, 0.0, 1.0);
}
"""

# A perceptually ordered map from cold to hot: black, purple, red, orange, pale yellow.
STOPS = np.array([[0, 0, 4], [87, 16, 110], [188, 55, 84], [249, 142, 9], [252, 255, 164]],
                 np.float64)


def initial_field(width, height):
    """The plate before the first step, one temperature a texel: edges at their fixed
    temperatures, the inside cold. heat_converge.py and heat_dask.py start from it too."""
    field = np.zeros((height, width), np.float32)
    field[height - 1, :] = np.sin(np.float32(np.pi) * np.arange(width, dtype=np.float32)
                                  / np.float32(width - 1))
    up = np.arange(1, height - 1, dtype=np.float32) / np.float32(height - 1)
    field[1:height - 1, 0] = np.float32(0.5) * np.sin(np.float32(np.pi) * up)
    return field


def steps_on_cpu(field, steps):
    """The kernel's steps in numpy, float32, in the same order of additions: the field after
    them, and the largest change the last one made."""
    field, quarter, change = field.copy(), np.float32(0.25), np.float32(0)
    for done in range(1, steps + 1):
        inner = quarter * ((field[1:-1, :-2] + field[1:-1, 2:]) +
                           (field[:-2, 1:-1] + field[2:, 1:-1]))
        if done == steps:
            change = np.abs(inner - field[1:-1, 1:-1]).max()
        field[1:-1, 1:-1] = inner
    return field, float(change)


def write_picture(path, temperature):
    at = np.clip(temperature.astype(np.float64), 0.0, 1.0) * 4.0
    low = np.minimum(at.astype(int), 3)
    blend = (at - low)[..., None]
    rgb = np.rint(STOPS[low] + (STOPS[low + 1] - STOPS[low]) * blend).astype(np.uint8)
    rows = rgb[::-1]  # texel row 0 is the bottom of the plate; a PNG starts at the top
    raw = b"".join(b"\0" + row.tobytes() for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    height, width = temperature.shape
    with open(path, "wb") as picture:
        picture.write(b"\x89PNG\r\n\x1a\n" +
                      chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                      chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def main(iterations, width, height, picture):
    print(f"heat.py: {iterations} Jacobi steps on a {width} x {height} plate")
    initial = initial_field(width, height)
    field = np.zeros((height, width, 4), np.float32)  # RGBA texels, the temperature in red
    field[..., 0] = initial
    try:
        with gpgpu.init(width=width, height=height) as ctx:
            step = ctx.kernel(STEP)
            step.set(size=(float(width), float(height)))
            source, target = ctx.texture(field), ctx.texture(field)
            start = time.perf_counter()
            for _ in range(iterations):
                step.run(target, field=source)
                source, target = target, source
            result = source.download()  # waits for the last step
            gpu_ms = (time.perf_counter() - start) * 1e3
    except gpgpu.GpgpuError as error:
        print(f"FAIL: {error}")
        return 1
    start = time.perf_counter()
    expected, _ = steps_on_cpu(initial, iterations)
    cpu_ms = (time.perf_counter() - start) * 1e3

    # A step takes a mean, which never widens a difference already there, and adds a few
    # roundings of a value no larger than 1; a wrong neighbour is off by far more.
    tolerance = 4.0 * float(np.finfo(np.float32).eps) * iterations
    difference = np.abs(result[..., 0].astype(np.float64) - expected)
    largest = float(np.nan if np.isnan(difference).any() else difference.max())
    passed = largest <= tolerance
    print(f"GPU steps and readback: {gpu_ms:8.2f} ms ({gpu_ms / iterations:.3f} ms a step)")
    print(f"numpy reference       : {cpu_ms:8.2f} ms")
    print(f"largest difference from the CPU: {largest:g} (tolerance {tolerance:g})")
    write_picture(picture, result[..., 0])
    print(f"picture: {os.path.abspath(picture)} ({width} x {height}; black = 0, pale yellow = 1; "
          f"hot edge at the top, warm one at the left)")
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    try:
        arguments = sys.argv[1:]
        if len(arguments) > 4:
            raise ValueError
        counts = [int(a) for a in arguments[:3]]
        iterations, width, height = counts + [3000, 256, 256][len(counts):]
        if iterations < 1 or not (3 <= width <= 16384 and 3 <= height <= 16384):
            raise ValueError  # at least three texels a side, so that the plate has an inside
    except ValueError:
        sys.stderr.write("usage: heat.py [iterations [width [height [picture.png]]]]\n")
        sys.exit(2)
    sys.exit(main(iterations, width, height, arguments[3] if len(arguments) > 3 else "heat.png"))
