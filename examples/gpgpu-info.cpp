// gpgpu-info: can this machine run the library? A short report, one line per fact.
//
// Brings up the compute context and prints the GL's vendor, renderer and versions, then checks
// what the library stands on: the framebuffer extension, float textures, a usable texture size, an
// RGBA32F texture as a complete render target, and an upload and readback that returns every bit
// of a test pattern. Should bringing up the context or allocating a texture end or crash the
// process, the last line still says FAIL and what was being done.
//
//     gpgpu-info
//
// Exit status: 0 when every check passes; 1 when one fails; the library's own exit status (or the
// signal) when it ends the process.

#include <util.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

// What the report is doing while a library call may end the process (setupTexture() exits on a
// failed allocation, GLUT when it finds no display) or crash it; nullptr when nothing is at risk.
const char* volatile risky = nullptr;

void reportEndedProcess() {
  if (risky == nullptr) return;
  std::fputs("FAIL: the process ended while ", stdout);
  std::fputs(risky, stdout);
  std::fputc('\n', stdout);
}

// Only async-signal-safe calls here; then the default action, so the exit status names the signal.
void reportCrash(int signal) {
  const char head[] = "FAIL: the process crashed while ";
  if (write(STDOUT_FILENO, head, sizeof head - 1) < 0) {}
  const char* what = risky != nullptr ? risky : "reporting";
  if (write(STDOUT_FILENO, what, strlen(what)) < 0) {}
  if (write(STDOUT_FILENO, "\n", 1) < 0) {}
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void fact(const char* name, const char* value) {
  std::printf("%-22s: ", name);
  std::fputs(value != nullptr ? value : "(none)", stdout);  // GL text: never a format
  std::fputc('\n', stdout);
}

const char* glText(GLenum name) { return reinterpret_cast<const char*>(glGetString(name)); }

int failures = 0;

void check(const char* name, bool ok, const char* detail) {
  failures += ok ? 0 : 1;
  std::printf("%-22s: %-4s ", name, ok ? "yes" : "FAIL");
  std::fputs(detail, stdout);
  std::fputc('\n', stdout);
}

constexpr int patternSide = 64;

// Random bit patterns over every sign and exponent, subnormals and -0 among them, never NaN or
// infinity (whose payloads a GL may canonicalise); any conversion on the way shows as changed bits.
std::vector<float> testPattern() {
  std::vector<float> pattern(4u * patternSide * patternSide);
  std::uint32_t state = 12345u;
  for (float& value : pattern) {
    state = state * 1664525u + 1013904223u;
    std::uint32_t bits = state;
    if (((bits >> 23) & 0xffu) == 0xffu) bits ^= 0x00800000u;
    std::memcpy(&value, &bits, sizeof value);
  }
  const std::uint32_t subnormal = 0x00000123u, negativeZero = 0x80000000u;
  std::memcpy(&pattern[0], &subnormal, sizeof(float));
  std::memcpy(&pattern[1], &negativeZero, sizeof(float));
  return pattern;
}

size_t bitsDiffering(const std::vector<float>& a, const std::vector<float>& b) {
  size_t differing = 0;
  for (size_t i = 0; i < a.size(); ++i) differing += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
  return differing;
}

// The largest square RGBA32F texture the GL says it would accept, halving from its limit: the
// limit itself may be refused for the memory four floats a texel take.
GLint largestFloatTexture(GLint limit) {
  for (GLint side = limit; side > 0; side /= 2) {
    glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA32F_ARB, side, side, 0, GL_RGBA, GL_FLOAT, nullptr);
    GLint accepted = 0;
    glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &accepted);
    if (accepted == side) return side;
  }
  return 0;
}

// Whether the GL gives debug output (KHR_debug, core in GL 4.3), and the message it gives for a
// deliberate bad call, as a sample of what GPGPU_DEBUG=1 shows. The message is read from the GL's
// own log: any callback (the library's, under GPGPU_DEBUG) is set aside meanwhile and everything
// is put back afterwards, and the bad call's error is consumed, so the rest of the report sees the
// GL as before. A fact, not a check: the library runs on a GL without it.
void reportDebugOutput() {
  if (!(GLEW_VERSION_4_3 || GLEW_KHR_debug) || glGetDebugMessageLog == nullptr) {
    fact("debug output", "no   neither GL 4.3 nor GL_KHR_debug");
    return;
  }
  void* callback = nullptr;
  void* userParam = nullptr;
  glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION, &callback);
  glGetPointerv(GL_DEBUG_CALLBACK_USER_PARAM, &userParam);
  const GLboolean wasOn = glIsEnabled(GL_DEBUG_OUTPUT);
  glDebugMessageCallback(nullptr, nullptr);
  glEnable(GL_DEBUG_OUTPUT);
  // Whatever the log holds already is older than the bad call.
  while (glGetDebugMessageLog(1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) > 0) {}

  glEnable(0xFFFF);  // no such capability
  glGetError();
  char message[256] = "";
  const GLuint got = glGetDebugMessageLog(1, sizeof message, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, message);

  if (!wasOn) glDisable(GL_DEBUG_OUTPUT);
  glDebugMessageCallback(reinterpret_cast<GLDEBUGPROC>(callback), userParam);
  std::printf("%-22s: yes  GPGPU_DEBUG=1 gives lines such as: ", "debug output");
  std::fputs(got > 0 ? message : "(the bad call gave no message)", stdout);  // GL text: never a format
  std::fputc('\n', stdout);
}

}  // namespace

int main() {
  // Line-buffered, so that what was printed is out before a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::atexit(reportEndedProcess);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(signal, reportCrash);

  std::vector<float> pattern = testPattern();
  risky = "bringing up the compute context (glInit)";
  const int ready = glInit(pattern.data(), patternSide, patternSide);
  risky = nullptr;
  if (!ready) {
    std::fputs("FAIL: glInit could not load the GL extensions (its message is above)\n", stdout);
    glDeInit();
    return 1;
  }

  fact("GL vendor", glText(GL_VENDOR));
  fact("GL renderer", glText(GL_RENDERER));
  fact("GL version", glText(GL_VERSION));
  fact("GLSL version", glText(GL_SHADING_LANGUAGE_VERSION));

  check("framebuffer extension", glewIsSupported("GL_EXT_framebuffer_object") == GL_TRUE,
        "GL_EXT_framebuffer_object");
  check("float textures", glewIsSupported("GL_ARB_texture_float") == GL_TRUE,
        "GL_ARB_texture_float");

  // Any GL that has float textures promises 1024 (GL 3.0); less is a GL that is broken or too old
  // for the examples' default domain.
  GLint limit = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
  const GLint floatSide = largestFloatTexture(limit);
  char line[160];
  std::snprintf(line, sizeof line, "%d x %d; RGBA32F accepted up to %d x %d", limit, limit,
                floatSide, floatSide);
  check("largest texture", floatSide >= 1024, line);

  // glInit() left its input texture bound: reading it back returns what glInit() uploaded.
  std::vector<float> readBack(pattern.size());
  transferFromTexture(readBack.data());
  size_t differing = bitsDiffering(pattern, readBack);

  GLuint target = 0;
  glGenTextures(1, &target);
  risky = "allocating an RGBA32F texture (setupTexture)";
  setupTexture(target, patternSide, patternSide);
  risky = nullptr;
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, target, 0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  // On failure the library has printed the reason on a line of its own above this one.
  check("float render target", checkFramebufferStatus() == 1,
        "an RGBA32F texture attached to the framebuffer");

  // The second path: upload into a texture of the host's own, then read it back.
  std::fill(readBack.begin(), readBack.end(), 0.0f);
  transferToTexture(pattern.data(), patternSide, patternSide, target);
  transferFromTexture(readBack.data());
  differing += bitsDiffering(pattern, readBack);
  std::snprintf(line, sizeof line, "%zu of %zu floats changed (%d x %d texels, two textures)",
                differing, 2 * pattern.size(), patternSide, patternSide);
  check("upload and readback", differing == 0, line);
  reportDebugOutput();
  checkGLErrors("gpgpu-info");

  glDeleteTextures(1, &target);
  glDeInit();

  if (failures == 0) {
    std::fputs("PASS: this machine can run the library\n", stdout);
    return 0;
  }
  std::printf("FAIL: %d of 5 checks failed\n", failures);
  return 1;
}
