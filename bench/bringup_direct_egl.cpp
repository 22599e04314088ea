// bringup_direct_egl: the library's bring-up and tear-down on the EGL way, written out by hand, as
// the yardstick for glInit() with GPGPU_CONTEXT=egl.
//
// The EGL calls glInit() makes on that way, in the same order, and then the same GL work as
// bringup_direct, on a domain of the given side (default 256): the device list, the first device
// that is not Mesa's software renderer (the software one where there is no other), its platform
// display initialised, the desktop GL API bound, a context with no config made current with no
// surface, GLEW loaded, one framebuffer object bound, a one-unit-per-pixel projection and viewport,
// a float RGBA texture allocated, filled and checked, and everything released again: the context
// unbound and destroyed and the display terminated. No X, no GLUT, no libgpgpu.so.
//
// Exit status: 0 after the tear-down, 1 when EGL or GLEW fails, 2 for a bad side, 3 when the
// texture cannot be allocated.

#include "domain_by_hand.h"

#include <GL/glew.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool hasExtension(const char* list, const char* name) {
  if (list == nullptr) return false;
  const size_t length = strlen(name);
  for (const char* at = strstr(list, name); at != nullptr; at = strstr(at + 1, name)) {
    if ((at == list || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return true;
  }
  return false;
}

int failed(const char* call) {
  printf("%s failed: EGL error 0x%04X\n", call, static_cast<unsigned>(eglGetError()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 256;
  if (side <= 0) return 2;
  std::vector<float> input(4u * side * side, 0.5f);

  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!hasExtension(clientExtensions, "EGL_EXT_device_enumeration") ||
      !hasExtension(clientExtensions, "EGL_EXT_platform_device")) {
    fputs("no EGL device platform\n", stdout);
    return 1;
  }
  const auto queryDevices =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  const auto queryDeviceString =
      reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
          eglGetProcAddress("eglQueryDeviceStringEXT"));
  EGLint count = 0;
  if (!queryDevices(0, nullptr, &count) || count == 0) return failed("eglQueryDevicesEXT");
  std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
  if (!queryDevices(count, devices.data(), &count)) return failed("eglQueryDevicesEXT");
  int chosen = 0;
  for (int i = 0; i < count; ++i) {
    if (!hasExtension(queryDeviceString(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) {
      chosen = i;
      break;
    }
  }

  const EGLDisplay display =
      eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[chosen], nullptr);
  if (display == EGL_NO_DISPLAY) return failed("eglGetPlatformDisplay");
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return failed("eglInitialize");
  if (!eglBindAPI(EGL_OPENGL_API)) return failed("eglBindAPI");
  const EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  if (context == EGL_NO_CONTEXT) return failed("eglCreateContext");
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    return failed("eglMakeCurrent");
  }

  // Debian's GLEW is built for GLX: it loads every GL entry point, then reports that it found no
  // GLX display. On an EGL context that result is the loaded one.
  const GLenum glewStatus = glewInit();
  if (glewStatus != GLEW_OK && glewStatus != GLEW_ERROR_NO_GLX_DISPLAY) {
    fputs(reinterpret_cast<const char*>(glewGetErrorString(glewStatus)), stdout);
    fputc('\n', stdout);
    return 1;
  }

  DomainByHand domain;
  if (!setUpDomain(side, input, domain)) return 3;

  tearDownDomain(domain);
  eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, context);
  eglTerminate(display);
  return 0;
}
