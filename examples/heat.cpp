// heat: an iterative kernel that swaps two textures each step ("ping-pong"), drawn as a picture.
//
// Heat spreads over a width x height plate whose edges are held at fixed temperatures: the top
// edge is hot in the middle and cools towards the corners, the left edge likewise but half as hot,
// and the other two stay cold, so the picture also shows which way up it is. Each step
// replaces every inner temperature by the mean of its four neighbours (a Jacobi relaxation, which
// run long enough settles into the steady state) and copies the edges as they are. One texture
// holds the field that is read and the other receives the next one; after each step they trade
// places. The final field is checked against the same steps on the CPU and written as a
// colour-mapped PNG. The GPU side is written on gpgpu/kernel.hpp: a context, two textures and a
// kernel, each released by its destructor, and any failure an exception carrying the reason.
//
//     heat [iterations [width [height [picture.png]]]]     defaults: 3000 256 256 heat.png
//
// Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.

#include <gpgpu/kernel.hpp>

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

// One step for one cell; only red carries the temperature. GLSL 1.20, a fragment shader alone:
// gl_TexCoord[0] is the centre of the texel being written, gl_FragCoord.xy - 0.5 its index. The
// textures repeat their edge texels past the edge, but the edges are copied and never relaxed, so
// no step reads past the plate.
const char* const stepSource = R"(#version 120
uniform sampler2D field;
uniform vec2 texel;  // one texel, in texture coordinates
uniform vec2 last;   // the index of the last texel on each axis
void main() {
  vec2 at = gl_TexCoord[0].st;
  vec2 cell = gl_FragCoord.xy - 0.5;
  float here = texture2D(field, at).r;
  if (cell.x < 0.5 || cell.y < 0.5 || cell.x > last.x - 0.5 || cell.y > last.y - 0.5) {
    gl_FragColor = vec4(here, 0.0, 0.0, 1.0);
    return;
  }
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
  std::vector<float> gpuField(field.size(), NAN);
  double firstStepMs = 0.0, stepsMs = 0.0, readbackMs = 0.0;
  try {
    gpgpu::Context context(w, h);
    gpgpu::Texture textures[2] = {gpgpu::Texture(w, h, field), gpgpu::Texture(w, h)};
    gpgpu::Kernel step(stepSource);
    step.set("texel", {1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h)});
    step.set("last", {static_cast<float>(w - 1), static_cast<float>(h - 1)});

    int current = 0;  // the texture holding the latest field
    glFinish();
    Clock::time_point start = Clock::now();
    for (long i = 0; i < iterations; ++i) {
      // A texture is never read while it is drawn into: that would be undefined, and run()
      // refuses it.
      step.set("field", textures[current]);
      step.run(textures[1 - current]);
      current = 1 - current;
      if (i == 0) {  // the first step also pays for compiling the shader
        glFinish();
        firstStepMs = millisecondsSince(start);
        start = Clock::now();
      }
    }
    glFinish();  // the runs are only queued: the time is that of the work
    stepsMs = millisecondsSince(start);
    const Clock::time_point readStart = Clock::now();
    textures[current].download(gpuField);
    readbackMs = millisecondsSince(readStart);
  } catch (const gpgpu::Error& error) {
    std::fputs("FAIL: ", stdout);
    std::fputs(error.what(), stdout);
    std::fputc('\n', stdout);
    return 1;
  }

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
  bool passed = largest <= tolerance;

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
    std::printf(" (%d x %d; black = 0, pale yellow = 1; hot edge at the top, warm one at the left)\n",
                w, h);
  } else {
    passed = false;
  }
  std::fputs(passed ? "PASS\n" : "FAIL\n", stdout);
  return passed ? 0 : 1;
}
