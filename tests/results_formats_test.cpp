// Results off the GPU on every format of the layer's table: sums, minima and maxima of every
// channel against the CPU over odd shapes and rectangles at the edges (float and half within the
// header's bound, integer and normalised ones exactly); integer sums at 2^53, given on one side
// and refused on the other; histograms of int, uint, normalised and half textures by the rule of
// the double edges; and downloads that do not block, bit for bit in each format's own elements.
// Built a second time as .oldgl (see kernel_host.h), where the histograms draw points.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// Random texels of format: floats of every sign and of magnitudes from 2^-20 to 2^20, finite
// halves of every exponent, and the integers' whole range with their extremes among them.
Texels randomTexels(const gpgpuFormatInfo& format, int width, int height, uint32_t seed) {
  Texels t = Texels::zeros(format, width, height);
  std::mt19937 random(seed);
  const size_t elements = t.bytes.size() / format.elementBytes;
  for (size_t i = 0; i < elements; ++i) {
    unsigned char* p = &t.bytes[i * format.elementBytes];
    if (format.kind == GPGPU_KIND_FLOAT && format.elementBytes == 4) {
      const float v = std::ldexp(std::uniform_real_distribution<float>(-1, 1)(random),
                                 std::uniform_int_distribution<int>(-20, 20)(random));
      std::memcpy(p, &v, 4);
    } else if (format.elementBytes == 2) {
      uint16_t h = static_cast<uint16_t>(random());
      if (((h >> 10) & 0x1f) == 31) h = static_cast<uint16_t>(h & ~0x4000u);  // finite
      std::memcpy(p, &h, 2);
    } else if (format.elementBytes == 4) {
      static const uint32_t extremes[] = {0x80000000u, 0x7fffffffu, 0xffffffffu, 0u};
      const uint32_t u = i < 4 ? extremes[(i + seed) % 4] : static_cast<uint32_t>(random());
      std::memcpy(p, &u, 4);
    } else {
      *p = i < 2 ? static_cast<unsigned char>(i * 255) : static_cast<unsigned char>(random());
    }
  }
  return t;
}

// The three reductions of a rectangle against the CPU's, every channel; "" when all hold. The
// exact kinds' sums are worked out as integers here, the floats' within the header's bound.
std::string checkReductions(GLuint name, const Texels& t, const Rect& r) {
  const int channels = t.format->channels;
  double sums[5], mins[5], maxs[5];
  sums[channels] = mins[channels] = maxs[channels] = -7.0;  // past the channels: not written
  if (!gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_SUM, sums) ||
      !gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_MIN, mins) ||
      !gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_MAX, maxs)) {
    return lastError();
  }
  std::string wrong;
  if (sums[channels] != -7.0 || mins[channels] != -7.0 || maxs[channels] != -7.0) {
    wrong += " written past the channels";
  }
  const bool exact = t.format->kind != GPGPU_KIND_FLOAT;
  for (int c = 0; c < channels; ++c) {
    double total = 0.0, magnitude = 0.0;
    int64_t integerTotal = 0;
    double least = std::numeric_limits<double>::infinity(), most = -least;
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        const double v = t.value(x, y, c);
        total += v;
        magnitude += std::fabs(v);
        if (exact) integerTotal += t.integer(x, y, c);
        least = std::min(least, v);
        most = std::max(most, v);
      }
    }
    if (exact) {
      const double expected = t.format->kind == GPGPU_KIND_NORMALISED
                                  ? static_cast<double>(integerTotal) / 255.0
                                  : static_cast<double>(integerTotal);
      if (sums[c] != expected) wrong += str(" sum[", c, "] ", sums[c], " vs ", expected);
    } else {
      const double bound =
          (ceilLog2(r.width) + ceilLog2(r.height)) * std::ldexp(1.0, -24) * magnitude;
      if (!(std::fabs(sums[c] - total) <= bound)) {
        wrong += str(" sum[", c, "] ", sums[c], " vs ", total, " beyond ", bound);
      }
    }
    if (mins[c] != least) wrong += str(" min[", c, "] ", mins[c], " vs ", least);
    if (maxs[c] != most) wrong += str(" max[", c, "] ", maxs[c], " vs ", most);
  }
  return wrong;
}

}  // namespace

// Every format, shapes below one pass, at one and at several, odd and thin, each whole and in
// rectangles at its edges.
TEST(ReduceFormats, EveryFormatAndChannelMatchesTheCpu) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    static const int shapes[][2] = {{1, 1}, {7, 3}, {65, 33}, {1, 1031}, {300, 257}};
    uint32_t seed = 1;
    for (const gpgpuFormatInfo* format : allFormats()) {
      std::string wrong;
      for (const auto& shape : shapes) {
        const int w = shape[0], h = shape[1];
        const Texels t = randomTexels(*format, w, h, seed++);
        const GLuint name = upload(t);
        const Rect rects[] = {{0, 0, w, h},
                              {w - 1, h - 1, 1, 1},
                              {0, h - (h + 1) / 2, w, (h + 1) / 2},
                              {w - (w + 2) / 3, 0, (w + 2) / 3, h},
                              {w / 3, h / 4, w - w / 3, h - h / 4}};
        for (const Rect& rect : rects) {
          const std::string failures = name == 0 ? lastError() : checkReductions(name, t, rect);
          if (!failures.empty()) {
            wrong += str(" [", w, "x", h, ": ", rect.width, "x", rect.height, " at ", rect.x, ",",
                         rect.y, "]", failures);
          }
        }
        gpgpuDeleteTexture(name);
      }
      facts.add(format->name, wrong.empty() ? "ok" : wrong);
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : allFormats()) expected += str(format->name, "=ok\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// A texture of one integer format filled with one value, with a second value in a last column
// (its rows from the bottom up to lastRows), and the sum of a rectangle of it.
struct IntegerSum {
  const char* what;
  GLenum format;
  int width, height;
  uint32_t fill;       // the bits of every texel of the first channel but the last column's
  uint32_t last;       // the bits of the last column's texels of the first channel
  int lastRows;        // how many of the last column's texels hold last (the rest 0)
  Rect rect;
  const char* result;  // the sum of channel 0 (a second channel, if any, holds ones), or the error
};

const uint32_t uintMax = 0xffffffffu, intMin = 0x80000000u, intMax = 0x7fffffffu;

const IntegerSum integerSums[] = {
    {"2^21 of UINT32_MAX: 2^53 - 2^21", GL_R32UI, 2048, 1024, uintMax, 0, 0, {0, 0, 2048, 1024},
     "9007199252643840"},
    {"2^21 of UINT32_MAX and 2^21: 2^53", GL_R32UI, 2049, 1024, uintMax, 1u << 21, 1,
     {0, 0, 2049, 1024}, "9007199254740992"},
    {"2^21 of UINT32_MAX and 2^21 + 1: 2^53 + 1", GL_R32UI, 2049, 1024, uintMax, (1u << 21) + 1, 1,
     {0, 0, 2049, 1024},
     "gpgpuReduce: the sum of channel 0 is 9007199254740993, beyond 2^53 (9007199254740992) in "
     "magnitude, where a double no longer holds every integer; reduce smaller rectangles and add "
     "their sums as integers"},
    {"2048 x 2048 of UINT32_MAX: 2^54 - 2^22", GL_RG32UI, 2048, 2048, uintMax, 0, 0,
     {0, 0, 2048, 2048},
     "gpgpuReduce: the sum of channel 0 is 18014398505287680, beyond 2^53 (9007199254740992) in "
     "magnitude, where a double no longer holds every integer; reduce smaller rectangles and add "
     "their sums as integers"},
    {"2^22 of INT32_MIN: -2^53", GL_RG32I, 2049, 2048, intMin, uintMax, 2048, {0, 0, 2048, 2048},
     "-9007199254740992"},
    {"2^22 of INT32_MIN and -1: -2^53 - 1", GL_R32I, 2049, 2048, intMin, uintMax, 1,
     {0, 0, 2049, 2048},
     "gpgpuReduce: the sum of channel 0 is -9007199254740993, beyond 2^53 (9007199254740992) in "
     "magnitude, where a double no longer holds every integer; reduce smaller rectangles and add "
     "their sums as integers"},
    {"2^22 of INT32_MAX: 2^53 - 2^22", GL_RGBA32I, 2048, 2048, intMax, 0, 0, {0, 0, 2048, 2048},
     "9007199250546688"},
    {"INT32_MAX and INT32_MIN cancel", GL_R32I, 3001, 1, intMax, intMin, 1, {0, 0, 3001, 1},
     "6440303457352"},
};

}  // namespace

// At 2^53 and across it, both signs; a channel of ones beside one that is refused does not save
// the call.
TEST(ReduceFormats, IntegerSumsAreExactTo2To53AndRefusedBeyond) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const IntegerSum& c : integerSums) {
      const gpgpuFormatInfo& format = formatRow(c.format);
      const size_t texels = static_cast<size_t>(c.width) * c.height;
      std::vector<uint32_t> data(texels * format.channels, 1u);
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          uint32_t v = c.fill;
          if (c.lastRows > 0 && x == c.width - 1) v = y < c.lastRows ? c.last : 0u;
          data[(static_cast<size_t>(y) * c.width + x) * format.channels] = v;
        }
      }
      GLuint name = 0;
      gpgpuCreateTextureFormat(c.width, c.height, c.format, &name);
      gpgpuUploadBytes(name, 0, 0, c.width, c.height, data.data(), data.size() * 4);
      double sums[4] = {-7, -7, -7, -7};
      const int done =
          gpgpuReduce(name, c.rect.x, c.rect.y, c.rect.width, c.rect.height, GPGPU_SUM, sums);
      char text[32];
      std::snprintf(text, sizeof text, "%.0f", sums[0]);
      std::string line = done ? text : lastError();
      if (done && format.channels > 1 &&
          sums[1] != static_cast<double>(c.rect.width) * c.rect.height) {
        line += str(" channel 1 gave ", sums[1]);
      }
      if (!done && sums[0] != -7) line += " written on a refusal";
      facts.add(c.what, line);
      gpgpuDeleteTexture(name);
    }
  });
  std::string expected;
  for (const IntegerSum& c : integerSums) expected += str(c.what, "=", c.result, "\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// numpy.histogram's rule over the double edges of numpy.linspace: values compared as they are
// (the float formats' as float32, against edges rounded to float32), each bin half-open but the
// last, values outside the edges and NaN not counted.
std::vector<unsigned> cpuHistogram(const Texels& t, int channel, int bins, double low,
                                   double high) {
  std::vector<double> edges(static_cast<size_t>(bins) + 1);
  const double step = (high - low) / bins;
  for (int b = 0; b < bins; ++b) edges[b] = b * step + low;
  edges[bins] = high;
  if (t.format->kind == GPGPU_KIND_FLOAT) {
    for (double& edge : edges) edge = static_cast<float>(edge);
  }
  std::vector<unsigned> counts(static_cast<size_t>(bins), 0);
  for (int y = 0; y < t.height; ++y) {
    for (int x = 0; x < t.width; ++x) {
      const double v = t.value(x, y, channel);
      if (!(v >= edges[0] && v <= edges[bins])) continue;
      const int b =
          static_cast<int>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
      ++counts[static_cast<size_t>(std::min(b, bins - 1))];
    }
  }
  return counts;
}

// Values a histogram of an exact kind could get wrong: the integers at and beside every edge, the
// format's extremes, and random ones within a bin of the range.
Texels adversarialTexels(const gpgpuFormatInfo& format, int width, int height, int bins,
                         double low, double high, uint32_t seed) {
  Texels t = randomTexels(format, width, height, seed);
  if (format.kind == GPGPU_KIND_FLOAT) return t;
  const double lowest = format.kind == GPGPU_KIND_INT ? -2147483648.0 : 0.0;
  const double highest = format.kind == GPGPU_KIND_INT    ? 2147483647.0
                         : format.kind == GPGPU_KIND_UINT ? 4294967295.0
                                                          : 255.0;
  const double scale = format.kind == GPGPU_KIND_NORMALISED ? 255.0 : 1.0;
  std::vector<double> pool = {lowest, highest};
  const double step = (high - low) / bins;
  for (int b = 0; b <= bins; ++b) {
    const double edge = (b == bins ? high : b * step + low) * scale;
    for (double v : {std::floor(edge) - 1, std::floor(edge), std::ceil(edge), std::ceil(edge) + 1})
      pool.push_back(v);
  }
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> inside((low - step) * scale, (high + step) * scale);
  const size_t elements = t.bytes.size() / format.elementBytes;
  for (size_t i = 0; i < elements; ++i) {
    double v = random() % 2 ? pool[random() % pool.size()] : std::floor(inside(random));
    v = std::min(std::max(v, lowest), highest);
    unsigned char* p = &t.bytes[i * format.elementBytes];
    if (format.kind == GPGPU_KIND_NORMALISED) {
      *p = static_cast<unsigned char>(v);
    } else if (format.kind == GPGPU_KIND_INT) {
      const int32_t n = static_cast<int32_t>(v);
      std::memcpy(p, &n, 4);
    } else {
      const uint32_t n = static_cast<uint32_t>(v);
      std::memcpy(p, &n, 4);
    }
  }
  return t;
}

struct HistogramCase {
  GLenum format;
  int width, height, bins;
  double low, high;
};

const HistogramCase histogramCases[] = {
    {GL_R32I, 67, 45, 10, -5.5, 4.5},
    {GL_RG32I, 90, 31, 7, -2147483648.0, 2147483647.0},
    // Edges beyond the int range: the top bins hold no int, the bottom ones every low one.
    {GL_RGBA32I, 33, 17, 9, -3e9, 2147483650.0},
    {GL_R32UI, 100, 3, 12, -3.0, 9.0},
    {GL_RG32UI, 51, 50, 16, 4294967280.0, 4294967300.0},
    {GL_RGBA32UI, 40, 41, 3, 0.25, 0.75},  // no integer inside: all zeros
    {GL_R8, 255, 7, 255, 0.0, 1.0},        // edges at about n / 255: numpy's a / 255 decides
    {GL_RG8, 70, 70, 256, 0.0, 1.0},
    // Edges a hair above n / 255: a value read as float32 (above them by up to 2^-24 of it) would
    // fall in the bin above.
    {GL_RGBA8, 300, 2, 255, 0.0, 1.0 + 1e-12},
    {GL_R32I, 40, 40, 10, 0.0, 10.0},  // edges on integers: v == edge opens a bin
    {GL_RGBA8, 13, 300, 5, 0.3, 0.9},
    {GL_RGBA16F, 77, 64, 50, -100.0, 100.0},
    {GL_R16F, 500, 11, 5000, -2.0, 2.0},  // beyond a compute shader's bins: points on every GL
    {GL_RG32F, 61, 60, 20, -1.0, 1.0},
    // Bins that do not divide the integers of the range, more bins than integers (runs of bins
    // with one lower edge, all but the last of them empty), and the widest ranges of the kinds.
    {GL_R32I, 70, 30, 7, 0.0, 10.0},
    {GL_RG32I, 40, 40, 64, -2.0, 3.0},
    {GL_R32UI, 50, 50, 7, 0.0, 4294967295.0},
    {GL_RG32UI, 50, 20, 1000, 0.0, 4294967295.0},
    {GL_R32I, 30, 30, 3, -2147483648.0, 2147483647.0},
    // Bytes at and beside n / 255 against edges of ranges that are no multiples of 1 / 255, and
    // more bins than bytes.
    {GL_R8, 64, 64, 3, 0.1, 0.7},
    {GL_RG8, 64, 64, 7, 0.1, 0.7},
    {GL_RGBA8, 40, 40, 1000, 0.0, 1.0},
    {GL_R8, 60, 60, 17, 0.2, 0.2 + 17.0 / 255.0},
    // A bin for each byte over tiles that cover the texture exactly, in each channel.
    {GL_RGBA8, 128, 64, 256, 0.0, 1.0},
    {GL_RG8, 192, 64, 256, 0.0, 1.0},  // sides that are no power of two
    {GL_RGBA8, 64, 128, 10, 0.1, 0.9},
    {GL_RGBA16F, 50, 50, 7, 0.1, 0.7},
};

}  // namespace

// Every channel of every case, on adversarial data.
TEST(HistogramFormats, CountsAreTheDoubleEdgesRuleForEveryKind) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    uint32_t seed = 5;
    for (const HistogramCase& c : histogramCases) {
      const gpgpuFormatInfo& format = formatRow(c.format);
      const Texels t =
          adversarialTexels(format, c.width, c.height, c.bins, c.low, c.high, seed++);
      const GLuint name = upload(t);
      std::string line;
      for (int channel = 0; channel < format.channels; ++channel) {
        std::vector<unsigned> counts(static_cast<size_t>(c.bins), 12345u);
        if (!gpgpuHistogram(name, channel, c.bins, c.low, c.high, counts.data())) {
          line += str(" ", lastError());
          continue;
        }
        const std::vector<unsigned> expected = cpuHistogram(t, channel, c.bins, c.low, c.high);
        size_t wrong = 0;
        for (size_t b = 0; b < counts.size(); ++b) wrong += counts[b] != expected[b];
        if (wrong != 0) line += str(" channel ", channel, ": ", wrong, " bins wrong");
      }
      facts.add(str(format.name, " bins ", c.bins, " ", c.low, " to ", c.high),
                line.empty() ? "ok" : line);
      gpgpuDeleteTexture(name);
    }
    facts.add("channel 1 of GL_R32UI",
              told(gpgpuHistogram(
                  [] {
                    GLuint name = 0;
                    gpgpuCreateTextureFormat(2, 2, GL_R32UI, &name);
                    return name;
                  }(),
                  1, 4, 0.0, 1.0, std::vector<unsigned>(4).data())));
  });
  std::string expected;
  for (const HistogramCase& c : histogramCases) {
    expected += str(formatRow(c.format).name, " bins ", c.bins, " ", c.low, " to ", c.high, "=ok\n");
  }
  EXPECT_EQ(r.facts, expected +
                         "channel 1 of GL_R32UI=0 gpgpuHistogram: channel 1 is not within 0 to 0, "
                         "the texture's channels\n"
                         "pendingError=0\n");
}

// Every format's bits, NaN payloads and all, whole and by odd rectangles at the edges (a row of
// one byte included), with the texture overwritten by an upload before the finish; too few bytes
// is refused in the format's own texel size.
TEST(DownloadAsyncFormats, EveryFormatIsBitExactInItsOwnElements) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    uint32_t seed = 40;
    for (const gpgpuFormatInfo* format : allFormats()) {
      const int w = 37, h = 11;
      Texels t = randomTexels(*format, w, h, seed++);
      // Any bits at all: NaNs with payloads, infinities and subnormals of the float formats too.
      std::mt19937 random(seed);
      for (unsigned char& byte : t.bytes) byte = static_cast<unsigned char>(random());
      const GLuint name = upload(t);
      const Rect rects[] = {{0, 0, w, h}, {36, 10, 1, 1}, {1, 3, 35, 8}, {0, 10, 37, 1}};
      std::vector<gpgpuTransfer*> transfers;
      for (const Rect& rect : rects) {
        transfers.push_back(gpgpuDownloadAsync(name, rect.x, rect.y, rect.width, rect.height));
      }
      const std::vector<unsigned char> zeros(t.bytes.size(), 0);
      gpgpuUploadBytes(name, 0, 0, w, h, zeros.data(), zeros.size());  // not in the transfers
      std::string line;
      const size_t texel = static_cast<size_t>(format->channels * format->elementBytes);
      for (size_t i = 0; i < transfers.size(); ++i) {
        const Rect& rect = rects[i];
        const size_t bytes = texel * rect.width * rect.height;
        std::vector<unsigned char> out(bytes + 1, 0xA5);
        if (!gpgpuTransferFinish(transfers[i], out.data(), bytes)) {
          line += str(" ", lastError());
          continue;
        }
        size_t wrong = 0;
        for (int row = 0; row < rect.height; ++row) {
          wrong += std::memcmp(&out[row * texel * rect.width],
                               &t.bytes[t.at(rect.x, rect.y + row, 0) * format->elementBytes],
                               texel * rect.width) != 0;
        }
        if (wrong != 0 || out[bytes] != 0xA5) {
          line += str(" [", rect.width, "x", rect.height, "] rows wrong ", wrong, " past the end ",
                      int(out[bytes]));
        }
      }
      std::vector<unsigned char> out(texel * w * h);
      const int short1 =
          gpgpuTransferFinish(gpgpuDownloadAsync(name, 0, 0, w, h), out.data(), out.size() - 1);
      const std::string refusal = str(
          "gpgpuTransferFinish: bytes ", out.size() - 1, " is below the transfer's ", out.size(),
          " (", texel, " a texel); it is freed unread");
      if (short1 != 0 || lastError() != refusal) line += " short: " + lastError();
      facts.add(format->name, line.empty() ? "exact" : line);
      gpgpuDeleteTexture(name);
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : allFormats()) expected += str(format->name, "=exact\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}
