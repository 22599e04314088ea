// GL debug output under GPGPU_DEBUG: a line on standard error per GL message, naming the call and
// the reason, and nothing at all without the setting; standard output the same either way.
//
// Mesa always offers KHR_debug (MESA_EXTENSION_OVERRIDE=-GL_KHR_debug is refused with a warning),
// so a GL without debug output is made at GLEW's seam: this binary exports its own glewInit, which
// the library binds to first; it forwards to GLEW's and then takes away what the case says.

#include "child.h"
#include "gl_probe.h"
#include "interpose.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::Facts;
using gpgpu_test::runInChild;

namespace {

// The callback the library gives the GL, caught on its way through GLEW's entry point, so that a
// test can hand it messages of every kind, which the GL will not produce on demand.
GLDEBUGPROC libraryCallback = nullptr;
const void* libraryUserParam = nullptr;
PFNGLDEBUGMESSAGECALLBACKPROC realDebugMessageCallback = nullptr;

void GLAPIENTRY catchDebugMessageCallback(GLDEBUGPROC callback, const void* userParam) {
  libraryCallback = callback;
  libraryUserParam = userParam;
  realDebugMessageCallback(callback, userParam);
}

enum class GlewFault {
  none,
  noDebugOutput,         // a GL below 4.3 without the extension, as GLEW would see it
  noCallbackEntryPoint,  // the extension named, its entry point not loaded
};
GlewFault glewFault = GlewFault::none;

}  // namespace

extern "C" GLenum glewInit() {
  const GLenum status = FORWARD(glewInit);
  if (glewFault == GlewFault::noDebugOutput) {
    __GLEW_VERSION_4_3 = __GLEW_VERSION_4_4 = __GLEW_VERSION_4_5 = __GLEW_VERSION_4_6 = GL_FALSE;
    __GLEW_KHR_debug = GL_FALSE;
  }
  if (glewFault == GlewFault::noCallbackEntryPoint) __glewDebugMessageCallback = nullptr;
  if (__glewDebugMessageCallback != nullptr) {
    realDebugMessageCallback = __glewDebugMessageCallback;
    __glewDebugMessageCallback = catchDebugMessageCallback;
  }
  return status;
}

namespace {

constexpr int side = 4;

// GPGPU_DEBUG as the case gives it (nullptr: unset), then glInit() on a 4 x 4 domain, the host's
// part, and glDeInit().
ChildResult runWithSetting(const char* setting, const std::function<void(Facts&)>& host) {
  return runInChild([&](Facts& facts) {
    if (setting != nullptr) {
      setenv("GPGPU_DEBUG", setting, 1);
    } else {
      unsetenv("GPGPU_DEBUG");
    }
    static float input[4 * side * side] = {};
    facts.add("glInit", glInit(input, side, side));
    host(facts);
    glDeInit();
    return 0;
  });
}

// A float texture on the library's framebuffer, so that a draw has somewhere to go and fails only
// for the reason a case gives it.
GLuint attachedTexture() {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  setupTexture(texture, side, side);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, texture, 0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  return texture;
}

// The line the library writes for one of the GL's own error messages, its id hidden as below.
std::string errorLine(const std::string& message) {
  return "GL debug: API ERROR HIGH <id>: " + message + "\n";
}

// Standard error with the id of every debug line written as <id>: the GL's own messages get ids
// that are Mesa's to choose. The id is the fourth word after "GL debug: ", up to its colon.
std::string idsHidden(const std::string& err) {
  std::istringstream lines(err);
  std::string hidden;
  const std::string prefix = "GL debug: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      size_t at = prefix.size();
      for (int word = 0; word < 3 && at != std::string::npos; ++word) {
        at = line.find(' ', at);
        if (at != std::string::npos) ++at;
      }
      const size_t colon = at != std::string::npos ? line.find(':', at) : std::string::npos;
      if (colon != std::string::npos) line.replace(at, colon - at, "<id>");
    }
    hidden += line + "\n";
  }
  return hidden;
}

bool debugOutputState(GLenum capability) { return glIsEnabled(capability) == GL_TRUE; }

bool callbackInstalled() {
  void* callback = nullptr;
  glGetPointerv(GL_DEBUG_CALLBACK_FUNCTION, &callback);
  return callback != nullptr;
}

}  // namespace

// Each kind of mistake a host makes gets a line naming the error and the call, at the call; without
// the setting nothing reaches standard error; the host's own reports on standard output are the
// same either way. In a compatibility profile a draw with no program is legal fixed-function work,
// so the draws here go wrong by their mode or their program instead.
TEST(DebugOutput, EachGLErrorGetsALineNamingItOnlyWhenAskedFor) {
  const struct {
    const char* mistake;
    std::function<void()> make;
    std::string line;  // the whole of standard error under GPGPU_DEBUG=1
  } cases[] = {
      {"a bad enum", [] { glEnable(0xFFFF); }, errorLine("GL_INVALID_ENUM in glEnable(0xffff)")},
      {"a draw with a bad mode",
       [] {
         attachedTexture();
         glDrawArrays(0x77, 0, 3);
       },
       errorLine("GL_INVALID_ENUM in glDrawArrays")},
      {"a shader used as a program",
       [] { glUseProgram(glCreateShader(GL_FRAGMENT_SHADER)); },
       errorLine("GL_INVALID_OPERATION in glUseProgram")},
      // The first program name of a context that has no other shader or program.
      {"a draw with a program that never linked",
       [] {
         attachedTexture();
         glUseProgram(glCreateProgram());
         glDrawArrays(GL_TRIANGLES, 0, 3);
       },
       errorLine("GL_INVALID_OPERATION in glUseProgram(program 1 not linked)")},
      {"an upload larger than the texture",
       [] {
         static const std::vector<float> texels = gpgpu_test::pattern(2 * side, 2 * side);
         GLuint texture = 0;
         glGenTextures(1, &texture);
         setupTexture(texture, side, side);
         transferToTexture(texels.data(), 2 * side, 2 * side, texture);
       },
       errorLine("GL_INVALID_VALUE in glTexSubImage2D(xoffset 0 + width 8 > 4)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mistake);
    const auto host = [&](Facts&) {
      c.make();
      checkGLErrors(c.mistake);
    };
    const ChildResult quiet = runWithSetting(nullptr, host);
    const ChildResult told = runWithSetting("1", host);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(idsHidden(told.err), c.line);
    EXPECT_NE(quiet.out, "");  // the mistake is real: checkGLErrors() saw it
    EXPECT_EQ(told.out, quiet.out);
    EXPECT_EQ(told.exitStatus, 0);
    EXPECT_EQ(quiet.exitStatus, 0);
  }
}

// Debug output starts before glInit() does its own GL work, so a bad domain is explained by the
// GL before the library's fatal line, and still ends the process as without the setting.
TEST(DebugOutput, ABadDomainIsExplainedBeforeTheFatalLine) {
  const ChildResult r = runInChild([](Facts&) {
    setenv("GPGPU_DEBUG", "1", 1);
    static float input[4 * side] = {};
    glInit(input, -1, side);
    return 0;
  });
  EXPECT_EQ(idsHidden(r.err), errorLine("GL_INVALID_VALUE in glViewport(0, 0, -1, 4)") +
                                 errorLine("GL_INVALID_VALUE in glTexImage2D(width, height or depth < 0)") +
                                 "glTexImage2D failed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exitStatus, 253);
}

// The message goes out as bytes, by the length the GL gives: printf directives stay characters, a
// length shorter than the text is honoured, a line end inside stays; only line ends at the very
// end go, so that each message ends its line once.
TEST(DebugOutput, MessageTextReachesStandardErrorByteForByte) {
  const struct {
    const char* text;
    GLsizei length;  // as given to glDebugMessageInsert; -1: up to the terminating zero
    const char* written;
  } cases[] = {
      {"%s%n%d %% 100%", -1, "%s%n%d %% 100%"},
      {"%x%p\ttab and \\backslash", -1, "%x%p\ttab and \\backslash"},
      {"kept|cut %n", 4, "kept"},
      {"two lines\nin one message", -1, "two lines\nin one message"},
      {"ends in line ends\n\n", -1, "ends in line ends"},
  };
  const ChildResult r = runWithSetting("1", [&](Facts&) {
    GLuint id = 40;
    for (const auto& c : cases) {
      glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, id++,
                           GL_DEBUG_SEVERITY_HIGH, c.length, c.text);
    }
  });
  std::string expected;
  int id = 40;
  for (const auto& c : cases) {
    expected += "GL debug: APPLICATION MARKER HIGH " + std::to_string(id++) + ": " + c.written + "\n";
  }
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.out, "");
}

// Every source, type and severity a host can make the GL report is spelled as its word, with the
// id in decimal. Notifications (the push and pop of a debug group are notifications too) come
// only with GPGPU_DEBUG=2.
TEST(DebugOutput, SourcesTypesAndSeveritiesAreWordsAndNotificationsComeOnlyWithTwo) {
  const struct {
    GLenum source, type, severity;
    const char* words;
  } inserted[] = {
      {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH,
       "APPLICATION ERROR HIGH"},
      {GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, GL_DEBUG_SEVERITY_MEDIUM,
       "THIRD_PARTY DEPRECATED_BEHAVIOR MEDIUM"},
      {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR, GL_DEBUG_SEVERITY_LOW,
       "APPLICATION UNDEFINED_BEHAVIOR LOW"},
      {GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_PORTABILITY, GL_DEBUG_SEVERITY_NOTIFICATION,
       "THIRD_PARTY PORTABILITY NOTIFICATION"},
      {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_PERFORMANCE, GL_DEBUG_SEVERITY_HIGH,
       "APPLICATION PERFORMANCE HIGH"},
      {GL_DEBUG_SOURCE_THIRD_PARTY, GL_DEBUG_TYPE_MARKER, GL_DEBUG_SEVERITY_LOW,
       "THIRD_PARTY MARKER LOW"},
      {GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_OTHER, GL_DEBUG_SEVERITY_NOTIFICATION,
       "APPLICATION OTHER NOTIFICATION"},
  };
  const struct {
    const char* setting;
    bool notifications;
  } settings[] = {{"1", false}, {"2", true}};
  for (const auto& s : settings) {
    SCOPED_TRACE(std::string("GPGPU_DEBUG=") + s.setting);
    const ChildResult r = runWithSetting(s.setting, [&](Facts&) {
      GLuint id = 1000;
      for (const auto& m : inserted) {
        glDebugMessageInsert(m.source, m.type, id++, m.severity, -1, "inserted");
      }
      glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 4294967295u, -1, "group");
      glPopDebugGroup();
    });
    std::string expected;
    unsigned id = 1000;
    for (const auto& m : inserted) {
      if (s.notifications || m.severity != GL_DEBUG_SEVERITY_NOTIFICATION) {
        expected += "GL debug: " + std::string(m.words) + " " + std::to_string(id) + ": inserted\n";
      }
      ++id;
    }
    if (s.notifications) {
      expected += "GL debug: APPLICATION PUSH_GROUP NOTIFICATION 4294967295: group\n"
                  "GL debug: APPLICATION POP_GROUP NOTIFICATION 4294967295: group\n";
    }
    EXPECT_EQ(r.err, expected);
  }
}

// Every value of each of the three enums has its own word, in its own place on the line, and a
// value no table knows is written as its code. The library's callback is handed each one directly.
TEST(DebugOutput, EveryEnumValueHasItsOwnWord) {
  constexpr GLenum unknown = 0x1234;
  const struct {
    GLenum value;
    const char* word;
  } sources[] = {{GL_DEBUG_SOURCE_API, "API"},
                 {GL_DEBUG_SOURCE_WINDOW_SYSTEM, "WINDOW_SYSTEM"},
                 {GL_DEBUG_SOURCE_SHADER_COMPILER, "SHADER_COMPILER"},
                 {GL_DEBUG_SOURCE_THIRD_PARTY, "THIRD_PARTY"},
                 {GL_DEBUG_SOURCE_APPLICATION, "APPLICATION"},
                 {GL_DEBUG_SOURCE_OTHER, "OTHER"},
                 {unknown, "0x1234"}},
    types[] = {{GL_DEBUG_TYPE_ERROR, "ERROR"},
               {GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, "DEPRECATED_BEHAVIOR"},
               {GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR, "UNDEFINED_BEHAVIOR"},
               {GL_DEBUG_TYPE_PORTABILITY, "PORTABILITY"},
               {GL_DEBUG_TYPE_PERFORMANCE, "PERFORMANCE"},
               {GL_DEBUG_TYPE_MARKER, "MARKER"},
               {GL_DEBUG_TYPE_PUSH_GROUP, "PUSH_GROUP"},
               {GL_DEBUG_TYPE_POP_GROUP, "POP_GROUP"},
               {GL_DEBUG_TYPE_OTHER, "OTHER"},
               {unknown, "0x1234"}},
    severities[] = {{GL_DEBUG_SEVERITY_HIGH, "HIGH"},
                    {GL_DEBUG_SEVERITY_MEDIUM, "MEDIUM"},
                    {GL_DEBUG_SEVERITY_LOW, "LOW"},
                    {GL_DEBUG_SEVERITY_NOTIFICATION, "NOTIFICATION"},
                    {unknown, "0x1234"}};
  const ChildResult r = runWithSetting("1", [&](Facts& facts) {
    facts.add("caught", libraryCallback != nullptr);
    if (libraryCallback == nullptr) return;
    const char message[] = "sent";
    for (const auto& source : sources) {
      libraryCallback(source.value, GL_DEBUG_TYPE_OTHER, 1, GL_DEBUG_SEVERITY_LOW, 4, message,
                      libraryUserParam);
    }
    for (const auto& type : types) {
      libraryCallback(GL_DEBUG_SOURCE_API, type.value, 2, GL_DEBUG_SEVERITY_LOW, 4, message,
                      libraryUserParam);
    }
    for (const auto& severity : severities) {
      libraryCallback(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_OTHER, 3, severity.value, 4, message,
                      libraryUserParam);
    }
  });
  std::string expected;
  for (const auto& source : sources)
    expected += "GL debug: " + std::string(source.word) + " OTHER LOW 1: sent\n";
  for (const auto& type : types) expected += "GL debug: API " + std::string(type.word) + " LOW 2: sent\n";
  for (const auto& severity : severities)
    expected += "GL debug: API OTHER " + std::string(severity.word) + " 3: sent\n";
  EXPECT_EQ(r.facts, "glInit=1\ncaught=1\n");
  EXPECT_EQ(r.err, expected);
}

// Only unset, empty, 0, 1 and 2 are understood, exactly as written; anything else is told in one
// line, verbatim, and glInit() goes on without debug output, as with 0.
TEST(DebugOutput, SettingsAndWhatEachGives) {
  const std::string notUnderstood =
      ": not understood; use 1 (GL debug messages), 2 (notifications too), or 0 or nothing (none); "
      "going on without debug output\n";
  const struct {
    const char* setting;  // nullptr: unset
    bool debugOutput;
    std::string err;
  } cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {"0", false, ""},
      {"1", true, ""},
      {"2", true, ""},
      {"3", false, "GPGPU_DEBUG=3" + notUnderstood},
      {"yes", false, "GPGPU_DEBUG=yes" + notUnderstood},
      {"01", false, "GPGPU_DEBUG=01" + notUnderstood},
      {" 1", false, "GPGPU_DEBUG= 1" + notUnderstood},
      {"1 ", false, "GPGPU_DEBUG=1 " + notUnderstood},
      {"-1", false, "GPGPU_DEBUG=-1" + notUnderstood},
      {"%s%n", false, "GPGPU_DEBUG=%s%n" + notUnderstood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("GPGPU_DEBUG=") + (c.setting != nullptr ? c.setting : "(unset)"));
    const ChildResult r = runWithSetting(c.setting, [](Facts& facts) {
      facts.add("output", debugOutputState(GL_DEBUG_OUTPUT));
      facts.add("synchronous", debugOutputState(GL_DEBUG_OUTPUT_SYNCHRONOUS));
      facts.add("callback", callbackInstalled());
    });
    const std::string on = c.debugOutput ? "1" : "0";
    EXPECT_EQ(r.facts, "glInit=1\noutput=" + on + "\nsynchronous=" + on + "\ncallback=" + on + "\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// A GL without debug output is told once, and glInit() goes on as without the setting: no
// callback installed, errors still reported by checkGLErrors(), the input texture made. Without
// the setting nothing is said, as nothing was asked. (GL_DEBUG_OUTPUT itself says nothing here: a
// context made with the debug flag starts with it on.)
TEST(DebugOutput, AGLWithoutDebugOutputIsToldOnceAndGlInitGoesOn) {
  const std::string told =
      "GPGPU_DEBUG: this GL offers no debug output (neither GL 4.3 nor GL_KHR_debug); going on "
      "without it\n";
  const struct {
    const char* name;
    GlewFault fault;
    const char* setting;
    std::string err;
  } cases[] = {
      {"no GL 4.3, no extension", GlewFault::noDebugOutput, "1", told},
      {"no GL 4.3, no extension, notifications asked for", GlewFault::noDebugOutput, "2", told},
      {"the extension without its entry point", GlewFault::noCallbackEntryPoint, "1", told},
      {"no GL 4.3, no extension, nothing asked", GlewFault::noDebugOutput, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glewFault = c.fault;
    const ChildResult r = runWithSetting(c.setting, [](Facts& facts) {
      facts.add("callback", callbackInstalled());
      facts.add("yTexID", yTexID);
      glEnable(0xFFFF);
      checkGLErrors("still reported");
    });
    glewFault = GlewFault::none;
    EXPECT_EQ(r.facts, "glInit=1\ncallback=0\nyTexID=1\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "OpenGL ERROR: invalid enumerant(Label: still reported)\n.");
    EXPECT_EQ(r.exitStatus, 0);
  }
}

// softpipe is a GL 3.3 that offers debug output through the extension only; its EGL device is
// EGL 1.4, which refuses EGL 1.5's debug attribute.
TEST(DebugOutput, AGL33WithTheExtensionGivesTheSameLines) {
  const ChildResult r = runInChild([](Facts& facts) {
    setenv("GALLIUM_DRIVER", "softpipe", 1);
    setenv("GPGPU_DEBUG", "1", 1);
    static float input[4 * side * side] = {};
    facts.add("glInit", glInit(input, side, side));
    facts.add("4.3", static_cast<int>(GLEW_VERSION_4_3));
    facts.add("extension", static_cast<int>(GLEW_KHR_debug));
    glEnable(0xFFFF);
    glDeInit();
    return 0;
  });
  EXPECT_EQ(r.facts, "glInit=1\n4.3=0\nextension=1\n");
  EXPECT_EQ(idsHidden(r.err), errorLine("GL_INVALID_ENUM in glEnable(0xffff)"));
  EXPECT_EQ(r.out, "");
}

// On the EGL way the context really carries the debug flag, on llvmpipe (EGL 1.5) and on softpipe
// (EGL 1.4), and only when asked for.
TEST(DebugOutput, TheEglWayGivesADebugContextWhenAsked) {
  if (gpgpu_test::contextWay() != "egl") {
    GTEST_SKIP() << "freeglut passes the debug flag on only when a GL version of 3.0 or later is "
                    "asked for, which the library does not do; call_order_test pins the request";
  }
  const struct {
    const char* driver;
    const char* setting;
    int flag;
  } cases[] = {
      {"llvmpipe", nullptr, 0},
      {"llvmpipe", "1", 1},
      {"softpipe", nullptr, 0},
      {"softpipe", "1", 1},
      {"softpipe", "2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " GPGPU_DEBUG=" + (c.setting ? c.setting : "(unset)"));
    const ChildResult r = runInChild([&](Facts& facts) {
      setenv("GALLIUM_DRIVER", c.driver, 1);
      if (c.setting != nullptr) setenv("GPGPU_DEBUG", c.setting, 1);
      static float input[4 * side * side] = {};
      facts.add("glInit", glInit(input, side, side));
      facts.add("flag", (gpgpu_test::integer(GL_CONTEXT_FLAGS) & GL_CONTEXT_FLAG_DEBUG_BIT) != 0);
      glDeInit();
      return 0;
    });
    EXPECT_EQ(r.facts, "glInit=1\nflag=" + std::to_string(c.flag) + "\n");
    EXPECT_EQ(r.out + r.err, "");
  }
}
