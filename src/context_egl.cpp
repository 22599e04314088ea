// The EGL way: a context on an EGL device, current with no surface at all, so no X server, no
// window and no display connection is needed. This is how a context is had on servers,
// containers, CI runners and over SSH.
//
// The device comes from EGL_EXT_device_enumeration: GPGPU_DEVICE=N picks entry N of the list;
// otherwise the first device that is not Mesa's software renderer, so that a machine with a GPU
// computes on it, and the software one only where there is nothing else. Every failure is one line
// naming what failed (the EGL call and its error, and the device it was on), and leaves the
// process running: what EGL made so far stays for release(). An EGL that answers nonsense (a
// negative count, a missing entry point) is told the same way, never trusted into a crash.

#include "context.h"
#include "internal.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

// One context's handles; a thread's bring-up makes its own.
struct EglContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  bool counted = false;  // among its display's contexts (below)
};

// EGL keeps one display per device in a process, shared by every thread and with a host that
// uses EGL itself, and eglTerminate() ends every context on it: a display is terminated only when
// the last of the library's contexts on it goes, and only where the library's eglInitialize()
// brought it up (terminating one the host had initialised would take the host's own contexts with
// it). Guarded by the lifecycle lock, as every bring-up and release runs under it.
struct DisplayUse {
  EGLDisplay display;
  int contexts;
  bool initialisedHere;
};
std::vector<DisplayUse> displays;

// The display of the bring-up under way, for debugAttributes().
EGLDisplay display = EGL_NO_DISPLAY;

// For failed(): the device the failing call was on and how it was chosen; empty before a device
// is chosen. Written under the lifecycle lock only.
char deviceNote[160] = "";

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
  gpgpu::report("%s failed: %s (0x%04X)%s", call, name, static_cast<unsigned>(error), deviceNote);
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

// "1 EGL device", "3 EGL devices": what exists, for the lines about GPGPU_DEVICE.
struct DeviceCount {
  explicit DeviceCount(EGLint count) {
    snprintf(text, sizeof text, "%d EGL device%s", static_cast<int>(count), count == 1 ? "" : "s");
  }
  char text[48];
};

// The device GPGPU_DEVICE names, an index into a list of count devices; or -1, with the line
// saying why it names none. Only plain decimal digits count: "1x", "-1" or " 1" are mistakes to be
// told, not guesses, and the value is quoted so that a stray space shows.
int deviceFromSetting(const char* setting, EGLint count) {
  const DeviceCount devices(count);
  if (strspn(setting, "0123456789") != strlen(setting)) {
    gpgpu::report("GPGPU_DEVICE=\"%s\": not a device number; use 0 to %d (%s)", setting,
                  static_cast<int>(count) - 1, devices.text);
    return -1;
  }
  errno = 0;
  const unsigned long index = strtoul(setting, nullptr, 10);
  if (errno != 0 || index >= static_cast<unsigned long>(count)) {
    gpgpu::report("GPGPU_DEVICE=\"%s\": no such EGL device; use 0 to %d (%s)", setting,
                  static_cast<int>(count) - 1, devices.text);
    return -1;
  }
  return static_cast<int>(index);
}

// The first GPU: a device whose extensions can be read and do not name Mesa's software renderer.
// Failing that the first device that answers at all (the software one), and device 0 where none
// does: a device that cannot say what it is is no reason to pass over one that works.
int defaultDevice(const std::vector<EGLDeviceEXT>& devices, PFNEGLQUERYDEVICESTRINGEXTPROC query) {
  int firstAnswering = -1;
  for (size_t i = 0; i < devices.size(); ++i) {
    const char* extensions = query(devices[i], EGL_EXTENSIONS);
    if (extensions == nullptr) continue;
    if (!hasExtension(extensions, "EGL_MESA_device_software")) return static_cast<int>(i);
    if (firstAnswering < 0) firstAnswering = static_cast<int>(i);
  }
  return firstAnswering >= 0 ? firstAnswering : 0;
}

// The EGL devices into devices; false, with the line saying why, where EGL lists none or answers
// nonsense. The count may change between the two queries, so the second one's counts.
bool listDevices(PFNEGLQUERYDEVICESEXTPROC queryDevices, std::vector<EGLDeviceEXT>& devices) {
  EGLint count = 0;
  if (!queryDevices(0, nullptr, &count)) return failed("eglQueryDevicesEXT");
  if (count > 0) {
    devices.resize(static_cast<size_t>(count));
    if (!queryDevices(count, devices.data(), &count)) return failed("eglQueryDevicesEXT");
  }
  if (count < 0 || static_cast<size_t>(count) > devices.size()) {
    gpgpu::report("eglQueryDevicesEXT gave a device count of %d, which no list has",
                  static_cast<int>(count));
    return false;
  }
  if (count == 0) {
    gpgpu::report("eglQueryDevicesEXT found no EGL device");
    return false;
  }
  devices.resize(static_cast<size_t>(count));
  return true;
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

bool makeCurrent(bool debugContext, void** data) {
  deviceNote[0] = '\0';
  EglContext* made = new EglContext;
  *data = made;
  // GLVND's libGLX forgets the calling thread's current context, whoever's it is, at its first
  // call in a forked child of a process that had called it; GLEW, built for GLX, makes such a
  // call (glXGetProcAddressARB) in glewInit(), which then found no GL in the child of a process
  // that had had a context. Called here, before there is a context to forget.
  glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glGetString"));
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  for (const char* needed : {"EGL_EXT_device_enumeration", "EGL_EXT_platform_device"}) {
    if (hasExtension(clientExtensions, needed)) continue;
    // GLVND's libEGL answers with no client extension at all when it has no vendor library to
    // load, which is what a machine with libegl1 alone looks like.
    if (clientExtensions == nullptr || *clientExtensions == '\0') {
      gpgpu::report("%s is not supported: EGL lists no client extensions, as when no EGL vendor "
                    "library is installed (Debian's package libegl-mesa0 brings Mesa's)",
                    needed);
    } else {
      gpgpu::report("%s is not supported", needed);
    }
    return false;
  }
  const auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto queryDeviceString =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  for (const auto& [entry, name] : {std::pair{reinterpret_cast<const void*>(queryDevices),
                                              "eglQueryDevicesEXT"},
                                    {reinterpret_cast<const void*>(queryDeviceString),
                                     "eglQueryDeviceStringEXT"}}) {
    if (entry == nullptr) {
      gpgpu::report("eglGetProcAddress found no %s, though EGL lists its extension", name);
      return false;
    }
  }

  std::vector<EGLDeviceEXT> devices;
  if (!listDevices(queryDevices, devices)) return false;
  const EGLint count = static_cast<EGLint>(devices.size());

  int chosen = 0;
  const char* setting = getenv("GPGPU_DEVICE");
  const bool asked = setting != nullptr && *setting != '\0';
  if (asked) {
    chosen = deviceFromSetting(setting, count);
    if (chosen < 0) return false;
  } else {
    chosen = defaultDevice(devices, queryDeviceString);
  }
  if (count == 1) {
    snprintf(deviceNote, sizeof deviceNote, " on EGL device 0, the only one");
  } else if (asked) {
    snprintf(deviceNote, sizeof deviceNote, " on EGL device %d of %d, as GPGPU_DEVICE asks",
             chosen, static_cast<int>(count));
  } else {
    snprintf(deviceNote, sizeof deviceNote,
             " on EGL device %d of %d, the default choice; GPGPU_DEVICE=N picks another", chosen,
             static_cast<int>(count));
  }

  display = made->display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[chosen], nullptr);
  if (display == EGL_NO_DISPLAY) return failed("eglGetPlatformDisplay");
  DisplayUse* use = nullptr;
  for (DisplayUse& known : displays) {
    if (known.display == display) use = &known;
  }
  if (use == nullptr) {
    // A display that is initialised already (by the host) answers; one that is not answers
    // nothing.
    displays.push_back({display, 0, eglQueryString(display, EGL_VERSION) == nullptr});
    use = &displays.back();
  }
  ++use->contexts;
  made->counted = true;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return failed("eglInitialize");
  if (!eglBindAPI(EGL_OPENGL_API)) return failed("eglBindAPI");
  // No version asked for, so EGL gives the newest compatibility profile: the library needs its
  // fixed-function matrices, GL_CLAMP and glTexEnvi, which a core profile has dropped. No config
  // either: there is no surface to match.
  made->context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT,
                                   debugContext ? debugAttributes(major, minor) : nullptr);
  if (made->context == EGL_NO_CONTEXT) return failed("eglCreateContext");
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, made->context)) {
    return failed("eglMakeCurrent");
  }
  return true;
}

// Unlike a GLUT window, this is gone when the call returns: the context is released from the
// thread and destroyed, and the display terminated with the last of the library's contexts on it.
// What is the host's stays: a context of its own that it made current meanwhile, and a display it
// had initialised before glInit(). A thread that is exiting may find EGL's record of what is
// current on it gone already, so its context is let go of without asking: EGL destroys a context
// only once no thread has it current.
void release(void* data, bool threadEnding) {
  EglContext* made = static_cast<EglContext*>(data);
  if (made == nullptr) return;
  if (made->context != EGL_NO_CONTEXT) {
    if (threadEnding) {
      // By the library's turn, EGL's own handlers for the exiting thread may have forgotten what
      // is current on it: an unbinding alone then never reached the driver, which kept the
      // context bound to the thread and never destroyed it (measured: 6 MiB a thread that ended
      // with a 512 x 512 domain up). Bound again first, it is let go of for real.
      eglMakeCurrent(made->display, EGL_NO_SURFACE, EGL_NO_SURFACE, made->context);
    }
    if (threadEnding || eglGetCurrentContext() == made->context) {
      eglMakeCurrent(made->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(made->display, made->context);
  }
  if (made->counted) {
    for (size_t i = 0; i < displays.size(); ++i) {
      if (displays[i].display != made->display || --displays[i].contexts > 0) continue;
      if (displays[i].initialisedHere) eglTerminate(made->display);
      displays.erase(displays.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  delete made;
}

}  // namespace

const gpgpu::ContextWay gpgpu::eglContext = {"egl", makeCurrent, release,
                                             GLEW_ERROR_NO_GLX_DISPLAY, true, false};
