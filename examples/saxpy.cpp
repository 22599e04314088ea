// saxpy: one pass of a kernel on the graphics processor, checked against the CPU.
//
// Computes y = alpha * x + y over a width x height domain of float RGBA texels (four floats each)
// with gpgpu/kernel.hpp: x and y go into two textures, an elementwise kernel of one line (the
// library writes its shader from the declarations) runs once per texel of a third, and the result
// comes back and is compared with the same sum done on the CPU. The context, the textures and the
// kernel are released by their destructors, and any failure is an exception carrying the
// library's reason. saxpy_gl.cpp does the same with the GL calls written out; saxpy.c with the C
// functions and a fragment shader of its own.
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

int main(int argc, char** argv) {
  long size[2] = {1024, 1024};
  float alpha = 2.5f;
  char* end = nullptr;
  bool ok = argc <= 4;
  for (int i = 1; ok && i < argc; ++i) {
    if (i < 3) size[i - 1] = std::strtol(argv[i], &end, 10);
    else alpha = std::strtof(argv[i], &end);
    ok = *argv[i] != '\0' && *end == '\0' &&
         (i < 3 ? size[i - 1] > 0 && size[i - 1] <= 16384 : std::isfinite(alpha));
  }
  if (!ok) {
    std::fputs("usage: saxpy [width [height [alpha]]]\n", stderr);
    return 2;
  }
  const int w = static_cast<int>(size[0]), h = static_cast<int>(size[1]);
  const size_t count = 4u * static_cast<size_t>(w) * static_cast<size_t>(h);
  std::vector<float> x(count), y(count), result;  // values that show a swapped channel or row
  for (size_t i = 0; i < count; ++i) x[i] = i % 1000 * 0.5f - 250.0f, y[i] = i * 7 % 977 * 0.25f;
  std::printf("saxpy: y = %g * x + y over %d x %d texels (%zu floats)\n", alpha, w, h, count);
  try {
    gpgpu::Context context(w, h);
    gpgpu::Texture xTexture(w, h, x), yTexture(w, h, y), resultTexture(w, h);
    gpgpu::Elementwise saxpy("vec4 x, vec4 y, uniform float alpha", "vec4 z", "z = alpha * x + y");
    saxpy.set("x", xTexture).set("y", yTexture).set("alpha", alpha).run(resultTexture);
    result = resultTexture.download();
  } catch (const gpgpu::Error& error) {
    std::printf("FAIL: %s\n", error.what());
    return 1;
  }
  // The GPU may fuse the multiply and the add and round once where the CPU rounds twice.
  size_t wrong = 0;
  double largest = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double difference = std::fabs(static_cast<double>(result[i]) - (alpha * x[i] + y[i]));
    const double tolerance = 4.0 * FLT_EPSILON * (std::fabs(alpha * x[i]) + std::fabs(y[i]));
    wrong += !(difference <= tolerance + FLT_MIN);  // NaN, from an unwritten texel, is wrong
    if (difference > largest || std::isnan(difference)) largest = difference;
  }
  std::printf("largest difference from the CPU: %g (%zu of %zu floats out of tolerance)\n%s\n",
              largest, wrong, count, wrong == 0 ? "PASS" : "FAIL");
  return wrong == 0 ? 0 : 1;
}
