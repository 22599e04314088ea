#!/usr/bin/env python3
"""scan_bench.py: prefix scans and compaction against one copy pass of the same texture.

    scan_bench.py [--rounds N] [--library PATH]

Measured side by side in one process on the EGL way, in turns, each waited for with ctx.finish():

- one kernel pass that copies a 2048 x 2048 GL_R32F texture into another;
- Texture.cumsum(out=...) of the same texture (the fragment path's log-step passes): target, at
  most 3 x the copy pass;
- Texture.compress() of it by a mask keeping half the texels: target, at most 4 x the copy pass;
- Texture.sort() of 2^20 uint32 keys (1024 x 1024, uploaded anew before each sort, the upload's
  own median taken off) against one copy pass of a 1024 x 1024 R32F texture: target, at most 40 x;
  numpy.sort of the same keys for information;
- the sort's growth from 2^16 to 2^24 keys, against the copy pass of each size and numpy.sort (a
  GL with compute shaders takes the radix sort, whose cost a key stays flat; run with
  MESA_GL_VERSION_OVERRIDE=4.2 for the fragment path's network, n log^2 n, and --largest-sort 20);
- the scan's growth from 2^16 to 2^24 texels (256^2 to 4096^2), its time per texel.

A round times each contender once, changing which goes first; the tables give medians over the
rounds of the times and of the ratio within a round. Exits 0 when every measurement ran; targets
print as met or MISSED.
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
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--library")
    parser.add_argument("--largest-sort", type=int, default=24,
                        help="log2 of the most keys of the sort's growth (even, 16 to 24)")
    options = parser.parse_args()
    os.environ.pop("DISPLAY", None)
    os.environ.setdefault("GPGPU_CONTEXT", "egl")
    import gpgpu
    if options.library:
        gpgpu.load(options.library)
    rng = np.random.default_rng(34)
    n = 2048
    with gpgpu.init(width=4, height=4) as ctx:
        values = rng.random((n, n), dtype=np.float32)
        source, target = ctx.texture(values), ctx.texture(width=n, height=n, channels=1)
        mask = ctx.texture((values < 0.5).astype(np.float32))
        copy = ctx.kernel(COPY)

        def one_pass():
            copy.run(target, x=source)
            ctx.finish()

        def scan():
            source.cumsum(out=target)
            ctx.finish()

        def compress():
            out, _ = source.compress(mask)
            ctx.finish()
            out.release()

        one_pass(), scan(), compress()
        print(f"scan_bench on {ctx!r}")
        print(f"\n{'2048 x 2048 GL_R32F':24} {'median ms':>10}")
        pass_s, scan_s, ratio = pairing(options.rounds, one_pass, scan)
        print(f"{'one copy pass':24} {pass_s * 1e3:10.2f}")
        print(f"{'Texture.cumsum()':24} {scan_s * 1e3:10.2f}   scan / pass {ratio:.2f} "
              f"(target at most 3: {'met' if ratio <= 3 else 'MISSED'})")
        pass_s, compress_s, ratio = pairing(options.rounds, one_pass, compress)
        print(f"{'Texture.compress()':24} {compress_s * 1e3:10.2f}   compress / pass {ratio:.2f} "
              f"(target at most 4: {'met' if ratio <= 4 else 'MISSED'})")
        for t in (source, target, mask):
            t.release()

        side = 1024  # 2^20 keys
        keys = rng.integers(0, 2**32, (side, side), dtype=np.uint32)
        sorted_keys, copied = ctx.texture(keys), ctx.texture(keys)
        copy_u = ctx.kernel(COPY)
        plain = ctx.texture(width=side, height=side, channels=1)
        floats = ctx.texture(keys.astype(np.float32))

        def copy_keys():
            copy_u.run(plain, x=floats)
            ctx.finish()

        def sort():
            sorted_keys.upload(keys)  # the same unsorted keys each time; timed with the sort
            sorted_keys.sort()
            ctx.finish()

        def upload_only():
            copied.upload(keys)
            ctx.finish()

        copy_keys(), sort()
        pass_s, sort_s, ratio = pairing(max(3, options.rounds // 3), copy_keys, sort)
        upload_s = statistics.median(timed(upload_only) for _ in range(5))
        numpy_s = statistics.median(timed(lambda: np.sort(keys, axis=None)) for _ in range(5))
        print(f"\n{'2^20 uint32 keys':24} {'median ms':>10}")
        print(f"{'one copy pass (R32F)':24} {pass_s * 1e3:10.2f}")
        print(f"{'upload + Texture.sort()':24} {sort_s * 1e3:10.2f}   sort / pass "
              f"{(sort_s - upload_s) / pass_s:.1f} after the upload's {upload_s * 1e3:.2f} ms "
              f"(target at most 40: {'met' if (sort_s - upload_s) / pass_s <= 40 else 'MISSED'})")
        print(f"{'numpy.sort':24} {numpy_s * 1e3:10.2f}   (for information)")
        for t in (sorted_keys, copied, plain, floats):
            t.release()

        print(f"\n{'sort, uint32 keys':24} {'median ms':>10} {'ns a key':>9} {'x pass':>7} "
              f"{'numpy ms':>9}")
        for bits in range(16, options.largest_sort + 1, 2):
            side = 1 << (bits // 2)
            keys = rng.integers(0, 2**32, (side, side), dtype=np.uint32)
            sorted_keys, copied = ctx.texture(keys), ctx.texture(keys)
            plain = ctx.texture(width=side, height=side, channels=1)
            floats = ctx.texture(keys.astype(np.float32))
            copy_keys(), sort()
            pass_s, sort_s, ratio = pairing(max(3, options.rounds // 3), copy_keys, sort)
            upload_s = statistics.median(timed(upload_only) for _ in range(3))
            numpy_s = statistics.median(timed(lambda: np.sort(keys, axis=None)) for _ in range(3))
            print(f"{f'2^{bits}':24} {(sort_s - upload_s) * 1e3:10.2f} "
                  f"{(sort_s - upload_s) * 1e9 / keys.size:9.2f} {(sort_s - upload_s) / pass_s:7.1f} "
                  f"{numpy_s * 1e3:9.2f}")
            for t in (sorted_keys, copied, plain, floats):
                t.release()

        print(f"\n{'cumsum, texels':24} {'median ms':>10} {'ns a texel':>11}")
        for side in (256, 512, 1024, 2048, 4096):
            t = ctx.texture(rng.random((side, side), dtype=np.float32))

            def one():
                t.cumsum(out=t)
                ctx.finish()

            one()
            median = statistics.median(timed(one) for _ in range(max(3, options.rounds // 3)))
            print(f"{f'2^{int(np.log2(side * side))}':24} {median * 1e3:10.2f} "
                  f"{median * 1e9 / (side * side):11.2f}")
            t.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
