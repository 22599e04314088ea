// Compute kernels: every format through imageStore and imageLoad to the bit, atomics on buffers
// and images, shared memory, the barriers the layer places between a dispatch and each later use
// of what it wrote (pinned through GLEW's entry point for glMemoryBarrier), every refusal, the
// host's state a dispatch touches, and a GL with no compute shaders.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::computeHead;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Pending;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;

namespace {

gpgpuKernel* compute(const std::string& body) {
  return gpgpuCreateComputeKernel((computeHead() + body).c_str());
}

// ---- The formats -------------------------------------------------------------------------------

constexpr int side = 4, rows = 2;  // every format's texture: 4 x 2 texels

const char* qualifier(GLenum format) {
  switch (format) {
    case GL_R32F: return "r32f";
    case GL_RG32F: return "rg32f";
    case GL_RGBA32F: return "rgba32f";
    case GL_R16F: return "r16f";
    case GL_RG16F: return "rg16f";
    case GL_RGBA16F: return "rgba16f";
    case GL_R32I: return "r32i";
    case GL_RG32I: return "rg32i";
    case GL_RGBA32I: return "rgba32i";
    case GL_R32UI: return "r32ui";
    case GL_RG32UI: return "rg32ui";
    case GL_RGBA32UI: return "rgba32ui";
    case GL_R8: return "r8";
    case GL_RG8: return "rg8";
    case GL_RGBA8: return "rgba8";
  }
  return "none";
}

// GLSL's image type, vector and scalar for a format's kind.
struct Glsl {
  const char* image;
  const char* vector;
  const char* scalar;
};

Glsl glslOf(const gpgpuFormatInfo& format) {
  switch (format.kind) {
    case GPGPU_KIND_INT: return {"iimage2D", "ivec4", "int"};
    case GPGPU_KIND_UINT: return {"uimage2D", "uvec4", "uint"};
    default: return {"image2D", "vec4", "float"};
  }
}

// The value of element n (texel n / channels, channel n % channels), as a kernel computes it and
// as the host's bytes hold it: exact in every format, with -0, infinities' neighbours and the
// integers' extremes among them.
const char valueFunctions[] =
    "float valueF(int n) { return n == 3 ? -0.0 : (float(n) - 10.0) * 0.5; }\n"
    "float valueN(int n) { return float(n * 8 + 3) / 255.0; }\n"
    "int valueI(int n) { return n == 0 ? (-2147483647 - 1) : n == 1 ? 2147483647 "
    ": n * 123457 - 2000000; }\n"
    "uint valueU(int n) { return n == 0 ? 0xFFFFFFFFu : uint(n) * 134217727u; }\n";

double valueOf(const gpgpuFormatInfo& format, int n) {
  switch (format.kind) {
    case GPGPU_KIND_INT:
      return n == 0 ? -2147483648.0 : n == 1 ? 2147483647.0 : n * 123457.0 - 2000000.0;
    case GPGPU_KIND_UINT:
      return n == 0 ? 4294967295.0 : static_cast<double>(static_cast<uint32_t>(n) * 134217727u);
    case GPGPU_KIND_NORMALISED:
      return (n * 8 + 3) / 255.0;
    default:
      return n == 3 ? -0.0 : (n - 10.0) * 0.5;
  }
}

// The IEEE binary16 word of a float that has one exactly (the values above do).
uint16_t halfOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  if ((bits & 0x7fffffffu) == 0) return sign;
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  return static_cast<uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ffu));
}

// The texture's bytes as the host holds them: every element's value in the format's type.
std::vector<unsigned char> bytesOf(const gpgpuFormatInfo& format) {
  const int elements = side * rows * format.channels;
  std::vector<unsigned char> bytes(static_cast<size_t>(elements * format.elementBytes));
  for (int n = 0; n < elements; ++n) {
    unsigned char* at = &bytes[static_cast<size_t>(n * format.elementBytes)];
    const double v = valueOf(format, n);
    if (format.kind == GPGPU_KIND_NORMALISED) {
      *at = static_cast<unsigned char>(n * 8 + 3);
    } else if (format.kind == GPGPU_KIND_INT) {
      const int32_t i = static_cast<int32_t>(v);
      std::memcpy(at, &i, 4);
    } else if (format.kind == GPGPU_KIND_UINT) {
      const uint32_t u = static_cast<uint32_t>(v);
      std::memcpy(at, &u, 4);
    } else if (format.elementBytes == 2) {
      const uint16_t h = halfOf(static_cast<float>(v));
      std::memcpy(at, &h, 2);
    } else {
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, 4);
    }
  }
  return bytes;
}

// The GLSL of each element's value for a format, "valueF(n)" and the like.
const char* valueCall(const gpgpuFormatInfo& format) {
  switch (format.kind) {
    case GPGPU_KIND_INT: return "valueI";
    case GPGPU_KIND_UINT: return "valueU";
    case GPGPU_KIND_NORMALISED: return "valueN";
    default: return "valueF";
  }
}

// A kernel that stores every texel's elements with imageStore.
std::string storeKernel(const gpgpuFormatInfo& format) {
  const Glsl g = glslOf(format);
  return str("layout(local_size_x = 1) in;\n", valueFunctions, "layout(", qualifier(format.internalFormat),
             ") writeonly uniform ", g.image, " dst;\n",
             "void main() {\n  ivec2 p = ivec2(gl_GlobalInvocationID.xy);\n",
             "  int i = p.x + ", side, " * p.y;\n  ", g.vector, " v = ", g.vector, "(0);\n",
             "  for (int c = 0; c < ", format.channels, "; ++c) v[c] = ", valueCall(format), "(i * ",
             format.channels, " + c);\n  imageStore(dst, p, v);\n}\n");
}

// A kernel that copies every texel from one image to another, imageLoad to imageStore.
std::string copyKernel(const gpgpuFormatInfo& format) {
  const Glsl g = glslOf(format);
  const char* q = qualifier(format.internalFormat);
  return str("layout(local_size_x = 1) in;\n", "layout(", q, ") readonly uniform ", g.image,
             " src;\nlayout(", q, ") writeonly uniform ", g.image, " dst;\n",
             "void main() { ivec2 p = ivec2(gl_GlobalInvocationID.xy); "
             "imageStore(dst, p, imageLoad(src, p)); }\n");
}

// A kernel that writes what imageLoad gives for every texel into a storage buffer, four
// components each.
std::string loadKernel(const gpgpuFormatInfo& format) {
  const Glsl g = glslOf(format);
  return str("layout(local_size_x = 1) in;\n", "layout(", qualifier(format.internalFormat),
             ") readonly uniform ", g.image, " src;\n",
             "layout(std430) writeonly buffer Loaded { ", g.vector, " texels[]; };\n",
             "void main() { ivec2 p = ivec2(gl_GlobalInvocationID.xy); texels[p.x + ", side,
             " * p.y] = imageLoad(src, p); }\n");
}

// What imageLoad gives for the texels: the elements as floats, ints or uints, and the GL's
// (0, 0, 0, 1) for the channels the format does not have, four to a texel.
std::vector<unsigned char> loadedOf(const gpgpuFormatInfo& format) {
  std::vector<unsigned char> bytes(static_cast<size_t>(side * rows * 16));
  for (int t = 0; t < side * rows; ++t) {
    for (int c = 0; c < 4; ++c) {
      unsigned char* at = &bytes[static_cast<size_t>(16 * t + 4 * c)];
      const bool present = c < format.channels;
      const double v = present ? valueOf(format, t * format.channels + c) : c == 3 ? 1.0 : 0.0;
      if (format.kind == GPGPU_KIND_INT) {
        const int32_t i = static_cast<int32_t>(v);
        std::memcpy(at, &i, 4);
      } else if (format.kind == GPGPU_KIND_UINT) {
        const uint32_t u = static_cast<uint32_t>(v);
        std::memcpy(at, &u, 4);
      } else {
        const float f = static_cast<float>(v);
        std::memcpy(at, &f, 4);
      }
    }
  }
  return bytes;
}

// Whether what imageLoad gave is what loadedOf() says: to the bit, but for normalised formats,
// whose c / 255 the GL may give as the float next to it (llvmpipe multiplies by 1 / 255), and
// which must still be that byte's value, not its neighbour's.
bool loadedRight(const gpgpuFormatInfo& format, const std::vector<unsigned char>& loaded) {
  const std::vector<unsigned char> expected = loadedOf(format);
  if (format.kind != GPGPU_KIND_NORMALISED) return loaded == expected;
  for (size_t i = 0; i + 4 <= loaded.size(); i += 4) {
    float got = 0.0f, want = 0.0f;
    std::memcpy(&got, &loaded[i], 4);
    std::memcpy(&want, &expected[i], 4);
    if (got != want && got != std::nextafter(want, 2.0f) && got != std::nextafter(want, -1.0f)) {
      return false;
    }
  }
  return true;
}

// The texture's bytes, downloaded.
std::vector<unsigned char> download(GLuint texture, const gpgpuFormatInfo& format) {
  std::vector<unsigned char> bytes(static_cast<size_t>(side * rows * format.channels *
                                                       format.elementBytes),
                                   0xEE);
  gpgpuDownloadBytes(texture, 0, 0, side, rows, bytes.data(), bytes.size());
  return bytes;
}

std::vector<unsigned char> bufferBytes(GLuint buffer, size_t bytes) {
  std::vector<unsigned char> data(bytes, 0xEE);
  gpgpuDownloadBuffer(buffer, 0, data.data(), bytes);
  return data;
}

// The facts with each name after "texture " and "buffer " written N, but 4242, the name no
// object has: the names the GL hands out are its own choice.
std::string masked(std::string facts) {
  for (const char* word : {"texture ", "buffer "}) {
    const size_t length = std::strlen(word);
    for (size_t at = facts.find(word); at != std::string::npos; at = facts.find(word, at + 1)) {
      const size_t start = at + length;
      size_t end = start;
      while (end < facts.size() && facts[end] >= '0' && facts[end] <= '9') ++end;
      if (end > start && facts.compare(start, end - start, "4242") != 0) {
        facts.replace(start, end - start, "N");
      }
    }
  }
  return facts;
}

// ---- glMemoryBarrier, watched -----------------------------------------------------------------

PFNGLMEMORYBARRIERPROC realBarrier = nullptr;
std::string barriersSeen;  // the bits of each call since the last look, by name

std::string bitNames(GLbitfield bits) {
  static const struct {
    GLbitfield bit;
    const char* name;
  } names[] = {
      {GL_UNIFORM_BARRIER_BIT, "UNIFORM"},
      {GL_TEXTURE_FETCH_BARRIER_BIT, "TEXTURE_FETCH"},
      {GL_SHADER_IMAGE_ACCESS_BARRIER_BIT, "SHADER_IMAGE_ACCESS"},
      {GL_PIXEL_BUFFER_BARRIER_BIT, "PIXEL_BUFFER"},
      {GL_TEXTURE_UPDATE_BARRIER_BIT, "TEXTURE_UPDATE"},
      {GL_BUFFER_UPDATE_BARRIER_BIT, "BUFFER_UPDATE"},
      {GL_FRAMEBUFFER_BARRIER_BIT, "FRAMEBUFFER"},
      {GL_SHADER_STORAGE_BARRIER_BIT, "SHADER_STORAGE"},
  };
  std::string text;
  for (const auto& name : names) {
    if ((bits & name.bit) == 0) continue;
    if (!text.empty()) text += "|";
    text += name.name;
    bits &= ~name.bit;
  }
  if (bits != 0) text += str(text.empty() ? "" : "|", "0x", std::hex, bits);
  return text;
}

void GLAPIENTRY recordBarrier(GLbitfield bits) {
  barriersSeen += (barriersSeen.empty() ? "" : " ") + bitNames(bits);
  realBarrier(bits);
}

// From now on the library's glMemoryBarrier calls go through recordBarrier: GLEW's entry point,
// which a bring-up sets, is the one the library calls.
void watchBarriers() {
  realBarrier = __glewMemoryBarrier;
  __glewMemoryBarrier = recordBarrier;
  barriersSeen.clear();
}

std::string takeBarriers() {
  std::string seen = barriersSeen.empty() ? "none" : barriersSeen;
  barriersSeen.clear();
  return seen;
}

}  // namespace

// Every format of the table: stored by imageStore from values the kernel computes, loaded by
// imageLoad into a buffer, and copied image to image, each exact to the bit against the host's
// own bytes.
TEST(Compute, EveryFormatIsStoredLoadedAndCopiedExactly) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const gpgpuFormatInfo* format : gpgpu_test::allFormats()) {
      const std::vector<unsigned char> expected = bytesOf(*format);
      GLuint stored = 0, source = 0, copied = 0, loaded = 0;
      gpgpuKernel* store = compute(storeKernel(*format));
      gpgpuKernel* copy = compute(copyKernel(*format));
      gpgpuKernel* load = compute(loadKernel(*format));
      if (store == nullptr || copy == nullptr || load == nullptr ||
          !gpgpuCreateTextureFormat(side, rows, format->internalFormat, &stored) ||
          !gpgpuCreateTextureFormat(side, rows, format->internalFormat, &copied) ||
          !gpgpuCreateTextureFrom(side, rows, format->internalFormat, expected.data(),
                                  expected.size(), &source) ||
          !gpgpuCreateBuffer(side * rows * 16, &loaded)) {
        facts.add(format->name, " set-up: ", lastError());
        continue;
      }
      const int ran = gpgpuSetImage(store, "dst", stored, GPGPU_WRITE) &&
                      gpgpuDispatch(store, side, rows, 1) &&
                      gpgpuSetImage(copy, "src", source, GPGPU_READ) &&
                      gpgpuSetImage(copy, "dst", copied, GPGPU_WRITE) &&
                      gpgpuDispatch(copy, side, rows, 1) &&
                      gpgpuSetImage(load, "src", source, GPGPU_READ) &&
                      gpgpuSetBuffer(load, "Loaded", loaded) && gpgpuDispatch(load, side, rows, 1);
      facts.add(format->name, "ran=", ran, " ", lastError(),
                " stored=", download(stored, *format) == expected,
                " copied=", download(copied, *format) == expected,
                " loaded=", loadedRight(*format, bufferBytes(loaded, side * rows * 16)));
      gpgpuDestroyKernel(store);
      gpgpuDestroyKernel(copy);
      gpgpuDestroyKernel(load);
      gpgpuDeleteTexture(stored);
      gpgpuDeleteTexture(source);
      gpgpuDeleteTexture(copied);
      gpgpuDeleteBuffer(loaded);
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : gpgpu_test::allFormats()) {
    expected += str(format->name, "=ran=1 (null) stored=1 copied=1 loaded=1\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// GLSL's own atomics and shared memory, once each: a count and a histogram by atomicAdd on a
// buffer, a tally by imageAtomicAdd on an int and a uint image, and a work group's sum through
// shared memory and barrier().
TEST(Compute, AtomicsAndSharedMemoryGiveExactCounts) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* count = compute(
        "layout(local_size_x = 64) in;\n"
        "layout(std430) buffer Counts { uint total; uint bins[8]; };\n"
        "void main() { atomicAdd(total, 1u); atomicAdd(bins[gl_GlobalInvocationID.x % 8u], "
        "gl_GlobalInvocationID.x); }\n");
    GLuint counts = 0;
    // std430 packs the block in 36 bytes; the GL asks a buffer of its GL_BUFFER_DATA_SIZE, 48.
    gpgpuCreateBuffer(48, &counts);
    const int counted = gpgpuSetBuffer(count, "Counts", counts) && gpgpuDispatch(count, 16, 1, 1);
    const std::string countError = lastError();
    uint32_t got[9] = {};
    gpgpuDownloadBuffer(counts, 0, got, sizeof got);
    uint32_t bins[8] = {};
    for (uint32_t i = 0; i < 1024; ++i) bins[i % 8] += i;
    facts.add("buffer", counted, " ", countError, " total=", got[0], " bins=", std::memcmp(got + 1, bins, 32) == 0);

    for (GLenum format : {GL_R32I, GL_R32UI}) {
      const bool isInt = format == GL_R32I;
      gpgpuKernel* tally = compute(str(
          "layout(local_size_x = 8, local_size_y = 8) in;\n", "layout(", isInt ? "r32i" : "r32ui",
          ") uniform ", isInt ? "iimage2D" : "uimage2D", " tally;\n",
          "void main() { imageAtomicAdd(tally, ivec2(gl_GlobalInvocationID.xy % 2u), ",
          isInt ? "-3" : "5u", "); }\n"));
      GLuint image = 0;
      gpgpuCreateTextureFormat(2, 2, format, &image);
      const int tallied = gpgpuSetImage(tally, "tally", image, GPGPU_READ_WRITE) &&
                          gpgpuDispatch(tally, 2, 2, 1);
      int32_t texels[4] = {};
      gpgpuDownloadBytes(image, 0, 0, 2, 2, texels, sizeof texels);
      // 256 invocations over 4 texels: 64 adds each.
      facts.add(isInt ? "int image" : "uint image", tallied, " ", texels[0], " ", texels[1], " ",
                texels[2], " ", texels[3]);
      gpgpuDestroyKernel(tally);
      gpgpuDeleteTexture(image);
    }

    gpgpuKernel* sum = compute(
        "layout(local_size_x = 32) in;\n"
        "layout(std430) readonly buffer In { uint values[]; };\n"
        "layout(std430) writeonly buffer Out { uint sums[]; };\n"
        "shared uint part[32];\n"
        "void main() {\n"
        "  uint l = gl_LocalInvocationID.x;\n"
        "  part[l] = values[gl_GlobalInvocationID.x];\n"
        "  for (uint step = 16u; step > 0u; step /= 2u) {\n"
        "    barrier();\n"
        "    if (l < step) part[l] += part[l + step];\n"
        "  }\n"
        "  if (l == 0u) sums[gl_WorkGroupID.x] = part[0];\n"
        "}\n");
    std::vector<uint32_t> values(96);
    uint32_t expected[3] = {};
    for (uint32_t i = 0; i < 96; ++i) {
      values[i] = i * i + 7;
      expected[i / 32] += values[i];
    }
    GLuint in = 0, out = 0;
    gpgpuCreateBuffer(values.size() * 4, &in);
    gpgpuUploadBuffer(in, 0, values.data(), values.size() * 4);
    gpgpuCreateBuffer(12, &out);
    const int summed = gpgpuSetBuffer(sum, "In", in) && gpgpuSetBuffer(sum, "Out", out) &&
                       gpgpuDispatch(sum, 3, 1, 1);
    uint32_t sums[3] = {};
    gpgpuDownloadBuffer(out, 0, sums, sizeof sums);
    facts.add("shared", summed, " ", lastError(), " ", std::memcmp(sums, expected, 12) == 0);
    gpgpuDestroyKernel(count);
    gpgpuDestroyKernel(sum);
  });
  EXPECT_EQ(r.facts,
            "buffer=1 (null) total=1024 bins=1\n"
            "int image=1 -192 -192 -192 -192\n"
            "uint image=1 320 320 320 320\n"
            "shared=1 (null) 1\n"
            "pendingError=0\n");
}

namespace {

// A producer and a consumer of the barrier cases: a dispatch that wrote texture t (R32F, 4 x 4,
// texel i holding 7 + i) and buffer b (16 floats, 3 + i), and what is done with them next.
struct Written {
  GLuint texture, other, buffer;
};

const char writeBoth[] =
    "layout(local_size_x = 4, local_size_y = 4) in;\n"
    "layout(r32f) writeonly uniform image2D t;\n"
    "layout(std430) writeonly buffer B { float v[]; };\n"
    "void main() { ivec2 p = ivec2(gl_GlobalInvocationID.xy); int i = p.x + 4 * p.y;\n"
    "  imageStore(t, p, vec4(7.0 + float(i))); v[i] = 3.0 + float(i); }\n";

bool textureRight(const float* texels, int x, int y, int w, int h) {
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      if (texels[j * w + i] != 7.0f + static_cast<float>((x + i) + 4 * (y + j))) return false;
    }
  }
  return true;
}

bool bufferRight(const float* values, int count) {
  for (int i = 0; i < count; ++i) {
    if (values[i] != 3.0f + static_cast<float>(i)) return false;
  }
  return true;
}

// A kernel reading texture t through what is named, writing what it read, plus 1, to its
// buffer, and whether it read what the producer wrote.
bool dispatchReads(const Written& w, const std::string& declaration, const std::string& read,
                   const char* bind) {
  gpgpuKernel* kernel = compute(str("layout(local_size_x = 4, local_size_y = 4) in;\n", declaration,
                                    "layout(std430) writeonly buffer Out { float o[]; };\n",
                                    "void main() { ivec2 p = ivec2(gl_GlobalInvocationID.xy); "
                                    "o[p.x + 4 * p.y] = ",
                                    read, " + 1.0; }\n"));
  GLuint out = 0;
  gpgpuCreateBuffer(64, &out);
  const std::string kind = bind;
  int bound = gpgpuSetBuffer(kernel, "Out", out);
  if (kind == "image") bound &= gpgpuSetImage(kernel, "t", w.texture, GPGPU_READ);
  if (kind == "sampler") bound &= gpgpuSetTexture(kernel, "t", w.texture);
  if (kind == "storage" || kind == "uniform") bound &= gpgpuSetBuffer(kernel, "In", w.buffer);
  const std::string before = barriersSeen;
  const int ran = bound && gpgpuDispatch(kernel, 1, 1, 1);
  const std::string during = barriersSeen;
  float values[16] = {};
  gpgpuDownloadBuffer(out, 0, values, sizeof values);
  // The Out buffer's own download is not the case's: what it needed is left out.
  barriersSeen = during;
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteBuffer(out);
  bool right = ran != 0;
  for (int i = 0; i < 16 && right; ++i) {
    const float wrote = kind == "storage" || kind == "uniform" ? 3.0f + static_cast<float>(i)
                                                                : 7.0f + static_cast<float>(i);
    right = values[i] == wrote + 1.0f;
  }
  (void)before;
  return right;
}

struct BarrierCase {
  const char* use;
  bool (*consume)(const Written& w);
  const char* expected;  // the barriers of the use, then those of the same use again
};

const char scaleKernel[] =
    "uniform sampler2D x;\n"
    "void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st) + 1.0; }\n";

const BarrierCase barrierCases[] = {
    {"download",
     [](const Written& w) {
       float texels[16] = {};
       return gpgpuDownloadBytes(w.texture, 0, 0, 4, 4, texels, sizeof texels) &&
              textureRight(texels, 0, 0, 4, 4);
     },
     "TEXTURE_UPDATE / none"},
    {"upload",
     [](const Written& w) {
       const float texel = 1.0f;
       float texels[16] = {};
       const bool copied = gpgpuUploadBytes(w.texture, 1, 1, 1, 1, &texel, 4) &&
                           gpgpuDownloadBytes(w.texture, 0, 0, 4, 4, texels, sizeof texels);
       const bool uploaded = texels[5] == 1.0f;
       texels[5] = 12.0f;  // 7 + 5, as the dispatch wrote it
       return copied && uploaded && textureRight(texels, 0, 0, 4, 4);
     },
     "TEXTURE_UPDATE / none"},
    {"async download",
     [](const Written& w) {
       float texels[16] = {};
       gpgpuTransfer* transfer = gpgpuDownloadAsync(w.texture, 0, 0, 4, 4);
       return transfer != nullptr && gpgpuTransferFinish(transfer, texels, sizeof texels) &&
              textureRight(texels, 0, 0, 4, 4);
     },
     "FRAMEBUFFER / none"},
    {"run sampling it",
     [](const Written& w) {
       gpgpuKernel* kernel = gpgpuCreateKernel(scaleKernel);
       GLuint out = 0;
       gpgpuCreateTextureFormat(4, 4, GL_R32F, &out);
       float texels[16] = {};
       const bool ran = gpgpuSetTexture(kernel, "x", w.texture) && gpgpuRun(kernel, &out, 1);
       const std::string during = barriersSeen;
       gpgpuDownloadBytes(out, 0, 0, 4, 4, texels, sizeof texels);
       barriersSeen = during;
       gpgpuDestroyKernel(kernel);
       gpgpuDeleteTexture(out);
       for (float& t : texels) t -= 1.0f;
       return ran && textureRight(texels, 0, 0, 4, 4);
     },
     "TEXTURE_FETCH / none"},
    {"run drawing into it",
     [](const Written& w) {
       gpgpuKernel* kernel = gpgpuCreateKernel(scaleKernel);
       GLuint in = 0;
       gpgpuCreateTextureFormat(4, 4, GL_R32F, &in);
       const bool ran = gpgpuSetTexture(kernel, "x", in) && gpgpuRun(kernel, &w.texture, 1);
       gpgpuDestroyKernel(kernel);
       gpgpuDeleteTexture(in);
       return ran;
     },
     "FRAMEBUFFER / none"},
    {"reduction",
     [](const Written& w) {
       double sum[4] = {};
       // 7 + 0 ... 7 + 15: 232.
       return gpgpuReduce(w.texture, 0, 0, 4, 4, GPGPU_SUM, sum) && sum[0] == 232.0;
     },
     "TEXTURE_FETCH / none"},
    {"histogram",
     [](const Written& w) {
       unsigned counts[2] = {};
       const std::string before = barriersSeen;
       const bool right = gpgpuHistogram(w.texture, 0, 2, 7.0, 23.0, counts) && counts[0] == 8 &&
                          counts[1] == 8;
       // A histogram's compute shader, where the GL has one, places the barrier of its own
       // counters' read: the texture's is the case's.
       const size_t own = barriersSeen.rfind("BUFFER_UPDATE");
       if (own != std::string::npos && own >= before.size()) {
         barriersSeen.erase(own > 0 ? own - 1 : own);
       }
       return right;
     },
     "TEXTURE_FETCH / none"},
    {"scan",
     [](const Written& w) {
       GLuint out = 0;
       gpgpuCreateTextureFormat(4, 4, GL_R32F, &out);
       float texels[16] = {};
       const std::string before = barriersSeen;
       const bool ran = gpgpuScan(w.texture, 0, 0, 4, 4, GPGPU_SUM, 0, out);
       // Where the GL has compute shaders the scan's own passes end with a barrier of every bit
       // for what they stored through an image: the scan's, not the case's.
       const std::string all = bitNames(GL_ALL_BARRIER_BITS);
       for (size_t at; (at = barriersSeen.find(all, before.size())) != std::string::npos;) {
         barriersSeen.erase(at > 0 ? at - 1 : at, all.size() + (at > 0 ? 1 : 0));
       }
       const std::string during = barriersSeen;
       gpgpuDownloadBytes(out, 0, 0, 4, 4, texels, sizeof texels);
       barriersSeen = during;
       gpgpuDeleteTexture(out);
       // The running sums of 7, 8, ..., 22 in row order.
       float sum = 0.0f;
       bool right = ran;
       for (int i = 0; i < 16; ++i) right = right && texels[i] == (sum += 7.0f + i);
       return right;
     },
     "TEXTURE_FETCH / none"},
    {"iteration from it",
     [](const Written& w) {
       gpgpuKernel* kernel = gpgpuCreateKernel(scaleKernel);
       GLuint second = 0;
       gpgpuCreateTextureFormat(4, 4, GL_R32F, &second);
       // Two steps: read it, write second; read second, write it.
       const bool ran = gpgpuIterate(kernel, "x", w.texture, second, 2);
       gpgpuDestroyKernel(kernel);
       gpgpuDeleteTexture(second);
       return ran;
     },
     "TEXTURE_FETCH FRAMEBUFFER / none"},
    {"dispatch reading it as an image",
     [](const Written& w) {
       return dispatchReads(w, "layout(r32f) readonly uniform image2D t;\n", "imageLoad(t, p).r",
                            "image");
     },
     "SHADER_IMAGE_ACCESS / none"},
    {"dispatch sampling it",
     [](const Written& w) {
       return dispatchReads(w, "uniform sampler2D t;\n", "texelFetch(t, p, 0).r", "sampler");
     },
     "TEXTURE_FETCH / none"},
    {"dispatch reading the buffer as storage",
     [](const Written& w) {
       return dispatchReads(w, "layout(std430) readonly buffer In { float v[]; };\n",
                            "v[p.x + 4 * p.y]", "storage");
     },
     "SHADER_STORAGE / none"},
    {"dispatch reading the buffer as a uniform block",
     [](const Written& w) {
       return dispatchReads(w, "layout(std140) uniform In { vec4 v[4]; };\n",
                            "v[(p.x + 4 * p.y) / 4][(p.x + 4 * p.y) % 4]", "uniform");
     },
     "UNIFORM / none"},
    {"buffer download",
     [](const Written& w) {
       float values[16] = {};
       return gpgpuDownloadBuffer(w.buffer, 0, values, sizeof values) && bufferRight(values, 16);
     },
     "BUFFER_UPDATE / none"},
    {"buffer upload",
     [](const Written& w) {
       const float value = -1.0f;
       return gpgpuUploadBuffer(w.buffer, 8, &value, 4) != 0;
     },
     "BUFFER_UPDATE / none"},
    {"another texture's download",
     [](const Written& w) {
       float texels[16] = {};
       return gpgpuDownloadBytes(w.other, 0, 0, 4, 4, texels, sizeof texels) != 0;
     },
     "none / none"},
    {"download, then a run sampling it",
     [](const Written& w) {
       float texels[16] = {};
       gpgpuKernel* kernel = gpgpuCreateKernel(scaleKernel);
       GLuint out = 0;
       gpgpuCreateTextureFormat(4, 4, GL_R32F, &out);
       const bool ran = gpgpuDownloadBytes(w.texture, 0, 0, 4, 4, texels, sizeof texels) &&
                        gpgpuSetTexture(kernel, "x", w.texture) && gpgpuRun(kernel, &out, 1);
       gpgpuDestroyKernel(kernel);
       gpgpuDeleteTexture(out);
       return ran && textureRight(texels, 0, 0, 4, 4);
     },
     "TEXTURE_UPDATE TEXTURE_FETCH / none"},
};

}  // namespace

// After a dispatch that wrote a texture and a buffer: each later use of either issues the one
// barrier bit its kind of access needs, before it, and sees what the dispatch wrote; the same use
// again issues none, and a use of an object no dispatch wrote issues none.
TEST(Compute, EachUseOfWhatADispatchWroteGetsTheBarrierItNeedsOnce) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    watchBarriers();
    gpgpuKernel* producer = compute(writeBoth);
    for (const BarrierCase& use : barrierCases) {
      Written w{};
      gpgpuCreateTextureFormat(4, 4, GL_R32F, &w.texture);
      gpgpuCreateTextureFormat(4, 4, GL_R32F, &w.other);
      gpgpuCreateBuffer(64, &w.buffer);
      const int wrote = gpgpuSetImage(producer, "t", w.texture, GPGPU_WRITE) &&
                        gpgpuSetBuffer(producer, "B", w.buffer) &&
                        gpgpuDispatch(producer, 1, 1, 1);
      const std::string byProducer = takeBarriers();
      const bool right = use.consume(w);
      const std::string first = takeBarriers();
      use.consume(w);
      const std::string again = takeBarriers();
      facts.add(use.use, "wrote=", wrote, " ", byProducer, " right=", right, " ", first, " / ",
                again, " ", lastError());
      gpgpuDeleteTexture(w.texture);
      gpgpuDeleteTexture(w.other);
      gpgpuDeleteBuffer(w.buffer);
    }
    gpgpuDestroyKernel(producer);
  });
  std::string expected;
  for (const BarrierCase& use : barrierCases) {
    expected += str(use.use, "=wrote=1 none right=1 ", use.expected, " (null)\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// A part of a texture is read by glGetTextureSubImage where the GL has it, and through the
// layer's read framebuffer where not: each with its own barrier bit.
TEST(Compute, APartDownloadGetsTheBarrierOfTheReadItMakes) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    watchBarriers();
    gpgpuKernel* producer = compute(writeBoth);
    Written w{};
    gpgpuCreateTextureFormat(4, 4, GL_R32F, &w.texture);
    gpgpuCreateBuffer(64, &w.buffer);
    gpgpuSetImage(producer, "t", w.texture, GPGPU_WRITE);
    gpgpuSetBuffer(producer, "B", w.buffer);
    gpgpuDispatch(producer, 1, 1, 1);
    float texels[4] = {};
    const int read = gpgpuDownloadBytes(w.texture, 1, 2, 2, 2, texels, sizeof texels);
    const bool subImage = GLEW_VERSION_4_5 || GLEW_ARB_get_texture_sub_image;
    facts.add("part", read, " ", textureRight(texels, 1, 2, 2, 2), " ",
              takeBarriers() == (subImage ? "TEXTURE_UPDATE" : "FRAMEBUFFER"));
    gpgpuDestroyKernel(producer);
  });
  EXPECT_EQ(r.facts, "part=1 1 1\npendingError=0\n");
}

// What a dispatch only read (an image bound GPGPU_READ, a block declared readonly) is no write:
// its next use needs no barrier. A block not declared readonly may be read as well as written,
// so the next dispatch of it waits for the last one's writes; and a second write after the
// first's barrier needs one again.
TEST(Compute, OnlyWhatADispatchMayHaveWrittenGetsABarrier) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    watchBarriers();
    gpgpuKernel* reader = compute(
        "layout(local_size_x = 1) in;\n"
        "layout(r32f) uniform image2D t;\n"
        "layout(std430) readonly buffer In { float v[]; };\n"
        "layout(std430) buffer Out { float o[]; };\n"
        "void main() { o[0] = imageLoad(t, ivec2(0)).r + v[0]; }\n");
    GLuint t = 0, in = 0, out = 0;
    gpgpuCreateTextureFormat(1, 1, GL_R32F, &t);
    gpgpuCreateBuffer(4, &in);
    gpgpuCreateBuffer(4, &out);
    gpgpuSetImage(reader, "t", t, GPGPU_READ);
    gpgpuSetBuffer(reader, "In", in);
    gpgpuSetBuffer(reader, "Out", out);
    gpgpuDispatch(reader, 1, 1, 1);
    float value = 0.0f;
    gpgpuDownloadBytes(t, 0, 0, 1, 1, &value, 4);
    gpgpuDownloadBuffer(in, 0, &value, 4);
    facts.add("read only", takeBarriers());
    gpgpuDownloadBuffer(out, 0, &value, 4);
    facts.add("written", takeBarriers());
    gpgpuDispatch(reader, 1, 1, 1);
    gpgpuDownloadBuffer(out, 0, &value, 4);
    facts.add("written again", takeBarriers());
    // Bound read-write, the image may have been written.
    gpgpuSetImage(reader, "t", t, GPGPU_READ_WRITE);
    gpgpuDispatch(reader, 1, 1, 1);
    gpgpuDownloadBytes(t, 0, 0, 1, 1, &value, 4);
    facts.add("read-write image", takeBarriers());
    gpgpuDestroyKernel(reader);
  });
  EXPECT_EQ(r.facts,
            "read only=none\nwritten=BUFFER_UPDATE\n"
            "written again=SHADER_STORAGE BUFFER_UPDATE\n"
            "read-write image=SHADER_STORAGE TEXTURE_UPDATE\npendingError=0\n");
}

namespace {

const char refusalKernel[] =
    "layout(local_size_x = 1) in;\n"
    "layout(r32f) readonly uniform image2D src;\n"
    "layout(rgba8) writeonly uniform image2D dst;\n"
    "layout(r32ui) uniform uimage2D counts;\n"
    "uniform sampler2D lookup;\n"
    "uniform float scale;\n"
    "layout(std430) buffer Data { vec4 head; float tail[]; };\n"
    "layout(std430) readonly buffer Fixed { vec4 a; float b[3]; };\n"
    "void main() {\n"
    "  vec4 v = imageLoad(src, ivec2(0)) * scale + texelFetch(lookup, ivec2(0), 0) + a;\n"
    "  imageStore(dst, ivec2(0), v);\n"
    "  imageAtomicAdd(counts, ivec2(0), 1u);\n"
    "  tail[0] = head.x + b[2];\n"
    "}\n";

}  // namespace

// Every refusal of the compute calls, each naming what it was given and what was expected, and
// none changing a binding.
TEST(Compute, EveryRefusalNamesWhatWasGivenAndWhatIsExpected) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = compute(refusalKernel);
    facts.add("made", kernel != nullptr, " ", lastError());
    gpgpuKernel* fragment = gpgpuCreateKernel(scaleKernel);
    GLuint r32f = 0, rgba8 = 0, r32ui = 0, rgba32f = 0, r32i = 0, lookup = 0;
    gpgpuCreateTextureFormat(1, 1, GL_R32F, &r32f);
    gpgpuCreateTextureFormat(1, 1, GL_RGBA8, &rgba8);
    gpgpuCreateTextureFormat(1, 1, GL_R32UI, &r32ui);
    gpgpuCreateTextureFormat(1, 1, GL_RGBA32F, &rgba32f);
    gpgpuCreateTextureFormat(1, 1, GL_R32I, &r32i);
    gpgpuCreateTexture(1, 1, &lookup);
    GLuint data = 0, fixed = 0, small = 0;
    gpgpuCreateBuffer(16, &data);   // the fixed part exactly: a head and no tail
    gpgpuCreateBuffer(32, &fixed);  // the whole block
    gpgpuCreateBuffer(15, &small);
    // Each dispatch refusal names the first binding missing, in the order images, blocks,
    // samplers, by name.
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    facts.add("image", told(gpgpuSetImage(kernel, "counts", r32f, GPGPU_READ_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "counts", r32i, GPGPU_READ_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "src", rgba32f, GPGPU_READ)));
    facts.add("image", told(gpgpuSetImage(kernel, "dst", r32f, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "src", r32f, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "src", r32f, GPGPU_READ_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "dst", rgba8, GPGPU_READ)));
    facts.add("image", told(gpgpuSetImage(kernel, "dst", rgba8, 0)));
    facts.add("image", told(gpgpuSetImage(kernel, "dst", rgba8, 4)));
    facts.add("image", told(gpgpuSetImage(kernel, "nope", rgba8, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, nullptr, rgba8, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(kernel, "dst", 4242, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(fragment, "dst", rgba8, GPGPU_WRITE)));
    facts.add("image", told(gpgpuSetImage(nullptr, "dst", rgba8, GPGPU_WRITE)));
    facts.add("bound", told(gpgpuSetImage(kernel, "src", r32f, GPGPU_READ)),
              told(gpgpuSetImage(kernel, "dst", rgba8, GPGPU_WRITE)),
              told(gpgpuSetImage(kernel, "counts", r32ui, GPGPU_READ_WRITE)));
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    facts.add("buffer", told(gpgpuSetBuffer(kernel, "Data", small)));
    facts.add("buffer", told(gpgpuSetBuffer(kernel, "Fixed", data)));
    facts.add("buffer", told(gpgpuSetBuffer(kernel, "nope", data)));
    facts.add("buffer", told(gpgpuSetBuffer(kernel, nullptr, data)));
    facts.add("buffer", told(gpgpuSetBuffer(kernel, "Data", 4242)));
    facts.add("buffer", told(gpgpuSetBuffer(fragment, "Data", data)));
    // Both kinds of block in one list, in the order of their names as every list of names is.
    gpgpuKernel* blocks = compute(
        "layout(local_size_x = 1) in;\n"
        "layout(std430) buffer Zeta { float z; };\n"
        "layout(std140) uniform Alpha { float a; };\n"
        "layout(std430) buffer Beta { float b; };\n"
        "void main() { z = a + b; }\n");
    facts.add("buffer", told(gpgpuSetBuffer(blocks, "nope", data)));
    gpgpuDestroyKernel(blocks);
    facts.add("bound", told(gpgpuSetBuffer(kernel, "Data", data)),
              told(gpgpuSetBuffer(kernel, "Fixed", fixed)));
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    facts.add("bound", told(gpgpuSetTexture(kernel, "lookup", lookup)));
    GLint most[3] = {};
    for (GLuint i = 0; i < 3; ++i) glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, i, &most[i]);
    const unsigned beyond[3] = {static_cast<unsigned>(most[0]) + 1,
                                static_cast<unsigned>(most[1]) + 1,
                                static_cast<unsigned>(most[2]) + 1};
    static const char* const directions[] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
      const unsigned x = i == 0 ? beyond[0] : 1, y = i == 1 ? beyond[1] : 1,
                     z = i == 2 ? beyond[2] : 1;
      const std::string said = told(gpgpuDispatch(kernel, x, y, z));
      facts.add(str("beyond in ", directions[i]),
                said == str("0 gpgpuDispatch: ", directions[i], " ", beyond[i],
                            " work groups are beyond this GL's GL_MAX_COMPUTE_WORK_GROUP_COUNT "
                            "in ",
                            directions[i], ", ", most[i]));
    }
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    facts.add("no groups", told(gpgpuDispatch(kernel, 0, 1, 1)));
    facts.add("dispatch", told(gpgpuDispatch(fragment, 1, 1, 1)));
    facts.add("dispatch", told(gpgpuDispatch(nullptr, 1, 1, 1)));
    facts.add("run", told(gpgpuRun(kernel, &rgba8, 1)));
    facts.add("floats", told(gpgpuSetFloats(kernel, "dst", 1, nullptr)));
    GLenum type = 0;
    int length = 0;
    const std::string typed = told(gpgpuUniformType(kernel, "counts", &type, &length));
    facts.add("type", typed, " ", type == GL_UNSIGNED_INT_IMAGE_2D, " ", length);
    // A texture the dispatch writes as an image may not be sampled in it too; read as both, it
    // may.
    gpgpuSetTexture(kernel, "lookup", rgba8);
    facts.add("written and sampled", told(gpgpuDispatch(kernel, 1, 1, 1)));
    gpgpuSetTexture(kernel, "lookup", r32f);
    facts.add("read and sampled", told(gpgpuDispatch(kernel, 1, 1, 1)));
    gpgpuSetTexture(kernel, "lookup", lookup);
    // Deleted since they were bound: each dispatch checks them again.
    gpgpuDeleteBuffer(fixed);
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    gpgpuCreateBuffer(32, &fixed);
    gpgpuSetBuffer(kernel, "Fixed", fixed);
    gpgpuDeleteTexture(rgba8);
    facts.add("dispatch", told(gpgpuDispatch(kernel, 1, 1, 1)));
    gpgpuDestroyKernel(kernel);
    gpgpuDestroyKernel(fragment);
  });
  EXPECT_EQ(
      masked(r.facts),
      "made=1 (null)\n"
      "dispatch=0 gpgpuDispatch: image 'counts' has no texture; gpgpuSetImage() gives it one\n"
      "image=0 gpgpuSetImage: image 'counts' is a uimage2D; texture N is GL_R32F, which an "
      "image2D takes\n"
      "image=0 gpgpuSetImage: image 'counts' is a uimage2D; texture N is GL_R32I, which an "
      "iimage2D takes\n"
      "image=0 gpgpuSetImage: image 'src' is declared layout(r32f); texture N is GL_RGBA32F, "
      "which layout(rgba32f) reads\n"
      "image=0 gpgpuSetImage: image 'dst' is declared layout(rgba8); texture N is GL_R32F, which "
      "layout(r32f) reads\n"
      "image=0 gpgpuSetImage: image 'src' is declared readonly, and access GPGPU_WRITE writes it\n"
      "image=0 gpgpuSetImage: image 'src' is declared readonly, and access GPGPU_READ_WRITE "
      "writes it\n"
      "image=0 gpgpuSetImage: image 'dst' is declared writeonly, and access GPGPU_READ reads it\n"
      "image=0 gpgpuSetImage: access 0 is none of GPGPU_READ (1), GPGPU_WRITE (2) and "
      "GPGPU_READ_WRITE (3)\n"
      "image=0 gpgpuSetImage: access 4 is none of GPGPU_READ (1), GPGPU_WRITE (2) and "
      "GPGPU_READ_WRITE (3)\n"
      "image=0 gpgpuSetImage: 'nope' is no active image of the kernel (one the compiler found "
      "unused is not active); its active images: uimage2D counts, image2D dst, image2D src\n"
      "image=0 gpgpuSetImage: the image's name is NULL\n"
      "image=0 gpgpuSetImage: texture 4242 is no texture (never made, or deleted)\n"
      "image=0 gpgpuSetImage: the kernel is a fragment kernel, which gpgpuRun() runs; "
      "gpgpuCreateComputeKernel() makes kernels that dispatch\n"
      "image=0 gpgpuSetImage: kernel is NULL\n"
      "bound=1 (null)1 (null)1 (null)\n"
      "dispatch=0 gpgpuDispatch: block 'Data' has no buffer; gpgpuSetBuffer() gives it one\n"
      "buffer=0 gpgpuSetBuffer: buffer N is 15 bytes, smaller than block 'Data', whose fixed part "
      "(everything before its runtime-sized array) is 16 bytes\n"
      "buffer=0 gpgpuSetBuffer: buffer N is 16 bytes, smaller than block 'Fixed', whose size is "
      "32 bytes (GL_BUFFER_DATA_SIZE, the least the GL backs it with)\n"
      "buffer=0 gpgpuSetBuffer: 'nope' is no active block of the kernel (by the name before its "
      "braces; one the compiler found unused is not active); its active blocks: storage block "
      "Data, storage block Fixed\n"
      "buffer=0 gpgpuSetBuffer: the block's name is NULL\n"
      "buffer=0 gpgpuSetBuffer: buffer 4242 is no buffer (never made, or deleted)\n"
      "buffer=0 gpgpuSetBuffer: the kernel is a fragment kernel, which gpgpuRun() runs; "
      "gpgpuCreateComputeKernel() makes kernels that dispatch\n"
      "buffer=0 gpgpuSetBuffer: 'nope' is no active block of the kernel (by the name before its "
      "braces; one the compiler found unused is not active); its active blocks: uniform block "
      "Alpha, storage block Beta, storage block Zeta\n"
      "bound=1 (null)1 (null)\n"
      "dispatch=0 gpgpuDispatch: sampler 'lookup' has no texture; gpgpuSetTexture() gives it one\n"
      "bound=1 (null)\n"
      "beyond in x=1\nbeyond in y=1\nbeyond in z=1\n"
      "dispatch=1 (null)\n"
      "no groups=1 (null)\n"
      "dispatch=0 gpgpuDispatch: the kernel is a fragment kernel, which gpgpuRun() runs; "
      "gpgpuCreateComputeKernel() makes kernels that dispatch\n"
      "dispatch=0 gpgpuDispatch: kernel is NULL\n"
      "run=0 gpgpuRun: the kernel is a compute kernel, which gpgpuDispatch() runs\n"
      "floats=0 gpgpuSetFloats: uniform 'dst' is an image2D, which gpgpuSetImage() sets\n"
      "type=1 (null) 1 1\n"
      "written and sampled=0 gpgpuDispatch: texture N is image 'dst', which access GPGPU_WRITE "
      "writes, and the texture of sampler 'lookup' too; the GL orders no texture fetch of a "
      "dispatch after its image stores, so what the sampler reads would be undefined\n"
      "read and sampled=1 (null)\n"
      "dispatch=0 gpgpuDispatch: buffer N is no buffer (never made, or deleted); it is the buffer "
      "of block 'Fixed', which gpgpuSetBuffer() bound\n"
      "dispatch=0 gpgpuDispatch: texture N is no texture (never made, or deleted); it is the "
      "texture of image 'dst', which gpgpuSetImage() bound\n"
      "pendingError=0\n");
}

// What a compute kernel shares with a fragment kernel: its uniforms set by name, its samplers
// given textures, its dispatches timed.
TEST(Compute, UniformsSamplersAndTimersServeComputeKernels) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = compute(
        "layout(local_size_x = 4) in;\n"
        "uniform float scale; uniform ivec2 shift; uniform usampler2D table;\n"
        "layout(std430) writeonly buffer Out { float o[4]; uint t[4]; };\n"
        "void main() { uint i = gl_GlobalInvocationID.x;\n"
        "  o[i] = scale * float(i) + float(shift.x - shift.y);\n"
        "  t[i] = texelFetch(table, ivec2(int(i), 0), 0).r; }\n");
    const uint32_t entries[4] = {11, 22, 33, 4000000000u};
    GLuint table = 0, out = 0;
    gpgpuCreateTextureFrom(4, 1, GL_R32UI, entries, sizeof entries, &table);
    gpgpuCreateBuffer(32, &out);
    const float scale = 1.5f;
    const int shift[2] = {10, 3};
    const int set = gpgpuSetFloats(kernel, "scale", 1, &scale) &&
                    gpgpuSetInts(kernel, "shift", 2, shift) &&
                    gpgpuSetTexture(kernel, "table", table) && gpgpuSetBuffer(kernel, "Out", out);
    const int timed = gpgpuTimeRuns(kernel, 1);
    const int ran = gpgpuDispatch(kernel, 1, 1, 1);
    const double seconds = gpgpuRunSeconds(kernel);
    float o[4] = {};
    uint32_t t[4] = {};
    gpgpuDownloadBuffer(out, 0, o, sizeof o);
    gpgpuDownloadBuffer(out, 16, t, sizeof t);
    // Timed where the GL has timer queries (not on a GL made to look older).
    const bool timers = GLEW_VERSION_3_3 || GLEW_ARB_timer_query;
    facts.add("ran", set, ran, " ", lastError(), " timed=", timed == timers,
              " seconds=", timers ? seconds >= 0.0 : seconds == -1.0);
    facts.add("values", o[0], " ", o[1], " ", o[2], " ", o[3], " ", t[0], " ", t[1], " ", t[2],
              " ", t[3]);
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts,
            "ran=11 (null) timed=1 seconds=1\nvalues=7 8.5 10 11.5 11 22 33 4000000000\n"
            "pendingError=0\n");
}

// A block whose last member is an array of no declared length takes a buffer of its fixed part
// and more: the array has as many elements as fit, none included.
TEST(Compute, ARuntimeSizedArrayHasTheElementsTheBufferHolds) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = compute(
        "layout(local_size_x = 1) in;\n"
        "layout(std430) readonly buffer Data { vec4 head; float tail[]; };\n"
        "layout(std430) writeonly buffer Out { int length; };\n"
        "void main() { length = tail.length() + int(head.x); }\n");
    GLuint out = 0;
    gpgpuCreateBuffer(16, &out);
    gpgpuSetBuffer(kernel, "Out", out);
    for (size_t bytes : {size_t{16}, size_t{20}, size_t{16 + 4 * 5}, size_t{16 + 4 * 5 + 3}}) {
      GLuint data = 0;
      gpgpuCreateBuffer(bytes, &data);
      const std::string set = told(gpgpuSetBuffer(kernel, "Data", data));
      const std::string ran = told(gpgpuDispatch(kernel, 1, 1, 1));
      int length = -1;
      gpgpuDownloadBuffer(out, 0, &length, 4);
      facts.add(str(bytes, " bytes"), set, " ", ran, " length=", length);
      gpgpuDeleteBuffer(data);
    }
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts,
            "16 bytes=1 (null) 1 (null) length=0\n20 bytes=1 (null) 1 (null) length=1\n"
            "36 bytes=1 (null) 1 (null) length=5\n39 bytes=1 (null) 1 (null) length=5\n"
            "pendingError=0\n");
}

namespace {

// While set, glGetIntegerv tells the library the GL has one image unit, one storage binding and
// one sampler unit for a compute shader, the least a GL without more could have.
bool fewerUnits = false;

}  // namespace

extern "C" void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  FORWARD(glGetIntegerv, name, values);
  if (fewerUnits && (name == GL_MAX_COMPUTE_IMAGE_UNIFORMS ||
                     name == GL_MAX_COMPUTE_SHADER_STORAGE_BLOCKS ||
                     name == GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS)) {
    *values = 1;
  }
}

// A kernel with more images, storage blocks or samplers than the GL has units and bindings for a
// compute shader is refused when it is made, naming the compute stage's own limit (not the
// fragment stage's GL_MAX_TEXTURE_IMAGE_UNITS, which the GL does not hold a compute shader to);
// one within them is made.
TEST(Compute, MoreImagesOrBlocksThanTheGlHasAreRefused) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    fewerUnits = true;  // before the context's first compute kernel, which reads the limits
    const char* const bodies[] = {
        "layout(r32f) uniform image2D a; layout(r32f) uniform image2D b;\n"
        "void main() { imageStore(a, ivec2(0), imageLoad(b, ivec2(0))); }\n",
        "layout(std430) buffer A { float x; }; layout(std430) buffer B { float y; };\n"
        "void main() { x = y; }\n",
        "uniform sampler2D a; uniform sampler2D b; layout(std430) buffer B { vec4 y; };\n"
        "void main() { y = texelFetch(a, ivec2(0), 0) + texelFetch(b, ivec2(0), 0); }\n",
        "layout(r32f) uniform image2D a; layout(std430) buffer B { float y; };\n"
        "uniform sampler2D c;\n"
        "void main() { imageStore(a, ivec2(0), vec4(y) + texelFetch(c, ivec2(0), 0)); }\n",
    };
    for (const char* body : bodies) {
      gpgpuKernel* kernel = compute(std::string("layout(local_size_x = 1) in;\n") + body);
      facts.add("made", kernel != nullptr, " ", lastError());
      gpgpuDestroyKernel(kernel);
    }
    fewerUnits = false;
  });
  EXPECT_EQ(r.facts,
            "made=0 gpgpuCreateComputeKernel: the kernel has more images than this GL's "
            "GL_MAX_IMAGE_UNITS and GL_MAX_COMPUTE_IMAGE_UNIFORMS allow, 1\n"
            "made=0 gpgpuCreateComputeKernel: the kernel has more storage blocks than this GL has "
            "bindings for, 1\n"
            "made=0 gpgpuCreateComputeKernel: the kernel has more samplers than this GL's "
            "GL_MAX_COMPUTE_TEXTURE_IMAGE_UNITS, 1, the most a compute shader reads through\n"
            "made=1 (null)\npendingError=0\n");
}

// What a kernel cannot be: no source, one that does not compile (the GL's log, verbatim), and
// ones declaring what a dispatch could not bind.
TEST(Compute, CreateRefusesWhatNoDispatchCouldRun) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const bool none = gpgpuCreateComputeKernel(nullptr) == nullptr;
    facts.add("null", none, " ", lastError());
    const std::string broken =
        computeHead() + "layout(local_size_x = 1) in;\nvoid main() { nope(); }\n";
    // The GL's own log of the same source, for the library's error to be compared with.
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    const char* text = broken.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    char log[4096] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    const bool refused = gpgpuCreateComputeKernel(broken.c_str()) == nullptr;
    facts.add("broken", refused, " log verbatim=", lastError() == gpgpu_test::escaped(log));
    static const char* const bodies[] = {
        "layout(rgba32f) readonly uniform image3D volume;\n"
        "layout(std430) buffer Out { vec4 o; };\n"
        "void main() { o = imageLoad(volume, ivec3(0)); }\n",
        "layout(r32f) readonly uniform image2D many[2];\n"
        "layout(std430) buffer Out { vec4 o; };\n"
        "void main() { o = imageLoad(many[0], ivec2(0)) + imageLoad(many[1], ivec2(0)); }\n",
        "layout(binding = 0, offset = 0) uniform atomic_uint hits;\n"
        "void main() { atomicCounterIncrement(hits); }\n",
    };
    for (const char* body : bodies) {
      // Atomic counters came to GLSL 3.30 by an extension of their own.
      const bool counters = std::strstr(body, "atomic_uint") != nullptr;
      gpgpuKernel* kernel = compute(
          std::string(counters && !GLEW_VERSION_4_3
                          ? "#extension GL_ARB_shader_atomic_counters : require\n"
                          : "") +
          "layout(local_size_x = 1) in;\n" + body);
      facts.add("refused", kernel == nullptr, " ", lastError());
    }
  });
  EXPECT_EQ(r.facts,
            "null=1 gpgpuCreateComputeKernel: source is NULL\n"
            "broken=1 log verbatim=1\n"
            "refused=1 gpgpuCreateComputeKernel: image 'volume' is a GL type 0x904E, which a "
            "compute kernel cannot bind; it binds 2D textures to image2D, iimage2D and uimage2D "
            "only\n"
            "refused=1 gpgpuCreateComputeKernel: image 'many' is an array of 2; give each image a "
            "name of its own\n"
            "refused=1 gpgpuCreateComputeKernel: the kernel declares atomic counters, which the "
            "layer binds no buffer for; atomicAdd() on a member of a storage block counts as "
            "well\n"
            "pendingError=0\n");
}

// softpipe's GL 3.3 made to lack GL_ARB_compute_shader: no compute kernel, the reason naming the
// GL's version and what it lacks; the buffers, which need no compute shader, still work.
TEST(Compute, AGlWithoutComputeShadersRefusesWithItsReason) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GALLIUM_DRIVER", "softpipe", 1);
    setenv("MESA_EXTENSION_OVERRIDE", "-GL_ARB_compute_shader", 1);
    gpgpu_test::bringUpWithGlInit();
    const std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    gpgpuKernel* kernel = compute("layout(local_size_x = 1) in;\nvoid main() {}\n");
    std::string error = lastError();
    const size_t at = error.find(version);
    if (at != std::string::npos) error.replace(at, version.size(), "<its version>");
    facts.add("refused", kernel == nullptr, " ", error);
    facts.add("version", version.substr(0, 3));
    GLuint buffer = 0;
    const unsigned char bytes[4] = {1, 2, 3, 4};
    unsigned char back[4] = {};
    facts.add("buffer", gpgpuCreateBuffer(4, &buffer) && gpgpuUploadBuffer(buffer, 0, bytes, 4) &&
                            gpgpuDownloadBuffer(buffer, 0, back, 4) &&
                            std::memcmp(bytes, back, 4) == 0);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "refused=1 gpgpuCreateComputeKernel: this GL is <its version>, and compute kernels "
            "need GL 4.3, or GL_ARB_compute_shader with GL_ARB_shader_storage_buffer_object, "
            "GL_ARB_shader_image_load_store and GL_ARB_program_interface_query; it lacks "
            "GL_ARB_compute_shader\n"
            "version=3.3\nbuffer=1\npendingError=0\n");
}

namespace {

// The host's state a dispatch touches, as one line: its program, the first two image units, the
// first two storage and the first uniform buffer bindings and the generic ones, the active unit
// and unit 1's 2D texture.
std::string dispatchState() {
  std::ostringstream text;
  text << gpgpu_test::hostBindings() << " |";
  for (GLuint unit = 0; unit < 2; ++unit) {
    GLint name = 0, level = 0, layer = 0, access = 0, format = 0;
    GLboolean layered = GL_FALSE;
    glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &name);
    glGetIntegeri_v(GL_IMAGE_BINDING_LEVEL, unit, &level);
    glGetBooleani_v(GL_IMAGE_BINDING_LAYERED, unit, &layered);
    glGetIntegeri_v(GL_IMAGE_BINDING_LAYER, unit, &layer);
    glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, unit, &access);
    glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &format);
    text << " image" << unit << "=" << name << "," << level << "," << int(layered) << ","
         << layer << "," << std::hex << access << "," << format << std::dec;
  }
  for (GLuint i = 0; i < 2; ++i) {
    GLint buffer = 0;
    GLint64 start = 0, size = 0;
    glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, i, &buffer);
    glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, i, &start);
    glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, i, &size);
    text << " storage" << i << "=" << buffer << "," << start << "," << size;
  }
  GLint buffer = 0;
  GLint64 start = 0, size = 0;
  glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, 0, &buffer);
  glGetInteger64i_v(GL_UNIFORM_BUFFER_START, 0, &start);
  glGetInteger64i_v(GL_UNIFORM_BUFFER_SIZE, 0, &size);
  text << " uniform0=" << buffer << "," << start << "," << size;
  glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &buffer);
  text << " storage=" << buffer;
  glGetIntegerv(GL_UNIFORM_BUFFER_BINDING, &buffer);
  text << " uniform=" << buffer;
  GLint active = 0, unit1 = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glActiveTexture(GL_TEXTURE1);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &unit1);
  glActiveTexture(static_cast<GLenum>(active));
  text << " unit1=" << unit1;
  return text.str();
}

const char everyBindingKernel[] =
    "layout(local_size_x = 1) in;\n"
    "layout(r32f) readonly uniform image2D a;\n"
    "layout(r32f) writeonly uniform image2D b;\n"
    "layout(std430) readonly buffer In { float v[]; };\n"
    "layout(std430) writeonly buffer Out { float o[]; };\n"
    "layout(std140) uniform Params { vec4 p; };\n"
    "uniform sampler2D s;\n"
    "void main() {\n"
    "  float x = imageLoad(a, ivec2(0)).r + v[0] + p.x + texelFetch(s, ivec2(0), 0).r;\n"
    "  imageStore(b, ivec2(0), vec4(x)); o[0] = x;\n"
    "}\n";

// The objects everyBindingKernel is given: images a (1) and b, sampler s (8), the buffers In (2),
// Out and Params (4, 0, 0, 0); set is whether every binding was taken.
struct EveryBinding {
  GLuint a = 0, b = 0, s = 0, in = 0, out = 0, params = 0;
  int set = 0;
};

EveryBinding bindEvery(gpgpuKernel* kernel) {
  EveryBinding o;
  const float one = 1.0f, two = 2.0f, four[4] = {4.0f, 0.0f, 0.0f, 0.0f}, eight = 8.0f;
  gpgpuCreateTextureFrom(1, 1, GL_R32F, &one, 4, &o.a);
  gpgpuCreateTextureFormat(1, 1, GL_R32F, &o.b);
  gpgpuCreateTextureFrom(1, 1, GL_R32F, &eight, 4, &o.s);
  gpgpuCreateBuffer(4, &o.in);
  gpgpuUploadBuffer(o.in, 0, &two, 4);
  gpgpuCreateBuffer(4, &o.out);
  gpgpuCreateBuffer(16, &o.params);
  gpgpuUploadBuffer(o.params, 0, four, 16);
  o.set = gpgpuSetImage(kernel, "a", o.a, GPGPU_READ) &&
          gpgpuSetImage(kernel, "b", o.b, GPGPU_WRITE) && gpgpuSetBuffer(kernel, "In", o.in) &&
          gpgpuSetBuffer(kernel, "Out", o.out) && gpgpuSetBuffer(kernel, "Params", o.params) &&
          gpgpuSetTexture(kernel, "s", o.s);
  return o;
}

}  // namespace

// With the host's own objects bound at every unit and binding a dispatch uses, and its own
// program in use: the dispatch reads and writes the kernel's, and every binding is the host's
// after it.
TEST(Compute, TheHostsBindingsAreSetAsideAndPutBack) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = compute(everyBindingKernel);
    const EveryBinding objects = bindEvery(kernel);
    const GLuint b = objects.b, out = objects.out;
    const int set = objects.set;
    // The host's: a program, textures on image units 0 and 1 and on unit 1, buffers bound
    // whole and as ranges, and unit 3 active.
    const std::string source = computeHead() + "layout(local_size_x = 1) in;\nvoid main() {}\n";
    const GLuint program = gpgpu_test::linkedProgram(
        {gpgpu_test::compiledShader(GL_COMPUTE_SHADER, source.c_str())});
    glUseProgram(program);
    GLuint textures[2] = {}, buffers[3] = {};
    glGenTextures(2, textures);
    for (GLuint t : textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenBuffers(3, buffers);
    for (GLuint buffer : buffers) {
      glBindBuffer(GL_ARRAY_BUFFER, buffer);
      glBufferData(GL_ARRAY_BUFFER, 256, nullptr, GL_STATIC_DRAW);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindImageTexture(0, textures[0], 0, GL_FALSE, 0, GL_READ_ONLY, GL_RGBA8);
    glBindImageTexture(1, textures[1], 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 0, buffers[0], 64, 32);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, buffers[1]);
    glBindBufferRange(GL_UNIFORM_BUFFER, 0, buffers[2], 0, 16);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[2]);
    glBindBuffer(GL_UNIFORM_BUFFER, buffers[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    glActiveTexture(GL_TEXTURE3);
    const std::string before = dispatchState();
    const std::string ran = told(gpgpuDispatch(kernel, 1, 1, 1));
    const std::string after = dispatchState();
    float stored = 0.0f, written = 0.0f;
    gpgpuDownloadBytes(b, 0, 0, 1, 1, &stored, 4);
    gpgpuDownloadBuffer(out, 0, &written, 4);
    facts.add("ran", set, " ", ran, " values=", stored, " ", written);
    facts.add("kept", after == before);
    if (after != before) facts.add("before", before, "\nafter=", after);
    glUseProgram(0);
    glDeleteProgram(program);
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts, "ran=1 1 (null) values=15 15\nkept=1\npendingError=0\n");
}

// ---- The layer's own compute paths -------------------------------------------------------------

// The histogram, the scans, the sort and the iteration's convergence test have compute shaders of
// their own, written in GLSL 4.30. softpipe made to say GL 4.5 (MESA_GL_VERSION_OVERRIDE) still
// compiles GLSL 4.00 at most, so each must take its fragment path there, and give numpy's results.
// Before, they chose by the GL's version alone, and each failed with the compiler's log.
TEST(Compute, TheLayersComputePathsWaitForAGlslThatCompilesThem) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GALLIUM_DRIVER", "softpipe", 1);
    setenv("MESA_GL_VERSION_OVERRIDE", "4.5COMPAT", 1);
    gpgpu_test::bringUpWithGlInit();
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    const std::string glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    facts.add("gl", major, ".", minor, " glsl below 4.30=", glsl < "4.30");
    const float keys[side * rows] = {3.0f, -1.0f, 2.5f, 0.0f, 7.0f, -4.0f, 1.0f, 2.0f};
    const auto floats = [](GLuint texture) {
      float values[side * rows] = {};
      gpgpuDownloadBytes(texture, 0, 0, side, rows, values, sizeof values);
      std::ostringstream text;
      for (float v : values) text << " " << v;
      return text.str();
    };
    GLuint texture = 0, scanned = 0;
    gpgpuCreateTextureFrom(side, rows, GL_R32F, keys, sizeof keys, &texture);
    gpgpuCreateTextureFormat(side, rows, GL_R32F, &scanned);
    unsigned counts[4] = {};
    const std::string counted = told(gpgpuHistogram(texture, 0, 4, -4.0, 8.0, counts));
    facts.add("histogram", counted, " ", counts[0], " ", counts[1], " ", counts[2], " ",
              counts[3]);
    const std::string summed =
        told(gpgpuScan(texture, 0, 0, side, rows, GPGPU_SUM, 0, scanned));
    facts.add("scan", summed, floats(scanned));
    const std::string sorted = told(gpgpuSort(texture, 0, 0, side, rows, 0));
    facts.add("sort", sorted, floats(texture));
    gpgpuKernel* halving = gpgpuCreateKernel(
        "#version 130\nuniform sampler2D x;\nout vec4 result;\n"
        "void main() { result = 0.5 * texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n");
    const std::vector<float> ones(4 * side * rows, 1.0f);
    GLuint first = 0, second = 0;
    gpgpuCreateTextureFrom(side, rows, GL_RGBA32F, ones.data(), ones.size() * sizeof(float),
                           &first);
    gpgpuCreateTextureFormat(side, rows, GL_RGBA32F, &second);
    int steps = -1;
    const std::string iterated = told(
        gpgpuIterateUntil(halving, "x", first, second, 100, 1, std::ldexp(1.0, -10), &steps));
    float last[4] = {};
    gpgpuDownloadBytes(steps % 2 == 0 ? first : second, 0, 0, 1, 1, last, sizeof last);
    facts.add("iterate until", iterated, " steps=", steps, " last=", last[0] * 1024.0f);
    gpgpuDestroyKernel(halving);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "gl=4.5 glsl below 4.30=1\n"
            "histogram=1 (null) 1 3 3 1\n"
            "scan=1 (null) 3 2 4.5 4.5 11.5 7.5 8.5 10.5\n"
            "sort=1 (null) -4 -1 0 1 2 2.5 3 7\n"
            "iterate until=1 (null) steps=10 last=1\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// With some of the kernel's own bindings in place already (as a host that dispatches on the same
// objects leaves them) and others not: the dispatch still reads and writes the kernel's objects,
// and every binding, the generic ones included, is the host's after it. A dispatch binds only
// what is not in place, and then must still put back the generic binding its glBindBufferBase
// moved.
TEST(Compute, BindingsAlreadyInPlaceAreLeftAndTheRestPutBack) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = compute(everyBindingKernel);
    const EveryBinding objects = bindEvery(kernel);
    const GLuint a = objects.a, b = objects.b, in = objects.in, out = objects.out,
                 params = objects.params;
    const int set = objects.set;
    GLuint generic[2] = {};
    glGenBuffers(2, generic);
    for (GLuint buffer : generic) {
      glBindBuffer(GL_ARRAY_BUFFER, buffer);
      glBufferData(GL_ARRAY_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // In place: image a on unit 0 as the kernel binds it, In whole on storage binding 0, Params
    // whole on uniform binding 0. Not: image b on unit 1 read-only, Out as a range.
    glBindImageTexture(0, a, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    glBindImageTexture(1, b, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, in);
    glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 1, out, 0, 4);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, params);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, generic[0]);
    glBindBuffer(GL_UNIFORM_BUFFER, generic[1]);
    const std::string before = dispatchState();
    const std::string ran = told(gpgpuDispatch(kernel, 1, 1, 1));
    const std::string after = dispatchState();
    float stored = 0.0f, written = 0.0f;
    gpgpuDownloadBytes(b, 0, 0, 1, 1, &stored, 4);
    gpgpuDownloadBuffer(out, 0, &written, 4);
    facts.add("ran", set, " ", ran, " values=", stored, " ", written);
    facts.add("kept", after == before);
    if (after != before) facts.add("before", before, "\nafter=", after);
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts, "ran=1 1 (null) values=15 15\nkept=1\npendingError=0\n");
}
