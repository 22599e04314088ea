// gpgpu-info: can this machine run the library? A short report, one line per fact.
//
// Brings up the compute context and says which way the library got it (EGL on which device, or a
// GLUT window on which X display), lists the EGL devices with their kind and render node, and warns
// when the context runs on a software renderer although a hardware device is listed. The library
// does not tell a host any of this, so the report asks EGL and GLX what is current. Then it prints
// the GL's vendor, renderer and versions, and checks
// what the library stands on: the framebuffer extension, OpenGL 2.0's shader queries, float
// textures, a usable texture size, an RGBA32F texture as a complete render target, and an upload
// and readback that returns every bit of a test pattern; and says which path the scans and sorts
// take on this GL. A GL that lacks the first two is refused
// by glInit() itself, whose line then stands above the FAIL. Should bringing up the context or allocating a texture end or crash the
// process, the last line still says FAIL and what was being done.
//
//     gpgpu-info
//
// Exit status: 0 when every check passes; 1 when one fails; the library's own exit status (or the
// signal) when it ends the process; 2 for a bad command line (it takes no arguments).

#include <gpgpu/util.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// What the report is doing while a library call may end the process (setupTexture() exits on a
// failed allocation) or crash it; nullptr when nothing is at risk.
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

void fact(const char* name, const std::string& value) { fact(name, value.c_str()); }

const char* glText(GLenum name) { return reinterpret_cast<const char*>(glGetString(name)); }

int failures = 0;
int checks = 0;

void check(const char* name, bool ok, const char* detail) {
  failures += ok ? 0 : 1;
  ++checks;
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


// ---- Which context, on which device ----

// What EGL and GLX say about a device or a context: a renderer that runs on the processor, one
// that does not, or no answer.
enum class Kind { unknown, software, hardware };

const char* kindName(Kind kind) {
  return kind == Kind::software ? "software" : kind == Kind::hardware ? "hardware" : "kind unknown";
}

// Whether a space-separated extension list holds name as a whole word.
bool hasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t length = std::strlen(name);
  for (const char* at = std::strstr(list, name); at != nullptr; at = std::strstr(at + 1, name)) {
    if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
  }
  return false;
}

struct EglErrorName {
  EGLint code;
  const char* name;
};

constexpr EglErrorName eglErrorNames[] = {
    {EGL_NOT_INITIALIZED, "EGL_NOT_INITIALIZED"}, {EGL_BAD_ACCESS, "EGL_BAD_ACCESS"},
    {EGL_BAD_ALLOC, "EGL_BAD_ALLOC"},             {EGL_BAD_ATTRIBUTE, "EGL_BAD_ATTRIBUTE"},
    {EGL_BAD_CONTEXT, "EGL_BAD_CONTEXT"},         {EGL_BAD_DISPLAY, "EGL_BAD_DISPLAY"},
    {EGL_BAD_MATCH, "EGL_BAD_MATCH"},             {EGL_BAD_PARAMETER, "EGL_BAD_PARAMETER"},
    {EGL_BAD_DEVICE_EXT, "EGL_BAD_DEVICE_EXT"},
};

// "<call> failed: <error name> (0x<code>)", with the error EGL recorded for the failed call.
std::string eglFailure(const char* call) {
  const EGLint error = eglGetError();
  const char* name = "EGL error";
  for (const EglErrorName& known : eglErrorNames) {
    if (known.code == error) name = known.name;
  }
  char text[96];
  std::snprintf(text, sizeof text, " failed: %s (0x%04X)", name, static_cast<unsigned>(error));
  return call + std::string(text);
}

struct EglDevice {
  EGLDeviceEXT handle;
  Kind kind;
  std::string renderNode;  // "none" where the device names none
};

// The EGL devices, in eglQueryDevicesEXT's order, the order GPGPU_DEVICE counts in. Needs no
// display and no context. On failure the list is empty and problem says why.
struct EglDeviceList {
  std::vector<EglDevice> devices;
  std::string problem;
};

EglDeviceList eglDevices() {
  EglDeviceList list;
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (clientExtensions == nullptr) {
    list.problem = eglFailure("eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS)");
    return list;
  }
  // EGL_EXT_device_base is the older name of enumeration and query together.
  if (!hasExtension(clientExtensions, "EGL_EXT_device_enumeration") &&
      !hasExtension(clientExtensions, "EGL_EXT_device_base")) {
    list.problem = "EGL_EXT_device_enumeration is not supported";
    return list;
  }
  const auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto queryDeviceString =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
          eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (queryDevices == nullptr || queryDeviceString == nullptr) {
    list.problem = "eglGetProcAddress found no eglQueryDevicesEXT or eglQueryDeviceStringEXT";
    return list;
  }

  EGLint count = 0;
  if (!queryDevices(0, nullptr, &count)) {
    list.problem = eglFailure("eglQueryDevicesEXT");
    return list;
  }
  std::vector<EGLDeviceEXT> handles(static_cast<size_t>(count));
  if (count > 0 && !queryDevices(count, handles.data(), &count)) {
    list.problem = eglFailure("eglQueryDevicesEXT");
    return list;
  }
  handles.resize(static_cast<size_t>(count));

  for (EGLDeviceEXT handle : handles) {
    const char* extensions = queryDeviceString(handle, EGL_EXTENSIONS);
    // Mesa marks its software device; any other device is taken for hardware, the way the library
    // takes it when choosing one. A device that lists no extensions at all says nothing.
    const Kind kind = extensions == nullptr ? Kind::unknown
                      : hasExtension(extensions, "EGL_MESA_device_software") ? Kind::software
                                                                             : Kind::hardware;
    const char* node = hasExtension(extensions, "EGL_EXT_device_drm_render_node")
                           ? queryDeviceString(handle, EGL_DRM_RENDER_NODE_FILE_EXT)
                           : nullptr;
    list.devices.push_back({handle, kind, node != nullptr ? node : "none"});
  }
  return list;
}

// The context current on this thread, as far as EGL and GLX tell: how it was had, the kind of
// renderer behind it, and one line of description.
struct CurrentContext {
  Kind kind = Kind::unknown;
  std::string description;
};

// EGL's current context: which of the listed devices its display is on.
CurrentContext currentEglContext(const EglDeviceList& list) {
  CurrentContext current;
  current.description = "egl, ";
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const auto queryDisplayAttrib = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(
      eglGetProcAddress("eglQueryDisplayAttribEXT"));
  if (!hasExtension(clientExtensions, "EGL_EXT_device_query") &&
      !hasExtension(clientExtensions, "EGL_EXT_device_base")) {
    current.description += "device unknown (EGL_EXT_device_query is not supported)";
    return current;
  }
  EGLAttrib attribute = 0;
  if (queryDisplayAttrib == nullptr ||
      !queryDisplayAttrib(eglGetCurrentDisplay(), EGL_DEVICE_EXT, &attribute)) {
    current.description += "device unknown (" + eglFailure("eglQueryDisplayAttribEXT") + ")";
    return current;
  }
  const auto device = reinterpret_cast<EGLDeviceEXT>(attribute);
  const size_t count = list.devices.size();
  for (size_t i = 0; i < count; ++i) {
    if (list.devices[i].handle != device) continue;
    current.kind = list.devices[i].kind;
    current.description += "device " + std::to_string(i) + " of " + std::to_string(count) + ", " +
                           kindName(current.kind);
    return current;
  }
  current.description += "a device not among the " + std::to_string(count) + " listed";
  return current;
}

// GLX's current context, which on this library is a GLUT window's: the X display it is on, and
// whether the renderer is accelerated where GLX_MESA_query_renderer can tell.
CurrentContext currentGlxContext() {
  CurrentContext current;
  Display* display = glXGetCurrentDisplay();
  const char* name = display != nullptr ? DisplayString(display) : nullptr;
  current.description = "glut on ";
  current.description += name != nullptr ? name : "an unnamed display";
  if (display == nullptr) return current;

  const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
  const auto queryRenderer = reinterpret_cast<PFNGLXQUERYCURRENTRENDERERINTEGERMESAPROC>(
      glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXQueryCurrentRendererIntegerMESA")));
  unsigned int accelerated = 0;
  if (hasExtension(extensions, "GLX_MESA_query_renderer") && queryRenderer != nullptr &&
      queryRenderer(GLX_RENDERER_ACCELERATED_MESA, &accelerated)) {
    current.kind = accelerated ? Kind::hardware : Kind::software;
    current.description += ", ";
    current.description += kindName(current.kind);
  }
  return current;
}

// The lines on the context and the devices. Asked after glInit(), so that what is current is what
// the library made; EGL first, since a GLX library may well be loaded in an EGL process too.
void reportContext() {
  risky = "listing the EGL devices";
  const EglDeviceList list = eglDevices();
  risky = "asking which context is current";
  CurrentContext current;
  if (eglGetCurrentContext() != EGL_NO_CONTEXT && eglGetCurrentDisplay() != EGL_NO_DISPLAY) {
    current = currentEglContext(list);
  } else if (glXGetCurrentContext() != nullptr) {
    current = currentGlxContext();
  } else {
    current.description = "none current (neither EGL nor GLX has one)";
  }
  risky = nullptr;

  fact("context", current.description);
  if (!list.problem.empty()) {
    fact("EGL devices", "not listed: " + list.problem);
  } else if (list.devices.empty()) {
    fact("EGL devices", "none");
  }
  int hardware = -1;  // the first listed hardware device
  for (size_t i = 0; i < list.devices.size(); ++i) {
    const EglDevice& device = list.devices[i];
    const std::string name = "EGL device " + std::to_string(i);
    fact(name.c_str(), std::string(kindName(device.kind)) + ", render node " + device.renderNode);
    if (hardware < 0 && device.kind == Kind::hardware) hardware = static_cast<int>(i);
  }
  // A warning, not a failure: the machine can run the library, only slower than it might.
  if (current.kind == Kind::software && hardware >= 0) {
    const std::string setting = std::to_string(hardware);
    fact("warning", "the context runs on a software renderer while EGL device " + setting +
                        " is hardware (GPGPU_CONTEXT=egl GPGPU_DEVICE=" + setting + " picks it)");
  }
}

// The path the library's scans, compaction and sorts take on this GL, by the library's rule: the
// compute path where GLEW loaded GL 4.3 with its compute entry points and the GLSL is 4.30 or
// later (the shaders' own version), the fragment path elsewhere. A fact, not a check: both give
// the same results.
void reportScanPath() {
  const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
  char* minor = nullptr;
  const long major = glsl != nullptr ? std::strtol(glsl, &minor, 10) : 0;
  const bool glsl430 = glsl != nullptr && *minor == '.' &&
                       major * 100 + std::strtol(minor + 1, nullptr, 10) >= 430;
  if (GLEW_VERSION_4_3 && glDispatchCompute != nullptr && glMemoryBarrier != nullptr &&
      glBindImageTexture != nullptr && glsl430) {
    fact("scans and sorts", "compute path: GL 4.3's compute shaders");
  } else if (GLEW_VERSION_4_3) {
    fact("scans and sorts", "fragment path: GLSL 4.30 is not there, passes of a fragment shader");
  } else {
    fact("scans and sorts", "fragment path: GL 4.3 is not there, passes of a fragment shader");
  }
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

int main(int argc, char**) {
  if (argc > 1) {
    std::fputs("usage: gpgpu-info\n", stderr);
    return 2;
  }
  // Line-buffered, so that what was printed is out before a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::atexit(reportEndedProcess);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(signal, reportCrash);

  std::vector<float> pattern = testPattern();
  risky = "bringing up the compute context (glInit)";
  const int ready = glInit(pattern.data(), patternSide, patternSide);
  risky = nullptr;
  reportContext();
  if (!ready) {
    std::fputs("FAIL: glInit could not bring up the compute context (its message is above)\n",
               stdout);
    glDeInit();
    return 1;
  }

  fact("GL vendor", glText(GL_VENDOR));
  fact("GL renderer", glText(GL_RENDERER));
  fact("GL version", glText(GL_VERSION));
  fact("GLSL version", glText(GL_SHADING_LANGUAGE_VERSION));

  check("framebuffer extension", glewIsSupported("GL_EXT_framebuffer_object") == GL_TRUE,
        "GL_EXT_framebuffer_object");
  check("shader queries",
        glGetShaderiv != nullptr && glGetShaderInfoLog != nullptr && glGetProgramiv != nullptr &&
            glGetProgramInfoLog != nullptr,
        "OpenGL 2.0's glGetShaderiv, glGetShaderInfoLog, glGetProgramiv, glGetProgramInfoLog");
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
  reportScanPath();
  reportDebugOutput();
  checkGLErrors("gpgpu-info");

  glDeleteTextures(1, &target);
  glDeInit();

  if (failures == 0) {
    std::fputs("PASS: this machine can run the library\n", stdout);
    return 0;
  }
  std::printf("FAIL: %d of %d checks failed\n", failures, checks);
  return 1;
}
