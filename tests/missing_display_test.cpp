// A host started with no usable X display. By default glInit() then gets its context through EGL
// and computes. A host that asks for GLUT, or names a display that cannot be opened or has no GLX,
// gets one line naming the display and what failed, with the way out, and glInit() returns 0 with
// GLUT never called: the host goes on, and can mend its setting and call glInit() again. A display
// the user named is never swapped for EGL behind their back; a device the user asks for is a
// request for EGL, the one way that can choose one.
//
// Each child sets the way and the display itself.

#include "child.h"
#include "kernel_host.h"

#include <util.h>

#include <EGL/egl.h>
#include <GL/freeglut.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

struct Environment {
  const char* context;  // GPGPU_CONTEXT; nullptr: unset
  const char* display;  // DISPLAY; nullptr: unset
};

void apply(const Environment& e) {
  for (const auto& [name, value] : {std::pair{"GPGPU_CONTEXT", e.context}, {"DISPLAY", e.display}}) {
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
}

// A virtual X server of the test's own, with or without GLX. It picks a free display number itself
// (-displayfd), and does not reset when its last client leaves (-noreset), so that every client
// of the test finds it as the one before left it.
class VirtualServer {
 public:
  explicit VirtualServer(bool glx) {
    int numberPipe[2];
    if (pipe(numberPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(numberPipe[0]);
      // Its own lines (the display numbers it tried) are no part of what a test reads.
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      const std::string fd = std::to_string(numberPipe[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), glx ? "+extension" : "-extension", "GLX",
             "-nolisten", "tcp", "-noreset", "-screen", "0", "64x64x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(numberPipe[1]);
    // The number arrives once the server accepts connections, in two writes: the digits, then a
    // newline. The pipe stays open until the newline is in: closed after the digits alone, the
    // server's second write fails, and the server ends itself ("Cannot write display number").
    std::string number;
    pollfd ready = {numberPipe[0], POLLIN, 0};
    char chunk[16];
    ssize_t got = 0;
    while (pid_ > 0 && number.find('\n') == std::string::npos && number.size() < 16 &&
           poll(&ready, 1, 30000) == 1 && (got = read(numberPipe[0], chunk, sizeof chunk)) > 0) {
      number.append(chunk, static_cast<size_t>(got));
    }
    if (number.find('\n') != std::string::npos) display_ = ":" + number.substr(0, number.find('\n'));
    close(numberPipe[0]);
  }
  ~VirtualServer() { stop(); }
  VirtualServer(const VirtualServer&) = delete;
  VirtualServer& operator=(const VirtualServer&) = delete;

  // Ends the server, as when an X server a host was using goes away.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // ":N", or empty if the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

const char eglWayOut[] = "unset DISPLAY (or set GPGPU_CONTEXT=egl) to compute through EGL";

}  // namespace

// Each kind of unusable display: one line on standard output, glInit() returns 0 with GLUT never
// initialised, and the host goes on; with the display mended, glInit() in the same process works.
TEST(MissingDisplay, AnUnusableDisplayIsToldAndGlInitReturnsZero) {
  const VirtualServer withoutGlx(false);
  ASSERT_NE(withoutGlx.display(), "") << "Xvfb without GLX did not start";
  const char* good = std::getenv("DISPLAY");
  ASSERT_NE(good, nullptr);
  const struct {
    const char* name;
    Environment environment;
    std::string line;
  } cases[] = {
      {"glut, DISPLAY unset", {"glut", nullptr},
       "cannot open an X display: DISPLAY is not set; set it to a display, or set "
       "GPGPU_CONTEXT=egl to compute through EGL"},
      {"glut, DISPLAY empty", {"glut", ""},
       "cannot open an X display: DISPLAY is empty; set it to a display, or set GPGPU_CONTEXT=egl "
       "to compute through EGL"},
      {"glut, DISPLAY naming a display no server offers", {"glut", ":64999"},
       std::string("cannot open X display \":64999\"; ") + eglWayOut},
      {"auto, DISPLAY naming a display no server offers", {"auto", ":64999"},
       std::string("cannot open X display \":64999\"; ") + eglWayOut},
      {"unset, DISPLAY naming a display no server offers", {nullptr, ":64999"},
       std::string("cannot open X display \":64999\"; ") + eglWayOut},
      {"unset, DISPLAY that is no display name", {nullptr, "not a display"},
       std::string("cannot open X display \"not a display\"; ") + eglWayOut},
      {"unset, a display without GLX", {nullptr, withoutGlx.display().c_str()},
       "X display \"" + withoutGlx.display() +
           "\" has no GLX, so no GL context can be had on it; " + eglWayOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      apply(c.environment);
      std::vector<float> input = {1, 2, 3, 4};
      facts.add("result", glInit(input.data(), 1, 1));
      facts.add("glutInitialised", glutGet(GLUT_INIT_STATE));
      glDeInit();
      // Mended: the display that works, on the way first asked for.
      setenv("DISPLAY", good, 1);
      facts.add("mended", glInit(input.data(), 1, 1));
      std::vector<float> readback(4);
      transferFromTexture(readback.data());
      facts.add("readbackEqualsInput", readback == input);
      // Without a flush of its own: the line is there only if glInit() flushed it.
      _exit(0);
      return 0;
    });
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.facts, "result=0\nglutInitialised=0\nmended=1\nreadbackEqualsInput=1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

// A display that goes away once GLUT has opened it, after a release or with the context up: the
// release returns, the next bring-up by either interface is told why and returns 0, and the
// process ends normally through exit(). freeglut used to end the process in the bring-up, then
// hang in its own exit handler.
TEST(MissingDisplay, ADisplayThatWentAwayIsToldAtTheNextBringUp) {
  for (const bool upWhenStopped : {false, true}) {
    SCOPED_TRACE(upWhenStopped ? "stopped with the context up" : "stopped after a release");
    std::string display;
    const ChildResult r = runInChild([&](Facts& facts) {
      VirtualServer server(true);
      display = server.display();
      facts.add("display", display);
      apply({"glut", display.c_str()});
      facts.add("first", gpgpu_test::told(gpgpuInit(nullptr, 2, 2)));
      if (!upWhenStopped) facts.add("release", gpgpuDeInit());
      server.stop();
      if (upWhenStopped) facts.add("release", gpgpuDeInit());
      facts.add("again", gpgpu_test::told(gpgpuInit(nullptr, 2, 2)));
      float input[4] = {};
      facts.add("glInit", glInit(input, 1, 1));
      fflush(stdout);
      exit(0);
      return 0;
    });
    display = gpgpu_test::factValue(r.facts, "display");
    const std::string line = "cannot open X display \"" + display + "\"; " + eglWayOut;
    EXPECT_EQ(r.facts, "display=" + display + "\nfirst=1 (null)\nrelease=1\nagain=0 gpgpuInit: " +
                           line + "\nglInit=0\n");
    EXPECT_EQ(r.out, line + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.signal, 0);
  }
}

// No display set, and no way asked for (or "auto"): the context comes from EGL and the input
// texture holds the host's floats.
TEST(MissingDisplay, NoDisplayComputesThroughEgl) {
  const Environment environments[] = {{nullptr, nullptr}, {"", nullptr}, {"auto", nullptr},
                                      {nullptr, ""}};
  for (const Environment& e : environments) {
    SCOPED_TRACE(testing::Message() << "GPGPU_CONTEXT=" << (e.context ? e.context : "(unset)")
                                    << " DISPLAY=" << (e.display ? e.display : "(unset)"));
    const ChildResult r = runInChild([&](Facts& facts) {
      apply(e);
      std::vector<float> input = {1.5f, -2, 3e-30f, 4e30f, 5, 6, 7, 8};
      facts.add("result", glInit(input.data(), 2, 1));
      std::vector<float> readback(input.size());
      transferFromTexture(readback.data());
      facts.add("readbackEqualsInput", readback == input);
      facts.add("way", gpgpu_test::contextWay());
      facts.add("contextHeld", gpgpu_test::contextHeld());
      return 0;
    });
    EXPECT_EQ(r.facts, "result=1\nreadbackEqualsInput=1\nway=egl\ncontextHeld=1\n");
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// GPGPU_DEVICE asks for a device, which only the EGL way can choose: with the way left to the
// environment it takes EGL even where a display is set, and GPGPU_CONTEXT=glut refuses it in one
// line rather than compute on whatever GLX gives. Empty, it asks for nothing.
TEST(MissingDisplay, ADeviceAskedForChoosesEglEvenWithADisplay) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  const struct {
    const char* context;  // GPGPU_CONTEXT; nullptr: unset
    const char* device;   // GPGPU_DEVICE
    const char* way;      // the context had: "egl", "glut" or "none"
    const char* line;
  } cases[] = {
      {nullptr, "0", "egl", ""},
      {"auto", "0", "egl", ""},
      {"", "0", "egl", ""},
      {"glut", "0", "none",
       "GPGPU_DEVICE=\"0\": GPGPU_CONTEXT=glut cannot choose a device; unset GPGPU_DEVICE, or set "
       "GPGPU_CONTEXT=egl\n"},
      {"glut", " 1", "none",
       "GPGPU_DEVICE=\" 1\": GPGPU_CONTEXT=glut cannot choose a device; unset GPGPU_DEVICE, or set "
       "GPGPU_CONTEXT=egl\n"},
      {"glut", "", "glut", ""},
      {nullptr, "", "glut", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "GPGPU_CONTEXT=" << (c.context ? c.context : "(unset)")
                                    << " GPGPU_DEVICE=\"" << c.device << "\"");
    const ChildResult r = runInChild([&](Facts& facts) {
      apply({c.context, display});
      setenv("GPGPU_DEVICE", c.device, 1);
      float input[4] = {1, 2, 3, 4};
      const int result = glInit(input, 1, 1);
      const bool egl = eglGetCurrentContext() != EGL_NO_CONTEXT;
      const bool glut = glutGet(GLUT_INIT_STATE) && glutGetWindow() != 0;
      facts.add("result", result);
      facts.add("way", egl ? "egl" : glut ? "glut" : "none");
      _exit(0);
      return 0;
    });
    EXPECT_EQ(r.facts, std::string("result=") + (std::string(c.way) == "none" ? "0" : "1") +
                           "\nway=" + c.way + "\n");
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
}
