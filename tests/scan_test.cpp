// Prefix scans on every format of the layer's table against a CPU model of numpy's: np.cumsum in
// the format's own dtype (integers exactly, floats within the header's bound), and
// np.minimum/np.maximum.accumulate bit for bit; inclusive and exclusive, in place and into another
// texture, on random and adversarial data over rectangles at the textures' edges, with the texels
// outside the rectangle checked unchanged; and every refusal, an integer sum's overflow at the
// place where it happens. Built a second time as .oldgl (see kernel_host.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <utility>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "kernel_host.h"

using gpgpu_test::allFormats;
using gpgpu_test::ceilLog2;
using gpgpu_test::download;
using gpgpu_test::elementValue;
using gpgpu_test::elementsOf;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::formatRow;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Rect;
using gpgpu_test::str;
using gpgpu_test::Texels;
using gpgpu_test::told;
using gpgpu_test::upload;

namespace {

// Whether this context's scans take the compute path, by the header's rule: GL 4.3 as GLEW tells
// it (which pretendOldGl() takes away in the .oldgl build).
bool scansOnCompute() { return GLEW_VERSION_4_3 && glDispatchCompute != nullptr; }

// The header's L, the most additions a texel goes through on its way into a float sum's prefix
// of n texels (at least 1). On the fragment path, blocks of 8 in m levels: ceil(log2 n) up to one
// block, and beyond, 3 for a block's total at each level up, 3 for the tree of a block's
// elements and 1 for its block's prefix at the level where two texels' ways meet, and 1 for the
// prefix at each level down: 4 m - 1. On the compute path, chunks of 32: the same up to one
// chunk, and beyond, 5 for a chunk's total at each level up, 5 in Sklansky's network and 1 for
// its chunk's prefix where the ways meet, and 1 at each level down: 6 m - 1.
int sumDepth(int n) {
  const int bits = ceilLog2(n) > 0 ? ceilLog2(n) : 1;
  if (!scansOnCompute()) return n <= 8 ? bits : 4 * ((bits + 2) / 3) - 1;
  if (n <= 32) return bits;
  return 6 * ((bits + 4) / 5) - 1;
}

// The data a scan is tried on.
enum class Data { random, allEqual, sorted, reversed, special };
const char* const dataNames[] = {"random", "all equal", "sorted", "reversed", "special"};

// Bits of element i of a texture of format under data. Sums take values small enough that no
// integer sum leaves its range (the overflow cases are a test of their own).
uint32_t elementBits(const gpgpuFormatInfo& f, Data data, int op, size_t i, size_t count,
                     std::mt19937& random) {
  const bool sum = op == GPGPU_SUM;
  const size_t rank = data == Data::sorted ? i : data == Data::reversed ? count - 1 - i : 0;
  const bool ordered = data == Data::sorted || data == Data::reversed;
  if (f.kind == GPGPU_KIND_FLOAT) {
    float v;
    if (data == Data::special) {
      static const float specials[] = {-0.0f, 0.0f, INFINITY, -INFINITY, 1.5f, -2.25f, NAN, 3.0f};
      // Sums see one NaN and infinities late, so that the finite part before them is checked too.
      v = sum ? (i == count - 2 ? NAN : i == count / 2 ? INFINITY : (i % 3 == 0 ? -0.0f : 0.5f))
              : specials[random() % 8];
    } else if (data == Data::allEqual) {
      v = 0.1f;
    } else if (ordered) {
      v = static_cast<float>(rank) * 0.25f - 8.0f;
    } else {
      v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(random);
    }
    if (f.elementBytes == 4) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      return bits;
    }
    // To half by its bits: the values above are all exact in half but the random ones, which are
    // taken to the nearest half below in magnitude.
    uint32_t b;
    std::memcpy(&b, &v, 4);
    const uint32_t sign = (b >> 16) & 0x8000u;
    const int exponent = static_cast<int>((b >> 23) & 0xffu);
    if (exponent == 255) return sign | 0x7c00u | ((b & 0x7fffffu) != 0 ? 0x200u : 0u);
    if (exponent < 103) return sign;
    if (exponent < 113) return sign | ((0x800000u | (b & 0x7fffffu)) >> (126 - exponent));
    return sign | static_cast<uint32_t>(exponent - 112) << 10 | ((b & 0x7fffffu) >> 13);
  }
  if (f.kind == GPGPU_KIND_NORMALISED) {
    if (data == Data::special) return i % 2 ? 255u : 0u;
    if (data == Data::allEqual) return 77u;
    if (ordered) return static_cast<uint32_t>(rank * 255 / (count > 1 ? count - 1 : 1));
    return random() % 256;
  }
  const bool isInt = f.kind == GPGPU_KIND_INT;
  if (data == Data::special && !sum) {
    static const uint32_t ints[] = {0x80000000u, 0x7fffffffu, 0u, 0xffffffffu, 1u};
    static const uint32_t uints[] = {0u, 0xffffffffu, 1u, 0x80000000u, 0x7fffffffu};
    const uint32_t* const table = isInt ? ints : uints;
    return table[random() % 5];
  }
  // A sum of these over the largest rectangle tried stays inside int32 and uint32.
  const int64_t limit = sum ? 100000 : 2000000000;
  int64_t v;
  if (data == Data::allEqual) {
    v = sum ? 99999 : -5;
  } else if (ordered) {
    v = static_cast<int64_t>(rank) * 7 - 3000;
  } else {
    v = std::uniform_int_distribution<int64_t>(-limit, limit)(random);
  }
  if (!isInt) v = v < 0 ? -v : v;
  if (data == Data::special) v = isInt ? (i % 2 ? -100000 : 100000) : 100000;
  return static_cast<uint32_t>(v);
}

// numpy's maximum.accumulate (or minimum's) step: a NaN stays, and between equals the earlier.
bool laterWins(const gpgpuFormatInfo& f, int op, uint32_t earlier, uint32_t later) {
  const double a = elementValue(f, earlier), b = elementValue(f, later);
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return op == GPGPU_MIN ? b < a : b > a;
}

uint32_t identityBits(const gpgpuFormatInfo& f, int op) {
  if (op == GPGPU_SUM) return 0;
  const bool min = op == GPGPU_MIN;
  switch (f.kind) {
    case GPGPU_KIND_INT: return min ? 0x7fffffffu : 0x80000000u;
    case GPGPU_KIND_UINT: return min ? 0xffffffffu : 0u;
    case GPGPU_KIND_NORMALISED: return min ? 255u : 0u;
    default: return f.elementBytes == 2 ? (min ? 0x7c00u : 0xfc00u) : (min ? 0x7f800000u : 0xff800000u);
  }
}

// What is wrong with got, the output after a scan of before's rectangle into the output that
// held outputBefore; "" when nothing is.
std::string faultsOf(const Texels& before, const Texels& outputBefore, const Texels& got, int op,
                     int exclusive, const Rect& rect) {
  const gpgpuFormatInfo& f = *before.format;
  const int channels = f.channels, n = rect.width * rect.height;
  const int depth = sumDepth(n);
  const double unit = std::ldexp(1.0, -24);
  auto at = [&](int i) {
    return static_cast<size_t>(rect.y + i / rect.width) * before.width + rect.x + i % rect.width;
  };
  for (int y = 0; y < before.height; ++y) {
    for (int x = 0; x < before.width; ++x) {
      const bool inside = x >= rect.x && x < rect.x + rect.width && y >= rect.y &&
                          y < rect.y + rect.height;
      if (inside) continue;
      const size_t t = static_cast<size_t>(y) * before.width + x;
      for (int c = 0; c < channels; ++c) {
        if (got.bits(t * channels + c) != outputBefore.bits(t * channels + c)) {
          return str(" outside texel (", x, ", ", y, ") changed");
        }
      }
    }
  }
  for (int c = 0; c < channels; ++c) {
    uint32_t pick = 0;
    int64_t exact = 0;
    double total = 0, magnitude = 0, sequential = 0;
    float running = 0;  // numpy's float32 cumsum, for where the sum is no longer finite
    for (int i = 0; i < n; ++i) {
      const uint32_t bits = before.bits(at(i) * channels + c);
      const uint32_t out = got.bits(at(i) * channels + c);
      const double v = elementValue(f, bits);
      // The expectation for output i, before texel i is taken in when exclusive.
      auto check = [&]() -> std::string {
        if (exclusive && i == 0) {
          return out == identityBits(f, op) ? "" : str(" identity ", out);
        }
        if (op != GPGPU_SUM) return out == pick ? "" : str(" picked ", out, " not ", pick);
        if (f.kind != GPGPU_KIND_FLOAT) {
          const int64_t g = f.kind == GPGPU_KIND_INT ? static_cast<int32_t>(out)
                                                     : static_cast<int64_t>(out);
          return g == exact ? "" : str(" sum ", g, " not ", exact);
        }
        const double g = elementValue(f, out);
        if (!std::isfinite(sequential) || !std::isfinite(static_cast<double>(running))) {
          const bool same = std::isnan(g) ? std::isnan(running) : g == running;
          return same ? "" : str(" non-finite sum ", g, " not ", running);
        }
        double bound = depth * unit * magnitude * 1.0000001;
        if (f.elementBytes == 2) {
          bound += std::fabs(total) * std::ldexp(1.0, -10) + 6e-8;  // the GL may truncate to half
          // Past half's range an infinity, as numpy's float16 sum; near its edge either.
          if (std::isinf(g) && (g > 0) == (total > 0) && std::fabs(total) + bound >= 65504.0) {
            return "";
          }
          if (std::fabs(total) - bound > 65520.0) return str(" sum ", g, " not infinite");
        }
        return std::fabs(g - total) <= bound ? ""
                                             : str(" sum ", g, " not ", total, " within ", bound);
      };
      if (exclusive) {
        const std::string fault = check();
        if (!fault.empty()) return str(" channel ", c, " texel ", i, fault);
      }
      if (op != GPGPU_SUM) {
        if (i == 0 || laterWins(f, op, pick, bits)) pick = bits;
      } else if (f.kind == GPGPU_KIND_FLOAT) {
        total += v;
        magnitude += std::fabs(v);
        sequential += v;
        running += static_cast<float>(v);
      } else {
        exact += f.kind == GPGPU_KIND_INT ? static_cast<int32_t>(bits) : static_cast<int64_t>(bits);
      }
      if (!exclusive) {
        const std::string fault = check();
        if (!fault.empty()) return str(" channel ", c, " texel ", i, fault);
      }
    }
  }
  return "";
}

// text with "texture N", "output N", "keep N" and "keys N" of each name N given written with its letter instead: the
// names a context hands out depend on what was made before.
std::string lettered(std::string text, std::initializer_list<std::pair<GLuint, const char*>> names) {
  for (const auto& [name, letter] : names) {
    for (const char* role : {"texture ", "output ", "keep ", "keys "}) {
      const std::string from = str(role, name);
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        const size_t end = at + from.size();
        if (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) continue;
        text.replace(at, from.size(), str(role, letter));
      }
    }
  }
  return text;
}

struct Shape {
  int width, height;
  Rect rect;
};

// Sizes 1, odd, not powers of two and powers of two; rectangles at every edge of a texture.
const Shape shapes[] = {
    {1, 1, {0, 0, 1, 1}},       {7, 5, {2, 1, 5, 4}},      {33, 17, {0, 0, 33, 17}},
    {64, 64, {0, 0, 64, 64}},   {40, 30, {0, 13, 29, 17}}, {1, 300, {0, 1, 1, 299}},
    {257, 3, {1, 0, 256, 3}},
};

}  // namespace

// Every format, op, data and shape, inclusive in place and exclusive into another texture.
TEST(ScanFormats, EveryFormatAndOpIsNumpysAccumulate) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    std::mt19937 random(34);
    for (const gpgpuFormatInfo* format : allFormats()) {
      std::string wrong;
      for (int op : {GPGPU_SUM, GPGPU_MIN, GPGPU_MAX}) {
        if (op == GPGPU_SUM && format->kind == GPGPU_KIND_NORMALISED) continue;
        int round = 0;
        for (const Shape& shape : shapes) {
          for (int exclusive : {0, 1}) {
            const Data data = static_cast<Data>(round++ % 5);
            const size_t count = static_cast<size_t>(shape.width) * shape.height * format->channels;
            Texels in = Texels::zeros(*format, shape.width, shape.height);
            for (size_t i = 0; i < count; ++i) {
              in.setBits(i, elementBits(*format, data, op, i / format->channels,
                                        count / format->channels, random));
            }
            Texels other = in;
            // 1, a denormal or 1/255: any marker will do
            for (size_t i = 0; i < other.elements(); ++i) other.setBits(i, 1u);
            const GLuint source = upload(in);
            const GLuint output = exclusive ? upload(other) : source;
            const Rect& q = shape.rect;
            if (!gpgpuScan(source, q.x, q.y, q.width, q.height, op, exclusive, output)) {
              wrong += str(" [", op, " ", exclusive, "] ", lastError());
            } else {
              const Texels got = download(output, *format, shape.width, shape.height);
              const std::string faults = faultsOf(in, exclusive ? other : in, got, op, exclusive, q);
              if (!faults.empty()) {
                wrong += str(" [op ", op, exclusive ? " exclusive " : " inclusive ",
                             dataNames[static_cast<int>(data)], " ", shape.width, "x",
                             shape.height, "]", faults);
              }
            }
            gpgpuDeleteTexture(source);
            if (exclusive) gpgpuDeleteTexture(output);
          }
        }
      }
      facts.add(format->name, wrong.empty() ? "ok" : wrong);
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : allFormats()) expected += str(format->name, "=ok\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// A float32 sum of 2^18 texels whose running sum in float32 loses every addend past 2^24 (the
// texels are 1): a tree keeps them all, exactly, as the header's bound promises.
TEST(ScanFormats, FloatSumIsATreeNotARunningSum) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int side = 512;
    std::vector<float> ones(static_cast<size_t>(side) * side, 1.0f);
    ones[0] = 16777216.0f;  // 2^24: a running float32 sum adds nothing more after it
    GLuint t = 0;
    gpgpuCreateTextureFormat(side, side, GL_R32F, &t);
    gpgpuUploadBytes(t, 0, 0, side, side, ones.data(), ones.size() * 4);
    facts.add("scan", told(gpgpuScan(t, 0, 0, side, side, GPGPU_SUM, 0, t)));
    gpgpuDownloadBytes(t, 0, 0, side, side, ones.data(), ones.size() * 4);
    // Every prefix is 2^24 + i within the header's bound: L * 2^-24 * (2^24 + i), L = 23 on the
    // fragment path, 23 on the compute path.
    double worst = 0;
    for (size_t i = 0; i < ones.size(); ++i) {
      const double err = std::fabs(ones[i] - (16777216.0 + static_cast<double>(i)));
      worst = err > worst ? err : worst;
    }
    facts.add("withinBound", worst <= sumDepth(side * side) * (16777216.0 + 262143.0) / 16777216.0);
    facts.add("last", ones.back() > 16777216.0f + 200000.0f);
  });
  EXPECT_EQ(r.facts, "scan=1 (null)\nwithinBound=1\nlast=1\npendingError=0\n");
}

namespace {

// An integer texture of ones (channel 0) with one texel of value at place, and where a sum of it
// first leaves the format's range, or that it does not.
struct Overflow {
  const char* what;
  GLenum format;
  int width, height;
  int place;       // index in the rectangle of the texel holding value
  uint32_t value;  // and of every other: fill
  uint32_t fill;
  int exclusive;
  const char* error;  // "" for a sum that stays inside
};

const Overflow overflows[] = {
    {"INT32_MAX after six ones", GL_R32I, 5, 3, 7, 0x7fffffffu, 1, 0,
     "gpgpuScan: the running sum of texture T leaves GL_R32I's range (-2147483648 to 2147483647) "
     "at texel (2, 1), the 7-th of the rectangle counted from 0; nothing was written: scan into a "
     "wider format or a smaller rectangle"},
    {"INT32_MIN after minus ones", GL_RG32I, 4, 4, 9, 0x80000000u, 0xffffffffu, 0,
     "gpgpuScan: the running sum of texture T leaves GL_RG32I's range (-2147483648 to 2147483647) "
     "at texel (1, 2), the 9-th of the rectangle counted from 0; nothing was written: scan into a "
     "wider format or a smaller rectangle"},
    {"INT32_MAX last, exclusive: never written", GL_R32I, 5, 3, 14, 0x7fffffffu, 1, 1, ""},
    {"INT32_MAX - 14 and ones: INT32_MAX at the end", GL_RGBA32I, 5, 3, 0, 0x7fffffffu - 14, 1, 0,
     ""},
    {"UINT32_MAX then a one", GL_R32UI, 3, 3, 4, 0xffffffffu, 0, 0, ""},
    // Past a chunk of the compute path, and past a level of chunks: the prefix of the chunks
    // before comes from the levels above.
    {"INT32_MAX deep in 300 x 70 ones", GL_R32I, 300, 70, 20000, 0x7fffffffu, 1, 0,
     "gpgpuScan: the running sum of texture T leaves GL_R32I's range (-2147483648 to 2147483647) "
     "at texel (200, 66), the 20000-th of the rectangle counted from 0; nothing was written: scan "
     "into a wider format or a smaller rectangle"},
    {"UINT32_MAX after 5000 ones, exclusive", GL_RG32UI, 100, 100, 5000, 0xffffffffu, 1, 1,
     "gpgpuScan: the running sum of texture T leaves GL_RG32UI's range (0 to 4294967295) at texel "
     "(0, 50), the 5000-th of the rectangle counted from 0; nothing was written: scan into a wider "
     "format or a smaller rectangle"},
    {"a one then UINT32_MAX", GL_RG32UI, 3, 3, 4, 0xffffffffu, 1, 0,
     "gpgpuScan: the running sum of texture T leaves GL_RG32UI's range (0 to 4294967295) at texel "
     "(1, 1), the 4-th of the rectangle counted from 0; nothing was written: scan into a wider "
     "format or a smaller rectangle"},
};

}  // namespace

// Refused where the sum first leaves the range, nothing written; at the range's edge, and past it
// only where an exclusive scan never writes, given.
TEST(ScanFormats, IntegerSumsLeavingTheRangeAreRefusedWhereTheyDo) {
  for (const Overflow& o : overflows) {
    const ChildResult r = glInitScenario([&o](Facts& facts) {
      const gpgpuFormatInfo& f = formatRow(o.format);
      const int n = o.width * o.height;
      std::vector<uint32_t> bits(static_cast<size_t>(n) * f.channels, 0u);
      for (int i = 0; i < n; ++i) bits[static_cast<size_t>(i) * f.channels] = i == o.place ? o.value : o.fill;
      GLuint t = 0, out = 0;
      gpgpuCreateTextureFormat(o.width, o.height, o.format, &t);
      gpgpuCreateTextureFormat(o.width, o.height, o.format, &out);
      gpgpuUploadBytes(t, 0, 0, o.width, o.height, bits.data(), bits.size() * 4);
      std::vector<uint32_t> marker(bits.size(), 5u), got(bits.size());
      gpgpuUploadBytes(out, 0, 0, o.width, o.height, marker.data(), marker.size() * 4);
      const int ok = gpgpuScan(t, 0, 0, o.width, o.height, GPGPU_SUM, o.exclusive, out);
      facts.add("error", ok ? "" : lettered(lastError(), {{t, "T"}}));
      gpgpuDownloadBytes(out, 0, 0, o.width, o.height, got.data(), got.size() * 4);
      facts.add("untouched", got == marker);
    });
    const bool refused = o.error[0] != '\0';
    EXPECT_EQ(r.facts, str("error=", o.error, "\nuntouched=", refused, "\npendingError=0\n"))
        << o.what;
  }
}

namespace {

// A scan or a compaction whose result is compared between the two paths.
struct PathCase {
  GLenum format;
  int op;  // GPGPU_SUM, _MIN, _MAX; 0 for a compaction (keep: every third texel, and NaNs)
  int exclusive;
  int width, height;
  Rect rect;
};

// Integers, and the picks of floats, halves and bytes, over one chunk, several, and several
// levels of chunks; in place where the output is the input. Rectangles whose width is a multiple
// of the fragment path's block of 8, off the texture's corner, have their own layout of the
// blocks' totals there (a row of totals a row of the rectangle).
const PathCase pathCases[] = {
    {GL_R32I, GPGPU_SUM, 0, 300, 70, {0, 0, 300, 70}},
    {GL_RGBA32UI, GPGPU_SUM, 1, 41, 29, {3, 2, 37, 27}},
    {GL_RG32I, GPGPU_MIN, 0, 1, 1, {0, 0, 1, 1}},
    {GL_R32UI, GPGPU_MAX, 1, 33, 1, {0, 0, 33, 1}},
    {GL_R32F, GPGPU_MAX, 0, 200, 160, {1, 1, 199, 159}},
    {GL_RGBA16F, GPGPU_MIN, 1, 70, 40, {0, 0, 70, 40}},
    {GL_R8, GPGPU_MAX, 0, 129, 65, {0, 0, 129, 65}},
    {GL_RGBA32I, 0, 0, 120, 90, {5, 0, 115, 90}},
    {GL_R32F, 0, 0, 33, 33, {0, 1, 33, 32}},
    {GL_RG32UI, GPGPU_MAX, 1, 80, 40, {7, 3, 64, 33}},
    {GL_R32I, GPGPU_SUM, 0, 77, 41, {5, 2, 72, 39}},
    {GL_R32F, 0, 0, 70, 40, {3, 5, 16, 35}},
};

// FNV-1a of the bytes: a fact short enough to compare whole textures by.
uint64_t fingerprint(const std::vector<unsigned char>& bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

// Every path case in a context of the GL that versionOverride gives (MESA_GL_VERSION_OVERRIDE,
// or the GL's own where null): the GL's version, whether the scans took the compute path, and
// each result's error, count and fingerprint.
ChildResult pathResults(const char* versionOverride) {
  const ChildResult r = gpgpu_test::runInChild([versionOverride](Facts& facts) {
    if (versionOverride != nullptr) setenv("MESA_GL_VERSION_OVERRIDE", versionOverride, 1);
    gpgpu_test::bringUpWithGlInit();
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    facts.add("gl", major, ".", minor);
    facts.add("compute", scansOnCompute());
    std::mt19937 random(43);
    for (const PathCase& c : pathCases) {
      const gpgpuFormatInfo& f = formatRow(c.format);
      Texels in = Texels::zeros(f, c.width, c.height);
      for (size_t i = 0; i < in.elements(); ++i) {
        const Data data = i % 97 < 3 ? Data::special : Data::random;
        in.setBits(i, elementBits(f, data, c.op == 0 ? GPGPU_MAX : c.op, i, in.elements(),
                                  random));
      }
      const GLuint source = upload(in);
      const Rect& q = c.rect;
      GLuint output = source;
      int w = c.width, h = c.height;
      std::string result;
      if (c.op != 0) {
        result = told(gpgpuScan(source, q.x, q.y, q.width, q.height, c.op, c.exclusive, output));
      } else {
        Texels keep = Texels::zeros(formatRow(GL_R32F), c.width, c.height);
        for (size_t i = 0; i < keep.elements(); ++i) {
          keep.setBits(i, i % 3 == 0 ? 0x3f800000u : i % 7 == 0 ? 0x7fc00000u : 0x80000000u);
        }
        const GLuint kept = upload(keep);
        w = 97;  // room for every kept texel, in rows of another width
        h = 50;
        Texels marker = Texels::zeros(f, w, h);
        for (size_t i = 0; i < marker.elements(); ++i) marker.setBits(i, 1u);
        output = upload(marker);
        unsigned count = 0;
        result = told(gpgpuCompact(source, q.x, q.y, q.width, q.height, kept, 0, output, &count));
        result += str(" count ", count);
        gpgpuDeleteTexture(kept);
      }
      facts.add(str(f.name, " ", c.op, " ", c.exclusive), result, " ",
                fingerprint(download(output, f, w, h).bytes));
      if (output != source) gpgpuDeleteTexture(output);
      gpgpuDeleteTexture(source);
    }
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.out + r.err, "") << "written by the scenario's child";
  return r;
}

}  // namespace

// The same integer sums, picks and compactions bit for bit on both paths: the compute path where
// the GL has GL 4.3 (llvmpipe), the fragment path where MESA_GL_VERSION_OVERRIDE gives GL 4.2
// (and everywhere in the .oldgl build, or on softpipe, where both runs take it).
TEST(ScanPaths, IntegersAndPicksAreTheSameBitForBitOnBothPaths) {
  const ChildResult compute = pathResults(nullptr);
  const ChildResult fragment = pathResults("4.2COMPAT");
  EXPECT_EQ(gpgpu_test::factValue(fragment.facts, "gl"), "4.2");
  EXPECT_EQ(gpgpu_test::factValue(fragment.facts, "compute"), "0");
  const std::string version = gpgpu_test::factValue(compute.facts, "gl");
#ifndef GPGPU_TEST_OLD_GL
  if (version >= "4.3") {
    EXPECT_EQ(gpgpu_test::factValue(compute.facts, "compute"), "1");
  }
#endif
  // The results, after the two facts of the GL.
  const auto results = [](const std::string& facts) {
    return facts.substr(facts.find('\n', facts.find('\n') + 1) + 1);
  };
  EXPECT_EQ(results(compute.facts), results(fragment.facts));
  EXPECT_EQ(results(compute.facts).find("=0 "), std::string::npos) << compute.facts;
}

// What a scan and a compaction bind beyond the pass state every call sets aside comes back: the
// host's textures on units 2 and 3 (the fragment path's prefixes), and where the GL has compute
// shaders its storage buffers on bindings 1 to 3 and the generic one, and its image on unit 0 (the
// compute path's). Before, a compute scan left its own buffers and the output's image bound.
TEST(ScanPaths, TheHostsBuffersImagesAndUnitsComeBack) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint t = 0, out = 0, host[3] = {}, units[2] = {};
    std::vector<int32_t> ones(300 * 70, 1);
    gpgpuCreateTextureFormat(300, 70, GL_R32I, &t);
    gpgpuCreateTextureFormat(300, 70, GL_R32I, &out);
    gpgpuUploadBytes(t, 0, 0, 300, 70, ones.data(), ones.size() * 4);
    glGenTextures(2, units);
    for (int u = 0; u < 2; ++u) {
      glActiveTexture(GL_TEXTURE2 + u);
      glBindTexture(GL_TEXTURE_2D, units[u]);
    }
    glActiveTexture(GL_TEXTURE0);
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // The GL's own version: the .oldgl build hides 4.3 from the layer, not from the GL.
    const bool buffers = major > 4 || (major == 4 && minor >= 3);
    if (buffers) {
      glGenBuffers(3, host);
      for (int b = 0; b < 3; ++b) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, host[b]);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 64, nullptr, GL_STATIC_DRAW);
      }
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, host[0]);
      glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 2, host[1], 16, 32);
      glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, host[2]);
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, host[1]);
      glBindImageTexture(0, t, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32I);
    }
    facts.add("scan", told(gpgpuScan(t, 0, 0, 300, 70, GPGPU_SUM, 1, out)));
    unsigned count = 0;
    GLuint all = 0;
    gpgpuCreateTextureFormat(300, 70, GL_R32F, &all);
    std::vector<float> keepAll(300 * 70, 1.0f);
    gpgpuUploadBytes(all, 0, 0, 300, 70, keepAll.data(), keepAll.size() * 4);
    facts.add("compact", told(gpgpuCompact(t, 0, 0, 300, 70, all, 0, out, &count)), " ", count);
    std::string units23;
    for (int u = 0; u < 2; ++u) {
      GLint bound = 0;
      glActiveTexture(GL_TEXTURE2 + u);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
      units23 += str(static_cast<GLuint>(bound) == units[u]);
    }
    glActiveTexture(GL_TEXTURE0);
    facts.add("units", units23);
    if (buffers) {
      GLint b[4] = {}, generic = 0, image = 0, access = 0;
      GLint64 start = 0, size = 0;
      for (int i = 0; i < 3; ++i) glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, i + 1, &b[i]);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, 2, &start);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, 2, &size);
      glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &generic);
      glGetIntegeri_v(GL_IMAGE_BINDING_NAME, 0, &image);
      glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, 0, &access);
      facts.add("buffers", static_cast<GLuint>(b[0]) == host[0], static_cast<GLuint>(b[1]) == host[1],
                static_cast<GLuint>(b[2]) == host[2], " range ", start, " ", size, " generic ",
                static_cast<GLuint>(generic) == host[1]);
      facts.add("image", static_cast<GLuint>(image) == t, " ", access == GL_READ_ONLY);
    } else {
      facts.add("buffers", "111 range 16 32 generic 1");
      facts.add("image", "1 1");
    }
  });
  EXPECT_EQ(r.facts,
            "scan=1 (null)\ncompact=1 (null) 21000\nunits=11\nbuffers=111 range 16 32 generic "
            "1\nimage=1 1\npendingError=0\n");
}

// Every refusal of the arguments, each named, the output unchanged.
TEST(ScanFormats, RefusalsNameWhatIsWrong) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint f = 0, g = 0, b = 0, i = 0;
    gpgpuCreateTextureFormat(4, 4, GL_R32F, &f);
    gpgpuCreateTextureFormat(2, 2, GL_R32F, &g);
    gpgpuCreateTextureFormat(4, 4, GL_R8, &b);
    gpgpuCreateTextureFormat(4, 4, GL_R32I, &i);
    auto add = [&](const char* what, const std::string& result) {
      facts.add(what, lettered(result, {{f, "F"}, {g, "G"}, {b, "B"}, {i, "I"}}));
    };
    add("op", told(gpgpuScan(f, 0, 0, 4, 4, 7, 0, f)));
    add("exclusive", told(gpgpuScan(f, 0, 0, 4, 4, GPGPU_MIN, 2, f)));
    add("rect", told(gpgpuScan(f, 1, 0, 4, 4, GPGPU_MIN, 0, f)));
    add("empty", told(gpgpuScan(f, 0, 0, 0, 4, GPGPU_MIN, 0, f)));
    add("uint8", told(gpgpuScan(b, 0, 0, 4, 4, GPGPU_SUM, 0, b)));
    add("uint8max", str(gpgpuScan(b, 0, 0, 4, 4, GPGPU_MAX, 0, b)));
    add("format", told(gpgpuScan(f, 0, 0, 4, 4, GPGPU_SUM, 0, i)));
    add("outputRect", told(gpgpuScan(f, 0, 0, 4, 4, GPGPU_SUM, 0, g)));
    add("noOutput", told(gpgpuScan(f, 0, 0, 4, 4, GPGPU_SUM, 0, 99)));
    add("noTexture", told(gpgpuScan(98, 0, 0, 4, 4, GPGPU_SUM, 0, f)));
  });
  EXPECT_EQ(r.facts,
            "op=0 gpgpuScan: op 7 is none of GPGPU_SUM (1), GPGPU_MIN (2), GPGPU_MAX (3)\n"
            "exclusive=0 gpgpuScan: exclusive is 2, and must be 0 (inclusive) or 1 (exclusive)\n"
            "rect=0 gpgpuScan: the rectangle 4 x 4 at (1, 0) is not inside texture F, 4 x 4\n"
            "empty=0 gpgpuScan: the rectangle's size 0 x 4 is empty; width and height are at least "
            "1\n"
            "uint8=0 gpgpuScan: texture B is GL_R8, whose texels hold bytes n / 255 from 0 to 1: a "
            "running sum leaves that range after a few texels, and a byte cannot hold it; scan a "
            "float or integer copy\n"
            "uint8max=1\n"
            "format=0 gpgpuScan: output I is GL_R32I, and texture F is GL_R32F: they must be of "
            "one format\n"
            "outputRect=0 gpgpuScan: the rectangle 4 x 4 at (0, 0) is not inside texture G, 2 x 2\n"
            "noOutput=0 gpgpuScan: output 99 is no texture (never made, or deleted)\n"
            "noTexture=0 gpgpuScan: texture 98 is no texture (never made, or deleted)\n"
            "pendingError=0\n");
}

// A uint minimum or maximum carries one scratch texture, a uint sum two halves: a sum after a
// maximum in the same context must not take the maximum's one-texture scratch, where no texture
// holds its high halves (it then took every sum for an overflow at texel 0).
TEST(ScanFormats, AUintSumAfterAMaximumKeepsItsHalves) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const auto& [w, h] : {std::pair{1, 1}, {3, 5}, {17, 33}}) {
      std::vector<uint32_t> ones(4 * static_cast<size_t>(w) * h, 1u), got(ones.size());
      GLuint t = 0, out = 0;
      gpgpuCreateTextureFormat(w, h, GL_RGBA32UI, &t);
      gpgpuCreateTextureFormat(w, h, GL_RGBA32UI, &out);
      gpgpuUploadBytes(t, 0, 0, w, h, ones.data(), ones.size() * 4);
      facts.add("max", told(gpgpuScan(t, 0, 0, w, h, GPGPU_MAX, 0, out)));
      facts.add("sum", told(gpgpuScan(t, 0, 0, w, h, GPGPU_SUM, 0, out)));
      gpgpuDownloadBytes(out, 0, 0, w, h, got.data(), got.size() * 4);
      facts.add("last", got.back());
      gpgpuDeleteTexture(t);
      gpgpuDeleteTexture(out);
    }
  });
  EXPECT_EQ(r.facts,
            "max=1 (null)\nsum=1 (null)\nlast=1\n"
            "max=1 (null)\nsum=1 (null)\nlast=15\n"
            "max=1 (null)\nsum=1 (null)\nlast=561\npendingError=0\n");
}

namespace {

// How a keep texture decides, in its channel 1: float bits where NaN keeps and -0.0 does not, or
// ints.
uint32_t keepBits(GLenum keepFormat, size_t i, std::mt19937& random) {
  const uint32_t pick = random() % 4;
  if (keepFormat == GL_RG32I) return pick == 0 ? 0u : pick == 1 ? 0x80000000u : pick;
  static const uint32_t floats[] = {0x80000000u, 0x7fc00000u, 0x00000000u, 0x3f800000u};
  return i % 7 == 3 ? 0x80000000u : floats[pick];
}

bool kept(GLenum keepFormat, uint32_t bits) {
  return keepFormat == GL_RG32I ? bits != 0 : (bits & 0x7fffffffu) != 0;
}

}  // namespace

// Every format compacted against x[mask], whole texels in order from the output's texel (0, 0),
// its later texels unchanged; keep of float (NaN keeps, -0.0 does not) and of int; none kept.
TEST(ScanFormats, CompactionIsNumpysMaskedSelection) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    std::mt19937 random(7);
    for (const gpgpuFormatInfo* format : allFormats()) {
      std::string wrong;
      int round = 0;
      for (const Shape& shape : shapes) {
        const GLenum keepFormat = round++ % 2 ? GL_RG32I : GL_RG32F;
        const size_t texels = static_cast<size_t>(shape.width) * shape.height;
        const int channels = format->channels;
        Texels in = Texels::zeros(*format, shape.width, shape.height);
        for (size_t i = 0; i < in.elements(); ++i) {
          in.setBits(i, elementBits(*format, Data::random, GPGPU_MAX, i, in.elements(), random));
        }
        std::vector<uint32_t> keepTexels(2 * texels);
        for (size_t i = 0; i < texels; ++i) {
          keepTexels[2 * i] = 0x3f800000u;  // channel 0 keeps everything: channel 1 decides
          keepTexels[2 * i + 1] = round == 3 ? 0u : keepBits(keepFormat, i, random);
        }
        GLuint keep = 0;
        gpgpuCreateTextureFormat(shape.width, shape.height, keepFormat, &keep);
        gpgpuUploadBytes(keep, 0, 0, shape.width, shape.height, keepTexels.data(),
                         keepTexels.size() * 4);
        const GLuint source = upload(in);
        // An output of another shape, with room to spare, filled with a marker.
        const int outW = 13, outH = static_cast<int>(texels / 13 + 2);
        Texels marker = Texels::zeros(*format, outW, outH);
        for (size_t i = 0; i < marker.elements(); ++i) marker.setBits(i, 1u);
        const GLuint output = upload(marker);
        const Rect& q = shape.rect;
        std::vector<uint32_t> expected;
        for (int i = 0; i < q.width * q.height; ++i) {
          const size_t t = static_cast<size_t>(q.y + i / q.width) * shape.width + q.x + i % q.width;
          if (!kept(keepFormat, keepTexels[2 * t + 1])) continue;
          for (int c = 0; c < channels; ++c) expected.push_back(in.bits(t * channels + c));
        }
        unsigned count = 12345;
        if (!gpgpuCompact(source, q.x, q.y, q.width, q.height, keep, 1, output, &count)) {
          wrong += str(" ", lastError());
        } else {
          const Texels got = download(output, *format, outW, outH);
          std::vector<uint32_t> want = elementsOf(marker);
          std::copy(expected.begin(), expected.end(), want.begin());
          if (count * channels != expected.size() || elementsOf(got) != want) {
            wrong += str(" [", shape.width, "x", shape.height, " keep ", keepFormat, "] count ",
                         count, " of ", expected.size() / channels);
          }
        }
        gpgpuDeleteTexture(source);
        gpgpuDeleteTexture(keep);
        gpgpuDeleteTexture(output);
      }
      facts.add(format->name, wrong.empty() ? "ok" : wrong);
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : allFormats()) expected += str(format->name, "=ok\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// Every refusal of a compaction, the output unchanged; too small an output tells the count.
TEST(ScanFormats, CompactionRefusalsNameWhatIsWrong) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint f = 0, k = 0, small = 0, i = 0;
    gpgpuCreateTextureFormat(4, 4, GL_R32F, &f);
    gpgpuCreateTextureFormat(4, 4, GL_R32F, &k);
    gpgpuCreateTextureFormat(3, 2, GL_R32F, &small);
    gpgpuCreateTextureFormat(4, 4, GL_R32I, &i);
    std::vector<float> ones(16, 1.0f), marker(6, 7.0f), got(6);
    gpgpuUploadBytes(k, 0, 0, 4, 4, ones.data(), 64);
    gpgpuUploadBytes(small, 0, 0, 3, 2, marker.data(), 24);
    auto add = [&](const char* what, const std::string& result) {
      facts.add(what, lettered(result, {{f, "F"}, {k, "K"}, {small, "S"}, {i, "I"}}));
    };
    unsigned count = 0;
    add("small", told(gpgpuCompact(f, 0, 0, 4, 4, k, 0, small, &count)));
    facts.add("count", count);
    gpgpuDownloadBytes(small, 0, 0, 3, 2, got.data(), 24);
    facts.add("untouched", got == marker);
    add("fits", told(gpgpuCompact(f, 1, 1, 3, 2, k, 0, small, &count)));
    facts.add("count", count);
    add("channel", told(gpgpuCompact(f, 0, 0, 4, 4, k, 1, small, &count)));
    add("format", told(gpgpuCompact(f, 0, 0, 4, 4, k, 0, i, &count)));
    add("itself", told(gpgpuCompact(f, 0, 0, 4, 4, k, 0, f, &count)));
    add("keepRect", told(gpgpuCompact(f, 0, 0, 4, 4, small, 0, i, &count)));
    add("noCount", told(gpgpuCompact(f, 0, 0, 4, 4, k, 0, small, nullptr)));
  });
  EXPECT_EQ(r.facts,
            "small=0 gpgpuCompact: 16 texels are kept, and output S, 3 x 2, holds 6; nothing was "
            "written: make an output of at least 16 texels\n"
            "count=16\nuntouched=1\n"
            "fits=1 (null)\ncount=6\n"
            "channel=0 gpgpuCompact: channel 1 is not a channel of keep K, GL_R32F, which has 1 "
            "(0 to 0)\n"
            "format=0 gpgpuCompact: output I is GL_R32I, and texture F is GL_R32F: they must be "
            "of one format\n"
            "itself=0 gpgpuCompact: output F is the texture itself; compact into another texture\n"
            "keepRect=0 gpgpuCompact: the rectangle 4 x 4 at (0, 0) is not inside texture S, 3 x "
            "2\n"
            "noCount=0 gpgpuCompact: count is NULL\n"
            "pendingError=0\n");
}
