// Sorts of every key format against a CPU model of numpy's np.sort(kind='stable') and
// np.argsort(kind='stable'): random and adversarial keys (all equal, sorted, reversed, NaNs of
// either sign and payload, infinities, -0.0 beside 0.0, subnormals, integer extremes), sizes 1,
// odd, not powers of two and of many chunks, rectangles at the textures' edges, texels outside
// them unchanged; with no values, with the indices (an argsort), and with values of other formats;
// the host's storage buffer bindings put back; every refusal. On llvmpipe the plain program takes
// the compute path (GL 4.5) and .oldgl the fragment path; softpipe's GL 3.3 takes the fragment
// path too. The results must be the same texels on both, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "kernel_host.h"

using gpgpu_test::ChildResult;
using gpgpu_test::download;
using gpgpu_test::elementsOf;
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

// A half's value, for the CPU's order; NaN for every NaN.
double halfValue(uint32_t half) {
  const uint32_t exponent = (half >> 10) & 0x1fu, mantissa = half & 0x3ffu;
  double v = exponent == 31  ? (mantissa != 0 ? NAN : INFINITY)
             : exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                             : std::ldexp(static_cast<double>(mantissa | 0x400u), exponent - 25);
  return (half & 0x8000u) ? -v : v;
}

// The value numpy orders element bits of a key format by.
double valueOf(const gpgpuFormatInfo& f, uint32_t bits) {
  switch (f.kind) {
    case GPGPU_KIND_INT: return static_cast<int32_t>(bits);
    case GPGPU_KIND_UINT: return bits;
    case GPGPU_KIND_NORMALISED: return bits;
    default: {
      if (f.elementBytes == 2) return halfValue(bits);
      float v;
      std::memcpy(&v, &bits, 4);
      return v;
    }
  }
}

// numpy's order: NaN after everything, ties (-0.0 and 0.0 among them) equal.
bool before(const gpgpuFormatInfo& f, uint32_t a, uint32_t b) {
  const double va = valueOf(f, a), vb = valueOf(f, b);
  if (std::isnan(va) || std::isnan(vb)) return !std::isnan(va) && std::isnan(vb);
  return va < vb;
}

// The keys a sort is tried on.
enum class Data { random, few, allEqual, sorted, reversed, special };
const char* const dataNames[] = {"random", "few", "all equal", "sorted", "reversed", "special"};

// The adversarial keys of each format: for floats, NaNs of either sign and of other payloads,
// infinities, -0.0 and 0.0, the extremes, subnormals; for integers, their extremes.
const std::vector<uint32_t>& specials(const gpgpuFormatInfo& f) {
  static const std::vector<uint32_t> floats = {
      0x7fc00000u, 0x80000000u, 0x00000000u, 0x7f800000u, 0xff800000u, 0xffc00001u, 0x7f800001u,
      0x7f7fffffu, 0xff7fffffu, 0x00000001u, 0x80000001u, 0x00800000u, 0x3f800000u, 0xbf800000u};
  static const std::vector<uint32_t> halves = {0x7e00u, 0x8000u, 0x0000u, 0x7c00u, 0xfc00u,
                                               0xfe01u, 0x7c01u, 0x7bffu, 0xfbffu, 0x0001u,
                                               0x8001u, 0x0400u, 0x3c00u, 0xbc00u};
  static const std::vector<uint32_t> ints = {0x80000000u, 0x7fffffffu, 0u, 0xffffffffu, 1u,
                                             0x80000001u, 0x7ffffffeu};
  static const std::vector<uint32_t> uints = {0u, 0xffffffffu, 1u, 0x80000000u, 0x7fffffffu,
                                              0xfffffffeu};
  static const std::vector<uint32_t> bytes = {0u, 255u, 1u, 128u, 127u};
  if (f.kind == GPGPU_KIND_FLOAT) return f.elementBytes == 2 ? halves : floats;
  return f.kind == GPGPU_KIND_INT ? ints : f.kind == GPGPU_KIND_UINT ? uints : bytes;
}

// Bits of key i of count under data.
uint32_t keyBits(const gpgpuFormatInfo& f, Data data, size_t i, size_t count,
                 std::mt19937& random) {
  const std::vector<uint32_t>& table = specials(f);
  const uint32_t mask = f.elementBytes == 4 ? 0xffffffffu : f.elementBytes == 2 ? 0xffffu : 0xffu;
  const bool floats = f.kind == GPGPU_KIND_FLOAT;
  switch (data) {
    case Data::random: return random() & mask;  // floats' bits: every class of value, NaNs too
    case Data::few: return table[random() % 3];  // ties everywhere, so that stability shows
    case Data::allEqual: return table[4];
    case Data::special: return table[random() % table.size()];
    default: break;
  }
  const size_t rank = data == Data::sorted ? i : count - 1 - i;
  if (!floats) {
    if (f.kind == GPGPU_KIND_NORMALISED) return static_cast<uint32_t>(rank * 255 / std::max<size_t>(count - 1, 1));
    const int64_t v = static_cast<int64_t>(rank) * 7 - (f.kind == GPGPU_KIND_INT ? 3000 : 0);
    return static_cast<uint32_t>(v);
  }
  // Values that half and float both hold exactly, from -8 by quarters.
  const float v = static_cast<float>(rank % 4000) * 0.25f - 8.0f;
  uint32_t b;
  std::memcpy(&b, &v, 4);
  if (f.elementBytes == 4) return b;
  const int exponent = static_cast<int>((b >> 23) & 0xffu);
  if (exponent == 0) return (b >> 16) & 0x8000u;
  return ((b >> 16) & 0x8000u) | static_cast<uint32_t>(exponent - 112) << 10 | ((b & 0x7fffffu) >> 13);
}

struct Shape {
  int width, height;
  Rect rect;
};

// Sizes 1, odd, not powers of two and powers of two; rectangles at every edge of a texture; a
// few chunks of the radix sort (of at least 1024 keys) with a short last one; a texture as wide as
// a GL's least GL_MAX_TEXTURE_SIZE in its row.
const Shape shapes[] = {
    {1, 1, {0, 0, 1, 1}},         {7, 5, {2, 1, 5, 4}},      {33, 17, {0, 0, 33, 17}},
    {64, 64, {0, 0, 64, 64}},     {40, 30, {0, 13, 29, 17}}, {1, 300, {0, 1, 1, 299}},
    {257, 3, {1, 0, 256, 3}},     {70, 60, {3, 2, 67, 53}},  {2048, 2, {0, 0, 2048, 2}},
};

// The places of the rectangle's texels in its texture, in the sequence's order.
std::vector<size_t> placesOf(const Shape& shape) {
  std::vector<size_t> places;
  const Rect& q = shape.rect;
  for (int i = 0; i < q.width * q.height; ++i) {
    places.push_back(static_cast<size_t>(q.y + i / q.width) * shape.width + q.x + i % q.width);
  }
  return places;
}

// What a sorted key's bits come back as: a half's signalling NaN quiet, as Mesa's conversion of a
// shader's float output to half makes it (on either path the key goes through a float), every
// other key as it was.
uint32_t writtenBack(const gpgpuFormatInfo& f, uint32_t bits) {
  const bool halfNaN = f.kind == GPGPU_KIND_FLOAT && f.elementBytes == 2 &&
                       (bits & 0x7c00u) == 0x7c00u && (bits & 0x3ffu) != 0;
  return halfNaN ? bits | 0x200u : bits;
}

// The CPU's np.argsort(kind='stable') of the rectangle: the places in sorted order.
std::vector<size_t> stableOrder(const Texels& keys, const std::vector<size_t>& places) {
  std::vector<size_t> order = places;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return before(*keys.format, keys.bits(a), keys.bits(b));
  });
  return order;
}

// The texels of before with the rectangle's (places) in the order given, each of channels
// elements.
std::vector<uint32_t> permuted(const std::vector<uint32_t>& bits, const std::vector<size_t>& places,
                               const std::vector<size_t>& order, int channels) {
  std::vector<uint32_t> result = bits;
  for (size_t i = 0; i < places.size(); ++i) {
    for (int c = 0; c < channels; ++c) {
      result[places[i] * channels + c] = bits[order[i] * channels + c];
    }
  }
  return result;
}

// What moves with the keys in a case: nothing, each texel's index (an argsort), or texels of
// another format.
enum class Moving { nothing, indices, other };

// Sorts the keys of each shape, under each data, moving what moving says (values of valueFormat
// for other); what went wrong, "" when nothing did.
std::string sortFaults(GLenum keyFormat, Moving moving, GLenum valueFormat, uint32_t seed) {
  const gpgpuFormatInfo& f = formatRow(keyFormat);
  const gpgpuFormatInfo& vf = formatRow(moving == Moving::other ? valueFormat : GL_R32UI);
  std::mt19937 random(seed);
  std::string wrong;
  int round = 0;
  for (const Shape& shape : shapes) {
    for (int repeat = 0; repeat < 2; ++repeat) {
      const Data data = static_cast<Data>(round++ % 6);
      const size_t count = static_cast<size_t>(shape.width) * shape.height;
      Texels keys = Texels::zeros(f, shape.width, shape.height);
      for (size_t i = 0; i < count; ++i) keys.setBits(i, keyBits(f, data, i, count, random));
      Texels values = Texels::zeros(vf, shape.width, shape.height);
      const uint32_t valueMask = vf.elementBytes == 4 ? 0xffffffffu : vf.elementBytes == 2 ? 0xffffu : 0xffu;
      for (size_t i = 0; i < values.elements(); ++i) {
        // Indices; or values whose every texel differs, none a NaN a GL might change (halves and
        // floats of exponent 0x40 or 0x7e, so finite), so that a texel out of place shows.
        uint32_t b = moving == Moving::indices ? static_cast<uint32_t>(i) : (random() & valueMask);
        if (moving == Moving::other && vf.kind == GPGPU_KIND_FLOAT) {
          b = vf.elementBytes == 2 ? (b & 0x83ffu) | 0x4000u : (b & 0x807fffffu) | 0x3f000000u;
        }
        values.setBits(i, b);
      }
      const GLuint keyName = upload(keys);
      const GLuint valueName = moving == Moving::nothing ? 0 : upload(values);
      const std::vector<size_t> places = placesOf(shape);
      const std::vector<size_t> order = stableOrder(keys, places);
      const Rect& q = shape.rect;
      if (!gpgpuSort(keyName, q.x, q.y, q.width, q.height, valueName)) {
        wrong += str(" ", lastError());
      } else {
        std::vector<uint32_t> wantKeys = permuted(elementsOf(keys), places, order, 1);
        for (size_t place : places) wantKeys[place] = writtenBack(f, wantKeys[place]);
        const bool keysRight =
            elementsOf(download(keyName, f, shape.width, shape.height)) == wantKeys;
        const bool valuesRight =
            moving == Moving::nothing ||
            elementsOf(download(valueName, vf, shape.width, shape.height)) ==
                permuted(elementsOf(values), places, order, vf.channels);
        if (!keysRight || !valuesRight) {
          wrong += str(" [", dataNames[static_cast<int>(data)], " ", shape.width, "x",
                       shape.height, "]", keysRight ? "" : " keys", valuesRight ? "" : " values");
        }
      }
      gpgpuDeleteTexture(keyName);
      if (valueName != 0) gpgpuDeleteTexture(valueName);
    }
  }
  return wrong.empty() ? "ok" : wrong;
}

const GLenum keyFormats[] = {GL_R32F, GL_R16F, GL_R32I, GL_R32UI, GL_R8};

std::string everyKeyFormatOk() {
  std::string expected;
  for (GLenum format : keyFormats) expected += str(formatRow(format).name, "=ok\n");
  return expected + "pendingError=0\n";
}

// text with "keys N" and "values N" of each name N given written with its letter instead: the
// names a context hands out depend on what was made before.
std::string lettered(std::string text, std::initializer_list<std::pair<GLuint, const char*>> names) {
  for (const auto& [name, letter] : names) {
    for (const char* role : {"keys ", "values ", "texture "}) {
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

}  // namespace

// The keys alone: what the texels are written back from differs from a sort with values (a
// float's own bits move with its key, an integer comes back from its key), and -0.0 and 0.0, or
// NaNs of other payloads, must keep their order among their equals.
TEST(Sort, KeysAloneAreNumpysStableSort) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (GLenum format : keyFormats) {
      facts.add(formatRow(format).name, sortFaults(format, Moving::nothing, 0, 5));
    }
  });
  EXPECT_EQ(r.facts, everyKeyFormatOk());
}

// The indices moved along are np.argsort(kind='stable'), and the keys np.sort.
TEST(Sort, IndicesMovedAlongAreNumpysStableArgsort) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (GLenum format : keyFormats) {
      facts.add(formatRow(format).name, sortFaults(format, Moving::indices, 0, 6));
    }
  });
  EXPECT_EQ(r.facts, everyKeyFormatOk());
}

// Values of other formats, of one to four channels, move as whole texels.
TEST(Sort, ValuesOfEveryKindMoveAsWholeTexels) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const std::pair<GLenum, GLenum> cases[] = {{GL_R32F, GL_RGBA32F},  {GL_R32UI, GL_RGBA8},
                                               {GL_R16F, GL_RG32I},    {GL_R8, GL_RGBA16F},
                                               {GL_R32I, GL_R32F}};
    for (const auto& [keys, values] : cases) {
      facts.add(str(formatRow(keys).name, "+", formatRow(values).name),
                sortFaults(keys, Moving::other, values, 7));
    }
  });
  EXPECT_EQ(r.facts,
            "GL_R32F+GL_RGBA32F=ok\nGL_R32UI+GL_RGBA8=ok\nGL_R16F+GL_RG32I=ok\n"
            "GL_R8+GL_RGBA16F=ok\nGL_R32I+GL_R32F=ok\npendingError=0\n");
}

// The keys given as their own values are sorted keys: a path that wrote the keys before it copied
// the values (the compute path's last pass writes the keys' texels) would gather sorted keys in
// the sorted order again.
TEST(Sort, KeysThatAreTheirOwnValuesAreSorted) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (GLenum format : {GL_R32I, GL_R32F}) {
      std::vector<uint32_t> bits(7 * 5);
      for (size_t i = 0; i < bits.size(); ++i) {
        const float f = static_cast<float>((i * 17) % 11) - 5.0f;
        int32_t v = static_cast<int32_t>((i * 17) % 11) - 5;
        if (format == GL_R32F) std::memcpy(&v, &f, 4);
        bits[i] = static_cast<uint32_t>(v);
      }
      GLuint k = 0;
      gpgpuCreateTextureFormat(7, 5, format, &k);
      gpgpuUploadBytes(k, 0, 0, 7, 5, bits.data(), bits.size() * 4);
      facts.add("sort", told(gpgpuSort(k, 0, 0, 7, 5, k)));
      Texels keys = Texels::zeros(formatRow(format), 7, 5);
      for (size_t i = 0; i < bits.size(); ++i) keys.setBits(i, bits[i]);
      std::vector<size_t> places(bits.size());
      for (size_t i = 0; i < places.size(); ++i) places[i] = i;
      facts.add("sorted", elementsOf(download(k, formatRow(format), 7, 5)) ==
                              permuted(bits, places, stableOrder(keys, places), 1));
      gpgpuDeleteTexture(k);
    }
  });
  EXPECT_EQ(r.facts, "sort=1 (null)\nsorted=1\nsort=1 (null)\nsorted=1\npendingError=0\n");
}

// More keys than the radix sort's most chunks hold at their least size, so that its chunks are
// longer; and a sort's buffers grown in one context after a smaller sort. Where the GL takes the
// fragment path, whose network has nothing that depends on the size, the second is smaller, so
// that softpipe is not kept at it for minutes.
TEST(Sort, ManyKeysAfterFewAreSorted) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    std::mt19937 random(8);
    const std::pair<int, int> many = GLEW_VERSION_4_3 ? std::pair{1100, 1000} : std::pair{110, 100};
    for (const auto& [w, h] : {std::pair{3, 3}, many}) {
      std::vector<uint32_t> keys(static_cast<size_t>(w) * h), index(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        keys[i] = random() % 100000;
        index[i] = static_cast<uint32_t>(i);
      }
      GLuint k = 0, v = 0;
      gpgpuCreateTextureFormat(w, h, GL_R32UI, &k);
      gpgpuCreateTextureFormat(w, h, GL_R32UI, &v);
      gpgpuUploadBytes(k, 0, 0, w, h, keys.data(), keys.size() * 4);
      gpgpuUploadBytes(v, 0, 0, w, h, index.data(), index.size() * 4);
      facts.add("sort", told(gpgpuSort(k, 0, 0, w, h, v)));
      std::vector<uint32_t> order(index);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
      std::vector<uint32_t> gotKeys(keys.size()), gotIndex(keys.size());
      gpgpuDownloadBytes(k, 0, 0, w, h, gotKeys.data(), gotKeys.size() * 4);
      gpgpuDownloadBytes(v, 0, 0, w, h, gotIndex.data(), gotIndex.size() * 4);
      bool keysRight = true;
      for (size_t i = 0; i < keys.size(); ++i) keysRight = keysRight && gotKeys[i] == keys[order[i]];
      facts.add("keys", keysRight);
      facts.add("indices", gotIndex == order);
      gpgpuDeleteTexture(k);
      gpgpuDeleteTexture(v);
    }
  });
  EXPECT_EQ(r.facts,
            "sort=1 (null)\nkeys=1\nindices=1\nsort=1 (null)\nkeys=1\nindices=1\n"
            "pendingError=0\n");
}

// The host's shader storage buffers, bound at the points the radix sort uses and in general, and
// the textures at its image units, are bound there again after a sort with values (where the GL
// has neither, there is nothing to bind).
TEST(Sort, TheHostsBindingsComeBack) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    const bool storage = GLEW_VERSION_4_3;
    GLuint buffers[7] = {};
    if (storage) {
      glGenBuffers(7, buffers);
      for (GLuint b : buffers) {
        glBindBuffer(GL_SHADER_STORAGE_BUFFER, b);
        glBufferData(GL_SHADER_STORAGE_BUFFER, 256, nullptr, GL_STATIC_DRAW);
      }
      for (GLuint i = 0; i < 6; ++i) {
        if (i % 2) {
          glBindBufferRange(GL_SHADER_STORAGE_BUFFER, i, buffers[i], 64, 128);
        } else {
          glBindBufferBase(GL_SHADER_STORAGE_BUFFER, i, buffers[i]);
        }
      }
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffers[6]);
    }
    GLuint k = 0, v = 0, image = 0;
    gpgpuCreateTextureFormat(40, 40, GL_R32F, &k);
    gpgpuCreateTextureFormat(40, 40, GL_RGBA8, &v);
    gpgpuCreateTextureFormat(4, 4, GL_RGBA8, &image);
    const GLenum accesses[] = {GL_READ_ONLY, GL_WRITE_ONLY, GL_READ_WRITE};
    for (GLuint unit = 0; storage && unit < 5; ++unit) {
      glBindImageTexture(unit, unit == 2 ? 0 : image, 0, GL_FALSE, 0, accesses[unit % 3],
                         unit % 2 ? GL_RGBA8 : GL_R32UI);
    }
    // And what every call leaves as it found it: the active unit and its texture, the
    // framebuffers, the program, the pixel buffers, the viewport.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, image);
    glViewport(1, 2, 3, 4);
    const std::string before = gpgpu_test::hostBindings();
    facts.add("sort", told(gpgpuSort(k, 0, 0, 40, 40, v)));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    facts.add("host", gpgpu_test::hostBindings() == before && viewport[0] == 1 &&
                          viewport[1] == 2 && viewport[2] == 3 && viewport[3] == 4);
    glActiveTexture(GL_TEXTURE0);
    std::string wrong;
    for (GLuint unit = 0; storage && unit < 5; ++unit) {
      GLint name = 0, access = 0, format = 0;
      glGetIntegeri_v(GL_IMAGE_BINDING_NAME, unit, &name);
      glGetIntegeri_v(GL_IMAGE_BINDING_ACCESS, unit, &access);
      glGetIntegeri_v(GL_IMAGE_BINDING_FORMAT, unit, &format);
      if (static_cast<GLuint>(name) != (unit == 2 ? 0 : image) ||
          static_cast<GLenum>(access) != accesses[unit % 3] ||
          static_cast<GLenum>(format) != (unit % 2 ? GL_RGBA8 : GL_R32UI)) {
        wrong += str(" image unit ", unit, ": ", name, " ", access, " ", format);
      }
    }
    for (GLuint i = 0; storage && i < 6; ++i) {
      GLint bound = 0;
      GLint64 start = 0, size = 0;
      glGetIntegeri_v(GL_SHADER_STORAGE_BUFFER_BINDING, i, &bound);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_START, i, &start);
      glGetInteger64i_v(GL_SHADER_STORAGE_BUFFER_SIZE, i, &size);
      if (static_cast<GLuint>(bound) != buffers[i] || start != (i % 2 ? 64 : 0) ||
          size != (i % 2 ? 128 : 0)) {
        wrong += str(" ", i, ": ", bound, " from ", start, " size ", size);
      }
    }
    GLint general = 0;
    if (storage) glGetIntegerv(GL_SHADER_STORAGE_BUFFER_BINDING, &general);
    if (static_cast<GLuint>(general) != buffers[6]) wrong += str(" general: ", general);
    facts.add("bindings", wrong.empty() ? "kept" : wrong);
  });
  EXPECT_EQ(r.facts, "sort=1 (null)\nhost=1\nbindings=kept\npendingError=0\n");
}

// Every refusal, each named, the keys unchanged.
TEST(Sort, RefusalsNameWhatIsWrong) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    GLuint k = 0, small = 0, f = 0;
    gpgpuCreateTextureFormat(4, 4, GL_RG32F, &k);
    gpgpuCreateTextureFormat(2, 2, GL_R32F, &small);
    gpgpuCreateTextureFormat(4, 4, GL_R32F, &f);
    const std::vector<float> marker = {5, 3, 1, 4, 2, 6, 7, 0, 9, 8, 10, 11, 15, 14, 13, 12};
    gpgpuUploadBytes(f, 0, 0, 4, 4, marker.data(), marker.size() * 4);
    auto add = [&](const char* what, const std::string& result) {
      facts.add(what, lettered(result, {{f, "F"}, {k, "K"}, {small, "S"}}));
    };
    add("format", told(gpgpuSort(k, 0, 0, 4, 4, 0)));
    add("values", told(gpgpuSort(f, 0, 0, 4, 4, small)));
    add("rect", told(gpgpuSort(f, 1, 0, 4, 4, 0)));
    add("empty", told(gpgpuSort(f, 0, 0, 4, 0, 0)));
    add("noKeys", told(gpgpuSort(98, 0, 0, 4, 4, 0)));
    add("noValues", told(gpgpuSort(f, 0, 0, 4, 4, 99)));
    std::vector<float> got(16);
    gpgpuDownloadBytes(f, 0, 0, 4, 4, got.data(), got.size() * 4);
    facts.add("untouched", got == marker);
  });
  EXPECT_EQ(r.facts,
            "format=0 gpgpuSort: keys K is GL_RG32F, and sorts take one-channel keys: GL_R32F, "
            "GL_R16F, GL_R32I, GL_R32UI or GL_R8\n"
            "values=0 gpgpuSort: the rectangle 4 x 4 at (0, 0) is not inside texture S, 2 x 2\n"
            "rect=0 gpgpuSort: the rectangle 4 x 4 at (1, 0) is not inside texture F, 4 x 4\n"
            "empty=0 gpgpuSort: the rectangle's size 4 x 0 is empty; width and height are at "
            "least 1\n"
            "noKeys=0 gpgpuSort: texture 98 is no texture (never made, or deleted)\n"
            "noValues=0 gpgpuSort: values 99 is no texture (never made, or deleted)\n"
            "untouched=1\n"
            "pendingError=0\n");
}
