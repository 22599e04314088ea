// The gpgpu... context: gpgpuInit() leaves what glInit() leaves, fails with its reason and
// nothing up, can be called again after a failure and after glDeInit(), and every function
// refuses to touch the GL with no context or from another thread. Nothing is printed.
//
// This program exports its own glTexImage2D, which the library then calls in place of libGL's:
// asked to, it hands the real one a size the GL refuses, for a texture the GL does not make.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

bool refuseNextTexImage = false;

}  // namespace

extern "C" void GLAPIENTRY glTexImage2D(GLenum target, GLint level, GLint internalFormat,
                                        GLsizei width, GLsizei height, GLint border, GLenum format,
                                        GLenum type, const void* pixels) {
  if (refuseNextTexImage) {
    refuseNextTexImage = false;
    width = -1;  // GL_INVALID_VALUE, recorded by the real GL
  }
  FORWARD(glTexImage2D, target, level, internalFormat, width, height, border, format, type, pixels);
}

namespace {

// What a bring-up leaves, as lines: the state glInit()'s interface relies on.
std::string bringUpState() {
  std::ostringstream text;
  GLint viewport[4];
  glGetIntegerv(GL_VIEWPORT, viewport);
  GLint attachment = -1;
  glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                        GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attachment);
  text << "framebuffer bound=" << (gpgpu_test::integer(GL_FRAMEBUFFER_BINDING) != 0)
       << " attachment=" << attachment << "\nviewport=" << viewport[0] << ',' << viewport[1] << ','
       << viewport[2] << ',' << viewport[3] << "\nmode=" << std::hex
       << gpgpu_test::integer(GL_MATRIX_MODE) << std::dec
       << "\nprojection=" << gpgpu_test::matrix(GL_PROJECTION_MATRIX)
       << "\nmodelview=" << gpgpu_test::matrix(GL_MODELVIEW_MATRIX)
       << "\nunit=" << gpgpu_test::integer(GL_ACTIVE_TEXTURE) - GL_TEXTURE0 << "\nyTexID bound="
       << (yTexID != 0 && gpgpu_test::integer(GL_TEXTURE_BINDING_2D) == static_cast<GLint>(yTexID))
       << "\ntexture=" << gpgpu_test::floatTextureSettings();
  GLint mode = 0;
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &mode);
  text << "\nenv=" << std::hex << mode << std::dec << "\nerror=" << glGetError();
  return text.str();
}

// What the input texture holds, read by the other interface's readback.
bool inputHolds(const std::vector<float>& expected) {
  std::vector<float> texels(expected.size(), 7.0f);
  glBindTexture(GL_TEXTURE_2D, yTexID);
  transferFromTexture(texels.data());
  return gpgpu_test::sameBits(texels.data(), expected.data(), expected.size());
}

// One small kernel run, to show that a context works: 2 x the input texture.
std::string works() {
  GLuint in = 0, out = 0;
  const float one[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  gpgpuKernel* kernel = gpgpuCreateKernel(
      "uniform sampler2D x; void main() { gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }");
  float result[4] = {};
  const int ok = gpgpuCreateTexture(1, 1, &in) && gpgpuCreateTexture(1, 1, &out) &&
                 gpgpuUpload(in, 0, 0, 1, 1, one, 4) && gpgpuSetTexture(kernel, "x", in) &&
                 gpgpuRun(kernel, &out, 1) && gpgpuDownload(out, 0, 0, 1, 1, result, 4);
  gpgpuDestroyKernel(kernel);
  gpgpuDeleteTexture(in);
  gpgpuDeleteTexture(out);
  return ok ? str(result[0], ",", result[1], ",", result[2], ",", result[3]) : lastError();
}

}  // namespace

// The same state as glInit() leaves, read the same way, and the host's floats in the input
// texture; with no floats, zeros.
TEST(KernelContext, InitLeavesWhatGlInitLeaves) {
  const std::vector<float> input = gpgpu_test::distinctTexels(5, 3, 7);
  const ChildResult byGlInit = runInChild([&](Facts& facts) {
    glInit(const_cast<float*>(input.data()), 5, 3);
    facts.add("state", gpgpu_test::escaped(bringUpState()));
    facts.add("input", inputHolds(input));
    return 0;
  });
  const ChildResult byGpgpuInit = runInChild([&](Facts& facts) {
    facts.add("init", told(gpgpuInit(input.data(), 5, 3)));
    facts.add("state", gpgpu_test::escaped(bringUpState()));
    facts.add("input", inputHolds(input));
    return 0;
  });
  const ChildResult zeroFilled = runInChild([&](Facts& facts) {
    gpgpuInit(nullptr, 5, 3);
    facts.add("input", inputHolds(std::vector<float>(input.size(), 0.0f)));
    facts.add("works", works());
    return 0;
  });
  EXPECT_EQ(byGpgpuInit.facts, "init=1 (null)\n" + byGlInit.facts);
  EXPECT_EQ(gpgpu_test::factValue(byGlInit.facts, "input"), "1");
  EXPECT_EQ(zeroFilled.facts, "input=1\nworks=2,4,6,8\n");
  EXPECT_EQ(byGpgpuInit.out + byGpgpuInit.err + zeroFilled.out + zeroFilled.err, "");
}

// A context for a host that makes its own textures: no input texture (no texture name in use at
// all) and a 1 x 1 domain, in which transfers and runs work as after gpgpuInit(); it is released
// and refused as any other, and gpgpuInit() follows it. Catches a bring-up that still makes the
// domain texture, or a layer that relies on one.
TEST(KernelContext, InitContextAllocatesNoDomain) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("init", told(gpgpuInitContext()));
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    facts.add("yTexID", yTexID, " texture 1 in use=", static_cast<int>(glIsTexture(1)),
              " viewport=", viewport[2], "x", viewport[3]);
    facts.add("works", works());
    facts.add("again", told(gpgpuInitContext()));
    facts.add("deinit", told(gpgpuDeInit()));
    static const float input[4 * 2 * 2] = {};
    const std::string then = told(gpgpuInit(input, 2, 2));
    facts.add("then", then, " yTexID set=", yTexID != 0);
    facts.add("deinit", told(gpgpuDeInit()));
    return 0;
  });
  EXPECT_EQ(r.facts,
            "init=1 (null)\nyTexID=0 texture 1 in use=0 viewport=1x1\nworks=2,4,6,8\n"
            "again=0 gpgpuInitContext: a context is up already; glDeInit() or gpgpuDeInit() "
            "releases it before another bring-up\ndeinit=1 (null)\nthen=1 (null) yTexID set=1\n"
            "deinit=1 (null)\n");
  EXPECT_EQ(r.out + r.err, "");
}

namespace {

// A bring-up that fails, and the settings that make it: an environment variable set (or unset
// with a null value) for the attempt only.
struct FailedInit {
  const char* what;
  const char* way;  // the way the case is for; null for both
  const char* variable;
  const char* value;
  int width, height;
  bool refuseTexture;
  const char* reason;  // the start of gpgpuError()'s line
};

const FailedInit failedInits[] = {
    {"width 0", nullptr, nullptr, nullptr, 0, 4, false, "gpgpuInit: width 0 is below 1"},
    {"height -2", nullptr, nullptr, nullptr, 4, -2, false, "gpgpuInit: height -2 is below 1"},
    {"too wide", nullptr, nullptr, nullptr, 1 << 20, 1, false,
     "gpgpuInit: width 1048576 is beyond this GL's GL_MAX_TEXTURE_SIZE, "},
    {"too high", nullptr, nullptr, nullptr, 1, 1 << 20, false,
     "gpgpuInit: height 1048576 is beyond this GL's GL_MAX_TEXTURE_SIZE, "},
    {"unknown way", nullptr, "GPGPU_CONTEXT", "bogus", 4, 4, false,
     "gpgpuInit: GPGPU_CONTEXT=bogus: unknown way of getting a context; use glut, egl or auto"},
    {"bad debug setting", nullptr, "GPGPU_DEBUG", "yes", 4, 4, false,
     "gpgpuInit: GPGPU_DEBUG=yes: not understood; use 1 (GL debug messages), 2 (notifications "
     "too), or 0 or nothing (none)"},
    {"texture not made", nullptr, nullptr, nullptr, 4, 4, true,
     "gpgpuInit: the GL did not allocate the 4 x 4 input texture: GL_INVALID_VALUE"},
    {"no such device", "egl", "GPGPU_DEVICE", "99", 4, 4, false,
     "gpgpuInit: GPGPU_DEVICE=\"99\": no such EGL device; use 0 to "},
    {"no display", "glut", "DISPLAY", ":99", 4, 4, false,
     "gpgpuInit: cannot open X display \":99\"; "},
};

}  // namespace

// Each failure: 0, its reason, nothing up (no context held, yTexID 0, every function refusing for
// want of a context), nothing printed; and then a bring-up with good settings works in the same
// process.
TEST(KernelContext, AFailedInitLeavesNothingUpAndCanBeRetried) {
  const std::string way = gpgpu_test::contextWay();
  for (const FailedInit& c : failedInits) {
    if (c.way != nullptr && way != c.way) continue;
    SCOPED_TRACE(c.what);
    const ChildResult r = runInChild([&](Facts& facts) {
      const char* before = c.variable != nullptr ? getenv(c.variable) : nullptr;
      const std::string saved = before != nullptr ? before : "";
      if (c.variable != nullptr) setenv(c.variable, c.value, 1);
      refuseNextTexImage = c.refuseTexture;
      const int result = gpgpuInit(nullptr, c.width, c.height);
      const std::string reason = lastError();
      facts.add("result", result);
      facts.add("reason",
                reason.compare(0, strlen(c.reason), c.reason) == 0 ? "as expected" : reason);
      facts.add("held", gpgpu_test::contextHeld(), " yTexID=", yTexID);
      GLuint texture = 0;
      facts.add("then", told(gpgpuCreateTexture(1, 1, &texture)));
      if (c.variable != nullptr) {
        if (before != nullptr)
          setenv(c.variable, saved.c_str(), 1);
        else
          unsetenv(c.variable);
      }
      const std::string retry = told(gpgpuInit(nullptr, 3, 2));
      facts.add("retry", retry, " ", works());
      const std::string deinit = told(gpgpuDeInit());
      facts.add("deinit", deinit, " held=", gpgpu_test::contextHeld());
      return 0;
    });
    EXPECT_EQ(r.facts,
              "result=0\nreason=as expected\nheld=0 yTexID=0\n"
              "then=0 gpgpuCreateTexture: no context is up; gpgpuInit() or glInit() brings one up\n"
              "retry=1 (null) 2,4,6,8\ndeinit=1 (null) held=0\n");
    EXPECT_EQ(r.out + r.err, "");
  }
}

// Bring-ups and releases in sequence, by either interface: each context works, and what was
// made in the one before (a kernel) is refused in the next, or only freed.
TEST(KernelContext, InitAndDeInitCycleWithEitherInterface) {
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

namespace {

// Every function but gpgpuError(), each with arguments that would be good in a context, and the
// line it gives.
std::vector<std::string> everyCall(gpgpuKernel* kernel, GLuint texture) {
  float texels[4] = {};
  int w = 0, h = 0;
  GLuint made = 0;
  const float a = 1.0f;
  const int n = 1;
  std::vector<std::string> lines;
  lines.push_back(told(gpgpuCreateTexture(1, 1, &made)));
  lines.push_back(told(gpgpuDeleteTexture(texture)));
  lines.push_back(told(gpgpuSetSampling(texture, GL_NEAREST, GL_REPEAT)));
  lines.push_back(told(gpgpuTextureSize(texture, &w, &h)));
  lines.push_back(told(gpgpuUpload(texture, 0, 0, 1, 1, texels, 4)));
  lines.push_back(told(gpgpuDownload(texture, 0, 0, 1, 1, texels, 4)));
  lines.push_back(told(gpgpuCreateKernel("void main() { gl_FragColor = vec4(1.0); }")));
  lines.push_back(told(gpgpuSetTexture(kernel, "x", texture)));
  lines.push_back(told(gpgpuSetFloats(kernel, "a", 1, &a)));
  lines.push_back(told(gpgpuSetInts(kernel, "n", 1, &n)));
  GLenum type = 0;
  lines.push_back(told(gpgpuUniformType(kernel, "n", &type, nullptr)));
  lines.push_back(told(gpgpuRun(kernel, &texture, 1)));
  lines.push_back(told(gpgpuTimeRuns(kernel, 1)));
  lines.push_back(told(gpgpuRunSeconds(kernel)));
  lines.push_back(told(gpgpuDeInit()));
  return lines;
}

const char* const everyFunction[] = {"gpgpuCreateTexture", "gpgpuDeleteTexture", "gpgpuSetSampling",
                                     "gpgpuTextureSize",   "gpgpuUpload",        "gpgpuDownload",
                                     "gpgpuCreateKernel",  "gpgpuSetTexture",    "gpgpuSetFloats",
                                     "gpgpuSetInts",       "gpgpuUniformType",   "gpgpuRun",
                                     "gpgpuTimeRuns",      "gpgpuRunSeconds",    "gpgpuDeInit"};

std::string refusals(const std::vector<std::string>& lines, const std::string& why) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string expected = std::string(everyFunction[i]) + ": " + why;
    const bool failed = lines[i].compare(0, 2, "0 ") == 0 || lines[i].compare(0, 3, "-1 ") == 0;
    text += failed && lines[i].substr(lines[i].find(' ') + 1) == expected ? "" : lines[i] + "\n";
  }
  return text;
}

const char noContext[] = "no context is up; gpgpuInit() or glInit() brings one up";
const char otherThread[] =
    "called on a thread other than the one that brought the context up, where the context is not "
    "current";

}  // namespace

// Before any bring-up and after the release, every function refuses, and makes no GL call: there
// is no context for one (a call would crash, or touch a context that is not there).
TEST(KernelContext, EveryFunctionRefusesWithNoContext) {
  const ChildResult r = runInChild([](Facts& facts) {
    facts.add("error before any call", gpgpuError() == nullptr);
    facts.add("before", refusals(everyCall(nullptr, 1), noContext));
    gpgpuInit(nullptr, 2, 2);
    gpgpuKernel* kernel = gpgpuCreateKernel(
        "uniform sampler2D x; uniform float a; uniform int n;"
        "void main() { gl_FragColor = texture2D(x, vec2(0.5)) * a + float(n); }");
    GLuint texture = 0;
    gpgpuCreateTexture(1, 1, &texture);
    glDeInit();
    std::vector<std::string> lines = everyCall(kernel, texture);
    gpgpuDestroyKernel(kernel);
    facts.add("after", refusals(lines, noContext));
    return 0;
  });
  EXPECT_EQ(r.facts, "error before any call=1\nbefore=\nafter=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// From a second thread every function refuses, a bring-up included; the error is that thread's
// own, and the context stays up and working on its own thread.
TEST(KernelContext, EveryFunctionRefusesFromAnotherThread) {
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
  EXPECT_EQ(r.facts,
            "main thread's error=(null)\nfrom the thread=\n"
            "init from the thread=0 gpgpuInit: a context is up already; glDeInit() or "
            "gpgpuDeInit() releases it before another bring-up\n"
            "destroy from the thread=gpgpuDestroyKernel: " +
                std::string(otherThread) +
                "\n"
                "still up=1 2,4,6,8\n");
  EXPECT_EQ(r.out + r.err, "");
}

// With GPGPU_DEBUG=1 the GL's own messages still go to standard error, as the user asked; the
// gpgpu... functions add nothing of their own to either stream, their failures included.
TEST(KernelContext, DebugOutputIsTheOnlyTextAndOnlyOnRequest) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GPGPU_DEBUG", "1", 1);
    facts.add("init", told(gpgpuInit(nullptr, 2, 2)));
    GLuint texture = 0;
    facts.add("refused", gpgpuCreateTexture(0, 1, &texture),
              gpgpuUpload(7, 0, 0, 1, 1, nullptr, 4));
    glEnable(0xFFFF);  // the host's own bad call, which the GL reports
    glGetError();
    return 0;
  });
  EXPECT_EQ(r.facts, "init=1 (null)\nrefused=00\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.compare(0, 25, "GL debug: API ERROR HIGH "), 0) << r.err;
  EXPECT_NE(r.err.find("GL_INVALID_ENUM in glEnable(0xffff)\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
