// Contexts in sequence: glInit() after glDeInit() brings up a new context with a domain of its
// own, gpgpuInit() and glInit() cycle with each other, a context brought up again makes the
// reductions' objects of its own, twenty cycles leave nothing behind, and what the GL offers is
// read anew for each context.
//
// This program defines glGetIntegerv, which forwards to libGL's and, when a test asks, reports a
// smaller GL_MAX_TEXTURE_SIZE, as another GL would.

#include "child.h"
#include "context_host.h"
#include "gl_probe.h"
#include "interpose.h"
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
using gpgpu_test::cycle;
using gpgpu_test::expectedCycle;
using gpgpu_test::Facts;
using gpgpu_test::glAnswers;
using gpgpu_test::lastError;
using gpgpu_test::residentMiB;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;
using gpgpu_test::works;

namespace {

// The GL_MAX_TEXTURE_SIZE glGetIntegerv reports, when above 0.
GLint maxTextureSizeInstead = 0;

}  // namespace

extern "C" {

void GLAPIENTRY glGetIntegerv(GLenum name, GLint* values) {
  static const auto forward = gpgpu_test::real<decltype(&::glGetIntegerv)>("glGetIntegerv");
  forward(name, values);
  if (name == GL_MAX_TEXTURE_SIZE && maxTextureSizeInstead > 0) *values = maxTextureSizeInstead;
}

}  // extern "C"

// glInit() after glDeInit() brings up a new context, each with its own domain and texture, and
// each glDeInit() releases its own: GLUT is initialised once and makes a new window each time.
TEST(ContextSequence, ContextsComeInSequence) {
  const ChildResult r = runInChild([](Facts& facts) {
    for (int i = 0; i < 3; ++i) cycle(facts, i);
    fflush(stdout);
    exit(0);  // through exit(), so that a crash of freeglut's at exit shows
    return 0;
  });
  EXPECT_EQ(r.facts, expectedCycle(0) + expectedCycle(1) + expectedCycle(2));
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.signal, 0);
}

// Bring-ups and releases in sequence, by either interface: each context works, and what was
// made in the one before (a kernel) is refused in the next, or only freed.
TEST(ContextSequence, InitAndDeInitCycleWithEitherInterface) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuKernel* old = nullptr;
    for (int cycle = 0; cycle < 4; ++cycle) {
      static float input[4 * 3 * 2] = {};
      const int up = cycle == 2 ? glInit(input, 3, 2) : gpgpuInit(input, 3, 2);
      facts.add(str("cycle ", cycle), up, " ", works());
      if (old != nullptr) {
        GLuint out = 0;
        gpgpuCreateTexture(1, 1, &out);
        facts.add("old kernel", told(gpgpuRun(old, &out, 1)));
        gpgpuDestroyKernel(old);
      }
      old = gpgpuCreateKernel("void main() { gl_FragColor = vec4(1.0); }");
      facts.add("again", told(gpgpuInit(input, 3, 2)));
      if (cycle == 1) {
        glDeInit();
      } else {
        facts.add("deinit", told(gpgpuDeInit()));
      }
      facts.add("held", gpgpu_test::contextHeld());
    }
    gpgpuDestroyKernel(old);  // of a context released: only freed
    facts.add("destroyed", lastError());
    facts.add("deinit with none", told(gpgpuDeInit()));
    return 0;
  });
  const std::string released =
      "old kernel=0 gpgpuRun: the kernel was made in a context that has been released since; "
      "only gpgpuDestroyKernel() takes it now\n";
  const std::string again =
      "again=0 gpgpuInit: a context is up already; glDeInit() or gpgpuDeInit() releases it before "
      "another bring-up\n";
  EXPECT_EQ(r.facts, "cycle 0=1 2,4,6,8\n" + again + "deinit=1 (null)\nheld=0\n" +
                         "cycle 1=1 2,4,6,8\n" + released + again + "held=0\n" +
                         "cycle 2=1 2,4,6,8\n" + released + again + "deinit=1 (null)\nheld=0\n" +
                         "cycle 3=1 2,4,6,8\n" + released + again + "deinit=1 (null)\nheld=0\n" +
                         "destroyed=(null)\n"
                         "deinit with none=0 gpgpuDeInit: no context is up; gpgpuInit() or "
                         "glInit() brings one up\n");
  EXPECT_EQ(r.out + r.err, "");
}

// The reductions' programs and scratch textures are the context's: a context brought up after
// one that reduced makes its own, and its reductions are right, whichever interface brought
// either up.
TEST(ContextSequence, AContextBroughtUpAgainReducesWithObjectsOfItsOwn) {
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
TEST(ContextSequence, ContextsInSequenceLeaveNothingBehind) {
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

// What the GL offers is read for each context, not once: a second context whose GL has a smaller
// GL_MAX_TEXTURE_SIZE is judged by its own limit, and a third by its own again.
TEST(ContextSequence, WhatTheGlOffersIsReadForEachContext) {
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
