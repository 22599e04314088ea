// leak_canary: a host that leaks one block on purpose, from inside a call into the library, so that
// the leak checkers prove they are watching. GLEW's pointer for glGetShaderInfoLog is swapped for
// one that also leaks, so the block's allocation stack runs through printShaderInfoLog in
// libgpgpu, just as a leak of the library's own would. A leak checker that reports nothing here,
// say because a suppression grew too wide, is not checking the library.
//
// Exits 0; a checker that is working turns that into a failure.

#include "gl_probe.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t leakedBytes = 4242;

// Where the block's address passes, so that the compiler cannot drop the allocation.
void* volatile lastBlock = nullptr;

PFNGLGETSHADERINFOLOGPROC realGetShaderInfoLog = nullptr;

void GLAPIENTRY leakingGetShaderInfoLog(GLuint shader, GLsizei size, GLsizei* length, GLchar* log) {
  void* block = std::malloc(leakedBytes);
  std::memset(block, 0x5A, leakedBytes);
  lastBlock = block;
  lastBlock = nullptr;
  realGetShaderInfoLog(shader, size, length, log);
}

}  // namespace

int main() {
  float input[4] = {1, 2, 3, 4};
  if (!glInit(input, 1, 1)) return 2;

  // A log to fetch.
  const GLuint shader = gpgpu_test::compiledShader(GL_FRAGMENT_SHADER,
                                                   "void main() { gl_FragColor = nonsense; }");

  realGetShaderInfoLog = glGetShaderInfoLog;
  glGetShaderInfoLog = leakingGetShaderInfoLog;
  printShaderInfoLog(shader);
  glGetShaderInfoLog = realGetShaderInfoLog;

  glDeleteShader(shader);
  glDeInit();
  return 0;
}
