// infolog_host: a host that walks the paths where the library allocates and writes on its own, for
// valgrind's memcheck to watch: shader and program info logs (non-empty and empty), names that are
// no shader or program, a label full of format directives, an incomplete framebuffer, tear-down.
// Exits 0 only if the broken shader and program really produced logs, so a clean memcheck run
// cannot come from paths that were never taken.

#include "gl_probe.h"

#include <cstdio>
#include <vector>

using gpgpu_test::compiledShader;
using gpgpu_test::linkedProgram;

namespace {

GLint logLength(GLuint shader, GLuint program) {
  GLint length = 0;
  if (shader != 0) glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  if (program != 0) glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  return length;
}

}  // namespace

int main() {
  const int width = 8, height = 8;
  std::vector<float> input(4 * width * height, 0.25f);
  if (!glInit(input.data(), width, height)) return 2;

  const GLuint broken = compiledShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = nonsense; }");
  const GLuint sound = compiledShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(1.0); }");
  // A vertex shader with no main() compiles but cannot link.
  const GLuint unlinkable =
      linkedProgram({compiledShader(GL_VERTEX_SHADER, "float f() { return 1.0; }")});
  const GLuint linked = linkedProgram({sound});

  printShaderInfoLog(broken);
  printShaderInfoLog(sound);
  printProgramInfoLog(unlinkable);
  printProgramInfoLog(linked);
  // The wrong kind of name and names never made: the GL records errors, the library writes nothing.
  printShaderInfoLog(linked);
  printProgramInfoLog(broken);
  printShaderInfoLog(0);
  printProgramInfoLog(4242);
  while (glGetError() != GL_NO_ERROR) {
  }

  glEnable(0xFFFF);  // any recorded error, to be printed under a hostile label
  checkGLErrors("%s%n%p%%");
  std::fputc('\n', stdout);
  checkFramebufferStatus();  // the framebuffer has no attachment yet

  const bool logsWritten = logLength(broken, 0) > 1 && logLength(0, unlinkable) > 1;
  glDeleteProgram(unlinkable);
  glDeleteProgram(linked);
  glDeleteShader(broken);
  glDeleteShader(sound);
  glDeInit();
  if (!logsWritten) std::fputs("infolog_host: the GL wrote no log to print\n", stderr);
  return logsWritten ? 0 : 1;
}
