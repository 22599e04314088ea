// saxpy: one pass of a kernel on the graphics processor, checked against the CPU.
//
// Computes y = alpha * x + y over a width x height domain of float RGBA texels (four floats each)
// with gpgpu/kernel.hpp: x and y go into two textures, a fragment shader that samples both runs
// once per texel of a third, and the result comes back and is compared with the same sum done on
// the CPU. The context, the textures and the kernel are released by their destructors, and any
// failure is an exception carrying the library's reason. saxpy_gl.cpp does the same with the GL
// calls written out; saxpy.c with the C functions.
//
//     saxpy [width [height [alpha]]]          defaults: 1024 1024 2.5
//
// Exit status: 0 on PASS, 1 on FAIL, 2 for a bad command line.

#include <gpgpu/kernel.hpp>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

// gl_TexCoord[0] is the centre of the texel being written, so both inputs are read there.
const char* const saxpySource = R"(#version 120
uniform sampler2D x, y;
uniform float alpha;
void main() { gl_FragColor = alpha * texture2D(x, gl_TexCoord[0].st) + texture2D(y, gl_TexCoord[0].st); }
)";

int main(int argc, char** argv) {
  long size[2] = {1024, 1024};
  float alpha = 2.5f;
  char* end = nullptr;
  bool argsOk = argc <= 4;
  for (int i = 1; i < argc && i <= 2; ++i) {
    size[i - 1] = std::strtol(argv[i], &end, 10);
    argsOk = argsOk && *argv[i] != '\0' && *end == '\0' && size[i - 1] > 0 && size[i - 1] <= 16384;
  }
  if (argc > 3) alpha = std::strtof(argv[3], &end);
  if (!argsOk || (argc > 3 && (*argv[3] == '\0' || *end != '\0' || !std::isfinite(alpha)))) {
    std::fputs("usage: saxpy [width [height [alpha]]]\n", stderr);
    return 2;
  }
  const int w = static_cast<int>(size[0]), h = static_cast<int>(size[1]);
  const size_t count = 4u * static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<float> x(count), y(count), result(count, NAN);
  for (size_t i = 0; i < count; ++i) {  // a swapped channel, row or column shows
    x[i] = static_cast<float>(i % 1000) * 0.5f - 250.0f;
    y[i] = static_cast<float>((i * 7) % 977) * 0.25f;
  }
  std::printf("saxpy: y = %g * x + y over %d x %d texels (%zu floats)\n", alpha, w, h, count);
  try {
    gpgpu::Context context(w, h);
    gpgpu::Texture xTexture(w, h), yTexture(w, h), resultTexture(w, h);
    xTexture.upload(x);
    yTexture.upload(y);
    gpgpu::Kernel kernel(saxpySource);
    kernel.setTexture("x", xTexture).setTexture("y", yTexture).setFloats("alpha", {alpha});
    kernel.run(resultTexture);
    resultTexture.download(result);
  } catch (const gpgpu::Error& error) {
    std::printf("FAIL: %s\n", error.what());
    return 1;
  }
  // The GPU may fuse the multiply and the add and round once where the CPU rounds twice.
  size_t wrong = 0;
  double largest = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double difference = std::fabs(static_cast<double>(result[i]) - (alpha * x[i] + y[i]));
    wrong += !(difference <= 4.0 * FLT_EPSILON * (std::fabs(alpha * x[i]) + std::fabs(y[i])) + FLT_MIN);
    if (difference > largest || std::isnan(difference)) largest = difference;  // NaN: unwritten
  }
  std::printf("largest difference from the CPU: %g (%zu of %zu floats out of tolerance)\n",
              largest, wrong, count);
  std::fputs(wrong == 0 ? "PASS\n" : "FAIL\n", stdout);
  return wrong == 0 ? 0 : 1;
}
