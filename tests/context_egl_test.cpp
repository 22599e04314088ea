// The EGL way: which device it takes, and what a host sees when EGL fails.
//
// Mesa offers one software device here and fails no EGL call on demand, so this binary defines the
// EGL functions the library calls; the dynamic linker binds the library to them first. Each one
// forwards to the real EGL unless a case tells it to fail, or to show the library a device list
// of the case's making around the real device.

#include "child.h"
#include "interpose.h"

#include <kernel.h>
#include <util.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// The device list the library is shown: the real device where a case says "real", and handles
// that are no device where it says "fake" (always a software renderer by its extensions) or "mute"
// (a device whose extension string cannot be read). The real one claims to be hardware when
// realIsHardware is set.
std::vector<std::string> deviceLayout;
bool realIsHardware = false;
char fakeDevice;
char muteDevice;
EGLDeviceEXT realDevice = nullptr;
std::string displayAskedFor;  // "real", "fake" or "mute": the device eglGetPlatformDisplay got
std::string released;         // the releasing calls glDeInit made

// Answers of a broken EGL: a device count of its own (both queries give it), an entry point that
// eglGetProcAddress does not find, a client extension left out of EGL's list.
bool countBroken = false;
EGLint brokenCount = 0;
std::string missingEntryPoint;
std::string missingClientExtension;

PFNEGLQUERYDEVICESEXTPROC realQueryDevices;
PFNEGLQUERYDEVICESTRINGEXTPROC realQueryDeviceString;

EGLBoolean EGLAPIENTRY queryDevices(EGLint max, EGLDeviceEXT* devices, EGLint* count) {
  if (fails("eglQueryDevicesEXT")) return EGL_FALSE;
  if (countBroken) {
    *count = brokenCount;
    return EGL_TRUE;
  }
  EGLint realCount = 0;
  if (!realQueryDevices(1, &realDevice, &realCount) || realCount < 1) return EGL_FALSE;
  if (deviceLayout.empty()) return realQueryDevices(max, devices, count);
  *count = static_cast<EGLint>(deviceLayout.size());
  for (EGLint i = 0; devices != nullptr && i < max && i < *count; ++i) {
    const std::string& kind = deviceLayout[static_cast<size_t>(i)];
    devices[i] = kind == "real"   ? realDevice
                 : kind == "mute" ? static_cast<EGLDeviceEXT>(&muteDevice)
                                  : static_cast<EGLDeviceEXT>(&fakeDevice);
  }
  return EGL_TRUE;
}

const char* EGLAPIENTRY queryDeviceString(EGLDeviceEXT device, EGLint name) {
  if (device == &fakeDevice) return name == EGL_EXTENSIONS ? "EGL_MESA_device_software" : nullptr;
  if (device == &muteDevice) {
    pendingError = EGL_BAD_DEVICE_EXT;
    return nullptr;
  }
  if (device == realDevice && realIsHardware && name == EGL_EXTENSIONS)
    return "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  return realQueryDeviceString(device, name);
}

// The device a handle stands for in the case's layout.
std::string kindOf(const void* device) {
  if (device == &fakeDevice) return "fake";
  if (device == &muteDevice) return "mute";
  return device == realDevice ? "real" : "other";
}

}  // namespace

extern "C" {

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char* name) {
  const std::string wanted(name);
  if (wanted == missingEntryPoint) return nullptr;
  const auto entry = FORWARD(eglGetProcAddress, name);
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
const char* eglQueryString(EGLDisplay display, EGLint name) {
  const char* answer = FORWARD(eglQueryString, display, name);
  if (display != EGL_NO_DISPLAY || name != EGL_EXTENSIONS || missingClientExtension.empty() ||
      answer == nullptr) {
    return answer;
  }
  static std::string kept;
  kept.clear();
  std::istringstream words(answer);
  for (std::string word; words >> word;) {
    if (word != missingClientExtension) kept += (kept.empty() ? "" : " ") + word;
  }
  return kept.c_str();
}
EGLDisplay eglGetPlatformDisplay(EGLenum platform, void* device, const EGLAttrib* attributes) {
  displayAskedFor = kindOf(device);
  if (fails("eglGetPlatformDisplay")) return EGL_NO_DISPLAY;
  if (device == &fakeDevice || device == &muteDevice) {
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
// the call, the error, and, once a device is chosen, the device; glInit() returns 0 with nothing
// made, and glDeInit() releases exactly what EGL had made by then. The list holds the real device
// alone, so that the device is named the same on any machine.
TEST(EglWay, EachFailingCallIsNamedWithItsErrorAndTheHostGoesOn) {
  const std::string onDevice = " on EGL device 0, the only one";
  const struct {
    const char* call;
    EGLint error;
    std::string message;
    const char* released;
  } cases[] = {
      {"eglQueryDevicesEXT", EGL_BAD_ALLOC, "eglQueryDevicesEXT failed: EGL_BAD_ALLOC (0x3003)", ""},
      {"eglGetPlatformDisplay", EGL_BAD_PARAMETER,
       "eglGetPlatformDisplay failed: EGL_BAD_PARAMETER (0x300C)" + onDevice, ""},
      {"eglGetPlatformDisplay", EGL_BAD_DEVICE_EXT,
       "eglGetPlatformDisplay failed: EGL_BAD_DEVICE_EXT (0x322B)" + onDevice, ""},
      {"eglInitialize", EGL_NOT_INITIALIZED,
       "eglInitialize failed: EGL_NOT_INITIALIZED (0x3001)" + onDevice, "eglTerminate "},
      {"eglBindAPI", EGL_BAD_PARAMETER, "eglBindAPI failed: EGL_BAD_PARAMETER (0x300C)" + onDevice,
       "eglTerminate "},
      {"eglCreateContext", EGL_BAD_MATCH,
       "eglCreateContext failed: EGL_BAD_MATCH (0x3009)" + onDevice, "eglTerminate "},
      // The context was made but never current: it is destroyed without a release.
      {"eglMakeCurrent", EGL_BAD_ACCESS,
       "eglMakeCurrent failed: EGL_BAD_ACCESS (0x3002)" + onDevice,
       "eglDestroyContext eglTerminate "},
      {"eglCreateContext", 0x3456, "eglCreateContext failed: unknown EGL error (0x3456)" + onDevice,
       "eglTerminate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ChildResult r = initAndRelease([&] {
      deviceLayout = {"real"};
      failingCall = c.call;
      failingError = c.error;
    });
    EXPECT_EQ(r.out, c.message + "\n");
    EXPECT_EQ(r.facts, std::string("result=0\nyTexID=0\nreleased=") + c.released +
                           "\ncontextHeld=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// Where there is more than one device, a failing call says which it was on and how it was
// chosen, so that the way to another is in the line.
TEST(EglWay, AFailingCallNamesTheDeviceAndHowItWasChosen) {
  const struct {
    const char* name;
    std::vector<std::string> layout;
    const char* setting;
    const char* note;
  } cases[] = {
      {"the default choice of two", {"fake", "real"}, nullptr,
       " on EGL device 1 of 2, the default choice; GPGPU_DEVICE=N picks another"},
      {"the device asked for", {"fake", "real"}, "1", " on EGL device 1 of 2, as GPGPU_DEVICE asks"},
      {"the only device", {"real"}, nullptr, " on EGL device 0, the only one"},
      {"the only device, asked for", {"real"}, "0", " on EGL device 0, the only one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = initAndRelease([&] {
      deviceLayout = c.layout;
      realIsHardware = true;
      if (c.setting != nullptr) setenv("GPGPU_DEVICE", c.setting, 1);
      failingCall = "eglInitialize";
      failingError = EGL_NOT_INITIALIZED;
    });
    EXPECT_EQ(r.out, std::string("eglInitialize failed: EGL_NOT_INITIALIZED (0x3001)") + c.note +
                         "\n");
    EXPECT_EQ(gpgpu_test::factValue(r.facts, "result"), "0");
  }
}

// GPGPU_DEVICE takes a plain index into the list; anything else is told, quoted, with what exists,
// not guessed at. The line is flushed: the child leaves without flushing anything itself.
TEST(EglWay, DeviceSettingPicksAnIndexAndRefusesAnythingElse) {
  const int count = realDeviceCount();
  ASSERT_GT(count, 0) << "no EGL device to test on";
  const std::string exists = "; use 0 to " + std::to_string(count - 1) + " (" +
                             std::to_string(count) + " EGL device" + (count == 1 ? "" : "s") +
                             ")\n";
  const std::string notANumber = ": not a device number" + exists;
  const std::string noSuch = ": no such EGL device" + exists;
  const struct {
    std::string setting;
    std::string refusal;  // after GPGPU_DEVICE="<setting>"; empty where the setting works
  } cases[] = {{"0", ""},          {"", ""},
               {"00", ""},         {"-1", notANumber},
               {"1x", notANumber}, {" 0", notANumber},
               {" 1", notANumber}, {"abc", notANumber},
               {"99999999999999999999999", noSuch}, {std::to_string(count), noSuch}};
  for (const auto& c : cases) {
    SCOPED_TRACE("GPGPU_DEVICE=\"" + c.setting + "\"");
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv("GPGPU_DEVICE", c.setting.c_str(), 1);
      std::vector<float> input = {1, 2, 3, 4, 5, 6, 7, 8};
      facts.add("result", glInit(input.data(), 2, 1));
      facts.add("yTexID", yTexID);
      std::vector<float> readback(input.size());
      transferFromTexture(readback.data());
      facts.add("readbackEqualsInput", readback == input);
      _exit(0);
      return 0;
    });
    if (c.refusal.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.facts, "result=1\nyTexID=1\nreadbackEqualsInput=1\n");
    } else {
      EXPECT_EQ(r.out, "GPGPU_DEVICE=\"" + c.setting + "\"" + c.refusal);
      EXPECT_EQ(r.facts, "result=0\nyTexID=0\nreadbackEqualsInput=0\n");
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// A user who mistyped GPGPU_DEVICE mends it and tries again in the same process.
TEST(EglWay, AMistypedDeviceIsMendedInTheSameProcess) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GPGPU_DEVICE", " 0", 1);
    std::vector<float> input = {1, 2, 3, 4};
    facts.add("mistyped", glInit(input.data(), 1, 1));
    glDeInit();
    setenv("GPGPU_DEVICE", "0", 1);
    facts.add("mended", glInit(input.data(), 1, 1));
    std::vector<float> readback(input.size());
    transferFromTexture(readback.data());
    facts.add("readbackEqualsInput", readback == input);
    glDeInit();
    facts.add("contextHeld", gpgpu_test::contextHeld());
    return 0;
  });
  EXPECT_EQ(r.facts, "mistyped=0\nmended=1\nreadbackEqualsInput=1\ncontextHeld=0\n");
  EXPECT_EQ(r.err, "");
}

// By default a GPU wins over the software renderer wherever it stands in the list, and the
// software renderer is taken only when nothing else is listed; GPGPU_DEVICE overrides the choice.
TEST(EglWay, DefaultDeviceIsTheFirstThatIsNoSoftwareRenderer) {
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
      {"an empty setting is the default choice", {"fake", "real"}, true, "", "real"},
      // A device that cannot say what it is is no GPU to pass a working device over for.
      {"a mute device before the software one", {"mute", "real"}, false, nullptr, "real"},
      {"a mute device before software and hardware", {"mute", "fake", "real"}, true, nullptr,
       "real"},
      {"only mute devices", {"mute", "mute"}, false, nullptr, "mute"},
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

// An EGL that cannot list devices, or answers nonsense, is told in one line and glInit() returns
// 0, with nothing made and the host running. GLVND's own setting for the vendor list takes Mesa
// away for real; the other faults are the interposed EGL's.
TEST(EglWay, ABrokenEglIsToldAndNeverCrashesTheHost) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    const char* line;
  } cases[] = {
      {"no vendor library",
       [] { setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/egl_vendor.json", 1); },
       "EGL_EXT_device_enumeration is not supported: EGL lists no client extensions, as when no "
       "EGL vendor library is installed (Debian's package libegl-mesa0 brings Mesa's)"},
      {"no device enumeration", [] { missingClientExtension = "EGL_EXT_device_enumeration"; },
       "EGL_EXT_device_enumeration is not supported"},
      {"no platform for devices", [] { missingClientExtension = "EGL_EXT_platform_device"; },
       "EGL_EXT_platform_device is not supported"},
      {"no eglQueryDevicesEXT", [] { missingEntryPoint = "eglQueryDevicesEXT"; },
       "eglGetProcAddress found no eglQueryDevicesEXT, though EGL lists its extension"},
      {"no eglQueryDeviceStringEXT", [] { missingEntryPoint = "eglQueryDeviceStringEXT"; },
       "eglGetProcAddress found no eglQueryDeviceStringEXT, though EGL lists its extension"},
      {"a negative device count", [] { countBroken = true, brokenCount = -1; },
       "eglQueryDevicesEXT gave a device count of -1, which no list has"},
      {"no device", [] { countBroken = true, brokenCount = 0; },
       "eglQueryDevicesEXT found no EGL device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = initAndRelease(c.arrange);
    EXPECT_EQ(r.out, std::string(c.line) + "\n");
    EXPECT_EQ(r.facts, "result=0\nyTexID=0\nreleased=\ncontextHeld=0\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

// EGL keeps one display per device in a process, and a host that uses EGL itself shares it with
// the library. A display the host had initialised outlives glDeInit() with the host's context,
// and a context the host made current meanwhile stays current; a display the library initialised
// itself is terminated.
TEST(EglWay, TheHostsOwnDisplayAndContextOutliveGlDeInit) {
  const ChildResult host = runInChild([](Facts& facts) {
    setenv("GPGPU_DEVICE", "0", 1);
    const auto query =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    EGLDeviceEXT device = nullptr;
    EGLint count = 0;
    query(1, &device, &count);
    const EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
    eglInitialize(display, nullptr, nullptr);
    eglBindAPI(EGL_OPENGL_API);
    const EGLContext own = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    facts.add("ownCurrent", eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own));

    float input[4] = {1, 2, 3, 4};
    facts.add("glInit", glInit(input, 1, 1));
    facts.add("sameDisplay", eglGetCurrentDisplay() == display);
    glDeInit();
    facts.add("displayAnswers", eglQueryString(display, EGL_VERSION) != nullptr);
    facts.add("ownCurrentAgain", eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own));

    facts.add("glInitAgain", glInit(input, 1, 1));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, own);  // the host's turn
    glDeInit();
    facts.add("ownStillCurrent", eglGetCurrentContext() == own);
    facts.add("ownAnswers", glGetString(GL_VERSION) != nullptr);
    return 0;
  });
  EXPECT_EQ(host.facts, "ownCurrent=1\nglInit=1\nsameDisplay=1\ndisplayAnswers=1\n"
                        "ownCurrentAgain=1\nglInitAgain=1\nownStillCurrent=1\nownAnswers=1\n");
  EXPECT_EQ(host.out + host.err, "");

  const ChildResult alone = runInChild([](Facts& facts) {
    float input[4] = {1, 2, 3, 4};
    facts.add("glInit", glInit(input, 1, 1));
    const EGLDisplay display = eglGetCurrentDisplay();
    glDeInit();
    facts.add("displayAnswers", eglQueryString(display, EGL_VERSION) != nullptr);
    return 0;
  });
  EXPECT_EQ(alone.facts, "glInit=1\ndisplayAnswers=0\n");
}

// Two threads' contexts on the one display EGL keeps for the device: the first released leaves
// the display up under the other's, whose EGL calls and computations go on working; the last
// released terminates it, as the library initialised it. (Mesa lets a current context compute on
// a terminated display, so only EGL's own answers tell.)
TEST(EglWay, AThreadsReleaseLeavesTheDisplayUpUnderAnotherThreadsContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::atomic<int> step{0};
    std::string seen;
    EGLDisplay display = EGL_NO_DISPLAY;
    std::thread b([&] {
      if (!gpgpuInit(nullptr, 2, 2)) return;
      display = eglGetCurrentDisplay();
      step = 1;
      while (step < 3) std::this_thread::yield();  // the other thread's context up, and released
      const EGLContext context = eglGetCurrentContext();
      EGLint api = 0;
      seen += std::string("version ") +
              (eglQueryString(eglGetCurrentDisplay(), EGL_VERSION) != nullptr ? "yes" : "no");
      seen += std::string(" query ") +
              (eglQueryContext(display, context, EGL_CONTEXT_CLIENT_TYPE, &api) == EGL_TRUE &&
                       api == EGL_OPENGL_API
                   ? "yes"
                   : "no");
      seen += std::string(" current again ") +
              (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) ? "yes" : "no");
      GLuint texture = 0;
      double sum[4] = {};
      const std::vector<float> ones(16, 1.0f);
      seen += std::string(" sum ") +
              (gpgpuCreateTexture(2, 2, &texture) &&
                       gpgpuUpload(texture, 0, 0, 2, 2, ones.data(), ones.size()) &&
                       gpgpuReduce(texture, 0, 0, 2, 2, GPGPU_SUM, sum) && sum[0] == 4.0
                   ? "yes"
                   : "no");
      gpgpuDeInit();
    });
    std::thread a([&] {
      while (step < 1) std::this_thread::yield();
      const int up = gpgpuInit(nullptr, 2, 2);
      facts.add("a", up, " same display ", eglGetCurrentDisplay() == display);
      step = 2;
      facts.add("a released", gpgpuDeInit());
      step = 3;
    });
    a.join();
    b.join();
    facts.add("b", seen);
    facts.add("after both", eglQueryString(display, EGL_VERSION) != nullptr ? "up" : "terminated");
    return 0;
  });
  EXPECT_EQ(r.facts,
            "a=1 same display 1\na released=1\n"
            "b=version yes query yes current again yes sum yes\nafter both=terminated\n");
  EXPECT_EQ(r.out + r.err, "");
}
