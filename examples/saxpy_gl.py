#!/usr/bin/env python3
"""saxpy_gl.py: the package beside a host's own GL calls, through PyOpenGL.

Computes y = alpha * x + y over a width x height domain of float RGBA texels, as saxpy.py does,
but the way a host that already draws with PyOpenGL mixes the two: x goes in as the input texture
of gpgpu.init(), y into a texture of its own with gpgpu.upload(), a fragment shader compiled and
drawn with PyOpenGL writes into a third texture on the library's framebuffer, and gpgpu.download()
brings the result back as a numpy array, which is compared with the same sum done by numpy. The
package's diagnostics (framebuffer_complete, check_errors, the info logs) report on the host's own
objects. saxpy.py does the same with the package alone, in a third of the lines.

    python3 saxpy_gl.py [width [height [alpha]]]       defaults: 1024 1024 2.5

It uses the package of this source tree (../python) and the library that package finds
(build/libgpgpu.so.1, or $GPGPU_LIBRARY). When this interpreter lacks numpy or PyOpenGL, it runs
again under one that has them (scripts/find-python.sh), or says which ones it tried.
Exit status 0 on PASS, 1 on FAIL, 2 for a bad command line.
"""

import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)

# PyOpenGL takes its platform from PYOPENGL_PLATFORM when it is first imported, GLX by default.
# The library makes an EGL context when GPGPU_CONTEXT says egl, or says auto (or nothing) and no X
# display is set; PyOpenGL must then ask EGL, not GLX, about the current context.
if "PYOPENGL_PLATFORM" not in os.environ:
    way = os.environ.get("GPGPU_CONTEXT", "auto")
    if way == "egl" or (way in ("", "auto") and not os.environ.get("DISPLAY")):
        os.environ["PYOPENGL_PLATFORM"] = "egl"

try:
    import numpy as np
    from OpenGL import GL
except ImportError as missing:
    # The first python3 on the PATH may not see Debian's packages. Once only: the interpreter
    # found imports both, so a second failure is reported rather than looped over.
    if os.environ.get("GPGPU_SAXPY_GL_RERUN"):
        raise
    finder = os.path.join(root, "scripts", "find-python.sh")
    found = subprocess.run(["bash", finder, "numpy", "OpenGL"], stdout=subprocess.PIPE, text=True)
    if found.returncode != 0:
        print(f"FAIL: {sys.executable} cannot import {missing.name}, nor can another interpreter")
        sys.exit(1)
    python = found.stdout.strip()
    print(f"saxpy_gl.py: {sys.executable} cannot import {missing.name}; running under {python}",
          flush=True)
    os.environ["GPGPU_SAXPY_GL_RERUN"] = "1"
    os.execv(python, [python, os.path.abspath(__file__)] + sys.argv[1:])

sys.path.insert(0, os.path.join(root, "python"))
import gpgpu  # noqa: E402  (the tree's package, after the interpreter is settled)

# GLSL 1.20 is what every legacy context offers. The texture coordinate comes from the
# fixed-function vertex stage, so a fragment shader alone makes the program.
SAXPY_SOURCE = """#version 120
uniform sampler2D x;
uniform sampler2D y;
uniform float alpha;
void main() {
  vec2 at = gl_TexCoord[0].st;
  gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}
"""


def build_program(source):
    """The linked program, or None after printing the compiler's or linker's own words."""
    shader = GL.glCreateShader(GL.GL_FRAGMENT_SHADER)
    GL.glShaderSource(shader, source)
    GL.glCompileShader(shader)
    if GL.glGetShaderiv(shader, GL.GL_COMPILE_STATUS) != GL.GL_TRUE:
        print("The fragment shader does not compile:")
        gpgpu.print_shader_info_log(shader)
        GL.glDeleteShader(shader)
        return None
    program = GL.glCreateProgram()
    GL.glAttachShader(program, shader)
    GL.glLinkProgram(program)
    GL.glDeleteShader(shader)  # only flagged: the program keeps it while attached
    if GL.glGetProgramiv(program, GL.GL_LINK_STATUS) != GL.GL_TRUE:
        print("The program does not link:")
        gpgpu.print_program_info_log(program)
        GL.glDeleteProgram(program)
        return None
    return program


def draw_domain(width, height):
    """One quad over exactly the viewport: with texture coordinates from 0 to 1 across it, every
    fragment samples the centre of the texel under it."""
    GL.glBegin(GL.GL_QUADS)
    for s, t in ((0, 0), (1, 0), (1, 1), (0, 1)):
        GL.glTexCoord2f(s, t)
        GL.glVertex2f(s * width, t * height)
    GL.glEnd()


def milliseconds_since(start):
    return (time.perf_counter() - start) * 1000.0


def parse(argv):
    width, height, alpha = 1024, 1024, 2.5
    if len(argv) > 4:
        raise ValueError
    if len(argv) > 1:
        width = int(argv[1])
    if len(argv) > 2:
        height = int(argv[2])
    if len(argv) > 3:
        alpha = float(argv[3])
    if not (0 < width <= 16384 and 0 < height <= 16384 and np.isfinite(alpha)):
        raise ValueError
    return width, height, np.float32(alpha)


def saxpy_on_gpu(ctx, x_shape, y, alpha):
    """The pass itself, inside an open context; returns (result, timings) or None on failure."""
    height, width = x_shape[:2]
    program = build_program(SAXPY_SOURCE)
    if program is None:
        return None
    y_texture = gpgpu.create_texture(width, height)
    result_texture = gpgpu.create_texture(width, height)
    try:
        GL.glFinish()
        start = time.perf_counter()
        gpgpu.upload(y_texture, y)
        GL.glFinish()
        timings = {"upload": milliseconds_since(start)}

        # Nearest sampling: at a size that is no power of two the interpolated coordinate misses
        # the texel centre by a rounding, and linear filtering would blend a trace of the
        # neighbour in.
        for texture in (ctx.input_texture.name, y_texture):
            GL.glBindTexture(GL.GL_TEXTURE_2D, texture)
            GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MIN_FILTER, GL.GL_NEAREST)
            GL.glTexParameteri(GL.GL_TEXTURE_2D, GL.GL_TEXTURE_MAG_FILTER, GL.GL_NEAREST)
        GL.glFramebufferTexture2D(GL.GL_FRAMEBUFFER, GL.GL_COLOR_ATTACHMENT0, GL.GL_TEXTURE_2D,
                                  result_texture, 0)
        GL.glDrawBuffer(GL.GL_COLOR_ATTACHMENT0)
        if not gpgpu.framebuffer_complete():
            return None

        GL.glUseProgram(program)
        for unit, (name, texture) in enumerate((("x", ctx.input_texture.name), ("y", y_texture))):
            GL.glActiveTexture(GL.GL_TEXTURE0 + unit)
            GL.glBindTexture(GL.GL_TEXTURE_2D, texture)
            GL.glUniform1i(GL.glGetUniformLocation(program, name), unit)
        GL.glUniform1f(GL.glGetUniformLocation(program, "alpha"), alpha)

        # glFinish on both sides, because the GL only queues the draw. The first draw also pays
        # for the driver compiling the shader; the pass reads only x and y, so a second one
        # computes the same result and times the kernel alone.
        for key in ("first pass", "pass"):
            GL.glFinish()
            start = time.perf_counter()
            draw_domain(width, height)
            GL.glFinish()
            timings[key] = milliseconds_since(start)
        GL.glUseProgram(0)
        gpgpu.check_errors("after the saxpy pass")

        GL.glActiveTexture(GL.GL_TEXTURE0)
        start = time.perf_counter()
        result = gpgpu.download(result_texture)
        timings["readback"] = milliseconds_since(start)
        return result, timings
    finally:
        gpgpu.delete_texture(y_texture)
        gpgpu.delete_texture(result_texture)
        GL.glDeleteProgram(program)


def main(argv):
    try:
        width, height, alpha = parse(argv)
    except ValueError:
        sys.stderr.write("usage: saxpy_gl.py [width [height [alpha]]]\n")
        return 2

    # Values that differ from float to float, so a swapped channel, row or column shows up as a
    # difference rather than hiding among equal neighbours.
    index = np.arange(4 * width * height, dtype=np.int64)
    x = ((index % 1000) * 0.5 - 250.0).astype(np.float32).reshape(height, width, 4)
    y = (((index * 7) % 977) * 0.25).astype(np.float32).reshape(height, width, 4)

    print(f"saxpy_gl.py: y = {alpha:g} * x + y over {width} x {height} texels ({x.size} floats)")
    try:
        with gpgpu.init(x) as ctx:
            outcome = saxpy_on_gpu(ctx, x.shape, y, alpha)
    except gpgpu.GpgpuError as error:  # no context, or a GL the library cannot work with
        print(f"FAIL: {error}")
        return 1
    if outcome is None:
        print("FAIL")
        return 1
    result, timings = outcome

    start = time.perf_counter()
    expected = alpha * x + y
    cpu_ms = milliseconds_since(start)

    # The GPU may fuse the multiply and the add and round once where numpy rounds twice, so a
    # result may differ by a rounding of either term; a wrong texel is off by far more. NaN, from
    # a texel never written, counts as wrong.
    tiny = np.finfo(np.float32)
    difference = np.abs(result.astype(np.float64) - expected)
    tolerance = 4.0 * float(tiny.eps) * (np.abs(alpha * x.astype(np.float64)) + np.abs(y)) \
        + float(tiny.tiny)
    wrong = int(np.count_nonzero(~(difference <= tolerance)))
    largest = float(np.nan if np.isnan(difference).any() else difference.max())

    print(f"upload of y     : {timings['upload']:8.2f} ms")
    print(f"first GPU pass  : {timings['first pass']:8.2f} ms (may include compiling the shader)")
    print(f"GPU pass        : {timings['pass']:8.2f} ms")
    print(f"readback        : {timings['readback']:8.2f} ms")
    print(f"numpy reference : {cpu_ms:8.2f} ms")
    print(f"largest difference from the CPU: {largest:g} "
          f"({wrong} of {x.size} floats out of tolerance)")
    passed = wrong == 0
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
