// A host started where no X display can be opened: glInit() cannot have a window, and freeglut
// ends the process with its own message and a failing status. It must be that, an orderly exit a
// parent can read, and never a crash in the GL stack underneath.
//
// The test itself runs on a display; only the child's environment loses it.

#include "child.h"

#include <util.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

TEST(MissingDisplay, GlInitEndsWithFreeglutsMessageAndAFailingStatus) {
  const struct {
    const char* name;
    const char* display;  // nullptr: DISPLAY unset
  } cases[] = {
      {"DISPLAY unset", nullptr},
      {"DISPLAY empty", ""},
      {"DISPLAY naming a display no server offers", ":64999"},
      {"DISPLAY that is no display name", "not a display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult r = runInChild([&](Facts& facts) {
      if (c.display == nullptr) {
        unsetenv("DISPLAY");
      } else {
        setenv("DISPLAY", c.display, 1);
      }
      float input[4] = {1, 2, 3, 4};
      glInit(input, 1, 1);
      facts.add("glInitReturned", 1);  // must not be reached
      return 0;
    });
    // The library hands GLUT an empty program name, so freeglut's prefix names no program.
    EXPECT_EQ(r.err, std::string("freeglut failed to open display '") +
                         (c.display == nullptr ? "" : c.display) + "'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.facts, "");
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.exitStatus, 0);
  }
}
