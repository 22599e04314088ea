// Elementwise kernels: made from declarations and statements, every texel type read from every
// format of its kind, one to four outputs, uniforms, the texel's position, the GLSL 1.10 path,
// every refusal with its declaration quoted, a compiler's line numbers made the operation's own,
// and the shader kept per context so that a second make compiles nothing.

#include "child.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using gpgpu_test::allFormats;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::texture;
using gpgpu_test::told;

namespace {

constexpr int width = 5, height = 3;

// Bytes of a texture of format whose every channel holds a value its format keeps exactly and
// that differs from its neighbours': small integers for floats, halves and ints, any byte for
// uint8.
std::vector<unsigned char> exactTexels(const gpgpuFormatInfo& format) {
  const size_t count = static_cast<size_t>(format.channels) * width * height;
  std::vector<unsigned char> bytes(count * static_cast<size_t>(format.elementBytes));
  for (size_t k = 0; k < count; ++k) {
    unsigned char* at = bytes.data() + k * static_cast<size_t>(format.elementBytes);
    const int value = static_cast<int>(k % 61) - 30;
    if (format.elementBytes == 1) {
      *at = static_cast<unsigned char>(k * 37 + 11);
    } else if (format.elementBytes == 2) {
      // A half's bits for value: small integers are exact in the half's 11-bit significand.
      const float f = static_cast<float>(value);
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      const uint16_t half = value == 0 ? 0
                                       : static_cast<uint16_t>(((bits >> 16) & 0x8000u) |
                                                               ((((bits >> 23) & 0xffu) - 112u) << 10) |
                                                               ((bits >> 13) & 0x3ffu));
      std::memcpy(at, &half, sizeof half);
    } else if (format.kind == GPGPU_KIND_FLOAT) {
      const float f = static_cast<float>(value) * 0.5f;
      std::memcpy(at, &f, sizeof f);
    } else {
      const int32_t v = format.kind == GPGPU_KIND_UINT ? static_cast<int32_t>(k * 100003u + 7u)
                                                       : value * 1000;
      std::memcpy(at, &v, sizeof v);
    }
  }
  return bytes;
}

GLuint formatTexture(const gpgpuFormatInfo& format, const std::vector<unsigned char>& bytes) {
  GLuint name = 0;
  gpgpuCreateTextureFormat(width, height, format.internalFormat, &name);
  if (!bytes.empty()) gpgpuUploadBytes(name, 0, 0, width, height, bytes.data(), bytes.size());
  return name;
}

const char* const floatTypes[] = {"float", "vec2", "vec4"};
const char* const intTypes[] = {"int", "ivec2", "ivec4"};
const char* const uintTypes[] = {"uint", "uvec2", "uvec4"};

const char* const* typesOf(int kind) {
  return kind == GPGPU_KIND_INT ? intTypes : kind == GPGPU_KIND_UINT ? uintTypes : floatTypes;
}

// Floats whose products by the test's uniforms and sums are exact whether or not the GL fuses a
// multiply and an add.
std::vector<float> dyadic(int w, int h, float scale) {
  std::vector<float> texels(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t k = 0; k < texels.size(); ++k) {
    texels[k] = scale * (static_cast<float>(k % 1021) - 30.0f) * 0.25f;
  }
  return texels;
}

int componentsOf(int row) { return row == 0 ? 1 : row == 1 ? 2 : 4; }

}  // namespace

// Each texel type read from each format of its kind and written back to a texture of that format:
// the channels the type has come through exact, the others are zeros. A wrong swizzle, sampler
// kind or widening of the output shows as a channel out of place.
TEST(Elementwise, EveryTexelTypeReadsEveryFormatOfItsKind) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    for (const gpgpuFormatInfo* format : allFormats()) {
      for (int row = 0; row < 3; ++row) {
        const std::string type = typesOf(format->kind)[row];
        gpgpuKernel* kernel =
            gpgpuCreateElementwise((type + " x").c_str(), (type + " z").c_str(), "z = x");
        const std::vector<unsigned char> in = exactTexels(*format);
        const GLuint input = formatTexture(*format, in), output = formatTexture(*format, {});
        gpgpuSetTexture(kernel, "x", input);
        const int ran = gpgpuRun(kernel, &output, 1);
        std::vector<unsigned char> out(in.size(), 0xee);
        gpgpuDownloadBytes(output, 0, 0, width, height, out.data(), out.size());
        std::vector<unsigned char> expected(in.size(), 0);
        const size_t element = static_cast<size_t>(format->elementBytes);
        for (size_t k = 0; k * element < in.size(); ++k) {
          if (static_cast<int>(k % static_cast<size_t>(format->channels)) < componentsOf(row)) {
            std::memcpy(&expected[k * element], &in[k * element], element);
          }
        }
        facts.add(str(format->name, " ", type), told(ran), " ", out == expected ? "exact" : "differs");
        gpgpuDestroyKernel(kernel);
        gpgpuDeleteTexture(input);
        gpgpuDeleteTexture(output);
      }
    }
  });
  std::string expected;
  for (const gpgpuFormatInfo* format : allFormats()) {
    for (int row = 0; row < 3; ++row) {
      expected += str(format->name, " ", typesOf(format->kind)[row], "=1 (null) exact\n");
    }
  }
  EXPECT_EQ(result.facts, expected + "pendingError=0\n");
}

// One to four outputs of mixed kinds, each written from the inputs and uniforms, at the locations
// of the order they are declared in; i is the texel's position.
TEST(Elementwise, OneToFourOutputsInTheirOrderWithUniformsAndPosition) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    const char* const declared[] = {"vec4 a", "vec4 a, ivec2 b", "vec4 a, ivec2 b, float c",
                                    "vec4 a, ivec2 b, float c, uvec4 d"};
    const char* const operations[] = {
        "a = s * x + y",
        "a = s * x + y; b = i * n",
        "a = s * x + y; b = i * n; c = x.w",
        "a = s * x + y; b = i * n; c = x.w;\n d = uvec4(u, uint(i.x), uint(i.y), 7u)"};
    const std::vector<float> x = dyadic(width, height, 1.0f),
                             y = dyadic(width, height, 0.5f);
    for (int count = 1; count <= 4; ++count) {
      gpgpuKernel* kernel = gpgpuCreateElementwise("vec4 x, vec4 y, uniform float s, uniform int n, "
                                                   "uniform uint u",
                                                   declared[count - 1], operations[count - 1]);
      facts.add(str("made ", count), kernel != nullptr, " ", lastError());
      const GLuint inputs[2] = {texture(width, height, x), texture(width, height, y)};
      GLuint outputs[4] = {texture(width, height, {})};
      gpgpuCreateTextureFormat(width, height, GL_RG32I, &outputs[1]);
      gpgpuCreateTextureFormat(width, height, GL_R32F, &outputs[2]);
      gpgpuCreateTextureFormat(width, height, GL_RGBA32UI, &outputs[3]);
      gpgpuSetTexture(kernel, "x", inputs[0]);
      gpgpuSetTexture(kernel, "y", inputs[1]);
      const float s = 2.5f;
      gpgpuSetFloats(kernel, "s", 1, &s);
      const int n = -3, u = 41;
      if (count >= 2) gpgpuSetInts(kernel, "n", 1, &n);
      if (count >= 4) gpgpuSetInts(kernel, "u", 1, &u);
      facts.add(str("ran ", count), told(gpgpuRun(kernel, outputs, count)));
      std::vector<float> a(x.size());
      gpgpuDownload(outputs[0], 0, 0, width, height, a.data(), a.size());
      bool right = true;
      for (size_t k = 0; k < a.size(); ++k) right = right && a[k] == s * x[k] + y[k];
      if (count >= 2) {
        std::vector<int32_t> b(2 * width * height);
        gpgpuDownloadBytes(outputs[1], 0, 0, width, height, b.data(), b.size() * 4);
        for (int t = 0; t < width * height; ++t) {
          right = right && b[2 * t] == (t % width) * n && b[2 * t + 1] == (t / width) * n;
        }
      }
      if (count >= 3) {
        std::vector<float> c(width * height);
        gpgpuDownloadBytes(outputs[2], 0, 0, width, height, c.data(), c.size() * 4);
        for (int t = 0; t < width * height; ++t) right = right && c[t] == x[4 * t + 3];
      }
      if (count >= 4) {
        std::vector<uint32_t> d(4 * width * height);
        gpgpuDownloadBytes(outputs[3], 0, 0, width, height, d.data(), d.size() * 4);
        for (int t = 0; t < width * height; ++t) {
          right = right && d[4 * t] == 41u && d[4 * t + 1] == static_cast<uint32_t>(t % width) &&
                  d[4 * t + 2] == static_cast<uint32_t>(t / width) && d[4 * t + 3] == 7u;
        }
      }
      facts.add(str("values ", count), right ? "right" : "wrong");
      gpgpuDestroyKernel(kernel);
    }
  });
  std::string expected;
  for (int count = 1; count <= 4; ++count) {
    expected += str("made ", count, "=1 (null)\nran ", count, "=1 (null)\nvalues ", count, "=right\n");
  }
  EXPECT_EQ(result.facts, expected + "pendingError=0\n");
}

// Uniforms of every type the layer sets but samplers, each declared and read by the operation,
// set through gpgpuSetFloats() or gpgpuSetInts() under its name: the declaration is the GLSL the
// uniform table names.
TEST(Elementwise, UniformsOfEveryTypeAreSetByName) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    int count = 0;
    const gpgpuUniformTypeInfo* table = gpgpuUniformTypeTable(&count);
    for (int t = 0; t < count; ++t) {
      const gpgpuUniformTypeInfo& type = table[t];
      if (type.sentAs == 's') continue;
      // The first component, whatever the type's shape: a matrix's first column's first row.
      const std::string name = type.name;
      const bool matrix = name.compare(0, 3, "mat") == 0 || name.compare(0, 4, "dmat") == 0;
      const bool scalar = type.components == 1;
      const std::string first = matrix ? "w[0][0]" : scalar ? "w" : "w.x";
      gpgpuKernel* kernel = gpgpuCreateElementwise(("uniform " + name + " w").c_str(), "float z",
                                                   ("z = float(" + first + ")").c_str());
      const GLuint output = texture(width, height, {});
      int set = 0;
      if (type.sentAs == 'f') {
        std::vector<float> values(static_cast<size_t>(type.components), 0.0f);
        values[0] = 3.0f;
        set = gpgpuSetFloats(kernel, "w", type.components, values.data());
      } else {
        std::vector<int> values(static_cast<size_t>(type.components), 0);
        values[0] = 3;
        set = gpgpuSetInts(kernel, "w", type.components, values.data());
      }
      const int ran = gpgpuRun(kernel, &output, 1);
      float texel[4] = {};
      gpgpuDownload(output, 2, 1, 1, 1, texel, 4);
      facts.add(type.name, kernel != nullptr, set, ran, " ", texel[0], " ", lastError());
      gpgpuDestroyKernel(kernel);
      gpgpuDeleteTexture(output);
    }
  });
  std::string expected;
  int count = 0;
  const gpgpuUniformTypeInfo* table = gpgpuUniformTypeTable(&count);
  for (int t = 0; t < count; ++t) {
    if (table[t].sentAs == 's') continue;
    // A bool is true, which float() makes 1.
    expected += str(table[t].name, "=111 ", table[t].sentAs == 'b' ? "1" : "3", " (null)\n");
  }
  EXPECT_EQ(result.facts, expected + "pendingError=0\n");
}

// On a GL whose GLSL is 1.10 or 1.20, where texelFetch and out variables are missing, a float
// kernel reads each texel at its centre with texture2D and writes gl_FragData, exactly; an integer
// texture, output or uint uniform is refused with the reason, as that GLSL has none of them.
// (Mesa names no version for 1.10, and writes so on standard error: the layer takes it as 1.10.)
TEST(Elementwise, OldGlslReadsAtTexelCentresAndRefusesIntegers) {
  for (const char* glsl : {"110", "120"}) {
    const ChildResult result = runInChild([glsl](Facts& facts) {
      setenv("MESA_GL_VERSION_OVERRIDE", "2.1", 1);
      setenv("MESA_GLSL_VERSION_OVERRIDE", glsl, 1);
      gpgpu_test::bringUpWithGlInit();
      const std::vector<float> x = dyadic(width, height, 1.0f),
                               y = dyadic(width, height, 0.5f);
      gpgpuKernel* kernel = gpgpuCreateElementwise("vec4 x, vec2 y, uniform float a",
                                                   "vec4 z, float w",
                                                   "z = a * x + vec4(y, y); w = float(i.x + 10 * i.y)");
      const GLuint inputs[2] = {texture(width, height, x), texture(width, height, y)};
      const GLuint outputs[2] = {texture(width, height, {}), texture(width, height, {})};
      gpgpuSetTexture(kernel, "x", inputs[0]);
      gpgpuSetTexture(kernel, "y", inputs[1]);
      const float a = -1.5f;
      gpgpuSetFloats(kernel, "a", 1, &a);
      facts.add("ran", told(gpgpuRun(kernel, outputs, 2)));
      std::vector<float> z(x.size()), w(x.size());
      gpgpuDownload(outputs[0], 0, 0, width, height, z.data(), z.size());
      gpgpuDownload(outputs[1], 0, 0, width, height, w.data(), w.size());
      bool right = true;
      for (size_t k = 0; k < z.size(); ++k) {
        const size_t texel = k / 4;
        right = right && z[k] == a * x[k] + y[4 * texel + (k % 2)];
        if (k % 4 == 0) {
          right = right && w[k] == static_cast<float>(texel % width + 10 * (texel / width));
        }
      }
      facts.add("values", right ? "right" : "wrong");
      static const char* const refused[][2] = {
          {"ivec4 x", "vec4 z"}, {"vec4 x", "uvec2 z"}, {"uniform uint u", "vec4 z"}};
      for (const auto& call : refused) {
        facts.add(call[0], told(gpgpuCreateElementwise(call[0], call[1], "")));
      }
      return 0;
    });
    const std::string version = std::string(glsl) == "110" ? "1.10" : "1.20";
    EXPECT_EQ(result.facts,
              "ran=1 (null)\nvalues=right\n"
              "ivec4 x=0 gpgpuCreateElementwise: declaration 'ivec4 x' needs GLSL 1.30, where "
              "integer textures are read and written and uint types are had, and this GL's GLSL "
              "is " + version + "\n"
              "vec4 x=0 gpgpuCreateElementwise: declaration 'uvec2 z' needs GLSL 1.30, where "
              "integer textures are read and written and uint types are had, and this GL's GLSL "
              "is " + version + "\n"
              "uniform uint u=0 gpgpuCreateElementwise: declaration 'uniform uint u' needs GLSL "
              "1.30, where integer textures are read and written and uint types are had, and this "
              "GL's GLSL is " + version + "\n")
        << result.out << result.err;
  }
}

// Each declaration the layer cannot serve is refused, quoted, before anything is compiled.
TEST(Elementwise, RefusesWhatItCannotServeQuotingTheDeclaration) {
  struct Case {
    const char* inputs;
    const char* outputs;
    const char* error;
  };
  static const Case cases[] = {
      {"vec4 x y", "vec4 z",
       "input declaration 'vec4 x y' is not 'TYPE name' or 'uniform TYPE name'"},
      {"vec4 x,, vec4 y", "vec4 z", "input declaration '' is not 'TYPE name' or 'uniform TYPE name'"},
      {"vec4 2x", "vec4 z", "input declaration 'vec4 2x' is not 'TYPE name' or 'uniform TYPE name'"},
      {"vec4 x", "uniform vec4 z", "output declaration 'uniform vec4 z' is not 'TYPE name'"},
      {"vec3 x", "vec4 z",
       "input declaration 'vec3 x' has a type the layer does not serve; a texel is one of float, "
       "vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4"},
      {"vec4 x", "mat2 z",
       "output declaration 'mat2 z' has a type the layer does not serve; a texel is one of float, "
       "vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4"},
      {"uniform sampler2D s", "vec4 z",
       "input declaration 'uniform sampler2D s' has a type the layer does not serve; a uniform is "
       "of a type gpgpuSetFloats() or gpgpuSetInts() sets (gpgpuUniformTypeTable())"},
      {"vec4 x, uniform float x", "vec4 z",
       "declaration 'uniform float x' uses the name 'x' of 'vec4 x' again"},
      {"vec4 x", "vec4 z, float x", "declaration 'float x' uses the name 'x' of 'vec4 x' again"},
      {"vec4 i", "vec4 z",
       "input declaration 'vec4 i' takes a name of the kernel's own; 'i' is the texel's position, "
       "and names beginning 'gpgpu' or 'gl_' are reserved"},
      {"vec4 x", "vec4 gl_z",
       "output declaration 'vec4 gl_z' takes a name of the kernel's own; 'i' is the texel's "
       "position, and names beginning 'gpgpu' or 'gl_' are reserved"},
      {"vec4 x", " ", "outputs ' ' declares none; a kernel writes at least one"},
  };
  const ChildResult result = glInitScenario([](Facts& facts) {
    for (const Case& c : cases) {
      facts.add(c.inputs, told(gpgpuCreateElementwise(c.inputs, c.outputs, "")));
    }
    facts.add("null", told(gpgpuCreateElementwise("vec4 x", nullptr, "")));
  });
  std::string expected;
  for (const Case& c : cases) {
    expected += str(c.inputs, "=0 gpgpuCreateElementwise: ", c.error, "\n");
  }
  EXPECT_EQ(result.facts,
            expected + "null=0 gpgpuCreateElementwise: outputs is NULL\npendingError=0\n");
}

// A GLSL error in the operation is the compiler's log with the operation's own line numbers: the
// line of the fault, and the last line for a statement left open.
TEST(Elementwise, CompilerErrorsNameTheOperationsOwnLines) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    const char* const operations[] = {"z = x;\nz = x * undeclared;\nz = z + x", "z = x;\nz = (x +"};
    for (const char* operation : operations) {
      gpgpuKernel* kernel = gpgpuCreateElementwise("vec4 x", "vec4 z", operation);
      const std::string log = gpgpuError() == nullptr ? "" : gpgpuError();
      facts.add("made", kernel != nullptr);
      facts.add("line 2", log.find("0:2(") != std::string::npos);
      facts.add("other lines", log.find("0:1(") != std::string::npos ||
                                   log.find("0:3(") != std::string::npos);
    }
  });
  EXPECT_EQ(result.facts,
            "made=0\nline 2=1\nother lines=0\nmade=0\nline 2=1\nother lines=0\npendingError=0\n");
}

namespace {

int compiles = 0;
PFNGLCOMPILESHADERPROC realCompileShader = nullptr;

void GLAPIENTRY countingCompileShader(GLuint shader) {
  ++compiles;
  realCompileShader(shader);
}

}  // namespace

// Making the same kernel again compiles nothing (the GLEW entry point is swapped for one that
// counts), and each kernel made is its own all the same: its inputs and uniforms are not
// another's, though their shader is one. Another operation compiles again.
TEST(Elementwise, SecondMakeCompilesNothingAndEachKernelIsItsOwn) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    realCompileShader = __glewCompileShader;
    __glewCompileShader = countingCompileShader;
    const char* const inputs = "vec4 x, uniform float a";
    gpgpuKernel* first = gpgpuCreateElementwise(inputs, "vec4 z", "z = a * x");
    const int afterFirst = compiles;
    gpgpuKernel* second = gpgpuCreateElementwise(inputs, "vec4 z", "z = a * x");
    facts.add("second make compiles", compiles - afterFirst);
    gpgpuKernel* other = gpgpuCreateElementwise(inputs, "vec4 z", "z = a + x");
    facts.add("another operation compiles", compiles - afterFirst);
    const GLuint x1 = texture(1, 1, {1, 2, 3, 4}), x2 = texture(1, 1, {10, 20, 30, 40});
    const GLuint z1 = texture(1, 1, {}), z2 = texture(1, 1, {});
    const float two = 2.0f, three = 3.0f;
    gpgpuSetTexture(first, "x", x1);
    gpgpuSetFloats(first, "a", 1, &two);
    gpgpuSetTexture(second, "x", x2);
    gpgpuSetFloats(second, "a", 1, &three);
    gpgpuRun(second, &z2, 1);
    gpgpuRun(first, &z1, 1);
    float v1[4] = {}, v2[4] = {};
    gpgpuDownload(z1, 0, 0, 1, 1, v1, 4);
    gpgpuDownload(z2, 0, 0, 1, 1, v2, 4);
    facts.add("first", v1[0], " ", v1[3]);
    facts.add("second", v2[0], " ", v2[3]);
    gpgpuDestroyKernel(first);
    gpgpuDestroyKernel(second);
    gpgpuDestroyKernel(other);
    // The shader outlives the kernels made of it.
    gpgpuKernel* again = gpgpuCreateElementwise(inputs, "vec4 z", "z = a * x");
    facts.add("after the kernels are gone", again != nullptr, " ", compiles - afterFirst);
    gpgpuDestroyKernel(again);
    __glewCompileShader = realCompileShader;
  });
  EXPECT_EQ(result.facts,
            "second make compiles=0\nanother operation compiles=1\nfirst=2 8\nsecond=30 120\n"
            "after the kernels are gone=1 1\npendingError=0\n");
}

// Fused reductions against the CPU for each op and each kind of map: a float dot product (its sum
// within gpgpuReduce()'s bound, here exact as every partial sum is a small integer), an int and a
// uint map, exact, over a rectangle, with i the texel's position in the texture, not in the
// rectangle; and a NaN among a float map's values made the minimum's, as numpy does.
TEST(Elementwise, FusedReductionsOfEachOpAndKind) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    // Wider than two of the first pass's runs of a row, so that the rectangle's rows end in a
    // run of their own, partly outside it.
    constexpr int w = 157, h = 29;
    std::vector<float> xs(4 * w * h), ys(4 * w * h);
    for (size_t k = 0; k < xs.size(); ++k) {
      xs[k] = static_cast<float>(static_cast<int>(k % 13) - 6);
      ys[k] = static_cast<float>(static_cast<int>(k % 7) - 3);
    }
    const GLuint x = texture(w, h, xs), y = texture(w, h, ys);
    struct Case {
      const char* result;
      const char* map;
    };
    static const Case cases[] = {{"float", "dot(x, y)"},
                                 {"ivec2", "ivec2(x.xy * y.zw) + i"},
                                 {"uint", "uint(abs(x.y)) + uint(i.x * 1000 + i.y) + 4000000000u"},
                                 {"vec4", "x * a"}};
    const int rect[4] = {3, 2, 150, 25};
    for (const Case& c : cases) {
      for (int op : {GPGPU_SUM, GPGPU_MIN, GPGPU_MAX}) {
        gpgpuKernel* k =
            gpgpuCreateReduction("vec4 x, vec4 y, uniform float a", c.result, c.map, op);
        gpgpuSetTexture(k, "x", x);
        gpgpuSetTexture(k, "y", y);
        const float a = 0.5f;
        gpgpuSetFloats(k, "a", 1, &a);
        double got[4] = {};
        const int ran = gpgpuRunReduction(k, rect[0], rect[1], rect[2], rect[3], got);
        const std::string result = c.result;
        const int components = result == "float" || result == "uint" ? 1 : result == "ivec2" ? 2 : 4;
        double expected[4] = {};
        bool firstTexel = true;
        for (int ty = rect[1]; ty < rect[1] + rect[3]; ++ty) {
          for (int tx = rect[0]; tx < rect[0] + rect[2]; ++tx) {
            const float* px = &xs[4 * static_cast<size_t>(ty * w + tx)];
            const float* py = &ys[4 * static_cast<size_t>(ty * w + tx)];
            double v[4] = {};
            if (result == "float") {
              v[0] = px[0] * py[0] + px[1] * py[1] + px[2] * py[2] + px[3] * py[3];
            } else if (result == "ivec2") {
              v[0] = static_cast<int>(px[0] * py[2]) + tx;
              v[1] = static_cast<int>(px[1] * py[3]) + ty;
            } else if (result == "uint") {
              v[0] = std::abs(px[1]) + static_cast<double>(tx * 1000 + ty) + 4000000000.0;
            } else {
              for (int ch = 0; ch < 4; ++ch) v[ch] = px[ch] * 0.5;
            }
            for (int ch = 0; ch < components; ++ch) {
              if (firstTexel) {
                expected[ch] = v[ch];
              } else if (op == GPGPU_SUM) {
                expected[ch] += v[ch];
              } else if (op == GPGPU_MIN) {
                expected[ch] = std::min(expected[ch], v[ch]);
              } else {
                expected[ch] = std::max(expected[ch], v[ch]);
              }
            }
            firstTexel = false;
          }
        }
        bool right = true;
        for (int ch = 0; ch < components; ++ch) right = right && got[ch] == expected[ch];
        facts.add(str(c.result, " ", op), told(ran), " ", right ? "right" : "wrong");
        gpgpuDestroyKernel(k);
      }
    }
    // A NaN in the map's values is the minimum's.
    gpgpuKernel* nan = gpgpuCreateReduction("float x", "float",
                                            "i == ivec2(4, 5) ? intBitsToFloat(0x7fc00000) : x", GPGPU_MIN);
    gpgpuSetTexture(nan, "x", x);
    double got = 0.0;
    const int ran = gpgpuRunReduction(nan, 0, 0, w, h, &got);
    facts.add("nan", ran, " ", std::isnan(got));
    gpgpuDestroyKernel(nan);
    // An input may take any name the passes do not reserve, a short one such as p among them,
    // which the generated reads must not shadow with a parameter of their own.
    gpgpuKernel* named = gpgpuCreateReduction("vec4 p", "float", "p.x", GPGPU_SUM);
    gpgpuSetTexture(named, "p", x);
    double sum = 0.0, expected = 0.0;
    for (size_t k = 0; k < xs.size(); k += 4) expected += xs[k];
    const std::string ranNamed = told(gpgpuRunReduction(named, 0, 0, w, h, &sum));
    facts.add("named p", ranNamed, " ", sum == expected);
    gpgpuDestroyKernel(named);
  });
  std::string expected;
  for (const char* type : {"float", "ivec2", "uint", "vec4"}) {
    for (int op : {GPGPU_SUM, GPGPU_MIN, GPGPU_MAX}) expected += str(type, " ", op, "=1 (null) right\n");
  }
  EXPECT_EQ(result.facts, expected + "nan=1 1\nnamed p=1 (null) 1\npendingError=0\n");
}

// What a fused reduction refuses, in its words.
TEST(Elementwise, ReductionRefusals) {
  const ChildResult result = glInitScenario([](Facts& facts) {
    facts.add("result", told(gpgpuCreateReduction("vec4 x", "mat2", "x", GPGPU_SUM)));
    facts.add("op", told(gpgpuCreateReduction("vec4 x", "float", "x.x", 7)));
    facts.add("no texture", told(gpgpuCreateReduction("uniform float a", "float", "a", GPGPU_SUM)));
    facts.add("pass name", told(gpgpuCreateReduction("vec4 rect", "float", "rect.x", GPGPU_SUM)));
    gpgpuKernel* k = gpgpuCreateReduction("vec4 x", "float", "x.x +\n nothing", GPGPU_SUM);
    const std::string log = gpgpuError() == nullptr ? "" : gpgpuError();
    facts.add("line 2", k == nullptr, log.find("0:2(") != std::string::npos);
    gpgpuKernel* plain = gpgpuCreateElementwise("vec4 x", "vec4 z", "z = x");
    double got[4];
    facts.add("not a reduction", told(gpgpuRunReduction(plain, 0, 0, 1, 1, got)));
    gpgpuDestroyKernel(plain);
    gpgpuKernel* r = gpgpuCreateReduction("vec4 x, vec4 y", "float", "x.x + y.x", GPGPU_SUM);
    facts.add("unset", told(gpgpuRunReduction(r, 0, 0, 1, 1, got)));
    const GLuint out = texture(4, 4, {});
    facts.add("run", told(gpgpuRun(r, &out, 1)));
    gpgpuSetTexture(r, "x", texture(4, 4, {}));
    gpgpuSetTexture(r, "y", texture(4, 5, {}));
    facts.add("sizes", gpgpuRunReduction(r, 0, 0, 1, 1, got));
    gpgpuDestroyKernel(r);
  });
  EXPECT_EQ(result.facts,
            "result=0 gpgpuCreateReduction: result 'mat2' is no type the layer reduces; it is one "
            "of float, vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4\n"
            "op=0 gpgpuCreateReduction: op 7 is none of GPGPU_SUM (1), GPGPU_MIN (2), GPGPU_MAX "
            "(3)\n"
            "no texture=0 gpgpuCreateReduction: inputs 'uniform float a' declares no texture, "
            "whose size the rectangle is of\n"
            "pass name=0 gpgpuCreateReduction: input declaration 'vec4 rect' takes a name the "
            "reduction's passes use for their own\n"
            "line 2=11\n"
            "not a reduction=0 gpgpuRunReduction: the kernel is no reduction; "
            "gpgpuCreateReduction() makes one\n"
            "unset=0 gpgpuRunReduction: sampler 'x' has no texture; gpgpuSetTexture() gives it "
            "one\n"
            "run=0 gpgpuRun: the kernel is a reduction's; gpgpuRunReduction() runs it\n"
            "sizes=0\npendingError=0\n");
}
