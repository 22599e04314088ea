// The diagnostic printers: the labelled GL error report, the framebuffer verdict and its
// messages, and the shader and program info logs, compared byte for byte with what they write.

#include "child.h"
#include "gl_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::compiledShader;
using gpgpu_test::linkedProgram;
using gpgpu_test::runInChild;

namespace {

void bringUp() {
  static float input[4 * 4 * 4] = {};
  glInit(input, 4, 4);
}

std::string report(const std::string& description, const std::string& label) {
  return "OpenGL ERROR: " + description + "(Label: " + label + ")\n.";
}

}  // namespace

TEST(Diagnostics, CheckGLErrorsWritesNothingWithoutAnError) {
  const ChildResult r = runInChild([](Facts&) {
    bringUp();
    checkGLErrors("nothing pending");
    checkGLErrors("%s%n");
    return 0;
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Mesa keeps one error flag at a time, so the errors are made and reported one after another; each
// call consumes its error, so the last call finds none. Labels carry printf directives that must
// come out as plain characters.
TEST(Diagnostics, CheckGLErrorsReportsEachErrorWithGLUsTextAndTheLabelVerbatim) {
  struct Case {
    const char* description;  // as GLU gives it
    const char* label;
    std::function<void()> makeError;
  };
  const std::vector<Case> cases = {
      {"invalid enumerant", "createFBOandTextures()", [] { glEnable(0xFFFF); }},
      {"invalid value", "%s%n%d %% 100%", [] { glViewport(0, 0, -1, -1); }},
      {"invalid operation", "", [] { glEnd(); }},
      {"stack underflow", "tab\tand newline\nin a label", [] { glPopMatrix(); }},
      {"stack overflow", "%x%p",
       [] {
         const GLint depth = gpgpu_test::integer(GL_MAX_MODELVIEW_STACK_DEPTH);
         for (GLint i = 0; i <= depth; ++i) glPushMatrix();
       }},
      // The library's framebuffer has nothing attached, so a clear cannot go anywhere.
      {"invalid framebuffer operation", "after glClear", [] { glClear(GL_COLOR_BUFFER_BIT); }},
  };
  const ChildResult r = runInChild([&](Facts&) {
    bringUp();
    for (const Case& c : cases) {
      c.makeError();
      checkGLErrors(c.label);
    }
    checkGLErrors("consumed");
    return 0;
  });
  std::string expected;
  for (const Case& c : cases) expected += report(c.description, c.label);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
}

namespace {

GLenum fakeStatus = 0;
GLenum askedTarget = 0;

GLenum GLAPIENTRY fakeCheckFramebufferStatus(GLenum target) {
  askedTarget = target;
  return fakeStatus;
}

}  // namespace

// GLEW keeps the loaded entry point in a global pointer; pointing it at a fake drives every
// status through the real checkFramebufferStatus().
TEST(Diagnostics, FramebufferStatusGivesItsVerdictAndMessageForEveryStatus) {
  const struct {
    GLenum status;
    int result;
    const char* message;
  } cases[] = {
      {GL_FRAMEBUFFER_COMPLETE_EXT, 1, ""},
      {GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT, 0, "Framebuffer incomplete, incomplete attachment\n"},
      {GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT, 0,
       "Framebuffer incomplete, missing attachment\n"},
      {0x8CD8, 0, ""},
      {GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT, 0,
       "Framebuffer incomplete, attached images must have same dimensions\n"},
      {GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT, 0,
       "Framebuffer incomplete, attached images must have same format\n"},
      {GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT, 0, "Framebuffer incomplete, missing draw buffer\n"},
      {GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT, 0, "Framebuffer incomplete, missing read buffer\n"},
      {GL_FRAMEBUFFER_UNSUPPORTED_EXT, 0, "Unsupported framebuffer format\n"},
      {0, 0, ""},  // what a failed query returns
      {0x8CD4, 0, ""},
      {0x8CDE, 0, ""},
      {GL_INVALID_ENUM, 0, ""},
      {0xFFFFFFFF, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    const ChildResult r = runInChild([&](Facts& facts) {
      bringUp();
      fakeStatus = c.status;
      __glewCheckFramebufferStatusEXT = fakeCheckFramebufferStatus;
      facts.add("result", checkFramebufferStatus());
      facts.add("target", std::hex, askedTarget);
      return 0;
    });
    std::ostringstream expected;
    expected << "result=" << c.result << "\ntarget=" << std::hex << GL_FRAMEBUFFER_EXT << '\n';
    EXPECT_EQ(r.facts, expected.str());
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, "");
  }
}

// The verdicts the real GL gives on the framebuffers a host actually meets.
TEST(Diagnostics, FramebufferStatusOfRealFramebuffers) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUp();
    facts.add("asLeftByGlInit", checkFramebufferStatus());
    fflush(stdout);

    GLuint noStorage;  // a name with no image: the attachment itself is incomplete
    glGenTextures(1, &noStorage);
    glBindTexture(GL_TEXTURE_2D, noStorage);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                              noStorage, 0);
    facts.add("textureWithoutStorage", checkFramebufferStatus());

    GLuint floatTexture;
    glGenTextures(1, &floatTexture);
    setupTexture(floatTexture, 4, 4);
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D,
                              floatTexture, 0);
    facts.add("floatTextureAttached", checkFramebufferStatus());
    facts.add("pendingError", glGetError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "asLeftByGlInit=0\ntextureWithoutStorage=0\nfloatTextureAttached=1\npendingError=0\n");
  EXPECT_EQ(r.out,
            "Framebuffer incomplete, missing attachment\n"
            "Framebuffer incomplete, incomplete attachment\n");
}

namespace {

// The log as the GL hands it over, fetched directly into a buffer far larger than any log here
// and cut at the count the GL says it wrote, so that nothing of the library's reading is repeated.
std::string directLog(GLuint obj, bool isProgram) {
  std::string log(1 << 16, '\0');
  GLsizei written = 0;
  (isProgram ? glGetProgramInfoLog : glGetShaderInfoLog)(obj, static_cast<GLsizei>(log.size()),
                                                         &written, &log[0]);
  log.resize(static_cast<size_t>(written));
  return log;
}

const char* const cleanFragment = "#version 110\nvoid main() { gl_FragColor = vec4(1.0); }\n";
// The preprocessor puts the #error text into the log as it stands: printf directives included.
const char* const failingFragment =
    "#version 110\n#error %s%n%d 100% done %%\nvoid main() { gl_FragColor = vec4(1.0); }\n";
// Compiles, but the function it calls is defined nowhere, so the link fails.
const char* const unresolvedFragment =
    "#version 110\nvec4 shade();\nvoid main() { gl_FragColor = shade(); }\n";

}  // namespace

// Each printer writes the log exactly as the GL produced it and one newline, or nothing at all
// when the log is empty.
TEST(InfoLogs, WriteTheLogVerbatimAndOneNewlineOrNothing) {
  struct Case {
    const char* name;
    bool isProgram;
    bool logExpected;
    std::function<GLuint()> make;
  };
  const std::vector<Case> cases = {
      {"failed compile", false, true,
       [] { return compiledShader(GL_FRAGMENT_SHADER, failingFragment); }},
      {"clean compile", false, false,
       [] { return compiledShader(GL_FRAGMENT_SHADER, cleanFragment); }},
      {"failed link", true, true,
       [] { return linkedProgram({compiledShader(GL_FRAGMENT_SHADER, unresolvedFragment)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      bringUp();
      const GLuint obj = c.make();
      const std::string log = directLog(obj, c.isProgram);
      facts.add("haveLog", !log.empty());
      facts.add("expected", gpgpu_test::escaped(log.empty() ? "" : log + "\n"));
      (c.isProgram ? printProgramInfoLog : printShaderInfoLog)(obj);
      return 0;
    });
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "haveLog"), c.logExpected ? "1" : "0");
    EXPECT_EQ(gpgpu_test::escaped(r.out), gpgpu_test::factValue(r.facts, "expected"));
    EXPECT_EQ(r.err, "");
  }
  // The fixture must show the fault it is for: a log with directives a printf would interpret.
  const ChildResult failed = runInChild([](Facts&) {
    bringUp();
    printShaderInfoLog(compiledShader(GL_FRAGMENT_SHADER, failingFragment));
    return 0;
  });
  EXPECT_NE(failed.out.find("%s%n%d 100% done %%"), std::string::npos) << failed.out;
}

// A name of the wrong kind, or no object at all, makes the length query fail: nothing is written
// and the GL error is left for checkGLErrors().
TEST(InfoLogs, WriteNothingForANameOfTheWrongKindAndLeaveTheError) {
  const ChildResult r = runInChild([](Facts& facts) {
    bringUp();
    const GLuint shader = compiledShader(GL_FRAGMENT_SHADER, failingFragment);
    const GLuint program = linkedProgram({compiledShader(GL_FRAGMENT_SHADER, unresolvedFragment)});
    const GLuint noObject = 4711;
    printShaderInfoLog(program);
    facts.add("programAsShader", std::hex, glGetError());
    printProgramInfoLog(shader);
    facts.add("shaderAsProgram", std::hex, glGetError());
    printShaderInfoLog(noObject);
    facts.add("noShader", std::hex, glGetError());
    printProgramInfoLog(noObject);
    facts.add("noProgram", std::hex, glGetError());
    return 0;
  });
  std::ostringstream expected;
  expected << std::hex << "programAsShader=" << GL_INVALID_OPERATION
           << "\nshaderAsProgram=" << GL_INVALID_OPERATION << "\nnoShader=" << GL_INVALID_VALUE
           << "\nnoProgram=" << GL_INVALID_VALUE << '\n';
  EXPECT_EQ(r.facts, expected.str());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

namespace {

// A GL as GLEW hands it over: the length query and the fetch go through GLEW's pointers, so these
// fakes stand in for both printers' queries. The length counts the terminating zero; a GL may
// report 0 or 1 for an empty log (Mesa reports 0).
GLint fakeLength = 0;
const char* fakeLog = "";
GLsizei fetchedWithSize = -1;  // the buffer size the printer passed, -1 while it fetched nothing

void GLAPIENTRY fakeLengthQuery(GLuint, GLenum name, GLint* value) {
  if (name == GL_INFO_LOG_LENGTH) *value = fakeLength;
}

// As a GL does: at most size - 1 characters, then a terminating zero.
void GLAPIENTRY fakeFetch(GLuint, GLsizei size, GLsizei* written, GLchar* log) {
  fetchedWithSize = size;
  if (size <= 0) return;
  const size_t count = std::min(std::strlen(fakeLog), static_cast<size_t>(size - 1));
  std::memcpy(log, fakeLog, count);
  log[count] = '\0';
  if (written != nullptr) *written = static_cast<GLsizei>(count);
}

}  // namespace

// A length of n means n - 1 characters: 0 and 1 print nothing, not even the newline, and the
// buffer is exactly the reported length.
TEST(InfoLogs, ReportedLengthCountsTheTerminatingZero) {
  const struct {
    GLint length;
    const char* log;
    const char* out;
    GLsizei fetchedWithSize;
  } cases[] = {
      {0, "", "", -1},
      {1, "", "", -1},
      {2, "x", "x\n", 2},
      {7, "a %s b", "a %s b\n", 7},
      {15, "0:1(1): error\n", "0:1(1): error\n\n", 15},
  };
  for (const auto& c : cases) {
    for (const bool isProgram : {false, true}) {
      SCOPED_TRACE(testing::Message() << (isProgram ? "program" : "shader") << ", length "
                                      << c.length);
      const ChildResult r = runInChild([&](Facts& facts) {
        bringUp();
        fakeLength = c.length;
        fakeLog = c.log;
        __glewGetShaderiv = fakeLengthQuery;
        __glewGetProgramiv = fakeLengthQuery;
        __glewGetShaderInfoLog = fakeFetch;
        __glewGetProgramInfoLog = fakeFetch;
        (isProgram ? printProgramInfoLog : printShaderInfoLog)(1);
        facts.add("fetchedWithSize", fetchedWithSize);
        return 0;
      });
      EXPECT_EQ(gpgpu_test::escaped(r.out), gpgpu_test::escaped(c.out));
      EXPECT_EQ(r.facts, "fetchedWithSize=" + std::to_string(c.fetchedWithSize) + "\n");
      EXPECT_EQ(r.err, "");
    }
  }
}
