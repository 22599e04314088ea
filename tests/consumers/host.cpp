// A C++ host built away from the library's tree, the way a user builds one: through the installed
// CMake package, through pkg-config flags alone, or with the library added as a subproject. It
// sees all ten declarations with the types it codes against, links every one of them, and runs a
// round trip on the GL, then a checked transfer of the kernel layer's. Exit status 0 when all of that holds, 1 otherwise.
// It includes the public header by its former name, <gpgpu/kernel.h>, as the hosts written before
// <gpgpu/gpgpu.h> do; the C host includes the new one.

#include <gpgpu/util.h>
#include <gpgpu/kernel.h>

#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

// The package must leave the host's language level alone: the header needs no more than C++11.
#ifdef GPGPU_HOST_CPLUSPLUS
static_assert(__cplusplus == GPGPU_HOST_CPLUSPLUS, "the package changed the host's C++ standard");
#endif

static_assert(std::is_same<decltype(&glInit), int (*)(float*, int, int)>::value, "glInit");
static_assert(std::is_same<decltype(&glDeInit), void (*)()>::value, "glDeInit");
static_assert(std::is_same<decltype(&checkFramebufferStatus), int (*)()>::value,
              "checkFramebufferStatus");
static_assert(std::is_same<decltype(&transferFromTexture), void (*)(float*)>::value,
              "transferFromTexture");
static_assert(std::is_same<decltype(&setupTexture), void (*)(GLuint, int, int)>::value,
              "setupTexture");
static_assert(std::is_same<decltype(&transferToTexture),
                           void (*)(const float*, int, int, GLuint)>::value,
              "transferToTexture");
static_assert(std::is_same<decltype(&checkGLErrors), void (*)(const char*)>::value,
              "checkGLErrors");
static_assert(std::is_same<decltype(&printShaderInfoLog), void (*)(GLuint)>::value,
              "printShaderInfoLog");
static_assert(std::is_same<decltype(&printProgramInfoLog), void (*)(GLuint)>::value,
              "printProgramInfoLog");
static_assert(std::is_same<decltype(yTexID), GLuint>::value, "yTexID");

namespace {

const int width = 7, height = 3;

int fail(const char* what) {
  std::fputs("C++ host: ", stderr);
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  return 1;
}

std::vector<float> texels(float first) {
  std::vector<float> values(4 * width * height);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = first + 0.5f * static_cast<float>(i);
  return values;
}

bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

int main() {
  std::vector<float> in = texels(-4.0f), out(in.size());
  if (glInit(in.data(), width, height) != 1) return fail("glInit() did not make a context");
  if (yTexID == 0) return fail("glInit() left yTexID at 0");

  transferFromTexture(out.data());
  if (!same(in, out)) return fail("the input texture did not give back the host's floats");

  GLuint result;
  glGenTextures(1, &result);
  setupTexture(result, width, height);
  const std::vector<float> update = texels(10.0f);
  transferToTexture(update.data(), width, height, result);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, result, 0);
  if (checkFramebufferStatus() != 1) return fail("a float texture did not complete the framebuffer");
  transferFromTexture(out.data());
  if (!same(update, out)) return fail("the result texture did not give back the upload");

  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  const GLchar* source = "void main() { gl_FragColor = vec4(1.0); }";
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  printShaderInfoLog(shader);
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  printProgramInfoLog(program);
  checkGLErrors("C++ host");

  // The kernel layer's checked transfers, on the same context.
  std::vector<float> part(4 * 2 * 2, 0.0f);
  if (!gpgpuDownload(result, 5, 1, 2, 2, part.data(), part.size())) return fail(gpgpuError());
  if (part[0] != update[4 * (1 * width + 5)]) return fail("gpgpuDownload read the wrong texel");
  if (gpgpuDownload(result, 6, 0, 2, 1, part.data(), part.size()) || gpgpuError() == nullptr) {
    return fail("gpgpuDownload took a rectangle outside the texture");
  }

  glDeleteProgram(program);
  glDeleteShader(shader);
  glDeleteTextures(1, &result);
  glDeInit();
  return 0;
}
