// What the context tests share: a small run that shows a context works, the domains of glInit()
// cycles, and every gpgpu... call with the refusal it gives where it may not touch the GL.
#ifndef GPGPU_TESTS_CONTEXT_HOST_H
#define GPGPU_TESTS_CONTEXT_HOST_H

#include <string>
#include <vector>

#include "child.h"
#include "gl_probe.h"
#include "kernel_host.h"

namespace gpgpu_test {

// One small kernel run, to show that a context works: 2 x the input. The result's four floats, or
// why the run failed (read before the clean-up, which would clear it).
inline std::string works() {
  GLuint in = 0, out = 0;
  const float one[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  gpgpuKernel* kernel = gpgpuCreateKernel(
      "uniform sampler2D x; void main() { gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }");
  float result[4] = {};
  const int ok = gpgpuCreateTexture(1, 1, &in) && gpgpuCreateTexture(1, 1, &out) &&
                 gpgpuUpload(in, 0, 0, 1, 1, one, 4) && gpgpuSetTexture(kernel, "x", in) &&
                 gpgpuRun(kernel, &out, 1) && gpgpuDownload(out, 0, 0, 1, 1, result, 4);
  const std::string why = ok ? "" : lastError();
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteTexture(in);
  gpgpuDeleteTexture(out);
  return ok ? str(result[0], ",", result[1], ",", result[2], ",", result[3]) : why;
}

// Whether any GL context is current on the calling thread: libGL answers nothing without one.
inline bool glAnswers() { return glGetString(GL_VERSION) != nullptr; }

// An odd, non-square domain, so that a swapped or rounded width and height shows.
constexpr int domainWidth = 37;
constexpr int domainHeight = 19;

// One bring-up of a domain of its own, what the host finds in it, and what is left after glDeInit().
inline void cycle(Facts& facts, int index) {
  const int width = domainWidth + index;
  const int height = domainHeight - index;
  const std::vector<float> input = gpgpu_test::pattern(width, height, 100.0f * index);
  const std::string at = std::to_string(index);
  facts.add("result" + at, glInit(const_cast<float*>(input.data()), width, height));
  std::vector<float> readback(input.size());
  transferFromTexture(readback.data());
  facts.add("readbackEqualsInput" + at, readback == input);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  facts.add("viewportWidth" + at, viewport[2] == width);
  glDeInit();
  facts.add("heldAfter" + at, gpgpu_test::contextHeld());
}

inline std::string expectedCycle(int index) {
  const std::string at = std::to_string(index);
  return "result" + at + "=1\nreadbackEqualsInput" + at + "=1\nviewportWidth" + at +
         "=1\nheldAfter" + at + "=0\n";
}

// Every function but gpgpuError(), each with arguments that would be good in a context, and the
// line it gives.
inline std::vector<std::string> everyCall(gpgpuKernel* kernel, GLuint texture) {
  float texels[4] = {};
  int w = 0, h = 0;
  GLuint made = 0;
  const float a = 1.0f;
  const int n = 1;
  std::vector<std::string> lines;
  lines.push_back(told(gpgpuCreateTexture(1, 1, &made)));
  lines.push_back(told(gpgpuDeleteTexture(texture)));
  lines.push_back(told(gpgpuSetSampling(texture, GL_NEAREST, GL_REPEAT)));
  lines.push_back(told(gpgpuTextureSize(texture, &w, &h)));
  lines.push_back(told(gpgpuUpload(texture, 0, 0, 1, 1, texels, 4)));
  lines.push_back(told(gpgpuDownload(texture, 0, 0, 1, 1, texels, 4)));
  lines.push_back(told(gpgpuCreateKernel("void main() { gl_FragColor = vec4(1.0); }")));
  lines.push_back(told(gpgpuSetTexture(kernel, "x", texture)));
  lines.push_back(told(gpgpuSetFloats(kernel, "a", 1, &a)));
  lines.push_back(told(gpgpuSetInts(kernel, "n", 1, &n)));
  GLenum type = 0;
  lines.push_back(told(gpgpuUniformType(kernel, "n", &type, nullptr)));
  lines.push_back(told(gpgpuRun(kernel, &texture, 1)));
  lines.push_back(told(gpgpuTimeRuns(kernel, 1)));
  lines.push_back(told(gpgpuRunSeconds(kernel)));
  lines.push_back(told(gpgpuDeInit()));
  return lines;
}

// The functions of everyCall(), in its order.
inline const char* const everyFunction[] = {
    "gpgpuCreateTexture", "gpgpuDeleteTexture", "gpgpuSetSampling", "gpgpuTextureSize",
    "gpgpuUpload",        "gpgpuDownload",      "gpgpuCreateKernel", "gpgpuSetTexture",
    "gpgpuSetFloats",     "gpgpuSetInts",       "gpgpuUniformType",  "gpgpuRun",
    "gpgpuTimeRuns",      "gpgpuRunSeconds",    "gpgpuDeInit"};

// The lines of everyCall() that are not a refusal "<function>: why", one a line; "" when every
// call was refused so.
inline std::string refusals(const std::vector<std::string>& lines, const std::string& why) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = std::string(everyFunction[i]) + ": " + why;
    const bool failed = lines[i].compare(0, 2, "0 ") == 0 || lines[i].compare(0, 3, "-1 ") == 0;
    text += failed && lines[i].substr(lines[i].find(' ') + 1) == expected ? "" : lines[i] + "\n";
  }
  return text;
}

inline constexpr char noContext[] = "no context is up; gpgpuInit() or glInit() brings one up";
inline constexpr char otherThread[] =
    "called on a thread other than the one that brought the context up, where the context is not "
    "current";

}  // namespace gpgpu_test

#endif
