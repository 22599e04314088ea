// Float RGBA textures: the kind setupTexture() makes, what an upload overwrites, what a readback
// returns, and the one fatal exit.

#include "child.h"
#include "gl_probe.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

struct Size {
  int width, height;
};

// Stand-ins for sides that depend on the GL's GL_MAX_TEXTURE_SIZE, known only in a context.
constexpr int theLimit = INT_MIN;
constexpr int pastTheLimit = INT_MIN + 1;

int resolved(int side, GLint limit) {
  return side == theLimit ? limit : side == pastTheLimit ? limit + 1 : side;
}

// A small context; the tests make textures of their own beside its input texture.
void bringUp() {
  static float input[4 * 2 * 2] = {};
  glInit(input, 2, 2);
}

GLuint newTexture() {
  GLuint name = 0;
  glGenTextures(1, &name);
  return name;
}

}  // namespace

// A side of exactly GL_MAX_TEXTURE_SIZE is allowed; one texel more is refused (below).
TEST(Textures, SetupMakesTheFixedFloatKindAndLeavesItBound) {
  const Size sizes[] = {{1, 1},   {37, 19}, {64, 64},       {3, 200},
                        {200, 3}, {theLimit, 1}, {1, theLimit}};
  const ChildResult r = runInChild([&](Facts& facts) {
    bringUp();
    const GLint limit = gpgpu_test::integer(GL_MAX_TEXTURE_SIZE);
    facts.add("limit", limit);
    for (const Size& s : sizes) {
      const GLuint texture = newTexture();
      setupTexture(texture, resolved(s.width, limit), resolved(s.height, limit));
      facts.add("bound", gpgpu_test::integer(GL_TEXTURE_BINDING_2D) == static_cast<GLint>(texture));
      facts.add("texture", gpgpu_test::floatTextureSettings());
      glDeleteTextures(1, &texture);
    }
    facts.add("pendingError", glGetError());
    return 0;
  });
  const GLint limit = std::stoi(gpgpu_test::factValue(r.facts, "limit"));
  ASSERT_GT(limit, 1) << r.facts;
  std::string expected = "limit=" + std::to_string(limit) + "\n";
  for (const Size& s : sizes) {
    expected += "bound=1\ntexture=" +
                gpgpu_test::expectedFloatTextureSettings(resolved(s.width, limit),
                                                         resolved(s.height, limit)) +
                "\n";
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// After a full upload, an upload of a smaller rectangle overwrites just that rectangle from texel
// (0, 0): rows are as wide as the rectangle in the host's array, not as wide as the texture.
TEST(Textures, PartialUploadChangesOnlyTheCornerRectangle) {
  constexpr int width = 13, height = 9;
  const Size rectangles[] = {{width, height}, {1, 1}, {5, 3}, {width, 1}, {1, height}, {12, 8}};
  for (const Size& rect : rectangles) {
    SCOPED_TRACE(testing::Message() << rect.width << " x " << rect.height);
    const ChildResult r = runInChild([&](Facts& facts) {
      bringUp();
      const GLuint texture = newTexture();
      setupTexture(texture, width, height);
      std::vector<float> model = gpgpu_test::pattern(width, height);
      transferToTexture(model.data(), width, height, texture);

      const std::vector<float> corner = gpgpu_test::pattern(rect.width, rect.height, 5000.0f);
      transferToTexture(corner.data(), rect.width, rect.height, texture);
      for (int y = 0; y < rect.height; ++y)
        std::memcpy(&model[4u * y * width], &corner[4u * y * rect.width], 16u * rect.width);

      std::vector<float> readback(model.size());
      transferFromTexture(readback.data());
      facts.add("readbackEqualsModel", readback == model);
      return 0;
    });
    EXPECT_EQ(r.facts, "readbackEqualsModel=1\n");
  }
}

// transferFromTexture() takes no name: it reads all of whatever is bound, whoever bound it and
// whatever size was last uploaded, and writes not one float past that texture's end.
TEST(Textures, ReadbackReadsAllOfTheBoundTextureAndNoMore) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUp();
    constexpr float canary = -12345.0f;
    const Size sizes[] = {{5, 4}, {3, 7}};
    GLuint textures[2];
    std::vector<float> contents[2];
    for (int i = 0; i < 2; ++i) {
      textures[i] = newTexture();
      setupTexture(textures[i], sizes[i].width, sizes[i].height);
      contents[i] = gpgpu_test::pattern(sizes[i].width, sizes[i].height, 100.0f * i);
      transferToTexture(contents[i].data(), sizes[i].width, sizes[i].height, textures[i]);
    }
    auto readBound = [&](int expectedTexture) {
      std::vector<float> buffer(contents[expectedTexture].size() + 4, canary);
      transferFromTexture(buffer.data());
      const bool tailUntouched = buffer[buffer.size() - 4] == canary && buffer.back() == canary;
      buffer.resize(contents[expectedTexture].size());
      return buffer == contents[expectedTexture] && tailUntouched;
    };

    glBindTexture(GL_TEXTURE_2D, textures[0]);  // bound by the host
    facts.add("hostBoundFirst", readBound(0));
    const float corner[4] = {1, 2, 3, 4};
    transferToTexture(corner, 1, 1, textures[1]);  // bound by the library, a 1 x 1 upload
    contents[1][0] = 1, contents[1][1] = 2, contents[1][2] = 3, contents[1][3] = 4;
    facts.add("libraryBoundSecond", readBound(1));
    glBindTexture(GL_TEXTURE_2D, yTexID);
    std::vector<float> input(4 * 2 * 2, canary);
    transferFromTexture(input.data());
    facts.add("inputStillZero", input == std::vector<float>(4 * 2 * 2, 0.0f));
    return 0;
  });
  EXPECT_EQ(r.facts, "hostBoundFirst=1\nlibraryBoundSecond=1\ninputStillZero=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// 32-bit float storage and a GL_FLOAT transfer: every finite, normal float comes back bit for bit.
TEST(Textures, UploadAndReadbackKeepEveryBitOfNormalFloats) {
  const std::vector<float> values = {
      1.0f,     -1.0f,      0.1f,       1.0f / 3,  -2.5e-20f, 3.4e37f,   FLT_MIN,   -FLT_MIN,
      FLT_MAX,  -FLT_MAX,   16777216.f, -8388607.f, 1e-37f,   6.02e23f,  -0.75f,    42.0f,
      1.17549449e-38f, 2.0f, -123456.789f, 9.5367431640625e-7f, 65504.0f, 65505.0f, 1e10f, -1e-10f};
  ASSERT_EQ(values.size() % 4, 0u);
  const ChildResult r = runInChild([&](Facts& facts) {
    bringUp();
    const int width = static_cast<int>(values.size() / 4);
    const GLuint texture = newTexture();
    setupTexture(texture, width, 1);
    transferToTexture(values.data(), width, 1, texture);
    std::vector<float> readback(values.size());
    transferFromTexture(readback.data());
    facts.add("bitsEqual", std::memcmp(readback.data(), values.data(), 4 * values.size()) == 0);
    return 0;
  });
  EXPECT_EQ(r.facts, "bitsEqual=1\n");
}

// The error state accumulates, so setupTexture() cannot tell an error of its own allocation from
// one left by anyone before it: both end the process.
TEST(Textures, SetupEndsTheProcessWith253OnAnyPendingError) {
  const struct {
    const char* name;
    bool hostError;
    int width, height;
  } cases[] = {{"an error the host left", true, 4, 4},
               {"wider than GL_MAX_TEXTURE_SIZE", false, pastTheLimit, 1},
               {"taller than GL_MAX_TEXTURE_SIZE", false, 1, pastTheLimit},
               {"negative width", false, -3, 4},
               {"negative height", false, 4, -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      bringUp();
      const GLint limit = gpgpu_test::integer(GL_MAX_TEXTURE_SIZE);
      if (c.hostError) glEnable(0xFFFF);  // records GL_INVALID_ENUM
      setupTexture(newTexture(), resolved(c.width, limit), resolved(c.height, limit));
      facts.add("returned", 1);
      return 0;
    });
    EXPECT_EQ(r.err, "glTexImage2D failed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.facts, "");
    EXPECT_EQ(r.exitStatus, 253);
  }
}
