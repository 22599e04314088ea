// The EGL way: which device it takes, and what a host sees when EGL fails.
//
// Mesa offers one software device here and fails no EGL call on demand, so this binary defines the
// EGL functions the library calls; the dynamic linker binds the library to them first. Each one
// forwards to the real EGL unless a case tells it to fail, or to show the library a device list
// of the case's making around the real device.

#include "child.h"
#include "interpose.h"

#include <util.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// The EGL call to fail, and the error EGL is then to report for it.
std::string failingCall;
EGLint failingError = EGL_SUCCESS;
EGLint pendingError = EGL_SUCCESS;

bool fails(const char* call) {
  if (failingCall != call) return false;
  pendingError = failingError;
  return true;
}

// The device list the library is shown: the real device where a case says "real", a handle that
// is no device where it says "fake". The fake one always calls itself a software renderer; the
// real one claims to be hardware when realIsHardware is set.
std::vector<std::string> deviceLayout;
bool realIsHardware = false;
char fakeDevice;
EGLDeviceEXT realDevice = nullptr;
std::string displayAskedFor;  // "real" or "fake": the device eglGetPlatformDisplay was given
std::string released;         // the releasing calls glDeInit made

PFNEGLQUERYDEVICESEXTPROC realQueryDevices;
PFNEGLQUERYDEVICESTRINGEXTPROC realQueryDeviceString;

EGLBoolean EGLAPIENTRY queryDevices(EGLint max, EGLDeviceEXT* devices, EGLint* count) {
  if (fails("eglQueryDevicesEXT")) return EGL_FALSE;
  EGLint realCount = 0;
  if (!realQueryDevices(1, &realDevice, &realCount) || realCount < 1) return EGL_FALSE;
  if (deviceLayout.empty()) return realQueryDevices(max, devices, count);
  *count = static_cast<EGLint>(deviceLayout.size());
  for (EGLint i = 0; devices != nullptr && i < max && i < *count; ++i)
    devices[i] = deviceLayout[i] == "real" ? realDevice : static_cast<EGLDeviceEXT>(&fakeDevice);
  return EGL_TRUE;
}

const char* EGLAPIENTRY queryDeviceString(EGLDeviceEXT device, EGLint name) {
  if (device == &fakeDevice) return name == EGL_EXTENSIONS ? "EGL_MESA_device_software" : nullptr;
  if (device == realDevice && realIsHardware && name == EGL_EXTENSIONS)
    return "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  return realQueryDeviceString(device, name);
}

}  // namespace

extern "C" {

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char* name) {
  const auto entry = FORWARD(eglGetProcAddress, name);
  const std::string wanted(name);
  if (wanted == "eglQueryDevicesEXT") {
    realQueryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(entry);
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(queryDevices);
  }
  if (wanted == "eglQueryDeviceStringEXT") {
    realQueryDeviceString = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(entry);
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(queryDeviceString);
  }
  return entry;
}
EGLint eglGetError() {
  if (pendingError != EGL_SUCCESS) {
    const EGLint error = pendingError;
    pendingError = EGL_SUCCESS;
    return error;
  }
  return FORWARD(eglGetError);
}
EGLDisplay eglGetPlatformDisplay(EGLenum platform, void* device, const EGLAttrib* attributes) {
  displayAskedFor = device == &fakeDevice ? "fake" : device == realDevice ? "real" : "other";
  if (fails("eglGetPlatformDisplay")) return EGL_NO_DISPLAY;
  if (device == &fakeDevice) {
    pendingError = EGL_BAD_DEVICE_EXT;
    return EGL_NO_DISPLAY;
  }
  return FORWARD(eglGetPlatformDisplay, platform, device, attributes);
}
EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor) {
  if (fails("eglInitialize")) return EGL_FALSE;
  return FORWARD(eglInitialize, display, major, minor);
}
EGLBoolean eglBindAPI(EGLenum api) {
  if (fails("eglBindAPI")) return EGL_FALSE;
  return FORWARD(eglBindAPI, api);
}
EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share,
                            const EGLint* attributes) {
  if (fails("eglCreateContext")) return EGL_NO_CONTEXT;
  return FORWARD(eglCreateContext, display, config, share, attributes);
}
EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  if (context == EGL_NO_CONTEXT) released += "eglMakeCurrent(none) ";
  if (context != EGL_NO_CONTEXT && fails("eglMakeCurrent")) return EGL_FALSE;
  return FORWARD(eglMakeCurrent, display, draw, read, context);
}
EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context) {
  released += "eglDestroyContext ";
  return FORWARD(eglDestroyContext, display, context);
}
EGLBoolean eglTerminate(EGLDisplay display) {
  released += "eglTerminate ";
  return FORWARD(eglTerminate, display);
}

}  // extern "C"

namespace {

// The number of EGL devices the real EGL lists, as the library's messages count them.
int realDeviceCount() {
  const auto query =
      reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  EGLint count = 0;
  return query != nullptr && query(0, nullptr, &count) ? count : -1;
}

// glInit() with the case's environment, what it left, and what glDeInit() then released.
ChildResult initAndRelease(const std::function<void()>& arrange) {
  return runInChild([&](Facts& facts) {
    arrange();
    std::vector<float> input = {1, 2, 3, 4, 5, 6, 7, 8};
    facts.add("result", glInit(input.data(), 2, 1));
    facts.add("yTexID", yTexID);
    if (yTexID != 0) {
      std::vector<float> readback(input.size());
      transferFromTexture(readback.data());
      facts.add("readbackEqualsInput", readback == input);
    }
    glDeInit();
    facts.add("released", released);
    facts.add("contextHeld", gpgpu_test::contextHeld());
    return 0;
  });
}

}  // namespace

// Each EGL call that can fail, failing with an error of its own: the host gets one line naming
// the call and the error, glInit() returns 0 with nothing made, and glDeInit() releases exactly
// what EGL had made by then.
TEST(Egl, EachFailingCallIsNamedWithItsErrorAndTheHostGoesOn) {
  const struct {
    const char* call;
    EGLint error;
    const char* message;
    const char* released;
  } cases[] = {
      {"eglQueryDevicesEXT", EGL_BAD_ALLOC, "eglQueryDevicesEXT failed: EGL_BAD_ALLOC (0x3003)", ""},
      {"eglGetPlatformDisplay", EGL_BAD_PARAMETER,
       "eglGetPlatformDisplay failed: EGL_BAD_PARAMETER (0x300C)", ""},
      {"eglInitialize", EGL_NOT_INITIALIZED, "eglInitialize failed: EGL_NOT_INITIALIZED (0x3001)",
       "eglTerminate "},
      {"eglBindAPI", EGL_BAD_PARAMETER, "eglBindAPI failed: EGL_BAD_PARAMETER (0x300C)",
       "eglTerminate "},
      {"eglCreateContext", EGL_BAD_MATCH, "eglCreateContext failed: EGL_BAD_MATCH (0x3009)",
       "eglTerminate "},
      {"eglMakeCurrent", EGL_BAD_ACCESS, "eglMakeCurrent failed: EGL_BAD_ACCESS (0x3002)",
       "eglMakeCurrent(none) eglDestroyContext eglTerminate "},
      {"eglCreateContext", 0x3456, "eglCreateContext failed: unknown EGL error (0x3456)",
       "eglTerminate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ChildResult r = initAndRelease([&] {
      failingCall = c.call;
      failingError = c.error;
    });
    EXPECT_EQ(r.out, std::string(c.message) + "\n");
    EXPECT_EQ(r.facts, std::string("result=0\nyTexID=0\nreleased=") + c.released +
                           "\ncontextHeld=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// GPGPU_DEVICE takes a plain index into the list; anything else is told, not guessed at.
TEST(Egl, DeviceSettingPicksAnIndexAndRefusesAnythingElse) {
  const int count = realDeviceCount();
  ASSERT_GT(count, 0) << "no EGL device to test on";
  const std::string found = " (" + std::to_string(count) + " found)\n";
  const struct {
    const char* setting;
    bool works;
  } cases[] = {{"0", true},   {"", true},     {"00", true},  {"-1", false},
               {"1x", false}, {" 0", false},  {"abc", false},
               {"99999999999999999999999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GPGPU_DEVICE=") + c.setting);
    const ChildResult r = initAndRelease([&] { setenv("GPGPU_DEVICE", c.setting, 1); });
    if (c.works) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(gpgpu_test::factValue(r.facts, "result"), "1");
      EXPECT_EQ(gpgpu_test::factValue(r.facts, "readbackEqualsInput"), "1");
    } else {
      EXPECT_EQ(r.out, std::string("GPGPU_DEVICE=") + c.setting + ": no such EGL device" + found);
      EXPECT_EQ(r.facts, "result=0\nyTexID=0\nreleased=\ncontextHeld=0\n");
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
  const ChildResult past = initAndRelease(
      [&] { setenv("GPGPU_DEVICE", std::to_string(count).c_str(), 1); });
  EXPECT_EQ(past.out, "GPGPU_DEVICE=" + std::to_string(count) + ": no such EGL device" + found);
}

// By default a GPU wins over the software renderer wherever it stands in the list, and the
// software renderer is taken only when nothing else is listed; GPGPU_DEVICE overrides the choice.
TEST(Egl, DefaultDeviceIsTheFirstThatIsNoSoftwareRenderer) {
  const struct {
    const char* name;
    std::vector<std::string> layout;
    bool realIsHardware;
    const char* setting;
    const char* chosen;
  } cases[] = {
      {"software first, hardware second", {"fake", "real"}, true, nullptr, "real"},
      {"hardware first, software second", {"real", "fake"}, true, nullptr, "real"},
      {"only software", {"real", "fake"}, false, nullptr, "real"},
      {"only software, the other first", {"fake", "real"}, false, nullptr, "fake"},
      {"the software one asked for by index", {"fake", "real"}, true, "0", "fake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      deviceLayout = c.layout;
      realIsHardware = c.realIsHardware;
      if (c.setting != nullptr) setenv("GPGPU_DEVICE", c.setting, 1);
      float input[4] = {1, 2, 3, 4};
      glInit(input, 1, 1);
      facts.add("chosen", displayAskedFor);
      return 0;
    });
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "chosen"), c.chosen);
    EXPECT_EQ(r.signal, 0);
  }
}

// An EGL whose only vendor library is missing offers no device enumeration; GLVND's own setting
// for the vendor list takes Mesa away for real.
TEST(Egl, NoDeviceEnumerationIsNamed) {
  const ChildResult r = initAndRelease(
      [] { setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1); });
  EXPECT_EQ(r.out, "EGL_EXT_device_enumeration is not supported\n");
  EXPECT_EQ(r.facts, "result=0\nyTexID=0\nreleased=\ncontextHeld=0\n");
  EXPECT_EQ(r.exitStatus, 0);
}
