// The state a bring-up leaves: what glInit() sets up for its host (also after an error the GL
// records in the upload or the texture environment), a quad over the domain copying the input,
// glInit() refused while a context is up; what gpgpuInit() leaves beside it, with or without a
// domain; every gpgpu... function refused with no context; and no text but debug output on request.
//
// This program defines glTexSubImage2D and glTexEnvi, which the dynamic linker binds the library's
// calls to; they forward to libGL's and, when a test asks, make the real GL record an error there.

#include "child.h"
#include "context_host.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::domainHeight;
using gpgpu_test::domainWidth;
using gpgpu_test::everyCall;
using gpgpu_test::Facts;
using gpgpu_test::noContext;
using gpgpu_test::refusals;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;
using gpgpu_test::works;

namespace {

// The GL call of glInit() after which the real GL is made to record an error, or null. Mesa
// records none for a good upload or texture environment, so the call is repeated with a bad
// argument: the GL records that call's own error and, as for any erring call, changes nothing.
const char* erringCall = nullptr;

bool erring(const char* call) {
  return erringCall != nullptr && std::strcmp(erringCall, call) == 0;
}

}  // namespace

// Defined in this program, so the library's calls bind here first; each forwards to libGL.
extern "C" {

void GLAPIENTRY glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei width,
                                GLsizei height, GLenum format, GLenum type, const void* pixels) {
  static const auto forward = gpgpu_test::real<decltype(&::glTexSubImage2D)>("glTexSubImage2D");
  forward(target, level, x, y, width, height, format, type, pixels);
  if (erring("glTexSubImage2D")) forward(target, level, x, y, -1, height, format, type, pixels);
}

void GLAPIENTRY glTexEnvi(GLenum target, GLenum name, GLint value) {
  static const auto forward = gpgpu_test::real<decltype(&::glTexEnvi)>("glTexEnvi");
  forward(target, name, value);
  if (erring("glTexEnvi")) forward(target, name, 0xFFFF);
}

}  // extern "C"

namespace {

// Records what a host finds after glInit(input, domainWidth, domainHeight), and below, what it
// must find when the context is ready.
void addReadyState(Facts& facts, const std::vector<float>& input) {
  std::vector<float> readback(input.size());
  transferFromTexture(readback.data());
  facts.add("readbackEqualsInput", readback == input);

  using gpgpu_test::integer;
  facts.add("matrixMode", std::hex, integer(GL_MATRIX_MODE));
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  facts.add("viewport", viewport[0], ' ', viewport[1], ' ', viewport[2], ' ', viewport[3]);
  facts.add("projection", gpgpu_test::matrix(GL_PROJECTION_MATRIX));
  facts.add("modelview", gpgpu_test::matrix(GL_MODELVIEW_MATRIX));

  const GLint framebuffer = integer(GL_FRAMEBUFFER_BINDING_EXT);
  facts.add("framebufferBoundIsAFramebuffer",
            framebuffer != 0 && glIsFramebufferEXT(static_cast<GLuint>(framebuffer)));
  GLint attachment = -1;
  glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT,
                                           GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_EXT, &attachment);
  facts.add("colorAttachment", attachment);

  facts.add("inputTextureBound",
            yTexID != 0 && integer(GL_TEXTURE_BINDING_2D) == static_cast<GLint>(yTexID));
  facts.add("inputTexture", gpgpu_test::floatTextureSettings());
  GLint envMode = 0;
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &envMode);
  facts.add("textureEnvMode", std::hex, envMode);
  facts.add("pendingError", glGetError());
  facts.add("contextHeld", gpgpu_test::contextHeld());
}

std::string expectedReadyState() {
  const double ortho[16] = {2.0 / domainWidth, 0, 0, 0, 0, 2.0 / domainHeight, 0, 0,
                            0, 0, -1, 0, -1, -1, 0, 1};
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::ostringstream expected;
  expected << "readbackEqualsInput=1\n"
           << "matrixMode=" << std::hex << GL_MODELVIEW << std::dec << '\n'
           << "viewport=0 0 " << domainWidth << ' ' << domainHeight << '\n'
           << "projection=" << gpgpu_test::matrixText(ortho) << '\n'
           << "modelview=" << gpgpu_test::matrixText(identity) << '\n'
           << "framebufferBoundIsAFramebuffer=1\n"
           << "colorAttachment=" << GL_NONE << '\n'
           << "inputTextureBound=1\n"
           << "inputTexture=" << gpgpu_test::expectedFloatTextureSettings(domainWidth, domainHeight)
           << '\n'
           << "textureEnvMode=" << std::hex << GL_REPLACE << std::dec << '\n'
           << "pendingError=0\n"
           << "contextHeld=1\n";
  return expected.str();
}

// What a bring-up leaves, as lines: the state glInit()'s interface relies on.
std::string bringUpState() {
  std::ostringstream text;
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  GLint attachment = -1;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attachment);
  text << "framebuffer bound=" << (gpgpu_test::integer(GL_FRAMEBUFFER_BINDING) != 0)
       << " attachment=" << attachment << "\nviewport=" << viewport[0] << ',' << viewport[1] << ','
       << viewport[2] << ',' << viewport[3] << "\nmode=" << std::hex
       << gpgpu_test::integer(GL_MATRIX_MODE) << std::dec
       << "\nprojection=" << gpgpu_test::matrix(GL_PROJECTION_MATRIX)
       << "\nmodelview=" << gpgpu_test::matrix(GL_MODELVIEW_MATRIX)
       << "\nunit=" << gpgpu_test::integer(GL_ACTIVE_TEXTURE) - GL_TEXTURE0 << "\nyTexID bound="
       << (yTexID != 0 && gpgpu_test::integer(GL_TEXTURE_BINDING_2D) == static_cast<GLint>(yTexID))
       << "\ntexture=" << gpgpu_test::floatTextureSettings();
  GLint mode = 0;
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
  text << "\nenv=" << std::hex << mode << std::dec << "\nerror=" << glGetError();
  return text.str();
}

// What the input texture holds, read by the other interface's readback.
bool inputHolds(const std::vector<float>& expected) {
  std::vector<float> texels(expected.size(), 7.0f);
  glBindTexture(GL_TEXTURE_2D, yTexID);
  transferFromTexture(texels.data());
  return gpgpu_test::sameBits(texels.data(), expected.data(), expected.size());
}

}  // namespace

TEST(ContextState, BringUpLeavesOnePixelPerUnitStateAndTheInputBound) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::vector<float> input = gpgpu_test::pattern(domainWidth, domainHeight);
    facts.add("result", glInit(input.data(), domainWidth, domainHeight));
    addReadyState(facts, input);
    return 0;
  });
  EXPECT_EQ(r.facts, "result=1\n" + expectedReadyState());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// An error the GL records after the input texture is allocated is no reason to fail: glInit()
// reports it under its own label, consumes it, and hands back a ready context all the same.
TEST(ContextState, ErrorDuringTheUploadOrTextureEnvironmentIsReportedAndTheContextIsReady) {
  const struct {
    const char* call;
    const char* description;  // as GLU gives it
  } cases[] = {{"glTexSubImage2D", "invalid value"}, {"glTexEnvi", "invalid enumerant"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const ChildResult r = runInChild([&](Facts& facts) {
      std::vector<float> input = gpgpu_test::pattern(domainWidth, domainHeight);
      erringCall = c.call;
      facts.add("result", glInit(input.data(), domainWidth, domainHeight));
      erringCall = nullptr;
      addReadyState(facts, input);
      return 0;
    });
    EXPECT_EQ(r.facts, "result=1\n" + expectedReadyState());
    EXPECT_EQ(r.out, std::string("OpenGL ERROR: ") + c.description +
                         "(Label: createFBOandTextures())\n.");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// The promise behind the set-up: a quad from (0, 0) to (width, height), textured from yTexID in
// replace mode, writes every input texel unchanged into a texture attached to the framebuffer.
TEST(ContextState, QuadOverTheDomainCopiesTheInputIntoAnAttachedTexture) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::vector<float> input = gpgpu_test::pattern(domainWidth, domainHeight);
    glInit(input.data(), domainWidth, domainHeight);

    GLuint output;
    glGenTextures(1, &output);
    setupTexture(output, domainWidth, domainHeight);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, output,
                              0);
    facts.add("complete", checkFramebufferStatus());

    glBindTexture(GL_TEXTURE_2D, yTexID);
    // Linear filtering at texel centres is exact only up to the rasteriser's sub-texel precision
    // (llvmpipe is off by a few parts in 10^5); nearest sampling makes any misplaced pixel exact.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0), glVertex2f(0, 0);
    glTexCoord2f(1, 0), glVertex2f(domainWidth, 0);
    glTexCoord2f(1, 1), glVertex2f(domainWidth, domainHeight);
    glTexCoord2f(0, 1), glVertex2f(0, domainHeight);
    glEnd();

    std::vector<float> result(input.size());
    glBindTexture(GL_TEXTURE_2D, output);
    transferFromTexture(result.data());
    facts.add("outputEqualsInput", result == input);
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts, "complete=1\noutputEqualsInput=1\npendingError=0\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// A glInit() while the context is up is refused with one line: it leaves that context current
// with everything as the first glInit() left it.
TEST(ContextState, GlInitWhileUpIsRefusedAndLeavesTheContextAsItWas) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::vector<float> input = gpgpu_test::pattern(domainWidth, domainHeight);
    facts.add("result", glInit(input.data(), domainWidth, domainHeight));
    std::vector<float> other(4 * 8 * 8, 7.0f);
    facts.add("again", glInit(other.data(), 8, 8));
    addReadyState(facts, input);
    return 0;
  });
  EXPECT_EQ(r.facts, "result=1\nagain=0\n" + expectedReadyState());
  EXPECT_EQ(r.out,
            "glInit: a context is up already; glDeInit() releases it before another glInit()\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// The same state as glInit() leaves, read the same way, and the host's floats in the input
// texture; with no floats, zeros.
TEST(ContextState, InitLeavesWhatGlInitLeaves) {
  const std::vector<float> input = gpgpu_test::distinctTexels(5, 3, 7);
  const ChildResult byGlInit = runInChild([&](Facts& facts) {
    glInit(const_cast<float*>(input.data()), 5, 3);
    facts.add("state", gpgpu_test::escaped(bringUpState()));
    facts.add("input", inputHolds(input));
    return 0;
  });
  const ChildResult byGpgpuInit = runInChild([&](Facts& facts) {
    facts.add("init", told(gpgpuInit(input.data(), 5, 3)));
    facts.add("state", gpgpu_test::escaped(bringUpState()));
    facts.add("input", inputHolds(input));
    return 0;
  });
  const ChildResult zeroFilled = runInChild([&](Facts& facts) {
    gpgpuInit(nullptr, 5, 3);
    facts.add("input", inputHolds(std::vector<float>(input.size(), 0.0f)));
    facts.add("works", works());
    return 0;
  });
  EXPECT_EQ(byGpgpuInit.facts, "init=1 (null)\n" + byGlInit.facts);
  EXPECT_EQ(gpgpu_test::factValue(byGlInit.facts, "input"), "1");
  EXPECT_EQ(zeroFilled.facts, "input=1\nworks=2,4,6,8\n");
  EXPECT_EQ(byGpgpuInit.out + byGpgpuInit.err + zeroFilled.out + zeroFilled.err, "");
}

// A context for a host that makes its own textures: no input texture (no texture name in use at
// all) and a 1 x 1 domain, in which transfers and runs work as after gpgpuInit(); it is released
// and refused as any other, and gpgpuInit() follows it. Catches a bring-up that still makes the
// domain texture, or a layer that relies on one.
TEST(ContextState, InitContextAllocatesNoDomain) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("init", told(gpgpuInitContext()));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    facts.add("yTexID", yTexID, " texture 1 in use=", static_cast<int>(glIsTexture(1)),
              " viewport=", viewport[2], "x", viewport[3]);
    facts.add("works", works());
    facts.add("again", told(gpgpuInitContext()));
    facts.add("deinit", told(gpgpuDeInit()));
    static const float input[4 * 2 * 2] = {};
    const std::string then = told(gpgpuInit(input, 2, 2));
    facts.add("then", then, " yTexID set=", yTexID != 0);
    facts.add("deinit", told(gpgpuDeInit()));
    return 0;
  });
  EXPECT_EQ(r.facts,
            "init=1 (null)\nyTexID=0 texture 1 in use=0 viewport=1x1\nworks=2,4,6,8\n"
            "again=0 gpgpuInitContext: a context is up already; glDeInit() or gpgpuDeInit() "
            "releases it before another bring-up\ndeinit=1 (null)\nthen=1 (null) yTexID set=1\n"
            "deinit=1 (null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Before any bring-up and after the release, every function refuses, and makes no GL call: there
// is no context for one (a call would crash, or touch a context that is not there).
TEST(ContextState, EveryFunctionRefusesWithNoContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("error before any call", gpgpuError() == nullptr);
    facts.add("before", refusals(everyCall(nullptr, 1), noContext));
    gpgpuInit(nullptr, 2, 2);
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "uniform sampler2D x; uniform float a; uniform int n;"
        "void main() { gl_FragColor = texture2D(x, vec2(0.5)) * a + float(n); }");
    GLuint texture = 0;
    gpgpuCreateTexture(1, 1, &texture);
    glDeInit();
    std::vector<std::string> lines = everyCall(kernel, texture);
    gpgpuDestroyKernel(kernel);
    facts.add("after", refusals(lines, noContext));
    return 0;
  });
  EXPECT_EQ(r.facts, "error before any call=1\nbefore=\nafter=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// With GPGPU_DEBUG=1 the GL's own messages still go to standard error, as the user asked; the
// gpgpu... functions add nothing of their own to either stream, their failures included.
TEST(ContextState, DebugOutputIsTheOnlyTextAndOnlyOnRequest) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GPGPU_DEBUG", "1", 1);
    facts.add("init", told(gpgpuInit(nullptr, 2, 2)));
    GLuint texture = 0;
    facts.add("refused", gpgpuCreateTexture(0, 1, &texture),
              gpgpuUpload(7, 0, 0, 1, 1, nullptr, 4));
    glEnable(0xFFFF);  // the host's own bad call, which the GL reports
    glGetError();
    return 0;
  });
  EXPECT_EQ(r.facts, "init=1 (null)\nrefused=00\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.compare(0, 25, "GL debug: API ERROR HIGH "), 0) << r.err;
  EXPECT_NE(r.err.find("GL_INVALID_ENUM in glEnable(0xffff)\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
