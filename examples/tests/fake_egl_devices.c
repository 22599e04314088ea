/* fake_egl_devices: a fault for gpgpu-info's device listing, preloaded with LD_PRELOAD.
 *
 * EGL's device functions are extensions, reached only through eglGetProcAddress; this module
 * answers that call with stand-ins chosen by FAKE_EGL_DEVICES:
 *   unlisted  eglQueryDevicesEXT fails, by passing the real one a null count, so the error EGL
 *             records is its own (EGL_BAD_PARAMETER);
 *   hardware  eglQueryDeviceStringEXT leaves EGL_MESA_device_software out of every device's
 *             extensions, so Mesa's software device passes for a hardware one, as a GPU would
 *             beside a context that runs on llvmpipe.
 * Meant for the GLUT way, where the library itself asks EGL nothing.
 */
#define _GNU_SOURCE
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void (*Function)(void);
typedef Function (*GetProcAddress)(const char*);

static PFNEGLQUERYDEVICESEXTPROC realQueryDevices = NULL;
static PFNEGLQUERYDEVICESTRINGEXTPROC realQueryDeviceString = NULL;

static EGLBoolean failingQueryDevices(EGLint max, EGLDeviceEXT* devices, EGLint* count) {
  (void)count;
  return realQueryDevices(max, devices, NULL);
}

static const char* withoutSoftware(EGLDeviceEXT device, EGLint name) {
  static const char software[] = "EGL_MESA_device_software";
  static char stripped[4096];
  const char* real = realQueryDeviceString(device, name);
  if (name != EGL_EXTENSIONS || real == NULL || strlen(real) >= sizeof stripped) return real;
  stripped[0] = '\0';
  char copy[sizeof stripped];
  strcpy(copy, real);
  for (char* word = strtok(copy, " "); word != NULL; word = strtok(NULL, " ")) {
    if (strcmp(word, software) == 0) continue;
    if (stripped[0] != '\0') strcat(stripped, " ");
    strcat(stripped, word);
  }
  return stripped;
}

__attribute__((visibility("default"))) Function eglGetProcAddress(const char* name) {
  static GetProcAddress real = NULL;
  if (real == NULL) real = (GetProcAddress)dlsym(RTLD_NEXT, "eglGetProcAddress");
  if (real == NULL) {
    fputs("fake_egl_devices: no eglGetProcAddress after this module\n", stderr);
    abort();
  }
  const char* mode = getenv("FAKE_EGL_DEVICES");
  mode = mode != NULL ? mode : "";
  if (strcmp(mode, "unlisted") == 0 && strcmp(name, "eglQueryDevicesEXT") == 0) {
    realQueryDevices = (PFNEGLQUERYDEVICESEXTPROC)real(name);
    return (Function)failingQueryDevices;
  }
  if (strcmp(mode, "hardware") == 0 && strcmp(name, "eglQueryDeviceStringEXT") == 0) {
    realQueryDeviceString = (PFNEGLQUERYDEVICESTRINGEXTPROC)real(name);
    return (Function)withoutSoftware;
  }
  return real(name);
}
