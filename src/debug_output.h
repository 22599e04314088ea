// GL debug output on request: GPGPU_DEBUG read once, and the GL's own messages (KHR_debug) written
// to standard error one line each, at the call that caused them.
#ifndef GPGPU_DEBUG_OUTPUT_H
#define GPGPU_DEBUG_OUTPUT_H

namespace gpgpu {

enum class DebugSetting {
  off,            // unset, empty, 0 or a value not understood: the library makes no debug call
  messages,       // 1: every message but notifications
  notifications,  // 2: notifications as well
};

// The setting GPGPU_DEBUG holds. A value other than unset, empty, 0, 1 or 2 is told in one line
// on standard error and counts as off: a diagnostic setting never stops a computation.
DebugSetting debugSetting();

// The setting a GPGPU_DEBUG value stands for; false, telling nothing, for one not understood.
bool parseDebugSetting(const char* value, DebugSetting* setting);

// Turns debug output on in the current context, whose entry points GLEW has loaded. Where the GL
// has none, says so in one line on standard error and leaves the context as it was.
void startDebugOutput(DebugSetting setting);

}  // namespace gpgpu

#endif
