// Iterations: gpgpuIterate() bit for bit the runs it stands for, its result in the texture the
// count says, the host's state read once a call, every refusal told before anything runs;
// gpgpuIterateUntil() stopping at the first multiple of every whose difference is within the
// tolerance, exactly so for integer textures, never on a NaN, and at most otherwise.
//
// This program exports its own glGetIntegerv, which the library then calls in place of libGL's,
// to count how often the host's program is read.

#include "child.h"
#include "interpose.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using gpgpu_test::bringUpWithGlInit;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::formatRow;
using gpgpu_test::hostBindings;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;

namespace {

int programQueries = 0;  // glGetIntegerv(GL_CURRENT_PROGRAM) calls since the count was zeroed

}  // namespace

extern "C" void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  static const auto realGetIntegerv = gpgpu_test::real<decltype(&::glGetIntegerv)>("glGetIntegerv");
  if (name == GL_CURRENT_PROGRAM) ++programQueries;
  realGetIntegerv(name, values);
}

namespace {

// A step of a diffusion with a source: the mean of the four neighbours (clamped at the edges)
// plus a texel of another sampler, so that an iteration must keep the other inputs bound.
const char diffusionSource[] =
    "#version 130\n"
    "uniform sampler2D x;\n"
    "uniform sampler2D source;\n"
    "uniform float rate;\n"
    "out vec4 result;\n"
    "vec4 at(ivec2 p) { return texelFetch(x, clamp(p, ivec2(0), textureSize(x, 0) - 1), 0); }\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  result = rate * (at(p + ivec2(1, 0)) + at(p - ivec2(1, 0)) + at(p + ivec2(0, 1)) +\n"
    "                   at(p - ivec2(0, 1))) + texelFetch(source, p, 0);\n"
    "}\n";

// Halves every channel: from 1, the difference after step k is exactly 2^-k.
const char halvingSource[] =
    "#version 130\n"
    "uniform sampler2D x;\n"
    "out vec4 result;\n"
    "void main() { result = 0.5 * texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n";

// A texture of format made for the test, filled with bytes (zeros where empty).
GLuint textureOf(GLenum format, int width, int height, const std::vector<unsigned char>& bytes) {
  GLuint name = 0;
  gpgpuCreateTextureFormat(width, height, format, &name);
  if (!bytes.empty()) gpgpuUploadBytes(name, 0, 0, width, height, bytes.data(), bytes.size());
  return name;
}

std::vector<unsigned char> bytesOf(GLuint name) {
  int w = 0, h = 0;
  GLenum format = 0;
  gpgpuTextureSize(name, &w, &h);
  gpgpuTextureFormat(name, &format);
  const gpgpuFormatInfo& row = formatRow(format);
  std::vector<unsigned char> bytes(static_cast<size_t>(w) * h * row.channels * row.elementBytes);
  gpgpuDownloadBytes(name, 0, 0, w, h, bytes.data(), bytes.size());
  return bytes;
}

template <typename T>
std::vector<unsigned char> asBytes(const std::vector<T>& values) {
  std::vector<unsigned char> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::vector<float> floatsOf(GLuint name) {
  const std::vector<unsigned char> bytes = bytesOf(name);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

// For even and odd counts, and none: the result in first after an even count, in second after an
// odd one, the other texture holding the step before, each bit for bit what as many gpgpuRun()
// calls give; the host's bindings and the sampler's own texture as they were.
TEST(Iterate, EqualsAsManyRunsBitForBit) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* k = gpgpuCreateKernel(diffusionSource);
    facts.add("kernel", k != nullptr, " ", lastError());
    const int w = 37, h = 23;
    std::vector<float> start(4 * w * h), source(4 * w * h);
    for (size_t i = 0; i < start.size(); ++i) {
      start[i] = std::sin(static_cast<float>(i)) * 100.0f;
      source[i] = static_cast<float>(i % 7) * 0.01f;
    }
    const float rate = 0.2371f;
    gpgpuSetFloats(k, "rate", 1, &rate);
    const GLuint src = textureOf(GL_RGBA32F, w, h, asBytes(source));
    const GLuint own = textureOf(GL_RGBA32F, w, h, {});
    gpgpuSetTexture(k, "source", src);
    gpgpuSetTexture(k, "x", own);
    for (int steps : {0, 1, 2, 5, 8}) {
      const GLuint first = textureOf(GL_RGBA32F, w, h, asBytes(start));
      const GLuint second = textureOf(GL_RGBA32F, w, h, {});
      // The same steps by hand, one run each.
      GLuint ping[2] = {textureOf(GL_RGBA32F, w, h, asBytes(start)),
                        textureOf(GL_RGBA32F, w, h, {})};
      for (int s = 0; s < steps; ++s) {
        gpgpuSetTexture(k, "x", ping[s % 2]);
        gpgpuRun(k, &ping[1 - s % 2], 1);
      }
      gpgpuSetTexture(k, "x", own);
      const std::string before = hostBindings();
      const int ran = gpgpuIterate(k, "x", first, second, steps);
      const std::string error = lastError();
      const bool bindings = hostBindings() == before;
      const bool result = floatsOf(steps % 2 == 0 ? first : second) == floatsOf(ping[steps % 2]);
      const bool other = steps == 0 ? floatsOf(second) == std::vector<float>(4 * w * h)
                                    : floatsOf(steps % 2 == 0 ? second : first) ==
                                          floatsOf(ping[1 - steps % 2]);
      // The sampler still reads its own texture: a run after the iteration reads own (zeros).
      const GLuint out = textureOf(GL_RGBA32F, w, h, {});
      gpgpuRun(k, &out, 1);
      const bool keptOwn = floatsOf(out) == floatsOf(src);
      facts.add(str("steps ", steps), ran, " ", error, " result=", result, " other=", other,
                " bindings=", bindings, " keptOwn=", keptOwn);
      for (GLuint t : {first, second, ping[0], ping[1], out}) gpgpuDeleteTexture(t);
    }
    gpgpuDestroyKernel(k);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\n"
            "steps 0=1 (null) result=1 other=1 bindings=1 keptOwn=1\n"
            "steps 1=1 (null) result=1 other=1 bindings=1 keptOwn=1\n"
            "steps 2=1 (null) result=1 other=1 bindings=1 keptOwn=1\n"
            "steps 5=1 (null) result=1 other=1 bindings=1 keptOwn=1\n"
            "steps 8=1 (null) result=1 other=1 bindings=1 keptOwn=1\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// The host's state is read and put back once a call, not once a step: as many reads of its
// program for 1 step as for 64, with or without tests of convergence (whose passes set the host's
// state aside again, once a test).
TEST(Iterate, SetsStateAsideOncePerCall) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* k = gpgpuCreateKernel(halvingSource);
    const GLuint first = textureOf(GL_RGBA32F, 16, 16, {});
    const GLuint second = textureOf(GL_RGBA32F, 16, 16, {});
    int counts[4] = {}, steps = 0;
    // The first test builds its program, which asks the program in use once more: not counted.
    gpgpuIterateUntil(k, "x", first, second, 2, 1, -1.0, &steps);
    for (int i = 0; i < 4; ++i) {
      programQueries = 0;
      if (i == 0) gpgpuIterate(k, "x", first, second, 1);
      if (i == 1) gpgpuIterate(k, "x", first, second, 64);
      // Tests after steps 32 and 64 but for the last, which ends the call anyway.
      if (i == 2) gpgpuIterateUntil(k, "x", first, second, 64, 32, -1.0, &steps);
      if (i == 3) gpgpuIterateUntil(k, "x", first, second, 65, 32, -1.0, &steps);
      counts[i] = programQueries;
    }
    facts.add("1 step vs 64", counts[0] == counts[1], " ", counts[0] > 0);
    facts.add("one more test", counts[3] > counts[2], " tests only=", counts[3] - counts[2] < 8);
    gpgpuDeleteTexture(first);
    gpgpuDeleteTexture(second);
    gpgpuDestroyKernel(k);
    return 0;
  });
  EXPECT_EQ(r.facts, "1 step vs 64=1 1\none more test=1 tests only=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Every refusal, by both calls where it applies: named, with neither texture written.
TEST(Iterate, RefusalsRunNothing) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* k = gpgpuCreateKernel(diffusionSource);
    gpgpuKernel* unset = gpgpuCreateKernel(diffusionSource);  // "source" has no texture
    gpgpuKernel* ints = gpgpuCreateKernel(
        "#version 130\nuniform isampler2D x;\nout ivec4 r;\n"
        "void main() { r = texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n");
    const int w = 8, h = 4;
    std::vector<float> start(4 * w * h, 1.0f);
    const GLuint first = textureOf(GL_RGBA32F, w, h, asBytes(start));
    const GLuint second = textureOf(GL_RGBA32F, w, h, asBytes(start));
    const GLuint src = textureOf(GL_RGBA32F, w, h, {});
    const GLuint smaller = textureOf(GL_RGBA32F, w, h - 1, {});
    const GLuint red = textureOf(GL_R32F, w, h, {});
    const GLuint mipmapped = textureOf(GL_RGBA32F, w, h, {});
    glBindTexture(GL_TEXTURE_2D, mipmapped);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    gpgpuSetTexture(k, "source", src);
    int steps = -5;
    struct Case {
      const char* name;
      gpgpuKernel* kernel;
      const char* sampler;
      GLuint a, b;
      int most, every;
      bool until;
      bool pendingError;
    };
    const Case cases[] = {
        {"no kernel", nullptr, "x", first, second, 3, 0, false, false},
        {"sampler NULL", k, nullptr, first, second, 3, 0, false, false},
        {"no such sampler", k, "y", first, second, 3, 0, false, false},
        {"not a sampler", k, "rate", first, second, 3, 0, false, false},
        {"same texture", k, "x", first, first, 3, 0, false, false},
        {"sizes", k, "x", first, smaller, 3, 0, false, false},
        {"formats", k, "x", first, red, 3, 0, false, false},
        {"first of another sampler", k, "x", src, second, 3, 0, false, false},
        {"second of another sampler", k, "x", first, src, 3, 0, false, false},
        {"steps below 0", k, "x", first, second, -1, 0, false, false},
        {"another sampler unset", unset, "x", first, second, 3, 0, false, false},
        {"first no texture", k, "x", 9999, second, 3, 0, false, false},
        {"second incomplete", k, "x", first, mipmapped, 3, 0, false, false},
        {"kind", ints, "x", first, second, 3, 0, false, false},
        {"pending error", k, "x", first, second, 3, 0, false, true},
        {"until most below 0", k, "x", first, second, -1, 1, true, false},
        {"until every 0", k, "x", first, second, 3, 0, true, false},
        {"until same texture", k, "x", second, second, 3, 1, true, false},
        {"until pending error", k, "x", first, second, 3, 1, true, true},
    };
    const std::vector<unsigned char> a0 = bytesOf(first), b0 = bytesOf(second);
    for (const Case& c : cases) {
      if (c.pendingError) glEnable(0xFFFF);  // GL_INVALID_ENUM, left for the call to find
      const int result =
          c.until ? gpgpuIterateUntil(c.kernel, c.sampler, c.a, c.b, c.most, c.every, 0.0, &steps)
                  : gpgpuIterate(c.kernel, c.sampler, c.a, c.b, c.most);
      const std::string error = lastError();
      glGetError();
      const bool unchanged = bytesOf(first) == a0 && bytesOf(second) == b0 &&
                             floatsOf(src) == std::vector<float>(4 * w * h);
      facts.add(c.name, result, " ", error, " unchanged=", unchanged);
    }
    facts.add("until NULL steps",
              told(gpgpuIterateUntil(k, "x", first, second, 3, 1, 0.0, nullptr)));
    facts.add("steps told", steps);
    for (GLuint t : {first, second, src, smaller, red, mipmapped}) gpgpuDeleteTexture(t);
    for (gpgpuKernel* kernel : {k, unset, ints}) gpgpuDestroyKernel(kernel);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "no kernel=0 gpgpuIterate: kernel is NULL unchanged=1\n"
            "sampler NULL=0 gpgpuIterate: sampler is NULL unchanged=1\n"
            "no such sampler=0 gpgpuIterate: 'y' is no sampler the kernel reads; its samplers are "
            "'source', 'x' unchanged=1\n"
            "not a sampler=0 gpgpuIterate: 'rate' is no sampler the kernel reads; its samplers "
            "are 'source', 'x' unchanged=1\n"
            "same texture=0 gpgpuIterate: first and second are both texture 2; an iteration reads "
            "one and writes the other unchanged=1\n"
            "sizes=0 gpgpuIterate: first 2 is 8 x 4 GL_RGBA32F, second 5 8 x 3 GL_RGBA32F; an "
            "iteration's textures are of one size and format unchanged=1\n"
            "formats=0 gpgpuIterate: first 2 is 8 x 4 GL_RGBA32F, second 6 8 x 4 GL_R32F; an "
            "iteration's textures are of one size and format unchanged=1\n"
            "first of another sampler=0 gpgpuIterate: texture 4 is also the texture of sampler "
            "'source', which would read it while the iteration writes it unchanged=1\n"
            "second of another sampler=0 gpgpuIterate: texture 4 is also the texture of sampler "
            "'source', which would read it while the iteration writes it unchanged=1\n"
            "steps below 0=0 gpgpuIterate: steps is -1, below 0 unchanged=1\n"
            "another sampler unset=0 gpgpuIterate: sampler 'source' has no texture; "
            "gpgpuSetTexture() gives it one unchanged=1\n"
            "first no texture=0 gpgpuIterate: first 9999 is no texture (never made, or deleted) "
            "unchanged=1\n"
            "second incomplete=0 gpgpuIterate: second 7, GL_RGBA32F, has the "
            "GL_TEXTURE_MIN_FILTER GL_LINEAR_MIPMAP_LINEAR, which leaves it incomplete, and the "
            "GL reads an incomplete texture as zeros; GL_NEAREST or GL_LINEAR, which "
            "gpgpuSetSampling() sets, reads its level 0 unchanged=1\n"
            "kind=0 gpgpuIterate: sampler 'x' is an isampler2D; texture 2 is GL_RGBA32F, which a "
            "sampler2D reads unchanged=1\n"
            "pending error=0 gpgpuIterate: an earlier GL call left GL_INVALID_ENUM unread; "
            "nothing was done unchanged=1\n"
            "until most below 0=0 gpgpuIterateUntil: most is -1, below 0 unchanged=1\n"
            "until every 0=0 gpgpuIterateUntil: every is 0, below 1 unchanged=1\n"
            "until same texture=0 gpgpuIterateUntil: first and second are both texture 3; an "
            "iteration reads one and writes the other unchanged=1\n"
            "until pending error=0 gpgpuIterateUntil: an earlier GL call left GL_INVALID_ENUM "
            "unread; nothing was done unchanged=1\n"
            "until NULL steps=0 gpgpuIterateUntil: steps is NULL\n"
            "steps told=0\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// gpgpuIterateUntil() on kernels whose differences are known exactly: it stops after the first
// multiple of every whose difference over every texel and channel is at most the tolerance (a
// difference equal to it included), goes on to most otherwise, and never stops on a NaN.
// Integer differences are exact where a float's would round to 0, and span the whole int range.
TEST(Iterate, UntilStopsAtTheRightStep) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* halving = gpgpuCreateKernel(halvingSource);
    gpgpuKernel* countdown = gpgpuCreateKernel(
        "#version 130\nuniform isampler2D x;\nout ivec4 r;\n"
        "void main() {\n"
        "  ivec4 v = texelFetch(x, ivec2(gl_FragCoord.xy), 0);\n"
        "  r = v - ivec4(greaterThan(v, ivec4(2147483640)));\n"
        "}\n");
    gpgpuKernel* flip = gpgpuCreateKernel(
        "#version 130\nuniform isampler2D x;\nout ivec4 r;\n"
        "void main() {\n"
        "  int v = texelFetch(x, ivec2(gl_FragCoord.xy), 0).r;\n"
        "  r = ivec4(v == 2147483647 ? -2147483647 - 1 : 2147483647);\n"
        "}\n");
    gpgpuKernel* fading = gpgpuCreateKernel(
        "#version 130\nuniform sampler2D x;\nout vec4 r;\n"
        "void main() {\n"
        "  r = max(texelFetch(x, ivec2(gl_FragCoord.xy), 0) - 1.0 / 255.0, 0.0);\n"
        "}\n");
    facts.add("kernels", halving && countdown && flip && fading, " ", lastError());
    const int w = 9, h = 5;
    std::vector<float> ones(4 * w * h, 1.0f);
    std::vector<float> slowTexel = ones;
    slowTexel[4 * (4 * w + 8) + 3] = 16.0f;  // the last texel's alpha: 16 x 2^-k
    std::vector<float> withNaN = ones;
    withNaN[4 * 7 + 1] = std::nanf("");
    std::vector<int32_t> nearMax(w * h, 0);
    nearMax[11] = 2147483647;
    std::vector<int32_t> extremes(w * h, 2147483647);
    std::vector<unsigned char> bytes(4 * w * h, 0);
    bytes[4 * 5 + 2] = 3;
    struct Case {
      const char* name;
      gpgpuKernel* kernel;
      GLenum format;
      std::vector<unsigned char> start;
      int most, every;
      double tolerance;
    };
    const Case cases[] = {
        {"2^-10 every 1", halving, GL_RGBA32F, asBytes(ones), 100, 1, std::ldexp(1.0, -10)},
        {"2^-10 every 3", halving, GL_RGBA32F, asBytes(ones), 100, 3, std::ldexp(1.0, -10)},
        {"one slow texel every 3", halving, GL_RGBA32F, asBytes(slowTexel), 100, 3,
         std::ldexp(1.0, -10)},
        {"most reached", halving, GL_RGBA32F, asBytes(ones), 31, 10, 0.0},
        {"most 0", halving, GL_RGBA32F, asBytes(ones), 0, 10, 1.0},
        {"NaN never stops", halving, GL_RGBA32F, asBytes(withNaN), 40, 2, 1e30},
        {"int differences of 1", countdown, GL_R32I, asBytes(nearMax), 100, 1, 0.5},
        {"int difference 2^32-1 above", flip, GL_R32I, asBytes(extremes), 20, 1, 4294967294.0},
        {"int difference 2^32-1 at", flip, GL_R32I, asBytes(extremes), 20, 1, 4294967295.0},
        {"bytes below 1/255", fading, GL_RGBA8, bytes, 100, 1, 0.5 / 255.0},
        {"bytes at 1/255", fading, GL_RGBA8, bytes, 100, 1, 1.0 / 255.0},
    };
    for (const Case& c : cases) {
      const GLuint first = textureOf(c.format, w, h, c.start);
      const GLuint second = textureOf(c.format, w, h, {});
      int steps = -1;
      const std::string before = hostBindings();
      const int result = gpgpuIterateUntil(c.kernel, "x", first, second, c.most, c.every,
                                           c.tolerance, &steps);
      const std::string error = lastError();
      // The same count by gpgpuIterate() lands the same texels.
      const GLuint again = textureOf(c.format, w, h, c.start);
      const GLuint other = textureOf(c.format, w, h, {});
      gpgpuIterate(c.kernel, "x", again, other, steps < 0 ? 0 : steps);
      const bool same = bytesOf(steps % 2 == 0 ? first : second) ==
                        bytesOf(steps % 2 == 0 ? again : other);
      facts.add(c.name, result, " ", error, " steps=", steps, " same=", same,
                " bindings=", hostBindings() == before);
      for (GLuint t : {first, second, again, other}) gpgpuDeleteTexture(t);
    }
    for (gpgpuKernel* kernel : {halving, countdown, flip, fading}) gpgpuDestroyKernel(kernel);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "kernels=1 (null)\n"
            "2^-10 every 1=1 (null) steps=10 same=1 bindings=1\n"
            "2^-10 every 3=1 (null) steps=12 same=1 bindings=1\n"
            "one slow texel every 3=1 (null) steps=15 same=1 bindings=1\n"
            "most reached=1 (null) steps=31 same=1 bindings=1\n"
            "most 0=1 (null) steps=0 same=1 bindings=1\n"
            "NaN never stops=1 (null) steps=40 same=1 bindings=1\n"
            "int differences of 1=1 (null) steps=8 same=1 bindings=1\n"
            "int difference 2^32-1 above=1 (null) steps=20 same=1 bindings=1\n"
            "int difference 2^32-1 at=1 (null) steps=1 same=1 bindings=1\n"
            "bytes below 1/255=1 (null) steps=4 same=1 bindings=1\n"
            "bytes at 1/255=1 (null) steps=1 same=1 bindings=1\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}
