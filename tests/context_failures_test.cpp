// Bring-ups that fail, and what comes after: the extension load failing (a GL too old for GLEW,
// one without framebuffer objects), GLEW's status for a context that is no GLX one, a GL without
// the shader queries, bad domains ending the process, a way that does not exist, gpgpuInit()'s
// refusals with nothing left up, a bring-up that fails after making a context and releases it,
// glDeInit() in every state a failure leaves, and a retry that works once the cause is mended.
//
// This program defines glewInit, which forwards to GLEW's and, when a test asks, hands the library
// another status for the load that GLEW did all the same; and glTexImage2D, which forwards to
// libGL's and, when a test asks, hands it a size the GL refuses, for a texture the GL does not make.

#include "child.h"
#include "context_host.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <EGL/egl.h>
#include <gtest/gtest.h>
// After GoogleTest, whose headers have names that Xlib defines as macros (None).
#include <GL/glx.h>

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
using gpgpu_test::cycle;
using gpgpu_test::domainHeight;
using gpgpu_test::domainWidth;
using gpgpu_test::expectedCycle;
using gpgpu_test::Facts;
using gpgpu_test::glAnswers;
using gpgpu_test::lastError;
using gpgpu_test::refusals;
using gpgpu_test::runInChild;
using gpgpu_test::told;
using gpgpu_test::works;

namespace {

// The status the next glewInit() gives the library in place of GLEW's own: glewStatusInstead
// when replaceGlewStatus is set, or when it is not GLEW_OK. Either holds for one call.
bool replaceGlewStatus = false;
GLenum glewStatusInstead = GLEW_OK;

bool refuseNextTexImage = false;

}  // namespace

// Defined in this program, so the library's calls bind here first; each forwards to its library.
extern "C" {

GLenum GLEWAPIENTRY glewInit() {
  const GLenum status = FORWARD(glewInit);
  if (!replaceGlewStatus && glewStatusInstead == GLEW_OK) return status;
  const GLenum instead = glewStatusInstead;
  replaceGlewStatus = false;
  glewStatusInstead = GLEW_OK;
  return instead;
}

void GLAPIENTRY glTexImage2D(GLenum target, GLint level, GLint internalFormat,
                            GLsizei width, GLsizei height, GLint border, GLenum format,
                            GLenum type, const void* pixels) {
  if (refuseNextTexImage) {
    refuseNextTexImage = false;
    width = -1;  // GL_INVALID_VALUE, recorded by the real GL
  }
  FORWARD(glTexImage2D, target, level, internalFormat, width, height, border, format, type, pixels);
}

}  // extern "C"

namespace {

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

// A bring-up that fails, and the settings that make it: an environment variable set (or unset
// with a null value) for the attempt only.
struct FailedInit {
  const char* what;
  const char* way;  // the way the case is for; null for both
  const char* variable;
  const char* value;
  int width, height;
  bool refuseTexture;
  const char* reason;  // the start of gpgpuError()'s line
};

const FailedInit failedInits[] = {
    {"width 0", nullptr, nullptr, nullptr, 0, 4, false, "gpgpuInit: width 0 is below 1"},
    {"height -2", nullptr, nullptr, nullptr, 4, -2, false, "gpgpuInit: height -2 is below 1"},
    {"too wide", nullptr, nullptr, nullptr, 1 << 20, 1, false,
     "gpgpuInit: width 1048576 is beyond this GL's GL_MAX_TEXTURE_SIZE, "},
    {"too high", nullptr, nullptr, nullptr, 1, 1 << 20, false,
     "gpgpuInit: height 1048576 is beyond this GL's GL_MAX_TEXTURE_SIZE, "},
    {"unknown way", nullptr, "GPGPU_CONTEXT", "bogus", 4, 4, false,
     "gpgpuInit: GPGPU_CONTEXT=bogus: unknown way of getting a context; use glut, egl or auto"},
    {"bad debug setting", nullptr, "GPGPU_DEBUG", "yes", 4, 4, false,
     "gpgpuInit: GPGPU_DEBUG=yes: not understood; use 1 (GL debug messages), 2 (notifications "
     "too), or 0 or nothing (none)"},
    {"texture not made", nullptr, nullptr, nullptr, 4, 4, true,
     "gpgpuInit: the GL did not allocate the 4 x 4 input texture: GL_INVALID_VALUE"},
    {"no such device", "egl", "GPGPU_DEVICE", "99", 4, 4, false,
     "gpgpuInit: GPGPU_DEVICE=\"99\": no such EGL device; use 0 to "},
    {"no display", "glut", "DISPLAY", ":99", 4, 4, false,
     "gpgpuInit: cannot open X display \":99\"; "},
};

}  // namespace

TEST(ContextFailures, FailedExtensionLoadWritesWhyFlushedAndReturnsZero) {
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

// GLEW built for GLX, as Debian's is, loads the GL and then reports GLEW_ERROR_NO_GLX_DISPLAY when
// the context is no GLX one: a success on the EGL way only. On the GLUT way, where the context is
// GLX's, that status means the load went wrong, and so does any other failing status on either.
TEST(ContextFailures, GlewsMissingGlxDisplayIsASuccessOnlyOnTheEglWay) {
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
TEST(ContextFailures, AGLWithoutTheShaderQueriesIsRefusedAndThePrintersSaySo) {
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

// A bad domain records a GL error in the projection, the viewport or the allocation, and the
// allocation of the input texture turns it into the end of the process.
TEST(ContextFailures, BadDomainEndsTheProcessWith253) {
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

// A GPGPU_CONTEXT that names no way is a mistake to tell, on standard output with the other
// bring-up lines, and glInit() fails on it: no context of either way is made behind it.
TEST(ContextFailures, AnUnknownWayIsToldAndNothingIsMade) {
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

// Each failure: 0, its reason, nothing up (no context held, yTexID 0, every function refusing for
// want of a context), nothing printed; and then a bring-up with good settings works in the same
// process.
TEST(ContextFailures, AFailedInitLeavesNothingUpAndCanBeRetried) {
  const std::string way = gpgpu_test::contextWay();
  for (const FailedInit& c : failedInits) {
    if (c.way != nullptr && way != c.way) continue;
    SCOPED_TRACE(c.what);
    const ChildResult r = runInChild([&](Facts& facts) {
      const char* before = c.variable != nullptr ? getenv(c.variable) : nullptr;
      const std::string saved = before != nullptr ? before : "";
      if (c.variable != nullptr) setenv(c.variable, c.value, 1);
      refuseNextTexImage = c.refuseTexture;
      const int result = gpgpuInit(nullptr, c.width, c.height);
      const std::string reason = lastError();
      facts.add("result", result);
      facts.add("reason",
                reason.compare(0, strlen(c.reason), c.reason) == 0 ? "as expected" : reason);
      facts.add("held", gpgpu_test::contextHeld(), " yTexID=", yTexID);
      GLuint texture = 0;
      facts.add("then", told(gpgpuCreateTexture(1, 1, &texture)));
      if (c.variable != nullptr) {
        if (before != nullptr)
          setenv(c.variable, saved.c_str(), 1);
        else
          unsetenv(c.variable);
      }
      const std::string retry = told(gpgpuInit(nullptr, 3, 2));
      facts.add("retry", retry, " ", works());
      const std::string deinit = told(gpgpuDeInit());
      facts.add("deinit", deinit, " held=", gpgpu_test::contextHeld());
      return 0;
    });
    EXPECT_EQ(r.facts,
              "result=0\nreason=as expected\nheld=0 yTexID=0\n"
              "then=0 gpgpuCreateTexture: no context is up; gpgpuInit() or glInit() brings one up\n"
              "retry=1 (null) 2,4,6,8\ndeinit=1 (null) held=0\n");
    EXPECT_EQ(r.out + r.err, "");
  }
}

// gpgpuInit() that fails once a context is made (GLEW refusing the GL, no framebuffer objects, no
// GL 2.0 shader queries) releases it: nothing is current afterwards, and the host's next call
// finds no context that a later bring-up would hide.
TEST(ContextFailures, AnInitThatFailsAfterMakingAContextReleasesIt) {
  const struct {
    const char* what;
    const char* variable;
    const char* value;
    GLenum glewStatus;
    const char* reason;  // the start of the error
  } cases[] = {
      {"GLEW refuses the load", nullptr, nullptr, GLEW_ERROR_NO_GL_VERSION,
       "gpgpuInit: Missing GL version"},
      {"GLEW refuses GL 1.0", "MESA_GL_VERSION_OVERRIDE", "1.0", GLEW_OK,
       "gpgpuInit: GL 1.1 and up are not supported"},
      {"no framebuffer objects", "MESA_EXTENSION_OVERRIDE", "-GL_EXT_framebuffer_object", GLEW_OK,
       "gpgpuInit: GL_EXT_framebuffer_object is not supported"},
      {"no GL 2.0 shader queries", "MESA_GL_VERSION_OVERRIDE", "1.5", GLEW_OK,
       "gpgpuInit: OpenGL 2.0's shader queries are not supported (glGetShaderiv is missing; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult r = runInChild([&](Facts& facts) {
      if (c.variable != nullptr) setenv(c.variable, c.value, 1);
      glewStatusInstead = c.glewStatus;
      const int result = gpgpuInit(nullptr, 2, 2);
      const std::string reason = lastError();
      facts.add("result", result, " ",
                reason.compare(0, strlen(c.reason), c.reason) == 0 ? "as expected" : reason);
      facts.add("held", gpgpu_test::contextHeld(), " answers=", glAnswers());
      return 0;
    });
    EXPECT_EQ(r.facts, "result=0 as expected\nheld=0 answers=0\n");
    EXPECT_EQ(withoutMesaWarnings(r.out) + r.err, "");
  }
}

// Every state a host can reach, a second glDeInit() after the first included: a window destroyed
// twice used to crash freeglut while the process exited, after the host had done all its work.
// The children leave through exit(), so that such a crash at exit shows.
TEST(ContextFailures, DeInitIsSafeInEveryState) {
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

// A glInit() that returned 0 is no dead end: once the cause is mended, glInit() works, after
// glDeInit() as without it (a new glInit() first releases what the failed one left).
TEST(ContextFailures, AfterAFailedGlInitTheNextOneWorks) {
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
