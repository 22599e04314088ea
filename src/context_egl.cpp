// The EGL way: a context on an EGL device, current with no surface at all, so no X server, no
// window and no display connection is needed. This is how a context is had on servers,
// containers, CI runners and over SSH.
//
// The device comes from EGL_EXT_device_enumeration: GPGPU_DEVICE=N picks entry N of the list;
// otherwise the first device that is not Mesa's software renderer, so that a machine with a GPU
// computes on it, and the software one only where there is nothing else. Every failure names the
// EGL call and its error, and leaves the process running: what EGL made so far stays for
// release().

#include "context.h"
#include "state.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

EGLDisplay display = EGL_NO_DISPLAY;
EGLContext context = EGL_NO_CONTEXT;

struct EglErrorName {
  EGLint code;
  const char* name;
};

constexpr EglErrorName eglErrorNames[] = {
    {EGL_SUCCESS, "EGL_SUCCESS"},
    {EGL_NOT_INITIALIZED, "EGL_NOT_INITIALIZED"},
    {EGL_BAD_ACCESS, "EGL_BAD_ACCESS"},
    {EGL_BAD_ALLOC, "EGL_BAD_ALLOC"},
    {EGL_BAD_ATTRIBUTE, "EGL_BAD_ATTRIBUTE"},
    {EGL_BAD_CONFIG, "EGL_BAD_CONFIG"},
    {EGL_BAD_CONTEXT, "EGL_BAD_CONTEXT"},
    {EGL_BAD_CURRENT_SURFACE, "EGL_BAD_CURRENT_SURFACE"},
    {EGL_BAD_DISPLAY, "EGL_BAD_DISPLAY"},
    {EGL_BAD_MATCH, "EGL_BAD_MATCH"},
    {EGL_BAD_NATIVE_PIXMAP, "EGL_BAD_NATIVE_PIXMAP"},
    {EGL_BAD_NATIVE_WINDOW, "EGL_BAD_NATIVE_WINDOW"},
    {EGL_BAD_PARAMETER, "EGL_BAD_PARAMETER"},
    {EGL_BAD_SURFACE, "EGL_BAD_SURFACE"},
    {EGL_CONTEXT_LOST, "EGL_CONTEXT_LOST"},
    {EGL_BAD_DEVICE_EXT, "EGL_BAD_DEVICE_EXT"},
};

// "<call> failed: <error name> (0x<code>)", with the error EGL recorded for the failed call.
bool failed(const char* call) {
  const EGLint error = eglGetError();
  const char* name = "unknown EGL error";
  for (const EglErrorName& known : eglErrorNames) {
    if (known.code == error) name = known.name;
  }
  gpgpu::report("%s failed: %s (0x%04X)", call, name, static_cast<unsigned>(error));
  return false;
}

// Whether a space-separated extension list holds name as a whole word.
bool hasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t length = strlen(name);
  for (const char* at = strstr(list, name); at != nullptr; at = strstr(at + 1, name)) {
    if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
  }
  return false;
}

// The value of GPGPU_DEVICE as an index into a list of count devices, or -1 when it names none.
// Only plain decimal digits count: "1x", "-1" or " 1" are mistakes to be told, not guesses.
int deviceFromSetting(const char* setting, EGLint count) {
  if (strspn(setting, "0123456789") != strlen(setting)) return -1;
  errno = 0;
  const unsigned long index = strtoul(setting, nullptr, 10);
  if (errno != 0 || index >= static_cast<unsigned long>(count)) return -1;
  return static_cast<int>(index);
}

// The debug flag as this display's EGL spells it. EGL 1.5 has an attribute of its own, which a
// 1.4 display refuses with EGL_BAD_ATTRIBUTE (Mesa's softpipe device is 1.4, its llvmpipe device
// 1.5); EGL_KHR_create_context has the same flag as a bit. Either way Mesa's context then reports
// GL_CONTEXT_FLAG_DEBUG_BIT. With neither, the context is made without the flag: debug output is
// switched on after GLEW all the same, and Mesa reports errors on a context without the flag.
const EGLint* debugAttributes(EGLint major, EGLint minor) {
  static const EGLint debugAttribute[] = {EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE, EGL_NONE};
  static const EGLint debugFlagBit[] = {EGL_CONTEXT_FLAGS_KHR, EGL_CONTEXT_OPENGL_DEBUG_BIT_KHR,
                                        EGL_NONE};
  if (major > 1 || minor >= 5) return debugAttribute;
  if (hasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_create_context")) {
    return debugFlagBit;
  }
  return nullptr;
}

bool makeCurrent(bool debugContext) {
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  for (const char* needed : {"EGL_EXT_device_enumeration", "EGL_EXT_platform_device"}) {
    if (!hasExtension(clientExtensions, needed)) {
      gpgpu::report("%s is not supported", needed);
      return false;
    }
  }
  const auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto queryDeviceString =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));

  EGLint count = 0;
  if (!queryDevices(0, nullptr, &count)) return failed("eglQueryDevicesEXT");
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (count > 0 && !queryDevices(count, devices.data(), &count)) {
    return failed("eglQueryDevicesEXT");
  }
  if (count == 0) {
    gpgpu::report("eglQueryDevicesEXT found no EGL device");
    return false;
  }

  int chosen = 0;
  const char* setting = getenv("GPGPU_DEVICE");
  if (setting != nullptr && *setting != '\0') {
    chosen = deviceFromSetting(setting, count);
    if (chosen < 0) {
      gpgpu::report("GPGPU_DEVICE=%s: no such EGL device (%d found)", setting,
                    static_cast<int>(count));
      return false;
    }
  } else {
    // Device 0 stays the choice only if every device is a software renderer.
    for (int i = 0; i < count; ++i) {
      if (!hasExtension(queryDeviceString(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) {
        chosen = i;
        break;
      }
    }
  }

  display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[chosen], nullptr);
  if (display == EGL_NO_DISPLAY) return failed("eglGetPlatformDisplay");
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return failed("eglInitialize");
  if (!eglBindAPI(EGL_OPENGL_API)) return failed("eglBindAPI");
  // No version asked for, so EGL gives the newest compatibility profile: the library needs its
  // fixed-function matrices, GL_CLAMP and glTexEnvi, which a core profile has dropped. No config
  // either: there is no surface to match.
  context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                             debugContext ? debugAttributes(major, minor) : nullptr);
  if (context == EGL_NO_CONTEXT) return failed("eglCreateContext");
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    return failed("eglMakeCurrent");
  }
  return true;
}

// Unlike a GLUT window, this is gone when the call returns: the context is released from the
// thread and destroyed, and the display terminated, so the process holds no GL context afterwards.
void release() {
  if (context != EGL_NO_CONTEXT) {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
  }
  if (display != EGL_NO_DISPLAY) eglTerminate(display);
  context = EGL_NO_CONTEXT;
  display = EGL_NO_DISPLAY;
}

}  // namespace

const gpgpu::ContextWay gpgpu::eglContext = {"egl", makeCurrent, release,
                                             GLEW_ERROR_NO_GLX_DISPLAY};
