// The results calls and runs beside GL state a host set or began behind the layer's back: a pack
// buffer binding the layer must not leave changed, pixel transfer modes that would scale what is
// read, a conditional render that would discard the layer's passes, queries that would count
// them, a transform feedback that would capture them, and filters that leave a texture
// incomplete. Each call gives the plain answer or refuses, naming the cause; never a wrong answer
// with success.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "gl_probe.h"
#include "kernel_host.h"

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::glInitScenario;
using gpgpu_test::Pending;
using gpgpu_test::str;
using gpgpu_test::told;

namespace {

// A 4 x 4 float texture of 1.0 everywhere.
GLuint ones() {
  GLuint name = 0;
  gpgpuCreateTexture(4, 4, &name);
  const std::vector<float> texels(4 * 16, 1.0f);
  gpgpuUpload(name, 0, 0, 4, 4, texels.data(), texels.size());
  return name;
}

// A 4 x 4 integer texture of internalFormat (one channel), 1 everywhere.
GLuint integerOnes(GLenum internalFormat) {
  GLuint name = 0;
  gpgpuCreateTextureFormat(4, 4, internalFormat, &name);
  const std::vector<uint32_t> texels(16, 1u);
  gpgpuUploadBytes(name, 0, 0, 4, 4, texels.data(), texels.size() * 4);
  return name;
}

const char addSource[] =
    "#version 130\n"
    "uniform sampler2D x;\n"
    "void main() { gl_FragColor = texelFetch(x, ivec2(gl_FragCoord.xy), 0) + 100.0; }\n";

const char addIntegersSource[] =
    "#version 130\n"
    "uniform isampler2D x;\n"
    "out ivec4 result;\n"
    "void main() { result = texelFetch(x, ivec2(gl_FragCoord.xy), 0) + 100; }\n";

const char addUnsignedSource[] =
    "#version 130\n"
    "uniform usampler2D x;\n"
    "out uvec4 result;\n"
    "void main() { result = texelFetch(x, ivec2(gl_FragCoord.xy), 0) + 100u; }\n";

// What every call that reads gives for a texture of ones, as one line: the sum and the maximum of
// channel 0, a histogram's count of them, a run's "+100", and the downloads.
std::string everyRead(GLuint name, GLenum internalFormat) {
  const bool integer = internalFormat != GL_RGBA32F;
  std::string line;
  double sum[4] = {}, max[4] = {};
  unsigned counts[1] = {};
  line += str("sum ", told(gpgpuReduce(name, 0, 0, 4, 4, GPGPU_SUM, sum)), " ", sum[0]);
  line += str(" | max ", told(gpgpuReduce(name, 0, 0, 4, 4, GPGPU_MAX, max)), " ", max[0]);
  line += str(" | histogram ", told(gpgpuHistogram(name, 0, 1, 0.5, 1.5, counts)), " ", counts[0]);
  const bool unsignedKind = internalFormat == GL_R32UI;
  gpgpuKernel* kernel = gpgpuCreateKernel(unsignedKind ? addUnsignedSource
                                          : integer    ? addIntegersSource
                                                       : addSource);
  GLuint out = 0;
  gpgpuCreateTextureFormat(4, 4, unsignedKind ? GL_RGBA32UI : integer ? GL_RGBA32I : GL_RGBA32F,
                           &out);
  gpgpuSetTexture(kernel, "x", name);
  line += str(" | run ", told(gpgpuRun(kernel, &out, 1)));
  int32_t ran[64] = {};
  float ranFloats[64] = {};
  if (integer) {
    gpgpuDownloadBytes(out, 0, 0, 4, 4, ran, sizeof ran);
    line += str(" ", ran[0]);
  } else {
    gpgpuDownload(out, 0, 0, 4, 4, ranFloats, 64);
    line += str(" ", ranFloats[0]);
  }
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteTexture(out);
  float whole[64] = {}, part[4] = {};
  uint32_t bytes[16] = {};
  if (integer) {
    line += str(" | download ", told(gpgpuDownloadBytes(name, 0, 0, 4, 4, bytes, sizeof bytes)),
                " ", bytes[0]);
  } else {
    line += str(" | download ", told(gpgpuDownload(name, 0, 0, 4, 4, whole, 64)), " ", whole[0],
                " partial ", told(gpgpuDownload(name, 1, 1, 1, 1, part, 4)), " ", part[0]);
  }
  gpgpuTransfer* transfer = gpgpuDownloadAsync(name, 0, 0, 4, 4);
  uint32_t async[64] = {};
  line += str(" | async ", told(gpgpuTransferFinish(transfer, async, sizeof async)), " ");
  if (integer) {
    line += str(async[0]);
  } else {
    float first = 0.0f;
    std::memcpy(&first, &async[0], sizeof first);
    line += str(first);
  }
  return line;
}

const char floatReads[] =
    "sum 1 (null) 16 | max 1 (null) 1 | histogram 1 (null) 16 | run 1 (null) 101 | download 1 "
    "(null) 1 partial 1 (null) 1 | async 1 (null) 1";
const char integerReads[] =
    "sum 1 (null) 16 | max 1 (null) 1 | histogram 1 (null) 16 | run 1 (null) 101 | download 1 "
    "(null) 1 | async 1 (null) 1";

}  // namespace

// A host with no pixel pack buffer bound has none after an asynchronous download and its finish:
// with the layer's buffer left there, the host's glReadPixels and the original interface's
// transferFromTexture() would write into it, not into their arrays.
TEST(ResultsHost, AsyncDownloadsLeaveNoPackBufferBound) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = ones();
    gpgpuTransfer* transfer = gpgpuDownloadAsync(name, 0, 0, 4, 4);
    facts.add("after start", gpgpu_test::integer(GL_PIXEL_PACK_BUFFER_BINDING));
    float texels[64] = {};
    facts.add("finish", told(gpgpuTransferFinish(transfer, texels, sizeof texels)));
    facts.add("after finish", gpgpu_test::integer(GL_PIXEL_PACK_BUFFER_BINDING));
    transfer = gpgpuDownloadAsync(name, 0, 0, 4, 4);
    gpgpuTransferCancel(transfer);
    facts.add("after cancel", gpgpu_test::integer(GL_PIXEL_PACK_BUFFER_BINDING));
    // The original interface's read, through the bound texture and the host's own call.
    float read[16];
    std::fill(read, read + 16, 7.0f);
    glBindTexture(GL_TEXTURE_2D, yTexID);
    transferFromTexture(read);
    facts.add("transferFromTexture", glGetError(), " ", read[0]);
  }, Pending::notRecorded);
  EXPECT_EQ(r.facts,
            "after start=0\n"
            "finish=1 (null)\n"
            "after finish=0\n"
            "after cancel=0\n"
            "transferFromTexture=0 0\n");
}

namespace {

// The host's pixel transfer modes: the GL applies them to every colour it reads with
// glReadPixels, and to every colour it unpacks, on a compatibility profile.
struct PixelTransfer {
  const char* name;
  void (*set)();
};

const PixelTransfer pixelTransfers[] = {
    {"red scale 2", [] { glPixelTransferf(GL_RED_SCALE, 2.0f); }},
    {"red bias 1", [] { glPixelTransferf(GL_RED_BIAS, 1.0f); }},
    {"alpha scale 0", [] { glPixelTransferf(GL_ALPHA_SCALE, 0.0f); }},
    {"colour map to 0.25",
     [] {
       const GLfloat map[2] = {0.25f, 0.25f};
       for (GLenum m : {GL_PIXEL_MAP_R_TO_R, GL_PIXEL_MAP_G_TO_G, GL_PIXEL_MAP_B_TO_B,
                        GL_PIXEL_MAP_A_TO_A}) {
         glPixelMapfv(m, 2, map);
       }
       glPixelTransferi(GL_MAP_COLOR, GL_TRUE);
     }},
};

std::string pixelTransferState() {
  std::string text;
  for (GLenum name : {GL_RED_SCALE, GL_RED_BIAS, GL_ALPHA_SCALE, GL_MAP_COLOR}) {
    GLfloat value = 0.0f;
    glGetFloatv(name, &value);
    text += str(" ", value);
  }
  return text;
}

}  // namespace

// Every read of the layer's gives the texels themselves whatever the host's pixel transfer modes,
// and leaves the modes as the host set them.
TEST(ResultsHost, PixelTransferModesDoNotReachTheResults) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = ones();
    const GLuint integer = integerOnes(GL_R32I);
    for (const PixelTransfer& mode : pixelTransfers) {
      mode.set();
      const std::string before = pixelTransferState();
      facts.add(mode.name, everyRead(name, GL_RGBA32F));
      facts.add(str(mode.name, " int"), everyRead(integer, GL_R32I));
      // An upload of ones under the mode, read back with the mode off.
      const std::vector<float> texels(4 * 16, 1.0f);
      const int uploaded = gpgpuUpload(name, 0, 0, 4, 4, texels.data(), texels.size());
      const std::string after = pixelTransferState();
      glPixelTransferf(GL_RED_SCALE, 1.0f);
      glPixelTransferf(GL_RED_BIAS, 0.0f);
      glPixelTransferf(GL_ALPHA_SCALE, 1.0f);
      glPixelTransferi(GL_MAP_COLOR, GL_FALSE);
      float back[64] = {};
      gpgpuDownload(name, 0, 0, 4, 4, back, 64);
      facts.add(str(mode.name, " upload"), uploaded, " ", back[0], " ", back[3]);
      facts.add(str(mode.name, " kept"), before == after ? "yes" : before + " vs " + after);
    }
  });
  std::string expected;
  for (const PixelTransfer& mode : pixelTransfers) {
    expected += str(mode.name, "=", floatReads, "\n", mode.name, " int=", integerReads, "\n",
                    mode.name, " upload=1 1 1\n", mode.name, " kept=yes\n");
  }
  EXPECT_EQ(r.facts, expected + "pendingError=0\n");
}

namespace {

// A query of the host's that passed no samples, for a conditional render that discards all.
GLuint failedQuery() {
  GLuint query = 0;
  glGenQueries(1, &query);
  glBeginQuery(GL_SAMPLES_PASSED, query);
  glEndQuery(GL_SAMPLES_PASSED);
  return query;
}

}  // namespace

// Inside a host's conditional render that discards everything, the calls that draw refuse,
// saying why, rather than give the answers of the call before; the transfers, which draw
// nothing, are right. After glEndConditionalRender all is as before.
TEST(ResultsHost, AConditionalRenderOfTheHostsIsRefusedByName) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = ones();
    const GLuint integer = integerOnes(GL_R32I);
    facts.add("before", everyRead(name, GL_RGBA32F));
    const GLuint query = failedQuery();
    for (GLenum mode : {GL_QUERY_WAIT, GL_QUERY_NO_WAIT}) {
      glBeginConditionalRender(query, mode);
      facts.add("inside", everyRead(name, GL_RGBA32F));
      facts.add("inside int", everyRead(integer, GL_R32I));
      const std::vector<float> texels(4 * 16, 1.0f);
      GLuint made = 0;
      facts.add("create and upload",
                told(gpgpuCreateTexture(4, 4, &made) &&
                     gpgpuUpload(made, 0, 0, 4, 4, texels.data(), texels.size())));
      float back[64] = {};
      facts.add("download", told(gpgpuDownload(made, 0, 0, 4, 4, back, 64)), " ", back[0]);
      glEndConditionalRender();
      facts.add("ended", glGetError());
    }
    facts.add("after", everyRead(name, GL_RGBA32F));
    facts.add("after int", everyRead(integer, GL_R32I));
  });
  const std::string refusal =
      ": the host's conditional render (glBeginConditionalRender) is on, and it would discard "
      "the layer's own passes by its query's result, which the GL gives no way to leave out; "
      "call it after glEndConditionalRender()";
  const std::string inside =
      str("sum 0 gpgpuReduce", refusal, " 0 | max 0 gpgpuReduce", refusal,
          " 0 | histogram 0 gpgpuHistogram", refusal, " 0 | run 0 gpgpuRun", refusal);
  std::string expected = str("before=", floatReads, "\n");
  for (int i = 0; i < 2; ++i) {
    expected += str("inside=", inside, " 0 | download 1 (null) 1 partial 1 (null) 1 | async 1 (null) 1\n",
                    "inside int=", inside, " 0 | download 1 (null) 1 | async 1 (null) 1\n",
                    "create and upload=1 (null)\ndownload=1 (null) 1\nended=0\n");
  }
  expected += str("after=", floatReads, "\nafter int=", integerReads, "\npendingError=0\n");
  EXPECT_EQ(r.facts, expected);
}

namespace {

// A program of the host's that captures one float a vertex with transform feedback.
GLuint capturingProgram() {
  const char* source =
      "#version 130\n"
      "out float captured;\n"
      "void main() { captured = 7.0; gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }\n";
  const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  const GLuint program = glCreateProgram();
  glAttachShader(program, shader);
  const char* varyings[] = {"captured"};
  glTransformFeedbackVaryings(program, 1, varyings, GL_INTERLEAVED_ATTRIBS);
  glLinkProgram(program);
  glDeleteShader(shader);
  return program;
}

}  // namespace

// A transform feedback the host began, of points, is paused for the layer's passes, which it
// would otherwise capture or refuse (a change of program, triangles), and goes on after, with
// nothing of the layer's captured.
TEST(ResultsHost, AHostsTransformFeedbackIsPausedForThePasses) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = ones();
    const GLuint program = capturingProgram();
    GLuint buffer = 0, written = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, 4096, nullptr, GL_STATIC_READ);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
    glGenQueries(1, &written);
    // A framebuffer of the host's own to draw in; glInit()'s has no attachment.
    GLuint framebuffer = 0, colour = 0;
    glGenFramebuffers(1, &framebuffer);
    glGenRenderbuffers(1, &colour);
    glBindRenderbuffer(GL_RENDERBUFFER, colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, 4, 4);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
    glUseProgram(program);
    glEnable(GL_RASTERIZER_DISCARD);
    glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, written);
    glBeginTransformFeedback(GL_POINTS);
    glDrawArrays(GL_POINTS, 0, 1);
    facts.add("reads", everyRead(name, GL_RGBA32F));
    facts.add("still on", gpgpu_test::integer(GL_TRANSFORM_FEEDBACK_BUFFER_ACTIVE), " paused ",
              gpgpu_test::integer(GL_TRANSFORM_FEEDBACK_BUFFER_PAUSED), " program ",
              gpgpu_test::integer(GL_CURRENT_PROGRAM) == static_cast<GLint>(program));
    glDrawArrays(GL_POINTS, 0, 1);
    glEndTransformFeedback();
    glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
    glDisable(GL_RASTERIZER_DISCARD);
    GLuint count = 0;
    glGetQueryObjectuiv(written, GL_QUERY_RESULT, &count);
    facts.add("captured", count);
  });
  EXPECT_EQ(r.facts, str("reads=", floatReads,
                         "\nstill on=1 paused 0 program 1\ncaptured=2\npendingError=0\n"));
}

namespace {

struct CountingQuery {
  GLenum target;
  const char* name;
};

const CountingQuery countingQueries[] = {
    {GL_SAMPLES_PASSED, "GL_SAMPLES_PASSED"},
    {GL_ANY_SAMPLES_PASSED, "GL_ANY_SAMPLES_PASSED"},
    {GL_ANY_SAMPLES_PASSED_CONSERVATIVE, "GL_ANY_SAMPLES_PASSED_CONSERVATIVE"},
    {GL_PRIMITIVES_GENERATED, "GL_PRIMITIVES_GENERATED"},
    {GL_VERTICES_SUBMITTED_ARB, "GL_VERTICES_SUBMITTED"},
    {GL_VERTEX_SHADER_INVOCATIONS_ARB, "GL_VERTEX_SHADER_INVOCATIONS"},
    {GL_FRAGMENT_SHADER_INVOCATIONS_ARB, "GL_FRAGMENT_SHADER_INVOCATIONS"},
    {GL_COMPUTE_SHADER_INVOCATIONS_ARB, "GL_COMPUTE_SHADER_INVOCATIONS"},
};

}  // namespace

// While a query of the host's that counts samples, primitives or invocations is active, the calls
// that draw refuse, naming it, and it counts nothing of theirs; the transfers go on. A timer
// query is left to time the layer's work with the host's.
TEST(ResultsHost, TheHostsCountingQueriesAreRefusedByName) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    const GLuint name = ones();
    const bool statistics = GLEW_VERSION_4_6 || GLEW_ARB_pipeline_statistics_query;
    // Named before any call of the layer's, 1 to 8 on a fresh context, as the refusals name them.
    GLuint queries[8] = {};
    glGenQueries(8, queries);
    facts.add("names", queries[0], " to ", queries[7]);
    int i = 0;
    for (const CountingQuery& q : countingQueries) {
      const GLuint query = queries[i++];
      const bool statistic = q.target != GL_SAMPLES_PASSED && q.target != GL_ANY_SAMPLES_PASSED &&
                             q.target != GL_ANY_SAMPLES_PASSED_CONSERVATIVE &&
                             q.target != GL_PRIMITIVES_GENERATED;
      if (statistic && !statistics) {
        facts.add(q.name, "not on this GL");
        continue;
      }
      glBeginQuery(q.target, query);
      facts.add(q.name, everyRead(name, GL_RGBA32F));
      glEndQuery(q.target);
      GLuint64 count = 0;
      glGetQueryObjectui64v(query, GL_QUERY_RESULT, &count);
      facts.add(str(q.name, " counted"), count);
    }
    GLuint timer = 0;
    glGenQueries(1, &timer);
    glBeginQuery(GL_TIME_ELAPSED, timer);
    facts.add("GL_TIME_ELAPSED", everyRead(name, GL_RGBA32F));
    glEndQuery(GL_TIME_ELAPSED);
  });
  std::string expected = "names=1 to 8\n";
  int query = 0;
  for (const CountingQuery& q : countingQueries) {
    ++query;
    if (r.facts.find(str(q.name, "=not on this GL")) != std::string::npos) {
      expected += str(q.name, "=not on this GL\n");
      continue;
    }
    const std::string refusal = str(
        ": the host's ", q.name,
        " query (query ", query, ") is active, and it would count the layer's own passes, which the GL "
        "gives no way to leave out; end it (glEndQuery(", q.name,
        ")) before the call and begin another after");
    expected += str(q.name, "=sum 0 gpgpuReduce", refusal, " 0 | max 0 gpgpuReduce", refusal,
                    " 0 | histogram 0 gpgpuHistogram", refusal, " 0 | run 0 gpgpuRun", refusal,
                    " 0 | download 1 (null) 1 partial 1 (null) 1 | async 1 (null) 1\n", q.name,
                    " counted=0\n");
  }
  expected += str("GL_TIME_ELAPSED=", floatReads, "\npendingError=0\n");
  EXPECT_EQ(r.facts, expected);
}

namespace {

// Filters a host may set with glTexParameteri, which gpgpuSetSampling() would have refused, and
// which leave a texture incomplete: read by a sampler as zeros.
struct Filter {
  GLenum internalFormat;
  GLenum parameter, value;
  const char* says;  // the refusal's words after "texture N, "
};

const Filter filters[] = {
    {GL_R32I, GL_TEXTURE_MAG_FILTER, GL_LINEAR, "GL_R32I, has the GL_TEXTURE_MAG_FILTER GL_LINEAR"},
    {GL_R32UI, GL_TEXTURE_MIN_FILTER, GL_LINEAR,
     "GL_R32UI, has the GL_TEXTURE_MIN_FILTER GL_LINEAR"},
    {GL_R32I, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST,
     "GL_R32I, has the GL_TEXTURE_MIN_FILTER GL_NEAREST_MIPMAP_NEAREST"},
    {GL_RGBA32F, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR,
     "GL_RGBA32F, has the GL_TEXTURE_MIN_FILTER GL_LINEAR_MIPMAP_LINEAR"},
};

}  // namespace

// A texture whose filters the host set so that it is incomplete is refused, naming the filter,
// by every call that reads it through a sampler; the transfers, which do not, read it exactly. A
// float texture set to GL_LINEAR both ways is read as it is.
TEST(ResultsHost, TexturesTheHostFilteredIncompleteAreRefusedByName) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (const Filter& f : filters) {
      const GLuint name = f.internalFormat == GL_RGBA32F ? ones() : integerOnes(f.internalFormat);
      glBindTexture(GL_TEXTURE_2D, name);
      glTexParameteri(GL_TEXTURE_2D, f.parameter, static_cast<GLint>(f.value));
      glBindTexture(GL_TEXTURE_2D, 0);
      facts.add(str(name), everyRead(name, f.internalFormat));
    }
    const GLuint linear = ones();
    glBindTexture(GL_TEXTURE_2D, linear);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    facts.add("linear", everyRead(linear, GL_RGBA32F));
  });
  std::string expected;
  size_t at = 0;
  for (const Filter& f : filters) {
    const size_t end = r.facts.find('=', at);
    ASSERT_NE(end, std::string::npos) << r.facts;
    const std::string name = r.facts.substr(at, end - at);
    const bool integer = f.internalFormat != GL_RGBA32F;
    const std::string refusal =
        str(": texture ", name, ", ", f.says,
            ", which leaves it incomplete, and the GL reads an incomplete texture as zeros; ",
            integer ? "an integer texture is read only with GL_NEAREST, which gpgpuSetSampling() sets"
                    : "GL_NEAREST or GL_LINEAR, which gpgpuSetSampling() sets, reads its level 0");
    std::string run = refusal;
    run.replace(run.find("texture "), 8, "input ");
    const std::string line =
        str(name, "=sum 0 gpgpuReduce", refusal, " 0 | max 0 gpgpuReduce", refusal,
            " 0 | histogram 0 gpgpuHistogram", refusal, " 0 | run 0 gpgpuRun", run,
            "; it is the texture of sampler 'x' 0 | download 1 (null) 1",
            integer ? "" : " partial 1 (null) 1", " | async 1 (null) 1\n");
    expected += line;
    at += line.size();
  }
  expected += str("linear=", floatReads, "\npendingError=0\n");
  EXPECT_EQ(r.facts, expected);
}

// A range whose width overflows a double: numpy counts every value of it in the one bin, from
// low, and so does the histogram, for every kind of texture.
TEST(ResultsHost, AHistogramRangeWiderThanADoubleCountsAsNumpyDoes) {
  const ChildResult r = glInitScenario([](Facts& facts) {
    for (GLenum format : {GL_R32F, GL_R32I, GL_R32UI, GL_R8}) {
      GLuint name = 0;
      gpgpuCreateTextureFormat(3, 2, format, &name);
      const uint32_t words[6] = {0, 1, 2, 3, 0x7fffffffu, 5};
      const uint8_t bytes[6] = {0, 1, 2, 3, 255, 5};
      const float floats[6] = {0.0f, 1.0f, 2.0f, 3.0f, 1e30f, 5.0f};
      if (format == GL_R32F) {
        gpgpuUploadBytes(name, 0, 0, 3, 2, floats, sizeof floats);
      } else if (format == GL_R8) {
        gpgpuUploadBytes(name, 0, 0, 3, 2, bytes, sizeof bytes);
      } else {
        gpgpuUploadBytes(name, 0, 0, 3, 2, words, sizeof words);
      }
      unsigned one[1] = {}, two[2] = {};
      facts.add(gpgpu_test::formatRow(format).name,
                told(gpgpuHistogram(name, 0, 1, -1e308, 1e308, one)), " ", one[0], " | ",
                told(gpgpuHistogram(name, 0, 2, -1e308, 1e308, two)), " ", two[0], " ", two[1]);
    }
  }, Pending::notRecorded);
  // numpy.histogram(values, 2, (-1e308, 1e308)) puts every value in the first bin: its index,
  // (value - low) / inf * 2, is 0, and its edges past the first are inf.
  EXPECT_EQ(r.facts,
            "GL_R32F=1 (null) 6 | 1 (null) 6 0\n"
            "GL_R32I=1 (null) 6 | 1 (null) 6 0\n"
            "GL_R32UI=1 (null) 6 | 1 (null) 6 0\n"
            "GL_R8=1 (null) 6 | 1 (null) 6 0\n");
}
