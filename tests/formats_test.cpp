// Textures of every format of the layer: every bit of every element round-trips, whole and by
// rectangle; kernels read and write each kind exactly; every refusal names its cause; and the
// host's unpack and pack state (bound buffers, row lengths, a full client attribute stack) neither
// matters nor changes.
//
// This program exports its own glTexImage2D, which the library then calls in place of libGL's:
// asked to, it hands the real one a size the GL refuses, for a texture the GL does not make.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

using gpgpu_test::allFormats;
using gpgpu_test::bringUpWithGlInit;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::formatRow;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Pending;
using gpgpu_test::runInChild;
using gpgpu_test::told;

namespace {
bool refuseNextTexImage = false;
GLuint refusedName = 0;  // the texture bound when the refused call came
}  // namespace

extern "C" void GLAPIENTRY glTexImage2D(GLenum target, GLint level, GLint internalFormat,
                                        GLsizei width, GLsizei height, GLint border, GLenum format,
                                        GLenum type, const void* pixels) {
  if (refuseNextTexImage) {
    refuseNextTexImage = false;
    refusedName = static_cast<GLuint>(gpgpu_test::integer(GL_TEXTURE_BINDING_2D));
    width = -1;  // GL_INVALID_VALUE, recorded by the real GL
  }
  FORWARD(glTexImage2D, target, level, internalFormat, width, height, border, format, type, pixels);
}

namespace {

size_t texelBytes(const gpgpuFormatInfo& format) {
  return static_cast<size_t>(format.channels * format.elementBytes);
}

// Random bytes, with the float formats' awkward values at the front: NaNs with payloads (quiet
// and signalling), infinities, subnormals, -0. The integer formats' full range comes with
// random bytes, their extremes too.
std::vector<unsigned char> randomTexels(const gpgpuFormatInfo& format, int width, int height,
                                        unsigned seed) {
  std::vector<unsigned char> bytes(texelBytes(format) * static_cast<size_t>(width) * height);
  std::mt19937 random(seed);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  if (format.elementBytes == 4) {
    static const uint32_t special[] = {0x7fc00001u, 0x7f800001u, 0xffbfffffu, 0x7f800000u,
                                       0xff800000u, 0x00000001u, 0x807fffffu, 0x80000000u,
                                       0x7fffffffu, 0x00000000u, 0xffffffffu, 0x80000001u};
    for (size_t i = 0; i < 12 && (i + 1) * 4 <= bytes.size(); ++i) {
      std::memcpy(&bytes[i * 4], &special[i], 4);
    }
  } else if (format.elementBytes == 2) {
    static const uint16_t special[] = {0x7e01, 0x7c01, 0xfdff, 0x7c00, 0xfc00, 0x0001,
                                       0x83ff, 0x8000, 0x7fff, 0x0000, 0xffff, 0x03ff};
    for (size_t i = 0; i < 12 && (i + 1) * 2 <= bytes.size(); ++i) {
      std::memcpy(&bytes[i * 2], &special[i], 2);
    }
  } else {
    bytes[0] = 0x00;
    if (bytes.size() > 1) bytes[1] = 0xff;
  }
  return bytes;
}

// Copies a rectangle of a tightly packed texel array into another of the whole texture.
void place(std::vector<unsigned char>& whole, int wholeWidth,
           const std::vector<unsigned char>& part, int x, int y, int width, int height,
           size_t texel) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(&whole[(static_cast<size_t>(y + row) * wholeWidth + x) * texel],
                &part[static_cast<size_t>(row) * width * texel], width * texel);
  }
}

}  // namespace

// Every format: a texture of it made zero-filled, every bit uploaded whole and read back whole,
// then rectangles (odd widths, whose rows no alignment of 4 divides for the byte and half formats)
// written and read against a model on the CPU. Nothing past the rectangle is written.
TEST(Formats, EveryFormatRoundTripsEveryBitWholeAndByRectangle) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int width = 13, height = 7;
    for (const gpgpuFormatInfo* format : allFormats()) {
      const size_t texel = texelBytes(*format);
      GLuint texture = 0;
      const int made = gpgpuCreateTextureFormat(width, height, format->internalFormat, &texture);
      GLenum internal = 0;
      gpgpuTextureFormat(texture, &internal);
      std::vector<unsigned char> back(texel * width * height + 8, 0xab);
      gpgpuDownloadBytes(texture, 0, 0, width, height, back.data(), back.size());
      const bool zero =
          std::all_of(back.begin(), back.end() - 8, [](unsigned char b) { return b == 0; });
      std::vector<unsigned char> model = randomTexels(*format, width, height, 7);
      const int up = gpgpuUploadBytes(texture, 0, 0, width, height, model.data(), model.size());
      const int down = gpgpuDownloadBytes(texture, 0, 0, width, height, back.data(), back.size());
      const bool whole =
          std::memcmp(back.data(), model.data(), model.size()) == 0 && back[model.size()] == 0xab;
      const int rectangles[][4] = {
          {0, 0, 1, 1}, {12, 6, 1, 1}, {3, 2, 5, 3}, {1, 0, 3, 7}, {0, 4, 13, 2}};
      bool parts = true;
      unsigned seed = 11;
      for (const auto& rect : rectangles) {
        const std::vector<unsigned char> part = randomTexels(*format, rect[2], rect[3], seed++);
        parts &= gpgpuUploadBytes(texture, rect[0], rect[1], rect[2], rect[3], part.data(),
                                  part.size()) == 1;
        place(model, width, part, rect[0], rect[1], rect[2], rect[3], texel);
        std::vector<unsigned char> read(part.size() + 8, 0xcd);
        parts &= gpgpuDownloadBytes(texture, rect[0], rect[1], rect[2], rect[3], read.data(),
                                    part.size()) == 1;
        parts &=
            std::memcmp(read.data(), part.data(), part.size()) == 0 && read[part.size()] == 0xcd;
      }
      gpgpuDownloadBytes(texture, 0, 0, width, height, back.data(), back.size());
      parts &= std::memcmp(back.data(), model.data(), model.size()) == 0;
      facts.add(format->name, made, " format=", internal == format->internalFormat, " zero=", zero,
                " whole=", up, down, whole, " parts=", parts, " ", lastError());
      gpgpuDeleteTexture(texture);
    }
  });
  std::string expected;
  for (const char* name : {"GL_R32F", "GL_RG32F", "GL_RGBA32F", "GL_R16F", "GL_RG16F", "GL_RGBA16F",
                           "GL_R32I", "GL_RG32I", "GL_RGBA32I", "GL_R32UI", "GL_RG32UI",
                           "GL_RGBA32UI", "GL_R8", "GL_RG8", "GL_RGBA8"}) {
    expected += std::string(name) + "=1 format=1 zero=1 whole=111 parts=1 (null)\n";
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

// A texture made from the host's texels holds every bit of them, in every format, whatever the
// host's unpack row length and alignment; refused, with its reason and no texture made, for no
// data, too few bytes, an unknown format or a bad size. Catches storage made with zeros and the
// texels lost, a short array read past its end, and a name left behind by a refusal.
TEST(Formats, ATextureMadeFromTexelsHoldsThemInEveryFormat) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int width = 13, height = 7;
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 20);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
    for (const gpgpuFormatInfo* format : allFormats()) {
      const std::vector<unsigned char> model = randomTexels(*format, width, height, 5);
      GLuint texture = 0;
      const int made = gpgpuCreateTextureFrom(width, height, format->internalFormat, model.data(),
                                              model.size(), &texture);
      std::vector<unsigned char> back(model.size(), 0xab);
      gpgpuDownloadBytes(texture, 0, 0, width, height, back.data(), back.size());
      facts.add(format->name, made, " holds=", back == model);
      gpgpuDeleteTexture(texture);
    }
    const std::vector<unsigned char> bytes(4 * 4 * 2 * 2, 1);
    GLuint none = 0;
    facts.add("null", told(gpgpuCreateTextureFrom(2, 2, GL_RGBA32F, nullptr, 64, &none)));
    facts.add("short", told(gpgpuCreateTextureFrom(2, 2, GL_RGBA32F, bytes.data(), 63, &none)));
    facts.add("format", told(gpgpuCreateTextureFrom(2, 2, GL_RGB32F, bytes.data(), 64, &none)));
    facts.add("size", told(gpgpuCreateTextureFrom(0, 2, GL_RGBA32F, bytes.data(), 64, &none)));
    facts.add("none made", none);
  });
  std::string expected;
  for (const char* name : {"GL_R32F", "GL_RG32F", "GL_RGBA32F", "GL_R16F", "GL_RG16F", "GL_RGBA16F",
                           "GL_R32I", "GL_RG32I", "GL_RGBA32I", "GL_R32UI", "GL_RG32UI",
                           "GL_RGBA32UI", "GL_R8", "GL_RG8", "GL_RGBA8"}) {
    expected += std::string(name) + "=1 holds=1\n";
  }
  EXPECT_EQ(r.facts, expected +
                         "null=0 gpgpuCreateTextureFrom: data is NULL\n"
                         "short=0 gpgpuCreateTextureFrom: bytes 63 is below the 64 bytes (2 x 2 "
                         "texels of 16) of the texture\n"
                         "format=0 gpgpuCreateTextureFrom: internalFormat 0x8815 is none of "
                         "GL_R32F, GL_RG32F, GL_RGBA32F, GL_R16F, GL_RG16F, GL_RGBA16F, GL_R32I, "
                         "GL_RG32I, GL_RGBA32I, GL_R32UI, GL_RG32UI, GL_RGBA32UI, GL_R8, GL_RG8, "
                         "GL_RGBA8\n"
                         "size=0 gpgpuCreateTextureFrom: width 0 is below 1\n"
                         "none made=0\npendingError=0\n");
}

// The float transfers count in floats, as many a texel as the format has channels, and take the
// three 32-bit float formats only; the byte transfers count bytes.
TEST(Formats, FloatTransfersTakeTheFloatFormatsAndCountTheirChannels) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint r32f = 0, rg32f = 0, r32i = 0, rgba16f = 0;
    gpgpuCreateTextureFormat(3, 2, GL_R32F, &r32f);
    gpgpuCreateTextureFormat(3, 2, GL_RG32F, &rg32f);
    gpgpuCreateTextureFormat(3, 2, GL_R32I, &r32i);
    gpgpuCreateTextureFormat(3, 2, GL_RGBA16F, &rgba16f);
    std::vector<float> floats = gpgpu_test::distinctTexels(3, 2, 3), back(floats.size());
    facts.add("R32F 6", told(gpgpuUpload(r32f, 0, 0, 3, 2, floats.data(), 6)));
    const int read = gpgpuDownload(r32f, 0, 0, 3, 2, back.data(), 6);
    facts.add("R32F back", read, gpgpu_test::sameBits(floats.data(), back.data(), 6));
    facts.add("R32F 5", told(gpgpuUpload(r32f, 0, 0, 3, 2, floats.data(), 5)));
    facts.add("RG32F 11", told(gpgpuDownload(rg32f, 0, 0, 3, 2, back.data(), 11)));
    facts.add("R32I", told(gpgpuUpload(r32i, 0, 0, 1, 1, floats.data(), 4)));
    facts.add("RGBA16F", told(gpgpuDownload(rgba16f, 0, 0, 1, 1, back.data(), 4)));
    unsigned char bytes[64] = {};
    facts.add("bytes", told(gpgpuUploadBytes(rgba16f, 0, 0, 3, 2, bytes, 47)));
    facts.add("bytes", told(gpgpuDownloadBytes(r32i, 1, 1, 2, 1, bytes, 7)));
    facts.add("pendingError", glGetError());
    facts.add("names", r32i, " ", rgba16f);
  }, Pending::notRecorded);
  const std::string names = gpgpu_test::factValue(r.facts, "names");
  const std::string r32i = names.substr(0, names.find(' ')),
                    rgba16f = names.substr(names.find(' ') + 1);
  EXPECT_EQ(
      r.facts,
      "R32F 6=1 (null)\nR32F back=11\n"
      "R32F 5=0 gpgpuUpload: count 5 is below the 6 floats (1 x 3 x 2) of the rectangle\n"
      "RG32F 11=0 gpgpuDownload: count 11 is below the 12 floats (2 x 3 x 2) of the "
      "rectangle\n"
      "R32I=0 gpgpuUpload: texture " +
          r32i +
          " is GL_R32I; gpgpuUpload takes GL_R32F, GL_RG32F and "
          "GL_RGBA32F textures, and gpgpuUploadBytes() every format\n"
          "RGBA16F=0 gpgpuDownload: texture " +
          rgba16f +
          " is GL_RGBA16F; gpgpuDownload takes GL_R32F, "
          "GL_RG32F and GL_RGBA32F textures, and gpgpuDownloadBytes() every format\n"
          "bytes=0 gpgpuUploadBytes: bytes 47 is below the 48 bytes (3 x 2 texels of 8) of the "
          "rectangle\n"
          "bytes=0 gpgpuDownloadBytes: bytes 7 is below the 8 bytes (2 x 1 texels of 4) of the "
          "rectangle\n"
          "pendingError=0\nnames=" +
          names + "\n");
}

namespace {

// An IEEE binary16 word as a float: exact for every half but NaNs, which the tests leave out here.
float halfToFloat(uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 31, mantissa = h & 1023;
  float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24)
                                  : std::ldexp(static_cast<float>(mantissa | 1024), exponent - 25);
  if (exponent == 31) magnitude = INFINITY;
  return sign ? -magnitude : magnitude;
}

// A texture of format filled with data, for a kernel's input.
template <typename T>
GLuint textureOf(GLenum format, int width, int height, const std::vector<T>& data) {
  GLuint texture = 0;
  gpgpuCreateTextureFormat(width, height, format, &texture);
  gpgpuUploadBytes(texture, 0, 0, width, height, data.data(), data.size() * sizeof(T));
  return texture;
}

template <typename T>
std::vector<T> contentsOf(GLuint texture, int width, int height, int channels) {
  std::vector<T> data(static_cast<size_t>(channels) * width * height);
  gpgpuDownloadBytes(texture, 0, 0, width, height, data.data(), data.size() * sizeof(T));
  return data;
}

// Runs source with its one sampler 'x' reading input into output; the run's result and error.
std::string runOne(const char* source, GLuint input, GLuint output) {
  gpgpuKernel* kernel = gpgpuCreateKernel(source);
  if (kernel == nullptr) return "not made: " + lastError();
  const std::string set = told(gpgpuSetTexture(kernel, "x", input));
  const std::string ran = told(gpgpuRun(kernel, &output, 1));
  gpgpuDestroyKernel(kernel);
  return set + " / " + ran;
}

}  // namespace

// Integer kernels compute exactly: bitwise operations, shifts and a bit count on full-range
// uints, arithmetic and comparisons on signed ints; and kernels that read one format and write
// another (bytes to uints, uints to normalised bytes, halves to floats) lose no bit.
TEST(Formats, KernelsReadAndWriteEveryKindExactly) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const int w = 9, h = 5, n = w * h;
    std::mt19937 random(5);
    std::vector<uint32_t> uints(n);
    for (uint32_t& v : uints) v = static_cast<uint32_t>(random());
    uints[0] = 0u;
    uints[1] = 0xffffffffu;
    {
      const GLuint x = textureOf(GL_R32UI, w, h, uints);
      GLuint y = 0;
      gpgpuCreateTextureFormat(w, h, GL_RGBA32UI, &y);
      facts.add("uint", runOne("#version 130\n"
                               "uniform usampler2D x; out uvec4 o;\n"
                               "void main() {\n"
                               "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
                               "  uint v = texelFetch(x, p, 0).r, bits = 0u;\n"
                               "  for (uint b = v; b != 0u; b >>= 1u) bits += b & 1u;\n"
                               "  o = uvec4(v ^ 0xA5A5A5A5u, (v >> 3u) | (v << 29u), bits,\n"
                               "            uint(p.x + 100 * p.y));\n"
                               "}\n",
                               x, y));
      const std::vector<uint32_t> got = contentsOf<uint32_t>(y, w, h, 4);
      int wrong = 0;
      for (int i = 0; i < n; ++i) {
        const uint32_t v = uints[i];
        const uint32_t want[4] = {v ^ 0xA5A5A5A5u, (v >> 3) | (v << 29),
                                  static_cast<uint32_t>(__builtin_popcount(v)),
                                  static_cast<uint32_t>(i % w + 100 * (i / w))};
        wrong += std::memcmp(&got[4 * i], want, sizeof want) != 0;
      }
      facts.add("uint wrong", wrong);
    }
    {
      std::vector<int32_t> ints(2 * n);
      for (int32_t& v : ints) v = static_cast<int32_t>(random());
      ints[0] = INT32_MIN;
      ints[1] = INT32_MAX;
      const GLuint x = textureOf(GL_RG32I, w, h, ints);
      GLuint y = 0;
      gpgpuCreateTextureFormat(w, h, GL_R32I, &y);
      facts.add("int",
                runOne("#version 130\n"
                       "uniform isampler2D x; out ivec4 o;\n"
                       "void main() {\n"
                       "  ivec2 a = texelFetch(x, ivec2(gl_FragCoord.xy), 0).rg;\n"
                       "  o = ivec4((a.x >> 2) - (a.y >> 2) + (a.x < a.y ? -7 : 7), 0, 0, 0);\n"
                       "}\n",
                       x, y));
      const std::vector<int32_t> got = contentsOf<int32_t>(y, w, h, 1);
      int wrong = 0;
      for (int i = 0; i < n; ++i) {
        const int32_t a = ints[2 * i], b = ints[2 * i + 1];
        wrong += got[i] != (a >> 2) - (b >> 2) + (a < b ? -7 : 7);
      }
      facts.add("int wrong", wrong);
    }
    {
      std::vector<uint8_t> bytes(n);
      for (int i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 255);
      const GLuint x = textureOf(GL_R8, w, h, bytes);
      GLuint y = 0;
      gpgpuCreateTextureFormat(w, h, GL_R32UI, &y);
      facts.add("bytes to uints",
                runOne("#version 130\n"
                       "uniform sampler2D x; out uvec4 o;\n"
                       "void main() {\n"
                       "  o = uvec4(uint(texture(x, gl_TexCoord[0].st).r * 255.0 + 0.5));\n"
                       "}\n",
                       x, y));
      const std::vector<uint32_t> got = contentsOf<uint32_t>(y, w, h, 1);
      int wrong = 0;
      for (int i = 0; i < n; ++i) wrong += got[i] != bytes[i];
      facts.add("bytes to uints wrong", wrong);
      GLuint z = 0;
      gpgpuCreateTextureFormat(w, h, GL_RGBA8, &z);
      facts.add("uints to bytes",
                runOne("#version 130\n"
                       "uniform usampler2D x; out vec4 o;\n"
                       "void main() {\n"
                       "  uint v = texelFetch(x, ivec2(gl_FragCoord.xy), 0).r;\n"
                       "  o = vec4(float(v), float(255u - v), 0.0, 255.0) / 255.0;\n"
                       "}\n",
                       y, z));
      const std::vector<uint8_t> back = contentsOf<uint8_t>(z, w, h, 4);
      wrong = 0;
      for (int i = 0; i < n; ++i) {
        wrong += back[4 * i] != bytes[i] || back[4 * i + 1] != 255 - bytes[i] ||
                 back[4 * i + 2] != 0 || back[4 * i + 3] != 255;
      }
      facts.add("uints to bytes wrong", wrong);
    }
    {
      std::vector<uint16_t> halves(4 * n);
      for (uint16_t& v : halves) {
        do v = static_cast<uint16_t>(random());
        while ((v & 0x7c00) == 0x7c00);  // no NaN, no infinity
      }
      halves[0] = 0x0001;  // the least subnormal
      halves[1] = 0x8000;  // -0
      const GLuint x = textureOf(GL_RGBA16F, w, h, halves);
      GLuint y = 0;
      gpgpuCreateTextureFormat(w, h, GL_RGBA32F, &y);
      facts.add("halves to floats",
                runOne("#version 130\n"
                       "uniform sampler2D x; out vec4 o;\n"
                       "void main() { o = texelFetch(x, ivec2(gl_FragCoord.xy), 0); }\n",
                       x, y));
      const std::vector<float> got = contentsOf<float>(y, w, h, 4);
      int wrong = 0;
      for (int i = 0; i < 4 * n; ++i) {
        const float want = halfToFloat(halves[i]);
        wrong += std::memcmp(&got[i], &want, 4) != 0;
      }
      facts.add("halves to floats wrong", wrong);
    }
  });
  EXPECT_EQ(r.facts,
            "uint=1 (null) / 1 (null)\nuint wrong=0\n"
            "int=1 (null) / 1 (null)\nint wrong=0\n"
            "bytes to uints=1 (null) / 1 (null)\nbytes to uints wrong=0\n"
            "uints to bytes=1 (null) / 1 (null)\nuints to bytes wrong=0\n"
            "halves to floats=1 (null) / 1 (null)\nhalves to floats wrong=0\n"
            "pendingError=0\n");
}

// What a kernel cannot read or write exactly is refused with both sides named: a sampler given a
// texture of another kind, an output variable of another kind than its texture (the GL answers
// program interface queries here), GL_LINEAR on an integer texture, a format not in the table.
TEST(Formats, KindMismatchesAndUnknownFormatsAreRefused) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint f = 0, i = 0, u = 0, b = 0, hf = 0;
    gpgpuCreateTextureFormat(2, 2, GL_R32F, &f);
    gpgpuCreateTextureFormat(2, 2, GL_R32I, &i);
    gpgpuCreateTextureFormat(2, 2, GL_RGBA32UI, &u);
    gpgpuCreateTextureFormat(2, 2, GL_RG8, &b);
    gpgpuCreateTextureFormat(2, 2, GL_R16F, &hf);
    facts.add("names", f, " ", i, " ", u);
    struct Case {
      const char* what;
      const char* source;
      GLuint input, output;
    };
    const Case cases[] = {
        {"isampler2D on float",
         "#version 130\nuniform isampler2D x; out ivec4 o;\n"
         "void main() { o = texelFetch(x, ivec2(0), 0); }\n",
         f, i},
        {"usampler2D on int",
         "#version 130\nuniform usampler2D x; out uvec4 o;\n"
         "void main() { o = texelFetch(x, ivec2(0), 0); }\n",
         i, u},
        {"sampler2D on uint",
         "#version 130\nuniform sampler2D x; out vec4 o;\n"
         "void main() { o = texelFetch(x, ivec2(0), 0); }\n",
         u, f},
        {"uvec4 into float",
         "#version 130\nuniform sampler2D x; out uvec4 o;\n"
         "void main() { o = uvec4(texelFetch(x, ivec2(0), 0)); }\n",
         b, f},
        {"gl_FragColor into int",
         "uniform sampler2D x;\n"
         "void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st); }\n",
         hf, i},
        {"ivec4 into normalised",
         "#version 130\nuniform isampler2D x; out ivec4 o;\n"
         "void main() { o = texelFetch(x, ivec2(0), 0); }\n",
         i, b},
    };
    for (const Case& c : cases) {
      const std::string before = gpgpu_test::hostBindings();
      facts.add(c.what, runOne(c.source, c.input, c.output),
                " kept=", gpgpu_test::hostBindings() == before);
    }
    facts.add("linear int", told(gpgpuSetSampling(i, GL_LINEAR, GL_REPEAT)));
    facts.add("linear uint", told(gpgpuSetSampling(u, GL_LINEAR, GL_CLAMP_TO_EDGE)));
    facts.add("nearest int", told(gpgpuSetSampling(i, GL_NEAREST, GL_REPEAT)));
    facts.add("linear half, bytes", gpgpuSetSampling(hf, GL_LINEAR, GL_REPEAT),
              gpgpuSetSampling(b, GL_LINEAR, GL_REPEAT));
    GLuint texture = 99;
    facts.add("RGB32F", told(gpgpuCreateTextureFormat(2, 2, GL_RGB32F, &texture)));
    facts.add("RGBA", told(gpgpuCreateTextureFormat(2, 2, GL_RGBA, &texture)), " ", texture);
    facts.add("size", told(gpgpuCreateTextureFormat(0, 2, GL_R8, &texture)));
    facts.add("null", told(gpgpuCreateTextureFormat(2, 2, GL_R8, nullptr)));
    facts.add("format null", told(gpgpuTextureFormat(f, nullptr)));
  });
  const std::string names = gpgpu_test::factValue(r.facts, "names");
  std::istringstream in(names);
  std::string f, i, u;
  in >> f >> i >> u;
  const std::string list =
      "GL_R32F, GL_RG32F, GL_RGBA32F, GL_R16F, GL_RG16F, GL_RGBA16F, GL_R32I, GL_RG32I, "
      "GL_RGBA32I, GL_R32UI, GL_RG32UI, GL_RGBA32UI, GL_R8, GL_RG8, GL_RGBA8";
  const std::string tail =
      "; a float, half or normalised texture takes a vec4, an int one an ivec4, a uint one a "
      "uvec4";
  EXPECT_EQ(r.facts,
            "names=" + names + "\n" +
                "isampler2D on float=0 gpgpuSetTexture: sampler 'x' is an isampler2D; texture " +
                f +
                " is GL_R32F, which a sampler2D reads / 0 gpgpuRun: sampler 'x' has no "
                "texture; gpgpuSetTexture() gives it one kept=1\n"
                "usampler2D on int=0 gpgpuSetTexture: sampler 'x' is a usampler2D; texture " +
                i +
                " is GL_R32I, which an isampler2D reads / 0 gpgpuRun: sampler 'x' has no "
                "texture; gpgpuSetTexture() gives it one kept=1\n"
                "sampler2D on uint=0 gpgpuSetTexture: sampler 'x' is a sampler2D; texture " +
                u +
                " is GL_RGBA32UI, which a usampler2D reads / 0 gpgpuRun: sampler 'x' has no "
                "texture; gpgpuSetTexture() gives it one kept=1\n"
                "uvec4 into float=1 (null) / 0 gpgpuRun: the kernel writes uint values at output "
                "location 0, and output " +
                f + " is GL_R32F, a float texture" + tail + " kept=1\n" +
                "gl_FragColor into int=1 (null) / 0 gpgpuRun: the kernel writes float values at "
                "output location 0, and output " +
                i + " is GL_R32I, an int texture" + tail + " kept=1\n" +
                "ivec4 into normalised=1 (null) / 0 gpgpuRun: the kernel writes int values at "
                "output location 0, and output " +
                gpgpu_test::str(std::stoul(u) + 1) + " is GL_RG8, a float texture" + tail +
                " kept=1\n" + "linear int=0 gpgpuSetSampling: texture " + i +
                " is GL_R32I, and an integer texture has no GL_LINEAR filtering (the GL reads one "
                "so set as zeros); GL_NEAREST reads it exactly\n"
                "linear uint=0 gpgpuSetSampling: texture " +
                u +
                " is GL_RGBA32UI, and an integer texture has no GL_LINEAR filtering (the GL reads "
                "one so set as zeros); GL_NEAREST reads it exactly\n"
                "nearest int=1 (null)\nlinear half, bytes=11\n"
                "RGB32F=0 gpgpuCreateTextureFormat: internalFormat 0x8815 is none of " +
                list + "\n" + "RGBA=0 gpgpuCreateTextureFormat: internalFormat 0x1908 is none of " +
                list + " 99\n" +
                "size=0 gpgpuCreateTextureFormat: width 0 is below 1\n"
                "null=0 gpgpuCreateTextureFormat: texture is NULL\n"
                "format null=0 gpgpuTextureFormat: internalFormat is NULL\n"
                "pendingError=0\n");
}

namespace {

// How often the layer called glClearTexImage, through GLEW's pointer to it.
int clearCalls = 0;
PFNGLCLEARTEXIMAGEPROC realClearTexImage = nullptr;
void GLAPIENTRY countClearTexImage(GLuint texture, GLint level, GLenum format, GLenum type,
                                   const void* data) {
  ++clearCalls;
  if (realClearTexImage != nullptr) realClearTexImage(texture, level, format, type, data);
}

// Whether every byte of the texture is 0, read with the host's pack state at the GL's defaults.
bool allZero(GLuint texture, int width, int height, const gpgpuFormatInfo& format) {
  std::vector<unsigned char> bytes(texelBytes(format) * width * height, 0x5a);
  gpgpuDownloadBytes(texture, 0, 0, width, height, bytes.data(), bytes.size());
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

// On a GL without glClearTexImage (GL 4.3 without ARB_clear_texture, which Mesa can be told to
// be), a new texture's zeros come from a buffer of the layer's: the host's unpack row length and
// skips must not make the GL read past it (a crash at 4096, the heap's bytes in the texture at
// 128), nor a bound unpack buffer turn it into an offset; and glClearTexImage, which such a GL
// does not offer, is never called.
TEST(Formats, NewTexturesAreZeroWhateverTheUnpackStateOnAGlWithoutClearTexture) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("MESA_GL_VERSION_OVERRIDE", "4.3COMPAT", 1);
    setenv("MESA_EXTENSION_OVERRIDE", "-GL_ARB_clear_texture", 1);
    bringUpWithGlInit();
    facts.add("offered", GLEW_VERSION_4_4 || GLEW_ARB_clear_texture);
    realClearTexImage = __glewClearTexImage;
    __glewClearTexImage = countClearTexImage;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    struct Setting {
      const char* what;
      GLenum name;
      GLint value;
    };
    const Setting settings[] = {{"row length 4096", GL_UNPACK_ROW_LENGTH, 4096},
                                {"row length 128", GL_UNPACK_ROW_LENGTH, 128},
                                {"skip rows 50", GL_UNPACK_SKIP_ROWS, 50},
                                {"skip pixels 9", GL_UNPACK_SKIP_PIXELS, 9},
                                {"alignment 8", GL_UNPACK_ALIGNMENT, 8},
                                {"unpack buffer", GL_PIXEL_UNPACK_BUFFER, 0}};
    for (const Setting& setting : settings) {
      const bool bindBuffer = setting.name == GL_PIXEL_UNPACK_BUFFER;
      if (bindBuffer) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
      } else {
        glPixelStorei(setting.name, setting.value);
      }
      const std::string before = gpgpu_test::hostBindings();
      GLuint rgba = 0, r8 = 0;
      const int made = gpgpuCreateTexture(64, 64, &rgba);
      const int madeR8 = gpgpuCreateTextureFormat(63, 5, GL_R8, &r8);
      const std::string error = lastError();
      const GLint kept = bindBuffer ? gpgpu_test::integer(GL_PIXEL_UNPACK_BUFFER_BINDING)
                                    : gpgpu_test::integer(setting.name);
      const std::string bindings = gpgpu_test::hostBindings();
      if (bindBuffer) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      } else {
        glPixelStorei(setting.name, setting.name == GL_UNPACK_ALIGNMENT ? 4 : 0);
      }
      facts.add(setting.what, made, madeR8, " ", error,
                " zero=", allZero(rgba, 64, 64, formatRow(GL_RGBA32F)),
                allZero(r8, 63, 5, formatRow(GL_R8)),
                " kept=", kept == (bindBuffer ? static_cast<GLint>(buffer) : setting.value),
                bindings == before);
      gpgpuDeleteTexture(rgba);
      gpgpuDeleteTexture(r8);
    }
    facts.add("glClearTexImage calls", clearCalls);
    facts.add("pendingError", glGetError());
    return 0;
  });
  std::string expected = "offered=0\n";
  for (const char* what : {"row length 4096", "row length 128", "skip rows 50", "skip pixels 9",
                           "alignment 8", "unpack buffer"}) {
    expected += std::string(what) + "=11 (null) zero=11 kept=11\n";
  }
  EXPECT_EQ(r.facts, expected + "glClearTexImage calls=0\npendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// On the GL as it is (glClearTexImage offered): a host's bound unpack buffer is set aside for the
// new texture's storage, which would otherwise be read from it (and refused, the buffer being
// smaller), and is bound again afterwards.
TEST(Formats, AHostsUnpackBufferDoesNotMatterToANewTexture) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 16, nullptr, GL_STATIC_DRAW);
    const std::string before = gpgpu_test::hostBindings();
    GLuint rgba = 0, r32ui = 0;
    facts.add("RGBA32F", told(gpgpuCreateTexture(64, 64, &rgba)));
    facts.add("R32UI", told(gpgpuCreateTextureFormat(64, 64, GL_R32UI, &r32ui)));
    facts.add("kept", gpgpu_test::hostBindings() == before);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    facts.add("zero", allZero(rgba, 64, 64, formatRow(GL_RGBA32F)),
              allZero(r32ui, 64, 64, formatRow(GL_R32UI)));
  });
  EXPECT_EQ(r.facts, "RGBA32F=1 (null)\nR32UI=1 (null)\nkept=1\nzero=11\npendingError=0\n");
}

// With the host's client attribute stack full, the transfers still set its pack and unpack state
// aside and put it back: nothing is pushed or popped, so no entry of the host's is taken and no
// GL_STACK_OVERFLOW is left.
TEST(Formats, AFullClientAttributeStackIsNeitherUsedNorChanged) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint texture = 0;
    gpgpuCreateTextureFormat(5, 4, GL_RG8, &texture);
    const GLint depth = gpgpu_test::integer(GL_MAX_CLIENT_ATTRIB_STACK_DEPTH);
    for (GLint i = 0; i < depth; ++i) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 100 + i);
      glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    }
    facts.add("full", gpgpu_test::integer(GL_CLIENT_ATTRIB_STACK_DEPTH) == depth, glGetError());
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 999);
    glPixelStorei(GL_PACK_ROW_LENGTH, 998);
    glPixelStorei(GL_UNPACK_SKIP_PIXELS, 3);
    glPixelStorei(GL_PACK_SKIP_ROWS, 2);
    const std::vector<unsigned char> texels = randomTexels(formatRow(GL_RG8), 5, 4, 3);
    std::vector<unsigned char> back(texels.size()), part(2 * 3 * 2);
    facts.add("upload", told(gpgpuUploadBytes(texture, 0, 0, 5, 4, texels.data(), texels.size())));
    facts.add("download", told(gpgpuDownloadBytes(texture, 0, 0, 5, 4, back.data(), back.size())));
    facts.add("part", told(gpgpuDownloadBytes(texture, 1, 1, 3, 2, part.data(), part.size())));
    facts.add("same", back == texels, std::memcmp(part.data(), &texels[(5 + 1) * 2], 6) == 0);
    facts.add("kept", gpgpu_test::integer(GL_UNPACK_ROW_LENGTH), " ",
              gpgpu_test::integer(GL_PACK_ROW_LENGTH), " ",
              gpgpu_test::integer(GL_UNPACK_SKIP_PIXELS), " ",
              gpgpu_test::integer(GL_PACK_SKIP_ROWS), " depth ",
              gpgpu_test::integer(GL_CLIENT_ATTRIB_STACK_DEPTH) == depth);
    facts.add("pendingError", glGetError());
    glPopClientAttrib();
    facts.add("host's top", gpgpu_test::integer(GL_UNPACK_ROW_LENGTH) == 100 + depth - 1);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "full=10\nupload=1 (null)\ndownload=1 (null)\npart=1 (null)\nsame=11\n"
            "kept=999 998 3 2 depth 1\npendingError=0\nhost's top=1\n");
}

// A part read through the layer's framebuffer (where the GL has no glGetTextureSubImage, as GLEW
// is told here) leaves the texture attached to no framebuffer: the host's deletion of it then
// frees its storage, and no framebuffer of the layer's holds a texture it was not given.
TEST(Formats, APartReadThroughAFramebufferLeavesNoAttachment) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    __GLEW_VERSION_4_5 = GL_FALSE;
    __GLEW_VERSION_4_6 = GL_FALSE;
    __GLEW_ARB_get_texture_sub_image = GL_FALSE;
    GLuint texture = 0;
    gpgpuCreateTextureFormat(6, 5, GL_R32I, &texture);
    const std::vector<unsigned char> texels = randomTexels(formatRow(GL_R32I), 6, 5, 9);
    gpgpuUploadBytes(texture, 0, 0, 6, 5, texels.data(), texels.size());
    const std::string before = gpgpu_test::hostBindings();
    int32_t part[3 * 2] = {};
    facts.add("part", told(gpgpuDownloadBytes(texture, 2, 3, 3, 2, part, sizeof part)));
    facts.add("same", std::memcmp(part, &texels[(3 * 6 + 2) * 4], 12) == 0 &&
                          std::memcmp(part + 3, &texels[(4 * 6 + 2) * 4], 12) == 0);
    facts.add("kept", gpgpu_test::hostBindings() == before);
    int holding = 0;
    const GLint read = gpgpu_test::integer(GL_READ_FRAMEBUFFER_BINDING);
    for (GLuint name = 1; name < 64; ++name) {
      if (!glIsFramebuffer(name)) continue;
      glBindFramebuffer(GL_READ_FRAMEBUFFER, name);
      GLint type = GL_NONE, object = 0;
      glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                            GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
      if (type == GL_TEXTURE) {
        glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &object);
      }
      holding += static_cast<GLuint>(object) == texture;
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
    facts.add("framebuffers holding it", holding);
  });
  EXPECT_EQ(r.facts, "part=1 (null)\nsame=1\nkept=1\nframebuffers holding it=0\npendingError=0\n");
}

// Storage the GL refuses leaves no texture behind: the name generated for it is deleted.
TEST(Formats, StorageTheGlRefusesLeavesNoTextureBehind) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (GLenum format : {GL_RGBA32F, GL_R32UI}) {
      GLuint texture = 77;
      refuseNextTexImage = true;
      const std::string outcome = format == GL_RGBA32F
                                      ? told(gpgpuCreateTexture(4, 3, &texture))
                                      : told(gpgpuCreateTextureFormat(4, 3, format, &texture));
      facts.add("refused", outcome, " untouched=", texture, " named=", refusedName != 0,
                " left=", glIsTexture(refusedName) == GL_TRUE);
    }
  });
  EXPECT_EQ(r.facts,
            "refused=0 gpgpuCreateTexture: the GL did not allocate a 4 x 3 GL_RGBA32F texture: "
            "GL_INVALID_VALUE untouched=77 named=1 left=0\n"
            "refused=0 gpgpuCreateTextureFormat: the GL did not allocate a 4 x 3 GL_R32UI "
            "texture: GL_INVALID_VALUE untouched=77 named=1 left=0\n"
            "pendingError=0\n");
}

namespace {

int statusCalls = 0;
PFNGLCHECKFRAMEBUFFERSTATUSPROC realCheckFramebufferStatus = nullptr;
GLenum forcedStatus = 0;  // what the GL is made to answer, or 0 for its own answer
GLenum GLAPIENTRY checkFramebufferStatus(GLenum target) {
  ++statusCalls;
  return forcedStatus != 0 ? forcedStatus : realCheckFramebufferStatus(target);
}

}  // namespace

// Whether a format can be rendered to is asked once per format per context: a format the context
// cannot render to is refused with the framebuffer's reason at its first texture and, without
// asking again, at the next; one it can render to is not asked again either; another format is
// asked of itself; a new context asks again. The GL's answer is watched, and made "unsupported",
// through GLEW's pointer, as llvmpipe renders to every format.
TEST(Formats, AFormatTheContextCannotRenderToIsRefusedAndAskedOncePerContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    for (int context = 0; context < 2; ++context) {
      bringUpWithGlInit();
      realCheckFramebufferStatus = __glewCheckFramebufferStatus;
      __glewCheckFramebufferStatus = checkFramebufferStatus;
      statusCalls = 0;
      forcedStatus = 0;
      GLuint first = 0, second = 0;
      facts.add("R32F", gpgpuCreateTextureFormat(4, 4, GL_R32F, &first),
                gpgpuCreateTextureFormat(4, 4, GL_R32F, &second));
      facts.add("asked", statusCalls);
      gpgpuDeleteTexture(first);
      gpgpuDeleteTexture(second);
      forcedStatus = GL_FRAMEBUFFER_UNSUPPORTED;
      statusCalls = 0;
      GLuint texture = 77;
      facts.add("R16F", told(gpgpuCreateTextureFormat(4, 4, GL_R16F, &texture)));
      facts.add("again", told(gpgpuCreateTextureFormat(8, 2, GL_R16F, &texture)), " ", texture);
      facts.add("asked", statusCalls);
      facts.add("RG8", told(gpgpuCreateTextureFormat(4, 4, GL_RG8, &texture)));
      facts.add("asked", statusCalls);
      facts.add("RGBA32F by gpgpuCreateTexture", told(gpgpuCreateTexture(4, 4, &texture)));
      facts.add("asked", statusCalls);
      GLint textures = 0;
      for (GLuint name = 1; name < 64; ++name) textures += glIsTexture(name);
      facts.add("textures", textures);  // yTexID and the last one
      facts.add("pendingError", glGetError());
      glDeInit();
    }
    return 0;
  });
  const std::string once =
      "R32F=11\nasked=1\n"
      "R16F=0 gpgpuCreateTextureFormat: this context cannot render to GL_R16F: Unsupported "
      "framebuffer format\n"
      "again=0 gpgpuCreateTextureFormat: this context cannot render to GL_R16F: Unsupported "
      "framebuffer format 77\n"
      "asked=1\n"
      "RG8=0 gpgpuCreateTextureFormat: this context cannot render to GL_RG8: Unsupported "
      "framebuffer format\n"
      "asked=2\n"
      "RGBA32F by gpgpuCreateTexture=1 (null)\nasked=2\ntextures=2\npendingError=0\n";
  EXPECT_EQ(r.facts, once + once);
  EXPECT_EQ(r.out + r.err, "");
}
