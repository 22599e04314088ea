// Kernels: compiled from a fragment shader alone, run over one to GL_MAX_DRAW_BUFFERS outputs
// with exact results, their uniforms and samplers set by name and type, every refusal told, and
// the host's state as it was after every run, failed ones included.

#include "child.h"
#include "gl_probe.h"
#include "kernel_host.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using gpgpu_test::bringUpWithGlInit;
using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;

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

GLuint texture(int width, int height, const std::vector<float>& texels) {
  GLuint name = 0;
  gpgpuCreateTexture(width, height, &name);
  if (!texels.empty()) gpgpuUpload(name, 0, 0, width, height, texels.data(), texels.size());
  return name;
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\n"
            "run 1x1=1 (null) wrong=0\nrun 13x7=1 (null) wrong=0\nrun 1x40=1 (null) wrong=0\n"
            "run 40x1=1 (null) wrong=0\nrun 64x64=1 (null) wrong=0\nrun 257x3=1 (null) wrong=0\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    return 0;
  });
  std::string expected;
  for (const HostMatrices& matrices : hostMatrices) {
    for (const char* shape : {"1x1", "3x5", "100x37", "1024x2"}) {
      expected += str(matrices.what, " ", shape, "=1 index wrong=0 centre wrong=0\n");
    }
    expected += str(matrices.what, " kept=1\n");
  }
  EXPECT_EQ(r.facts, expected);
  EXPECT_EQ(r.out + r.err, "");
}

// As many outputs as the GL draws, through gl_FragData[i]; and, where GLSL 3.30 is there, through
// out variables at locations 0 to n - 1 declared in another order. Each output exact.
TEST(Kernels, EveryOutputUpToTheGlsLimitIsExact) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts, "limit at least 4=1\npendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A kernel run again with other outputs, fewer of them, and inputs swapped (the steps of an
// iteration): each run's results are its own, with nothing of an earlier run's attachments left.
TEST(Kernels, RunsInSequenceTakeTheirOwnOutputsAndInputs) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    return 0;
  });
  EXPECT_EQ(r.facts,
            "step 0=1 1 1\nstep 1=1 1 1\nstep 2=1 1 1\nstep 3=1 1 1\nstep 4=1 1 1\nstep 5=1 1 1\n");
  EXPECT_EQ(r.out + r.err, "");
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    return 0;
  });
  EXPECT_EQ(r.facts,
            "kernel=1 (null)\nset=1 (null)\nrun=1 (null)\n"
            "rows=1.5 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 0 -24 25 -26 27 "
            "28 29 30 1 0 1 -31 32 \n");
  EXPECT_EQ(r.out + r.err, "");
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    return 0;
  });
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
  EXPECT_EQ(r.out + r.err, "");
}

// An array the compiler shortens takes the length it is declared with, and each element by name:
// "uniform float w[4]" of which w[3] is unused is a float[2 or 3] to the GL, yet four values, or
// w[3] alone, are what the source asks for. Lengths given by a macro stay the GL's.
TEST(Kernels, ArrayUniformsTakeTheirDeclaredLengthAndElementsByName) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    return 0;
  });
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
  EXPECT_EQ(r.out + r.err, "");
}

// The compiler's and the linker's logs come back verbatim: the same bytes the GL gives for the
// same source compiled by hand.
TEST(Kernels, CreateGivesTheCompilersAndLinkersLogVerbatim) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "compile=1\ncompile log verbatim=1 1\nlink=1\nlink log verbatim=1 1\n"
            "null=1 gpgpuCreateKernel: fragmentSource is NULL\n"
            "sampler3D=1 gpgpuCreateKernel: sampler 'v' is a sampler3D; a kernel reads 2D "
            "textures through sampler2D, isampler2D and usampler2D only\n"
            "sampler array=1 gpgpuCreateKernel: sampler 'v' is an array of 2; give each sampler a "
            "name of its own\n"
            "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
    gpgpuKernel* saxpy = gpgpuCreateKernel(saxpySource);
    const GLuint x = texture(4, 4, {}), y = texture(4, 4, {});
    const GLuint a = texture(4, 4, {}), b = texture(4, 4, {}), small = texture(3, 4, {});
    const GLint limit = gpgpu_test::integer(GL_MAX_DRAW_BUFFERS);
    facts.add("textures", x, " ", y, " ", a, " ", b, " ", small, " limit ", limit);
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

    const GLuint two[] = {a, small}, twice[] = {a, a}, withInput[] = {a, x};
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
        {"two sizes", two, 2},         {"twice", twice, 2}, {"feedback", withInput, 2},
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

    // A full matrix stack is no obstacle, as a run pushes nothing; matrices with no inverse are,
    // as no quad drawn through them covers anything.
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
    glScaled(1.0, 0.0, 1.0);
    const std::string singular = runState();
    {
      const std::string outcome = told(gpgpuRun(saxpy, &a, 1));
      facts.add("singular", outcome, " ", runState() == singular ? "kept" : runState());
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
    return 0;
  });
  std::istringstream names(gpgpu_test::factValue(r.facts, "textures"));
  std::string x, y, a, b, small, word, limit;
  names >> x >> y >> a >> b >> small >> word >> limit;
  const std::string more = std::to_string(std::stoi(limit) + 1);
  const std::string cube = gpgpu_test::factValue(r.facts, "cube");
  EXPECT_EQ(r.facts,
            "textures=" + x + " " + y + " " + a + " " + b + " " + small + " limit " + limit + "\n" +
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
                "singular=0 gpgpuRun: the host's projection and model-view matrices have no "
                "inverse, so no quad drawn through them covers the outputs kept\n"
                "GL error=0 gpgpuRun: the run failed with GL_INVALID_OPERATION kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: Unsupported "
                "framebuffer format kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: Framebuffer "
                "incomplete, incomplete attachment kept\n"
                "incomplete=0 gpgpuRun: the outputs make an incomplete framebuffer: status 0x1234 "
                "kept\n"
                "input deleted=0 gpgpuRun: input " +
                y +
                " of sampler 'y' is no texture (deleted "
                "since it was set) kept\n"
                "then a run=1 (null) kept\n"
                "pendingError=0\n");
  EXPECT_EQ(r.out + r.err, "");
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
  const ChildResult r = runInChild([](Facts& facts) {
    bringUpWithGlInit();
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
    facts.add("stop", told(gpgpuTimeRuns(kernel, 0)));
    seconds("stopped");
    run("untimed run");
    seconds("untimed");
    facts.add("null", told(gpgpuTimeRuns(nullptr, 1)));
    facts.add("null seconds", told(gpgpuRunSeconds(nullptr)));
    gpgpuDestroyKernel(kernel);
    glQueryCounter = realQueryCounter;
    return 0;
  });
  EXPECT_EQ(r.out + r.err, "");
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
                       "failed run queries=0\n" "failed=" + seconds + "stop=1 (null)\n"
                       "stopped=" + seconds + "untimed run=1 queries 0\n" "untimed=" + seconds +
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
                     "stop=1 (null)\n"
                     "stopped=" + untimed +
                     "untimed run=1 queries 0\n"
                     "untimed=" + untimed +
                     "null=0 gpgpuTimeRuns: kernel is NULL\n"
                     "null seconds=-1 gpgpuRunSeconds: kernel is NULL\n");
}
