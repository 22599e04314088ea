// Bad input, in tables by function: every row is a scenario run in a process of its own and the
// exact standard output, standard error and exit status it must end with. A wrong domain or texture size ends
// the process with 253 and one line; a bad label, an error code GLU cannot name or a name that is
// no shader is reported or left to the GL, never a crash and never a stray byte.
//
// This program exports its own glGetError(). The dynamic linker binds the library's call to it
// rather than to libGL's, so a row can hand the library an error code that no GL call produces on
// demand, or several errors at once where Mesa keeps one; with nothing queued it passes the real
// error state through.

#include "child.h"
#include "gl_probe.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <climits>
#include <deque>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// Handed out one a call, first queued first, as a GL with several error flags would.
std::deque<GLenum> queuedErrors;

}  // namespace

extern "C" GLenum GLAPIENTRY glGetError(void) {
  if (!queuedErrors.empty()) {
    const GLenum error = queuedErrors.front();
    queuedErrors.pop_front();
    return error;
  }
  using GetError = GLenum(GLAPIENTRY*)(void);
  static const GetError realGetError = reinterpret_cast<GetError>(dlsym(RTLD_NEXT, "glGetError"));
  return realGetError();
}

namespace {

constexpr int domainSide = 4;
const std::string allocationFailed = "glTexImage2D failed\n";
constexpr int allocationFailedStatus = 253;

// From this side on (2^25, more mipmap levels than Mesa's arrays hold) Mesa's llvmpipe aborts
// inside glTexImage2D with "stack smashing detected" before it records GL_INVALID_VALUE; a size
// that reached it would kill the host with SIGABRT.
constexpr int mesaAbortingSide = 1 << 25;

// What checkGLErrors() writes for a description: a line, then a lone full stop.
std::string report(const std::string& description, const std::string& label) {
  return "OpenGL ERROR: " + description + "(Label: " + label + ")\n.";
}

void readyContext() {
  static std::vector<float> input(4 * domainSide * domainSide, 0.5f);
  glInit(input.data(), domainSide, domainSide);
}

void badDomain(int width, int height) {
  float input[4] = {};  // never read: the process ends before the upload
  glInit(input, width, height);
}

// A texture name the host owns, for setupTexture() rows.
void badTexture(int width, int height) {
  readyContext();
  GLuint texture;
  glGenTextures(1, &texture);
  setupTexture(texture, width, height);
}

void badTextureBeyondTheLimit() {
  readyContext();
  GLuint texture;
  glGenTextures(1, &texture);
  setupTexture(texture, gpgpu_test::integer(GL_MAX_TEXTURE_SIZE) + 1, 1);
}

// A GL_INVALID_ENUM the GL records on demand, for labels to be printed under.
void recordInvalidEnum() { glEnable(0xFFFF); }

void checkWithLabel(const char* label) {
  readyContext();
  recordInvalidEnum();
  checkGLErrors(label);
}

void checkWithQueuedError(GLenum code) {
  readyContext();
  queuedErrors = {code};
  checkGLErrors("queued");
}

// Three checks after two errors: the third must find none.
void checkThriceAfter(GLenum first, GLenum second) {
  readyContext();
  queuedErrors = {first, second};
  checkGLErrors("first");
  checkGLErrors("second");
  checkGLErrors("third");
}

GLuint compiledShader() {
  return gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, "void main() { gl_FragColor = vec4(1.0); }");
}

GLuint linkedProgram() { return gpgpu_test::linkedProgram({compiledShader()}); }

// A log printer given the wrong kind of name writes nothing, and the GL's complaint waits for
// checkGLErrors().
void printLogOf(void (*printer)(GLuint), GLuint name) {
  printer(name);
  fflush(stdout);  // whatever the printer wrote comes before the report
  checkGLErrors("after the log");
}

struct Row {
  const char* name;
  std::function<void()> scenario;
  std::string out;
  std::string err;
  int exitStatus;
};

const std::string formatDirectives = "%s%n%d%x%p%%%";

void runRows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildResult r = runInChild([&](Facts&) {
      row.scenario();
      return 0;
    });
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.exitStatus, row.exitStatus);
    EXPECT_EQ(r.signal, 0);
  }
}

}  // namespace

// The domain is the input texture's size, so a bad one ends the process.
TEST(BadInput, DomainOfGlInitEndsTheProcess) {
  runRows({
      {"zero width", [] { badDomain(0, domainSide); }, "", allocationFailed, allocationFailedStatus},
      {"zero both ways", [] { badDomain(0, 0); }, "", allocationFailed, allocationFailedStatus},
      {"negative height", [] { badDomain(domainSide, -1); }, "", allocationFailed,
       allocationFailedStatus},
      {"most negative width", [] { badDomain(INT_MIN, domainSide); }, "", allocationFailed,
       allocationFailedStatus},
      {"oversized width", [] { badDomain(1 << 20, 1); }, "", allocationFailed,
       allocationFailedStatus},
      {"oversized both ways, just short of a side Mesa aborts on",
       [] { badDomain(mesaAbortingSide - 1, mesaAbortingSide - 1); }, "", allocationFailed,
       allocationFailedStatus},
  });
}

// Mesa aborts inside glTexImage2D on these sides (SIGABRT) instead of recording an error, so the
// library must refuse them against GL_MAX_TEXTURE_SIZE before the call.
TEST(BadInput, SizeMesaAbortsOnEndsTheProcessLikeAnyOversizedOne) {
  runRows({
      {"glInit with the first side Mesa aborts on", [] { badDomain(mesaAbortingSide, 1); }, "",
       allocationFailed, allocationFailedStatus},
      {"glInit with the largest int both ways", [] { badDomain(INT_MAX, INT_MAX); }, "",
       allocationFailed, allocationFailedStatus},
      {"setupTexture with the first side Mesa aborts on",
       [] { badTexture(1, mesaAbortingSide); }, "", allocationFailed, allocationFailedStatus},
      {"setupTexture with the largest int both ways", [] { badTexture(INT_MAX, INT_MAX); }, "",
       allocationFailed, allocationFailedStatus},
  });
}

TEST(BadInput, SizeOfSetupTextureEndsTheProcess) {
  runRows({
      {"negative width", [] { badTexture(-1, domainSide); }, "", allocationFailed,
       allocationFailedStatus},
      {"most negative height", [] { badTexture(domainSide, INT_MIN); }, "", allocationFailed,
       allocationFailedStatus},
      {"one texel beyond GL_MAX_TEXTURE_SIZE", badTextureBeyondTheLimit, "", allocationFailed,
       allocationFailedStatus},
      {"oversized height", [] { badTexture(1, 1 << 20); }, "", allocationFailed,
       allocationFailedStatus},
      {"oversized width, just short of a side Mesa aborts on",
       [] { badTexture(mesaAbortingSide - 1, 1); }, "", allocationFailed, allocationFailedStatus},
  });
}

// A rectangle the texture cannot take is the GL's error to record, and the host's to read.
TEST(BadInput, RectangleOfTransferToTextureIsLeftToTheGL) {
  runRows({
      {"wider than the texture",
       [] {
         readyContext();
         std::vector<float> data(4 * (domainSide + 1) * domainSide, 1.0f);
         transferToTexture(data.data(), domainSide + 1, domainSide, yTexID);
         checkGLErrors("upload");
       },
       report("invalid value", "upload"), "", 0},
      {"negative width",
       [] {
         readyContext();
         float data[4] = {};
         transferToTexture(data, -1, 1, yTexID);
         checkGLErrors("upload");
       },
       report("invalid value", "upload"), "", 0},
  });
}

// The label is text, whatever it holds; a '%' read as a directive would print garbage or crash.
TEST(BadInput, LabelOfCheckGLErrorsIsWrittenVerbatim) {
  const std::string longLabel(20000, 'L');
  runRows({
      {"format directives", [] { checkWithLabel(formatDirectives.c_str()); },
       report("invalid enumerant", formatDirectives), "", 0},
      {"empty", [] { checkWithLabel(""); }, report("invalid enumerant", ""), "", 0},
      {"longer than any buffer", [&] { checkWithLabel(longLabel.c_str()); },
       report("invalid enumerant", longLabel), "", 0},
      {"format directives with nothing pending",
       [] {
         readyContext();
         checkGLErrors(formatDirectives.c_str());
       },
       "", "", 0},
  });
}

// GLU has no text for these codes, so the code stands in, with all of its digits.
TEST(BadInput, ErrorCodeGluCannotDescribeIsPrintedInHex) {
  runRows({
      {"GL_CONTEXT_LOST", [] { checkWithQueuedError(0x0507); },
       report("unknown error 0x0507", "queued"), "", 0},
      {"five digits", [] { checkWithQueuedError(0x12345); },
       report("unknown error 0x12345", "queued"), "", 0},
      {"the largest code", [] { checkWithQueuedError(0xFFFFFFFF); },
       report("unknown error 0xFFFFFFFF", "queued"), "", 0},
  });
}

// Each check consumes one error: two recorded errors give two reports, each with its own text.
TEST(BadInput, TwoRecordedErrorsAreReportedOneACheck) {
  runRows({
      {"two codes GLU describes", [] { checkThriceAfter(GL_INVALID_ENUM, GL_OUT_OF_MEMORY); },
       report("invalid enumerant", "first") + report("out of memory", "second"), "", 0},
      {"one GLU describes, then one it cannot",
       [] { checkThriceAfter(GL_INVALID_OPERATION, 0x0507); },
       report("invalid operation", "first") + report("unknown error 0x0507", "second"), "", 0},
  });
}

TEST(BadInput, NameThatIsNoShaderOrProgramPrintsNoLog) {
  runRows({
      {"shader log of a program",
       [] {
         readyContext();
         printLogOf(printShaderInfoLog, linkedProgram());
       },
       report("invalid operation", "after the log"), "", 0},
      {"shader log of name 0",
       [] {
         readyContext();
         printLogOf(printShaderInfoLog, 0);
       },
       report("invalid value", "after the log"), "", 0},
      {"shader log of a name never created",
       [] {
         readyContext();
         printLogOf(printShaderInfoLog, 4242);
       },
       report("invalid value", "after the log"), "", 0},
      {"program log of a shader",
       [] {
         readyContext();
         printLogOf(printProgramInfoLog, compiledShader());
       },
       report("invalid operation", "after the log"), "", 0},
      {"program log of name 0",
       [] {
         readyContext();
         printLogOf(printProgramInfoLog, 0);
       },
       report("invalid value", "after the log"), "", 0},
      {"program log of a texture's name",
       [] {
         readyContext();
         printLogOf(printProgramInfoLog, yTexID);
       },
       report("invalid value", "after the log"), "", 0},
  });
}

TEST(BadInput, DeInitInEveryStateEndsCleanly) {
  const std::string glewRefusesGL10 =
      reinterpret_cast<const char*>(glewGetErrorString(GLEW_ERROR_GL_VERSION_10_ONLY));
  runRows({
      {"before glInit", [] { glDeInit(); }, "", "", 0},
      {"after a failed extension load",
       [] {
         // Mesa then offers GL 1.0, which GLEW refuses.
         setenv("MESA_GL_VERSION_OVERRIDE", "1.0", 1);
         float input[4] = {};
         glInit(input, 1, 1);
         glDeInit();
       },
       glewRefusesGL10 + "\n", "", 0},
      {"after a normal run",
       [] {
         readyContext();
         GLuint texture;
         glGenTextures(1, &texture);
         setupTexture(texture, domainSide, domainSide);
         glDeInit();
       },
       "", "", 0},
  });
}
