// Randomized transfers: float textures of many odd and even sizes, each filled whole and then
// overwritten in random rectangles from texel (0, 0), with every readback compared bit for bit with
// a model of the texture kept on the CPU. The seed is fixed so that a failure replays, and every
// failure line carries it.

#include "child.h"

#include <gtest/gtest.h>
#include <util.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// Fixed, so every run draws the same cases; GPGPU_TRANSFER_SEED=<n> draws others.
constexpr std::uint32_t defaultSeed = 1618033989;

std::uint32_t seed() {
  const char* text = std::getenv("GPGPU_TRANSFER_SEED");
  return text != nullptr && *text != '\0' ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0))
                                          : defaultSeed;
}

constexpr int largestSide = 300;
// Sides at which an off-by-one in a row length, or a size rounded to even or to a power of two,
// would misplace texels.
constexpr int edgeSides[] = {1, 2, 3, 4, 5, 127, 128, 129, 255, 256, 257, 299, 300};

// Textures reallocated, one after another, over a pool that keeps a few of them alive together so
// that a write landing in the wrong texture shows in the next check of that one.
constexpr int textureCount = 72;
constexpr int poolSize = 4;
constexpr int mostPartialUploads = 6;

// Floats past the end of every readback buffer, which the readback must leave as they are.
constexpr size_t guardFloats = 64;
// A quiet NaN with a payload the GL never writes: a texel not written keeps it and shows.
constexpr std::uint32_t poisonBits = 0x7FBADBADu;

std::uint32_t bitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float floatOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

class Draw {
 public:
  explicit Draw(std::uint32_t seed) : engine_(seed) {}

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
  bool oneIn(int n) { return between(1, n) == 1; }

  int side() {
    constexpr int edgeCount = sizeof edgeSides / sizeof edgeSides[0];
    return oneIn(3) ? edgeSides[between(0, edgeCount - 1)] : between(1, largestSide);
  }

  // A normal, finite float of either sign, from one of the ranges where a conversion, a rounding
  // or a half-float path would lose bits: tiny, ordinary, huge, or an integer that fills all 24
  // bits of the significand. Built from its fields, so it is normal by construction.
  float value() {
    const std::uint32_t sign = oneIn(2) ? 0x80000000u : 0u;
    const std::uint32_t significand = static_cast<std::uint32_t>(between(0, (1 << 23) - 1));
    std::uint32_t exponent = 0;
    switch (between(0, 4)) {
      case 0: exponent = static_cast<std::uint32_t>(between(1, 30)); break;     // 2^-126 .. 2^-97
      case 1: exponent = static_cast<std::uint32_t>(between(110, 140)); break;  // 2^-17 .. 2^13
      case 2: exponent = static_cast<std::uint32_t>(between(224, 254)); break;  // 2^97 .. FLT_MAX
      case 3: {
        const float integral = static_cast<float>(between(1, 1 << 24));
        return sign != 0 ? -integral : integral;
      }
      default: {
        const float extremes[] = {FLT_MIN, FLT_MAX, 1.0f, 16777216.0f};
        const float extreme = extremes[between(0, 3)];
        return sign != 0 ? -extreme : extreme;
      }
    }
    return floatOf(sign | exponent << 23 | significand);
  }

  // Exactly 4 * width * height floats, so that a sanitizer sees any read past the rectangle.
  std::vector<float> texels(int width, int height) {
    std::vector<float> data(4u * static_cast<size_t>(width) * static_cast<size_t>(height));
    for (float& v : data) v = value();
    return data;
  }

 private:
  std::mt19937 engine_;
};

// What the texture should hold, texel array layout.
struct Model {
  GLuint name = 0;
  int width = 0;
  int height = 0;
  std::vector<float> texels;
};

// Applies an upload of a width x height rectangle at texel (0, 0) to the model: rows of the
// rectangle are width texels long in data and the model's width long in the texture.
void upload(Model& model, const std::vector<float>& data, int width, int height) {
  for (int y = 0; y < height; ++y) {
    std::memcpy(&model.texels[4u * static_cast<size_t>(y) * model.width],
                &data[4u * static_cast<size_t>(y) * width], 4u * sizeof(float) * width);
  }
}

class Session {
 public:
  Session(Facts& facts, std::uint32_t seed) : facts_(facts), seed_(seed) {}

  // Reads the model's texture back into a poisoned buffer and reports the first texel that
  // differs from the model and any float written past the texture's end.
  void check(const Model& model, const std::string& step) {
    const size_t count = model.texels.size();
    std::vector<float> readback(count + guardFloats, floatOf(poisonBits));
    glBindTexture(GL_TEXTURE_2D, model.name);
    transferFromTexture(readback.data());
    ++checks_;

    for (size_t i = 0; i < count; ++i) {
      if (bitsOf(readback[i]) != bitsOf(model.texels[i])) {
        const size_t texel = i / 4;
        fail(step, model, "texel (", texel % model.width, ", ", texel / model.width,
             ") channel ", i % 4, ": read bits 0x", std::hex, bitsOf(readback[i]), " want 0x",
             bitsOf(model.texels[i]), std::dec);
        return;
      }
    }
    for (size_t i = count; i < readback.size(); ++i) {
      if (bitsOf(readback[i]) != poisonBits) {
        fail(step, model, "float ", i - count, " past the end of the texture was overwritten");
        return;
      }
    }
  }

  int checks() const { return checks_; }
  bool failed() const { return failures_ != 0; }

 private:
  template <typename... T>
  void fail(const std::string& step, const Model& model, const T&... what) {
    ++failures_;
    facts_.add("mismatch", "seed ", seed_, ", ", step, ", texture ", model.width, 'x',
               model.height, ": ", what...);
  }

  Facts& facts_;
  std::uint32_t seed_;
  int checks_ = 0;
  int failures_ = 0;
};

}  // namespace

TEST(RandomTransfer, EveryReadbackMatchesTheModelAfterWholeAndPartialUploads) {
  const std::uint32_t sessionSeed = seed();
  SCOPED_TRACE(testing::Message() << "seed " << sessionSeed
                                  << " (GPGPU_TRANSFER_SEED=" << sessionSeed << " replays it)");

  const ChildResult r = runInChild([&](Facts& facts) {
    Draw draw(sessionSeed);
    float input[4] = {1, 2, 3, 4};
    glInit(input, 1, 1);

    Model pool[poolSize];
    for (Model& model : pool) glGenTextures(1, &model.name);
    Session session(facts, sessionSeed);

    for (int round = 0; round < textureCount && !session.failed(); ++round) {
      Model& model = pool[round % poolSize];
      model.width = draw.side();
      model.height = draw.side();
      model.texels = draw.texels(model.width, model.height);
      setupTexture(model.name, model.width, model.height);
      transferToTexture(model.texels.data(), model.width, model.height, model.name);
      session.check(model, "round " + std::to_string(round) + " whole upload");

      const int partialUploads = draw.between(1, mostPartialUploads);
      for (int p = 0; p < partialUploads && !session.failed(); ++p) {
        // Full width or full height now and then: whole rows and whole columns are the cases
        // where a row length taken from the wrong size still looks right.
        const int width = draw.oneIn(4) ? model.width : draw.between(1, model.width);
        const int height = draw.oneIn(4) ? model.height : draw.between(1, model.height);
        const std::vector<float> data = draw.texels(width, height);
        transferToTexture(data.data(), width, height, model.name);
        upload(model, data, width, height);

        std::ostringstream step;
        step << "round " << round << " partial upload " << p << " of " << width << 'x' << height;
        session.check(model, step.str());
        const Model& other = pool[draw.between(0, poolSize - 1)];
        if (other.width != 0) session.check(other, step.str() + ", then another texture");
      }
    }
    facts.add("checks", session.checks() > 0 ? "made" : "none");
    facts.add("pendingError", glGetError());
    for (Model& model : pool) glDeleteTextures(1, &model.name);
    glDeInit();
    return 0;
  });

  EXPECT_EQ(r.facts, "checks=made\npendingError=0\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.signal, 0);
}
