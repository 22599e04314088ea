// A forked child of a process that brought a context up: every call refused with whose the
// context is, the parent going on; and a child of a process that released its context first.

#include "child.h"
#include "context_host.h"
#include "gl_probe.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;
using gpgpu_test::works;

namespace {

// The refusal every call gets in a forked child of the process that brought the context up.
std::string forkedChild(const char* function, pid_t parent) {
  return str(function, ": the context belongs to the parent process (pid ", parent,
             "), from which this process was forked; a forked child can neither use nor release "
             "it");
}

// Runs body in a forked child and hands back what it wrote on a pipe; "killed" if it had to be
// ended after 30 seconds (it hung).
std::string inForkedChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    alarm(30);
    close(pipeFds[0]);
    const std::string text = body();
    if (write(pipeFds[1], text.data(), text.size()) < 0) _exit(2);
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return str("killed by signal ", WTERMSIG(status), "; wrote: ", text);
  return text;
}

}  // namespace

// fork() with a context up: in the child every call is refused, naming the parent process, and
// none touches the GL (the context is current in the parent, and its driver's threads and display
// connection are the parent's). glInit() says the same on standard output; glDeInit() leaves it
// be. The parent's context is untouched. A child once passed the thread check and hung in its
// first download.
TEST(ContextFork, AForkedChildIsRefusedEveryCallAndTheParentGoesOn) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    gpgpuKernel* kernel =
        gpgpuCreateKernel("uniform sampler2D x; void main() { gl_FragColor = texture2D(x, "
                          "gl_TexCoord[0].st); }");
    GLuint texture = 0;
    gpgpuCreateTexture(1, 1, &texture);
    const pid_t parent = getpid();
    const std::string child = inForkedChild([&] {
      float texels[4] = {};
      GLuint made = 0;
      float input[16] = {};
      const struct {
        const char* function;
        std::function<int()> call;
      } calls[] = {
          {"gpgpuDownload", [&] { return gpgpuDownload(texture, 0, 0, 1, 1, texels, 4); }},
          {"gpgpuUpload", [&] { return gpgpuUpload(texture, 0, 0, 1, 1, texels, 4); }},
          {"gpgpuCreateTexture", [&] { return gpgpuCreateTexture(1, 1, &made); }},
          {"gpgpuSetTexture", [&] { return gpgpuSetTexture(kernel, "x", texture); }},
          {"gpgpuRun", [&] { return gpgpuRun(kernel, &texture, 1); }},
          {"gpgpuCreateKernel", [] { return gpgpuCreateKernel("void main() {}") != nullptr ? 1 : 0; }},
          {"gpgpuInit", [] { return gpgpuInit(nullptr, 2, 2); }},
          {"gpgpuDeInit", [] { return gpgpuDeInit(); }},
      };
      std::string text;
      for (const auto& c : calls) {
        const int result = c.call();
        const std::string error = lastError();
        if (result != 0 || error != forkedChild(c.function, parent)) {
          text += str(c.function, " gave ", result, " ", error, "\n");
        }
      }
      glDeInit();  // nothing: the context is the parent's
      if (glInit(input, 2, 2) != 0) text += "glInit succeeded\n";
      fflush(stdout);
      return text;
    });
    facts.add("pid", parent);
    facts.add("child", gpgpu_test::escaped(child));
    facts.add("parent", works());
    gpgpuDestroyKernel(kernel);
    facts.add("parent releases", told(gpgpuDeInit()));
    return 0;
  });
  const std::string pid = gpgpu_test::factValue(r.facts, "pid");
  EXPECT_EQ(r.facts, "pid=" + pid + "\nchild=\nparent=2,4,6,8\nparent releases=1 (null)\n");
  // The child's glInit() line, on the standard output the child shares.
  EXPECT_EQ(r.out, "glInit: the context belongs to the parent process (pid " + pid +
                       "), from which this process was forked; a forked child can neither use "
                       "nor release it\n");
  EXPECT_EQ(r.err, "");
}

// fork() after the context was released: the child holds nothing of the parent's. On the EGL way
// it brings up a context of its own and computes (GLVND used to lose it under GLEW's first GLX
// call in the child, and the bring-up said "Missing GL version"); on the GLUT way, whose
// connection to the X server the child shares with the parent, it is refused with the reason.
TEST(ContextFork, AForkedChildOfAProcessThatReleasedItsContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    gpgpuDeInit();
    facts.add("pid", getpid());
    const std::string child = inForkedChild([] {
      const std::string init = told(gpgpuInit(nullptr, 2, 2));
      if (init != "1 (null)") return init;
      const std::string computed = works();
      return init + " " + computed + " " + told(gpgpuDeInit());
    });
    facts.add("child", child);
    const std::string parent = told(gpgpuInit(nullptr, 2, 2));
    facts.add("parent", parent, " ", works());
    return 0;
  });
  const std::string pid = gpgpu_test::factValue(r.facts, "pid");
  const std::string child =
      gpgpu_test::contextWay() == "egl"
          ? "1 (null) 2,4,6,8 1 (null)"
          : "0 gpgpuInit: GLUT was initialised in process " + pid +
                ", from which this process was forked, and its X connection is that process's; "
                "set GPGPU_CONTEXT=egl to compute through EGL in a forked process";
  EXPECT_EQ(r.facts, "pid=" + pid + "\nchild=" + child + "\nparent=1 (null) 2,4,6,8\n");
  EXPECT_EQ(r.out + r.err, "");
}
