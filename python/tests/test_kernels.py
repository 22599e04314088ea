"""Kernels: results to the bit, one output and several, uniforms of each kind, bindings that keep
between runs, the GPU time, and release."""

from conftest import expect_success, run_python

SETUP = """
rng = np.random.default_rng(3)
def random_floats(height, width, low=-1e6, high=1e6):
    return rng.uniform(low, high, (height, width, 4)).astype(np.float32)
def same_bits(a, b):
    return a.shape == b.shape and a.tobytes() == b.tobytes()
ctx = gpgpu.init(width=4, height=4)
"""


def test_saxpy_to_the_bit():
    # alpha a power of two: alpha * x is exact, so the sum is one rounding on the GPU, fused or
    # not, and in numpy; every float must agree. Sizes that are no powers of two, not square.
    expect_success(run_python(SETUP + """
k = ctx.kernel('''
uniform sampler2D x, y;
uniform float alpha;
void main() {
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}''')
for width, height in ((61, 37), (1, 1), (300, 2)):
    xs, ys = random_floats(height, width), random_floats(height, width)
    x, y, out = ctx.texture(xs), ctx.texture(ys), ctx.texture(width=width, height=height)
    for alpha in (2.0, -0.5, 2.0):  # the last one again: a binding kept, and one sent anew
        k.run(out, x=x, y=y, alpha=alpha)
        assert same_bits(out.download(), np.float32(alpha) * xs + ys), (width, height, alpha)
print("exact")
"""), "exact")


def test_texel_index_and_several_outputs():
    # gl_FragCoord.xy - 0.5 is the output texel's index; gl_FragData[i] goes to output i, and
    # each output holds exactly its own values.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel('''
uniform sampler2D source;
uniform vec2 offset;
void main() {
    vec2 index = gl_FragCoord.xy - 0.5;
    vec4 here = texture2D(source, gl_TexCoord[0].st);
    gl_FragData[0] = vec4(index, 0.0, 1.0);
    gl_FragData[1] = here * 3.0;
    gl_FragData[2] = here - vec4(offset, offset);
}''')
width, height = 13, 7
data = random_floats(height, width, -1000, 1000).round()  # small integers: exact arithmetic
source = ctx.texture(data)
outputs = [ctx.texture(width=width, height=height) for _ in range(3)]
k.run(outputs, source=source, offset=(1.0, -2.0))
k.run(tuple(outputs), source=source, offset=[1.0, -2.0])  # the same outputs as a tuple
rows, columns = np.mgrid[0:height, 0:width].astype(np.float32)
index = np.stack([columns, rows, np.zeros_like(rows), np.ones_like(rows)], axis=-1)
print("index:", same_bits(outputs[0].download(), index))
print("tripled:", same_bits(outputs[1].download(), data * 3))
print("offset:", same_bits(outputs[2].download(), data - np.float32([1, -2, 1, -2])))
"""))
    assert "index: True" in output
    assert "tripled: True" in output
    assert "offset: True" in output


def test_uniforms_of_each_kind():
    # Numbers go to the setter of the uniform's own type: a Python int to an int, bool or float
    # uniform alike; sequences to vectors and matrices; unsigned ints keep their bits.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel('''
#version 130
uniform float f;
uniform int i;
uniform bool b;
uniform uint u;
uniform ivec3 iv;
uniform vec4 v;
uniform mat2 m;
uniform float list[3];
void main() {
    gl_FragData[0] = vec4(f, float(i), b ? 1.0 : 0.0, float(u >> 16u));
    gl_FragData[1] = vec4(iv, 0.0) + v;
    gl_FragData[2] = vec4(m[0], m[1]);
    gl_FragData[3] = vec4(list[0], list[1], list[2], 0.0);
}''')
outputs = [ctx.texture(width=1, height=1) for _ in range(4)]
k.run(outputs, f=3, i=-7, b=True, u=2**32 - 1, iv=(1, 2, 3), v=np.array([0.5, 0.25, 0.125, 4]),
      m=[1, 2, 3, 4], list=(9.0, 8.0, 7.0))
for output in outputs:
    print(output.download()[0, 0].tolist())
k.run(outputs, f=np.float32(1.5), i=np.int64(2), b=False)
print(outputs[0].download()[0, 0].tolist())
"""))
    lines = output.splitlines()
    assert lines[0] == "[3.0, -7.0, 1.0, 65535.0]", output
    assert lines[1] == "[1.5, 2.25, 3.125, 4.0]", output
    assert lines[2] == "[1.0, 2.0, 3.0, 4.0]", output
    assert lines[3] == "[9.0, 8.0, 7.0, 0.0]", output
    assert lines[4] == "[1.5, 2.0, 0.0, 65535.0]", output


def test_a_matrix_is_taken_as_numpy_reads_it():
    # np.array([[1, 2], [3, 4]]) once reached the shader as its transpose (GLSL's first column
    # was numpy's first row), so m * v computed M.T v. A 2-D array or nested lists are a[r, c],
    # row r and column c, for every shape of matrix (matCxR: C columns, R rows, numpy's (R, C));
    # a flat sequence is GL's column order, as before; an array of matrices is one a[i] each.
    output = expect_success(run_python(SETUP + """
out = ctx.texture(width=1, height=1)
for columns, rows in [(2, 2), (3, 3), (4, 4), (2, 3), (3, 2), (2, 4), (4, 2), (3, 4), (4, 3)]:
    glsl = f"mat{columns}" if columns == rows else f"mat{columns}x{rows}"
    pad = ", 0.0" * (4 - rows)
    k = ctx.kernel(f'''
        #version 120
        uniform {glsl} m;
        uniform {glsl} pair[2];
        uniform vec{columns} v;
        void main() {{ gl_FragData[0] = vec4(m * v{pad}) + vec4(pair[1] * v{pad}); }}''')
    matrix = np.arange(1, rows * columns + 1, dtype=np.float64).reshape(rows, columns) ** 2
    v = np.arange(1, columns + 1) * 3.0 - 5.0
    expected = np.zeros(4)
    expected[:rows] = matrix @ v
    zero = np.zeros((rows, columns))
    for form, value in [("array", matrix), ("float32", matrix.astype(np.float32)),
                        ("lists", matrix.tolist()), ("flat", matrix.ravel(order="F")),
                        ("flat list", matrix.T.ravel().tolist())]:
        k.run(out, m=value, pair=np.stack([zero, zero]), v=v)
        print(glsl, form, out.download()[0, 0].tolist() == expected.tolist())
    k.run(out, m=zero, pair=np.stack([zero, matrix]), v=v)
    print(glsl, "array of two", out.download()[0, 0].tolist() == expected.tolist())
    k.run(out, m=zero, pair=zero.ravel().tolist() * 2, **{"pair[1]": matrix}, v=v)
    print(glsl, "element", out.download()[0, 0].tolist() == expected.tolist())
    if columns != rows:
        try:
            k.run(out, m=matrix.T)
        except ValueError as error:
            print(glsl, "transposed:", error)
"""))
    for glsl in ("mat2", "mat3", "mat4", "mat2x3", "mat3x2", "mat2x4", "mat4x2", "mat3x4",
                 "mat4x3"):
        for form in ("array", "float32", "lists", "flat", "flat list", "array of two", "element"):
            assert f"{glsl} {form} True\n" in output, (glsl, form, output)
    assert "mat2x3 transposed: m: uniform 'm' is a mat2x3, of 3 rows and 2 columns: expected " \
        "an array of shape (3, 2) (or (n, 3, 2) for n of them, or a flat sequence of the " \
        "columns), got shape (2, 3)" in output, output
    assert "mat4x3 transposed: m: uniform 'm' is a mat4x3, of 3 rows and 4 columns: expected " \
        "an array of shape (3, 4)" in output, output


def test_ints_are_judged_by_the_uniforms_own_type():
    # Each int must be one the uniform's type holds: 2**31 is a uint's, not an int's (it once
    # reached an int as -2**31); a float uniform takes any int a float holds, 2**70 included.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel('''
#version 130
uniform int i;
uniform uint u;
uniform bool b;
uniform float f;
uniform ivec2 iv;
uniform uvec2 uv;
void main() {
    gl_FragData[0] = vec4(float(i), float(u), b ? 1.0 : 0.0, f);
    gl_FragData[1] = vec4(vec2(iv), vec2(uv));
}''')
outputs = [ctx.texture(width=1, height=1) for _ in range(2)]
for binding in ["i=-2**31", "i=2**31 - 1", "i=2**31", "i=-2**31 - 1", "u=2**31", "u=2**32 - 1",
                "u=2**32", "u=-1", "b=5", "b=2**32", "f=2**70", "f=-2**70", "f=2**2000",
                "i=2**70", "iv=(1, 2**31)", "iv=(-3, 4)", "uv=[2**32 - 1, 0]", "uv=[1, -1]"]:
    try:
        k.run(outputs, **eval("dict(" + binding + ")"))
        print(binding, "->", *(t.download()[0, 0].tolist() for t in outputs))
    except ValueError as error:
        print(binding, "ValueError:", str(error)[:80])
"""))
    lines = output.splitlines()
    first = "[-2147483648.0, 0.0, 0.0, 0.0] [0.0, 0.0, 0.0, 0.0]"
    expected = {
        "i=-2**31": "-> " + first,
        "i=2**31 - 1": "-> [2147483648.0, 0.0, 0.0, 0.0]",
        "i=2**31": "ValueError: i: expected ints from -2147483648 to 2147483647 for an int uniform",
        "i=-2**31 - 1": "ValueError: i: expected ints from -2147483648 to 2147483647 for an int",
        "u=2**31": "-> [2147483648.0, 2147483648.0, 0.0, 0.0]",
        "u=2**32 - 1": "-> [2147483648.0, 4294967296.0, 0.0, 0.0]",
        "u=2**32": "ValueError: u: expected ints from 0 to 4294967295 for a uint uniform, got",
        "u=-1": "ValueError: u: expected ints from 0 to 4294967295 for a uint uniform, got -1",
        "b=5": "-> [2147483648.0, 4294967296.0, 1.0, 0.0]",
        "b=2**32": "ValueError: b: expected ints from -2147483648 to 2147483647 for a bool uniform",
        "f=2**70": "-> [2147483648.0, 4294967296.0, 1.0, 1.1805916207174113e+21]",
        "f=-2**70": "-> [2147483648.0, 4294967296.0, 1.0, -1.1805916207174113e+21]",
        "f=2**2000": "ValueError: f: expected numbers a float holds, got 114813069527425452423283",
        "i=2**70": "ValueError: i: expected ints from -2147483648 to 2147483647 for an int uniform",
        "iv=(1, 2**31)": "ValueError: iv: expected ints from -2147483648 to 2147483647 for an ivec2",
        "iv=(-3, 4)": "-> [2147483648.0, 4294967296.0, 1.0, -1.1805916207174113e+21] "
                      "[-3.0, 4.0, 0.0, 0.0]",
        "uv=[2**32 - 1, 0]": "-> [2147483648.0, 4294967296.0, 1.0, -1.1805916207174113e+21] "
                             "[-3.0, 4.0, 4294967296.0, 0.0]",
        "uv=[1, -1]": "ValueError: uv: expected ints from 0 to 4294967295 for a uvec2 uniform, g",
    }
    for binding, result in expected.items():
        assert any(line.startswith(f"{binding} {result}") for line in lines), (binding, output)
    assert len(lines) == len(expected), output


def test_array_uniforms_take_their_declared_length_and_elements_by_name():
    # The compiler keeps w[0] and w[1] of w[3]: the three values the source declares are taken
    # (the third not sent), and so is each element by name, the dropped w[2] too; w[3] is none.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("uniform float w[3]; uniform vec2 v[2];"
               "void main() { gl_FragColor = vec4(w[0], w[1], v[1]); }")
out = ctx.texture(width=1, height=1)
k.run(out, w=(1.0, 2.0, 3.0), v=[(0, 0), (5, 6)])
print("whole:", out.download()[0, 0].tolist())
k.run(out, **{"w[1]": 20.0, "w[2]": 30.0, "v[1]": (7, 8)})
print("elements:", out.download()[0, 0].tolist())
for binding in ({"w": (1.0, 2.0, 3.0, 4.0)}, {"w[3]": 1.0}, {"v[1]": 1.0}):
    try:
        k.set(**binding)
    except gpgpu.GpgpuError as error:
        print("refused:", error)
"""))
    assert "whole: [1.0, 2.0, 5.0, 6.0]" in output, output
    assert "elements: [1.0, 20.0, 7.0, 8.0]" in output, output
    assert "refused: gpgpuSetFloats: count 4 does not match uniform 'w', a float[3]: 3 floats" \
        in output, output
    assert "'w[3]' is beyond uniform 'w', a float[3]\n" in output, output
    assert "refused: gpgpuSetFloats: count 1 does not match 'v[1]' of uniform 'v', a vec2[2]: " \
        "2 floats" in output, output


def test_a_uniform_the_compiler_dropped_takes_its_binding_and_an_undeclared_name_does_not():
    # A uniform the source declares but never uses, or uses only in code commented out, is not
    # active, and binding it once raised "'gain' is no active uniform": a kernel being debugged
    # could not be run with the bindings of its finished self. It is accepted and does nothing;
    # a name declared nowhere but in a comment, or only as a local, is still refused, naming the
    # active uniforms.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel('''
uniform sampler2D x;
uniform sampler2D unused_sampler;
uniform float gain, offset;   // offset: unused
uniform vec2 weights[3];
uniform mat2 m;
/* uniform float ghost; */
// uniform float shadow;
void main() {
    float local = 1.0;
    gl_FragColor = texture2D(x, gl_TexCoord[0].st) * local;  // * gain
}''')
x = ctx.texture(np.full((4, 4, 4), 3.0, np.float32))
out = ctx.texture(width=4, height=4)
spare = ctx.texture(width=4, height=4)
for bindings in [dict(gain=2.0), dict(offset=1), dict(weights=[(1, 2)] * 3),
                 {"weights[1]": (1, 2)}, dict(m=np.eye(2)), dict(unused_sampler=spare),
                 dict(gain=2.0, offset=-1.5, m=[1, 2, 3, 4], unused_sampler=spare)]:
    k.run(out, x=x, **bindings)
    print("accepted", sorted(bindings), out.download()[0, 0].tolist())
k.set(gain=4.0)
print("set accepted")
for name in ("ghost", "shadow", "local", "gian"):
    try:
        k.run(out, x=x, **{name: 1.0})
        print(name, "accepted")
    except gpgpu.GpgpuError as error:
        print(name, "refused:", error)
"""))
    for bindings in ("['gain']", "['offset']", "['weights']", "['weights[1]']", "['m']",
                     "['unused_sampler']", "['gain', 'm', 'offset', 'unused_sampler']"):
        assert f"accepted {bindings} [3.0, 3.0, 3.0, 3.0]\n" in output, (bindings, output)
    assert "set accepted\n" in output, output
    for name in ("ghost", "shadow", "local", "gian"):
        assert f"{name} refused: gpgpuSetFloats: '{name}' is no active uniform of the kernel " \
            "(one the compiler found unused is not active); its active uniforms: sampler2D x" \
            in output, (name, output)


def test_bindings_keep_between_runs_and_follow_changes():
    # A run with no keywords uses what the last one set; a new texture object, a changed number
    # or an array changed in place since is sent again.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("uniform sampler2D t; uniform vec2 add;"
               "void main() { gl_FragColor = texture2D(t, gl_TexCoord[0].st) + add.xyxy; }")
one = ctx.texture(np.ones((1, 1, 4), np.float32))
two = ctx.texture(np.full((1, 1, 4), 2, np.float32))
out = ctx.texture(width=1, height=1)
add = np.array([10.0, 20.0], np.float32)
k.run(out, t=one, add=add)
print("first:", out.download()[0, 0].tolist())
k.run(out)
print("kept:", out.download()[0, 0].tolist())
add[0] = 100.0
k.run(out, t=one, add=add)
print("in place:", out.download()[0, 0].tolist())
k.run(out, t=two)
print("other texture:", out.download()[0, 0].tolist())
two.upload(np.full((1, 1, 4), 5, np.float32))
k.run(out, t=two)
print("new contents:", out.download()[0, 0].tolist())
"""))
    assert "first: [11.0, 21.0, 11.0, 21.0]" in output
    assert "kept: [11.0, 21.0, 11.0, 21.0]" in output
    assert "in place: [101.0, 21.0, 101.0, 21.0]" in output
    assert "other texture: [102.0, 22.0, 102.0, 22.0]" in output
    assert "new contents: [105.0, 25.0, 105.0, 25.0]" in output


def test_a_float_binding_is_kept_only_for_the_same_bits():
    # -0.0 == 0.0, but 1 / -0.0 is -inf: a float equal to the last one sent, and of other bits,
    # is sent again (it once was not). The same float object or an equal one costs no call.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("uniform float a; void main() { gl_FragColor = vec4(1.0 / a); }")
out = ctx.texture(width=1, height=1)
for a in (0.0, -0.0, -0.0, 0.0, 2.0, float("2")):
    k.run(out, a=a)
    print(repr(a), out.download()[0, 0, 0])
"""))
    assert output.splitlines() == ["0.0 inf", "-0.0 -inf", "-0.0 -inf", "0.0 inf", "2.0 0.5",
                                   "2.0 0.5"], output


def test_outputs_that_only_begin_like_the_last_runs_are_written():
    # The names of the last run's outputs are kept for a run into the same ones; a longer list
    # that begins with them is a list of its own, each of whose outputs is written.
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("uniform float a; void main() { gl_FragData[0] = vec4(a);"
               " gl_FragData[1] = vec4(a + 1.0); gl_FragData[2] = vec4(a + 2.0); }")
outputs = [ctx.texture(width=2, height=2) for _ in range(3)]
for count, a in ((1, 10.0), (2, 20.0), (3, 30.0), (2, 40.0), (1, 50.0)):
    k.run(outputs[:count], a=a)
    print(count, [t.download()[0, 0, 0] for t in outputs])
"""))
    assert output.splitlines() == ["1 [10.0, 0.0, 0.0]", "2 [20.0, 21.0, 0.0]",
                                   "3 [30.0, 31.0, 32.0]", "2 [40.0, 41.0, 32.0]",
                                   "1 [50.0, 41.0, 32.0]"], output


def test_an_output_of_a_closed_context_is_refused():
    # After close() and init() the new context reuses GL names: a Texture of the old one given as
    # the output, alone or in a list, would otherwise write the new texture of the same name.
    output = expect_success(run_python("""
old = gpgpu.init(width=2, height=2)
stale = old.texture(width=2, height=2)
old.close()
ctx = gpgpu.init(width=2, height=2)
fresh = ctx.texture(width=2, height=2)
print("same name:", fresh.name == stale.name)
k = ctx.kernel("void main() { gl_FragColor = vec4(7.0); }")
for outputs in (stale, [stale]):
    try:
        k.run(outputs)
        print("ran")
    except gpgpu.GpgpuError as error:
        print("refused:", error)
print("untouched:", not fresh.download().any())
"""))
    assert output.count("refused: outputs: texture") == 2, output
    assert "belongs to another context, which was closed" in output
    assert "untouched: True" in output


def test_runs_are_timed_only_on_request_and_release():
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("void main() { gl_FragColor = vec4(1.0); }")
out = ctx.texture(width=64, height=64)
k.run(out)
print("untimed:", k.timed, k.gpu_seconds)
k.timed = True
print("before a timed run:", k.timed, k.gpu_seconds)
k.run(out)
seconds = k.gpu_seconds
print("timed:", type(seconds).__name__, seconds is not None and 0 < seconds < 10)
k.timed = False
k.run(out)
print("untimed again:", k.timed, k.gpu_seconds)
timed = ctx.kernel("void main() { gl_FragColor = vec4(3.0); }", timed=True)
timed.run(out)
print("made timed:", timed.timed, type(timed.gpu_seconds).__name__)
with ctx.kernel("void main() { gl_FragColor = vec4(2.0); }") as other:
    other.run(out)
print("ran:", out.download()[0, 0, 0], repr(other))
k.release()
k.release()  # again: nothing
print(repr(k))
"""))
    assert "untimed: False None" in output
    assert "before a timed run: True None" in output
    # llvmpipe has timer queries: a float of the GPU's time
    assert "timed: float True" in output
    assert "untimed again: False None" in output
    assert "made timed: True float" in output
    assert "ran: 2.0 <gpgpu.Kernel released>" in output
    assert "<gpgpu.Kernel released>" in output


def test_timing_is_refused_without_a_timer_query():
    output = expect_success(run_python(SETUP + """
k = ctx.kernel("void main() { gl_FragColor = vec4(1.0); }")
try:
    k.timed = True
except gpgpu.GpgpuError as error:
    print("refused:", error)
print("timed:", k.timed)
try:
    ctx.kernel("void main() { gl_FragColor = vec4(1.0); }", timed=True)
except gpgpu.GpgpuError as error:
    print("refused at making:", error)
k.timed = False
out = ctx.texture(width=2, height=2)
k.run(out)
print("ran:", out.download()[0, 0, 0], k.gpu_seconds)
""", env={"MESA_GL_VERSION_OVERRIDE": "3.2COMPAT",
          "MESA_EXTENSION_OVERRIDE": "-GL_ARB_timer_query"}))
    none = "gpgpuTimeRuns: this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)"
    assert f"refused: {none}" in output
    assert "timed: False" in output
    assert f"refused at making: {none}" in output
    assert "ran: 1.0 None" in output


def test_compile_and_link_logs_come_back_verbatim():
    output = expect_success(run_python(SETUP + """
for source in ("void main() { gl_FragColor = undeclared; }",
               "#version 130\\nout vec4 a; void main() { a = vec4(1.0); undeclared_call(); }"):
    try:
        ctx.kernel(source)
    except gpgpu.GpgpuError as error:
        print("log:", repr(str(error)))
print("alive")
"""), "alive")
    assert output.count("log: ") == 2, output
    assert "undeclared" in output and "undeclared_call" in output
    assert "error" in output
