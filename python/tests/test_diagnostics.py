"""Diagnostics: the library's texts returned, or written to sys.stdout where Python prints."""

from conftest import expect_success, run_python

OPEN = """
import ctypes, io
from OpenGL import GL
ctx = gpgpu.init(np.zeros((3, 3, 4), np.float32))
def printed(call):
    # What a print_* function writes goes through sys.stdout, so Python can redirect it.
    saved, sys.stdout = sys.stdout, io.StringIO()
    try:
        result = call()
        return result, sys.stdout.getvalue()
    finally:
        sys.stdout = saved
"""


def test_error_reports_are_returned_or_printed_one_error_a_call():
    output = expect_success(run_python(OPEN + """
gl = ctypes.CDLL("libGL.so.1")  # PyOpenGL would read the error itself
gl.glEnable(0xFFFF)
print("text:", repr(gpgpu.error_text("100% %s")))
print("then:", repr(gpgpu.error_text("nothing left")))
gl.glEnable(0xFFFF)
print("printed:", repr(printed(lambda: gpgpu.check_errors(b"bytes label"))))
print("none printed:", repr(printed(lambda: gpgpu.check_errors("clean"))))
"""))
    assert "text: 'OpenGL ERROR: invalid enumerant(Label: 100% %s)'" in output
    assert "then: ''" in output
    assert "printed: (None, 'OpenGL ERROR: invalid enumerant(Label: bytes label)\\n.')" in output
    assert "none printed: (None, '')" in output


def test_framebuffer_status_names_the_reason():
    output = expect_success(run_python(OPEN + """
print("bare:", tuple(gpgpu.framebuffer_status()))
print("printed:", printed(gpgpu.framebuffer_complete))
t = gpgpu.create_texture(3, 3)
GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D, t, 0)
print("attached:", tuple(gpgpu.framebuffer_status()), printed(gpgpu.framebuffer_complete))
"""))
    assert "bare: (False, 'Framebuffer incomplete, missing attachment')" in output
    assert "printed: (False, 'Framebuffer incomplete, missing attachment\\n')" in output
    assert "attached: (True, '') (True, '')" in output


def test_info_logs_come_back_verbatim():
    # The GL's own log, read with PyOpenGL, is what the package must hand back: no newline of the
    # library's added, nothing cut.
    output = expect_success(run_python(OPEN + """
def log_text(raw):
    return raw.decode() if isinstance(raw, bytes) else raw
shader = GL.glCreateShader(GL.GL_FRAGMENT_SHADER)
GL.glShaderSource(shader, "void main() { gl_FragColor = undeclared; }")
GL.glCompileShader(shader)
expected = log_text(GL.glGetShaderInfoLog(shader))
assert "undeclared" in expected, expected
assert gpgpu.shader_info_log(shader) == expected, repr(gpgpu.shader_info_log(shader))
assert printed(lambda: gpgpu.print_shader_info_log(shader)) == (None, expected + "\\n")

program = GL.glCreateProgram()
GL.glAttachShader(program, shader)
GL.glLinkProgram(program)
expected = log_text(GL.glGetProgramInfoLog(program))
assert expected, "the link of a broken shader left no log"
assert gpgpu.program_info_log(program) == expected, repr(gpgpu.program_info_log(program))
assert printed(lambda: gpgpu.print_program_info_log(program)) == (None, expected + "\\n")

good = GL.glCreateShader(GL.GL_FRAGMENT_SHADER)
GL.glShaderSource(good, "void main() { gl_FragColor = vec4(1.0); }")
GL.glCompileShader(good)
print("empty:", repr(gpgpu.shader_info_log(good)), printed(lambda: gpgpu.print_shader_info_log(good)))
# A program's name where a shader's belongs: nothing, and the GL's error left for error_text().
print("not a shader:", repr(gpgpu.shader_info_log(program)), repr(gpgpu.error_text("wrong name")))
print("alive")
"""), "alive")
    assert "empty: '' (None, '')" in output
    assert "not a shader: '' 'OpenGL ERROR: invalid operation(Label: wrong name)'" in output


def test_init_refuses_a_gl_without_the_shader_queries():
    # GLEW leaves the GL 2.0 queries null on a GL that says 1.5, and the log printers would call
    # them: gpgpuInit() refuses such a GL with its reason, and the interpreter goes on.
    output = expect_success(run_python("""
try:
    gpgpu.init(np.zeros((3, 3, 4), np.float32))
except gpgpu.InitError as error:
    print("refused:", error.message)
print("alive")
""", env={"MESA_GL_VERSION_OVERRIDE": "1.5"}), "alive")
    assert "refused: gpgpuInit" in output
    assert ("OpenGL 2.0's shader queries are not supported (glGetShaderiv is missing; "
            'GL_VERSION "1.5 ') in output
