#include "child.h"

#include <EGL/egl.h>
#include <GL/glut.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace gpgpu_test {

namespace {

// A child that hangs (a GL stuck on a bad display, say) must not hang the suite.
constexpr unsigned childTimeLimitSeconds = 60;

// The status of a child that leaked: the one LeakSanitizer gives on its own, and one that no
// scenario ends with.
constexpr int childLeaked = 23;

}  // namespace

// Defined only when LeakSanitizer is linked in (the sanitizer build); null otherwise.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

// The child leaves by _exit(), which skips the leak check that exit() would run, so the check is
// made here; its report lands in the captured standard error.
bool childLeaks() {
  return __lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0;
}

std::string readAll(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

void Facts::write(const std::string& text) {
  // Unbuffered, so nothing is lost when the library ends the process.
  if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
}

ChildResult runInChild(const std::function<int(Facts&)>& scenario) {
  const char* display = std::getenv("DISPLAY");
  if (contextWay() == "glut" && (display == nullptr || *display == '\0')) {
    ADD_FAILURE() << "GPGPU_CONTEXT=glut, but no X display is set, so no GL can be had. Run the "
                     "tests with `bash scripts/test.sh`, or under `scripts/with-display.sh`.";
    return {"", "", "", -1, 0};
  }

  const int outFd = memfd_create("stdout", 0);
  const int errFd = memfd_create("stderr", 0);
  const int factsFd = memfd_create("facts", 0);
  if (outFd < 0 || errFd < 0 || factsFd < 0) {
    ADD_FAILURE() << "memfd_create failed";
    return {"", "", "", -1, 0};
  }

  // Whatever the parent has buffered must not be written a second time by the child.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(childTimeLimitSeconds);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    Facts facts(factsFd);
    const int status = scenario(facts);
    fflush(stdout);
    fflush(stderr);
    _exit(childLeaks() ? childLeaked : status);
  }

  int waitStatus = 0;
  if (pid < 0 || waitpid(pid, &waitStatus, 0) != pid) {
    ADD_FAILURE() << "could not run the scenario in a child process";
    return {"", "", "", -1, 0};
  }
  ChildResult result{readAll(outFd), readAll(errFd), readAll(factsFd), -1, 0};
  if (WIFEXITED(waitStatus)) result.exitStatus = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
  return result;
}

std::string contextWay() {
  const char* way = std::getenv("GPGPU_CONTEXT");
  if (way != nullptr && *way != '\0' && std::string(way) != "auto") return way;
  const char* device = std::getenv("GPGPU_DEVICE");
  if (device != nullptr && *device != '\0') return "egl";
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0' ? "glut" : "egl";
}

bool contextHeld() {
  if (contextWay() == "glut") return glutGetWindow() != 0;
  return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string factValue(const std::string& facts, const std::string& name) {
  std::istringstream lines(facts);
  for (std::string line; std::getline(lines, line);)
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  return "<no fact " + name + ">";
}

}  // namespace gpgpu_test

// AddressSanitizer's runtime, in the sanitizer build: it holds freed blocks in a quarantine of its
// own (256 MiB by default) and hands memory back to the system lazily. Null in any other build.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

long gpgpu_test::residentMiB() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  if (statm != nullptr) fclose(statm);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}
