// saxpy_gl: one pass of a kernel on the graphics processor, with the host's own GL calls, checked
// against the CPU.
//
// Computes y = alpha * x + y over a width x height domain of float RGBA texels (four floats each).
// x goes in as the library's input texture, y as a second texture; a fragment shader that samples
// both writes into a third texture attached to the library's framebuffer, and one quad over the
// viewport runs it once per texel. The result is read back and compared with the same sum done on
// the CPU.
//
// Every step is spelled out in GL here, around the library's original functions, as hosts written
// before the kernel layer do it; saxpy.cpp computes the same with gpgpu/kernel.hpp.
//
//     saxpy_gl [width [height [alpha]]]          defaults: 1024 1024 2.5
//
// Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.

#include <gpgpu/util.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// GLSL 1.20 is what every legacy context offers. The texture coordinate comes from the
// fixed-function vertex stage, so a fragment shader alone makes the program.
const char* const saxpySource = R"(#version 120
uniform sampler2D x;
uniform sampler2D y;
uniform float alpha;
void main() {
  vec2 at = gl_TexCoord[0].st;
  gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}
)";

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool parsePositive(const char* text, long limit, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value > 0 && *value <= limit;
}

// Returns 0 when the shader does not compile or the program does not link, after printing the
// compiler's or linker's own words.
GLuint buildProgram(const char* source) {
  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::fputs("The fragment shader does not compile:\n", stdout);
    printShaderInfoLog(shader);
    glDeleteShader(shader);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  glLinkProgram(program);
  glDeleteShader(shader);  // only flagged: the program keeps it while attached
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    std::fputs("The program does not link:\n", stdout);
    printProgramInfoLog(program);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

// With texture coordinates from 0 to 1 across a quad of exactly the viewport, every fragment
// samples the centre of the texel under it.
void drawDomain(int width, int height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  glBegin(GL_QUADS);
  glTexCoord2f(0.0f, 0.0f); glVertex2f(0.0f, 0.0f);
  glTexCoord2f(1.0f, 0.0f); glVertex2f(w, 0.0f);
  glTexCoord2f(1.0f, 1.0f); glVertex2f(w, h);
  glTexCoord2f(0.0f, 1.0f); glVertex2f(0.0f, h);
  glEnd();
}

}  // namespace

int main(int argc, char** argv) {
  long width = 1024, height = 1024;
  float alpha = 2.5f;
  const bool argsOk = argc <= 4 && (argc <= 1 || parsePositive(argv[1], 16384, &width)) &&
                      (argc <= 2 || parsePositive(argv[2], 16384, &height));
  if (argc > 3) {
    char* end = nullptr;
    alpha = std::strtof(argv[3], &end);
    if (*argv[3] == '\0' || *end != '\0' || !std::isfinite(alpha)) alpha = NAN;
  }
  if (!argsOk || std::isnan(alpha)) {
    std::fputs("usage: saxpy_gl [width [height [alpha]]]\n", stderr);
    return 2;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  const size_t count = 4u * static_cast<size_t>(w) * static_cast<size_t>(h);

  // Values that differ from float to float, so a swapped channel, row or column shows up as a
  // difference rather than hiding among equal neighbours.
  std::vector<float> x(count), y(count), result(count, NAN);
  for (size_t i = 0; i < count; ++i) {
    x[i] = static_cast<float>(i % 1000) * 0.5f - 250.0f;
    y[i] = static_cast<float>((i * 7) % 977) * 0.25f;
  }

  std::printf("saxpy_gl: y = %g * x + y over %d x %d texels (%zu floats)\n", alpha, w, h, count);
  if (!glInit(x.data(), w, h)) {
    std::fputs("FAIL: the compute context did not come up\n", stdout);
    return 1;
  }

  const GLuint program = buildProgram(saxpySource);
  if (program == 0) {
    glDeInit();
    std::fputs("FAIL\n", stdout);
    return 1;
  }

  GLuint yTex = 0, resultTex = 0;
  glGenTextures(1, &yTex);
  glGenTextures(1, &resultTex);
  setupTexture(yTex, w, h);
  glFinish();
  const Clock::time_point uploadStart = Clock::now();
  transferToTexture(y.data(), w, h, yTex);
  glFinish();
  const double uploadMs = millisecondsSince(uploadStart);

  setupTexture(resultTex, w, h);
  // Nearest sampling: at a size that is no power of two the interpolated coordinate misses the
  // texel centre by a rounding, and linear filtering would blend a trace of the neighbour in.
  for (GLuint tex : {yTexID, yTex}) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, resultTex,
                            0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  bool passed = checkFramebufferStatus() == 1;

  double firstPassMs = 0.0, passMs = 0.0, readbackMs = 0.0;
  if (passed) {
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, yTexID);
    glUniform1i(glGetUniformLocation(program, "x"), 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, yTex);
    glUniform1i(glGetUniformLocation(program, "y"), 1);
    glUniform1f(glGetUniformLocation(program, "alpha"), alpha);

    // glFinish on both sides, because the GL only queues the draw: the time is that of the work.
    // The first draw also pays for the driver compiling the shader to machine code; the pass
    // reads only x and y, so a second one computes the same result and times the kernel alone.
    glFinish();
    Clock::time_point passStart = Clock::now();
    drawDomain(w, h);
    glFinish();
    firstPassMs = millisecondsSince(passStart);
    passStart = Clock::now();
    drawDomain(w, h);
    glFinish();
    passMs = millisecondsSince(passStart);
    glUseProgram(0);
    checkGLErrors("after the saxpy pass");

    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, resultTex);
    const Clock::time_point readStart = Clock::now();
    transferFromTexture(result.data());
    readbackMs = millisecondsSince(readStart);
  }

  glDeleteTextures(1, &yTex);
  glDeleteTextures(1, &resultTex);
  glDeleteProgram(program);
  glDeInit();

  // Timed as the GPU pass is: the work alone. The result array is allocated and its pages touched
  // (by the zero fill) before the clock starts, as the GPU's result texture was before its pass.
  std::vector<float> expected(count, 0.0f);
  const Clock::time_point cpuStart = Clock::now();
  for (size_t i = 0; i < count; ++i) expected[i] = alpha * x[i] + y[i];
  const double cpuMs = millisecondsSince(cpuStart);

  // The GPU may fuse the multiply and the add and round once where the CPU rounds twice, so a
  // result may differ by a rounding of either term; a wrong texel is off by far more.
  double largest = 0.0;
  size_t wrong = 0;
  for (size_t i = 0; i < count; ++i) {
    const double difference = std::fabs(static_cast<double>(result[i]) - expected[i]);
    const double tolerance =
        4.0 * FLT_EPSILON * (std::fabs(alpha * x[i]) + std::fabs(y[i])) + FLT_MIN;
    if (!(difference <= tolerance)) ++wrong;  // NaN, from an unwritten texel, counts as wrong
    if (difference > largest || std::isnan(difference)) largest = difference;
  }
  passed = passed && wrong == 0;

  std::printf("upload of y     : %8.2f ms\n", uploadMs);
  std::printf("first GPU pass  : %8.2f ms (may include compiling the shader)\n", firstPassMs);
  std::printf("GPU pass        : %8.2f ms\n", passMs);
  std::printf("readback        : %8.2f ms\n", readbackMs);
  std::printf("CPU reference   : %8.2f ms\n", cpuMs);
  std::printf("largest difference from the CPU: %g (%zu of %zu floats out of tolerance)\n",
              largest, wrong, count);
  std::fputs(passed ? "PASS\n" : "FAIL\n", stdout);
  return passed ? 0 : 1;
}
