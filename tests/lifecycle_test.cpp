// The life of the context over a process: contexts in sequence that leave nothing behind, a
// bring-up that fails after making a context and releases it, threads that bring contexts up and
// release them at once, a forked child of a process with a context, what the GL offers read anew
// for each context, and the last error kept per thread.
//
// This program defines glewInit, which forwards to GLEW's and, when a test asks, hands the library
// a failing status for the load that GLEW did all the same; and glGetIntegerv, which forwards to
// libGL's and, when a test asks, reports a smaller GL_MAX_TEXTURE_SIZE, as another GL would.

#include "child.h"
#include "interpose.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

// The status the next glewInit() gives the library in place of GLEW's own, when not GLEW_OK.
GLenum glewStatusInstead = GLEW_OK;

// The GL_MAX_TEXTURE_SIZE glGetIntegerv reports, when above 0.
GLint maxTextureSizeInstead = 0;

}  // namespace

extern "C" {

GLenum GLEWAPIENTRY glewInit() {
  const GLenum status = FORWARD(glewInit);
  if (glewStatusInstead == GLEW_OK) return status;
  const GLenum instead = glewStatusInstead;
  glewStatusInstead = GLEW_OK;
  return instead;
}

void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  static const auto forward = gpgpu_test::real<decltype(&::glGetIntegerv)>("glGetIntegerv");
  forward(name, values);
  if (name == GL_MAX_TEXTURE_SIZE && maxTextureSizeInstead > 0) *values = maxTextureSizeInstead;
}

}  // extern "C"

namespace {

// One small kernel run, to show that a context works: 2 x the input.
std::string works() {
  GLuint in = 0, out = 0;
  const float one[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  gpgpuKernel* kernel = gpgpuCreateKernel(
      "uniform sampler2D x; void main() { gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }");
  float result[4] = {};
  const int ok = gpgpuCreateTexture(1, 1, &in) && gpgpuCreateTexture(1, 1, &out) &&
                 gpgpuUpload(in, 0, 0, 1, 1, one, 4) && gpgpuSetTexture(kernel, "x", in) &&
                 gpgpuRun(kernel, &out, 1) && gpgpuDownload(out, 0, 0, 1, 1, result, 4);
  const std::string why = ok ? "" : lastError();
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteTexture(in);
  gpgpuDeleteTexture(out);
  return ok ? str(result[0], ",", result[1], ",", result[2], ",", result[3]) : why;
}

// Whether any GL context is current on the calling thread: libGL answers nothing without one.
bool glAnswers() { return glGetString(GL_VERSION) != nullptr; }

// AddressSanitizer's runtime, in the sanitizer build: it holds freed blocks in a quarantine of
// its own (256 MiB by default) and hands memory back to the system lazily, so a resident set read
// there says what it keeps, not what the library does. Null in any other build.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

// The resident set of this process, in MiB.
long residentMiB() {
  if (__sanitizer_purge_allocator != nullptr) __sanitizer_purge_allocator();
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  if (statm != nullptr) fclose(statm);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

// Mesa's own line when it keeps for itself an extension it hides from the extension string.
std::string withoutMesaWarnings(const std::string& out) {
  std::istringstream lines(out);
  std::string kept;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("Warning: extension '", 0) != 0) kept += line + "\n";
  return kept;
}

}  // namespace

// The reductions' programs and scratch textures are the context's: a context brought up after
// one that reduced makes its own, and its reductions are right, whichever interface brought
// either up.
TEST(Lifecycle, AContextBroughtUpAgainReducesWithObjectsOfItsOwn) {
  const ChildResult r = runInChild([](Facts& facts) {
    for (int round = 0; round < 3; ++round) {
      float input[4] = {};
      const bool up = round == 1 ? glInit(input, 1, 1) : gpgpuInit(nullptr, 2, 2) != 0;
      gpgpu_test::pretendOldGl();
      facts.add(str("round ", round), up, " ", gpgpu_test::reductionsFaults(40 + round, round));
      if (round == 1) {
        glDeInit();
      } else {
        gpgpuDeInit();
      }
    }
    return 0;
  });
  EXPECT_EQ(r.facts, "round 0=1 \nround 1=1 \nround 2=1 \n");
  EXPECT_EQ(r.out + r.err, "");
}

// Each release really ends its context with everything in it: twenty bring-ups of a 1024 x 1024
// domain, each with a texture of that size (32 MiB of texels in all), hold no more than the first
// did, give or take the allocator. GLUT's window destruction used to be only queued, and every
// context lived on until the process ended (about 80 MiB more each cycle).
TEST(Lifecycle, ContextsInSequenceLeaveNothingBehind) {
  const ChildResult r = runInChild([](Facts& facts) {
    long afterFirst = 0;
    for (int cycle = 1; cycle <= 20; ++cycle) {
      GLuint texture = 0;
      const int up = gpgpuInit(nullptr, 1024, 1024) && gpgpuCreateTexture(1024, 1024, &texture);
      if (!up) facts.add(str("cycle ", cycle), "failed: ", lastError());
      gpgpuDeInit();
      if (glAnswers()) facts.add(str("cycle ", cycle), "a context is still current");
      if (cycle == 1) afterFirst = residentMiB();
    }
    const long growth = residentMiB() - afterFirst;
    // Generous: one context that lived on would add more than this.
    facts.add("grown within 24 MiB", growth < 24 ? "yes" : str("no, by ", growth, " MiB"));
    return 0;
  });
  EXPECT_EQ(r.facts, "grown within 24 MiB=yes\n");
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// gpgpuInit() that fails once a context is made (GLEW refusing the GL, no framebuffer objects, no
// GL 2.0 shader queries) releases it: nothing is current afterwards, and the host's next call
// finds no context that a later bring-up would hide.
TEST(Lifecycle, AnInitThatFailsAfterMakingAContextReleasesIt) {
  const struct {
    const char* what;
    const char* variable;
    const char* value;
    GLenum glewStatus;
    const char* reason;  // the start of the error
  } cases[] = {
      {"GLEW refuses the load", nullptr, nullptr, GLEW_ERROR_NO_GL_VERSION,
       "gpgpuInit: Missing GL version"},
      {"GLEW refuses GL 1.0", "MESA_GL_VERSION_OVERRIDE", "1.0", GLEW_OK,
       "gpgpuInit: GL 1.1 and up are not supported"},
      {"no framebuffer objects", "MESA_EXTENSION_OVERRIDE", "-GL_EXT_framebuffer_object", GLEW_OK,
       "gpgpuInit: GL_EXT_framebuffer_object is not supported"},
      {"no GL 2.0 shader queries", "MESA_GL_VERSION_OVERRIDE", "1.5", GLEW_OK,
       "gpgpuInit: OpenGL 2.0's shader queries are not supported (glGetShaderiv is missing; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult r = runInChild([&](Facts& facts) {
      if (c.variable != nullptr) setenv(c.variable, c.value, 1);
      glewStatusInstead = c.glewStatus;
      const int result = gpgpuInit(nullptr, 2, 2);
      const std::string reason = lastError();
      facts.add("result", result, " ",
                reason.compare(0, strlen(c.reason), c.reason) == 0 ? "as expected" : reason);
      facts.add("held", gpgpu_test::contextHeld(), " answers=", glAnswers());
      return 0;
    });
    EXPECT_EQ(r.facts, "result=0 as expected\nheld=0 answers=0\n");
    EXPECT_EQ(withoutMesaWarnings(r.out) + r.err, "");
  }
}

namespace {

// What a thread may be told when it asks for a context while another thread has one: on the GLUT
// way, which has one context a process; on the EGL way nothing, as each thread has its own.
const char upElsewhere[] =
    "gpgpuInit: another thread's context is up, and the glut way has one context per process; "
    "GPGPU_CONTEXT=egl gives each thread a context of its own";

}  // namespace

// Threads that bring contexts up and release them, all at once, each get a working context (on
// the EGL way always, a context of its own) or a clean refusal (on the GLUT way, while another
// thread has the process's one), and each releases its own; a thread that tries to release a
// context it does not hold is refused and releases nothing. This used to crash the process, or
// release a context under the thread computing in it.
TEST(Lifecycle, ThreadsBringingUpAndReleasingAtOnceGetAContextOrARefusal) {
  const ChildResult r = runInChild([](Facts& facts) {
    constexpr int threads = 4;
    // Bring-ups come one at a time, and softpipe's take ten times llvmpipe's (0.17 s each):
    // there 10 cycles of llvmpipe's 40, which its longer bring-ups make as likely to meet the
    // others. With the lifecycle lock taken out, 10 cycles on softpipe failed 15 runs of 36 and
    // 40 cycles 4 of 12; 40 on llvmpipe 3 of 6.
    const char* driver = getenv("GALLIUM_DRIVER");
    const int cycles = driver != nullptr && strcmp(driver, "softpipe") == 0 ? 10 : 40;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<int> contexts{0};
    std::vector<std::string> faults(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int cycle = 0; cycle < cycles; ++cycle) {
          if (!gpgpuInit(nullptr, 4, 4)) {
            if (lastError() != upElsewhere || gpgpu_test::contextWay() == "egl") {
              faults[t] += "refused: " + lastError() + "\n";
            }
            continue;
          }
          ++contexts;
          const std::string result = works();
          if (result != "2,4,6,8") faults[t] += "computed: " + result + "\n";
          if (!gpgpuDeInit()) faults[t] += "own context not released: " + lastError() + "\n";
        }
      });
    }
    // Tries all along to release whatever context is up, which is never its own.
    std::thread meddler([&] {
      while (!go) std::this_thread::yield();
      while (!done) {
        glDeInit();
        if (gpgpuDeInit()) faults[threads] += "released another thread's context\n";
      }
    });
    go = true;
    for (std::thread& worker : workers) worker.join();
    done = true;
    meddler.join();
    std::string all;
    for (const std::string& fault : faults) all += fault;
    facts.add("faults", gpgpu_test::escaped(all));
    facts.add("some contexts", contexts > 0);
    facts.add("none up after", gpgpuDeInit() == 0 && !glAnswers());
    return 0;
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.facts, "faults=\nsome contexts=1\nnone up after=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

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
TEST(Lifecycle, AForkedChildIsRefusedEveryCallAndTheParentGoesOn) {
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

// What the GL offers is read for each context, not once: a second context whose GL has a smaller
// GL_MAX_TEXTURE_SIZE is judged by its own limit, and a third by its own again.
TEST(Lifecycle, WhatTheGlOffersIsReadForEachContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    for (const GLint limit : {0, 64, 0}) {
      maxTextureSizeInstead = limit;
      gpgpuInit(nullptr, 2, 2);
      GLuint texture = 0;
      facts.add(str("limit ", limit), told(gpgpuCreateTexture(100, 1, &texture)));
      gpgpuDeInit();
    }
    return 0;
  });
  EXPECT_EQ(r.facts,
            "limit 0=1 (null)\n"
            "limit 64=0 gpgpuCreateTexture: width 100 is beyond this GL's GL_MAX_TEXTURE_SIZE, 64\n"
            "limit 0=1 (null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Each thread has its own last error: two threads that fail with different errors each read
// their own afterwards, whichever failed last, and a third that succeeded reads none.
TEST(Lifecycle, EachThreadReadsItsOwnLastError) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    GLuint texture = 0;
    gpgpuCreateTexture(0, 1, &texture);  // this thread's error
    std::string other;
    std::thread([&] {
      gpgpuDeInit();  // the other thread's error, set after this one's
      other = lastError();
    }).join();
    facts.add("own", lastError());
    facts.add("other", other);
    gpgpuCreateTexture(1, 1, &texture);
    facts.add("after a success", lastError());
    return 0;
  });
  EXPECT_EQ(r.facts,
            "own=gpgpuCreateTexture: width 0 is below 1\n"
            "other=gpgpuDeInit: called on a thread other than the one that brought the context up, "
            "where the context is not current\n"
            "after a success=(null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

// fork() after the context was released: the child holds nothing of the parent's. On the EGL way
// it brings up a context of its own and computes (GLVND used to lose it under GLEW's first GLX
// call in the child, and the bring-up said "Missing GL version"); on the GLUT way, whose
// connection to the X server the child shares with the parent, it is refused with the reason.
TEST(Lifecycle, AForkedChildOfAProcessThatReleasedItsContext) {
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

// What a glInit() that failed after making its context leaves is current on the thread that
// called it, and only that thread releases it: another thread's bring-up is refused with the
// reason, and its glDeInit() leaves it be. Once the first thread's glDeInit() has released it, the
// other thread brings up a context of its own.
TEST(Lifecycle, WhatAFailedGlInitLeftIsReleasedOnlyOnItsThread) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::atomic<int> step{0};
    std::string failedThread;
    std::thread first([&] {
      float input[4] = {};
      glewStatusInstead = GLEW_ERROR_NO_GL_VERSION;
      const int result = glInit(input, 1, 1);
      failedThread = str(result, " held=", gpgpu_test::contextHeld());
      step = 1;
      while (step != 2) std::this_thread::yield();
      glDeInit();
      step = 3;
    });
    while (step != 1) std::this_thread::yield();
    facts.add("failed glInit", failedThread);
    facts.add("other thread's init", told(gpgpuInit(nullptr, 2, 2)));
    glDeInit();
    facts.add("after its glDeInit", told(gpgpuInit(nullptr, 2, 2)));
    step = 2;
    while (step != 3) std::this_thread::yield();
    first.join();
    const std::string init = told(gpgpuInit(nullptr, 2, 2));
    facts.add("once released there", init, " ", works());
    return 0;
  });
  const std::string refused =
      "0 gpgpuInit: a glInit() that failed on another thread left its context current there; "
      "glDeInit() on that thread releases it";
  EXPECT_EQ(r.facts, "failed glInit=0 held=1\nother thread's init=" + refused +
                         "\nafter its glDeInit=" + refused +
                         "\nonce released there=1 (null) 2,4,6,8\n");
  EXPECT_EQ(r.out, "Missing GL version\n");
  EXPECT_EQ(r.err, "");
}
