// A host started with no X display. By default glInit() then gets its context through EGL and
// computes; only a host that asks for GLUT, or names a display that cannot be opened, has no
// context, and freeglut ends it with its own message and a failing status. That must be an
// orderly exit a parent can read, never a crash in the GL stack underneath, and a display the
// user named is never swapped for EGL behind their back.
//
// Each child sets the way and the display itself.

#include "child.h"

#include <util.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace

TEST(MissingDisplay, GlutWithoutADisplayEndsWithFreeglutsMessageAndAFailingStatus) {
  const struct {
    const char* name;
    Environment environment;
  } cases[] = {
      {"glut, DISPLAY unset", {"glut", nullptr}},
      {"glut, DISPLAY empty", {"glut", ""}},
      {"glut, DISPLAY naming a display no server offers", {"glut", ":64999"}},
      {"auto, DISPLAY naming a display no server offers", {"auto", ":64999"}},
      {"unset, DISPLAY naming a display no server offers", {nullptr, ":64999"}},
      {"unset, DISPLAY that is no display name", {nullptr, "not a display"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      apply(c.environment);
      float input[4] = {1, 2, 3, 4};
      glInit(input, 1, 1);
      facts.add("glInitReturned", 1);  // must not be reached
      return 0;
    });
    // The library hands GLUT an empty program name, so freeglut's prefix names no program.
    const char* display = c.environment.display;
    EXPECT_EQ(r.err, std::string("freeglut failed to open display '") +
                         (display == nullptr ? "" : display) + "'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.facts, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.exitStatus, 0);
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
