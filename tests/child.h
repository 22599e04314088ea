// Runs a test scenario in a process of its own and hands back everything it wrote.
//
// Some paths end the process, and a scenario must start from a process the library has not
// touched yet (GLUT initialised, a display initialised), so every scenario that touches GL runs
// in a forked child. Its standard output and standard error are
// captured byte for byte, apart; what the scenario observed of the GL state comes back as "facts",
// written straight to a file so that they survive the child's exit(-3).
#ifndef GPGPU_TESTS_CHILD_H
#define GPGPU_TESTS_CHILD_H

#include <functional>
#include <sstream>
#include <string>

namespace gpgpu_test {

// Lines a scenario records about what it saw; the parent compares them with what it expects.
class Facts {
 public:
  explicit Facts(int fd) : fd_(fd) {}

  // Records one line "name=value", the value streamed from all of values.
  template <typename... T>
  void add(const std::string& name, const T&... values) {
    std::ostringstream line;
    line << name << '=';
    (line << ... << values);
    line << '\n';
    write(line.str());
  }

 private:
  void write(const std::string& text);
  int fd_;
};

struct ChildResult {
  std::string out;    // standard output
  std::string err;    // standard error
  std::string facts;  // the lines the scenario added
  int exitStatus;     // the exit status as a parent sees it (0..255), -1 if killed by a signal
  int signal;         // the signal that killed the child, 0 if it exited
};

// Forks, runs scenario with standard output and standard error redirected, flushes both, and
// ends the child with the scenario's result as its exit status. Fails the calling test if the
// GLUT way is asked for with no X display set: a green run must mean the GL was really exercised
// (on the EGL way, a glInit() that gets no context fails the scenario by itself).
ChildResult runInChild(const std::function<int(Facts&)>& scenario);

// The way the library will take for its context in this process: "glut" or "egl", by the same
// rule as glInit() (GPGPU_CONTEXT, else EGL where GPGPU_DEVICE is set, else GLUT where DISPLAY
// is set).
std::string contextWay();

// Whether the process still holds what glInit() got its context from: GLUT's current window, or a
// current EGL context.
bool contextHeld();

// Text with newlines, tabs and backslashes written as C escapes, so that it fits on one fact line
// and a mismatch is visible.
std::string escaped(const std::string& text);

// The value of the first fact called name, or "<no fact name>".
std::string factValue(const std::string& facts, const std::string& name);

// The resident set of this process, in MiB (-1 where /proc cannot tell). In the sanitizer build
// the sanitizer runtime's quarantine of freed blocks is emptied first, so that the figure says
// what the process holds, not what the runtime keeps back.
long residentMiB();

}  // namespace gpgpu_test

#endif
