// GL debug output: each message the GL gives through KHR_debug (core in GL 4.3) becomes one line
// on standard error,
//
//     GL debug: <source> <type> <severity> <id>: <message>
//
// written at the moment the GL reports it. glGetError() keeps one flag and says neither which call
// failed nor why; these messages name both, and every error of a run gets its own line.
//
// Standard error, because standard output belongs to the host and to the library's own reports,
// which hosts and tests compare byte for byte.

#include "debug_output.h"

#include <GL/glew.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct EnumWord {
  GLenum value;
  const char* word;
};

constexpr EnumWord sourceWords[] = {
    {GL_DEBUG_SOURCE_API, "API"},
    {GL_DEBUG_SOURCE_WINDOW_SYSTEM, "WINDOW_SYSTEM"},
    {GL_DEBUG_SOURCE_SHADER_COMPILER, "SHADER_COMPILER"},
    {GL_DEBUG_SOURCE_THIRD_PARTY, "THIRD_PARTY"},
    {GL_DEBUG_SOURCE_APPLICATION, "APPLICATION"},
    {GL_DEBUG_SOURCE_OTHER, "OTHER"},
};

constexpr EnumWord typeWords[] = {
    {GL_DEBUG_TYPE_ERROR, "ERROR"},
    {GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR, "DEPRECATED_BEHAVIOR"},
    {GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR, "UNDEFINED_BEHAVIOR"},
    {GL_DEBUG_TYPE_PORTABILITY, "PORTABILITY"},
    {GL_DEBUG_TYPE_PERFORMANCE, "PERFORMANCE"},
    {GL_DEBUG_TYPE_MARKER, "MARKER"},
    {GL_DEBUG_TYPE_PUSH_GROUP, "PUSH_GROUP"},
    {GL_DEBUG_TYPE_POP_GROUP, "POP_GROUP"},
    {GL_DEBUG_TYPE_OTHER, "OTHER"},
};

constexpr EnumWord severityWords[] = {
    {GL_DEBUG_SEVERITY_HIGH, "HIGH"},
    {GL_DEBUG_SEVERITY_MEDIUM, "MEDIUM"},
    {GL_DEBUG_SEVERITY_LOW, "LOW"},
    {GL_DEBUG_SEVERITY_NOTIFICATION, "NOTIFICATION"},
};

// The word for value, or its code in hex for one a later GL may add, so nothing is lost.
template <size_t count>
void writeWord(const EnumWord (&words)[count], GLenum value) {
  for (const EnumWord& known : words) {
    if (known.value == value) {
      fputs(known.word, stderr);
      return;
    }
  }
  fprintf(stderr, "0x%04X", value);
}

void GLAPIENTRY writeMessage(GLenum source, GLenum type, GLuint id, GLenum severity,
                             GLsizei length, const GLchar* message, const void*) {
  // One line from one thread even when the host writes to standard error from others.
  flockfile(stderr);
  fputs("GL debug: ", stderr);
  writeWord(sourceWords, source);
  fputc(' ', stderr);
  writeWord(typeWords, type);
  fputc(' ', stderr);
  writeWord(severityWords, severity);
  fprintf(stderr, " %u: ", id);
  // The GL's text as bytes, by the length it gives (which leaves out the terminating zero); never
  // as a format, since a message may quote a host's string, '%' and all. Only line ends at the
  // very end are left out, so that each message stays one line: Mesa ends some of its own with one.
  size_t bytes = length >= 0 ? static_cast<size_t>(length) : strlen(message);
  while (bytes > 0 && message[bytes - 1] == '\n') --bytes;
  fwrite(message, 1, bytes, stderr);
  fputc('\n', stderr);
  funlockfile(stderr);
}

}  // namespace

bool gpgpu::parseDebugSetting(const char* value, DebugSetting* setting) {
  if (value == nullptr || *value == '\0' || strcmp(value, "0") == 0) {
    *setting = DebugSetting::off;
  } else if (strcmp(value, "1") == 0) {
    *setting = DebugSetting::messages;
  } else if (strcmp(value, "2") == 0) {
    *setting = DebugSetting::notifications;
  } else {
    return false;
  }
  return true;
}

gpgpu::DebugSetting gpgpu::debugSetting() {
  const char* setting = getenv("GPGPU_DEBUG");
  DebugSetting parsed = DebugSetting::off;
  if (parseDebugSetting(setting, &parsed)) return parsed;
  fputs("GPGPU_DEBUG=", stderr);
  fputs(setting, stderr);
  fputs(": not understood; use 1 (GL debug messages), 2 (notifications too), or 0 or nothing "
        "(none); going on without debug output\n",
        stderr);
  return DebugSetting::off;
}

void gpgpu::startDebugOutput(DebugSetting setting) {
  // GLEW sets the version flag from the GL's version and the extension flag from its list; either
  // brings the same entry points. The pointer is checked too, as calling a null one would crash
  // the host in the middle of a diagnostic it asked for.
  if (!(GLEW_VERSION_4_3 || GLEW_KHR_debug) || glDebugMessageCallback == nullptr) {
    fputs("GPGPU_DEBUG: this GL offers no debug output (neither GL 4.3 nor GL_KHR_debug); going "
          "on without it\n",
          stderr);
    return;
  }
  // Enabled whatever the context's flags say: KHR_debug lets any context give its messages once
  // GL_DEBUG_OUTPUT is on, and a context without the flag is what the GLUT way gets (see
  // context_glut.cpp); Mesa reports its errors there all the same.
  // Synchronous, so each message arrives inside the call that caused it, on the host's thread,
  // before that call returns: the line stands next to whatever the host printed before the call.
  glEnable(GL_DEBUG_OUTPUT);
  glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
  // The GL's default leaves low-severity messages out, and those are the warnings a host wants
  // most after its errors; so everything is switched on, and then notifications off unless asked
  // for. Off in the GL rather than dropped in the callback: the GL then need not compose text
  // nobody reads, and a host that wants them after all (or wants others off) calls
  // glDebugMessageControl itself, with the GL's own rules, on top of these calls.
  glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
  if (setting != DebugSetting::notifications) {
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DEBUG_SEVERITY_NOTIFICATION, 0, nullptr,
                          GL_FALSE);
  }
  glDebugMessageCallback(writeMessage, nullptr);
}
