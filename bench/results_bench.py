#!/usr/bin/env python3
"""results_bench.py: results off the GPU against what they stand in for.

    results_bench.py [--rounds N] [--library PATH]

Measured, side by side in one process on the EGL way, each contender timed on its own in turns:

- the sum of a 2048 x 2048 texture (Texture.sum(), which returns with the result) against one
  kernel pass that reads every texel and writes a texture of the same size, waited for with
  ctx.finish(): target, the sum in at most 2 x the pass's time;
- a 256-bin histogram of a 2048 x 2048 channel (Texture.histogram()) against numpy.histogram of
  the same values already on the host (for information: no target);
- a loop of heat steps on a 512 x 512 plate, each followed by a readback of the plate: blocking
  (download() after each step) against overlapped (download_async() after each step, the one
  before collected then, so the GL copies one plate while the host takes the last): target, the
  overlapped loop at least no slower.

A round times each contender once, alternating which goes first; the tables give the median over
the rounds of each contender's time and of the ratio within a round. Exits 0 when every
measurement ran (whether or not a target was met); targets print as met or MISSED.
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

COPY = """
uniform sampler2D x;
void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st); }
"""

HEAT = """
uniform sampler2D field;
uniform vec2 size;
void main() {
    vec2 at = gl_TexCoord[0].st, texel = 1.0 / size;
    gl_FragColor = 0.25 * ((texture2D(field, at - vec2(texel.x, 0.0)) +
                            texture2D(field, at + vec2(texel.x, 0.0))) +
                           (texture2D(field, at - vec2(0.0, texel.y)) +
                            texture2D(field, at + vec2(0.0, texel.y))));
}
"""


def timed(work):
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def pairing(rounds, first, second):
    """Median times of both and the median ratio second / first over rounds taken in turns."""
    a, b, ratios = [], [], []
    for i in range(rounds):
        if i % 2:
            tb, ta = timed(second), timed(first)
        else:
            ta, tb = timed(first), timed(second)
        a.append(ta)
        b.append(tb)
        ratios.append(tb / ta)
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--library")
    options = parser.parse_args()
    os.environ.pop("DISPLAY", None)
    os.environ.setdefault("GPGPU_CONTEXT", "egl")
    import gpgpu
    if options.library:
        gpgpu.load(options.library)
    rng = np.random.default_rng(5)
    n = 2048
    with gpgpu.init(width=4, height=4) as ctx:
        values = rng.random((n, n, 4), dtype=np.float32)
        source, target = ctx.texture(values), ctx.texture(width=n, height=n)
        copy = ctx.kernel(COPY)

        def one_pass():
            copy.run(target, x=source)
            ctx.finish()

        one_pass()
        source.sum()
        pass_s, sum_s, ratio = pairing(options.rounds, one_pass, source.sum)
        print(f"results_bench on {ctx!r}")
        print(f"\n{'2048 x 2048':24} {'median ms':>10}")
        print(f"{'one kernel pass':24} {pass_s * 1e3:10.2f}")
        print(f"{'Texture.sum()':24} {sum_s * 1e3:10.2f}   sum / pass {ratio:.2f} "
              f"(target at most 2: {'met' if ratio <= 2 else 'MISSED'})")

        channel = values[:, :, 0].copy()
        source.histogram(256, (0.0, 1.0))
        numpy_s, ours_s, ratio = pairing(
            options.rounds, lambda: np.histogram(channel, 256, (0.0, 1.0)),
            lambda: source.histogram(256, (0.0, 1.0)))
        print(f"{'numpy.histogram, 256':24} {numpy_s * 1e3:10.2f}")
        print(f"{'Texture.histogram, 256':24} {ours_s * 1e3:10.2f}   ours / numpy's {ratio:.2f} "
              f"(for information)")
        source.delete()
        target.delete()

        side, steps = 512, 20
        plate = rng.random((side, side, 4), dtype=np.float32)
        fields = [ctx.texture(plate), ctx.texture(plate)]
        heat = ctx.kernel(HEAT)
        heat.set(size=(float(side), float(side)))
        out = [np.empty((side, side, 4), np.float32) for _ in range(2)]

        def blocking():
            for s in range(steps):
                heat.run(fields[(s + 1) % 2], field=fields[s % 2])
                fields[(s + 1) % 2].download(out=out[s % 2])

        def overlapped():
            pending = None
            for s in range(steps):
                heat.run(fields[(s + 1) % 2], field=fields[s % 2])
                started = fields[(s + 1) % 2].download_async()
                if pending is not None:
                    pending.result(out=out[s % 2])
                pending = started
            pending.result(out=out[steps % 2])

        blocking()
        overlapped()
        block_s, over_s, ratio = pairing(options.rounds, blocking, overlapped)
        print(f"\n{f'{steps} heat steps, {side}²':24} {'median ms':>10}")
        print(f"{'readback blocking':24} {block_s * 1e3:10.2f}")
        print(f"{'readback overlapped':24} {over_s * 1e3:10.2f}   overlapped / blocking "
              f"{ratio:.2f} (target at most 1: {'met' if ratio <= 1 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
