// The gpgpu... textures and transfers: what gpgpuCreateTexture() makes, which names every texture
// function refuses and how it says so, rectangles copied to the bit at edges and corners, and the
// host's state (pixel store, bindings, pending errors) neither mattering nor changed.

#include "child.h"
#include "gl_probe.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Pending;
using gpgpu_test::runInChild;
using gpgpu_test::told;

namespace {

std::string samplingOf(GLuint texture) {
  glBindTexture(GL_TEXTURE_2D, texture);
  std::ostringstream text;
  text << std::hex << "min=" << gpgpu_test::textureParameter(GL_TEXTURE_MIN_FILTER)
       << " mag=" << gpgpu_test::textureParameter(GL_TEXTURE_MAG_FILTER)
       << " wrapS=" << gpgpu_test::textureParameter(GL_TEXTURE_WRAP_S)
       << " wrapT=" << gpgpu_test::textureParameter(GL_TEXTURE_WRAP_T)
       << " format=" << gpgpu_test::levelParameter(GL_TEXTURE_INTERNAL_FORMAT) << std::dec
       << " size=" << gpgpu_test::levelParameter(GL_TEXTURE_WIDTH) << 'x'
       << gpgpu_test::levelParameter(GL_TEXTURE_HEIGHT);
  glBindTexture(GL_TEXTURE_2D, 0);
  return text.str();
}

std::string sampling(GLenum filter, GLenum wrap, int width, int height) {
  std::ostringstream text;
  text << std::hex << "min=" << filter << " mag=" << filter << " wrapS=" << wrap
       << " wrapT=" << wrap << " format=" << GL_RGBA32F << std::dec << " size=" << width << 'x'
       << height;
  return text.str();
}

#define FORMAT_LIST                                                                            \
  "GL_R32F, GL_RG32F, GL_RGBA32F, GL_R16F, GL_RG16F, GL_RGBA16F, GL_R32I, GL_RG32I, GL_RGBA32I, " \
  "GL_R32UI, GL_RG32UI, GL_RGBA32UI, GL_R8, GL_RG8, GL_RGBA8"

// A texture the host made of another kind, and the words a refusal names it with.
struct OtherTexture {
  const char* what;
  GLuint (*make)();
  const char* words;  // after "texture <name> "
};

GLuint makeWithTarget(GLenum target) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(target, name);
  glBindTexture(target, 0);
  return name;
}

const OtherTexture otherTextures[] = {
    {"never made", [] { return 4242u; }, "is no texture (never made, or deleted)"},
    {"generated, never bound",
     [] {
       GLuint name = 0;
       glGenTextures(1, &name);
       return name;
     },
     "is no texture (never made, or deleted)"},
    {"deleted",
     [] {
       GLuint name = 0;
       gpgpuCreateTexture(2, 2, &name);
       glDeleteTextures(1, &name);
       return name;
     },
     "is no texture (never made, or deleted)"},
    {"3D", [] { return makeWithTarget(GL_TEXTURE_3D); },
     "is a GL_TEXTURE_3D texture, not a GL_TEXTURE_2D one"},
    {"rectangle", [] { return makeWithTarget(GL_TEXTURE_RECTANGLE); },
     "is a GL_TEXTURE_RECTANGLE texture, not a GL_TEXTURE_2D one"},
    {"cube map", [] { return makeWithTarget(GL_TEXTURE_CUBE_MAP); },
     "is a GL_TEXTURE_CUBE_MAP texture, not a GL_TEXTURE_2D one"},
    {"2D array", [] { return makeWithTarget(GL_TEXTURE_2D_ARRAY); },
     "is a GL_TEXTURE_2D_ARRAY texture, not a GL_TEXTURE_2D one"},
    {"2D RGBA16",
     [] {
       GLuint name = makeWithTarget(GL_TEXTURE_2D);
       glBindTexture(GL_TEXTURE_2D, name);
       glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16, 4, 4, 0, GL_RGBA, GL_UNSIGNED_SHORT, nullptr);
       glBindTexture(GL_TEXTURE_2D, 0);
       return name;
     },
     "has internal format GL_RGBA16, none of the layer's (" FORMAT_LIST ")"},
    {"2D RGB32F",
     [] {
       GLuint name = makeWithTarget(GL_TEXTURE_2D);
       glBindTexture(GL_TEXTURE_2D, name);
       glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB32F, 4, 4, 0, GL_RGB, GL_FLOAT, nullptr);
       glBindTexture(GL_TEXTURE_2D, 0);
       return name;
     },
     "has internal format GL_RGB32F, none of the layer's (" FORMAT_LIST ")"},
    {"2D with no storage", [] { return makeWithTarget(GL_TEXTURE_2D); },
     "has no level 0 image (no storage was ever given it)"},
};

// Every function that takes a texture, called on name with otherwise good arguments.
struct TextureUse {
  const char* function;
  int (*call)(GLuint name);
};

float buffer[4 * 4 * 4];

const TextureUse textureUses[] = {
    {"gpgpuDeleteTexture", [](GLuint name) { return gpgpuDeleteTexture(name); }},
    {"gpgpuSetSampling", [](GLuint name) { return gpgpuSetSampling(name, GL_NEAREST, GL_REPEAT); }},
    {"gpgpuTextureSize",
     [](GLuint name) {
       int w = 0, h = 0;
       return gpgpuTextureSize(name, &w, &h);
     }},
    {"gpgpuUpload", [](GLuint name) { return gpgpuUpload(name, 0, 0, 1, 1, buffer, 4); }},
    {"gpgpuDownload", [](GLuint name) { return gpgpuDownload(name, 0, 0, 1, 1, buffer, 4); }},
};

}  // namespace

// Zero-filled, exact sampling, clamped to the edge; the host's binding untouched. The sizes
// include the GL's limit, the most a side may be.
TEST(KernelTextures, CreateMakesAZeroFilledNearestClampedFloatTexture) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLint limit = gpgpu_test::integer(GL_MAX_TEXTURE_SIZE);
    const int sizes[][2] = {{1, 1}, {7, 3}, {64, 64}, {limit, 1}, {1, limit}};
    for (const auto& size : sizes) {
      // Garbage first, so that a texture that merely reused freed storage shows it.
      GLuint dirty = 0;
      gpgpuCreateTexture(size[0], size[1], &dirty);
      std::vector<float> ones(4 * static_cast<size_t>(size[0]) * size[1], 1.0f);
      gpgpuUpload(dirty, 0, 0, size[0], size[1], ones.data(), ones.size());
      gpgpuDeleteTexture(dirty);

      const std::string before = gpgpu_test::hostBindings();
      GLuint texture = 0;
      const int made = gpgpuCreateTexture(size[0], size[1], &texture);
      facts.add("made", made, " ", lastError(),
                " bindings kept=", gpgpu_test::hostBindings() == before);
      std::vector<float> texels(ones.size(), 5.0f);
      gpgpuDownload(texture, 0, 0, size[0], size[1], texels.data(), texels.size());
      const std::vector<float> zeros(texels.size(), 0.0f);
      facts.add("zero", gpgpu_test::sameBits(texels.data(), zeros.data(), zeros.size()));
      facts.add("texture",
                samplingOf(texture) == sampling(GL_NEAREST, GL_CLAMP_TO_EDGE, size[0], size[1]));
      gpgpuDeleteTexture(texture);
    }
  });
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "made=1 (null) bindings kept=1\nzero=1\ntexture=1\n";
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

TEST(KernelTextures, CreateRefusesBadSizesAndTellsWhy) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLint limit = gpgpu_test::integer(GL_MAX_TEXTURE_SIZE);
    facts.add("limit", limit);
    GLuint texture = 77;
    const int sizes[][2] = {{0, 1}, {1, 0}, {-3, 4}, {limit + 1, 1}, {1, limit + 1}, {INT_MAX, 2}};
    for (const auto& size : sizes) {
      facts.add("refused", told(gpgpuCreateTexture(size[0], size[1], &texture)));
    }
    facts.add("refused", told(gpgpuCreateTexture(1, 1, nullptr)));
    facts.add("untouched", texture);
  });
  const std::string limit = gpgpu_test::factValue(r.facts, "limit");
  const std::string beyond = std::to_string(std::stoll(limit) + 1);
  EXPECT_EQ(r.facts, "limit=" + limit + "\n" +
                         "refused=0 gpgpuCreateTexture: width 0 is below 1\n"
                         "refused=0 gpgpuCreateTexture: height 0 is below 1\n"
                         "refused=0 gpgpuCreateTexture: width -3 is below 1\n"
                         "refused=0 gpgpuCreateTexture: width " +
                         beyond + " is beyond this GL's GL_MAX_TEXTURE_SIZE, " + limit + "\n" +
                         "refused=0 gpgpuCreateTexture: height " + beyond +
                         " is beyond this GL's GL_MAX_TEXTURE_SIZE, " + limit + "\n" +
                         "refused=0 gpgpuCreateTexture: width 2147483647 is beyond this GL's "
                         "GL_MAX_TEXTURE_SIZE, " +
                         limit + "\n" +
                         "refused=0 gpgpuCreateTexture: texture is NULL\n"
                         "untouched=77\npendingError=0\n");
}

// Each function on each kind of name that is not a 2D texture of the layer's formats: refused, the name and
// what it is told, no GL error left behind, and the host's bindings kept. A name that was only
// generated stays no texture: binding it to ask about it would have made it a 2D one.
TEST(KernelTextures, EveryTextureFunctionRefusesWhatIsNoFloatTexture) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const OtherTexture& other : otherTextures) {
      for (const TextureUse& use : textureUses) {
        const GLuint name = other.make();
        const std::string before = gpgpu_test::hostBindings();
        const int result = use.call(name);
        facts.add("refused", other.what, " ", result, " ", lastError(), " error=", glGetError(),
                  " kept=", gpgpu_test::hostBindings() == before);
        if (std::string(other.what) == "generated, never bound") {
          facts.add("still no texture", glIsTexture(name) == GL_FALSE);
        }
      }
    }
    for (const TextureUse& use : textureUses) {
      facts.add("zero ", gpgpu_test::told(use.call(0)));
    }
  }, Pending::notRecorded);
  std::string expected;
  for (const OtherTexture& other : otherTextures) {
    for (const TextureUse& use : textureUses) {
      // The names are made in order, so each is told by number; the line is matched around it.
      expected += std::string("refused=") + other.what + " 0 " + use.function + ": texture ";
      expected += "<n> ";
      expected += std::string(other.words) + " error=0 kept=1\n";
      if (std::string(other.what) == "generated, never bound") expected += "still no texture=1\n";
    }
  }
  for (const TextureUse& use : textureUses) {
    expected +=
        std::string("zero =0 ") + use.function + ": texture 0 is no texture (0 names none)\n";
  }
  // Hide the texture names, which depend on the GL's choice of free names.
  std::string facts;
  std::istringstream lines(r.facts);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(": texture ");
    if (at != std::string::npos && line.compare(0, 5, "zero ") != 0) {
      const size_t number = at + 10;
      const size_t end = line.find(' ', number);
      line.replace(number, end - number, "<n>");
    }
    facts += line + "\n";
  }
  EXPECT_EQ(facts, expected);
}

// The original interface's textures, yTexID and setupTexture()'s, are 2D GL_RGBA32F textures too.
TEST(KernelTextures, TheOtherInterfacesTexturesAreAccepted) {
  const ChildResult r = runInChild([](Facts& facts) {
    const std::vector<float> input = gpgpu_test::distinctTexels(3, 2, 1);
    glInit(const_cast<float*>(input.data()), 3, 2);
    facts.add("yTexID", yTexID);
    GLuint host = 0;
    glGenTextures(1, &host);
    setupTexture(host, 5, 4);
    for (const GLuint texture : {yTexID, host}) {
      int w = 0, h = 0;
      facts.add("size", gpgpuTextureSize(texture, &w, &h), " ", w, "x", h);
      const std::vector<float> texels = gpgpu_test::distinctTexels(w, h, 2);
      std::vector<float> back(texels.size());
      facts.add("upload", gpgpuUpload(texture, 0, 0, w, h, texels.data(), texels.size()));
      facts.add("download", gpgpuDownload(texture, 0, 0, w, h, back.data(), back.size()));
      facts.add("same", gpgpu_test::sameBits(texels.data(), back.data(), back.size()));
    }
    const std::string outcome = told(gpgpuDeleteTexture(yTexID));
    facts.add("delete yTexID", outcome, " ", glIsTexture(yTexID) == GL_TRUE);
    const int deleted = gpgpuDeleteTexture(host);
    facts.add("delete host's", deleted, " ", glIsTexture(host) == GL_TRUE);
    return 0;
  });
  const std::string name = gpgpu_test::factValue(r.facts, "yTexID");
  EXPECT_EQ(r.facts, "yTexID=" + name + "\n" +
                         "size=1 3x2\nupload=1\ndownload=1\nsame=1\n"
                         "size=1 5x4\nupload=1\ndownload=1\nsame=1\n"
                         "delete yTexID=0 gpgpuDeleteTexture: texture " +
                         name +
                         " is yTexID, the library's input texture, which glDeInit() releases 1\n"
                         "delete host's=1 0\n");
  EXPECT_EQ(r.out + r.err, "");
}

TEST(KernelTextures, SetSamplingTakesEachFilterAndWrapAndRefusesOthers) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(3, 3, &texture);
    for (GLenum filter : {GL_LINEAR, GL_NEAREST}) {
      for (GLenum wrap : {GL_CLAMP, GL_REPEAT, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE}) {
        const int set = gpgpuSetSampling(texture, filter, wrap);
        facts.add("set", set, " ", samplingOf(texture) == sampling(filter, wrap, 3, 3));
      }
    }
    facts.add("filter", told(gpgpuSetSampling(texture, GL_LINEAR_MIPMAP_LINEAR, GL_REPEAT)));
    facts.add("wrap", told(gpgpuSetSampling(texture, GL_LINEAR, GL_CLAMP_TO_BORDER)));
    facts.add("unchanged", samplingOf(texture) == sampling(GL_NEAREST, GL_CLAMP_TO_EDGE, 3, 3));
  }, Pending::notRecorded);
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += "set=1 1\n";
  EXPECT_EQ(r.facts, expected +
                         "filter=0 gpgpuSetSampling: filter 0x2703 is neither GL_NEAREST (0x2600) "
                         "nor GL_LINEAR (0x2601)\n"
                         "wrap=0 gpgpuSetSampling: wrap 0x812D is none of GL_CLAMP_TO_EDGE "
                         "(0x812F), GL_CLAMP (0x2900), GL_REPEAT (0x2901), GL_MIRRORED_REPEAT "
                         "(0x8370)\n"
                         "unchanged=1\n");
}

// The size comes from the GL each time, so a texture the host reallocated is told as it is now.
TEST(KernelTextures, TextureSizeReadsLevelZeroFromTheGl) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(9, 4, &texture);
    int w = -1, h = -1;
    facts.add("made", gpgpuTextureSize(texture, &w, &h), " ", w, "x", h);
    setupTexture(texture, 2, 11);
    facts.add("reallocated", gpgpuTextureSize(texture, &w, &h), " ", w, "x", h);
    facts.add("either pointer may be NULL", gpgpuTextureSize(texture, nullptr, &h),
              gpgpuTextureSize(texture, &w, nullptr));
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts, "made=1 9x4\nreallocated=1 2x11\neither pointer may be NULL=11\n");
}

// A texture the layer made, then changed by the host behind its back: made anew in place at
// another size and format, deleted, deleted and made again under the same name (a compatibility
// profile makes a texture of any name bound). Each is taken as it is now or refused, never read
// or written at the size it was made with: catches a layer that trusts what it knew of its own
// textures.
TEST(KernelTextures, ATextureChangedBehindTheLayersBackIsTakenAsItIsNow) {
  GPGPU_SKIP_WHERE_OWNED();  // the host changes it with GL calls of its own
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(4, 4, &texture);
    std::vector<float> buffer(64, 7.0f);
    facts.add("made", told(gpgpuDownload(texture, 0, 0, 4, 4, buffer.data(), 64)));
    const float three[3] = {1.5f, 2.5f, 3.5f};
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32F, 3, 1, 0, GL_RED, GL_FLOAT, three);
    glBindTexture(GL_TEXTURE_2D, 0);
    int w = 0, h = 0;
    GLenum format = 0;
    gpgpuTextureSize(texture, &w, &h);
    gpgpuTextureFormat(texture, &format);
    facts.add("remade in place", w, "x", h, " ", format == GL_R32F ? "GL_R32F" : "other");
    facts.add("whole as made", told(gpgpuDownload(texture, 0, 0, 4, 4, buffer.data(), 64)));
    buffer.assign(64, 7.0f);
    facts.add("as it is", told(gpgpuDownload(texture, 0, 0, 3, 1, buffer.data(), 3)), " ",
              buffer[0], ",", buffer[1], ",", buffer[2], ",", buffer[3]);
    glDeleteTextures(1, &texture);
    facts.add("deleted", told(gpgpuUpload(texture, 0, 0, 1, 1, buffer.data(), 4)));
    for (int round = 0; round < 2; ++round) {
      const GLuint again = texture;
      glBindTexture(GL_TEXTURE_2D, again);
      const float two[16] = {9.0f};
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 2, 2, 0, GL_RGBA, GL_FLOAT, two);
      glBindTexture(GL_TEXTURE_2D, 0);
      buffer.assign(64, 7.0f);
      facts.add("whole as made", told(gpgpuUpload(again, 0, 0, 4, 4, buffer.data(), 64)));
      facts.add("as it is", told(gpgpuDownload(again, 0, 0, 2, 2, buffer.data(), 16)), " ",
                buffer[0], ",", buffer[16]);
      glDeleteTextures(1, &again);  // and made again with no call of the layer between
    }
  }, Pending::notRecorded);
  const std::string t = gpgpu_test::factValue(r.facts, "deleted").substr(
      std::string("0 gpgpuUpload: texture ").size(), 1);
  const std::string again =
      "whole as made=0 gpgpuUpload: the rectangle 4 x 4 at (0, 0) is not inside "
      "texture " + t + ", 2 x 2\nas it is=1 (null) 9,7\n";
  EXPECT_EQ(r.facts, "made=1 (null)\nremade in place=3x1 GL_R32F\n"
                     "whole as made=0 gpgpuDownload: the rectangle 4 x 4 at (0, 0) is not inside "
                     "texture " + t + ", 3 x 1\nas it is=1 (null) 1.5,2.5,3.5,7\n"
                     "deleted=0 gpgpuUpload: texture " + t +
                     " is no texture (never made, or deleted)\n" + again + again);
}

// The same, with no other call of the layer between the host's change and the transfer: storage
// of the same format at a smaller size, then a larger one, then another format. A rectangle of the
// size made is refused by the size now, one beyond it is copied where the texture now has it, and
// a float transfer of a byte texture is refused: catches transfers that take the size or format
// the layer last saw.
TEST(KernelTextures, ATransferRightAfterTheHostsChangeTakesTheTextureAsItIsNow) {
  GPGPU_SKIP_WHERE_OWNED();  // the host changes it with GL calls of its own
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(4, 4, &texture);
    facts.add("texture", texture);
    std::vector<float> buffer(4 * 8 * 8, 7.0f);
    facts.add("made", told(gpgpuDownload(texture, 0, 0, 4, 4, buffer.data(), 64)));
    const auto respecify = [texture](GLenum format, int side, GLenum type) {
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), side, side, 0, GL_RGBA, type,
                   nullptr);
      glBindTexture(GL_TEXTURE_2D, 0);
    };
    respecify(GL_RGBA32F, 2, GL_FLOAT);
    buffer.assign(buffer.size(), 7.0f);
    facts.add("smaller, download", told(gpgpuDownload(texture, 0, 0, 4, 4, buffer.data(), 64)),
              " ", buffer[0]);
    facts.add("smaller, upload", told(gpgpuUpload(texture, 3, 3, 1, 1, buffer.data(), 4)));
    facts.add("smaller, inside", told(gpgpuUpload(texture, 1, 1, 1, 1, buffer.data(), 4)));
    respecify(GL_RGBA32F, 8, GL_FLOAT);
    const float corner[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    facts.add("larger, upload", told(gpgpuUpload(texture, 6, 6, 2, 2, corner, 16)));
    buffer.assign(buffer.size(), 0.0f);
    facts.add("larger, download", told(gpgpuDownload(texture, 0, 0, 8, 8, buffer.data(), 256)),
              " ", buffer[4 * (6 * 8 + 6)], ",", buffer[4 * (7 * 8 + 7) + 3]);
    respecify(GL_RGBA8, 8, GL_UNSIGNED_BYTE);
    facts.add("bytes, download", told(gpgpuDownload(texture, 0, 0, 1, 1, buffer.data(), 4)));
  }, Pending::notRecorded);
  const std::string t = gpgpu_test::factValue(r.facts, "texture");
  EXPECT_EQ(r.facts,
            "texture=" + t + "\nmade=1 (null)\n"
            "smaller, download=0 gpgpuDownload: the rectangle 4 x 4 at (0, 0) is not inside "
            "texture " + t + ", 2 x 2 7\n"
            "smaller, upload=0 gpgpuUpload: the rectangle 1 x 1 at (3, 3) is not inside texture " +
                t + ", 2 x 2\n"
            "smaller, inside=1 (null)\n"
            "larger, upload=1 (null)\n"
            "larger, download=1 (null) 1,16\n"
            "bytes, download=0 gpgpuDownload: texture " + t +
                " is GL_RGBA8; gpgpuDownload takes GL_R32F, GL_RG32F and GL_RGBA32F textures, and "
                "gpgpuDownloadBytes() every format\n");
}

namespace {

struct Rectangle {
  int x, y, width, height;
};

// A texture of 7 x 5 and every kind of rectangle in it: the whole, each corner texel, each edge
// as a strip, a block at each corner, the middle.
constexpr int sideX = 7, sideY = 5;
const Rectangle rectangles[] = {
    {0, 0, 7, 5}, {0, 0, 1, 1}, {6, 0, 1, 1}, {0, 4, 1, 1}, {6, 4, 1, 1},
    {0, 0, 7, 1}, {0, 4, 7, 1}, {0, 0, 1, 5}, {6, 0, 1, 5}, {0, 0, 3, 2},
    {4, 3, 3, 2}, {5, 0, 2, 3}, {0, 2, 2, 3}, {2, 1, 3, 3},
};

// What a download of r gives from a texture that holds model (sideX x sideY).
std::vector<float> cut(const std::vector<float>& model, const Rectangle& r) {
  std::vector<float> part;
  for (int row = r.y; row < r.y + r.height; ++row) {
    const float* start = &model[4 * (static_cast<size_t>(row) * sideX + r.x)];
    part.insert(part.end(), start, start + 4 * r.width);
  }
  return part;
}

void paste(std::vector<float>& model, const Rectangle& r, const std::vector<float>& part) {
  for (int row = 0; row < r.height; ++row) {
    std::memcpy(&model[4 * ((static_cast<size_t>(r.y) + row) * sideX + r.x)],
                &part[4 * static_cast<size_t>(row) * r.width], 16 * static_cast<size_t>(r.width));
  }
}

}  // namespace

// Each rectangle read from a texture of distinct floats, and written into one, against a model on
// the CPU: the bits of every float, the rows of the host's array tightly packed, nothing past
// 4 x width x height floats written, and nothing outside the rectangle changed.
TEST(KernelTransfers, RectanglesAtEdgesAndCornersMoveEveryBit) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(sideX, sideY, &texture);
    std::vector<float> model = gpgpu_test::distinctTexels(sideX, sideY, 3);
    gpgpuUpload(texture, 0, 0, sideX, sideY, model.data(), model.size());
    uint32_t seed = 10;
    for (const Rectangle& rect : rectangles) {
      const size_t count = 4 * static_cast<size_t>(rect.width) * rect.height;
      // Read, with a sentinel past the end that must survive.
      std::vector<float> part(count + 4, 9.0f);
      const int read =
          gpgpuDownload(texture, rect.x, rect.y, rect.width, rect.height, part.data(), count);
      const std::vector<float> expected = cut(model, rect);
      const std::vector<float> sentinel(4, 9.0f);
      facts.add(gpgpu_test::str("read ", rect.x, ",", rect.y, " ", rect.width, "x", rect.height),
                read, " ", gpgpu_test::sameBits(part.data(), expected.data(), count), " ",
                gpgpu_test::sameBits(part.data() + count, sentinel.data(), 4));
      // Write new floats there, then compare the whole texture with the model.
      const std::vector<float> fresh = gpgpu_test::distinctTexels(rect.width, rect.height, ++seed);
      const int written =
          gpgpuUpload(texture, rect.x, rect.y, rect.width, rect.height, fresh.data(), fresh.size());
      paste(model, rect, fresh);
      std::vector<float> whole(model.size());
      gpgpuDownload(texture, 0, 0, sideX, sideY, whole.data(), whole.size());
      facts.add("write", written, " ",
                gpgpu_test::sameBits(whole.data(), model.data(), model.size()));
    }
    facts.add("pendingError", glGetError(), " ", lastError());
  }, Pending::notRecorded);
  std::string expected;
  for (const Rectangle& rect : rectangles) {
    expected += "read " + std::to_string(rect.x) + "," + std::to_string(rect.y) + " " +
                std::to_string(rect.width) + "x" + std::to_string(rect.height) + "=1 1 1\n";
    expected += "write=1 1\n";
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0 (null)\n");
}

namespace {

struct BadTransfer {
  Rectangle rect;
  long long count;  // -1: exactly 4 x width x height
  const char* words;
};

const BadTransfer badTransfers[] = {
    {{-1, 0, 2, 2}, -1, "the rectangle 2 x 2 at (-1, 0) is not inside texture <t>, 7 x 5"},
    {{0, -1, 2, 2}, -1, "the rectangle 2 x 2 at (0, -1) is not inside texture <t>, 7 x 5"},
    {{6, 0, 2, 1}, -1, "the rectangle 2 x 1 at (6, 0) is not inside texture <t>, 7 x 5"},
    {{0, 4, 1, 2}, -1, "the rectangle 1 x 2 at (0, 4) is not inside texture <t>, 7 x 5"},
    {{0, 0, 8, 5}, -1, "the rectangle 8 x 5 at (0, 0) is not inside texture <t>, 7 x 5"},
    {{INT_MAX, 0, 1, 1},
     -1,
     "the rectangle 1 x 1 at (2147483647, 0) is not inside texture <t>, 7 x 5"},
    {{1, 1, INT_MAX, 1},
     -1,
     "the rectangle 2147483647 x 1 at (1, 1) is not inside texture <t>, 7 x 5"},
    {{0, 0, 0, 1}, -1, "the rectangle's size 0 x 1 is empty; width and height are at least 1"},
    {{0, 0, 1, -2}, -1, "the rectangle's size 1 x -2 is empty; width and height are at least 1"},
    {{0, 0, 7, 5}, 139, "count 139 is below the 140 floats (4 x 7 x 5) of the rectangle"},
    {{2, 1, 3, 2}, 0, "count 0 is below the 24 floats (4 x 3 x 2) of the rectangle"},
};

}  // namespace

// Refused before the GL copies anything: the texture keeps its floats, the host's array is not
// touched, and the line names the rectangle, the texture's size or the count and what was needed.
TEST(KernelTransfers, RefusesRectanglesOutsideAndShortArraysBeforeCopying) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(sideX, sideY, &texture);
    facts.add("texture", texture);
    const std::vector<float> model = gpgpu_test::distinctTexels(sideX, sideY, 4);
    gpgpuUpload(texture, 0, 0, sideX, sideY, model.data(), model.size());
    std::vector<float> host(4 * 8 * 8, 3.0f);
    const std::vector<float> untouched = host;
    for (const BadTransfer& bad : badTransfers) {
      const size_t count = bad.count < 0
                               ? 4 * static_cast<size_t>(bad.rect.width > 0 ? bad.rect.width : 0) *
                                     static_cast<size_t>(bad.rect.height > 0 ? bad.rect.height : 0)
                               : static_cast<size_t>(bad.count);
      const Rectangle& q = bad.rect;
      facts.add("down",
                told(gpgpuDownload(texture, q.x, q.y, q.width, q.height, host.data(), count)));
      facts.add("up", told(gpgpuUpload(texture, q.x, q.y, q.width, q.height, host.data(), count)));
    }
    facts.add("null", told(gpgpuDownload(texture, 0, 0, 1, 1, nullptr, 4)));
    facts.add("null", told(gpgpuUpload(texture, 0, 0, 1, 1, nullptr, 4)));
    std::vector<float> whole(model.size());
    gpgpuDownload(texture, 0, 0, sideX, sideY, whole.data(), whole.size());
    facts.add("texture kept", gpgpu_test::sameBits(whole.data(), model.data(), model.size()));
    facts.add("array untouched", gpgpu_test::sameBits(host.data(), untouched.data(), host.size()));
  });
  const std::string texture = gpgpu_test::factValue(r.facts, "texture");
  std::string expected = "texture=" + texture + "\n";
  for (const BadTransfer& bad : badTransfers) {
    std::string words = bad.words;
    const size_t at = words.find("<t>");
    if (at != std::string::npos) words.replace(at, 3, texture);
    expected += "down=0 gpgpuDownload: " + words + "\n";
    expected += "up=0 gpgpuUpload: " + words + "\n";
  }
  EXPECT_EQ(r.facts, expected +
                         "null=0 gpgpuDownload: data is NULL\n"
                         "null=0 gpgpuUpload: data is NULL\n"
                         "texture kept=1\narray untouched=1\npendingError=0\n");
}

namespace {

// Pixel-store settings a host may have left, each far from the GL's default, and a buffer bound
// for each direction.
struct HostPixelStore {
  GLenum name;
  GLint value;
};

const HostPixelStore hostPixelStore[] = {
    {GL_UNPACK_ROW_LENGTH, 13}, {GL_UNPACK_SKIP_ROWS, 2}, {GL_UNPACK_SKIP_PIXELS, 3},
    {GL_UNPACK_SWAP_BYTES, 1},  {GL_UNPACK_ALIGNMENT, 8}, {GL_PACK_ROW_LENGTH, 11},
    {GL_PACK_SKIP_ROWS, 1},     {GL_PACK_SKIP_PIXELS, 2}, {GL_PACK_SWAP_BYTES, 1},
    {GL_PACK_ALIGNMENT, 1},
};

std::string pixelStoreState(bool packInvert) {
  std::ostringstream text;
  for (const HostPixelStore& setting : hostPixelStore) {
    text << gpgpu_test::integer(setting.name) << ' ';
  }
  if (packInvert) text << "invert=" << gpgpu_test::integer(GL_PACK_INVERT_MESA) << ' ';
  text << "pack=" << gpgpu_test::integer(GL_PIXEL_PACK_BUFFER_BINDING)
       << " unpack=" << gpgpu_test::integer(GL_PIXEL_UNPACK_BUFFER_BINDING);
  return text.str();
}

}  // namespace

// With every setting that moves a copy's rows or bytes, and a pixel buffer bound each way, the
// transfers still copy the host's array exactly, and the host's settings are all there afterwards.
TEST(KernelTransfers, TheHostsPixelStoreNeitherMattersNorChanges) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(sideX, sideY, &texture);
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[0]);
    glBufferData(GL_PIXEL_PACK_BUFFER, 4096, nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 4096, nullptr, GL_STREAM_DRAW);
    for (const HostPixelStore& setting : hostPixelStore) glPixelStorei(setting.name, setting.value);
    const bool packInvert = GLEW_MESA_pack_invert;
    if (packInvert) glPixelStorei(GL_PACK_INVERT_MESA, 1);
    const std::string before = pixelStoreState(packInvert);

    const std::vector<float> model = gpgpu_test::distinctTexels(sideX, sideY, 5);
    facts.add("upload", told(gpgpuUpload(texture, 0, 0, sideX, sideY, model.data(), model.size())));
    std::vector<float> whole(model.size());
    const int read = gpgpuDownload(texture, 0, 0, sideX, sideY, whole.data(), whole.size());
    facts.add("whole", read, " ", gpgpu_test::sameBits(whole.data(), model.data(), model.size()));
    const Rectangle part = {2, 1, 4, 3};
    const std::vector<float> fresh = gpgpu_test::distinctTexels(part.width, part.height, 6);
    facts.add("part up", gpgpuUpload(texture, part.x, part.y, part.width, part.height, fresh.data(),
                                     fresh.size()));
    std::vector<float> back(fresh.size());
    const int readPart =
        gpgpuDownload(texture, part.x, part.y, part.width, part.height, back.data(), back.size());
    facts.add("part down", readPart, " ",
              gpgpu_test::sameBits(back.data(), fresh.data(), back.size()));
    facts.add("kept", pixelStoreState(packInvert) == before);
  });
  EXPECT_EQ(r.facts,
            "upload=1 (null)\nwhole=1 1\npart up=1\npart down=1 1\nkept=1\npendingError=0\n");
}

// Every texture function leaves the active unit, its 2D binding, both framebuffer bindings and
// the program as the host had them, whichever texture the host had bound (the one the call is
// about, or another).
TEST(KernelTransfers, EveryTextureFunctionKeepsTheHostsBindings) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0, other = 0;
    gpgpuCreateTexture(4, 4, &texture);
    gpgpuCreateTexture(4, 4, &other);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glActiveTexture(GL_TEXTURE3);
    for (const GLuint bound : {other, texture, 0u}) {
      glBindTexture(GL_TEXTURE_2D, bound);
      const std::string before = gpgpu_test::hostBindings();
      int w = 0, h = 0;
      float texels[4 * 16] = {};
      const int results[] = {
          gpgpuUpload(texture, 0, 0, 4, 4, texels, 64),
          gpgpuUpload(texture, 1, 1, 2, 2, texels, 16),
          gpgpuDownload(texture, 0, 0, 4, 4, texels, 64),
          gpgpuDownload(texture, 3, 0, 1, 4, texels, 16),
          gpgpuTextureSize(texture, &w, &h),
          gpgpuSetSampling(texture, GL_LINEAR, GL_REPEAT),
      };
      int all = 1;
      for (int result : results) all &= result;
      GLuint made = 0;
      all &= gpgpuCreateTexture(2, 2, &made);
      all &= gpgpuDeleteTexture(made);
      facts.add(gpgpu_test::str("bound ", bound == texture ? "it"
                                          : bound == 0     ? "none"
                                                           : "another"),
                all, " ",
                gpgpu_test::hostBindings() == before
                    ? std::string("kept")
                    : before + " -> " + gpgpu_test::hostBindings());
    }
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts, "bound another=1 kept\nbound it=1 kept\nbound none=1 kept\n");
}

// An error the host's own GL call left is told, naming it, and nothing is done; so a call's own
// failure is never blamed on the host, nor the host's on the call. The next call goes through.
TEST(KernelTransfers, AnErrorTheHostLeftIsToldNotTakenForTheCalls) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTexture(2, 2, &texture);
    float texels[16] = {1, 2, 3, 4};
    glEnable(0xFFFF);  // GL_INVALID_ENUM
    facts.add("upload", told(gpgpuUpload(texture, 0, 0, 2, 2, texels, 16)));
    facts.add("again", told(gpgpuUpload(texture, 0, 0, 2, 2, texels, 16)));
    glBindTexture(GL_TEXTURE_2D, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 0xFFFF);  // GL_INVALID_ENUM again
    GLuint made = 0;
    {
      const std::string outcome = told(gpgpuCreateTexture(2, 2, &made));
      facts.add("create", outcome, " ", made);
    }
    glLineWidth(-1.0f);  // GL_INVALID_VALUE
    facts.add("download", told(gpgpuDownload(texture, 0, 0, 2, 2, texels, 16)));
  });
  EXPECT_EQ(
      r.facts,
      "upload=0 gpgpuUpload: an earlier GL call left GL_INVALID_ENUM unread; nothing was done\n"
      "again=1 (null)\n"
      "create=0 gpgpuCreateTexture: an earlier GL call left GL_INVALID_ENUM unread; nothing "
      "was done 0\n"
      "download=0 gpgpuDownload: an earlier GL call left GL_INVALID_VALUE unread; nothing "
      "was done\n"
      "pendingError=0\n");
}

// A GL whose version says it has glClearTexImage and the timer queries, while GLEW loaded neither
// entry point (it loads them under their own extensions, which a driver may leave out and a
// version override does): the layer went by the version and called a null pointer at the first
// texture it made.
TEST(KernelTextures, AVersionIsNotTakenForEntryPointsGlewDidNotLoad) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("MESA_GL_VERSION_OVERRIDE", "4.5COMPAT", 1);
    setenv("MESA_EXTENSION_OVERRIDE", "-GL_ARB_clear_texture -GL_ARB_timer_query", 1);
    const int up = gpgpuInit(nullptr, 8, 8);
    facts.add("up", up, " ", lastError());
    if (!up) return 1;
    facts.add("loaded", glClearTexImage != nullptr, " ", glQueryCounter != nullptr);
    GLuint texture = 0;
    const int made = gpgpuCreateTexture(8, 8, &texture);
    facts.add("made", made, " ", lastError());
    std::vector<float> texels(4 * 8 * 8, 5.0f);
    gpgpuDownload(texture, 0, 0, 8, 8, texels.data(), texels.size());
    const std::vector<float> zeros(texels.size(), 0.0f);
    facts.add("zero", gpgpu_test::sameBits(texels.data(), zeros.data(), zeros.size()));
    gpgpuKernel* kernel = gpgpuCreateKernel("void main() { gl_FragColor = vec4(1.0); }");
    const int timed = gpgpuTimeRuns(kernel, 1);
    facts.add("timed", timed, " ", lastError());
    const int ran = gpgpuRun(kernel, &texture, 1);
    facts.add("ran", ran, " ", lastError());
    gpgpuDestroyKernel(kernel);
    gpgpuDeleteTexture(texture);
    gpgpuDeInit();
    return 0;
  });
  EXPECT_EQ(r.facts,
            "up=1 (null)\n"
            "loaded=0 0\n"
            "made=1 (null)\n"
            "zero=1\n"
            "timed=0 gpgpuTimeRuns: this GL has no timer query (neither GL 3.3 nor "
            "GL_ARB_timer_query)\n"
            "ran=1 (null)\n");
  EXPECT_EQ(r.signal, 0);
}
