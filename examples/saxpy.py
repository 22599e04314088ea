#!/usr/bin/env python3
"""saxpy.py: y = alpha * x + y on the GPU with numpy and the gpgpu package alone, checked by numpy.

Two textures from numpy arrays, an elementwise kernel of one line, one call that makes the result's
texture, and the result back as an array, compared with the same sum done by numpy.

    python3 saxpy.py [width [height [alpha]]]          defaults: 1024 1024 2.5

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL, 2 for a bad command line.
"""

import os
import sys

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)

def main(width, height, alpha):
    index = np.arange(4 * width * height).reshape(height, width, 4)
    xs = ((index % 1000) * 0.5 - 250.0).astype(np.float32)  # a swapped row or channel shows
    ys = (((index * 7) % 977) * 0.25).astype(np.float32)
    print(f"saxpy.py: y = {alpha:g} * x + y over {width} x {height} texels ({xs.size} floats)")
    with gpgpu.init(width=width, height=height) as ctx:
        saxpy = ctx.elementwise("vec4 x, vec4 y, uniform float alpha", "vec4 z",
                                "z = alpha * x + y")
        result = saxpy(ctx.texture(xs), ctx.texture(ys), alpha=alpha).download()
    # The GPU may fuse the multiply and the add, rounding once where numpy rounds twice.
    difference = abs(result - (np.float32(alpha) * xs.astype(np.float64) + ys))
    tolerance = 4 * np.finfo(np.float32).eps * (abs(alpha * xs) + abs(ys)) + 1e-38
    wrong = np.count_nonzero(~(difference <= tolerance))
    print(f"largest difference from the CPU: {np.nanmax(difference):g} "
          f"({wrong} of {xs.size} floats out of tolerance)")  # NaN counts as wrong
    print("PASS" if wrong == 0 else "FAIL")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    given = sys.argv[1:] + ["1024", "1024", "2.5"][len(sys.argv) - 1:]
    try:
        width, height, alpha = int(given[0]), int(given[1]), float(given[2])
        if len(given) > 3 or not (0 < width <= 16384 and 0 < height <= 16384) or \
                not np.isfinite(alpha):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: saxpy.py [width [height [alpha]]]\n")
        sys.exit(2)
    try:
        sys.exit(main(width, height, alpha))
    except gpgpu.GpgpuError as error:  # no context, or a GL the library cannot work with
        print(f"FAIL: {error}")
        sys.exit(1)
