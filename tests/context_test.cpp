// Bring-up and tear-down of the compute context: the state glInit() leaves, its failure paths, and
// glDeInit() in every state a host can reach.
//
// This program defines glTexSubImage2D and glTexEnvi, which the dynamic linker binds the library's
// calls to; they forward to libGL's and, when a test asks, make the real GL record an error there.
// It defines glewInit too, which forwards to GLEW's and, when a test asks, hands the library
// another status for the load that GLEW did all the same.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"

#include <EGL/egl.h>
#include <gtest/gtest.h>
// After GoogleTest, whose headers have names that Xlib defines as macros (None).
#include <GL/glx.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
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

// The status the next glewInit() gives the library in place of GLEW's own, when set.
bool replaceGlewStatus = false;
GLenum glewStatusInstead = GLEW_OK;

}  // namespace

// Defined in this program, so the library's calls bind here first; each forwards to libGL.
extern "C" {

void GLAPIENTRY glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei width,
                                GLsizei height, GLenum format, GLenum type, const void* pixels) {
  static const auto forward = gpgpu_test::real<decltype(&::glTexSubImage2D)>("glTexSubImage2D");
  forward(target, level, x, y, width, height, format, type, pixels);
  if (erring("glTexSubImage2D")) forward(target, level, x, y, -1, height, format, type, pixels);
}

GLenum GLEWAPIENTRY glewInit() {
  const GLenum status = FORWARD(glewInit);
  if (!replaceGlewStatus) return status;
  replaceGlewStatus = false;
  return glewStatusInstead;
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
        // The context is gone when glDeInit() returns, on either way: GLUT's window is not left
        // queued for a destruction that only an event loop the host never runs would carry out.
        facts.add("glAnswers", glGetString(GL_VERSION) != nullptr);
        facts.add("yTexIDKept", yTexID != 0 || c.failure != nullptr);
      }
      fflush(stdout);
      exit(0);
      return 0;
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.facts, c.init ? "contextHeld=0\nglAnswers=0\nyTexIDKept=1\n" : "");
  }
}

// GLEW built for GLX, as Debian's is, loads the GL and then reports GLEW_ERROR_NO_GLX_DISPLAY when
// the context is no GLX one: a success on the EGL way only. On the GLUT way, where the context is
// GLX's, that status means the load went wrong, and so does any other failing status on either.
TEST(Context, GlewsMissingGlxDisplayIsASuccessOnlyOnTheEglWay) {
  const bool egl = gpgpu_test::contextWay() == "egl";
  const struct {
    GLenum status;
    int result;
  } cases[] = {
      {GLEW_ERROR_NO_GLX_DISPLAY, egl ? 1 : 0},
      {GLEW_ERROR_GLX_VERSION_11_ONLY, 0},
      {GLEW_ERROR_NO_GL_VERSION, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "glewInit() gives " << c.status);
    const ChildResult r = runInChild([&](Facts& facts) {
      replaceGlewStatus = true;
      glewStatusInstead = c.status;
      float input[4] = {1, 2, 3, 4};
      facts.add("result", glInit(input, 1, 1));
      facts.add("yTexID", yTexID);
      glDeInit();
      return 0;
    });
    const std::string glewsLine =
        reinterpret_cast<const char*>(glewGetErrorString(c.status)) + std::string("\n");
    EXPECT_EQ(r.facts, c.result == 1 ? "result=1\nyTexID=1\n" : "result=0\nyTexID=0\n");
    EXPECT_EQ(r.out, c.result == 1 ? "" : glewsLine);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// The info-log printers call OpenGL 2.0's queries, which a GL before 2.0 lacks (GLEW leaves them
// null). glInit() refuses such a GL with one line, as one without framebuffer objects; a host that
// calls a printer anyway, or before any glInit(), gets a line on standard error, not a jump to 0.
TEST(Context, AGLWithoutTheShaderQueriesIsRefusedAndThePrintersSaySo) {
  const struct {
    const char* name;
    bool init;
  } cases[] = {{"a GL 1.5 refused by glInit()", true}, {"before any glInit()", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv("MESA_GL_VERSION_OVERRIDE", "1.5", 1);
      float input[4] = {1, 2, 3, 4};
      if (c.init) {
        facts.add("result", glInit(input, 1, 1));
        facts.add("version", reinterpret_cast<const char*>(glGetString(GL_VERSION)));
      }
      printShaderInfoLog(1);
      printProgramInfoLog(1);
      facts.add("wentOn", 1);
      glDeInit();
      return 0;
    });
    if (c.init) {
      const std::string version = gpgpu_test::factValue(r.facts, "version");
      EXPECT_EQ(version.substr(0, 4), "1.5 ");
      EXPECT_EQ(r.out, "OpenGL 2.0's shader queries are not supported (glGetShaderiv is missing; "
                       "GL_VERSION \"" + version + "\")\n");
      EXPECT_EQ(r.facts, "result=0\nversion=" + version + "\nwentOn=1\n");
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.facts, "wentOn=1\n");
    }
    EXPECT_EQ(r.err,
              "printShaderInfoLog: no glGetShaderiv to call (it needs OpenGL 2.0 and a glInit() "
              "that succeeded)\n"
              "printProgramInfoLog: no glGetProgramiv to call (it needs OpenGL 2.0 and a glInit() "
              "that succeeded)\n");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

namespace {

// One bring-up of a domain of its own, what the host finds in it, and what is left after glDeInit().
void cycle(Facts& facts, int index) {
  const int width = domainWidth + index;
  const int height = domainHeight - index;
  const std::vector<float> input = gpgpu_test::pattern(width, height, 100.0f * index);
  const std::string at = std::to_string(index);
  facts.add("result" + at, glInit(const_cast<float*>(input.data()), width, height));
  std::vector<float> readback(input.size());
  transferFromTexture(readback.data());
  facts.add("readbackEqualsInput" + at, readback == input);
  GLint viewport[4] = {};
  glGetIntegerv(GL_VIEWPORT, viewport);
  facts.add("viewportWidth" + at, viewport[2] == width);
  glDeInit();
  facts.add("heldAfter" + at, gpgpu_test::contextHeld());
}

std::string expectedCycle(int index) {
  const std::string at = std::to_string(index);
  return "result" + at + "=1\nreadbackEqualsInput" + at + "=1\nviewportWidth" + at +
         "=1\nheldAfter" + at + "=0\n";
}

}  // namespace

// glInit() after glDeInit() brings up a new context, each with its own domain and texture, and
// each glDeInit() releases its own: GLUT is initialised once and makes a new window each time.
TEST(Context, ContextsComeInSequence) {
  const ChildResult r = runInChild([](Facts& facts) {
    for (int i = 0; i < 3; ++i) cycle(facts, i);
    fflush(stdout);
    exit(0);  // through exit(), so that a crash of freeglut's at exit shows
    return 0;
  });
  EXPECT_EQ(r.facts, expectedCycle(0) + expectedCycle(1) + expectedCycle(2));
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.signal, 0);
}

// A glInit() while the context is up is refused with one line: it leaves that context current
// with everything as the first glInit() left it.
TEST(Context, GlInitWhileUpIsRefusedAndLeavesTheContextAsItWas) {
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

// A glInit() that returned 0 is no dead end: once the cause is mended, glInit() works, after
// glDeInit() as without it (a new glInit() first releases what the failed one left).
TEST(Context, AfterAFailedGlInitTheNextOneWorks) {
  const struct {
    const char* name;
    std::function<void()> fail;
    std::function<void()> mend;
  } failures[] = {
      {"GLEW failed with the context made",
       [] { replaceGlewStatus = true, glewStatusInstead = GLEW_ERROR_NO_GL_VERSION; }, [] {}},
      {"an unknown way", [] { setenv("GPGPU_CONTEXT", "neither", 1); },
       [way = gpgpu_test::contextWay()] { setenv("GPGPU_CONTEXT", way.c_str(), 1); }},
  };
  for (const auto& f : failures) {
    for (const bool deInit : {true, false}) {
      SCOPED_TRACE(testing::Message() << f.name
                                      << (deInit ? ", then glDeInit()" : ", no glDeInit()"));
      const ChildResult r = runInChild([&](Facts& facts) {
        f.fail();
        float input[4] = {1, 2, 3, 4};
        facts.add("failed", glInit(input, 1, 1));
        if (deInit) glDeInit();
        f.mend();
        cycle(facts, 0);
        return 0;
      });
      EXPECT_EQ(r.facts, "failed=0\n" + expectedCycle(0));
      EXPECT_NE(r.out, "");  // the failure's line
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.exitStatus, 0);
    }
  }
}

// A GPGPU_CONTEXT that names no way is a mistake to tell, on standard output with the other
// bring-up lines, and glInit() fails on it: no context of either way is made behind it.
TEST(Context, AnUnknownWayIsToldAndNothingIsMade) {
  for (const char* setting : {"neither", "EGL", " egl", "glut "}) {
    SCOPED_TRACE(std::string("GPGPU_CONTEXT=\"") + setting + "\"");
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv("GPGPU_CONTEXT", setting, 1);
      float input[4] = {1, 2, 3, 4};
      facts.add("result", glInit(input, 1, 1));
      facts.add("yTexID", yTexID);
      facts.add("eglContext", eglGetCurrentContext() != EGL_NO_CONTEXT);
      facts.add("glxContext", glXGetCurrentContext() != nullptr);
      _exit(0);  // no flush of the child's own: the line is there only if glInit() flushed it
      return 0;
    });
    EXPECT_EQ(r.out, std::string("GPGPU_CONTEXT=") + setting +
                         ": unknown way of getting a context; use glut, egl or auto\n");
    EXPECT_EQ(r.facts, "result=0\nyTexID=0\neglContext=0\nglxContext=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}
