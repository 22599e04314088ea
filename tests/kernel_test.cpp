// Kernels: compiled from a fragment shader alone, run over one to GL_MAX_DRAW_BUFFERS outputs
// with exact results, their uniforms and samplers set by name and type, every refusal told, and
// the host's state as it was after every run, failed ones included.
//
// This program exports its own glGetIntegerv, which the library then calls in place of libGL's:
// asked to, it reports fewer texture units than the GL has.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using gpgpu_test::bringUpWithGlInit;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::lastError;
using gpgpu_test::Pending;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::texture;
using gpgpu_test::told;

namespace {

// Texture unit limits for this program's glGetIntegerv to report in place of the GL's, where not
// 0: a GL with fewer units than Mesa's, for a kernel to meet its limits on.
GLint reportedTextureUnits = 0, reportedCombinedUnits = 0;

}  // namespace

// Called by the library in place of libGL's, as the program exports it; the GL's own answer but
// for a limit set above.
extern "C" void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  static const auto realGetIntegerv = gpgpu_test::real<decltype(&::glGetIntegerv)>("glGetIntegerv");
  if (name == GL_MAX_TEXTURE_IMAGE_UNITS && reportedTextureUnits != 0) {
    *values = reportedTextureUnits;
  } else if (name == GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS && reportedCombinedUnits != 0) {
    *values = reportedCombinedUnits;
  } else {
    realGetIntegerv(name, values);
  }
}

namespace {

// Floats whose sums and halves are exact whether or not the GL fuses a multiply and an add, so
// that a kernel's result can be checked bit for bit against the CPU.
std::vector<float> dyadic(int width, int height, float scale) {
  std::vector<float> texels(4 * static_cast<size_t>(width) * static_cast<size_t>(height));
  for (size_t i = 0; i < texels.size(); ++i) {
    texels[i] = scale * (static_cast<float>(i % 1021) - 500.0f) * 0.25f;
  }
  return texels;
}

std::vector<float> download(GLuint name) {
  int w = 0, h = 0;
  gpgpuTextureSize(name, &w, &h);
  std::vector<float> texels(4 * static_cast<size_t>(w) * static_cast<size_t>(h));
  gpgpuDownload(name, 0, 0, w, h, texels.data(), texels.size());
  return texels;
}

const char saxpySource[] =
    "uniform sampler2D x;\n"
    "uniform sampler2D y;\n"
    "uniform float a;\n"
    "void main() {\n"
    "  gl_FragColor = a * texture2D(x, gl_TexCoord[0].st) + texture2D(y, gl_TexCoord[0].st);\n"
    "}\n";

}  // namespace

// y = a x + y over outputs of many shapes, none the size of the domain glInit() set (2 x 2):
// every texel of the result exact, and only the run's own state touched.
TEST(Kernels, OneOutputIsExactOverEveryShape) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* saxpy = gpgpuCreateKernel(saxpySource);
    facts.add("kernel", saxpy != nullptr, " ", lastError());
    const int shapes[][2] = {{1, 1}, {13, 7}, {1, 40}, {40, 1}, {64, 64}, {257, 3}};
    const float a = 0.5f;
    gpgpuSetFloats(saxpy, "a", 1, &a);
    for (const auto& shape : shapes) {
      const std::vector<float> x = dyadic(shape[0], shape[1], 1.0f);
      const std::vector<float> y = dyadic(shape[0], shape[1], -3.0f);
      const GLuint tx = texture(shape[0], shape[1], x), ty = texture(shape[0], shape[1], y);
      const GLuint out = texture(shape[0], shape[1], {});
      gpgpuSetTexture(saxpy, "x", tx);
      gpgpuSetTexture(saxpy, "y", ty);
      const int ran = gpgpuRun(saxpy, &out, 1);
      const std::vector<float> result = download(out);
      size_t wrong = 0;
      for (size_t i = 0; i < result.size(); ++i) wrong += result[i] != a * x[i] + y[i];
      facts.add(str("run ", shape[0], "x", shape[1]), ran, " ", lastError(), " wrong=", wrong);
      for (GLuint t : {tx, ty, out}) gpgpuDeleteTexture(t);
    }
    gpgpuDestroyKernel(saxpy);
  });
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\n"
            "run 1x1=1 (null) wrong=0\nrun 13x7=1 (null) wrong=0\nrun 1x40=1 (null) wrong=0\n"
            "run 40x1=1 (null) wrong=0\nrun 64x64=1 (null) wrong=0\nrun 257x3=1 (null) wrong=0\n"
            "pendingError=0\n");
}

namespace {

// Projection and model-view matrices a host may have left, none the identity but the first: the
// quad is drawn through them, and must cover the outputs all the same.
struct HostMatrices {
  const char* what;
  void (*set)();
};

const HostMatrices hostMatrices[] = {
    {"identity", [] {}},
    {"glInit's", [] { gluOrtho2D(0.0, 2.0, 0.0, 2.0); }},
    {"a wide ortho", [] { glOrtho(-3000.0, 5000.0, 7.0, 9.0, -100.0, 100.0); }},
    {"a singular one", [] { glScaled(1.0, 0.0, 1.0); }},
    {"a frustum, rotated and shifted",
     [] {
       glFrustum(-1.0, 1.0, -0.75, 0.75, 1.0, 50.0);
       glMatrixMode(GL_MODELVIEW);
       glTranslated(0.3, -0.2, -5.0);
       glRotated(33.0, 0.2, 1.0, 0.4);
       glScaled(4.0, 0.5, 2.0);
     }},
};

}  // namespace

// The two coordinates the header promises, under each of the host's matrices: gl_FragCoord.xy -
// 0.5 the texel's index, exactly, and gl_TexCoord[0].st its centre, to the float nearest
// (i + 0.5) / size within an ulp or two; and the matrices are the host's again afterwards.
TEST(Kernels, FragCoordIsTheIndexAndTexCoordTheCentre) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* coordinates = gpgpuCreateKernel(
        "void main() { gl_FragColor = vec4(gl_FragCoord.xy - 0.5, gl_TexCoord[0].st); }");
    const int shapes[][2] = {{1, 1}, {3, 5}, {100, 37}, {1024, 2}};
    for (const HostMatrices& matrices : hostMatrices) {
      glMatrixMode(GL_MODELVIEW);
      glLoadIdentity();
      glMatrixMode(GL_PROJECTION);
      glLoadIdentity();
      matrices.set();
      const std::string before =
          gpgpu_test::matrix(GL_PROJECTION_MATRIX) + " " + gpgpu_test::matrix(GL_MODELVIEW_MATRIX);
      for (const auto& shape : shapes) {
        const GLuint out = texture(shape[0], shape[1], {});
        const int ran = gpgpuRun(coordinates, &out, 1);
        const std::vector<float> t = download(out);
        size_t wrongIndex = 0, wrongCentre = 0;
        for (int row = 0; row < shape[1]; ++row) {
          for (int column = 0; column < shape[0]; ++column) {
            const float* texel = &t[4 * (static_cast<size_t>(row) * shape[0] + column)];
            wrongIndex += texel[0] != column || texel[1] != row;
            const double s = (column + 0.5) / shape[0], u = (row + 0.5) / shape[1];
            wrongCentre += std::fabs(texel[2] - s) > 2e-7 * (1 + s) ||
                           std::fabs(texel[3] - u) > 2e-7 * (1 + u);
          }
        }
        facts.add(str(matrices.what, " ", shape[0], "x", shape[1]), ran,
                  " index wrong=", wrongIndex, " centre wrong=", wrongCentre);
        gpgpuDeleteTexture(out);
      }
      const std::string after =
          gpgpu_test::matrix(GL_PROJECTION_MATRIX) + " " + gpgpu_test::matrix(GL_MODELVIEW_MATRIX);
      facts.add(str(matrices.what, " kept"), after == before);
    }
    gpgpuDestroyKernel(coordinates);
  }, Pending::notRecorded);
  std::string expected;
  for (const HostMatrices& matrices : hostMatrices) {
    for (const char* shape : {"1x1", "3x5", "100x37", "1024x2"}) {
      expected += str(matrices.what, " ", shape, "=1 index wrong=0 centre wrong=0\n");
    }
    expected += str(matrices.what, " kept=1\n");
  }
  EXPECT_EQ(r.facts, expected);
}

// As many outputs as the GL draws, through gl_FragData[i]; and, where GLSL 3.30 is there, through
// out variables at locations 0 to n - 1 declared in another order. Each output exact.
TEST(Kernels, EveryOutputUpToTheGlsLimitIsExact) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLint limit = gpgpu_test::integer(GL_MAX_DRAW_BUFFERS);
    facts.add("limit at least 4", limit >= 4);
    const int w = 9, h = 6;
    const std::vector<float> x = dyadic(w, h, 1.0f);
    const GLuint input = texture(w, h, x);
    std::string fragData =
        "uniform sampler2D x;\nvoid main() {\n  vec4 v = texture2D(x, gl_TexCoord[0].st);\n";
    for (int i = 0; i < limit; ++i) {
      fragData += "  gl_FragData[" + std::to_string(i) + "] = v * " + std::to_string(i + 1) +
                  ".0 - " + std::to_string(i) + ".0;\n";
    }
    fragData += "}\n";
    std::string outs = "#version 330\nuniform sampler2D x;\n";
    for (int i = limit - 1; i >= 0; --i) {
      outs += "layout(location = " + std::to_string(i) + ") out vec4 o" + std::to_string(i) + ";\n";
    }
    outs += "void main() {\n  vec4 v = texture(x, gl_FragCoord.xy / vec2(textureSize(x, 0)));\n";
    for (int i = 0; i < limit; ++i) {
      outs += "  o" + std::to_string(i) + " = v * " + std::to_string(i + 1) + ".0 - " +
              std::to_string(i) + ".0;\n";
    }
    outs += "}\n";
    const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    const bool has330 = glsl != nullptr && std::stod(glsl) >= 3.3;
    for (const std::string* source : {&fragData, &outs}) {
      if (source == &outs && !has330) continue;
      gpgpuKernel* kernel = gpgpuCreateKernel(source->c_str());
      gpgpuSetTexture(kernel, "x", input);
      std::vector<GLuint> outputs;
      for (int n = 1; n <= limit; ++n) {
        outputs.push_back(texture(w, h, {}));
        const int ran = gpgpuRun(kernel, outputs.data(), n);
        size_t wrong = 0;
        for (int i = 0; i < n; ++i) {
          const std::vector<float> result = download(outputs[static_cast<size_t>(i)]);
          for (size_t j = 0; j < result.size(); ++j) {
            wrong += result[j] != x[j] * static_cast<float>(i + 1) - static_cast<float>(i);
          }
        }
        if (!ran || wrong != 0)
          facts.add(str("outputs ", n), ran, " ", lastError(), " wrong=", wrong);
      }
      for (GLuint t : outputs) gpgpuDeleteTexture(t);
      gpgpuDestroyKernel(kernel);
    }
  });
  EXPECT_EQ(r.facts, "limit at least 4=1\npendingError=0\n");
}

// A kernel run again with other outputs, fewer of them, and inputs swapped (the steps of an
// iteration): each run's results are its own, with nothing of an earlier run's attachments left.
TEST(Kernels, RunsInSequenceTakeTheirOwnOutputsAndInputs) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* step = gpgpuCreateKernel(
        "uniform sampler2D x;\n"
        "void main() { vec4 v = texture2D(x, gl_TexCoord[0].st);\n"
        "  gl_FragData[0] = v + 1.0; gl_FragData[1] = v * 2.0; }");
    const int w = 5, h = 4;
    GLuint ping = texture(w, h, dyadic(w, h, 1.0f)), pong = texture(w, h, {});
    GLuint spare = texture(w, h, {});
    std::vector<float> model = dyadic(w, h, 1.0f);
    for (int i = 0; i < 6; ++i) {
      gpgpuSetTexture(step, "x", ping);
      // Two outputs on even steps, one on odd ones: the second output must then be left alone.
      const GLuint outputs[2] = {pong, spare};
      const std::vector<float> spareBefore = download(spare);
      const int ran = gpgpuRun(step, outputs, i % 2 == 0 ? 2 : 1);
      std::vector<float> doubled = model;
      for (float& v : doubled) v *= 2.0f;
      for (float& v : model) v += 1.0f;
      const bool firstRight = download(pong) == model;
      const bool secondRight =
          i % 2 == 0 ? download(spare) == doubled : download(spare) == spareBefore;
      facts.add(str("step ", i), ran, " ", firstRight, " ", secondRight);
      std::swap(ping, pong);
    }
    gpgpuDestroyKernel(step);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "step 0=1 1 1\nstep 1=1 1 1\nstep 2=1 1 1\nstep 3=1 1 1\nstep 4=1 1 1\nstep 5=1 1 1\n");
}

namespace {

const char uniformsSource[] =
    "#version 130\n"
    "uniform float f; uniform vec2 v2; uniform vec3 v3; uniform vec4 v4;\n"
    "uniform mat2 m2; uniform mat3 m3; uniform mat4 m4; uniform float fa[3];\n"
    "uniform int i1; uniform ivec4 i4; uniform uint u1; uniform uvec2 u2; uniform bool b1;\n"
    "uniform bvec2 b2; uniform int ia[2];\n"
    "void main() {\n"
    "  int row = int(gl_FragCoord.y);\n"
    "  vec4 o = vec4(0.0);\n"
    "  if (row == 0) o = vec4(f, v2, v3.z);\n"
    "  if (row == 1) o = v4;\n"
    "  if (row == 2) o = vec4(m2[0], m2[1]);\n"
    "  if (row == 3) o = vec4(m3[0][2], m3[1][0], m3[2][1], m3[2][2]);\n"
    "  if (row == 4) o = m4[3];\n"
    "  if (row == 5) o = vec4(fa[0], fa[1], fa[2], 0.0);\n"
    "  if (row == 6) o = vec4(float(i1), vec3(i4.yzw));\n"
    "  if (row == 7) o = vec4(float(u1), vec2(u2), b1 ? 1.0 : 0.0);\n"
    "  if (row == 8) o = vec4(b2.x ? 1.0 : 0.0, b2.y ? 1.0 : 0.0, float(ia[0]), float(ia[1]));\n"
    "  gl_FragColor = o;\n"
    "}\n";

}  // namespace

// Each kind of uniform set by name (an array with or without "[0]") reaches the shader as given.
TEST(Kernels, UniformsOfEveryKindReachTheShader) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(uniformsSource);
    facts.add("kernel", kernel != nullptr, " ", lastError());
    const float f = 1.5f, v2[] = {2, 3}, v3[] = {0, 0, 4}, v4[] = {5, 6, 7, 8};
    const float m2[] = {9, 10, 11, 12};
    const float m3[] = {0, 0, 13, 14, 0, 0, 0, 15, 16};
    const float m4[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 17, 18, 19, 20};
    const float fa[] = {21, 22, 23};
    const int i1 = -24, i4[] = {0, 25, -26, 27}, u1 = 28, u2[] = {29, 30}, b1 = 7, b2[] = {0, 1};
    const int ia[] = {-31, 32};
    int set = gpgpuSetFloats(kernel, "f", 1, &f) & gpgpuSetFloats(kernel, "v2", 2, v2) &
              gpgpuSetFloats(kernel, "v3", 3, v3) & gpgpuSetFloats(kernel, "v4", 4, v4) &
              gpgpuSetFloats(kernel, "m2", 4, m2) & gpgpuSetFloats(kernel, "m3", 9, m3) &
              gpgpuSetFloats(kernel, "m4", 16, m4) & gpgpuSetFloats(kernel, "fa", 3, fa) &
              gpgpuSetInts(kernel, "i1", 1, &i1) & gpgpuSetInts(kernel, "i4", 4, i4) &
              gpgpuSetInts(kernel, "u1", 1, &u1) & gpgpuSetInts(kernel, "u2", 2, u2) &
              gpgpuSetInts(kernel, "b1", 1, &b1) & gpgpuSetInts(kernel, "b2", 2, b2) &
              gpgpuSetInts(kernel, "ia[0]", 2, ia);
    facts.add("set", set, " ", lastError());
    const GLuint out = texture(1, 9, {});
    facts.add("run", told(gpgpuRun(kernel, &out, 1)));
    const std::vector<float> t = download(out);
    std::ostringstream rows;
    for (float v : t) rows << v << ' ';
    facts.add("rows", rows.str());
    gpgpuDestroyKernel(kernel);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\nset=1 (null)\nrun=1 (null)\n"
            "rows=1.5 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 0 -24 25 -26 27 "
            "28 29 30 1 0 1 -31 32 \n");
}

namespace {

struct BadUniform {
  const char* call;  // floats, ints or texture
  const char* name;
  int count;
  const char* words;
};

const BadUniform badUniforms[] = {
    {"floats", "g", 1,
     "gpgpuSetFloats: 'g' is no active uniform of the kernel (one the compiler found unused is not "
     "active); its active uniforms: float a, vec3 c[2], int n, sampler2D s"},
    {"floats", "unused", 1,
     "gpgpuSetFloats: 'unused' is no active uniform of the kernel (one the compiler found unused "
     "is "
     "not active); its active uniforms: float a, vec3 c[2], int n, sampler2D s"},
    {"floats", "c[2]", 3, "gpgpuSetFloats: 'c[2]' is beyond uniform 'c', a vec3[2]"},
    {"floats", "c[1]", 6,
     "gpgpuSetFloats: count 6 does not match 'c[1]' of uniform 'c', a vec3[2]: 3 floats"},
    {"floats", "c[0]", 4,
     "gpgpuSetFloats: count 4 does not match 'c[0]' of uniform 'c', a vec3[2]: 3 floats, or 6 for "
     "the elements to its end"},
    {"floats", "a[0]", 1,
     "gpgpuSetFloats: 'a[0]' is no active uniform of the kernel (one the compiler found unused is "
     "not active); its active uniforms: float a, vec3 c[2], int n, sampler2D s"},
    {"floats", "a", 2, "gpgpuSetFloats: count 2 does not match uniform 'a', a float: 1 floats"},
    {"floats", "a", 0, "gpgpuSetFloats: count 0 does not match uniform 'a', a float: 1 floats"},
    {"floats", "c", 3, "gpgpuSetFloats: count 3 does not match uniform 'c', a vec3[2]: 6 floats"},
    {"floats", "n", 1, "gpgpuSetFloats: uniform 'n' is an int, which gpgpuSetInts() sets"},
    {"floats", "s", 1, "gpgpuSetFloats: uniform 's' is a sampler2D, which gpgpuSetTexture() sets"},
    {"ints", "a", 1, "gpgpuSetInts: uniform 'a' is a float, which gpgpuSetFloats() sets"},
    {"ints", "n", -1, "gpgpuSetInts: count -1 does not match uniform 'n', an int: 1 ints"},
    {"ints", "s", 1, "gpgpuSetInts: uniform 's' is a sampler2D, which gpgpuSetTexture() sets"},
    {"texture", "a", 0, "gpgpuSetTexture: 'a' is a float, not a sampler; gpgpuSetFloats() sets it"},
    {"texture", "t", 0,
     "gpgpuSetTexture: 't' is no active sampler of the kernel (one the compiler found unused is "
     "not "
     "active); its active samplers: sampler2D s"},
};

const char refusalSource[] =
    "uniform float a; uniform vec3 c[2]; uniform int n; uniform sampler2D s;\n"
    "uniform float unused; uniform sampler2D t;\n"
    "void main() { gl_FragColor = texture2D(s, gl_TexCoord[0].st) * a + vec4(c[1], float(n)); }\n";

}  // namespace

// Each wrong name, type or count refused with the kernel's active uniforms or the uniform's type
// and count, and the uniform's value kept.
TEST(Kernels, UniformRefusalsNameTheKernelsUniforms) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(refusalSource);
    GLuint input = texture(1, 1, {1, 1, 1, 1}), out = texture(1, 1, {});
    const float one = 1.0f;
    gpgpuSetFloats(kernel, "a", 1, &one);
    gpgpuSetTexture(kernel, "s", input);
    const float values[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    const int ints[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    for (const BadUniform& bad : badUniforms) {
      const std::string call = bad.call;
      const int result = call == "floats" ? gpgpuSetFloats(kernel, bad.name, bad.count, values)
                         : call == "ints" ? gpgpuSetInts(kernel, bad.name, bad.count, ints)
                                          : gpgpuSetTexture(kernel, bad.name, input);
      facts.add("refused", result, " ", lastError());
    }
    facts.add("null name", told(gpgpuSetFloats(kernel, nullptr, 1, values)));
    facts.add("null values", told(gpgpuSetFloats(kernel, "a", 1, nullptr)));
    facts.add("null kernel", told(gpgpuSetFloats(nullptr, "a", 1, values)));
    facts.add("null kernel", told(gpgpuSetInts(nullptr, "n", 1, ints)));
    facts.add("null kernel", told(gpgpuSetTexture(nullptr, "s", input)));
    facts.add("null sampler", told(gpgpuSetTexture(kernel, nullptr, input)));
    gpgpuRun(kernel, &out, 1);
    facts.add("values kept", download(out)[0]);
    facts.add("pendingError", glGetError());
    gpgpuDestroyKernel(kernel);
  }, Pending::notRecorded);
  std::string expected;
  for (const BadUniform& bad : badUniforms)
    expected += std::string("refused=0 ") + bad.words + "\n";
  EXPECT_EQ(r.facts, expected +
                         "null name=0 gpgpuSetFloats: the uniform's name is NULL\n"
                         "null values=0 gpgpuSetFloats: values is NULL\n"
                         "null kernel=0 gpgpuSetFloats: kernel is NULL\n"
                         "null kernel=0 gpgpuSetInts: kernel is NULL\n"
                         "null kernel=0 gpgpuSetTexture: kernel is NULL\n"
                         "null sampler=0 gpgpuSetTexture: the uniform's name is NULL\n"
                         "values kept=1\npendingError=0\n");
}

// An array the compiler shortens takes the length it is declared with, and each element by name:
// "uniform float w[4]" of which w[3] is unused is a float[2 or 3] to the GL, yet four values, or
// w[3] alone, are what the source asks for. Lengths given by a macro stay the GL's.
TEST(Kernels, ArrayUniformsTakeTheirDeclaredLengthAndElementsByName) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "#version 130\n"
        "// uniform float w[9];\n"
        "#define N 3\n"
        "uniform vec2 q[N]; /* w[8] */\n"
        "uniform float[5] z;\n"
        "uniform float other[4], w[4];\n"
        "uniform uvec2 u[2];\n"
        "void main() {\n"
        "  gl_FragColor = vec4(w[0], w[2], q[1].y + z[1], other[0] + float(u[0].y));\n"
        "}\n");
    facts.add("kernel", kernel != nullptr, " ", lastError());
    for (const char* name : {"w", "w[3]", "q", "z", "other", "u", "u[1]", "w[4]", "nope"}) {
      GLenum type = 0;
      int length = 0;
      const int told = gpgpuUniformType(kernel, name, &type, &length);
      facts.add(name, told, " ", str(type), " ", length, " ", lastError());
    }
    const float w[] = {1, 2, 3, 4}, w2 = 30, q[] = {0, 5, 6, 7, 8, 9}, z[] = {0, 10, 0, 0, 0},
                other[] = {100, 0, 0, 0}, two = 2000;
    const int u[] = {0, 40, 0, 0};
    facts.add("w", told(gpgpuSetFloats(kernel, "w", 4, w)));
    facts.add("q by the macro", told(gpgpuSetFloats(kernel, "q", 6, q)));
    facts.add("q", told(gpgpuSetFloats(kernel, "q", 4, q)));
    facts.add("z", told(gpgpuSetFloats(kernel, "z", 5, z)));
    facts.add("other", told(gpgpuSetFloats(kernel, "other", 4, other)));
    facts.add("u", told(gpgpuSetInts(kernel, "u", 4, u)));
    const GLuint out = texture(1, 1, {});
    gpgpuRun(kernel, &out, 1);
    facts.add("all", str(download(out)[0]), " ", str(download(out)[1]), " ",
              str(download(out)[2]), " ", str(download(out)[3]));
    facts.add("w[2]", told(gpgpuSetFloats(kernel, "w[2]", 1, &w2)));
    facts.add("w[3]", told(gpgpuSetFloats(kernel, "w[3]", 1, &two)));
    facts.add("other[0]", told(gpgpuSetFloats(kernel, "other[0]", 1, &two)));
    gpgpuRun(kernel, &out, 1);
    facts.add("elements", str(download(out)[1]), " ", str(download(out)[3]));
    facts.add("pendingError", glGetError());
    gpgpuDestroyKernel(kernel);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\n"
            "w=1 5126 4 (null)\nw[3]=1 5126 4 (null)\nq=1 35664 2 (null)\nz=1 5126 5 (null)\n"
            "other=1 5126 4 (null)\nu=1 36294 2 (null)\nu[1]=1 36294 2 (null)\n"
            "w[4]=0 0 0 gpgpuUniformType: 'w[4]' is beyond uniform 'w', a float[4]\n"
            "nope=0 0 0 gpgpuUniformType: 'nope' is no active uniform of the kernel (one the "
            "compiler found unused is not active); its active uniforms: float other[4], vec2 "
            "q[2], uvec2 u[2], float w[4], float z[5]\n"
            "w=1 (null)\n"
            "q by the macro=0 gpgpuSetFloats: count 6 does not match uniform 'q', a vec2[2]: 4 "
            "floats\n"
            "q=1 (null)\nz=1 (null)\nother=1 (null)\nu=1 (null)\n"
            "all=1 3 17 140\n"
            "w[2]=1 (null)\nw[3]=1 (null)\nother[0]=1 (null)\n"
            "elements=30 2040\npendingError=0\n");
}

// The compiler's and the linker's logs come back verbatim: the same bytes the GL gives for the
// same source compiled by hand.
TEST(Kernels, CreateGivesTheCompilersAndLinkersLogVerbatim) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const char* broken = "void main() { gl_FragColor = undeclared; }";
    facts.add("compile", gpgpuCreateKernel(broken) == nullptr);
    const std::string compileLog = gpgpuError() ? gpgpuError() : "";
    const GLuint shader = gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, broken);
    std::vector<char> log(4096);
    GLsizei length = 0;
    glGetShaderInfoLog(shader, 4096, &length, log.data());
    facts.add("compile log verbatim", compileLog == std::string(log.data(), length), " ",
              !compileLog.empty());

    const char* unlinkable = "void helper(); void main() { helper(); gl_FragColor = vec4(1.0); }";
    facts.add("link", gpgpuCreateKernel(unlinkable) == nullptr);
    const std::string linkLog = gpgpuError() ? gpgpuError() : "";
    const GLuint program =
        gpgpu_test::linkedProgram({gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, unlinkable)});
    glGetProgramInfoLog(program, 4096, &length, log.data());
    facts.add("link log verbatim", linkLog == std::string(log.data(), length), " ",
              !linkLog.empty());

    facts.add("null", told(gpgpuCreateKernel(nullptr) == nullptr));
    facts.add("sampler3D",
              told(gpgpuCreateKernel("uniform sampler3D v; void main() { gl_FragColor = "
                                     "texture3D(v, vec3(0.0)); }") == nullptr));
    facts.add("sampler array",
              told(gpgpuCreateKernel(
                       "uniform sampler2D v[2]; void main() { gl_FragColor = "
                       "texture2D(v[0], vec2(0.0)) + texture2D(v[1], vec2(0.0)); }") == nullptr));
  });
  EXPECT_EQ(r.facts,
            "compile=1\ncompile log verbatim=1 1\nlink=1\nlink log verbatim=1 1\n"
            "null=1 gpgpuCreateKernel: fragmentSource is NULL\n"
            "sampler3D=1 gpgpuCreateKernel: sampler 'v' is a sampler3D, which a kernel cannot "
            "bind; it binds 2D textures to sampler2D, isampler2D and usampler2D only\n"
            "sampler array=1 gpgpuCreateKernel: sampler 'v' is an array of 2; give each sampler a "
            "name of its own\n"
            "pendingError=0\n");
}

namespace {

struct IntegerSource {
  const char* name;
  const char* source;
  const char* hint;  // what the message adds to the log, "" for the log alone
};

const IntegerSource integerSources[] = {
    {"isampler2D, no #version",
     "uniform isampler2D x;\nvoid main() { gl_FragColor = vec4(texelFetch(x, ivec2(0), 0)); }\n",
     "gpgpuCreateKernel: the kernel uses isampler2D, and integer samplers and types (isampler2D, "
     "usampler2D, uint, uvec2 to uvec4) need #version 130 or later; its source says no "
     "#version, which is GLSL 1.10"},
    {"usampler2D, #version 120",
     "#version 120\nuniform usampler2D x;\nvoid main() { gl_FragColor = vec4(1.0); }\n",
     "gpgpuCreateKernel: the kernel uses usampler2D, and integer samplers and types (isampler2D, "
     "usampler2D, uint, uvec2 to uvec4) need #version 130 or later; its source says #version "
     "120"},
    {"uint, no #version", "uniform uint n;\nvoid main() { gl_FragColor = vec4(float(n)); }\n",
     "gpgpuCreateKernel: the kernel uses uint, and integer samplers and types (isampler2D, "
     "usampler2D, uint, uvec2 to uvec4) need #version 130 or later; its source says no "
     "#version, which is GLSL 1.10"},
    {"another unknown name", "uniform notAType x;\nvoid main() { gl_FragColor = vec4(1.0); }\n", ""},
    {"isampler2D, #version 130, another fault",
     "#version 130\nuniform isampler2D x;\nvoid main() { gl_FragColor = vec4(undeclared); }\n", ""},
};

}  // namespace

// A kernel that uses an integer sampler or an unsigned type in a GLSL before 1.30 gets the
// compiler's log, which says only "syntax error, unexpected NEW_IDENTIFIER", and then the
// version those need; any other failure gets the log alone.
TEST(Kernels, IntegerTypesBeforeGlsl130AreToldToNeedIt) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const IntegerSource& c : integerSources) {
      const bool refused = gpgpuCreateKernel(c.source) == nullptr;
      const std::string message = gpgpuError() ? gpgpuError() : "";
      const GLuint shader = gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, c.source);
      std::vector<char> log(4096);
      GLsizei length = 0;
      glGetShaderInfoLog(shader, 4096, &length, log.data());
      std::string text(log.data(), length);
      const bool logFirst = !text.empty() && message.compare(0, text.size(), text) == 0;
      std::string rest = logFirst ? message.substr(text.size()) : message;
      if (!rest.empty() && rest[0] == '\n') rest.erase(0, 1);
      facts.add(c.name, refused, " ", logFirst, " ", rest);
    }
  });
  std::string expected;
  for (const IntegerSource& c : integerSources) expected += str(c.name, "=1 1 ", c.hint, "\n");
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// A GLEW entry point replaced for one run: the real call, then a real GL error of its own, as a
// run that goes wrong inside the GL gives; or a framebuffer status the test chooses.
PFNGLUSEPROGRAMPROC realUseProgram = nullptr;
GLuint cubeMap = 0;
void GLAPIENTRY useProgramThenFail(GLuint program) {
  realUseProgram(program);
  glBindTexture(GL_TEXTURE_2D, cubeMap);  // GL_INVALID_OPERATION: a cube map is no 2D texture
}

GLenum forcedStatus = 0;
GLenum GLAPIENTRY statusOfChoice(GLenum) { return forcedStatus; }

std::string runState() {
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  std::ostringstream text;
  text << gpgpu_test::hostBindings() << " viewport=" << viewport[0] << ',' << viewport[1] << ','
       << viewport[2] << ',' << viewport[3] << " mode=" << std::hex
       << gpgpu_test::integer(GL_MATRIX_MODE) << std::dec
       << " projection=" << gpgpu_test::matrix(GL_PROJECTION_MATRIX)
       << " modelview=" << gpgpu_test::matrix(GL_MODELVIEW_MATRIX)
       << " depths=" << gpgpu_test::integer(GL_PROJECTION_STACK_DEPTH) << ','
       << gpgpu_test::integer(GL_MODELVIEW_STACK_DEPTH) << " drawBuffer=" << std::hex
       << gpgpu_test::integer(GL_DRAW_BUFFER) << std::dec;
  GLint attachment = 0;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attachment);
  text << " attachment0=" << attachment;
  return text.str();
}

}  // namespace

// Every refusal of a run, each told with its values, each leaving the host's state exactly as it
// was: framebuffer bindings, the library framebuffer with no attachment, viewport, matrices and
// their stacks, matrix mode, active unit and its binding (the active unit being one a sampler
// uses), program.
TEST(Kernels, RunRefusalsAreToldAndLeaveTheHostsState) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* saxpy = gpgpuCreateKernel(saxpySource);
    const GLuint x = texture(4, 4, {}), y = texture(4, 4, {});
    const GLuint a = texture(4, 4, {}), b = texture(4, 4, {}), small = texture(3, 4, {});
    const GLuint low = texture(4, 3, {});
    const GLint limit = gpgpu_test::integer(GL_MAX_DRAW_BUFFERS);
    facts.add("textures", x, " ", y, " ", a, " ", b, " ", small, " ", low, " limit ", limit);
    glGenTextures(1, &cubeMap);
    glBindTexture(GL_TEXTURE_CUBE_MAP, cubeMap);
    facts.add("cube", cubeMap);
    // The host's own state, nothing of it what a run sets.
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_2D, b);
    glViewport(1, 2, 3, 4);
    glMatrixMode(GL_TEXTURE);
    const GLuint hostProgram = gpgpu_test::linkedProgram({gpgpu_test::compiledShader(
        GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(0.5); }")});
    glUseProgram(hostProgram);
    const std::string before = runState();

    const GLuint two[] = {a, small}, twoHeights[] = {a, low}, twice[] = {a, a};
    const GLuint withInput[] = {a, x};
    std::vector<GLuint> tooMany(static_cast<size_t>(limit) + 1, a);
    struct Case {
      const char* what;
      const GLuint* outputs;
      int count;
    };
    gpgpuSetTexture(saxpy, "x", x);
    facts.add("no texture for y", told(gpgpuRun(saxpy, &a, 1)));
    gpgpuSetTexture(saxpy, "y", y);
    const Case cases[] = {
        {"null", nullptr, 1},          {"none", &a, 0},     {"too many", tooMany.data(), limit + 1},
        {"two sizes", two, 2},         {"two heights", twoHeights, 2},
        {"twice", twice, 2},           {"feedback", withInput, 2},
        {"not a texture", &cubeMap, 1}};
    for (const Case& c : cases) {
      {
        const std::string outcome = told(gpgpuRun(saxpy, c.outputs, c.count));
        facts.add(c.what, outcome, " ", runState() == before ? "kept" : runState());
      }
    }
    facts.add("null kernel", told(gpgpuRun(nullptr, &a, 1)));
    glEnable(0xFFFF);
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("pending", outcome, " ", runState() == before ? "kept" : runState());
    }

    // A full matrix stack is no obstacle, as a run pushes nothing.
    glMatrixMode(GL_PROJECTION);
    int pushed = 0;
    while (gpgpu_test::integer(GL_PROJECTION_STACK_DEPTH) <
           gpgpu_test::integer(GL_MAX_PROJECTION_STACK_DEPTH)) {
      glPushMatrix();
      ++pushed;
    }
    const std::string full = runState();
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("full stack", outcome, " ", runState() == full ? "kept" : runState());
    }
    for (int i = 0; i < pushed; ++i) glPopMatrix();
    glMatrixMode(GL_TEXTURE);

    // Faults inside the GL, through GLEW's entry points: a GL error, incomplete framebuffers.
    realUseProgram = glUseProgram;
    glUseProgram = useProgramThenFail;
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("GL error", outcome, " ", runState() == before ? "kept" : runState());
    }
    glUseProgram = realUseProgram;
    const PFNGLCHECKFRAMEBUFFERSTATUSPROC realStatus = glCheckFramebufferStatus;
    glCheckFramebufferStatus = statusOfChoice;
    const GLenum statuses[] = {GL_FRAMEBUFFER_UNSUPPORTED, GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT,
                               0x1234};
    for (GLenum status : statuses) {
      forcedStatus = status;
      {
        const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
        facts.add("incomplete", outcome, " ", runState() == before ? "kept" : runState());
      }
    }
    glCheckFramebufferStatus = realStatus;
    const GLuint deleted = y;
    glDeleteTextures(1, &deleted);
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("input deleted", outcome, " ", runState() == before ? "kept" : runState());
    }
    gpgpuSetTexture(saxpy, "y", x);
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("then a run", outcome, " ", runState() == before ? "kept" : runState());
    }
    facts.add("pendingError", glGetError());
    gpgpuDestroyKernel(saxpy);
  }, Pending::notRecorded);
  std::istringstream names(gpgpu_test::factValue(r.facts, "textures"));
  std::string x, y, a, b, small, low, word, limit;
  names >> x >> y >> a >> b >> small >> low >> word >> limit;
  const std::string more = std::to_string(std::stoi(limit) + 1);
  const std::string cube = gpgpu_test::factValue(r.facts, "cube");
  EXPECT_EQ(r.facts,
            "textures=" + x + " " + y + " " + a + " " + b + " " + small + " " + low + " limit " +
                limit + "\n" +
                "cube=" + cube + "\n" +
                "no texture for y=0 gpgpuRun: sampler 'y' has no texture; gpgpuSetTexture() gives "
                "it one\n"
                "null=0 gpgpuRun: outputs is NULL kept\n"
                "none=0 gpgpuRun: outputCount 0 is not within 1 to " +
                limit +
                ", this GL's GL_MAX_DRAW_BUFFERS kept\n"
                "too many=0 gpgpuRun: outputCount " +
                more + " is not within 1 to " + limit +
                ", this GL's GL_MAX_DRAW_BUFFERS kept\n"
                "two sizes=0 gpgpuRun: output " +
                small + " is 3 x 4, output " + a +
                " 4 x 4; a run's outputs are of one size kept\n"
                "two heights=0 gpgpuRun: output " +
                low + " is 4 x 3, output " + a +
                " 4 x 4; a run's outputs are of one size kept\n"
                "twice=0 gpgpuRun: output " +
                a +
                " is given twice kept\n"
                "feedback=0 gpgpuRun: output " +
                x +
                " is also the input of sampler 'x', a feedback "
                "loop whose result the GL leaves undefined kept\n"
                "not a texture=0 gpgpuRun: output " +
                cube +
                " is a GL_TEXTURE_CUBE_MAP texture, not a GL_TEXTURE_2D one kept\n"
                "null kernel=0 gpgpuRun: kernel is NULL\n"
                "pending=0 gpgpuRun: an earlier GL call left GL_INVALID_ENUM unread; nothing was "
                "done kept\n"
                "full stack=1 (null) kept\n"
                "GL error=0 gpgpuRun: the run failed with GL_INVALID_OPERATION kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: Unsupported "
                "framebuffer format kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: Framebuffer "
                "incomplete, incomplete attachment kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: status 0x1234 "
                "kept\n"
                "input deleted=0 gpgpuRun: input " +
                y +
                " is no texture (never made, or deleted); it is the texture of sampler 'y', which "
                "gpgpuSetTexture() set kept\n"
                "then a run=1 (null) kept\n"
                "pendingError=0\n");
}

namespace {

// glQueryCounter as the library calls it, through GLEW's pointer: counted, then passed on.
PFNGLQUERYCOUNTERPROC realQueryCounter = nullptr;
int queryCounterCalls = 0;
void GLAPIENTRY countedQueryCounter(GLuint id, GLenum target) {
  ++queryCounterCalls;
  realQueryCounter(id, target);
}

}  // namespace

// Runs are untimed until asked: no query call at all, and gpgpuRunSeconds() refuses, saying how
// to time them. Timed, each run writes two counters and its time is told; untimed again, the
// queries stop and the refusal is back. A failed run has no time.
TEST(Kernels, RunsAreTimedOnlyOnRequest) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    facts.add("timer", GLEW_VERSION_3_3 || GLEW_ARB_timer_query);
    realQueryCounter = glQueryCounter;
    glQueryCounter = countedQueryCounter;
    // A kernel that reads a texture: under the sanitizers, on the GLUT way, in a process of its
    // own session as CTest starts it, a run of one that reads none makes LeakSanitizer's tracer
    // die of a segmentation fault at the exit (llvmpipe, Mesa 22.3), whatever the library does.
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "uniform sampler2D x; void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st); }");
    gpgpuSetTexture(kernel, "x", texture(1, 1, {}));
    const GLuint out = texture(256, 256, {});
    const auto run = [&](const char* name) {
      queryCounterCalls = 0;
      const int ran = gpgpuRun(kernel, &out, 1);
      facts.add(name, ran, " queries ", queryCounterCalls);
    };
    const auto seconds = [&](const char* name) {
      const double s = gpgpuRunSeconds(kernel);
      facts.add(name, s == -1.0 ? "-1" : s > 0.0 && s < 10.0 ? "time" : str(s), " ", lastError());
    };
    seconds("made");
    run("untimed run");
    seconds("untimed");
    facts.add("time", told(gpgpuTimeRuns(kernel, 1)));
    seconds("before a timed run");
    run("timed run");
    seconds("timed");
    facts.add("again", told(gpgpuTimeRuns(kernel, 1)));
    run("timed run");
    seconds("timed");
    queryCounterCalls = 0;
    gpgpuRun(kernel, &out, 0);
    facts.add("failed run queries", queryCounterCalls);
    seconds("failed");
    run("timed run");
    seconds("timed");
    // Timing stopped and started again, with no run in between: no time until the next run.
    facts.add("stop", told(gpgpuTimeRuns(kernel, 0)));
    seconds("stopped");
    facts.add("time again", told(gpgpuTimeRuns(kernel, 1)));
    seconds("before a timed run again");
    facts.add("stop again", told(gpgpuTimeRuns(kernel, 0)));
    run("untimed run");
    seconds("untimed");
    facts.add("null", told(gpgpuTimeRuns(nullptr, 1)));
    facts.add("null seconds", told(gpgpuRunSeconds(nullptr)));
    gpgpuDestroyKernel(kernel);
    glQueryCounter = realQueryCounter;
  }, Pending::notRecorded);
  if (gpgpu_test::factValue(r.facts, "timer") == "0") {
    // The .oldgl programs' GL: timing is refused with the reason and changes nothing, turning it
    // off still succeeds, and the kernel runs untimed.
    const std::string none =
        "this GL has no timer query (neither GL 3.3 nor GL_ARB_timer_query)\n";
    const std::string seconds = "-1 gpgpuRunSeconds: " + none;
    const std::string refused = "0 gpgpuTimeRuns: " + none;
    EXPECT_EQ(r.facts, "timer=0\n"
                       "made=" + seconds + "untimed run=1 queries 0\n" "untimed=" + seconds +
                       "time=" + refused + "before a timed run=" + seconds +
                       "timed run=1 queries 0\n" "timed=" + seconds + "again=" + refused +
                       "timed run=1 queries 0\n" "timed=" + seconds +
                       "failed run queries=0\n" "failed=" + seconds +
                       "timed run=1 queries 0\n" "timed=" + seconds + "stop=1 (null)\n"
                       "stopped=" + seconds + "time again=" + refused +
                       "before a timed run again=" + seconds + "stop again=1 (null)\n"
                       "untimed run=1 queries 0\n" "untimed=" + seconds +
                       "null=0 gpgpuTimeRuns: kernel is NULL\n"
                       "null seconds=-1 gpgpuRunSeconds: kernel is NULL\n");
    return;
  }
  const std::string untimed =
      "-1 gpgpuRunSeconds: the kernel's runs are not timed; gpgpuTimeRuns(kernel, 1) times them\n";
  const std::string noRun =
      "-1 gpgpuRunSeconds: the kernel has not run since its runs were timed, or its last run "
      "failed\n";
  EXPECT_EQ(r.facts, "timer=1\n"
                     "made=" + untimed +
                     "untimed run=1 queries 0\n"
                     "untimed=" + untimed +
                     "time=1 (null)\n"
                     "before a timed run=" + noRun +
                     "timed run=1 queries 2\n"
                     "timed=time (null)\n"
                     "again=1 (null)\n"
                     "timed run=1 queries 2\n"
                     "timed=time (null)\n"
                     "failed run queries=0\n"
                     "failed=" + noRun +
                     "timed run=1 queries 2\n"
                     "timed=time (null)\n"
                     "stop=1 (null)\n"
                     "stopped=" + untimed +
                     "time again=1 (null)\n"
                     "before a timed run again=" + noRun +
                     "stop again=1 (null)\n"
                     "untimed run=1 queries 0\n"
                     "untimed=" + untimed +
                     "null=0 gpgpuTimeRuns: kernel is NULL\n"
                     "null seconds=-1 gpgpuRunSeconds: kernel is NULL\n");
}

namespace {

// Sampler kinds a kernel cannot bind, each with a use that keeps it active, and the kind with the
// article a refusal gives it.
struct UnboundSampler {
  const char* type;
  const char* use;  // of the sampler v, giving a vec4
  const char* words;
};

const UnboundSampler unboundSamplers[] = {
    {"isampler3D", "vec4(texture(v, vec3(0.5)))", "an isampler3D"},
    {"usampler3D", "vec4(texture(v, vec3(0.5)))", "a usampler3D"},
    {"sampler2DMS", "texelFetch(v, ivec2(0), 0)", "a sampler2DMS"},
    {"sampler1DArray", "texture(v, vec2(0.5))", "a sampler1DArray"},
    {"samplerCubeShadow", "vec4(texture(v, vec4(0.5)))", "a samplerCubeShadow"},
    {"sampler2DArrayShadow", "vec4(texture(v, vec4(0.5)))", "a sampler2DArrayShadow"},
    {"isampler2DArray", "vec4(texture(v, vec3(0.5)))", "an isampler2DArray"},
    {"usampler2DRect", "vec4(texture(v, vec2(0.5)))", "a usampler2DRect"},
    {"sampler1DShadow", "vec4(texture(v, vec3(0.5)))", "a sampler1DShadow"},
    {"isamplerCube", "vec4(texture(v, vec3(0.5)))", "an isamplerCube"},
    {"samplerBuffer", "texelFetch(v, 0)", "a samplerBuffer"},
    {"usampler2DMSArray", "vec4(texelFetch(v, ivec3(0), 0))", "a usampler2DMSArray"},
    {"sampler2DRect", "texture(v, vec2(0.5))", "a sampler2DRect"},
    {"samplerCube", "texture(v, vec3(0.5))", "a samplerCube"},
};

}  // namespace

// Every sampler kind the layer cannot bind is refused when the kernel is made, named with its
// article, beside a sampler2D it can: none is left to read whatever the host has on unit 0.
TEST(Kernels, SamplersTheLayerCannotBindAreRefusedWhenMade) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const UnboundSampler& sampler : unboundSamplers) {
      const std::string source = str("#version 150\nuniform sampler2D a;\nuniform ", sampler.type,
                                     " v;\nout vec4 o;\nvoid main() { o = texture(a, vec2(0.5)) + ",
                                     sampler.use, "; }\n");
      gpgpuKernel* kernel = gpgpuCreateKernel(source.c_str());
      facts.add(sampler.type, kernel == nullptr, " ", lastError());
      gpgpuDestroyKernel(kernel);
    }
  });
  std::string expected;
  for (const UnboundSampler& sampler : unboundSamplers) {
    expected += str(sampler.type, "=1 gpgpuCreateKernel: sampler 'v' is ", sampler.words,
                    ", which a kernel cannot bind; it binds 2D textures to sampler2D, isampler2D "
                    "and usampler2D only\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// Uniforms of types whose article is not "a", and of types no gpgpu... function sets, one of them
// (an image) a type the layer has no name for.
const char typesSource[] =
    "#version 150\n"
    "#extension GL_ARB_gpu_shader_fp64 : require\n"
    "#extension GL_ARB_shader_image_load_store : require\n"
    "uniform uint u; uniform ivec2 iv; uniform double d; uniform dmat2 dm;\n"
    "layout(rgba32f) uniform image3D img;\n"
    "out vec4 o;\n"
    "void main() { o = vec4(float(u), vec2(iv), float(d + dm[1][1])) + imageLoad(img, ivec3(0)); "
    "}\n";

struct TypeRefusal {
  const char* call;  // floats, ints or texture
  const char* name;
  int count;
  const char* words;
};

const TypeRefusal typeRefusals[] = {
    {"floats", "u", 1, "gpgpuSetFloats: uniform 'u' is a uint, which gpgpuSetInts() sets"},
    {"texture", "u", 0, "gpgpuSetTexture: 'u' is a uint, not a sampler; gpgpuSetInts() sets it"},
    {"ints", "iv", 1, "gpgpuSetInts: count 1 does not match uniform 'iv', an ivec2: 2 ints"},
    {"texture", "iv", 0,
     "gpgpuSetTexture: 'iv' is an ivec2, not a sampler; gpgpuSetInts() sets it"},
    {"floats", "d", 1, "gpgpuSetFloats: uniform 'd' is a double, which no gpgpu... function sets"},
    {"floats", "dm", 4,
     "gpgpuSetFloats: uniform 'dm' is a dmat2, which no gpgpu... function sets"},
    {"ints", "img", 1,
     "gpgpuSetInts: uniform 'img' is a GL type 0x904E, which no gpgpu... function sets"},
    {"texture", "img", 0,
     "gpgpuSetTexture: 'img' is a GL type 0x904E, not a sampler; no gpgpu... function sets it"},
};

}  // namespace

// Each type in a message has its own article, and a type the layer has no name for is given by
// the GL's number, never as "a a type".
TEST(Kernels, RefusalsGiveEachTypeItsArticle) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(typesSource);
    facts.add("kernel", kernel != nullptr, " ", lastError());
    const GLuint input = texture(1, 1, {});
    const float floats[4] = {};
    const int ints[4] = {};
    for (const TypeRefusal& refusal : typeRefusals) {
      const std::string call = refusal.call;
      const int result = call == "floats" ? gpgpuSetFloats(kernel, refusal.name, refusal.count, floats)
                         : call == "ints" ? gpgpuSetInts(kernel, refusal.name, refusal.count, ints)
                                          : gpgpuSetTexture(kernel, refusal.name, input);
      facts.add("refused", result, " ", lastError());
    }
    gpgpuDestroyKernel(kernel);
  }, Pending::notRecorded);
  std::string expected = "kernel=1 (null)\n";
  for (const TypeRefusal& refusal : typeRefusals) expected += str("refused=0 ", refusal.words, "\n");
  EXPECT_EQ(r.facts, expected);
}

namespace {

// A kernel of count samplers s00, s01, ... (units follow their names): sampler i adds the red of
// its texture to component i / 16 of the output. With texture i holding 2^(i % 16), each component
// is a sum of distinct powers of two, which tells whether every sampler read its own texture.
std::string samplersSource(int count) {
  std::string source = "#version 120\n";
  for (int i = 0; i < count; ++i) source += str("uniform sampler2D s", i / 10, i % 10, ";\n");
  source += "void main() {\n  vec4 o = vec4(0.0);\n";
  for (int i = 0; i < count; ++i) {
    source += str("  o.", "xyzw"[i / 16 % 4], " += texture2D(s", i / 10, i % 10,
                  ", gl_TexCoord[0].st).r;\n");
  }
  return source + "  gl_FragColor = o;\n}\n";
}

// Makes the kernel of count samplers, gives each its texture and runs it: "made ran right", or
// the refusal.
std::string runSamplers(int count) {
  gpgpuKernel* kernel = gpgpuCreateKernel(samplersSource(count).c_str());
  if (kernel == nullptr) return str("refused ", lastError());
  std::vector<GLuint> textures;
  float expected[4] = {};
  int set = 1;
  for (int i = 0; i < count; ++i) {
    const float value = static_cast<float>(1 << (i % 16));
    textures.push_back(texture(1, 1, {value, value, value, value}));
    set &= gpgpuSetTexture(kernel, str("s", i / 10, i % 10).c_str(), textures.back());
    expected[i / 16 % 4] += value;
  }
  const GLuint out = texture(1, 1, {});
  const int ran = gpgpuRun(kernel, &out, 1);
  const std::vector<float> result = download(out);
  const bool right = gpgpu_test::sameBits(result.data(), expected, 4);
  gpgpuDestroyKernel(kernel);
  for (GLuint t : textures) gpgpuDeleteTexture(t);
  gpgpuDeleteTexture(out);
  return str("made ", set, " ", ran, " ", right);
}

}  // namespace

// A kernel reads through as many samplers as the GL lets a fragment shader have,
// GL_MAX_TEXTURE_IMAGE_UNITS, and no more; and as unit 0 is left to the host, its units, 1 up to
// the count, must be below GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS. Both limits are met exactly on a
// GL that reports fewer units than Mesa's (through this program's glGetIntegerv).
TEST(Kernels, SamplersGoUpToTheFragmentStagesUnits) {
  const ChildResult r = runInChild([](Facts& facts) {
    const GLint mesaUnits = [] {
      bringUpWithGlInit();
      const GLint units = gpgpu_test::integer(GL_MAX_TEXTURE_IMAGE_UNITS);
      gpgpuDeInit();
      return units;
    }();
    facts.add("units within what the kernel adds up", mesaUnits >= 4 && mesaUnits <= 64);
    struct Limits {
      GLint textureUnits, combinedUnits;
      int counts[2];
    };
    const Limits limits[] = {{0, 0, {mesaUnits, mesaUnits + 1}}, {4, 0, {4, 5}}, {0, 4, {3, 4}}};
    for (const Limits& limit : limits) {
      reportedTextureUnits = limit.textureUnits;
      reportedCombinedUnits = limit.combinedUnits;
      bringUpWithGlInit();
      for (int count : limit.counts) {
        const std::string outcome = runSamplers(count);
        // The GL's own linker refuses one sampler more than its limit, in its own words.
        const bool linkerRefused = limit.textureUnits == 0 && limit.combinedUnits == 0 &&
                                   count > mesaUnits && outcome.compare(0, 8, "refused ") == 0;
        facts.add(str(limit.textureUnits, " ", limit.combinedUnits, " ", count == mesaUnits ? "all"
                      : count == mesaUnits + 1 ? "one more" : std::to_string(count)),
                  linkerRefused ? "refused" : outcome);
      }
      gpgpuDeInit();
    }
    return 0;
  });
  EXPECT_EQ(r.facts,
            "units within what the kernel adds up=1\n"
            "0 0 all=made 1 1 1\n"
            "0 0 one more=refused\n"
            "4 0 4=made 1 1 1\n"
            "4 0 5=refused gpgpuCreateKernel: the kernel has more samplers than this GL's "
            "GL_MAX_TEXTURE_IMAGE_UNITS, 4, the most a fragment shader reads through\n"
            "0 4 3=made 1 1 1\n"
            "0 4 4=refused gpgpuCreateKernel: the kernel's samplers need units 1 to 4 at least "
            "(unit 0 is left to the host), and this GL's GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, 4, "
            "ends them at 3\n");
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

// What a host may make of a kernel's input after gpgpuSetTexture() took it, and the run's
// refusal of it.
struct RemadeInput {
  const char* what;
  void (*remake)(GLuint name);
  const char* words;
};

// The host's GL_TEXTURE_2D binding, put back by each remake.
void withBinding2D(void (*body)(GLuint), GLuint name) {
  const GLint previous = gpgpu_test::integer(GL_TEXTURE_BINDING_2D);
  body(name);
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

const RemadeInput remadeInputs[] = {
    {"deleted", [](GLuint name) { glDeleteTextures(1, &name); },
     "is no texture (never made, or deleted)"},
    {"made a 3D texture",
     [](GLuint name) {
       glDeleteTextures(1, &name);
       const GLint previous = gpgpu_test::integer(GL_TEXTURE_BINDING_3D);
       glBindTexture(GL_TEXTURE_3D, name);
       const float texel[4] = {1, 2, 3, 4};
       glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA32F, 1, 1, 1, 0, GL_RGBA, GL_FLOAT, texel);
       glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(previous));
     },
     "is a GL_TEXTURE_3D texture, not a GL_TEXTURE_2D one"},
    {"made a 2D texture with no storage",
     [](GLuint name) {
       glDeleteTextures(1, &name);
       withBinding2D([](GLuint n) { glBindTexture(GL_TEXTURE_2D, n); }, name);
     },
     "has no level 0 image (no storage was ever given it)"},
    {"given GL_RGB8 storage",
     [](GLuint name) {
       withBinding2D(
           [](GLuint n) {
             glBindTexture(GL_TEXTURE_2D, n);
             glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, 2, 2, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
           },
           name);
     },
     "has internal format GL_RGB8, none of the layer's (GL_R32F, GL_RG32F, GL_RGBA32F, GL_R16F, "
     "GL_RG16F, GL_RGBA16F, GL_R32I, GL_RG32I, GL_RGBA32I, GL_R32UI, GL_RG32UI, GL_RGBA32UI, "
     "GL_R8, GL_RG8, GL_RGBA8)"},
    // A format of the layer's, but of texels a sampler2D does not read.
    {"given GL_RGBA32I storage",
     [](GLuint name) {
       withBinding2D(
           [](GLuint n) {
             glBindTexture(GL_TEXTURE_2D, n);
             glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32I, 2, 2, 0, GL_RGBA_INTEGER, GL_INT, nullptr);
           },
           name);
     },
     "is GL_RGBA32I, which an isampler2D reads, not a sampler2D"},
};

}  // namespace

// An input the host deleted or made something else since it was set is refused at the run, as
// strictly as a transfer refuses a texture, and its output is not written: never read as zeros.
TEST(Kernels, AnInputRemadeSinceItWasSetIsRefused) {
  GPGPU_SKIP_WHERE_OWNED();  // the host remakes it with GL calls of its own
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* copy = gpgpuCreateKernel(
        "uniform sampler2D x; void main() { gl_FragColor = texture2D(x, gl_TexCoord[0].st); }");
    const std::vector<float> sevens(16, 7.0f);
    for (const RemadeInput& remade : remadeInputs) {
      const GLuint input = texture(2, 2, std::vector<float>(16, 1.0f));
      const GLuint out = texture(2, 2, {});
      gpgpuSetTexture(copy, "x", input);
      const int first = gpgpuRun(copy, &out, 1);
      gpgpuUpload(out, 0, 0, 2, 2, sevens.data(), sevens.size());
      remade.remake(input);
      const std::string before = gpgpu_test::hostBindings();
      const std::string outcome = told(gpgpuRun(copy, &out, 1));
      const std::string after = gpgpu_test::hostBindings();
      facts.add(remade.what, first, " ", outcome, " unwritten=", download(out) == sevens,
                " kept=", after == before, " input=", input);
      gpgpuDeleteTexture(out);
    }
    gpgpuDestroyKernel(copy);
  });
  std::string expected;
  for (const RemadeInput& remade : remadeInputs) {
    const std::string input = gpgpu_test::factValue(r.facts, remade.what);
    const std::string name = input.substr(input.rfind('=') + 1);
    expected += str(remade.what, "=1 0 gpgpuRun: input ", name, " ", remade.words,
                    "; it is the texture of sampler 'x', which gpgpuSetTexture() set unwritten=1 "
                    "kept=1 input=",
                    name, "\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// Rasterisation and vertex state a host may leave on, none of it a per-fragment test: a run
// covers every output texel once with the kernel's values whatever it is, and leaves it as it was.
// Depth and stencil tests are per-fragment, but the layer's framebuffer has neither buffer, so
// they pass everything; additive blending shows each texel drawn once.
struct HostRaster {
  const char* what;
  void (*set)();
};

void cullBackFacesClockwise() {
  glEnable(GL_CULL_FACE);
  glFrontFace(GL_CW);
}

void clipEverything() {
  const double plane[4] = {1.0, 0.0, 0.0, -1000.0};  // x >= 1000 in eye coordinates
  glClipPlane(GL_CLIP_PLANE0, plane);
  glEnable(GL_CLIP_PLANE0);
  const GLenum last = GL_CLIP_PLANE0 + static_cast<GLenum>(gpgpu_test::integer(GL_MAX_CLIP_PLANES)) - 1;
  const double other[4] = {0.0, -1.0, 0.0, -1000.0};
  glClipPlane(last, other);
  glEnable(last);
}

void stippleHalf() {
  GLubyte pattern[128];
  for (int row = 0; row < 32; ++row) {
    for (int byte = 0; byte < 4; ++byte) pattern[row * 4 + byte] = row % 2 ? 0xAA : 0x55;
  }
  glPolygonStipple(pattern);
  glEnable(GL_POLYGON_STIPPLE);
}

void generateTextureCoordinates() {
  glActiveTexture(GL_TEXTURE0);
  const float s[4] = {0.0f, 0.0f, 0.0f, 0.25f}, t[4] = {3.0f, 1.0f, 0.0f, 0.0f};
  glTexGeni(GL_S, GL_TEXTURE_GEN_MODE, GL_OBJECT_LINEAR);
  glTexGenfv(GL_S, GL_OBJECT_PLANE, s);
  glTexGeni(GL_T, GL_TEXTURE_GEN_MODE, GL_OBJECT_LINEAR);
  glTexGenfv(GL_T, GL_OBJECT_PLANE, t);
  glEnable(GL_TEXTURE_GEN_S);
  glEnable(GL_TEXTURE_GEN_T);
}

void scaleTextureMatrix() {
  glMatrixMode(GL_TEXTURE);
  glScaled(3.0, 5.0, 1.0);
  glTranslated(0.25, -0.5, 0.0);
  glMatrixMode(GL_MODELVIEW);
}

void passNothingThroughDepthAndStencil() {
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_NEVER);
  glEnable(GL_STENCIL_TEST);
  glStencilFunc(GL_NEVER, 0, 0);
}

const HostRaster hostRasters[] = {
    {"nothing", [] {}},
    {"culling with front faces clockwise", cullBackFacesClockwise},
    {"culling front faces",
     [] {
       glEnable(GL_CULL_FACE);
       glCullFace(GL_FRONT);
     }},
    {"culling all faces",
     [] {
       glEnable(GL_CULL_FACE);
       glCullFace(GL_FRONT_AND_BACK);
     }},
    {"lines", [] { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); }},
    {"points", [] { glPolygonMode(GL_FRONT_AND_BACK, GL_POINT); }},
    {"back faces as points with front faces clockwise",
     [] {
       glFrontFace(GL_CW);
       glPolygonMode(GL_BACK, GL_POINT);
     }},
    {"rasterizer discard", [] { glEnable(GL_RASTERIZER_DISCARD); }},
    {"clip planes", clipEverything},
    {"polygon stipple", stippleHalf},
    {"polygon smoothing", [] { glEnable(GL_POLYGON_SMOOTH); }},
    {"fragment colour clamping", [] { glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE); }},
    {"texture coordinates generated on unit 0", generateTextureCoordinates},
    {"a texture matrix on unit 0", scaleTextureMatrix},
    {"flat shading", [] { glShadeModel(GL_FLAT); }},
    {"depth and stencil tests that pass nothing", passNothingThroughDepthAndStencil},
    {"additive blending",
     [] {
       glEnable(GL_BLEND);
       glBlendFunc(GL_ONE, GL_ONE);
     }},
    {"all but blending at once",
     [] {
       cullBackFacesClockwise();
       glCullFace(GL_FRONT_AND_BACK);
       glPolygonMode(GL_FRONT, GL_LINE);
       glPolygonMode(GL_BACK, GL_POINT);
       glEnable(GL_RASTERIZER_DISCARD);
       clipEverything();
       stippleHalf();
       glEnable(GL_POLYGON_SMOOTH);
       glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE);
       generateTextureCoordinates();
       scaleTextureMatrix();
       glShadeModel(GL_FLAT);
       passNothingThroughDepthAndStencil();
     }},
};

// The state of the table above as one line, to compare before and after a run.
std::string rasterState() {
  std::ostringstream text;
  const GLenum lastPlane =
      GL_CLIP_PLANE0 + static_cast<GLenum>(gpgpu_test::integer(GL_MAX_CLIP_PLANES)) - 1;
  for (GLenum capability : {GLenum{GL_CULL_FACE}, GLenum{GL_RASTERIZER_DISCARD},
                            GLenum{GL_POLYGON_STIPPLE}, GLenum{GL_POLYGON_SMOOTH},
                            GLenum{GL_CLIP_PLANE0}, lastPlane, GLenum{GL_TEXTURE_GEN_S},
                            GLenum{GL_TEXTURE_GEN_T}, GLenum{GL_DEPTH_TEST},
                            GLenum{GL_STENCIL_TEST}, GLenum{GL_BLEND}}) {
    text << (glIsEnabled(capability) ? '1' : '0');
  }
  GLint modes[2] = {};
  glGetIntegerv(GL_POLYGON_MODE, modes);
  text << std::hex << " front=" << gpgpu_test::integer(GL_FRONT_FACE)
       << " cull=" << gpgpu_test::integer(GL_CULL_FACE_MODE) << " modes=" << modes[0] << ','
       << modes[1] << " clamp=" << gpgpu_test::integer(GL_CLAMP_FRAGMENT_COLOR)
       << " shade=" << gpgpu_test::integer(GL_SHADE_MODEL) << std::dec
       << " texture=" << gpgpu_test::matrix(GL_TEXTURE_MATRIX) << ' ' << gpgpu_test::hostBindings();
  return text.str();
}

}  // namespace

// Whatever of the table a host left on, a run writes every output texel once, unclamped:
// gl_FragCoord.xy - 0.5 its index and gl_TexCoord[0].st its centre, beside values beyond [0, 1];
// and the host's state is its own again afterwards.
TEST(Kernels, RunsCoverTheOutputsWhateverTheHostsRasterisationState) {
  GPGPU_SKIP_WHERE_OWNED();
  for (const HostRaster& raster : hostRasters) {
    const ChildResult r = glInitScenario([&raster](Facts& facts) {
      gpgpuKernel* kernel = gpgpuCreateKernel(
          "void main() {\n"
          "  gl_FragData[0] = vec4(gl_FragCoord.xy - 0.5, gl_TexCoord[0].st);\n"
          "  gl_FragData[1] = vec4(-2.5, 7.0, 1e30, -1e-30);\n"
          "}\n");
      const int w = 7, h = 5;
      const GLuint outputs[2] = {texture(w, h, {}), texture(w, h, {})};
      raster.set();
      const std::string before = rasterState();
      const std::string ran = told(gpgpuRun(kernel, outputs, 2));
      const std::string after = rasterState();
      const std::vector<float> coordinates = download(outputs[0]), constants = download(outputs[1]);
      size_t unwritten = 0, wrong = 0;
      for (int row = 0; row < h; ++row) {
        for (int column = 0; column < w; ++column) {
          const size_t i = 4 * (static_cast<size_t>(row) * w + column);
          const float* texel = &coordinates[i];
          unwritten += texel[0] == 0 && texel[1] == 0 && texel[2] == 0 && texel[3] == 0;
          const double s = (column + 0.5) / w, t = (row + 0.5) / h;
          wrong += texel[0] != column || texel[1] != row || std::fabs(texel[2] - s) > 4e-7 ||
                   std::fabs(texel[3] - t) > 4e-7;
          wrong += constants[i] != -2.5f || constants[i + 1] != 7.0f || constants[i + 2] != 1e30f ||
                   constants[i + 3] != -1e-30f;
        }
      }
      facts.add(raster.what, ran, " unwritten=", unwritten, " wrong=", wrong,
                " kept=", after == before ? "1" : after + " | " + before);
      facts.add("pendingError", glGetError());
      gpgpuDestroyKernel(kernel);
    }, Pending::notRecorded);
    EXPECT_EQ(r.facts, str(raster.what, "=1 (null) unwritten=0 wrong=0 kept=1\npendingError=0\n"));
  }
}

// A GL may say version 3.0 while GLEW loaded no glClampColor (a version override does that): the
// run sets the host's fragment colour clamping aside through glClampColorARB then, rather than
// through the null entry point, or not at all.
TEST(Kernels, ColourClampingIsSetAsideThroughTheEntryPointGlewLoaded) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    facts.add("GL 3.0 and ARB_color_buffer_float", GLEW_VERSION_3_0 != 0,
              GLEW_ARB_color_buffer_float != 0, glClampColorARB != nullptr);
    glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_TRUE);
    __glewClampColor = nullptr;  // before the first kernel, which reads what the GL offers
    gpgpuKernel* kernel =
        gpgpuCreateKernel("void main() { gl_FragColor = vec4(-2.5, 7.0, 0.5, 1e30); }");
    const GLuint out = texture(1, 1, {});
    const std::string ran = told(gpgpuRun(kernel, &out, 1));
    const std::vector<float> texel = download(out);
    facts.add("run", ran, " ", texel[0], " ", texel[1], " ", texel[2], " ", texel[3] == 1e30f);
    facts.add("clamping kept", gpgpu_test::integer(GL_CLAMP_FRAGMENT_COLOR) == GL_TRUE);
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts,
            "GL 3.0 and ARB_color_buffer_float=111\nrun=1 (null) -2.5 7 0.5 1\n"
            "clamping kept=1\npendingError=0\n");
}

namespace {

// The kernel calls, each as it succeeds and as it fails, on a kernel with a sampler, a float and
// an int; the host's own program, unit and binding current around them.
struct KernelCall {
  const char* what;
  bool needsTimer;
  int (*call)(gpgpuKernel* kernel, GLuint input, GLuint output);
};

const char callsSource[] =
    "uniform sampler2D s; uniform float a; uniform int n;\n"
    "void main() { gl_FragColor = texture2D(s, gl_TexCoord[0].st) * a + float(n); }\n";

const KernelCall kernelCalls[] = {
    {"create", false,
     [](gpgpuKernel*, GLuint, GLuint) {
       gpgpuKernel* made = gpgpuCreateKernel(callsSource);
       gpgpuDestroyKernel(made);
       return made != nullptr ? 1 : 0;
     }},
    {"create, refused", false,
     [](gpgpuKernel*, GLuint, GLuint) {
       return gpgpuCreateKernel("uniform sampler3D v; void main() { gl_FragColor = texture3D(v, "
                                "vec3(0.0)); }") != nullptr ? 1 : 0;
     }},
    {"set texture", false,
     [](gpgpuKernel* k, GLuint input, GLuint) { return gpgpuSetTexture(k, "s", input); }},
    {"set texture, refused", false,
     [](gpgpuKernel* k, GLuint, GLuint) { return gpgpuSetTexture(k, "s", 9999); }},
    {"set floats", false,
     [](gpgpuKernel* k, GLuint, GLuint) {
       const float two = 2.0f;
       return gpgpuSetFloats(k, "a", 1, &two);
     }},
    {"set floats, refused", false,
     [](gpgpuKernel* k, GLuint, GLuint) {
       const float two[2] = {2.0f, 2.0f};
       return gpgpuSetFloats(k, "a", 2, two);
     }},
    {"set ints", false,
     [](gpgpuKernel* k, GLuint, GLuint) {
       const int one = 1;
       return gpgpuSetInts(k, "n", 1, &one);
     }},
    {"set ints, refused", false,
     [](gpgpuKernel* k, GLuint, GLuint) {
       const int one = 1;
       return gpgpuSetInts(k, "a", 1, &one);
     }},
    {"time runs", true, [](gpgpuKernel* k, GLuint, GLuint) { return gpgpuTimeRuns(k, 1); }},
    {"run", false, [](gpgpuKernel* k, GLuint, GLuint output) { return gpgpuRun(k, &output, 1); }},
    {"run, refused", false,
     [](gpgpuKernel* k, GLuint input, GLuint) { return gpgpuRun(k, &input, 1); }},
    {"seconds", true,
     [](gpgpuKernel* k, GLuint, GLuint output) {
       gpgpuRun(k, &output, 1);
       return gpgpuRunSeconds(k) >= 0.0 ? 1 : 0;
     }},
    {"stop timing", false, [](gpgpuKernel* k, GLuint, GLuint) { return gpgpuTimeRuns(k, 0); }},
    {"destroy", false,
     [](gpgpuKernel*, GLuint, GLuint) {
       gpgpuDestroyKernel(gpgpuCreateKernel(callsSource));
       return 1;
     }},
};

// The facts of every call: its result, the error it left after a failure before it, and whether
// the host's bindings (its program, active unit and that unit's texture) and viewport are as they
// were.
std::string callFacts(bool timer) {
  std::string facts;
  for (const KernelCall& call : kernelCalls) {
    if (call.needsTimer && !timer) continue;
    const bool refused = std::string(call.what).find("refused") != std::string::npos;
    facts += str(call.what, "=", refused ? 0 : 1, " ", refused ? "set" : "(null)", " kept\n");
  }
  return facts;
}

}  // namespace

// Every kernel call clears the last error when it succeeds, whatever failed before it, and none
// leaves the host's program, unit, binding or viewport otherwise than it found them, whether it
// succeeds or not (a call that made the kernel's program current would go unseen until the host's
// next draw).
TEST(Kernels, CallsClearTheLastErrorAndKeepTheHostsProgram) {
  GPGPU_SKIP_WHERE_OWNED();
  const ChildResult r = glInitScenario([](Facts& facts) {
    const bool timer = GLEW_VERSION_3_3 || GLEW_ARB_timer_query;
    facts.add("timer", timer);
    gpgpuKernel* kernel = gpgpuCreateKernel(callsSource);
    const GLuint input = texture(2, 2, {}), output = texture(2, 2, {}), other = texture(1, 1, {});
    gpgpuSetTexture(kernel, "s", input);
    const GLuint hostProgram = gpgpu_test::linkedProgram({gpgpu_test::compiledShader(
        GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(0.25); }")});
    glUseProgram(hostProgram);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D, other);
    glViewport(3, 2, 1, 1);
    const auto state = [] {
      GLint viewport[4];
      glGetIntegerv(GL_VIEWPORT, viewport);
      return str(gpgpu_test::hostBindings(), " viewport=", viewport[0], ",", viewport[1], ",",
                 viewport[2], ",", viewport[3]);
    };
    const std::string before = state();
    for (const KernelCall& call : kernelCalls) {
      if (call.needsTimer && !timer) continue;
      gpgpuTextureSize(0, nullptr, nullptr);  // fails, and sets the last error
      const int result = call.call(kernel, input, output);
      const std::string after = state();
      facts.add(call.what, result, " ", gpgpuError() == nullptr ? "(null)" : "set", " ",
                after == before ? "kept" : after);
    }
    gpgpuDestroyKernel(kernel);
  });
  const bool timer = gpgpu_test::factValue(r.facts, "timer") == "1";
  EXPECT_EQ(r.facts, str("timer=", timer, "\n", callFacts(timer), "pendingError=0\n"));
}

namespace {

// A GL error the host left unread, and each kernel call refusing to start on it.
struct PendingCall {
  const char* function;
  int (*call)(gpgpuKernel* kernel, GLuint input);
};

const PendingCall pendingCalls[] = {
    {"gpgpuCreateKernel",
     [](gpgpuKernel*, GLuint) { return gpgpuCreateKernel(callsSource) != nullptr ? 1 : 0; }},
    {"gpgpuSetTexture", [](gpgpuKernel* k, GLuint input) { return gpgpuSetTexture(k, "s", input); }},
    {"gpgpuSetFloats",
     [](gpgpuKernel* k, GLuint) {
       const float two = 2.0f;
       return gpgpuSetFloats(k, "a", 1, &two);
     }},
    {"gpgpuSetInts",
     [](gpgpuKernel* k, GLuint) {
       const int one = 1;
       return gpgpuSetInts(k, "n", 1, &one);
     }},
};

}  // namespace

// A GL error left pending by the host is told, named, by each call that would ask the GL about a
// texture or set a uniform, and nothing is done: a call that went ahead would take the host's
// error for its own (a texture refused as "another target's", say).
TEST(Kernels, CallsRefuseToStartOnAPendingError) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(callsSource);
    const GLuint input = texture(2, 2, {});
    for (const PendingCall& call : pendingCalls) {
      glEnable(0xFFFF);
      facts.add(call.function, told(call.call(kernel, input)));
      facts.add("pendingError", glGetError());
    }
    gpgpuDestroyKernel(kernel);
  }, Pending::notRecorded);
  std::string expected;
  for (const PendingCall& call : pendingCalls) {
    expected += str(call.function, "=0 ", call.function,
                    ": an earlier GL call left GL_INVALID_ENUM unread; nothing was done\n"
                    "pendingError=0\n");
  }
  EXPECT_EQ(r.facts, expected);
}

namespace {

// Every float matrix type by its shape, columns by rows.
struct MatrixType {
  const char* glsl;
  int columns, rows;
};

const MatrixType matrixTypes[] = {
    {"mat2", 2, 2},   {"mat3", 3, 3},   {"mat4", 4, 4},   {"mat2x3", 2, 3}, {"mat2x4", 2, 4},
    {"mat3x2", 3, 2}, {"mat3x4", 3, 4}, {"mat4x2", 4, 2}, {"mat4x3", 4, 3},
};

}  // namespace

// A matrix of each shape, set from distinct floats in column-major order, reaches the shader
// column by column: output texel i is column i, padded with zeros. (mat2x4 and mat4x2 both take 8
// floats, as do mat2x3 and mat3x2 6: only the shape tells them apart.)
TEST(Kernels, MatricesOfEveryShapeReachTheShaderByColumn) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const MatrixType& type : matrixTypes) {
      std::string column = "m[i]";
      for (int pad = type.rows; pad < 4; ++pad) column += ", 0.0";
      const std::string source = str(
          "#version 130\nuniform ", type.glsl, " m;\nvoid main() {\n  int c = int(gl_FragCoord.x);\n"
          "  vec4 o = vec4(0.0);\n  for (int i = 0; i < ", type.columns, "; ++i)\n"
          "    if (i == c) o = vec4(", column, ");\n  gl_FragColor = o;\n}\n");
      gpgpuKernel* kernel = gpgpuCreateKernel(source.c_str());
      std::vector<float> values, expected;
      for (int c = 0; c < type.columns; ++c) {
        for (int row = 0; row < 4; ++row) {
          const float value = static_cast<float>(10 * (c + 1) + row + 1);
          if (row < type.rows) values.push_back(value);
          expected.push_back(row < type.rows ? value : 0.0f);
        }
      }
      const int set = gpgpuSetFloats(kernel, "m", static_cast<int>(values.size()), values.data());
      const GLuint out = texture(type.columns, 1, {});
      const std::string ran = told(gpgpuRun(kernel, &out, 1));
      facts.add(type.glsl, set, " ", ran, " right=", download(out) == expected);
      gpgpuDeleteTexture(out);
      gpgpuDestroyKernel(kernel);
    }
  }, Pending::notRecorded);
  std::string expected;
  for (const MatrixType& type : matrixTypes) expected += str(type.glsl, "=1 1 (null) right=1\n");
  EXPECT_EQ(r.facts, expected);
}

namespace {

// Whether any framebuffer but the library's has texture name attached, as a host can tell by
// asking of every framebuffer name in use.
bool attachedAnywhere(GLuint name) {
  const GLint read = gpgpu_test::integer(GL_READ_FRAMEBUFFER_BINDING);
  const GLint attachments = gpgpu_test::integer(GL_MAX_COLOR_ATTACHMENTS);
  bool found = false;
  for (GLuint framebuffer = 1; framebuffer < 64; ++framebuffer) {
    if (!glIsFramebuffer(framebuffer)) continue;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    for (GLint i = 0; i < attachments; ++i) {
      GLint type = 0, object = 0;
      const GLenum attachment = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i);
      glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, attachment,
                                            GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &type);
      if (type != GL_TEXTURE) continue;
      glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, attachment,
                                            GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &object);
      found |= static_cast<GLuint>(object) == name;
    }
  }
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read));
  return found;
}

}  // namespace

// After a run into two outputs, a run into one larger output writes all of it: an output of the
// earlier run left attached would make the framebuffer as small as the smaller texture. And
// gpgpuDeleteTexture() takes each output it deletes off the layer's framebuffer, so that no
// framebuffer keeps it (and its storage) after the delete.
TEST(Kernels, OutputsOfEarlierRunsAreNotKeptAttached) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "void main() { gl_FragData[0] = vec4(1.0); gl_FragData[1] = vec4(2.0); }");
    const GLuint small[2] = {texture(2, 2, {}), texture(2, 2, {})};
    const GLuint large = texture(8, 8, {});
    facts.add("two small", gpgpuRun(kernel, small, 2));
    const int ran = gpgpuRun(kernel, &large, 1);
    facts.add("one large", ran, " all written=", download(large) == std::vector<float>(256, 1.0f));
    facts.add("attached", attachedAnywhere(small[0]), attachedAnywhere(small[1]),
              attachedAnywhere(large));
    const GLuint both[2] = {large, small[1]};
    facts.add("two again", gpgpuRun(kernel, small, 2));
    facts.add("deleted", gpgpuDeleteTexture(small[0]), gpgpuDeleteTexture(small[1]));
    facts.add("attached after the delete", attachedAnywhere(small[0]), attachedAnywhere(small[1]));
    facts.add("large refused beside a deleted one", gpgpuRun(kernel, both, 2) == 0);
    gpgpuDestroyKernel(kernel);
  });
  EXPECT_EQ(r.facts,
            "two small=1\none large=1 all written=1\nattached=001\ntwo again=1\ndeleted=11\n"
            "attached after the delete=00\nlarge refused beside a deleted one=1\n"
            "pendingError=0\n");
}

namespace {

// Kernels in GLSL ES, which links only with a vertex stage of its own version: each writes its
// texel's index, from gl_FragCoord, the one coordinate GLSL ES gives a fragment.
const char* const glslEsSources[] = {
    "#version 100\nprecision highp float;\n"
    "void main() { gl_FragColor = vec4(gl_FragCoord.xy - 0.5, 1.0, 2.0); }\n",
    "// comments and blank lines may come first\n/* even\n this */\n\n  #  version 300   es\n"
    "precision highp float;\nout vec4 o;\nvoid main() { o = vec4(gl_FragCoord.xy - 0.5, 1.0, 2.0); }\n",
    "#version 310 es\nprecision highp float;\nlayout(location = 0) out vec4 o;\n"
    "void main() { o = vec4(gl_FragCoord.xy - 0.5, 1.0, 2.0); }\n",
};

}  // namespace

// GLSL ES kernels, of each version the GL takes, run as desktop GLSL ones do.
TEST(Kernels, GlslEsKernelsRun) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    std::vector<float> expected;
    for (int row = 0; row < 2; ++row) {
      for (int column = 0; column < 3; ++column) {
        expected.insert(expected.end(), {static_cast<float>(column), static_cast<float>(row), 1, 2});
      }
    }
    for (const char* source : glslEsSources) {
      gpgpuKernel* kernel = gpgpuCreateKernel(source);
      const std::string made = told(kernel != nullptr);
      const GLuint out = texture(3, 2, {});
      const std::string ran = told(gpgpuRun(kernel, &out, 1));
      facts.add("kernel", made, " ", ran, " right=", download(out) == expected);
      gpgpuDestroyKernel(kernel);
      gpgpuDeleteTexture(out);
    }
  }, Pending::notRecorded);
  std::string expected;
  for (size_t i = 0; i < sizeof glslEsSources / sizeof *glslEsSources; ++i) {
    expected += "kernel=1 (null) 1 (null) right=1\n";
  }
  EXPECT_EQ(r.facts, expected);
}
