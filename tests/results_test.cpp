// Results off the GPU: gpgpuReduce()'s sums, minima and maxima against the CPU over shapes from
// 1 x 1 to beyond 2048 on a side, every channel and rectangles at the edges; NaN and infinities as
// the header says; histograms against the same rule worked out on the CPU, with values on the
// edges, outside and NaN; downloads that do not block, exact even when a run overwrites the
// texture before the finish, cancelled, many in flight, and outliving their context; every
// refusal told; and the host's state, however odd, neither mattering nor changed.

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "child.h"
#include "gl_probe.h"
#include "kernel_host.h"

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Pending;
using gpgpu_test::residentMiB;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::texture;
using gpgpu_test::told;

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Floats of every sign and of magnitudes from 2^-20 to 2^20, so that a sum cancels and rounds.
std::vector<float> randomTexels(int width, int height, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::vector<float> texels(4 * static_cast<size_t>(width) * static_cast<size_t>(height));
  for (float& t : texels) t = std::ldexp(mantissa(random), exponent(random));
  return texels;
}

int ceilLog2(int n) {
  int bits = 0;
  while ((1ll << bits) < n) ++bits;
  return bits;
}

struct Rect {
  int x, y, width, height;
};

// Compares the three reductions of a rectangle with the CPU's, channel by channel: minimum and
// maximum exactly, the sum within the header's bound of a float64 sum. Returns the failures as
// text, "" when all hold.
std::string checkReductions(GLuint name, int textureWidth, const std::vector<float>& texels,
                            const Rect& r) {
  std::string wrong;
  double sums[4], mins[4], maxs[4];
  if (!gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_SUM, sums) ||
      !gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_MIN, mins) ||
      !gpgpuReduce(name, r.x, r.y, r.width, r.height, GPGPU_MAX, maxs)) {
    return lastError();
  }
  for (int c = 0; c < 4; ++c) {
    double exact = 0.0, magnitude = 0.0;
    float least = inf, most = -inf;
    for (int row = r.y; row < r.y + r.height; ++row) {
      for (int column = r.x; column < r.x + r.width; ++column) {
        const float v = texels[4 * (static_cast<size_t>(row) * textureWidth + column) + c];
        exact += v;
        magnitude += std::fabs(v);
        least = std::min(least, v);
        most = std::max(most, v);
      }
    }
    const double bound =
        (ceilLog2(r.width) + ceilLog2(r.height)) * std::ldexp(1.0, -24) * magnitude;
    if (!(std::fabs(sums[c] - exact) <= bound)) {
      wrong += str(" sum[", c, "] ", sums[c], " vs ", exact, " beyond ", bound);
    }
    if (mins[c] != least) wrong += str(" min[", c, "] ", mins[c], " vs ", least);
    if (maxs[c] != most) wrong += str(" max[", c, "] ", maxs[c], " vs ", most);
  }
  return wrong;
}

// Every shape from one texel up, odd and thin ones, each whole and in rectangles at its edges.
void reduceShapes(Facts& facts, const int (*shapes)[2], size_t count) {
  for (size_t s = 0; s < count; ++s) {
    const int w = shapes[s][0], h = shapes[s][1];
    const std::vector<float> texels = randomTexels(w, h, static_cast<uint32_t>(s));
    const GLuint name = texture(w, h, texels);
    const Rect rects[] = {{0, 0, w, h},
                          {w - 1, h - 1, 1, 1},
                          {0, h - (h + 1) / 2, w, (h + 1) / 2},
                          {w - (w + 2) / 3, 0, (w + 2) / 3, h},
                          {w / 3, h / 4, w - w / 3, h - h / 4}};
    std::string wrong;
    for (const Rect& r : rects) {
      const std::string failures = checkReductions(name, w, texels, r);
      if (!failures.empty()) {
        wrong += str(" [", r.width, "x", r.height, " at ", r.x, ",", r.y, "]", failures);
      }
    }
    facts.add(str("shape ", w, "x", h), wrong.empty() ? "ok" : wrong);
    gpgpuDeleteTexture(name);
  }
}

std::string expectedShapes(const int (*shapes)[2], size_t count) {
  std::string expected;
  for (size_t s = 0; s < count; ++s) {
    expected += str("shape ", shapes[s][0], "x", shapes[s][1], "=ok\n");
  }
  return expected + "pendingError=0\n";
}

}  // namespace

// Shapes below one pass (64 texels or fewer), at one pass and at several, odd, thin both ways.
TEST(Reduce, SumMinMaxMatchTheCpuOverShapes) {
  static const int shapes[][2] = {{1, 1},   {2, 1},    {1, 3},    {8, 8},    {9, 8},
                                  {65, 1},  {1, 65},   {13, 7},   {17, 17},  {64, 64},
                                  {257, 3}, {3, 1000}, {1, 4099}, {4099, 1}, {333, 517}};
  const size_t count = sizeof shapes / sizeof shapes[0];
  const ChildResult r = glInitScenario([&](Facts& facts) {
    reduceShapes(facts, shapes, count);
  });
  EXPECT_EQ(r.facts, expectedShapes(shapes, count));
}

// Beyond 2048 on a side, where a pass's output and the passes themselves are many.
TEST(Reduce, SumMinMaxMatchTheCpuBeyond2048) {
  static const int shapes[][2] = {{2049, 2051}};
  const ChildResult r = glInitScenario([&](Facts& facts) {
    reduceShapes(facts, shapes, 1);
  });
  EXPECT_EQ(r.facts, expectedShapes(shapes, 1));
}

namespace {

// Texel values and what each reduction gives, pinned: the red channel holds the case, the other
// channels zeros (whose results are checked too).
struct Special {
  const char* what;
  std::vector<float> values;  // laid in the red channel, on a texture of values.size() x 1
  int width;                  // the texture's width; its height is values.size() / width
  double sum, min, max;
};

const double dnan = std::numeric_limits<double>::quiet_NaN();
const double dinf = std::numeric_limits<double>::infinity();

std::vector<float> ones(size_t count, float value) { return std::vector<float>(count, value); }

std::vector<float> withAt(std::vector<float> values, size_t at, float value) {
  values[at] = value;
  return values;
}

const Special specials[] = {
    {"a NaN among few", {1.0f, nan, -2.0f}, 3, dnan, dnan, dnan},
    {"a NaN among many", withAt(ones(300 * 7, 1.0f), 1234, nan), 300, dnan, dnan, dnan},
    {"a NaN in the last block's corner", withAt(ones(300 * 7, 1.0f), 300 * 7 - 1, nan), 300, dnan,
     dnan, dnan},
    {"+inf among many", withAt(ones(300 * 7, -1.0f), 77, inf), 300, dinf, -1.0, dinf},
    {"both infinities", withAt(withAt(ones(300 * 7, 0.5f), 5, inf), 2000, -inf), 300, dnan, -dinf,
     dinf},
    {"float32 overflow among few", {FLT_MAX, FLT_MAX}, 2, dinf, FLT_MAX, FLT_MAX},
    {"float32 overflow among many", withAt(withAt(ones(300 * 7, 0.0f), 0, FLT_MAX), 1, FLT_MAX),
     300, dinf, 0.0, FLT_MAX},
    {"2048 x 2048 ones: exact", ones(2048 * 2048, 1.0f), 2048, 4194304.0, 1.0, 1.0},
    {"integer-valued floats: exact",
     {16777215.0f, -16777215.0f, 3.0f, -1.0f},
     2,
     2.0,
     -16777215.0,
     16777215.0},
    {"the float extremes", {-FLT_MAX, FLT_MAX, FLT_MIN, -FLT_MIN}, 4, 0.0, -FLT_MAX, FLT_MAX},
    // A GL that flushes subnormals to zero would give 0 for both the minimum and the maximum.
    {"a subnormal minimum", withAt(ones(300 * 7, 0.5f), 10, -3e-41f), 300, 1049.5, -3e-41f, 0.5},
    {"a subnormal maximum", withAt(ones(300 * 7, -0.5f), 10, 1e-40f), 300, -1049.5, -0.5, 1e-40f},
};

std::string valueText(double v) {
  if (std::isnan(v)) return "nan";
  return str(v);
}

}  // namespace

TEST(Reduce, NanInfinitiesAndOverflowAreAsTheHeaderSays) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const Special& special : specials) {
      const int w = special.width, h = static_cast<int>(special.values.size()) / w;
      std::vector<float> texels(4 * special.values.size(), 0.0f);
      for (size_t i = 0; i < special.values.size(); ++i) texels[4 * i] = special.values[i];
      const GLuint name = texture(w, h, texels);
      std::string line;
      for (int op : {GPGPU_SUM, GPGPU_MIN, GPGPU_MAX}) {
        double result[4] = {-7, -7, -7, -7};
        const int done = gpgpuReduce(name, 0, 0, w, h, op, result);
        line += str(done ? "" : lastError(), valueText(result[0]), " ");
        for (int c = 1; c < 4; ++c) {
          if (result[c] != 0.0) line += str("(channel ", c, " gave ", result[c], ") ");
        }
      }
      facts.add(special.what, line);
      gpgpuDeleteTexture(name);
    }
  }, Pending::notRecorded);
  std::string expected;
  for (const Special& special : specials) {
    expected += str(special.what, "=", valueText(special.sum), " ", valueText(special.min), " ",
                    valueText(special.max), " \n");
  }
  EXPECT_EQ(r.facts, expected);
}

namespace {

// The bins as the header defines them, worked out here on the CPU: numpy.linspace's edges in
// double, rounded to float, each bin half-open but the last.
std::vector<unsigned> cpuHistogram(const std::vector<float>& texels, int channel, int bins,
                                   double low, double high) {
  std::vector<float> edges(static_cast<size_t>(bins) + 1);
  const double step = (high - low) / bins;
  for (int b = 0; b < bins; ++b) edges[b] = static_cast<float>(b * step + low);
  edges[bins] = static_cast<float>(high);
  std::vector<unsigned> counts(static_cast<size_t>(bins), 0);
  for (size_t i = static_cast<size_t>(channel); i < texels.size(); i += 4) {
    const float v = texels[i];
    if (!(v >= edges[0] && v <= edges[bins])) continue;
    const int b =
        static_cast<int>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
    ++counts[static_cast<size_t>(std::min(b, bins - 1))];
  }
  return counts;
}

// Data a histogram could get wrong: every edge exactly, the float on either side of each, the
// range's ends, values outside, NaN and infinities; and plain random values.
std::vector<float> adversarialTexels(int width, int height, int bins, double low, double high,
                                     uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<float> pool;
  const double step = (high - low) / bins;
  for (int b = 0; b <= bins; ++b) {
    const float edge = static_cast<float>(b == bins ? high : b * step + low);
    pool.insert(pool.end(), {edge, std::nextafter(edge, -inf), std::nextafter(edge, inf)});
  }
  pool.insert(pool.end(), {nan, inf, -inf, static_cast<float>(low - 1.0),
                           static_cast<float>(high + 1.0), -0.0f, 0.0f});
  std::uniform_real_distribution<double> inside(low - step, high + step);
  std::vector<float> texels(4 * static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t i = 0; i < texels.size(); ++i) {
    texels[i] = random() % 2 ? pool[random() % pool.size()] : static_cast<float>(inside(random));
  }
  return texels;
}

struct HistogramCase {
  int width, height, channel, bins;
  double low, high;
};

const HistogramCase histogramCases[] = {
    {1, 1, 0, 1, 0.0, 1.0},
    {7, 5, 1, 3, -1.0, 1.0},
    {64, 64, 2, 256, 0.0, 1.0},
    {333, 97, 3, 10, -0.1, 0.7},
    {100, 100, 0, 1000, -5.0, 3.0},
    {513, 2, 1, 7, 1e6, 1e6 + 3},
    {1, 700, 2, 4096, -1e-3, 1e-3},
    // Beyond the bins a compute shader's shared counters hold: points, on every GL.
    {90, 80, 0, 5000, -1.0, 1.0},
    // Edges whose float32 roundings are not the multiples of the bin width that a bin worked
    // out directly from (v - low) * bins / (high - low) assumes.
    {50, 40, 0, 3, 0.1, 0.7},
    {50, 40, 1, 7, 0.1, 0.7},
    {64, 32, 2, 1000, 0.1, 0.7},
    // Ranges wider than the floats (edges at -inf, a scale that is subnormal), and one nearly so.
    {30, 30, 3, 9, -1e39, 1e39},
    {30, 30, 0, 5, -3e38, 3e38},
    // A range of sixteen float32 steps in 256 bins: the rounded edges repeat, and a direct bin is
    // up to eight bins off; and a range of subnormals, which a GL may flush in arithmetic.
    {40, 40, 1, 256, 1e6, 1e6 + 1},
    {40, 40, 2, 16, 0.0, 1e-40},
    {40, 40, 3, 5, -7e-45, 3e-44},
};

}  // namespace

TEST(Histogram, CountsAreTheEdgesRuleOnAdversarialData) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    uint32_t seed = 1;
    for (const HistogramCase& c : histogramCases) {
      const std::vector<float> texels =
          adversarialTexels(c.width, c.height, c.bins, c.low, c.high, seed++);
      const GLuint name = texture(c.width, c.height, texels);
      std::vector<unsigned> counts(static_cast<size_t>(c.bins), 12345u);
      const int done = gpgpuHistogram(name, c.channel, c.bins, c.low, c.high, counts.data());
      const std::vector<unsigned> expected = cpuHistogram(texels, c.channel, c.bins, c.low, c.high);
      size_t wrong = 0;
      for (size_t b = 0; b < counts.size(); ++b) wrong += counts[b] != expected[b];
      facts.add(str(c.width, "x", c.height, " channel ", c.channel, " bins ", c.bins), done, " ",
                lastError(), " wrong bins=", wrong);
      gpgpuDeleteTexture(name);
    }
  });
  std::string expected;
  for (const HistogramCase& c : histogramCases) {
    expected += str(c.width, "x", c.height, " channel ", c.channel, " bins ", c.bins,
                    "=1 (null) wrong bins=0\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// More texels in one bin than a float counts exactly (2^24): a counter of one float would stop at
// 16777216.
TEST(Histogram, CountsBeyondWhatAFloatHoldsAreExact) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int w = 4097, h = 4097;
    std::vector<float> texels(4 * static_cast<size_t>(w) * h, 0.5f);
    texels[4 * 12345] = 2.0f;  // one texel in the other bin
    const GLuint name = texture(w, h, texels);
    texels.clear();
    unsigned counts[2] = {};
    facts.add("histogram", told(gpgpuHistogram(name, 0, 2, 0.0, 2.0, counts)));
    facts.add("counts", counts[0], " ", counts[1]);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts, str("histogram=1 (null)\ncounts=", 4097u * 4097u - 1u, " 1\n"));
}

// Where GLEW did not load glClearBufferSubData (it loads it under GL_ARB_clear_buffer_object, not
// under GL 4.3, and a GL may say 4.3 without listing the extension; Mesa always lists it, so the
// pointer is taken away here), a compute histogram's counters are zeroed all the same, at every
// call: the layer called the null pointer.
TEST(Histogram, CountersAreZeroedWithoutGlClearBufferSubData) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    glClearBufferSubData = nullptr;
    const GLuint name = texture(8, 8, std::vector<float>(4 * 64, 0.25f));
    for (int i = 0; i < 2; ++i) {
      unsigned counts[2] = {};
      facts.add("histogram", told(gpgpuHistogram(name, 0, 2, 0.0, 1.0, counts)), " ", counts[0],
                " ", counts[1]);
    }
  });
  EXPECT_EQ(r.facts, "histogram=1 (null) 64 0\nhistogram=1 (null) 64 0\npendingError=0\n");
  EXPECT_EQ(r.signal, 0);
}

namespace {

const char fillSource[] =
    "uniform float value;\n"
    "void main() { gl_FragColor = vec4(value); }\n";

// A kernel that overwrites a texture with one value, for a run queued after a download.
void overwrite(gpgpuKernel* fill, GLuint name, float value) {
  gpgpuSetFloats(fill, "value", 1, &value);
  gpgpuRun(fill, &name, 1);
}

}  // namespace

// The texels as they were at the call, whole textures and parts, with a run overwriting each
// texture before its transfer is finished; many in flight at once, finished in reverse order.
TEST(DownloadAsync, TransfersHoldTheTexelsOfTheirCallAcrossLaterRuns) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* fill = gpgpuCreateKernel(fillSource);
    struct Job {
      int w, h;
      Rect rect;
    };
    const Job jobs[] = {
        {1, 1, {0, 0, 1, 1}},       {17, 9, {0, 0, 17, 9}},           {17, 9, {16, 8, 1, 1}},
        {300, 200, {5, 7, 290, 3}}, {1024, 1024, {0, 0, 1024, 1024}}, {64, 3, {0, 1, 64, 2}}};
    std::vector<GLuint> names;
    std::vector<std::vector<float>> texels;
    std::vector<gpgpuTransfer*> transfers;
    for (const Job& job : jobs) {
      texels.push_back(
          gpgpu_test::distinctTexels(job.w, job.h, static_cast<uint32_t>(names.size())));
      names.push_back(texture(job.w, job.h, texels.back()));
      transfers.push_back(gpgpuDownloadAsync(names.back(), job.rect.x, job.rect.y, job.rect.width,
                                             job.rect.height));
      if (transfers.back() == nullptr) facts.add("start", lastError());
      overwrite(fill, names.back(), -1.0f);
    }
    for (size_t i = transfers.size(); i-- > 0;) {
      const Job& job = jobs[i];
      const size_t count = 4 * static_cast<size_t>(job.rect.width) * job.rect.height;
      std::vector<float> out(count + 4, 99.0f);
      const int done = gpgpuTransferFinish(transfers[i], out.data(), count * sizeof(float));
      size_t wrong = 0;
      for (int row = 0; row < job.rect.height; ++row) {
        const size_t from = 4 * ((static_cast<size_t>(job.rect.y) + row) * job.w + job.rect.x);
        wrong += !gpgpu_test::sameBits(&texels[i][from],
                                       &out[4 * row * static_cast<size_t>(job.rect.width)],
                                       4 * static_cast<size_t>(job.rect.width));
      }
      facts.add(str("job ", i), done, " ", lastError(), " wrong rows=", wrong,
                " past the end=", out[count]);
    }
    for (GLuint name : names) gpgpuDeleteTexture(name);
    gpgpuDestroyKernel(fill);
  });
  std::string expected;
  for (int i = 5; i >= 0; --i)
    expected += str("job ", i, "=1 (null) wrong rows=0 past the end=99\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// Ready turns to 1 once the GL is done; a finish frees the transfer whatever happens, too little
// room or none included; cancelled ones and ones outliving their context are freed (the sanitizer
// build sees a leak or a double free), and a transfer of a released context is refused, not
// touched.
TEST(DownloadAsync, ReadyFinishCancelAndReleasedContexts) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const std::vector<float> texels = gpgpu_test::distinctTexels(8, 8, 3);
    const GLuint name = texture(8, 8, texels);
    std::vector<float> out(4 * 8 * 8, 5.0f);
    const size_t bytes = out.size() * sizeof(float);
    facts.add(
        "finish with too little room",
        told(gpgpuTransferFinish(gpgpuDownloadAsync(name, 0, 0, 8, 8), out.data(), bytes - 1)),
        " untouched=", out[0] == 5.0f);
    facts.add("finish into NULL",
              told(gpgpuTransferFinish(gpgpuDownloadAsync(name, 0, 0, 8, 8), nullptr, bytes)));
    gpgpuTransfer* t = gpgpuDownloadAsync(name, 0, 0, 8, 8);
    facts.add("gpgpuFinish", told(gpgpuFinish()));
    facts.add("ready after gpgpuFinish", told(gpgpuTransferReady(t)));
    const std::string finished = told(gpgpuTransferFinish(t, out.data(), bytes));
    facts.add("finish", finished,
              " exact=", gpgpu_test::sameBits(out.data(), texels.data(), out.size()));
    for (int i = 0; i < 5; ++i) gpgpuTransferCancel(gpgpuDownloadAsync(name, 0, 0, 8, 8));
    gpgpuTransferCancel(nullptr);
    facts.add("cancel", lastError());
    gpgpuTransfer* outliving = gpgpuDownloadAsync(name, 0, 0, 8, 8);
    gpgpuTransfer* cancelledLate = gpgpuDownloadAsync(name, 0, 0, 8, 8);
    gpgpuDeInit();
    facts.add("ready, released", told(gpgpuTransferReady(outliving)));
    gpgpuInit(nullptr, 2, 2);
    facts.add("ready, another context", told(gpgpuTransferReady(outliving)));
    facts.add("finish, another context", told(gpgpuTransferFinish(outliving, out.data(), bytes)));
    gpgpuTransferCancel(cancelledLate);
    facts.add("cancel, another context", lastError());
    facts.add("ready NULL", told(gpgpuTransferReady(nullptr)));
    facts.add("finish NULL", told(gpgpuTransferFinish(nullptr, out.data(), 4)));
    gpgpuDeInit();
    facts.add("gpgpuFinish, no context", told(gpgpuFinish()));
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "finish with too little room=0 gpgpuTransferFinish: bytes 1023 is below the "
            "transfer's 1024 (16 a texel); it is freed unread untouched=1\n"
            "finish into NULL=0 gpgpuTransferFinish: data is NULL; the transfer is freed unread\n"
            "gpgpuFinish=1 (null)\n"
            "ready after gpgpuFinish=1 (null)\n"
            "finish=1 (null) exact=1\n"
            "cancel=(null)\n"
            "ready, released=-1 gpgpuTransferReady: the transfer was started in a context that "
            "has been released since; gpgpuTransferCancel() frees it\n"
            "ready, another context=-1 gpgpuTransferReady: the transfer was started in a context "
            "that has been released since; gpgpuTransferCancel() frees it\n"
            "finish, another context=0 gpgpuTransferFinish: the transfer was started in a "
            "context that has been released since; it is freed unread\n"
            "cancel, another context=(null)\n"
            "ready NULL=-1 gpgpuTransferReady: transfer is NULL\n"
            "finish NULL=0 gpgpuTransferFinish: transfer is NULL\n"
            "gpgpuFinish, no context=0 gpgpuFinish: no context is up; gpgpuInit() or glInit() "
            "brings one up\n");
}

namespace {

// GLEW's entry points for fences, replaced to watch them: the GL's "not yet" made up for a
// number of waits (llvmpipe signals a fence at once), and the fences made and deleted counted.
PFNGLCLIENTWAITSYNCPROC realClientWaitSync = nullptr;
PFNGLFENCESYNCPROC realFenceSync = nullptr;
PFNGLDELETESYNCPROC realDeleteSync = nullptr;
int notYet = 0, fencesMade = 0, fencesDeleted = 0;

GLenum GLAPIENTRY clientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
  if (notYet > 0) {
    --notYet;
    return GL_TIMEOUT_EXPIRED;
  }
  return realClientWaitSync(sync, flags, timeout);
}

GLsync GLAPIENTRY fenceSync(GLenum condition, GLbitfield flags) {
  ++fencesMade;
  return realFenceSync(condition, flags);
}

void GLAPIENTRY deleteSync(GLsync sync) {
  if (sync != nullptr) ++fencesDeleted;
  realDeleteSync(sync);
}

void watchFences() {
  realClientWaitSync = __glewClientWaitSync;
  realFenceSync = __glewFenceSync;
  realDeleteSync = __glewDeleteSync;
  __glewClientWaitSync = clientWaitSync;
  __glewFenceSync = fenceSync;
  __glewDeleteSync = deleteSync;
}

// The buffer names alive in the context, among the first thousand.
int buffersAlive() {
  int alive = 0;
  for (GLuint name = 1; name <= 1000; ++name) alive += glIsBuffer(name) ? 1 : 0;
  return alive;
}

}  // namespace

// gpgpuTransferReady() says what the fence says: 0 while the GL answers "not yet", 1 once it
// signals; a finish waits through "not yet" too, and the texels are the texture's.
TEST(DownloadAsync, ReadyTellsWhatTheFenceSays) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    watchFences();
    const std::vector<float> texels = gpgpu_test::distinctTexels(8, 8, 5);
    const GLuint name = texture(8, 8, texels);
    std::vector<float> out(texels.size());
    gpgpuTransfer* t = gpgpuDownloadAsync(name, 0, 0, 8, 8);
    notYet = 1;
    facts.add("not yet", told(gpgpuTransferReady(t)));
    facts.add("signalled", told(gpgpuTransferReady(t)));
    const std::string finished =
        told(gpgpuTransferFinish(t, out.data(), out.size() * sizeof(float)));
    facts.add("finish", finished,
              " exact=", gpgpu_test::sameBits(out.data(), texels.data(), out.size()));
    std::fill(out.begin(), out.end(), 0.0f);
    t = gpgpuDownloadAsync(name, 0, 0, 8, 8);
    notYet = 2;
    const std::string waited =
        told(gpgpuTransferFinish(t, out.data(), out.size() * sizeof(float)));
    facts.add("finish through not yet", waited, " exact=",
              gpgpu_test::sameBits(out.data(), texels.data(), out.size()), " waits left ", notYet);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "not yet=0 (null)\nsignalled=1 (null)\nfinish=1 (null) exact=1\n"
            "finish through not yet=1 (null) exact=1 waits left 0\n");
}

// A cancelled transfer gives back its pixel buffer and its fence: after a round of cancels the
// buffers alive are those before it (the few spares kept included), every fence made is
// deleted, and 200 cancelled downloads of 1024 x 1024 (16 MiB each) leave the process a few MiB
// larger at most. The loop stops at the first sign of a leak, so a broken cancel costs no more.
TEST(DownloadAsync, CancelsGiveBackTheirBuffersAndFences) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    // llvmpipe keeps a buffer's storage in malloc()'s memory. glibc raises its mmap threshold to
    // the size of an mmapped block freed, after which a 16 MiB buffer comes from the heap, whose
    // top may stay resident when freed: the resident size would then tell where glibc put the
    // storage, not whether it was freed. A fixed threshold keeps every such block mmapped.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    watchFences();
    const GLuint name = texture(16, 16, std::vector<float>(4 * 16 * 16, 1.0f));
    const auto round = [name] {
      gpgpuTransfer* transfers[10];
      for (gpgpuTransfer*& t : transfers) t = gpgpuDownloadAsync(name, 0, 0, 16, 16);
      for (gpgpuTransfer* t : transfers) gpgpuTransferCancel(t);
    };
    round();  // the spares are kept from here on
    const int before = buffersAlive();
    fencesMade = fencesDeleted = 0;
    round();
    round();
    facts.add("buffers", buffersAlive() - before, " fences ", fencesMade, " deleted ",
              fencesDeleted);
    GLuint large = 0;
    gpgpuCreateTexture(1024, 1024, &large);
    // The first downloads of the size make the spare buffer and the driver's own storage.
    for (int i = 0; i < 3; ++i) gpgpuTransferCancel(gpgpuDownloadAsync(large, 0, 0, 1024, 1024));
    const long start = residentMiB();
    int dropped = 0;
    long growth = 0;
    for (; dropped < 200 && growth < 64; ++dropped) {
      gpgpuTransferCancel(gpgpuDownloadAsync(large, 0, 0, 1024, 1024));
      growth = residentMiB() - start;
    }
    facts.add("dropped", dropped, " within a few MiB ", growth < 16 ? "yes" : str(growth, " MiB"));
  });
  EXPECT_EQ(r.facts,
            "buffers=0 fences 20 deleted 20\ndropped=200 within a few MiB yes\npendingError=0\n");
}

// From another thread every call refuses with no GL call, a finish and a cancel free the transfer
// there (the sanitizer build sees a leak or a double free), and the context goes on working on its
// own thread.
TEST(Results, AnotherThreadIsRefusedAndTransfersAreFreedThere) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = texture(4, 4, std::vector<float>(64, 2.0f));
    gpgpuTransfer* finished = gpgpuDownloadAsync(name, 0, 0, 4, 4);
    gpgpuTransfer* cancelled = gpgpuDownloadAsync(name, 0, 0, 4, 4);
    std::vector<std::string> there;
    std::thread other([&] {
      double result[4];
      unsigned counts[2];
      float out[64];
      there.push_back(told(gpgpuReduce(name, 0, 0, 4, 4, GPGPU_SUM, result)));
      there.push_back(told(gpgpuHistogram(name, 0, 2, 0.0, 1.0, counts)));
      there.push_back(told(gpgpuDownloadAsync(name, 0, 0, 4, 4) != nullptr));
      there.push_back(told(gpgpuTransferReady(finished)));
      there.push_back(told(gpgpuTransferFinish(finished, out, sizeof out)));
      gpgpuTransferCancel(cancelled);
      there.push_back(lastError());
      there.push_back(told(gpgpuFinish()));
    });
    other.join();
    for (const std::string& line : there) facts.add("there", line);
    double sum[4] = {};
    facts.add("here", told(gpgpuReduce(name, 0, 0, 4, 4, GPGPU_SUM, sum)), " ", sum[0]);
  }, Pending::notRecorded);
  const std::string other =
      ": called on a thread other than the one that brought the context up, where the context is "
      "not current\n";
  EXPECT_EQ(r.facts, "there=0 gpgpuReduce" + other + "there=0 gpgpuHistogram" + other +
                         "there=0 gpgpuDownloadAsync" + other + "there=-1 gpgpuTransferReady" +
                         other + "there=0 gpgpuTransferFinish" + other +
                         "there=gpgpuTransferCancel" + other + "there=0 gpgpuFinish" + other +
                         "here=1 (null) 32\n");
}

namespace {

// A call of the results' functions on a texture, by name, and what it says.
struct Refusal {
  const char* what;
  int (*call)(GLuint texture);
  const char* error;  // with %u for the texture's name
};

double results[4];
unsigned counts[8];

const Refusal refusals[] = {
    {"op 0", [](GLuint t) { return gpgpuReduce(t, 0, 0, 4, 4, 0, results); },
     "gpgpuReduce: op 0 is none of GPGPU_SUM (1), GPGPU_MIN (2), GPGPU_MAX (3)"},
    {"op 4", [](GLuint t) { return gpgpuReduce(t, 0, 0, 4, 4, 4, results); },
     "gpgpuReduce: op 4 is none of GPGPU_SUM (1), GPGPU_MIN (2), GPGPU_MAX (3)"},
    {"result NULL", [](GLuint t) { return gpgpuReduce(t, 0, 0, 4, 4, GPGPU_SUM, nullptr); },
     "gpgpuReduce: result is NULL"},
    {"empty", [](GLuint t) { return gpgpuReduce(t, 0, 0, 0, 4, GPGPU_SUM, results); },
     "gpgpuReduce: the rectangle's size 0 x 4 is empty; width and height are at least 1"},
    {"outside", [](GLuint t) { return gpgpuReduce(t, 1, 0, 4, 4, GPGPU_MAX, results); },
     "gpgpuReduce: the rectangle 4 x 4 at (1, 0) is not inside texture %u, 4 x 4"},
    {"negative", [](GLuint t) { return gpgpuReduce(t, 0, -1, 1, 1, GPGPU_MIN, results); },
     "gpgpuReduce: the rectangle 1 x 1 at (0, -1) is not inside texture %u, 4 x 4"},
    {"no texture", [](GLuint) { return gpgpuReduce(0, 0, 0, 1, 1, GPGPU_MIN, results); },
     "gpgpuReduce: texture 0 is no texture (0 names none)"},
    {"channel 4", [](GLuint t) { return gpgpuHistogram(t, 4, 8, 0.0, 1.0, counts); },
     "gpgpuHistogram: channel 4 is not within 0 to 3, the texture's channels"},
    {"bins 0", [](GLuint t) { return gpgpuHistogram(t, 0, 0, 0.0, 1.0, counts); },
     "gpgpuHistogram: bins 0 is not within 1 to %M, what this GL's GL_MAX_TEXTURE_SIZE and "
     "GL_MAX_VIEWPORT_DIMS allow"},
    {"bins too many", [](GLuint t) { return gpgpuHistogram(t, 0, 1 << 30, 0.0, 1.0, counts); },
     "gpgpuHistogram: bins 1073741824 is not within 1 to %M, what this GL's GL_MAX_TEXTURE_SIZE "
     "and GL_MAX_VIEWPORT_DIMS allow"},
    {"low = high", [](GLuint t) { return gpgpuHistogram(t, 0, 8, 1.0, 1.0, counts); },
     "gpgpuHistogram: the range 1 to 1 is not two finite values with low below high"},
    {"NaN", [](GLuint t) { return gpgpuHistogram(t, 0, 8, 0.0, static_cast<double>(nan), counts); },
     "gpgpuHistogram: the range 0 to nan is not two finite values with low below high"},
    {"counts NULL", [](GLuint t) { return gpgpuHistogram(t, 0, 8, 0.0, 1.0, nullptr); },
     "gpgpuHistogram: counts is NULL"},
    {"async outside", [](GLuint t) { return gpgpuDownloadAsync(t, 0, 0, 5, 1) != nullptr ? 1 : 0; },
     "gpgpuDownloadAsync: the rectangle 5 x 1 at (0, 0) is not inside texture %u, 4 x 4"},
    {"async empty", [](GLuint t) { return gpgpuDownloadAsync(t, 0, 0, 1, 0) != nullptr ? 1 : 0; },
     "gpgpuDownloadAsync: the rectangle's size 1 x 0 is empty; width and height are at least 1"},
};

std::string refusalText(const char* format, GLuint name, int mostBins) {
  std::string text = format;
  size_t at = text.find("%u");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(name));
  at = text.find("%M");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(mostBins));
  return text;
}

}  // namespace

TEST(Results, EveryRefusalSaysWhatWasWrong) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("no context", told(gpgpuReduce(1, 0, 0, 1, 1, GPGPU_SUM, results)));
    gpgpu_test::bringUpWithGlInit();
    GLint size = 0, viewport[2] = {};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
    const int mostBins = std::min(size - 1, viewport[0]);
    const GLuint name = texture(4, 4, {});
    for (const Refusal& refusal : refusals) {
      const int result = refusal.call(name);
      const std::string error = lastError();
      const std::string expected = refusalText(refusal.error, name, mostBins);
      facts.add(refusal.what, result, error == expected ? " as expected" : " " + error);
    }
    return 0;
  });
  std::string expected =
      "no context=0 gpgpuReduce: no context is up; gpgpuInit() or glInit() brings one up\n";
  for (const Refusal& refusal : refusals) expected += str(refusal.what, "=0 as expected\n");
  EXPECT_EQ(r.facts, expected);
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

// What the host may leave set that would break a draw or a read of the layer's, and its state as
// one line, to compare before and after.
void setOddState(GLuint* pixelBuffer, GLuint* sampler, GLuint* vertexArray) {
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT_AND_BACK);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, 1, 1);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ZERO, GL_ZERO);
  glBlendEquation(GL_MIN);
  glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
  glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE);
  glClampColor(GL_CLAMP_READ_COLOR, GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_NEVER);
  glEnable(GL_STENCIL_TEST);
  glStencilFunc(GL_NEVER, 0, 0);
  glEnable(GL_CLIP_DISTANCE0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 3);
  glPixelStorei(GL_PACK_SKIP_PIXELS, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 8);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);
  glGenBuffers(1, pixelBuffer);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, *pixelBuffer);
  glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
  // A sampler with a mipmapped filter makes every texture of one level incomplete on its unit.
  glGenSamplers(1, sampler);
  glSamplerParameteri(*sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glBindSampler(0, *sampler);
  glBindSampler(1, *sampler);
  glGenVertexArrays(1, vertexArray);
  glBindVertexArray(*vertexArray);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, yTexID);
  glActiveTexture(GL_TEXTURE3);
  glUseProgram(0);
  if (GLEW_VERSION_4_3) {
    // A storage buffer of the host's on binding 0, which a compute shader of the layer's uses.
    GLuint storage = 0;
    glGenBuffers(1, &storage);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, storage);
    glBufferData(GL_SHADER_STORAGE_BUFFER, 256, nullptr, GL_STATIC_DRAW);
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, storage, 64, 128);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, *pixelBuffer);
  }
  glEnable(GL_RASTERIZER_DISCARD);  // last: it would keep glInit()'s own draws from happening
}

std::string hostState() {
  GLint v[24] = {};
  GLboolean mask[4] = {};
  const GLenum names[] = {GL_POLYGON_MODE,
                          GL_BLEND_SRC_RGB,
                          GL_BLEND_EQUATION_RGB,
                          GL_CLAMP_FRAGMENT_COLOR,
                          GL_CLAMP_READ_COLOR,
                          GL_PACK_ROW_LENGTH,
                          GL_PACK_SKIP_PIXELS,
                          GL_PACK_ALIGNMENT,
                          GL_UNPACK_ROW_LENGTH,
                          GL_PIXEL_PACK_BUFFER_BINDING,
                          GL_VERTEX_ARRAY_BINDING,
                          GL_SAMPLER_BINDING,
                          GL_VIEWPORT};
  int at = 0;
  for (GLenum name : names) {
    glGetIntegerv(name, &v[at]);
    at += name == GL_POLYGON_MODE ? 2 : name == GL_VIEWPORT ? 4 : 1;
  }
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  std::string text = gpgpu_test::hostBindings() + " |";
  for (int i = 0; i < at; ++i) text += str(" ", v[i]);
  text += str(" mask=", int(mask[0]), int(mask[1]), int(mask[2]), int(mask[3]), " caps=");
  for (GLenum cap : {GL_CULL_FACE, GL_SCISSOR_TEST, GL_BLEND, GL_DEPTH_TEST, GL_STENCIL_TEST,
                     GL_CLIP_DISTANCE0, GL_RASTERIZER_DISCARD, GL_PROGRAM_POINT_SIZE}) {
    text += glIsEnabled(cap) ? "1" : "0";
  }
  if (GLEW_VERSION_4_3) {
    GLint64 start = 0, size = 0;
    glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, 0, &start);
    glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, 0, &size);
    GLint indexed = 0;
    glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, 0, &indexed);
    text += str(" storage=", gpgpu_test::integer(GL_SHADER_STORAGE_BUFFER_BINDING), ",", indexed,
                ",", start, ",", size);
  }
  glActiveTexture(GL_TEXTURE1);
  text += str(" unit1=", gpgpu_test::integer(GL_TEXTURE_BINDING_2D), ",",
              gpgpu_test::integer(GL_SAMPLER_BINDING));
  glActiveTexture(GL_TEXTURE3);
  return text;
}

}  // namespace

// With every piece of odd state set, the results are the plain ones, and the state is as it was.
TEST(Results, HostStateNeitherMattersNorChanges) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int w = 300, h = 70;
    std::vector<float> texels(4 * w * h);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<float>(i % 7) - 2.0f;
    const GLuint name = texture(w, h, texels);
    GLuint buffer = 0, sampler = 0, vertexArray = 0;
    setOddState(&buffer, &sampler, &vertexArray);
    const std::string before = hostState();
    double sum[4], max[4];
    unsigned counts[7] = {};
    facts.add("sum", told(gpgpuReduce(name, 0, 0, w, h, GPGPU_SUM, sum)), " ", sum[0], " ", sum[1],
              " ", sum[2], " ", sum[3]);
    facts.add("small max", told(gpgpuReduce(name, 0, 0, 4, 2, GPGPU_MAX, max)), " ", max[0]);
    facts.add("histogram", told(gpgpuHistogram(name, 1, 7, -2.0, 5.0, counts)), " ", counts[0], " ",
              counts[6]);
    gpgpuTransfer* t = gpgpuDownloadAsync(name, 1, 1, 2, 2);
    float out[16] = {};
    facts.add("async", told(gpgpuTransferFinish(t, out, sizeof out)), " ", out[0], " ", out[15]);
    const std::string after = hostState();
    facts.add("state kept", before == after ? "yes" : before + " vs " + after);
  });
  EXPECT_EQ(r.facts,
            "sum=1 (null) 21000 21000 21000 21000\n"
            "small max=1 (null) 3\n"
            "histogram=1 (null) 3000 3000\n"
            "async=1 (null) -2 1\n"
            "state kept=yes\n"
            "pendingError=0\n");
}

// A host whose client attribute stack is full: the results' calls set the pixel store aside
// without the stack, so a push that fails never leads to a pop of the host's own entry.
TEST(Results, AFullClientAttributeStackIsNeitherUsedNorChanged) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    std::vector<float> texels(4 * 8 * 8, 1.0f);
    const GLuint name = texture(8, 8, texels);
    const GLint depth = gpgpu_test::integer(GL_MAX_CLIENT_ATTRIB_STACK_DEPTH);
    for (GLint i = 0; i < depth; ++i) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 100 + i);
      glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 999);
    glPixelStorei(GL_PACK_ROW_LENGTH, 998);
    double sum[4];
    unsigned counts[2] = {};
    facts.add("sum", told(gpgpuReduce(name, 0, 0, 8, 8, GPGPU_SUM, sum)), " ", sum[0]);
    facts.add("histogram", told(gpgpuHistogram(name, 0, 2, 0.0, 2.0, counts)), " ", counts[1]);
    gpgpuTransfer* t = gpgpuDownloadAsync(name, 0, 0, 2, 2);
    float out[16] = {};
    facts.add("async", told(gpgpuTransferFinish(t, out, sizeof out)), " ", out[15]);
    facts.add("kept", gpgpu_test::integer(GL_UNPACK_ROW_LENGTH), " ",
              gpgpu_test::integer(GL_PACK_ROW_LENGTH), " depth ",
              gpgpu_test::integer(GL_CLIENT_ATTRIB_STACK_DEPTH) == depth);
    facts.add("pendingError", glGetError());
    glPopClientAttrib();
    facts.add("host's top", gpgpu_test::integer(GL_UNPACK_ROW_LENGTH) == 100 + depth - 1);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "sum=1 (null) 64\n"
            "histogram=1 (null) 64\n"
            "async=1 (null) 1\n"
            "kept=999 998 depth 1\n"
            "pendingError=0\n"
            "host's top=1\n");
}
