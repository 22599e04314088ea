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

- the sum and the maximum of a 2048 x 2048 float RGBA texture and a 256-bin histogram of a 2048 x
  2048 one-byte texture (GL_R8, whose 256 bins over (0, 1) are one a byte value), three ways:
  the package's Texture.sum(), .max() and .histogram(); ModernGL's compute shaders as a user
  would write them for speed (each workgroup folds a tile in registers, then in shared memory,
  into one partial a workgroup, which the host adds up or takes the largest of; the histogram
  bins each byte directly, counts a tile's texels with atomicAdd into shared counters and adds
  those to a storage buffer with atomicAdd); and download() followed by numpy. Each way's first
  answer is checked against the texels on the host (the maxima and counts equal, the sums within
  float32's rounding), and timed with its result on the host (for information: no target).

A round times each contender once, changing which goes first; the tables give the median over
the rounds of each contender's time and of the ratio within a round. ModernGL runs in a process
of its own (its context would take this thread's), which times its own work and answers one
request a line. Exits 0 when every measurement ran (whether or not a target was met); targets
print as met or MISSED.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))
sys.path.insert(0, HERE)

from sidebyside import load, pairing, verdict  # noqa: E402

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


# The texels of the three-way comparison, made alike in both processes.
SIDE = 2048


def texels():
    return np.random.default_rng(5).random((SIDE, SIDE, 4), dtype=np.float32)


def bytes_of_texels():
    return np.random.default_rng(6).integers(0, 256, (SIDE, SIDE), dtype=np.uint8)


# ModernGL's compute shaders. A reduction's workgroup of LOCAL x LOCAL invocations covers a tile
# of REDUCE_TILE² texels, each invocation folding the texels LOCAL apart in its registers (side by
# side invocations read side by side texels), then the workgroup in shared memory; the histogram's
# workgroup counts a tile of HISTOGRAM_TILE² bytes. These tiles were the fastest on llvmpipe of
# 32 to 256 texels a side and 4 to 16 invocations.
LOCAL, REDUCE_TILE, HISTOGRAM_TILE = 8, 128, 256

REDUCE = """
#version 430
layout(local_size_x = LOCAL, local_size_y = LOCAL) in;
uniform sampler2D x;
layout(std430, binding = 0) writeonly buffer Partials { vec4 partial[]; };
shared vec4 folded[LOCAL * LOCAL];
vec4 fold(vec4 a, vec4 b) { return FOLD; }
void main() {
    ivec2 base = ivec2(gl_WorkGroupID.xy) * TILE + ivec2(gl_LocalInvocationID.xy);
    vec4 acc = texelFetch(x, base, 0);
    for (int j = 0; j < TILE / LOCAL; ++j)
        for (int i = (j == 0 ? 1 : 0); i < TILE / LOCAL; ++i)
            acc = fold(acc, texelFetch(x, base + ivec2(i, j) * LOCAL, 0));
    uint me = gl_LocalInvocationIndex;
    folded[me] = acc;
    barrier();
    for (uint half_ = uint(LOCAL * LOCAL / 2); half_ > 0u; half_ >>= 1) {
        if (me < half_) folded[me] = fold(folded[me], folded[me + half_]);
        barrier();
    }
    if (me == 0u) partial[gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x] = folded[0];
}
"""

HISTOGRAM = """
#version 430
layout(local_size_x = LOCAL, local_size_y = LOCAL) in;
uniform sampler2D x;   // GL_R8: a byte n reads n / 255, its bin n
layout(std430, binding = 0) buffer Counts { uint counts[256]; };
shared uint tile[256];
void main() {
    uint me = gl_LocalInvocationIndex;
    for (uint bin = me; bin < 256u; bin += uint(LOCAL * LOCAL)) tile[bin] = 0u;
    barrier();
    ivec2 base = ivec2(gl_WorkGroupID.xy) * TILE + ivec2(gl_LocalInvocationID.xy);
    for (int j = 0; j < TILE / LOCAL; ++j)
        for (int i = 0; i < TILE / LOCAL; ++i)
            atomicAdd(tile[uint(texelFetch(x, base + ivec2(i, j) * LOCAL, 0).r * 255.0 + 0.5)], 1u);
    barrier();
    for (uint bin = me; bin < 256u; bin += uint(LOCAL * LOCAL))
        if (tile[bin] != 0u) atomicAdd(counts[bin], tile[bin]);
}
"""


def moderngl_source(text, tile, fold=None):
    text = text.replace("LOCAL", str(LOCAL)).replace("TILE", str(tile))
    return text.replace("FOLD", fold) if fold else text


def serve_moderngl():
    """ModernGL's side: answers {"op": name} with {"seconds": s, "result": [...]}, the time of
    one run of it with its result on the host."""
    import moderngl
    ctx = moderngl.create_standalone_context(backend="egl", require=430)
    floats = ctx.texture((SIDE, SIDE), 4, texels(), dtype="f4")
    floats.filter = (moderngl.NEAREST, moderngl.NEAREST)
    bytes_ = ctx.texture((SIDE, SIDE), 1, bytes_of_texels(), dtype="f1")
    bytes_.filter = (moderngl.NEAREST, moderngl.NEAREST)
    groups = SIDE // REDUCE_TILE
    partials = ctx.buffer(reserve=groups * groups * 16)
    counts = ctx.buffer(reserve=256 * 4)
    sum_shader = ctx.compute_shader(moderngl_source(REDUCE, REDUCE_TILE, "a + b"))
    max_shader = ctx.compute_shader(moderngl_source(REDUCE, REDUCE_TILE, "max(a, b)"))
    histogram_shader = ctx.compute_shader(moderngl_source(HISTOGRAM, HISTOGRAM_TILE))

    def reduce(shader):
        floats.use(0)
        partials.bind_to_storage_buffer(0)
        shader.run(groups, groups)
        return np.frombuffer(partials.read(), np.float32).reshape(-1, 4)

    def histogram():
        counts.clear()
        bytes_.use(0)
        counts.bind_to_storage_buffer(0)
        histogram_shader.run(SIDE // HISTOGRAM_TILE, SIDE // HISTOGRAM_TILE)
        return np.frombuffer(counts.read(), np.uint32)

    work = {"sum": lambda: reduce(sum_shader).sum(axis=0, dtype=np.float64),
            "max": lambda: reduce(max_shader).max(axis=0),
            "histogram": histogram}
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        operation = work[json.loads(line)["op"]]
        ctx.finish()
        start = time.perf_counter()
        result = operation()
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "result": [float(v) for v in result]}), flush=True)


class ModernglSide:
    def __init__(self):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                         "--moderngl-server"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.answer()

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"results_bench.py: ModernGL's process ended (status "
                             f"{self.process.wait()})")
        return json.loads(line)

    def run(self, op):
        self.process.stdin.write(json.dumps({"op": op}) + "\n")
        self.process.stdin.flush()
        reply = self.answer()
        return reply["seconds"], np.array(reply["result"])

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def counts_of(histogram):
    """Texture.histogram()'s counts, whether it returns them alone or with the edges."""
    return histogram[0] if isinstance(histogram, tuple) else histogram


def three_ways(ctx, rounds):
    """Sum, maximum and a byte histogram: the package, ModernGL's compute shaders and download()
    then numpy, each checked and timed in turns."""
    values, bytes_ = texels(), bytes_of_texels()
    floats, small = ctx.texture(values), ctx.texture(bytes_)
    exact_sum = values.sum(axis=(0, 1), dtype=np.float64)
    magnitude = np.abs(values).sum(axis=(0, 1), dtype=np.float64)
    expected = {"sum": exact_sum, "max": values.max(axis=(0, 1)).astype(np.float64),
                "histogram": np.bincount(bytes_.ravel(), minlength=256)}
    ours = {"sum": floats.sum, "max": floats.max,
            "histogram": lambda: counts_of(small.histogram(256, (0.0, 1.0)))}
    host = {"sum": lambda: floats.download().sum(axis=(0, 1), dtype=np.float64),
            "max": lambda: floats.download().max(axis=(0, 1)),
            "histogram": lambda: np.bincount(small.download().ravel(), minlength=256)}
    moderngl_side = ModernglSide()

    def check(who, op, result):
        result = np.asarray(result, np.float64)
        if op == "sum":
            # float32 additions: within a few hundred roundings of the magnitudes' sum.
            right = bool(np.all(np.abs(result - exact_sum) <= 512 * 2.0**-24 * magnitude))
        else:
            right = np.array_equal(result, expected[op])
        if not right:
            raise SystemExit(f"results_bench.py: {who}'s {op} is {result.tolist()[:8]}, where the "
                             f"texels give {np.asarray(expected[op]).tolist()[:8]}")

    def timed_with_result(work):
        start = time.perf_counter()
        result = work()
        return time.perf_counter() - start, result

    print(f"\n{SIDE} x {SIDE}: the package, ModernGL's compute shaders, download() then numpy "
          f"(median ms)")
    print("| result | gpgpu | ModernGL compute | download + numpy | gpgpu / ModernGL | "
          "gpgpu / download + numpy |")
    print("|---|---|---|---|---|---|")
    for op, label in (("sum", "sum, float32 x 4"), ("max", "max, float32 x 4"),
                      ("histogram", "256-bin histogram, uint8 x 1")):
        ctx.finish()
        check("gpgpu", op, ours[op]())
        check("ModernGL", op, moderngl_side.run(op)[1])
        check("download + numpy", op, host[op]())
        times = {"gpgpu": [], "ModernGL": [], "numpy": []}
        contenders = [("gpgpu", lambda: timed_with_result(ours[op])),
                      ("ModernGL", lambda: moderngl_side.run(op)),
                      ("numpy", lambda: timed_with_result(host[op]))]
        for index in range(rounds):
            turn = index % 3
            for who, work in contenders[turn:] + contenders[:turn]:
                ctx.finish()
                times[who].append(work()[0])
        median = statistics.median
        to_moderngl = median(a / b for a, b in zip(times["gpgpu"], times["ModernGL"]))
        to_numpy = median(a / b for a, b in zip(times["gpgpu"], times["numpy"]))
        print(f"| {label} | {median(times['gpgpu']) * 1e3:.2f} | "
              f"{median(times['ModernGL']) * 1e3:.2f} | {median(times['numpy']) * 1e3:.2f} | "
              f"{to_moderngl:.2f} | {to_numpy:.2f} |")
    moderngl_side.close()
    floats.delete()
    small.delete()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--library")
    parser.add_argument("--moderngl-server", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    os.environ.pop("DISPLAY", None)
    os.environ.setdefault("GPGPU_CONTEXT", "egl")
    if options.moderngl_server:
        return serve_moderngl()
    try:
        import moderngl  # noqa: F401
    except ImportError:
        print("results_bench.py: ModernGL is missing (python3-moderngl); bash scripts/bench.sh "
              "installs it", file=sys.stderr)
        return 1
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
        print(f"results_bench on {ctx!r}, {load()}")
        print(f"\n{'2048 x 2048':24} {'median ms':>10}")
        print(f"{'one kernel pass':24} {pass_s * 1e3:10.2f}")
        print(f"{'Texture.sum()':24} {sum_s * 1e3:10.2f}   sum / pass {ratio:.2f} "
              f"(target at most 2: {verdict(ratio, 2)})")

        channel = values[:, :, 0].copy()
        source.histogram(256, (0.0, 1.0))
        numpy_s, ours_s, ratio = pairing(
            options.rounds, lambda: np.histogram(channel, 256, (0.0, 1.0)),
            lambda: counts_of(source.histogram(256, (0.0, 1.0))))
        print(f"{'numpy.histogram, 256':24} {numpy_s * 1e3:10.2f}")
        print(f"{'Texture.histogram, 256':24} {ours_s * 1e3:10.2f}   ours / numpy's {ratio:.2f} "
              f"(for information)")
        source.delete()
        target.delete()

        three_ways(ctx, options.rounds)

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
              f"{ratio:.2f} (target at most 1: {verdict(ratio, 1)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
