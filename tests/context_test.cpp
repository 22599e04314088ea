// Bring-up and tear-down of the compute context: the state glInit() leaves, its failure paths, and
// glDeInit() in every state a host can reach.
//
// This program defines glTexSubImage2D and glTexEnvi, which the dynamic linker binds the library's
// calls to; they forward to libGL's and, when a test asks, make the real GL record an error there.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// An odd, non-square domain, so that a swapped or rounded width and height shows.
constexpr int domainWidth = 37;
constexpr int domainHeight = 19;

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

}  // namespace

TEST(Context, BringUpLeavesOnePixelPerUnitStateAndTheInputBound) {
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
TEST(Context, ErrorDuringTheUploadOrTextureEnvironmentIsReportedAndTheContextIsReady) {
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
TEST(Context, QuadOverTheDomainCopiesTheInputIntoAnAttachedTexture) {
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

// The two ways the extension load can fail, each produced by the real Mesa: a GL too old for GLEW,
// and a GL without the framebuffer object extension.
struct LoadFailure {
  const char* name;
  const char* variable;
  const char* value;
  std::string message;
};

// Mesa itself prints, on standard output, that it keeps the extension for its own use while it
// hides it from the extension string; that line is the driver's, not the library's.
std::string withoutMesaWarnings(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Warning: extension '", 0) != 0) kept += line + "\n";
  return kept;
}

std::vector<LoadFailure> loadFailures() {
  return {{"GLEW refuses GL 1.0", "MESA_GL_VERSION_OVERRIDE", "1.0",
           reinterpret_cast<const char*>(glewGetErrorString(GLEW_ERROR_GL_VERSION_10_ONLY))},
          {"no framebuffer objects", "MESA_EXTENSION_OVERRIDE", "-GL_EXT_framebuffer_object",
           "GL_EXT_framebuffer_object is not supported"}};
}

TEST(Context, FailedExtensionLoadWritesWhyFlushedAndReturnsZero) {
  for (const LoadFailure& failure : loadFailures()) {
    SCOPED_TRACE(failure.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv(failure.variable, failure.value, 1);
      float input[4] = {1, 2, 3, 4};
      facts.add("result", glInit(input, 1, 1));
      facts.add("yTexID", yTexID);
      facts.add("contextHeld", gpgpu_test::contextHeld());
      // Without a flush of our own: the message is there only if glInit() flushed it.
      _exit(0);
      return 0;
    });
    EXPECT_EQ(withoutMesaWarnings(r.out), failure.message + "\n");
    EXPECT_EQ(r.facts, "result=0\nyTexID=0\ncontextHeld=1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

// A bad domain records a GL error in the projection, the viewport or the allocation, and the
// allocation of the input texture turns it into the end of the process.
TEST(Context, BadDomainEndsTheProcessWith253) {
  struct Case {
    int width, height;
  };
  const Case cases[] = {{0, domainHeight}, {domainWidth, 0}, {0, 0}, {-1, domainHeight},
                        {domainWidth, -5}, {1 << 20, 1}, {1, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const ChildResult r = runInChild([&](Facts&) {
      float input[4] = {};  // never read: the process ends before the upload
      glInit(input, c.width, c.height);
      return 0;
    });
    EXPECT_EQ(r.err, "glTexImage2D failed\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitStatus, 253);
    EXPECT_EQ(r.signal, 0);
  }
}

// Every state a host can reach, a second glDeInit() after the first included: a window destroyed
// twice used to crash freeglut while the process exited, after the host had done all its work.
// The children leave through exit(), so that such a crash at exit shows.
TEST(Context, DeInitIsSafeInEveryState) {
  const std::vector<LoadFailure> failures = loadFailures();
  const struct {
    const char* name;
    bool init;
    const LoadFailure* failure;
    int deInits;
  } cases[] = {{"before glInit", false, nullptr, 1},
               {"after GLEW refused the GL", true, &failures[0], 1},
               {"after a GL without framebuffer objects", true, &failures[1], 1},
               {"after a complete glInit", true, nullptr, 1},
               {"twice after a complete glInit", true, nullptr, 2},
               {"twice after GLEW refused the GL", true, &failures[0], 2},
               {"twice before glInit", false, nullptr, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      float input[4 * 2 * 2] = {};
      if (c.failure != nullptr) setenv(c.failure->variable, c.failure->value, 1);
      if (c.init) glInit(input, 2, 2);
      for (int i = 0; i < c.deInits; ++i) glDeInit();
      if (c.init) {
        facts.add("contextHeld", gpgpu_test::contextHeld());
        // GLUT only queues the window's end, but an EGL context is gone when glDeInit() returns.
        if (gpgpu_test::contextWay() == "egl") facts.add("glAnswers", glGetString(GL_VERSION) != nullptr);
        facts.add("yTexIDKept", yTexID != 0 || c.failure != nullptr);
      }
      fflush(stdout);
      exit(0);
      return 0;
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::string expected = gpgpu_test::contextWay() == "egl"
                                     ? "contextHeld=0\nglAnswers=0\nyTexIDKept=1\n"
                                     : "contextHeld=0\nyTexIDKept=1\n";
    EXPECT_EQ(r.facts, c.init ? expected : "");
  }
}
