#!/usr/bin/env python3
"""heat_converge.py: the heat plate run until it settles, in one call.

The plate of heat.py (edges held at fixed temperatures, each inner temperature replaced by the
mean of its four neighbours each step), run not for a set number of steps but until the largest
change a step makes anywhere on the plate is at most a tolerance. Kernel.iterate() runs the steps
between two textures and, every EVERY steps, finds the largest change of the last step on the GPU,
so the host reads back one small reduction a test and never the plate, and makes one call for all
the steps. The settled plate is checked against the same steps in numpy.

    python3 heat_converge.py [tolerance [width [height [most steps]]]]
                                                  defaults: 1e-5 64 64 100000

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL (a wrong plate, or no convergence within the steps allowed), 2 for a bad command line.
"""

import os
import sys
import time

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)
from heat import initial_field, steps_on_cpu  # noqa: E402  (the plate of heat.py, beside this)

# One step, as heat.py's.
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

EVERY = 10  # the steps between two tests of the change: a test costs about a step or two


def main(tolerance, width, height, most):
    print(f"heat_converge.py: a {width} x {height} plate until no texel changes by "
          f"{tolerance:g} in a step (at most {most} steps)")
    initial = initial_field(width, height)
    field = np.zeros((height, width, 4), np.float32)  # RGBA texels, the temperature in red
    field[..., 0] = initial
    try:
        with gpgpu.init(width=width, height=height) as ctx:
            step = ctx.kernel(STEP)
            source, target = ctx.texture(field), ctx.texture(field)
            start = time.perf_counter()
            settled, steps = step.iterate(source, target, through="field", until=tolerance,
                                          every=EVERY, most=most,
                                          size=(float(width), float(height)))
            plate = settled.download()
            gpu_ms = (time.perf_counter() - start) * 1e3
    except gpgpu.GpgpuError as error:
        print(f"FAIL: {error}")
        return 1
    start = time.perf_counter()
    expected, cpu_change = steps_on_cpu(initial, steps)
    cpu_ms = (time.perf_counter() - start) * 1e3
    # As in heat.py: a step never widens a difference and adds a few roundings of values at
    # most 1; a wrong neighbour, a wrong step count or a wrong reduction is off by far more. The
    # GPU's change and the CPU's differ by as little.
    slack = 4.0 * float(np.finfo(np.float32).eps) * steps
    if steps == most and not cpu_change <= tolerance + 2 * slack:
        print(f"FAIL: the plate still changed by {cpu_change:g} after {most} steps")
        return 1
    print(f"settled after {steps} steps: the last changed no texel by more than {tolerance:g}")
    print(f"GPU steps, a test every {EVERY} steps: {gpu_ms:8.2f} ms "
          f"({gpu_ms / steps:.3f} ms a step)")
    print(f"numpy reference                   : {cpu_ms:8.2f} ms")

    difference = np.abs(plate[..., 0].astype(np.float64) - expected)
    worst = float(np.nan if np.isnan(difference).any() else difference.max())
    # The steps end at the first test that finds the change within the tolerance: EVERY steps
    # before, the plate had not settled.
    earlier_change = steps_on_cpu(initial, steps - EVERY)[1] if steps >= EVERY else np.inf
    print(f"largest difference from the CPU: {worst:g} (tolerance {slack:g}); the last step's "
          f"largest change on the CPU {cpu_change:g}, {EVERY} steps before {earlier_change:g}")
    passed = worst <= slack and cpu_change <= tolerance + 2 * slack and \
        (steps == most or steps % EVERY == 0) and not earlier_change <= tolerance - 2 * slack
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    try:
        arguments = sys.argv[1:]
        if len(arguments) > 4:
            raise ValueError
        tolerance = float(arguments[0]) if arguments else 1e-5
        sizes = [int(a) for a in arguments[1:]]
        width, height, most = sizes + [64, 64, 100000][len(sizes):]
        if not (tolerance > 0 and np.isfinite(tolerance)) or most < 1 or \
                not (3 <= width <= 16384 and 3 <= height <= 16384):
            raise ValueError  # at least three texels a side, so that the plate has an inside
    except ValueError:
        sys.stderr.write("usage: heat_converge.py [tolerance [width [height [most steps]]]]\n")
        sys.exit(2)
    sys.exit(main(tolerance, width, height, most))
