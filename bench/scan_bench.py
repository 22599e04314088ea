#!/usr/bin/env python3
"""scan_bench.py: prefix scans and compaction against one copy pass of the same texture.

    scan_bench.py [--rounds N] [--library PATH] [--no-sort]

Measured side by side in one process on the EGL way, in turns, each waited for with ctx.finish(),
on the path the library takes on this GL (named in the first line; MESA_GL_VERSION_OVERRIDE=
4.2COMPAT pins the fragment path on llvmpipe):

- one kernel pass that copies a 2048 x 2048 GL_R32F texture into another;
- Texture.cumsum(out=...) of the same texture: target, at most 3 x the copy pass;
- Texture.compress(mask, out=...) of it by a mask keeping half the texels: target, at most 4 x
  the copy pass; and Texture.compress(mask), which makes a new texture each time, for
  information (the new texture's first writes fault its pages in);
- Texture.sort() of 2^20 uint32 keys (1024 x 1024, uploaded anew before each sort, the upload's
  own median taken off) against one copy pass of a 1024 x 1024 R32F texture: target, at most 40 x;
  numpy.sort of the same keys for information (this and the sort's growth left out with --no-sort);
- the sort's growth from 2^16 to 2^24 keys, against the copy pass of each size and numpy.sort (a
  GL with compute shaders takes the radix sort, whose cost a key stays flat; run with
  MESA_GL_VERSION_OVERRIDE=4.2COMPAT for the fragment path's network, n log^2 n, and --largest-sort 20);
- how the scan and the compaction grow from 2^16 to 2^24 texels (256^2 to 4096^2): each size's
  copy pass, the time per texel and the ratio to the copy pass.

Each result is checked first: the scan against numpy's float64 cumsum within the header's bound,
the compaction against x[mask]. A round times each contender once, changing which goes first; the
tables give medians over the rounds of the times and of the ratio within a round. Exits 0 when
every measurement ran; targets print as met or MISSED.
"""

import argparse
import ctypes
import math
import os
import statistics
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, HERE)

from sidebyside import load, pairing, timed, verdict  # noqa: E402

COPY = """
uniform sampler2D x;
void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st); }
"""


def on_compute(gpgpu):
    """Whether the library's scans take the compute path here: GL 4.3 as the GLEW it loaded
    tells it (the rule gpgpu-info reports)."""
    library = ctypes.CDLL(gpgpu._library.loaded().path)
    library.glewIsSupported.restype = ctypes.c_ubyte
    return bool(library.glewIsSupported(b"GL_VERSION_4_3"))


def sum_depth(n, compute):
    """The header's L for a float sum of n texels: the most additions a texel goes through."""
    bits = max(1, math.ceil(math.log2(n)))
    if not compute:
        return bits if n <= 8 else 4 * ((bits + 2) // 3) - 1
    if n <= 32:
        return bits
    return 6 * ((bits + 4) // 5) - 1


def check(ctx, values, mask, compute):
    """The scan within the header's bound of numpy's float64 cumsum, the compaction x[mask]."""
    source = ctx.texture(values)
    keep = ctx.texture(mask.astype(np.float32))
    sums = source.cumsum().download().ravel().astype(np.float64)
    flat = values.ravel().astype(np.float64)
    bound = sum_depth(flat.size, compute) * 2.0**-24 * np.cumsum(np.abs(flat))
    worst = np.max(np.abs(sums - np.cumsum(flat)) - bound)
    if worst > 0:
        raise SystemExit(f"scan_bench.py: cumsum beyond the header's bound by {worst}")
    out, count = source.compress(keep)
    if not np.array_equal(out.download().ravel()[:count], values.ravel()[mask.ravel()]):
        raise SystemExit("scan_bench.py: compress is not x[mask]")
    for t in (source, keep, out):
        t.release()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--library")
    parser.add_argument("--largest-sort", type=int, default=24,
                        help="log2 of the most keys of the sort's growth (even, 16 to 24)")
    parser.add_argument("--no-sort", action="store_true",
                        help="leave out the sort and its growth: the scan and the compaction only")
    options = parser.parse_args()
    os.environ.pop("DISPLAY", None)
    os.environ.setdefault("GPGPU_CONTEXT", "egl")
    import gpgpu
    if options.library:
        gpgpu.load(options.library)
    rng = np.random.default_rng(34)
    n = 2048
    with gpgpu.init(width=4, height=4) as ctx:
        compute = on_compute(gpgpu)
        values = rng.random((n, n), dtype=np.float32)
        check(ctx, values, values < 0.5, compute)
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
            source.compress(mask, out=target)
            ctx.finish()

        def compress_new():
            out, _ = source.compress(mask)
            ctx.finish()
            out.release()

        one_pass(), scan(), compress(), compress_new()
        path = "compute path" if compute else "fragment path"
        print(f"scan_bench on {ctx!r}, the {path}; {load()}")
        print(f"\n{'2048 x 2048 GL_R32F':24} {'median ms':>10}")
        pass_s, scan_s, ratio = pairing(options.rounds, one_pass, scan)
        print(f"{'one copy pass':24} {pass_s * 1e3:10.2f}")
        print(f"{'Texture.cumsum()':24} {scan_s * 1e3:10.2f}   scan / pass {ratio:.2f} "
              f"(target at most 3: {verdict(ratio, 3)})")
        pass_s, compress_s, ratio = pairing(options.rounds, one_pass, compress)
        print(f"{'Texture.compress(out=)':24} {compress_s * 1e3:10.2f}   compress / pass "
              f"{ratio:.2f} (target at most 4: {verdict(ratio, 4)})")
        pass_s, compress_s, ratio = pairing(options.rounds, one_pass, compress_new)
        print(f"{'Texture.compress()':24} {compress_s * 1e3:10.2f}   compress / pass "
              f"{ratio:.2f} (a new texture each time: for information)")
        for t in (source, target, mask):
            t.release()

        if not options.no_sort:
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
                  f"(target at most 40: {verdict((sort_s - upload_s) / pass_s, 40)})")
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

        print(f"\n{'texels':8} {'copy ms':>8} {'cumsum ms':>10} {'ns a texel':>11} "
              f"{'/ pass':>7} {'compress ms':>12} {'ns a texel':>11} {'/ pass':>7}")
        for side in (256, 512, 1024, 2048, 4096):
            values = rng.random((side, side), dtype=np.float32)
            t, out = ctx.texture(values), ctx.texture(width=side, height=side, channels=1)
            keep = ctx.texture((values < 0.5).astype(np.float32))
            grown_copy = ctx.kernel(COPY)

            def copy_one():
                grown_copy.run(out, x=t)
                ctx.finish()

            def scan_one():
                t.cumsum(out=out)
                ctx.finish()

            def compress_one():
                t.compress(keep, out=out)
                ctx.finish()

            copy_one(), scan_one(), compress_one()
            rounds = max(3, options.rounds // 3)
            pass_s, scan_s, scan_ratio = pairing(rounds, copy_one, scan_one)
            _, compress_s, compress_ratio = pairing(rounds, copy_one, compress_one)
            texels = side * side
            print(f"{f'2^{int(np.log2(texels))}':8} {pass_s * 1e3:8.2f} {scan_s * 1e3:10.2f} "
                  f"{scan_s * 1e9 / texels:11.2f} {scan_ratio:7.2f} {compress_s * 1e3:12.2f} "
                  f"{compress_s * 1e9 / texels:11.2f} {compress_ratio:7.2f}")
            for r in (t, out, keep):
                r.release()
    return 0


if __name__ == "__main__":
    sys.exit(main())
