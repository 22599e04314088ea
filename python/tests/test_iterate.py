"""Kernel.iterate(): a fixed count of steps bit for bit as many run() calls, the Texture holding
the result and the count returned, steps until a tolerance on the GPU, integer textures exact,
and the refusals, with nothing run."""

from conftest import expect_success, run_python

SETUP = """
def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()
ctx = gpgpu.init(width=4, height=4)
JACOBI = '''#version 130
uniform sampler2D u;
uniform float rate;
out vec4 result;
vec4 at(ivec2 p) { return texelFetch(u, clamp(p, ivec2(0), textureSize(u, 0) - 1), 0); }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    result = rate * ((at(p + ivec2(1, 0)) + at(p - ivec2(1, 0))) +
                     (at(p + ivec2(0, 1)) + at(p - ivec2(0, 1))));
}'''
HALF = '''#version 130
uniform sampler2D x;
out vec4 result;
void main() { result = 0.5 * texelFetch(x, ivec2(gl_FragCoord.xy), 0); }'''
"""


def test_fixed_steps_are_as_many_runs_and_land_where_the_count_says():
    expect_success(run_python(SETUP + """
k = ctx.kernel(JACOBI)
start = np.random.default_rng(5).uniform(-1, 1, (23, 37, 4)).astype(np.float32)
for steps in (0, 1, 2, 7):
    a, b = ctx.texture(start), ctx.texture(width=37, height=23)
    result, ran = k.iterate(a, b, through="u", steps=steps, rate=0.25)
    assert ran == steps and result is (a if steps % 2 == 0 else b), (steps, ran)
    p, q = ctx.texture(start), ctx.texture(width=37, height=23)
    for _ in range(steps):
        k.run(q, u=p)
        p, q = q, p
    assert same_bits(result.download(), p.download()), steps
print("as runs")
"""), "as runs")


def test_until_stops_at_the_first_multiple_of_every_within_the_tolerance():
    # From 1, the change of step k is 2^-k: within 2^-10 from step 10, and 12 is the first
    # multiple of 3 there. A NaN never stops the steps, and most ends them.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel(HALF)
ones = np.ones((5, 9, 4), np.float32)
for every in (1, 3):
    a, b = ctx.texture(ones), ctx.texture(width=9, height=5)
    result, ran = k.iterate(a, b, until=2.0 ** -10, every=every)
    print(every, ran, result is (a if ran % 2 == 0 else b),
          result.download()[0, 0, 0] == 2.0 ** -ran)
nan = ones.copy()
nan[4, 8, 2] = np.nan
print("NaN", k.iterate(ctx.texture(nan), ctx.texture(width=9, height=5), until=1e30, every=5,
                       most=42)[1])
print("most", k.iterate(ctx.texture(ones), ctx.texture(width=9, height=5), until=0.0, most=25)[1])
ints = ctx.kernel('''#version 130
uniform isampler2D x;
out ivec4 r;
void main() {
    ivec4 v = texelFetch(x, ivec2(gl_FragCoord.xy), 0);
    r = v - ivec4(greaterThan(v, ivec4(2147483640)));
}''')
start = np.zeros((5, 9), np.int32)
start[3, 3] = 2147483647  # a float would take 2147483647 and 2147483646 for one value
print("int", ints.iterate(ctx.texture(start), ctx.texture(width=9, height=5, channels=1,
                                                           dtype=np.int32), until=0.5, every=1)[1])
"""))
    assert output == "1 10 True True\n3 12 True True\nNaN 42\nmost 25\nint 8\n"


def test_refusals_run_nothing():
    output = expect_success(run_python(SETUP + """
k = ctx.kernel(JACOBI)
start = np.ones((4, 8, 4), np.float32)
a, b = ctx.texture(start), ctx.texture(start)
small, red = ctx.texture(width=8, height=3), ctx.texture(width=8, height=4, channels=1)
cases = [
    ("neither", lambda: k.iterate(a, b, through="u")),
    ("both", lambda: k.iterate(a, b, through="u", steps=2, until=1.0)),
    ("no sampler", lambda: k.iterate(a, b, through="v", steps=2)),
    ("same", lambda: k.iterate(a, a, through="u", steps=2)),
    ("sizes", lambda: k.iterate(a, small, through="u", steps=2)),
    ("formats", lambda: k.iterate(a, red, through="u", steps=2)),
    ("no texture", lambda: k.iterate(a, 5, through="u", steps=2)),
    ("negative", lambda: k.iterate(a, b, through="u", steps=-1)),
    ("every 0", lambda: k.iterate(a, b, through="u", until=1.0, every=0)),
]
for name, call in cases:
    try:
        call()
        print(name, "ran")
    except (gpgpu.GpgpuError, ValueError, TypeError) as error:
        print(name, type(error).__name__, error)
print("unchanged", same_bits(a.download(), start) and same_bits(b.download(), start))
"""))
    lines = output.splitlines()
    assert lines[0].startswith("neither ValueError iterate(): give steps"), output
    assert lines[1].startswith("both ValueError"), output
    assert lines[2] == "no sampler GpgpuError gpgpuIterate: 'v' is no sampler the kernel reads; " \
                       "its samplers are 'u'", output
    assert lines[3].startswith("same GpgpuError gpgpuIterate: first and second are both"), output
    assert lines[4].startswith("sizes GpgpuError gpgpuIterate: first"), output
    assert lines[5].startswith("formats GpgpuError gpgpuIterate: first"), output
    assert lines[6] == "no texture TypeError second: expected a Texture, got int", output
    assert lines[7] == "negative GpgpuError gpgpuIterate: steps is -1, below 0", output
    assert lines[8] == "every 0 GpgpuError gpgpuIterateUntil: every is 0, below 1", output
    assert lines[9] == "unchanged True", output
