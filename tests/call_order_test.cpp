// The calls the library makes, in order, with their arguments, on either way of getting a context.
//
// This binary defines the GL, GLU, GLUT, EGL and GLEW functions the library calls; the dynamic
// linker binds the library to these definitions first, and each one records the call and forwards
// it to the real one. GLEW's extension entry points, and the EGL ones that eglGetProcAddress()
// hands out, are pointers, so recorders are swapped in for them. Everything runs on the real GL;
// the trace only watches.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"

#include <util.h>  // GLEW first, before any other GL header

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glu.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>
// After GoogleTest, whose headers have names that Xlib defines as macros (None).
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// Gates record() alone: the recorders forward their calls whether it is on or off. It starts off,
// so a test can bring the library up unobserved, and it is paused around calls the test makes
// itself. These variables are plain globals, which works because each test body runs in a child
// process and finds them at their initial values.
bool tracing = false;
// Grows by one line a call and is emptied just by the tests, which clear it between the sections
// they compare.
std::string trace;
// The buffer a test hands to the library. pointer() prints this address by name, so the expected
// text does not depend on where the buffer lies.
const void* hostArray = nullptr;
// One-shot: the nothrow operator new[] below clears it as it refuses, so a test can also read it
// afterwards to learn whether the refusal happened.
bool failNextArrayAllocation = false;
bool failNextGlewInit = false;  // the next glewInit() reports a GL with no version

// Appends one line such as glViewport(0, 0, 5, 3) to the trace. Callers build the arguments before
// the tracing test is reached, so whatever they read, names[0] or *count for instance, must be
// readable even with tracing off.
template <typename... T>
void record(const char* function, const T&... arguments) {
  if (!tracing) return;
  std::ostringstream line;
  // The stream stays hexadecimal for the whole line: an integer 16 appears as 10, and expected
  // texts have to go through hex() to match. Floating-point arguments are unaffected by std::hex.
  line << std::hex << function << '(';
  // Empty before the first argument and a comma after it: the fold prints the separator, then the
  // argument, then sets the separator, from left to right. With no arguments the fold expands to
  // nothing and the variable goes unread, hence maybe_unused.
  [[maybe_unused]] const char* separator = "";
  ((line << separator << arguments, separator = ", "), ...);
  line << ")\n";
  trace += line.str();
}

// What a call gave back, set apart from its arguments.
template <typename T>
std::string returned(const T& value) {
  // The arrow goes inside the argument's own text, so a result travels through record() like any
  // other argument: returned(1) ends a line as "-> 1)".
  std::ostringstream text;
  text << std::hex << "-> " << value;
  return text.str();
}

// Null is tested first because hostArray is itself null until a test sets it. Only the exact start
// of the array counts as "host array"; an address further inside it prints "other", so the
// expected traces also prove that the library passes the pointer on without an offset.
const char* pointer(const void* p) {
  return p == nullptr ? "null" : p == hostArray ? "host array" : "other";
}

// EGL's handles, by what they are rather than by address.
EGLDeviceEXT firstDevice = nullptr;
// This and the context are filled in by the recorders of eglGetPlatformDisplay() and
// eglCreateContext(), and overwritten at the next bring-up. They are not reset on release, so the
// calls that tear the display down can still be printed by name.
EGLDisplay eglDisplay = EGL_NO_DISPLAY;
EGLContext eglContext = EGL_NO_CONTEXT;

// Null must be ruled out before the comparisons: the three remembered handles start as null, and a
// null argument would otherwise be printed as "device 0". "none" therefore covers a missing
// surface, configuration, context or display alike.
std::string handle(const void* p) {
  if (p == nullptr) return "none";
  if (p == firstDevice) return "device 0";
  if (p == eglDisplay) return "display";
  if (p == eglContext) return "context";
  return "other";
}

// The entry points GLEW loaded, kept by swapIn() when glewInit() runs. A recorder becomes
// reachable in the same step that fills its pointer here, so it can call through without a test
// for null.
PFNGLGENFRAMEBUFFERSEXTPROC realGenFramebuffers;
PFNGLBINDFRAMEBUFFEREXTPROC realBindFramebuffer;
PFNGLDELETEFRAMEBUFFERSEXTPROC realDeleteFramebuffers;
PFNGLCHECKFRAMEBUFFERSTATUSEXTPROC realCheckFramebufferStatus;
PFNGLGETSHADERIVPROC realGetShaderiv;
PFNGLGETSHADERINFOLOGPROC realGetShaderInfoLog;
PFNGLGETPROGRAMIVPROC realGetProgramiv;
PFNGLGETPROGRAMINFOLOGPROC realGetProgramInfoLog;
PFNGLDEBUGMESSAGECONTROLPROC realDebugMessageControl;
PFNGLDEBUGMESSAGECALLBACKPROC realDebugMessageCallback;

// The real call goes first, since the generated name exists only afterwards. Just the first name
// is recorded, so n has to be at least 1.
void GLAPIENTRY recordGenFramebuffers(GLsizei n, GLuint* names) {
  realGenFramebuffers(n, names);
  record("glGenFramebuffersEXT", n, returned(names[0]));
}
// Recorded before forwarding, as there is no result to show. The line is then in the trace ahead
// of anything the real call might cause to be recorded.
void GLAPIENTRY recordBindFramebuffer(GLenum target, GLuint name) {
  record("glBindFramebufferEXT", target, name);
  realBindFramebuffer(target, name);
}
void GLAPIENTRY recordDeleteFramebuffers(GLsizei n, const GLuint* names) {
  record("glDeleteFramebuffersEXT", n, names[0]);
  realDeleteFramebuffers(n, names);
}
// The status goes back to the library unchanged but is not part of the trace line; the expected
// text holds the target alone.
GLenum GLAPIENTRY recordCheckFramebufferStatus(GLenum target) {
  record("glCheckFramebufferStatusEXT", target);
  return realCheckFramebufferStatus(target);
}
// The value is read back through the caller's pointer after the real call, so the trace shows the
// log length the library was told, which the next call's size can be compared with.
void GLAPIENTRY recordGetShaderiv(GLuint obj, GLenum name, GLint* value) {
  realGetShaderiv(obj, name, value);
  record("glGetShaderiv", obj, name, returned(*value));
}
// The size is the point of interest here: the tests compare it with the length that
// recordGetShaderiv() logged just before. The text itself is the driver's and stays out of the
// trace.
void GLAPIENTRY recordGetShaderInfoLog(GLuint obj, GLsizei size, GLsizei* written, GLchar* log) {
  record("glGetShaderInfoLog", obj, size);
  realGetShaderInfoLog(obj, size, written, log);
}
void GLAPIENTRY recordGetProgramiv(GLuint obj, GLenum name, GLint* value) {
  realGetProgramiv(obj, name, value);
  record("glGetProgramiv", obj, name, returned(*value));
}
void GLAPIENTRY recordGetProgramInfoLog(GLuint obj, GLsizei size, GLsizei* written, GLchar* log) {
  record("glGetProgramInfoLog", obj, size);
  realGetProgramInfoLog(obj, size, written, log);
}

// Filled when the library asks eglGetProcAddress() for these names, which has to happen before
// either recorder can be called.
PFNEGLQUERYDEVICESEXTPROC realQueryDevices;
PFNEGLQUERYDEVICESTRINGEXTPROC realQueryDeviceString;

// Handles both uses of the function: with a null list it only counts, with a list it also fetches
// the handles. The first fetched handle is remembered before the library can use it, so later
// lines can say "device 0".
EGLBoolean EGLAPIENTRY recordQueryDevices(EGLint max, EGLDeviceEXT* devices, EGLint* count) {
  const EGLBoolean ok = realQueryDevices(max, devices, count);
  if (devices != nullptr && *count > 0) firstDevice = devices[0];
  record("eglQueryDevicesEXT", max, devices == nullptr ? "null" : "list", returned(*count));
  return ok;
}
const char* EGLAPIENTRY recordQueryDeviceString(EGLDeviceEXT device, EGLint name) {
  record("eglQueryDeviceStringEXT", handle(device), name);
  return realQueryDeviceString(device, name);
}
// GLboolean is a character type, so without the cast to int the stream would write the raw byte 0
// or 1 instead of a digit.
void GLAPIENTRY recordDebugMessageControl(GLenum source, GLenum type, GLenum severity,
                                          GLsizei count, const GLuint* ids, GLboolean enabled) {
  record("glDebugMessageControl", source, type, severity, count, pointer(ids),
         static_cast<int>(enabled));
  realDebugMessageControl(source, type, severity, count, ids, enabled);
}
// The callback's address differs from build to build, so only its presence is recorded.
void GLAPIENTRY recordDebugMessageCallback(GLDEBUGPROC callback, const void* userParam) {
  record("glDebugMessageCallback", callback != nullptr ? "callback" : "null", pointer(userParam));
  realDebugMessageCallback(callback, userParam);
}

// Puts a recorder in place of a GLEW entry point and keeps the real one for it to call. The entry
// must hold the real function at this moment: if a recorder were still there, it would be kept as
// its own target and call itself without end. glewInit() satisfies this by forwarding first, which
// loads the pointers anew.
template <typename Pointer>
void swapIn(Pointer& entry, Pointer& keep, Pointer recorder) {
  keep = entry;
  // An entry point the GL does not offer stays null, so code that tests it for null still sees it
  // as absent.
  if (entry != nullptr) entry = recorder;
}

}  // namespace

// Replaceable allocation function: lets a test make the info log's buffer unobtainable.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  // The flag is lowered before returning, so exactly one allocation fails and the ones after it
  // succeed.
  if (failNextArrayAllocation) {
    failNextArrayAllocation = false;
    return nullptr;
  }
  // What the default does: the ordinary array allocation, so that the library's delete[] gets
  // back exactly what it expects (a sanitizer reports malloc'd storage freed by delete[]).
  try {
    // The throwing form is used, then its exception turned into null. The function is noexcept, so
    // an exception that got out of it would end the process instead of reporting the failure to
    // the caller.
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" {

// Two device functions are answered with recorders and their real addresses kept; for other names
// the real address is returned as it came. The lookup is recorded with its name in quotes, which
// is how glInitTrace() spells it.
__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char* name) {
  record("eglGetProcAddress", '"' + std::string(name) + '"');
  const auto entry = FORWARD(eglGetProcAddress, name);
  const std::string wanted(name);
  if (wanted == "eglQueryDevicesEXT") {
    realQueryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(entry);
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(recordQueryDevices);
  }
  if (wanted == "eglQueryDeviceStringEXT") {
    realQueryDeviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(entry);
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(recordQueryDeviceString);
  }
  return entry;
}
const char* eglQueryString(EGLDisplay display, EGLint name) {
  record("eglQueryString", handle(display), name);
  return FORWARD(eglQueryString, display, name);
}
// Forwards first and stores the result in eglDisplay before recording, so that the line ends in
// "-> display" rather than "-> other". The same order is used for the context in
// eglCreateContext().
EGLDisplay eglGetPlatformDisplay(EGLenum platform, void* device, const EGLAttrib* attributes) {
  eglDisplay = FORWARD(eglGetPlatformDisplay, platform, device, attributes);
  record("eglGetPlatformDisplay", platform, handle(device), pointer(attributes),
         returned(handle(eglDisplay)));
  return eglDisplay;
}
EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor) {
  record("eglInitialize", handle(display));
  return FORWARD(eglInitialize, display, major, minor);
}
EGLBoolean eglBindAPI(EGLenum api) {
  record("eglBindAPI", api);
  return FORWARD(eglBindAPI, api);
}
EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                            const EGLint* attributes) {
  eglContext = FORWARD(eglCreateContext, display, config, share, attributes);
  std::ostringstream list;
  // The attributes are name and value pairs ended by EGL_NONE, so the loop steps by two and tests
  // only the names. A list asking for a debug context with EGL_CONTEXT_OPENGL_DEBUG set to 1
  // prints as [31b0=1]. A null pointer skips the loop and is printed as null, distinct from an
  // empty list, which gives [].
  for (const EGLint* a = attributes; a != nullptr && *a != EGL_NONE; a += 2)
    list << std::hex << (a == attributes ? "" : " ") << a[0] << '=' << a[1];
  record("eglCreateContext", handle(display), handle(config), handle(share),
         attributes == nullptr ? "null" : "[" + list.str() + "]", returned(handle(eglContext)));
  return eglContext;
}
EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  record("eglMakeCurrent", handle(display), handle(draw), handle(read), handle(context));
  return FORWARD(eglMakeCurrent, display, draw, read, context);
}
EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context) {
  record("eglDestroyContext", handle(display), handle(context));
  return FORWARD(eglDestroyContext, display, context);
}
EGLBoolean eglTerminate(EGLDisplay display) {
  record("eglTerminate", handle(display));
  return FORWARD(eglTerminate, display);
}

// The name is optional in Xlib, where null means the default display, so it is tested before a
// string is built from it.
Display* XOpenDisplay(const char* name) {
  record("XOpenDisplay", name == nullptr ? "null" : '"' + std::string(name) + '"');
  return FORWARD(XOpenDisplay, name);
}
// The display's address would change from run to run, so only the answer is recorded.
Bool glXQueryExtension(Display* display, int* errorBase, int* eventBase) {
  const Bool present = FORWARD(glXQueryExtension, display, errorBase, eventBase);
  record("glXQueryExtension", returned(present));
  return present;
}
int XCloseDisplay(Display* display) {
  record("XCloseDisplay");
  return FORWARD(XCloseDisplay, display);
}
// argc and argv[0] are recorded before the real call, which may change both. The expected trace
// has one argument, an empty program name.
void glutInit(int* argc, char** argv) {
  record("glutInit", *argc, '"' + gpgpu_test::escaped(argv[0]) + '"');
  // freeglut opens the display with the same Xlib and GLX calls: those are its, not the library's.
  const bool wasTracing = tracing;
  // Paused rather than switched off for good, and put back to what it was: glutInit() can also run
  // in a bring-up that a test does not trace, and that must not start tracing.
  tracing = false;
  FORWARD(glutInit, argc, argv);
  tracing = wasTracing;
}
void glutInitContextFlags(int flags) {
  record("glutInitContextFlags", flags);
  FORWARD(glutInitContextFlags, flags);
}
// The window's identifier is recorded since GLUT numbers its windows: the tests expect 1 for the
// first bring-up in a process and 2 for the second.
int glutCreateWindow(const char* title) {
  const int window = FORWARD(glutCreateWindow, title);
  record("glutCreateWindow", '"' + std::string(title) + '"', returned(window));
  return window;
}
void glutHideWindow() {
  record("glutHideWindow");
  FORWARD(glutHideWindow);
}
void glutDestroyWindow(int window) {
  record("glutDestroyWindow", window);
  FORWARD(glutDestroyWindow, window);
}
void glutMainLoopEvent() {
  record("glutMainLoopEvent");
  FORWARD(glutMainLoopEvent);
}
// The real initialisation runs even when a failure is to be reported, so GLEW's pointers are
// loaded and only the status is replaced. The flag is cleared by every call, which lets a retry in
// the same process succeed.
GLenum glewInit() {
  GLenum status = FORWARD(glewInit);
  if (failNextGlewInit) status = GLEW_ERROR_NO_GL_VERSION;
  failNextGlewInit = false;
  record("glewInit", returned(status));
  // Has to follow the real glewInit(), which fills these pointers, and has to be repeated after
  // each one because loading overwrites the recorders. It happens whatever the status: on the EGL
  // way glewInit() reports GLEW_ERROR_NO_GLX_DISPLAY and the library carries on with the loaded
  // pointers.
  swapIn(__glewGenFramebuffersEXT, realGenFramebuffers, recordGenFramebuffers);
  swapIn(__glewBindFramebufferEXT, realBindFramebuffer, recordBindFramebuffer);
  swapIn(__glewDeleteFramebuffersEXT, realDeleteFramebuffers, recordDeleteFramebuffers);
  swapIn(__glewCheckFramebufferStatusEXT, realCheckFramebufferStatus, recordCheckFramebufferStatus);
  swapIn(__glewGetShaderiv, realGetShaderiv, recordGetShaderiv);
  swapIn(__glewGetShaderInfoLog, realGetShaderInfoLog, recordGetShaderInfoLog);
  swapIn(__glewGetProgramiv, realGetProgramiv, recordGetProgramiv);
  swapIn(__glewGetProgramInfoLog, realGetProgramInfoLog, recordGetProgramInfoLog);
  swapIn(__glewDebugMessageControl, realDebugMessageControl, recordDebugMessageControl);
  swapIn(__glewDebugMessageCallback, realDebugMessageCallback, recordDebugMessageCallback);
  return status;
}
// The arguments are doubles, which the stream prints in its default format: 5.0 appears as 5, as
// glInitTrace() expects.
void gluOrtho2D(GLdouble left, GLdouble right, GLdouble bottom, GLdouble top) {
  record("gluOrtho2D", left, right, bottom, top);
  FORWARD(gluOrtho2D, left, right, bottom, top);
}
const GLubyte* gluErrorString(GLenum error) {
  record("gluErrorString", error);
  return FORWARD(gluErrorString, error);
}
void glEnable(GLenum capability) {
  record("glEnable", capability);
  FORWARD(glEnable, capability);
}
void glMatrixMode(GLenum mode) {
  record("glMatrixMode", mode);
  FORWARD(glMatrixMode, mode);
}
void glLoadIdentity() {
  record("glLoadIdentity");
  FORWARD(glLoadIdentity);
}
void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
  record("glViewport", x, y, width, height);
  FORWARD(glViewport, x, y, width, height);
}
// As with framebuffers, the name is known only after the real call, and at least one must be asked
// for.
void glGenTextures(GLsizei n, GLuint* names) {
  FORWARD(glGenTextures, n, names);
  record("glGenTextures", n, returned(names[0]));
}
void glDeleteTextures(GLsizei n, const GLuint* names) {
  record("glDeleteTextures", n, names[0]);
  FORWARD(glDeleteTextures, n, names);
}
void glBindTexture(GLenum target, GLuint name) {
  record("glBindTexture", target, name);
  FORWARD(glBindTexture, target, name);
}
void glTexParameteri(GLenum target, GLenum name, GLint value) {
  record("glTexParameteri", target, name, value);
  FORWARD(glTexParameteri, target, name, value);
}
// Only the first value is recorded. The tests' own queries may come through here too, so they are
// made with tracing off or their lines are cleared away.
void glGetIntegerv(GLenum name, GLint* values) {
  FORWARD(glGetIntegerv, name, values);
  record("glGetIntegerv", name, returned(values[0]));
}
// The pixel pointer tells the two uploads apart: glInit() is expected to allocate here with null
// and to send the host's array through glTexSubImage2D() afterwards.
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void* pixels) {
  record("glTexImage2D", target, level, internalFormat, width, height, border, format, type,
         pointer(pixels));
  FORWARD(glTexImage2D, target, level, internalFormat, width, height, border, format, type, pixels);
}
void glTexSubImage2D(GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height,
                     GLenum format, GLenum type, const void* pixels) {
  record("glTexSubImage2D", target, level, x, y, width, height, format, type, pointer(pixels));
  FORWARD(glTexSubImage2D, target, level, x, y, width, height, format, type, pixels);
}
void glGetTexImage(GLenum target, GLint level, GLenum format, GLenum type, void* pixels) {
  record("glGetTexImage", target, level, format, type, pointer(pixels));
  FORWARD(glGetTexImage, target, level, format, type, pixels);
}
void glTexEnvi(GLenum target, GLenum name, GLint value) {
  record("glTexEnvi", target, name, value);
  FORWARD(glTexEnvi, target, name, value);
}
// Reading an error also clears it in the GL, so the real function is called exactly once and its
// answer both recorded and handed on. A second read here would take an error away from the
// library.
GLenum glGetError() {
  const GLenum error = FORWARD(glGetError);
  record("glGetError", returned(error));
  return error;
}

}  // extern "C"

namespace {

// The sides differ, so exchanged arguments show up in the trace. Both are below 10 and read the
// same in hexadecimal and decimal; glInitTrace() spells them out as 5 and 3 and has to be changed
// together with them.
constexpr int width = 5;
constexpr int height = 3;
// The #error directive makes compilation fail on purpose, which gives the shader an info log that
// is not empty. Its text and length depend on the driver, so the tests read the length instead of
// assuming one.
const char* const failingFragment = "#version 110\n#error stop\nvoid main() {}\n";

// Formats a number as record() does, without a 0x prefix: GL_TEXTURE_2D becomes de1. Expected
// lines that use another notation would not match.
std::string hex(unsigned value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

}  // namespace

namespace {

// The EGL version of the current context's display, "1.5" say; the debug flag is spelt after it.
std::string currentEglVersion() {
  // The query below goes through this file's own eglQueryString() and would otherwise add a line
  // to the trace. It needs the context to be current, so it has to be made between glInit() and
  // glDeInit().
  const bool wasTracing = tracing;
  tracing = false;
  const char* version = eglQueryString(eglGetCurrentDisplay(), EGL_VERSION);
  tracing = wasTracing;
  return version == nullptr ? "none" : std::string(version).substr(0, 3);
}

// What glInit() calls for a 5 x 3 domain on the way this test runs on, with whatever GPGPU_DEBUG
// adds: a debug context asked for (the flag before the GLUT window, or the EGL context's
// attributes as the display's EGL version spells them), and the debug calls once GLEW has loaded.
// limit is GL_MAX_TEXTURE_SIZE as the child read it. A later bring-up in the process (window
// is GLUT's identifier of its window) finds GLUT initialised already.
std::string glInitTrace(const std::string& limit, bool debugContext, const std::string& eglVersion,
                        const std::string& debugCalls, int window = 1) {
  // The text is built in three parts: bringing up the context, which depends on the way, then
  // debugCalls, then the GL set-up, which is the same on both ways.
  const std::string texture2D = hex(GL_TEXTURE_2D);
  std::string context;
  if (gpgpu_test::contextWay() == "egl") {
    std::string attributes = "null";
    // Versions are compared as text, which orders "1.4" before "1.5" as long as both parts have
    // one digit. From 1.5 on the flag is an attribute of its own, [31b0=1]; before that it is a
    // bit in the KHR flags, [30fc=1]. Without a debug context the attributes stay null and
    // eglVersion does not matter, so callers may pass it empty.
    if (debugContext && eglVersion >= "1.5") {
      attributes = "[" + hex(EGL_CONTEXT_OPENGL_DEBUG) + "=1]";
    } else if (debugContext) {
      attributes = "[" + hex(EGL_CONTEXT_FLAGS_KHR) + "=" + hex(EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR) + "]";
    }
    // Expects a machine with exactly one EGL device: the first query counts it, the second fetches
    // it. Before EGL 1.5 a debug context costs one more query, for the display's extensions, just
    // ahead of eglCreateContext().
    context =
        "eglQueryString(none, " + hex(EGL_EXTENSIONS) + ")\n"
        "eglGetProcAddress(\"eglQueryDevicesEXT\")\n"
        "eglGetProcAddress(\"eglQueryDeviceStringEXT\")\n"
        "eglQueryDevicesEXT(0, null, -> 1)\n"
        "eglQueryDevicesEXT(1, list, -> 1)\n"
        "eglQueryDeviceStringEXT(device 0, " + hex(EGL_EXTENSIONS) + ")\n"
        "eglGetPlatformDisplay(" + hex(EGL_PLATFORM_DEVICE_EXT) + ", device 0, null, -> display)\n"
        "eglQueryString(display, " + hex(EGL_VERSION) + ")\n"
        "eglInitialize(display)\n"
        "eglBindAPI(" + hex(EGL_OPENGL_API) + ")\n" +
        (debugContext && eglVersion < "1.5" ? "eglQueryString(display, " + hex(EGL_EXTENSIONS) + ")\n"
                                            : "") +
        "eglCreateContext(display, none, none, " + attributes + ", -> context)\n"
        "eglMakeCurrent(display, none, none, context)\n"
        "glewInit(-> " + hex(GLEW_ERROR_NO_GLX_DISPLAY) + ")\n";
  } else {
    // The display is checked before every bring-up, before GLUT's first use too, and the check's
    // connection closed once freeglut holds its own.
    context =
        (window == 1 ? "XOpenDisplay(null)\nglXQueryExtension(-> 1)\nglutInit(1, \"\")\n"
                       "XCloseDisplay()\n"
                     : "XOpenDisplay(null)\nglXQueryExtension(-> 1)\nXCloseDisplay()\n") +
        (debugContext ? "glutInitContextFlags(" + hex(GLUT_DEBUG) + ")\n" : "") +
        "glutCreateWindow(\"Quorrin - please bare with this window for the moment.\", -> " +
        hex(window) + ")\n"
        "glutHideWindow()\n"
        "glewInit(-> 0)\n";
  }
  // The framebuffer and the texture are both expected to be named 1, which holds for the first
  // names generated in a new context, so this part also fits a second bring-up. The texture is
  // bound twice: once to set it up and allocate it, once more for the upload. Each of the two
  // stages ends in one glGetError().
  return
      context + debugCalls +
      "glGenFramebuffersEXT(1, -> 1)\n"
      "glBindFramebufferEXT(" + hex(GL_FRAMEBUFFER_EXT) + ", 1)\n"
      "glMatrixMode(" + hex(GL_PROJECTION) + ")\n"
      "glLoadIdentity()\n"
      "gluOrtho2D(0, 5, 0, 3)\n"
      "glMatrixMode(" + hex(GL_MODELVIEW) + ")\n"
      "glLoadIdentity()\n"
      "glViewport(0, 0, 5, 3)\n"
      "glGenTextures(1, -> 1)\n"
      "glBindTexture(" + texture2D + ", 1)\n"
      "glTexParameteri(" + texture2D + ", " + hex(GL_TEXTURE_MIN_FILTER) + ", " + hex(GL_LINEAR) + ")\n"
      "glTexParameteri(" + texture2D + ", " + hex(GL_TEXTURE_MAG_FILTER) + ", " + hex(GL_LINEAR) + ")\n"
      "glTexParameteri(" + texture2D + ", " + hex(GL_TEXTURE_WRAP_S) + ", " + hex(GL_CLAMP) + ")\n"
      "glTexParameteri(" + texture2D + ", " + hex(GL_TEXTURE_WRAP_T) + ", " + hex(GL_CLAMP) + ")\n"
      "glGetIntegerv(" + hex(GL_MAX_TEXTURE_SIZE) + ", -> " + limit + ")\n"
      "glTexImage2D(" + texture2D + ", 0, " + hex(GL_RGBA32F_ARB) + ", 5, 3, 0, " + hex(GL_RGBA) +
      ", " + hex(GL_FLOAT) + ", null)\n"
      "glGetError(-> 0)\n"
      "glBindTexture(" + texture2D + ", 1)\n"
      "glTexSubImage2D(" + texture2D + ", 0, 0, 0, 5, 3, " + hex(GL_RGBA) + ", " + hex(GL_FLOAT) +
      ", host array)\n"
      "glTexEnvi(" + hex(GL_TEXTURE_ENV) + ", " + hex(GL_TEXTURE_ENV_MODE) + ", " + hex(GL_REPLACE) + ")\n"
      "glGetError(-> 0)\n";
}

// The GL objects go first because deleting them needs a current context; only then is the context
// given up. On the GLUT way one round of the event loop follows the window's destruction. The
// window number is ignored on the EGL way.
std::string glDeInitTrace(int window = 1) {
  const std::string release = gpgpu_test::contextWay() == "egl"
                                  ? "eglMakeCurrent(display, none, none, none)\n"
                                    "eglDestroyContext(display, context)\n"
                                    "eglTerminate(display)\n"
                                  : "glutDestroyWindow(" + hex(window) + ")\nglutMainLoopEvent()\n";
  return "glDeleteFramebuffersEXT(1, 1)\n"
         "glDeleteTextures(1, 1)\n" + release;
}

}  // namespace

TEST(CallOrder, GlInitAndGlDeInitMakeTheirCallsInOrder) {
  const ChildResult r = runInChild([](Facts& facts) {
    // A GPGPU_DEBUG inherited from the environment of the test run would add calls to the trace.
    // Changing it here touches the child process only.
    unsetenv("GPGPU_DEBUG");
    static float input[4 * width * height] = {};
    hostArray = input;
    tracing = true;
    glInit(input, width, height);
    // The trace has many lines while a fact takes one, so it is escaped here and the expected text
    // is escaped the same way before comparing.
    facts.add("afterInit", gpgpu_test::escaped(trace));
    // The limit is asked for by the test, not the library, so tracing is off meanwhile. It must
    // also be read before glDeInit(), while there is still a context to ask.
    tracing = false;
    facts.add("limit", gpgpu_test::integer(GL_MAX_TEXTURE_SIZE));
    tracing = true;
    trace.clear();
    glDeInit();
    facts.add("afterDeInit", gpgpu_test::escaped(trace));
    trace.clear();
    // The second call has nothing left to release, and the trace must stay empty: no object or
    // context is released twice.
    glDeInit();
    facts.add("afterSecondDeInit", gpgpu_test::escaped(trace));
    return 0;
  });
  // The fact is in decimal and the trace in hexadecimal, so the number is converted: a limit of
  // 16384 is looked for as 4000.
  const std::string limit = hex(std::stoul(gpgpu_test::factValue(r.facts, "limit")));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "afterInit"),
            gpgpu_test::escaped(glInitTrace(limit, false, "", "")));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "afterDeInit"), gpgpu_test::escaped(glDeInitTrace()));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "afterSecondDeInit"), "");
  // Neither bringing the library up nor shutting it down may write anything, on either stream.
  EXPECT_EQ(r.out + r.err, "");
}

// A second bring-up makes the calls of the first, but for GLUT's initialisation and the display
// check before it, which happen once per process: the new window is GLUT's second.
TEST(CallOrder, ASecondBringUpMakesTheSameCallsButGlutsInitialisation) {
  const ChildResult r = runInChild([](Facts& facts) {
    unsetenv("GPGPU_DEBUG");
    static float input[4 * width * height] = {};
    hostArray = input;
    for (const char* bringUp : {"first", "second"}) {
      // Cleared for each round, so the second trace is compared on its own rather than after the
      // first.
      trace.clear();
      tracing = true;
      glInit(input, width, height);
      glDeInit();
      tracing = false;
      facts.add(bringUp, gpgpu_test::escaped(trace));
    }
    // Both rounds have released their context, so a third bring-up, untraced, provides one for
    // reading the limit.
    glInit(input, width, height);
    facts.add("limit", gpgpu_test::integer(GL_MAX_TEXTURE_SIZE));
    return 0;
  });
  const std::string limit = hex(std::stoul(gpgpu_test::factValue(r.facts, "limit")));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "first"),
            gpgpu_test::escaped(glInitTrace(limit, false, "", "") + glDeInitTrace()));
  // With window 2 glInitTrace() leaves out glutInit() but still expects the display to be opened,
  // checked and closed again. On the EGL way nothing is numbered, so the second trace must equal
  // the first.
  const int window = gpgpu_test::contextWay() == "egl" ? 1 : 2;
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "second"),
            gpgpu_test::escaped(glInitTrace(limit, false, "", "", window) + glDeInitTrace(window)));
  EXPECT_EQ(r.out + r.err, "");
}

// What a glInit() that returned 0 made (a context, no framebuffer or texture) is released first
// by the next glInit(), when the host has not called glDeInit() in between.
TEST(CallOrder, AGlInitAfterAFailedOneFirstReleasesWhatThatOneMade) {
  const ChildResult r = runInChild([](Facts& facts) {
    unsetenv("GPGPU_DEBUG");
    static float input[4 * width * height] = {};
    hostArray = input;
    // The first glInit() gets as far as a context and a loaded GLEW, then sees the failure and
    // returns 0. It runs untraced, so the trace starts with the retry.
    failNextGlewInit = true;
    facts.add("failed", glInit(input, width, height));
    trace.clear();
    tracing = true;
    facts.add("retried", glInit(input, width, height));
    tracing = false;
    facts.add("retry", gpgpu_test::escaped(trace));
    facts.add("limit", gpgpu_test::integer(GL_MAX_TEXTURE_SIZE));
    return 0;
  });
  const std::string limit = hex(std::stoul(gpgpu_test::factValue(r.facts, "limit")));
  const bool egl = gpgpu_test::contextWay() == "egl";
  // Differs from glDeInitTrace() in having no deletions: the failed attempt stopped before it
  // generated a framebuffer or texture, so only the context is there to release.
  const std::string release = egl ? "eglMakeCurrent(display, none, none, none)\n"
                                    "eglDestroyContext(display, context)\n"
                                    "eglTerminate(display)\n"
                                  : "glutDestroyWindow(1)\nglutMainLoopEvent()\n";
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "failed"), "0");
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "retried"), "1");
  // The release must come before all calls of the new bring-up. On the GLUT way the failed attempt
  // used up window 1, so the retry creates window 2.
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "retry"),
            gpgpu_test::escaped(release + glInitTrace(limit, false, "", "", egl ? 1 : 2)));
}

// GPGPU_DEBUG off (empty, 0) or not understood adds not one call; 1 and 2 add the debug flag
// before the window and the debug calls right after GLEW, and nothing anywhere else.
TEST(CallOrder, GpgpuDebugAddsOnlyTheDebugCalls) {
  // Settings 1 and 2 share the two enables, the control call that turns all messages on, and the
  // callback. The one difference is that 1 then turns notifications off again; that line has to
  // come after allOn, which would otherwise switch them back on.
  const std::string enables =
      "glEnable(" + hex(GL_DEBUG_OUTPUT) + ")\nglEnable(" + hex(GL_DEBUG_OUTPUT_SYNCHRONOUS) + ")\n";
  const std::string dontCare = hex(GL_DONT_CARE) + ", " + hex(GL_DONT_CARE) + ", ";
  const std::string allOn = "glDebugMessageControl(" + dontCare + hex(GL_DONT_CARE) + ", 0, null, 1)\n";
  const std::string notificationsOff =
      "glDebugMessageControl(" + dontCare + hex(GL_DEBUG_SEVERITY_NOTIFICATION) + ", 0, null, 0)\n";
  const std::string callback = "glDebugMessageCallback(callback, null)\n";
  // The empty string is set as a value, which is not the same as the variable being absent; the
  // other tests cover the latter with unsetenv().
  const struct {
    const char* setting;
    bool debugContext;
    std::string debugCalls;
  } cases[] = {
      {"", false, ""},
      {"0", false, ""},
      {"yes", false, ""},
      {"1", true, enables + allOn + notificationsOff + callback},
      {"2", true, enables + allOn + callback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GPGPU_DEBUG=") + c.setting);
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv("GPGPU_DEBUG", c.setting, 1);
      static float input[4 * width * height] = {};
      hostArray = input;
      tracing = true;
      facts.add("returned", glInit(input, width, height));
      facts.add("afterInit", gpgpu_test::escaped(trace));
      tracing = false;
      facts.add("limit", gpgpu_test::integer(GL_MAX_TEXTURE_SIZE));
      // Recorded on the EGL way alone, since only there does the spelling of the debug flag depend
      // on the version. It comes before glDeInit(), while the display is current.
      if (gpgpu_test::contextWay() == "egl") facts.add("eglVersion", currentEglVersion());
      tracing = true;
      trace.clear();
      glDeInit();
      facts.add("afterDeInit", gpgpu_test::escaped(trace));
      return 0;
    });
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "returned"), "1");
    const std::string limit = hex(std::stoul(gpgpu_test::factValue(r.facts, "limit")));
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "afterInit"),
              gpgpu_test::escaped(glInitTrace(limit, c.debugContext,
                                              gpgpu_test::factValue(r.facts, "eglVersion"),
                                              c.debugCalls)));
    // The teardown is compared with the same text for every setting, so debugging may not add a
    // call there either.
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "afterDeInit"), gpgpu_test::escaped(glDeInitTrace()));
    // Only standard output is held to be empty here; standard error is not compared.
    EXPECT_EQ(r.out, "");
  }
}

// Every other function: one error read per check, the host's pointer handed straight to the GL,
// the log fetched with exactly the reported length.
TEST(CallOrder, TheOtherFunctionsCallTheGLDirectly) {
  const ChildResult r = runInChild([](Facts& facts) {
    // Holds 60 floats, four for each of the 5 x 3 texels. transferFromTexture() below reads the
    // whole texture back into it, so it must not be smaller, even though only 2 x 1 texels are
    // uploaded.
    static float input[4 * width * height] = {};
    glInit(input, width, height);
    const GLuint shader = gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, failingFragment);
    // Nothing is attached or linked, so the program's info log is empty, the opposite case to the
    // shader's.
    const GLuint program = glCreateProgram();

    hostArray = input;
    tracing = true;
    checkGLErrors("quiet");
    tracing = false;  // the host's own bad call, not one of the library's
    glEnable(0xFFFF);
    tracing = true;
    checkGLErrors("loud");
    // The comma ties the clearing to the saving, so each section starts with an empty trace and
    // holds the calls of its own functions alone.
    facts.add("check", gpgpu_test::escaped(trace)), trace.clear();
    checkFramebufferStatus();
    facts.add("status", gpgpu_test::escaped(trace)), trace.clear();
    // The order matters: the expected trace has no glBindTexture() before glGetTexImage(), so the
    // read-back takes the texture that this upload left bound.
    transferToTexture(input, 2, 1, yTexID);
    transferFromTexture(input);
    facts.add("transfers", gpgpu_test::escaped(trace)), trace.clear();
    GLint length = 0;
    // This goes through GLEW's pointer, which is now a recorder, and leaves a line in the trace;
    // the clear below removes it before the library's own query is recorded.
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    trace.clear();
    printShaderInfoLog(shader);
    printProgramInfoLog(program);
    facts.add("logs", gpgpu_test::escaped(trace)), trace.clear();
    facts.add("shader", shader);
    facts.add("program", program);
    facts.add("length", length);
    return 0;
  });
  const std::string texture2D = hex(GL_TEXTURE_2D);
  // The quiet check reads one error, finds none and asks GLU for nothing. The loud one reads one
  // error and then asks for its text.
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "check"),
            gpgpu_test::escaped("glGetError(-> 0)\nglGetError(-> " + hex(GL_INVALID_ENUM) +
                                ")\ngluErrorString(" + hex(GL_INVALID_ENUM) + ")\n"));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "status"),
            gpgpu_test::escaped("glCheckFramebufferStatusEXT(" + hex(GL_FRAMEBUFFER_EXT) + ")\n"));
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "transfers"),
            gpgpu_test::escaped("glBindTexture(" + texture2D + ", 1)\nglTexSubImage2D(" + texture2D +
                                ", 0, 0, 0, 2, 1, " + hex(GL_RGBA) + ", " + hex(GL_FLOAT) +
                                ", host array)\nglGetTexImage(" + texture2D + ", 0, " +
                                hex(GL_RGBA) + ", " + hex(GL_FLOAT) + ", host array)\n"));
  const std::string shader = hex(std::stoul(gpgpu_test::factValue(r.facts, "shader")));
  const std::string program = hex(std::stoul(gpgpu_test::factValue(r.facts, "program")));
  const std::string length = hex(std::stoul(gpgpu_test::factValue(r.facts, "length")));
  // The shader's log is fetched with the reported length unchanged. The program reports length 0,
  // and no glGetProgramInfoLog() may follow.
  EXPECT_EQ(gpgpu_test::factValue(r.facts, "logs"),
            gpgpu_test::escaped("glGetShaderiv(" + shader + ", " + hex(GL_INFO_LOG_LENGTH) +
                                ", -> " + length + ")\nglGetShaderInfoLog(" + shader + ", " +
                                length + ")\nglGetProgramiv(" + program + ", " +
                                hex(GL_INFO_LOG_LENGTH) + ", -> 0)\n"));
}

// Without a buffer for the log the printer says so on standard error, writes nothing to standard
// output, and the host goes on.
TEST(CallOrder, InfoLogWithoutABufferSaysSoAndReturns) {
  const ChildResult r = runInChild([](Facts& facts) {
    static float input[4 * width * height] = {};
    glInit(input, width, height);
    const GLuint shader = gpgpu_test::compiledShader(GL_FRAGMENT_SHADER, failingFragment);
    // Raised immediately before the call under test, so that no earlier nothrow array allocation
    // can use up the refusal.
    failNextArrayAllocation = true;
    printShaderInfoLog(shader);
    // A lowered flag proves that the printer really asked for its buffer through the nothrow
    // operator new[]. Without this fact the test could not tell a refused allocation from one that
    // was never attempted.
    facts.add("allocationRefused", !failNextArrayAllocation);
    facts.add("wentOn", 1);
    return 0;
  });
  // The second fact is written after the printer returns, so its presence shows that the process
  // survived the refusal.
  EXPECT_EQ(r.facts, "allocationRefused=1\nwentOn=1\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Cannot allocate the buffer for the info log\n");
  EXPECT_EQ(r.exitStatus, 0);
}
