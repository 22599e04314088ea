// heat: an iterative kernel that swaps two textures each step ("ping-pong"), drawn as a picture.
//
// Heat spreads over a width x height plate whose edges are held at fixed temperatures: the top
// edge is hot in the middle and cools towards the corners, the left edge likewise but half as hot,
// and the other two stay cold, so the picture also shows which way up it is. Each step
// replaces every inner temperature by the mean of its four neighbours (a Jacobi relaxation, which
// run long enough settles into the steady state). One texture holds the field that is read and
// the other receives the next one; after each step they trade places. The final field is checked
// against the same steps on the CPU and written as a colour-mapped PNG.
//
//     heat [iterations [width [height [picture.png]]]]     defaults: 3000 256 256 heat.png
//
// Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.

#include <gpgpu/util.h>

#include <png.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// One step for one inner cell; only red carries the temperature. GLSL 1.20, a fragment shader
// alone: the texture coordinate comes from the fixed-function vertex stage.
const char* const stepSource = R"(#version 120
uniform sampler2D field;
uniform vec2 texel;  // one texel, in texture coordinates
void main() {
  vec2 at = gl_TexCoord[0].st;
  float left = texture2D(field, at - vec2(texel.x, 0.0)).r;
  float right = texture2D(field, at + vec2(texel.x, 0.0)).r;
  float below = texture2D(field, at - vec2(0.0, texel.y)).r;
  float above = texture2D(field, at + vec2(0.0, texel.y)).r;
  gl_FragColor = vec4(0.25 * ((left + right) + (below + above)), 0.0, 0.0, 1.0);
}
)";

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool parseCount(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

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

// The plate before the first step, in the library's texel layout: edges at their fixed
// temperatures, the inside cold.
std::vector<float> initialField(int width, int height) {
  std::vector<float> field(4u * width * height, 0.0f);
  const float pi = 3.14159265f;
  for (int x = 0; x < width; ++x) {
    const float across = static_cast<float>(x) / static_cast<float>(width - 1);
    field[4u * (static_cast<size_t>(height - 1) * width + x)] = std::sin(pi * across);
  }
  for (int y = 1; y < height - 1; ++y) {
    const float up = static_cast<float>(y) / static_cast<float>(height - 1);
    field[4u * static_cast<size_t>(y) * width] = 0.5f * std::sin(pi * up);
  }
  return field;
}

// The step the shader takes, on the CPU, in the same order of additions.
void stepOnCpu(const std::vector<float>& from, std::vector<float>& to, int width, int height) {
  for (int y = 1; y < height - 1; ++y) {
    for (int x = 1; x < width - 1; ++x) {
      const size_t at = 4u * (static_cast<size_t>(y) * width + x);
      const size_t row = 4u * static_cast<size_t>(width);
      to[at] = 0.25f * ((from[at - 4] + from[at + 4]) + (from[at - row] + from[at + row]));
    }
  }
}

// Only the inner cells are drawn, so the edges of both textures keep their fixed temperatures
// and the kernel never samples outside the plate.
void drawInside(int width, int height) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float s0 = 1.0f / w, s1 = (w - 1.0f) / w, t0 = 1.0f / h, t1 = (h - 1.0f) / h;
  glBegin(GL_QUADS);
  glTexCoord2f(s0, t0); glVertex2f(1.0f, 1.0f);
  glTexCoord2f(s1, t0); glVertex2f(w - 1.0f, 1.0f);
  glTexCoord2f(s1, t1); glVertex2f(w - 1.0f, h - 1.0f);
  glTexCoord2f(s0, t1); glVertex2f(1.0f, h - 1.0f);
  glEnd();
}

// A perceptually ordered map from cold to hot: black, purple, red, orange, pale yellow.
void colourOf(float temperature, png_byte* rgb) {
  static const float stops[5][3] = {
      {0, 0, 4}, {87, 16, 110}, {188, 55, 84}, {249, 142, 9}, {252, 255, 164}};
  const float at = std::clamp(temperature, 0.0f, 1.0f) * 4.0f;
  const int low = std::min(static_cast<int>(at), 3);
  const float blend = at - static_cast<float>(low);
  for (int c = 0; c < 3; ++c) {
    const float value = stops[low][c] + (stops[low + 1][c] - stops[low][c]) * blend;
    rgb[c] = static_cast<png_byte>(std::lround(value));
  }
}

bool writePicture(const char* path, const std::vector<float>& field, int width, int height) {
  std::vector<png_byte> pixels(3u * width * height);
  for (size_t i = 0; i < pixels.size() / 3; ++i) colourOf(field[4 * i], &pixels[3 * i]);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // Texel row 0 is the bottom of the plate and a PNG starts at the top: a negative stride tells
  // libpng the rows are stored bottom-up.
  const png_int_32 stride = -3 * width;
  if (png_image_write_to_file(&image, path, 0, pixels.data(), stride, nullptr) == 0) {
    std::fputs("cannot write the picture: ", stdout);
    std::fputs(image.message, stdout);
    std::fputc('\n', stdout);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 3000, width = 256, height = 256;
  const char* picture = argc > 4 ? argv[4] : "heat.png";
  // At least three texels a side, so that the plate has an inside.
  if (argc > 5 || (argc > 1 && !parseCount(argv[1], 1, INT_MAX, &iterations)) ||
      (argc > 2 && !parseCount(argv[2], 3, 16384, &width)) ||
      (argc > 3 && !parseCount(argv[3], 3, 16384, &height))) {
    std::fputs("usage: heat [iterations [width [height [picture.png]]]]\n", stderr);
    return 2;
  }
  const int w = static_cast<int>(width), h = static_cast<int>(height);

  std::printf("heat: %ld Jacobi steps on a %d x %d plate\n", iterations, w, h);
  std::vector<float> field = initialField(w, h);
  if (!glInit(field.data(), w, h)) {
    std::fputs("FAIL: the compute context did not come up\n", stdout);
    return 1;
  }
  const GLuint program = buildProgram(stepSource);
  if (program == 0) {
    glDeInit();
    std::fputs("FAIL\n", stdout);
    return 1;
  }

  // The library's input texture already holds the plate; the second of the pair starts equal to
  // it, so the edges that are never drawn agree in both.
  GLuint textures[2] = {yTexID, 0};
  glGenTextures(1, &textures[1]);
  setupTexture(textures[1], w, h);
  transferToTexture(field.data(), w, h, textures[1]);
  // Nearest sampling: one texel over is a neighbour exactly, whatever rounding the interpolated
  // coordinate carries at a size that is no power of two.
  for (GLuint tex : textures) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }

  // Both textures stay attached; a step picks its target with glDrawBuffer, which is cheaper than
  // attaching anew each time.
  const GLenum attachments[2] = {GL_COLOR_ATTACHMENT0_EXT, GL_COLOR_ATTACHMENT1_EXT};
  for (int i = 0; i < 2; ++i) {
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, attachments[i], GL_TEXTURE_2D, textures[i], 0);
  }
  glDrawBuffer(attachments[1]);
  bool passed = checkFramebufferStatus() == 1;

  int current = 0;  // the texture holding the latest field
  double firstStepMs = 0.0, stepsMs = 0.0, readbackMs = 0.0;
  std::vector<float> gpuField(field.size(), NAN);
  if (passed) {
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "field"), 0);
    glUniform2f(glGetUniformLocation(program, "texel"), 1.0f / static_cast<float>(w),
                1.0f / static_cast<float>(h));
    glActiveTexture(GL_TEXTURE0);
    glFinish();
    Clock::time_point start = Clock::now();
    for (long step = 0; step < iterations; ++step) {
      // A texture is never read while it is drawn into: that would be undefined.
      glDrawBuffer(attachments[1 - current]);
      glBindTexture(GL_TEXTURE_2D, textures[current]);
      drawInside(w, h);
      current = 1 - current;
      if (step == 0) {  // the first step also pays for compiling the shader
        glFinish();
        firstStepMs = millisecondsSince(start);
        start = Clock::now();
      }
    }
    glFinish();
    stepsMs = millisecondsSince(start);
    glUseProgram(0);
    checkGLErrors("after the steps");

    glBindTexture(GL_TEXTURE_2D, textures[current]);
    const Clock::time_point readStart = Clock::now();
    transferFromTexture(gpuField.data());
    readbackMs = millisecondsSince(readStart);
  }
  glDeleteTextures(1, &textures[1]);
  glDeleteProgram(program);
  glDeInit();

  // The second plate is made before the clock starts, as the GPU's textures were before its steps.
  std::vector<float> next = field;
  const Clock::time_point cpuStart = Clock::now();
  for (long step = 0; step < iterations; ++step) {
    stepOnCpu(field, next, w, h);
    field.swap(next);
  }
  const double cpuMs = millisecondsSince(cpuStart);

  // A step takes a mean, which never widens a difference already there, and adds at most a few
  // roundings of a value no larger than 1. So the fields may drift apart by that much per step if
  // the GPU rounds or orders its additions otherwise; a wrong neighbour is off by far more.
  const double tolerance = 4.0 * FLT_EPSILON * static_cast<double>(iterations);
  double largest = 0.0;
  for (size_t i = 0; i < field.size(); i += 4) {
    const double difference = std::fabs(static_cast<double>(gpuField[i]) - field[i]);
    if (!(difference <= largest)) largest = difference;  // NaN sticks: an unwritten texel
  }
  passed = passed && largest <= tolerance;

  std::printf("first step      : %8.2f ms (may include compiling the shader)\n", firstStepMs);
  if (iterations > 1) {
    std::printf("later steps     : %8.2f ms (%ld steps, %.3f ms a step)\n", stepsMs,
                iterations - 1, stepsMs / static_cast<double>(iterations - 1));
  }
  std::printf("readback        : %8.2f ms\n", readbackMs);
  std::printf("CPU reference   : %8.2f ms\n", cpuMs);
  std::printf("largest difference from the CPU: %g (tolerance %g)\n", largest, tolerance);

  if (writePicture(picture, gpuField, w, h)) {
    std::fputs("picture: ", stdout);
    char* full = realpath(picture, nullptr);
    std::fputs(full != nullptr ? full : picture, stdout);
    std::free(full);
    std::printf(" (%d x %d; black = 0, pale yellow = 1; hot edge at the top, warm one at the left)\n", w, h);
  } else {
    passed = false;
  }
  std::fputs(passed ? "PASS\n" : "FAIL\n", stdout);
  return passed ? 0 : 1;
}
