#!/usr/bin/env python3
"""saxpy.py: y = alpha * x + y on the GPU with numpy and the gpgpu package alone, checked by numpy.

Two textures from numpy arrays, a kernel of four lines of GLSL, one run into a third texture, and
the result back as an array, compared with the same sum done by numpy.

    python3 saxpy.py [width [height [alpha]]]          defaults: 1024 1024 2.5

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL, 2 for a bad command line.
"""

import os
import sys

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


def main(width=1024, height=1024, alpha=2.5):
    index = np.arange(4 * width * height).reshape(height, width, 4)
    xs = ((index % 1000) * 0.5 - 250.0).astype(np.float32)  # a swapped row or channel shows
    ys = (((index * 7) % 977) * 0.25).astype(np.float32)
    print(f"saxpy.py: y = {alpha:g} * x + y over {width} x {height} texels ({xs.size} floats)")
    try:
        with gpgpu.init(width=width, height=height) as ctx:
            x, y, out = ctx.texture(xs), ctx.texture(ys), ctx.texture(width=width, height=height)
            saxpy = ctx.kernel(SAXPY)
            saxpy.run(out, x=x, y=y, alpha=alpha)
            result = out.download()
            seconds = saxpy.gpu_seconds
    except gpgpu.GpgpuError as error:
        print(f"FAIL: {error}")
        return 1
    # The GPU may fuse the multiply and the add, rounding once where numpy rounds twice.
    expected = np.float32(alpha) * xs.astype(np.float64) + ys
    tolerance = 4 * np.finfo(np.float32).eps * (abs(alpha * xs) + abs(ys)) + 1e-38
    wrong = np.count_nonzero(~(abs(result - expected) <= tolerance))  # NaN counts as wrong
    if seconds is not None:
        print(f"GPU pass: {seconds * 1e3:.2f} ms")
    print(f"largest difference from the CPU: {np.nanmax(abs(result - expected)):g} "
          f"({wrong} of {xs.size} floats out of tolerance)")
    print("PASS" if wrong == 0 else "FAIL")
    return 0 if wrong == 0 else 1


if __name__ == "__main__":
    try:
        sizes = [int(a) for a in sys.argv[1:3]] + [float(a) for a in sys.argv[3:4]]
        if len(sys.argv) > 4 or not all(0 < s <= 16384 for s in sizes[:2]) or \
                not np.isfinite(sizes[2:] or [0]).all():
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: saxpy.py [width [height [alpha]]]\n")
        sys.exit(2)
    sys.exit(main(*sizes))
