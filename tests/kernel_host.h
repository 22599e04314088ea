// What the tests of the gpgpu... functions share: a context to run in, texel arrays whose every
// float is told apart bit for bit, and the GL state a call must leave as it found.
#ifndef GPGPU_TESTS_KERNEL_HOST_H
#define GPGPU_TESTS_KERNEL_HOST_H

#include <kernel.h>
#include <util.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child.h"

namespace gpgpu_test {

// Built with GPGPU_TEST_OLD_GL, a test program runs on a GL that, as GLEW tells it, lacks what the
// kernel layer prefers: GL 4.x, direct state access, glGetTextureSubImage, multi-bind,
// glClearTexImage and timer queries, so that the paths for such a GL run on Mesa too (which
// will not hide most of them: MESA_EXTENSION_OVERRIDE leaves them on). GLEW's flags are what the
// layer reads at its first call after a bring-up.
inline void pretendOldGl() {
#ifdef GPGPU_TEST_OLD_GL
  for (GLboolean* flag :
       {&__GLEW_VERSION_3_3, &__GLEW_VERSION_4_0, &__GLEW_VERSION_4_1, &__GLEW_VERSION_4_2,
        &__GLEW_VERSION_4_3, &__GLEW_VERSION_4_4, &__GLEW_VERSION_4_5, &__GLEW_VERSION_4_6,
        &__GLEW_ARB_direct_state_access, &__GLEW_ARB_get_texture_sub_image, &__GLEW_ARB_multi_bind,
        &__GLEW_ARB_clear_texture, &__GLEW_ARB_timer_query}) {
    *flag = GL_FALSE;
  }
#endif
}

// Built with GPGPU_TEST_OWNED, a test program runs on a context whose state the layer owns: each
// bring-up of the helpers below is followed by gpgpuOwnState(1). The cases that check what a call
// puts back of the host's state, or that the layer works beside state a host set, have no host to
// serve there and skip themselves (skipWhereOwned()).
constexpr bool stateOwned =
#ifdef GPGPU_TEST_OWNED
    true;
#else
    false;
#endif

inline void ownStateUnderTest() {
  if (stateOwned && gpgpuOwnState(1) != 1) std::abort();
}

#define GPGPU_SKIP_WHERE_OWNED()                                                        \
  do {                                                                                 \
    if (gpgpu_test::stateOwned) GTEST_SKIP() << "the host's state is the layer's here"; \
  } while (false)

// The rows of the library's table of formats, and the row of one internal format (which the
// table must have).
inline std::vector<const gpgpuFormatInfo*> allFormats() {
  int count = 0;
  const gpgpuFormatInfo* table = gpgpuFormatTable(&count);
  std::vector<const gpgpuFormatInfo*> rows;
  for (int i = 0; i < count; ++i) rows.push_back(&table[i]);
  return rows;
}

inline const gpgpuFormatInfo& formatRow(GLenum internalFormat) {
  for (const gpgpuFormatInfo* format : allFormats()) {
    if (format->internalFormat == internalFormat) return *format;
  }
  std::abort();
}

// IEEE binary16 to float, subnormals, infinities and NaNs included.
inline float halfToFloat(uint16_t half) {
  const uint32_t sign = (half & 0x8000u) << 16, exponent = (half >> 10) & 0x1fu,
                 mantissa = half & 0x3ffu;
  if (exponent == 31) {
    const uint32_t bits = sign | 0x7f800000u | (mantissa << 13);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  }
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                        : std::ldexp(static_cast<float>(mantissa + 1024),
                                                     static_cast<int>(exponent) - 25);
  return sign != 0 ? -magnitude : magnitude;
}

// The value an element of format stands for, as a kernel reads it, from its bits (in the low
// bytes of a uint32 for a half or a byte).
inline double elementValue(const gpgpuFormatInfo& format, uint32_t bits) {
  switch (format.kind) {
    case GPGPU_KIND_INT: return static_cast<int32_t>(bits);
    case GPGPU_KIND_UINT: return bits;
    case GPGPU_KIND_NORMALISED: return bits / 255.0;
    default: {
      if (format.elementBytes == 2) return halfToFloat(static_cast<uint16_t>(bits));
      float v;
      std::memcpy(&v, &bits, 4);
      return v;
    }
  }
}

// A rectangle of a texture, as the gpgpu... functions take it.
struct Rect {
  int x, y, width, height;
};

// The least b with 2^b >= n (0 for n of 1).
inline int ceilLog2(int64_t n) {
  int bits = 0;
  while ((int64_t{1} << bits) < n) ++bits;
  return bits;
}

// The texels of a texture of one format, kept on the CPU as its bytes, as the transfers of
// gpgpuUploadBytes() and gpgpuDownloadBytes() lay them out: a row's texels from the left, rows
// from the bottom up, each texel's channels in turn.
struct Texels {
  const gpgpuFormatInfo* format;
  int width, height;
  std::vector<unsigned char> bytes;

  // Zeros of format, width x height.
  static Texels zeros(const gpgpuFormatInfo& format, int width, int height) {
    return Texels{&format, width, height,
                  std::vector<unsigned char>(static_cast<size_t>(format.channels) *
                                             format.elementBytes * width * height)};
  }
  size_t elements() const { return bytes.size() / format->elementBytes; }
  size_t at(int x, int y, int c) const {
    return (static_cast<size_t>(y) * width + x) * format->channels + c;
  }
  // Element i's bits, in the low bytes of a uint32; and set.
  uint32_t bits(size_t i) const {
    uint32_t b = 0;
    std::memcpy(&b, &bytes[i * format->elementBytes], format->elementBytes);
    return b;
  }
  void setBits(size_t i, uint32_t b) {
    std::memcpy(&bytes[i * format->elementBytes], &b, format->elementBytes);
  }
  // The value as a kernel reads it, as a double.
  double value(int x, int y, int c) const { return elementValue(*format, bits(at(x, y, c))); }
  // The integer a texel stands for, for the exact kinds (a byte's n for a normalised one).
  int64_t integer(int x, int y, int c) const {
    if (format->kind == GPGPU_KIND_NORMALISED) return bytes[at(x, y, c)];
    return static_cast<int64_t>(value(x, y, c));
  }
};

// A texture's elements as bits, one uint32 each whatever their size: what a scan's or a sort's
// texels are compared by.
inline std::vector<uint32_t> elementsOf(const Texels& t) {
  std::vector<uint32_t> bits(t.elements());
  for (size_t i = 0; i < bits.size(); ++i) bits[i] = t.bits(i);
  return bits;
}

// A texture of the texels' format holding them; 0 where it could not be made.
inline GLuint upload(const Texels& t) {
  GLuint name = 0;
  if (!gpgpuCreateTextureFormat(t.width, t.height, t.format->internalFormat, &name) ||
      !gpgpuUploadBytes(name, 0, 0, t.width, t.height, t.bytes.data(), t.bytes.size())) {
    return 0;
  }
  return name;
}

// The whole of texture name, of format and width x height, downloaded.
inline Texels download(GLuint name, const gpgpuFormatInfo& format, int width, int height) {
  Texels t = Texels::zeros(format, width, height);
  gpgpuDownloadBytes(name, 0, 0, width, height, t.bytes.data(), t.bytes.size());
  return t;
}

// The first lines of a compute kernel: GLSL 4.30 where the GL is 4.3, else 3.30 with the
// extensions softpipe (and a GL made to look older) offers compute through.
inline std::string computeHead() {
  return GLEW_VERSION_4_3 ? "#version 430\n"
                          : "#version 330\n"
                            "#extension GL_ARB_compute_shader : require\n"
                            "#extension GL_ARB_shader_storage_buffer_object : require\n"
                            "#extension GL_ARB_shader_image_load_store : require\n";
}

// A small context from glInit(), whose interface the gpgpu... functions sit beside.
inline void bringUpWithGlInit() {
  static float input[4 * 2 * 2] = {};
  glInit(input, 2, 2);
  pretendOldGl();
  ownStateUnderTest();
}

// Whether a scenario ends on the fact "pendingError=<glGetError()>", what the GL error its body
// left pending: a call that left one would leave it to the host to find.
enum class Pending { recorded, notRecorded };

// The frame of a scenario on the gpgpu... functions: a child process, a context from glInit(),
// the body, the pending GL error as its last fact (unless asked not to), and nothing written to
// the child's standard output or standard error (the library prints only where a call fails
// past telling, and these scenarios expect none). The result, for the test to compare its facts.
inline ChildResult glInitScenario(const std::function<void(Facts&)>& body,
                                  Pending pending = Pending::recorded) {
  const ChildResult result = runInChild([&body, pending](Facts& facts) {
    bringUpWithGlInit();
    body(facts);
    if (pending == Pending::recorded) facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(result.out + result.err, "") << "written by the scenario's child";
  return result;
}

// A float texture of width x height made with gpgpuCreateTexture(), holding texels unless they
// are empty.
inline GLuint texture(int width, int height, const std::vector<float>& texels) {
  GLuint name = 0;
  gpgpuCreateTexture(width, height, &name);
  if (!texels.empty()) gpgpuUpload(name, 0, 0, width, height, texels.data(), texels.size());
  return name;
}

// Everything streamed into one string, for a fact's name made of values.
template <typename... T>
std::string str(const T&... values) {
  std::ostringstream text;
  (text << ... << values);
  return text.str();
}

// gpgpuError(), or "(null)", for a fact line.
inline std::string lastError() {
  const char* text = gpgpuError();
  return text == nullptr ? "(null)" : escaped(text);
}

// A call's result and the error it left, for a fact line. As an argument, the call is made before
// gpgpuError() is read; side by side in one argument list the order would be the compiler's.
template <typename T>
std::string told(const T& result) {
  return str(result, " ", lastError());
}

// A texel array of w x h in which every float differs from every other in its bits, and which
// holds the floats a careless copy changes: -0, denormals, infinities, NaNs with payloads.
inline std::vector<float> distinctTexels(int width, int height, uint32_t seed) {
  std::vector<float> texels(4 * static_cast<size_t>(width) * static_cast<size_t>(height));
  static const uint32_t special[] = {0x80000000u, 0x00000001u, 0x007fffffu, 0x7f800000u,
                                     0xff800000u, 0x7fc00001u, 0xffbfffffu, 0x7f7fffffu};
  for (size_t i = 0; i < texels.size(); ++i) {
    uint32_t bits =
        i < 8 ? special[(i + seed) % 8] : 0x3f800000u + seed * 0x10000u + static_cast<uint32_t>(i);
    std::memcpy(&texels[i], &bits, sizeof bits);
  }
  return texels;
}

// Whether two float arrays hold the same bits.
inline bool sameBits(const float* a, const float* b, size_t count) {
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// The state the gpgpu... functions promise to leave as they found it, as one line.
inline std::string hostBindings() {
  GLint values[7] = {};
  glGetIntegerv(GL_ACTIVE_TEXTURE, &values[0]);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &values[1]);
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &values[2]);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &values[3]);
  glGetIntegerv(GL_CURRENT_PROGRAM, &values[4]);
  glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &values[5]);
  glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &values[6]);
  std::ostringstream text;
  text << "unit=" << values[0] - GL_TEXTURE0 << " texture=" << values[1] << " draw=" << values[2]
       << " read=" << values[3] << " program=" << values[4] << " pack=" << values[5]
       << " unpack=" << values[6];
  return text.str();
}

// The reductions and a histogram of a side x side float texture and an int one, made for the
// call, whose values are the seed's small integers (so that every sum is exact), against the
// CPU's: "" when all are right, else what went wrong. The reductions keep programs and scratch
// textures of each context's own, which a context brought up since, or another thread's, must
// not find made already.
inline std::string reductionsFaults(int side, int seed) {
  const int texels = side * side;
  std::vector<float> floats(4 * static_cast<size_t>(texels));
  std::vector<int32_t> ints(static_cast<size_t>(texels));
  double sum = 0.0, least = 1e9, most = -1e9;
  unsigned below = 0;  // values under the histogram's middle edge
  for (int i = 0; i < texels; ++i) {
    const int v = (i * 7 + seed * 13) % 101 - 50;
    for (int c = 0; c < 4; ++c) floats[4 * static_cast<size_t>(i) + c] = static_cast<float>(v);
    ints[static_cast<size_t>(i)] = v * 1000 + seed;
    sum += v;
    least = v < least ? v : least;
    most = v > most ? v : most;
    below += v < 0 ? 1 : 0;
  }
  GLuint f = 0, n = 0;
  if (!gpgpuCreateTexture(side, side, &f) ||
      !gpgpuUpload(f, 0, 0, side, side, floats.data(), floats.size()) ||
      !gpgpuCreateTextureFormat(side, side, GL_R32I, &n) ||
      !gpgpuUploadBytes(n, 0, 0, side, side, ints.data(), ints.size() * 4)) {
    return "set-up: " + lastError();
  }
  std::string faults;
  double sums[4] = {}, mins[4] = {}, maxs[4] = {}, intSum[4] = {};
  unsigned counts[2] = {};
  if (!gpgpuReduce(f, 0, 0, side, side, GPGPU_SUM, sums) ||
      !gpgpuReduce(f, 0, 0, side, side, GPGPU_MIN, mins) ||
      !gpgpuReduce(f, 0, 0, side, side, GPGPU_MAX, maxs) ||
      !gpgpuReduce(n, 0, 0, side, side, GPGPU_SUM, intSum) ||
      !gpgpuHistogram(f, 2, 2, -50.0, 50.0, counts)) {
    faults = lastError();
  } else {
    if (sums[3] != sum || mins[1] != least || maxs[2] != most) {
      faults += str("float ", sums[3], " ", mins[1], " ", maxs[2], " vs ", sum, " ", least, " ",
                    most, ";");
    }
    if (intSum[0] != sum * 1000 + static_cast<double>(seed) * texels) {
      faults += str(" int sum ", intSum[0], ";");
    }
    if (counts[0] != below || counts[1] != static_cast<unsigned>(texels) - below) {
      faults += str(" histogram ", counts[0], " ", counts[1], ";");
    }
  }
  gpgpuDeleteTexture(f);
  gpgpuDeleteTexture(n);
  return faults;
}

}  // namespace gpgpu_test

#endif
