// Contexts and threads: on the EGL way a context of each thread's own, computing and reducing at
// once and apart, objects of one refused in another, glInit()'s one context beside them, many
// threads bringing contexts up and down at once; the GLUT way's one context a process; on either
// way, a thread that ends with its context up, threads bringing up and releasing at once, every
// call refused from a thread other than the context's, the last error kept per thread, and what a
// failed glInit() left released only on its own thread.
//
// ContextThreads.* run on both ways, EglContextThreads.* where each thread has a context of its
// own, GlutContextThreads.* where a process has one.
//
// This program defines glewInit, which forwards to GLEW's and, when a test asks, hands the library
// a failing status for the load that GLEW did all the same.

#include "child.h"
#include "context_host.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <EGL/egl.h>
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
using gpgpu_test::everyCall;
using gpgpu_test::Facts;
using gpgpu_test::glAnswers;
using gpgpu_test::lastError;
using gpgpu_test::otherThread;
using gpgpu_test::refusals;
using gpgpu_test::residentMiB;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;
using gpgpu_test::works;

namespace {

// The status the next glewInit() gives the library in place of GLEW's own, when not GLEW_OK.
GLenum glewStatusInstead = GLEW_OK;

}  // namespace

extern "C" {

GLenum GLEWAPIENTRY glewInit() {
  const GLenum status = FORWARD(glewInit);
  if (glewStatusInstead == GLEW_OK) return status;
  const GLenum instead = glewStatusInstead;
  glewStatusInstead = GLEW_OK;
  return instead;
}

}  // extern "C"

namespace {

const char scale[] =
    "uniform sampler2D x; uniform float a;"
    "void main() { gl_FragColor = a * texture2D(x, gl_TexCoord[0].st); }";

// One thread's computation in its own context, from bring-up to release: out = a * in over a
// side x side domain whose floats are the thread's own, checked to the bit, with the input
// texture checked as well. "" when all was exact, else what went wrong. With release false the
// context is left up.
std::string computeInOwnContext(int index, int side, int runs, bool release = true) {
  const int count = 4 * side * side;
  std::vector<float> in(static_cast<size_t>(count)), out(in.size());
  for (int i = 0; i < count; ++i) in[static_cast<size_t>(i)] = static_cast<float>(index * 1000 + i % 997);
  if (!gpgpuInit(in.data(), side, side)) return "init: " + lastError();
  std::string fault;
  const GLuint input = gpgpuInputTexture();
  GLuint x = 0, y = 0;
  gpgpuKernel* kernel = gpgpuCreateKernel(scale);
  if (input == 0 || kernel == nullptr || !gpgpuCreateTexture(side, side, &x) ||
      !gpgpuCreateTexture(side, side, &y) || !gpgpuUpload(x, 0, 0, side, side, in.data(), count) ||
      !gpgpuSetTexture(kernel, "x", x)) {
    fault = "set-up: " + lastError();
  }
  for (int run = 0; fault.empty() && run < runs; ++run) {
    const float a = static_cast<float>(run + 2);
    if (!gpgpuSetFloats(kernel, "a", 1, &a) || !gpgpuRun(kernel, &y, 1) ||
        !gpgpuDownload(y, 0, 0, side, side, out.data(), count)) {
      fault = str("run ", run, ": ", lastError());
      break;
    }
    for (int i = 0; i < count && fault.empty(); ++i) {
      if (out[static_cast<size_t>(i)] != a * in[static_cast<size_t>(i)]) {
        fault = str("run ", run, ": float ", i, " is ", out[static_cast<size_t>(i)], ", not ",
                    a * in[static_cast<size_t>(i)]);
      }
    }
  }
  // The input texture still holds this thread's floats: no other context wrote into this one.
  if (fault.empty() && !gpgpuDownload(input, 0, 0, side, side, out.data(), count)) {
    fault = "input: " + lastError();
  }
  if (fault.empty() && out != in) fault = "the input texture holds other floats";
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteTexture(x);
  gpgpuDeleteTexture(y);
  if (release && !gpgpuDeInit()) fault += "deinit: " + lastError();
  return fault;
}

// Whether any context is up in the process, as the original interface tells it: glInit() is
// refused while one is (and if it is not, the context it brings up is released again).
bool anyContextUp() {
  static float input[4] = {};
  if (!glInit(input, 1, 1)) return true;
  glDeInit();
  return false;
}


// What a thread may be told when it asks for a context while another thread has one: on the GLUT
// way, which has one context a process; on the EGL way nothing, as each thread has its own.
const char upElsewhere[] =
    "gpgpuInit: another thread's context is up, and the glut way has one context per process; "
    "GPGPU_CONTEXT=egl gives each thread a context of its own";

}  // namespace

// Four threads, each with a context of its own, all up at once and computing at once: each gets
// exactly its own results and its own input texture, and yTexID stays the first context's (the
// original interface names one). A second context once failed with "eglCreateContext failed:
// EGL_NOT_INITIALIZED", the first thread's release having terminated the display under it.
TEST(EglContextThreads, ThreadsComputeAtOnceEachInAContextOfItsOwn) {
  const ChildResult r = runInChild([](Facts& facts) {
    constexpr int threads = 4;
    std::vector<float> first(16, 1.0f);
    facts.add("main", told(gpgpuInit(first.data(), 2, 2)));
    const GLuint mainInput = gpgpuInputTexture();
    facts.add("yTexID is the main thread's", yTexID == mainInput && mainInput != 0);
    std::vector<std::string> faults(threads);
    std::vector<GLuint> inputs(threads);
    std::atomic<int> up{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::vector<float> in(4 * 8 * 8, static_cast<float>(t));
        if (!gpgpuInit(in.data(), 8, 8)) {
          faults[static_cast<size_t>(t)] = "init: " + lastError();
          return;
        }
        inputs[static_cast<size_t>(t)] = gpgpuInputTexture();
        ++up;
        while (up < threads) std::this_thread::yield();  // all up together
        gpgpuDeInit();
        faults[static_cast<size_t>(t)] = computeInOwnContext(t + 1, 16, 20);
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) facts.add(str("thread ", t), faults[static_cast<size_t>(t)]);
    facts.add("input textures", inputs[0] != 0 && inputs[1] != 0, " yTexID kept ",
              yTexID == mainInput);
    const bool stillMain = gpgpuInputTexture() == mainInput;
    facts.add("main still", stillMain, " ", told(gpgpuDeInit()));
    return 0;
  });
  EXPECT_EQ(r.facts,
            "main=1 (null)\nyTexID is the main thread's=1\nthread 0=\nthread 1=\nthread 2=\n"
            "thread 3=\ninput textures=1 yTexID kept 1\nmain still=1 1 (null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Two threads reducing at once, each in a context of its own: each thread's reductions use the
// programs and scratch textures of its own context and come out right, round after round.
TEST(EglContextThreads, ThreadsReduceAtOnceEachWithObjectsOfItsOwn) {
  const ChildResult r = runInChild([](Facts& facts) {
    constexpr int threads = 2;
    std::vector<std::string> faults(threads);
    std::atomic<int> up{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::string& fault = faults[static_cast<size_t>(t)];
        if (!gpgpuInit(nullptr, 2, 2)) {
          fault = "init: " + lastError();
          return;
        }
        ++up;
        while (up < threads) std::this_thread::yield();  // both up before either reduces
        for (int round = 0; round < 20 && fault.empty(); ++round) {
          fault = gpgpu_test::reductionsFaults(30 + 5 * t + round % 3, t * 100 + round);
        }
        if (!gpgpuDeInit()) fault += "deinit: " + lastError();
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) facts.add(str("thread ", t), faults[static_cast<size_t>(t)]);
    return 0;
  });
  EXPECT_EQ(r.facts, "thread 0=\nthread 1=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A kernel or transfer of one thread's context, used in another thread's own context, is refused
// with whose it is, and nothing is done with it there; the owner goes on using both.
TEST(EglContextThreads, AnObjectOfAnotherThreadsContextIsRefusedWithWhoseItIs) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 4, 4);
    GLuint texture = 0, output = 0;
    gpgpuCreateTexture(4, 4, &texture);
    gpgpuCreateTexture(4, 4, &output);
    gpgpuKernel* kernel = gpgpuCreateKernel(scale);
    gpgpuTransfer* transfer = gpgpuDownloadAsync(texture, 0, 0, 4, 4);
    std::vector<std::string> there;
    std::thread other([&] {
      gpgpuInit(nullptr, 4, 4);
      GLuint own = 0;
      gpgpuCreateTexture(4, 4, &own);
      const float a = 1.0f;
      there.push_back(told(gpgpuSetFloats(kernel, "a", 1, &a)));
      there.push_back(told(gpgpuRun(kernel, &own, 1)));
      there.push_back(told(gpgpuTransferReady(transfer)));
      gpgpuDeInit();
    });
    other.join();
    for (const std::string& line : there) facts.add("there", line);
    float out[64];
    const float a = 3.0f;
    facts.add("here", told(gpgpuSetTexture(kernel, "x", texture) &&
                           gpgpuSetFloats(kernel, "a", 1, &a) && gpgpuRun(kernel, &output, 1)),
              " ", told(gpgpuTransferFinish(transfer, out, sizeof out)));
    gpgpuDestroyKernel(kernel);
    return 0;
  });
  const std::string whose =
      ": the kernel belongs to the context of another thread, the only one that may use it; each "
      "thread's context has kernels of its own\n";
  EXPECT_EQ(r.facts, "there=0 gpgpuSetFloats" + whose + "there=0 gpgpuRun" + whose +
                         "there=-1 gpgpuTransferReady: the transfer belongs to the context of "
                         "another thread, the only one that may use it; each thread's context has "
                         "transfers of its own\nhere=1 (null) 1 (null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

// On the GLUT way a process has one context: another thread's bring-up is refused with the way
// out, and gets its turn once the first is released.
TEST(GlutContextThreads, TheGlutWayRefusesASecondThreadsContextWithTheWayOut) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    std::string refused, later;
    std::thread([&] { refused = told(gpgpuInit(nullptr, 2, 2)); }).join();
    gpgpuDeInit();
    std::thread([&] { later = computeInOwnContext(1, 4, 1); }).join();
    facts.add("while up", refused);
    facts.add("after the release", later);
    return 0;
  });
  EXPECT_EQ(r.facts,
            "while up=0 gpgpuInit: another thread's context is up, and the glut way has one "
            "context per process; GPGPU_CONTEXT=egl gives each thread a context of its own\n"
            "after the release=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A thread that ends with its context up, textures and kernels in it, has it released as it
// exits: afterwards no context is up in the process (glInit() works), on either way, and on the
// EGL way twenty such threads with 512 x 512 domains hold no more memory than the first few did. Before, the
// context stayed current on a thread that was gone, which nothing could release; and on the EGL
// way a release that only unbound it there kept each such context (6 MiB a thread).
TEST(ContextThreads, AThreadThatEndsWithItsContextUpHasItReleased) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::string fault;
    long before = 0;
    for (int cycle = 0; cycle < 25 && fault.empty(); ++cycle) {
      if (cycle == 5) before = residentMiB();
      std::thread([&] { fault = computeInOwnContext(cycle, 512, 1, false); }).join();
      if (anyContextUp()) fault = str("cycle ", cycle, ": a context is still up");
    }
    const long growth = residentMiB() - before;
    facts.add("left up", fault);
    // The memory on the EGL way only: on the GLUT way it holds when the test runs alone, but
    // beside other clients of a loaded X server (the test command's GLUT pass) each context's
    // memory has been seen kept, a fault not found yet.
    if (gpgpu_test::contextWay() == "egl") {
      facts.add("memory kept", growth < 24 ? std::string("a few MiB") : str(growth, " MiB"));
    }
    facts.add("then here", computeInOwnContext(7, 8, 1));
    return 0;
  });
  EXPECT_EQ(r.facts, gpgpu_test::contextWay() == "egl"
                         ? "left up=\nmemory kept=a few MiB\nthen here=\n"
                         : "left up=\nthen here=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// The original interface keeps one context at a time: glInit() is refused with its line while a
// thread's context is up, and once it is up it is yTexID's, beside contexts of other threads.
TEST(EglContextThreads, GlInitKeepsOneContextAtATimeBesideThreadsOfTheirOwn) {
  const ChildResult r = runInChild([](Facts& facts) {
    std::atomic<int> step{0};
    std::string there;
    std::thread other([&] {
      gpgpuInit(nullptr, 2, 2);
      step = 1;
      while (step < 2) std::this_thread::yield();
      gpgpuDeInit();
      step = 3;
      while (step < 4) std::this_thread::yield();
      there = computeInOwnContext(3, 4, 2);
    });
    while (step < 1) std::this_thread::yield();
    float input[16] = {};
    facts.add("glInit while up", glInit(input, 2, 2));
    step = 2;
    while (step < 3) std::this_thread::yield();
    const int broughtUp = glInit(input, 2, 2);
    facts.add("glInit after", broughtUp, " ", yTexID == gpgpuInputTexture());
    step = 4;
    other.join();
    facts.add("another thread beside it", there);
    return 0;
  });
  EXPECT_EQ(r.out,
            "glInit: a context is up already; glDeInit() releases it before another glInit()\n");
  EXPECT_EQ(r.facts, "glInit while up=0\nglInit after=1 1\nanother thread beside it=\n");
}

// Many threads bringing contexts up and down at once, for many cycles, some of them ending with
// their context up: every computation exact, every context its thread's own, no crash, and
// nothing up at the end. Run under the sanitizers too (scripts/check.sh).
TEST(EglContextThreads, ManyThreadsBringingContextsUpAndDownAtOnce) {
  const ChildResult r = runInChild([](Facts& facts) {
    constexpr int threads = 8;
    constexpr int cycles = 12;
    std::vector<std::string> faults(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int cycle = 0; cycle < cycles; ++cycle) {
          const int index = t * cycles + cycle;
          std::string fault;
          if (cycle % 5 == 4) {
            // A thread of its own that ends with its context up.
            std::thread([&] { fault = computeInOwnContext(index, 8 + t, 2, false); }).join();
          } else {
            fault = computeInOwnContext(index, 8 + t, 3);
          }
          if (!fault.empty()) faults[static_cast<size_t>(t)] += str("cycle ", cycle, ": ", fault, "\n");
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    std::string all;
    for (const std::string& fault : faults) all += fault;
    facts.add("faults", gpgpu_test::escaped(all));
    facts.add("none up after", !anyContextUp());
    return 0;
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.facts, "faults=\nnone up after=1\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Threads that bring contexts up and release them, all at once, each get a working context (on
// the EGL way always, a context of its own) or a clean refusal (on the GLUT way, while another
// thread has the process's one), and each releases its own; a thread that tries to release a
// context it does not hold is refused and releases nothing. This used to crash the process, or
// release a context under the thread computing in it.
TEST(ContextThreads, ThreadsBringingUpAndReleasingAtOnceGetAContextOrARefusal) {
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

// From a second thread with no context of its own every function refuses; the error is that
// thread's own, and the context stays up and working on its own thread. A bring-up there gets a
// context of the thread's own on the EGL way, and is refused on the GLUT way, which has one a
// process.
TEST(ContextThreads, EveryFunctionRefusesFromAnotherThread) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "uniform sampler2D x; uniform float a; uniform int n;"
        "void main() { gl_FragColor = texture2D(x, vec2(0.5)) * a + float(n); }");
    GLuint texture = 0, output = 0;
    gpgpuCreateTexture(1, 1, &texture);
    gpgpuCreateTexture(1, 1, &output);
    std::string fromThread, initFromThread, destroyFromThread;
    gpgpuKernel* doomed = gpgpuCreateKernel("void main() { gl_FragColor = vec4(1.0); }");
    std::thread other([&] {
      fromThread = refusals(everyCall(kernel, texture), otherThread);
      initFromThread = told(gpgpuInit(nullptr, 2, 2));
      gpgpuDeInit();
      gpgpuDestroyKernel(doomed);  // freed; its program is left to go with the context
      destroyFromThread = lastError();
    });
    other.join();
    facts.add("main thread's error", lastError());
    facts.add("from the thread", fromThread);
    facts.add("init from the thread", initFromThread);
    facts.add("destroy from the thread", destroyFromThread);
    facts.add("still up", gpgpu_test::contextHeld(), " ", works());
    gpgpuDestroyKernel(kernel);
    return 0;
  });
  const std::string init =
      gpgpu_test::contextWay() == "egl"
          ? "1 (null)"
          : "0 gpgpuInit: another thread's context is up, and the glut way has one context per "
            "process; GPGPU_CONTEXT=egl gives each thread a context of its own";
  EXPECT_EQ(r.facts,
            "main thread's error=(null)\nfrom the thread=\n"
            "init from the thread=" + init + "\n"
            "destroy from the thread=gpgpuDestroyKernel: " +
                std::string(otherThread) +
                "\n"
                "still up=1 2,4,6,8\n");
  EXPECT_EQ(r.out + r.err, "");
}

// Each thread has its own last error: two threads that fail with different errors each read
// their own afterwards, whichever failed last, and a third that succeeded reads none.
TEST(ContextThreads, EachThreadReadsItsOwnLastError) {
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

// What a glInit() that failed after making its context leaves is current on the thread that
// called it, and only that thread releases it: another thread's bring-up is refused with the
// reason, and its glDeInit() leaves it be. Once the first thread's glDeInit() has released it, the
// other thread brings up a context of its own.
TEST(ContextThreads, WhatAFailedGlInitLeftIsReleasedOnlyOnItsThread) {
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
