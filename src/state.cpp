// The reporting seam, the last error and the context's owner; see state.h.

#include "state.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Whether report() lines go to the last error on this thread (gpgpuInit() is running on it).
thread_local bool reportingToError = false;

// The last error and whether it is set. The string keeps its capacity when cleared, so a call
// that succeeds after one that failed allocates nothing.
thread_local std::string errorText;
thread_local bool errorSet = false;

// Each claim and each release moves the generation on; the thread that claimed the context keeps
// the generation it made. thread_local storage belongs to one thread for its life, so a new thread
// never inherits it, even where it gets the old one's id. Written only with the lifecycle lock
// held, read by any thread without it.
std::atomic<unsigned> generation{0};
std::atomic<bool> up{false};
std::atomic<bool> held{false};
thread_local unsigned ownedGeneration = 0;

// The lock of LifecycleLock (see state.h).
std::mutex lifecycle;

// This process's id and that of the process that claimed what the library holds. A forked child
// keeps the parent's thread-local storage, so the generation alone would let its copy of the
// owning thread through to a context that is not current in the child: its GL calls would wait
// for driver threads that exist only in the parent.
std::atomic<int> thisProcess{static_cast<int>(getpid())};
std::atomic<int> holderProcess{0};

// fork() with the lock held by another thread would leave it locked for ever in the child, where
// that thread does not exist: the fork waits for a bring-up or release under way to end.
void lockForFork() { lifecycle.lock(); }
void unlockInParent() { lifecycle.unlock(); }
void unlockInChild() {
  thisProcess = static_cast<int>(getpid());
  lifecycle.unlock();
}
[[maybe_unused]] const int forkHandlers = pthread_atfork(lockForFork, unlockInParent, unlockInChild);

void setError(const char* format, va_list arguments) {
  va_list measure;
  va_copy(measure, arguments);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) {
    errorText = "the error message could not be formatted";
  } else {
    errorText.resize(static_cast<size_t>(length));
    vsnprintf(&errorText[0], static_cast<size_t>(length) + 1, format, arguments);
  }
  errorSet = true;
}

}  // namespace

void gpgpu::report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (reportingToError) {
    if (!errorSet) setError(format, arguments);
  } else {
    vfprintf(stdout, format, arguments);
    fputc('\n', stdout);
    fflush(stdout);
  }
  va_end(arguments);
}

gpgpu::ReportToError::ReportToError() : previous_(reportingToError) { reportingToError = true; }

gpgpu::ReportToError::~ReportToError() { reportingToError = previous_; }

bool gpgpu::fail(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  setError(format, arguments);
  va_end(arguments);
  return false;
}

bool gpgpu::failVerbatim(const char* text) {
  errorText = text;
  errorSet = true;
  return false;
}

void gpgpu::clearError() { errorSet = false; }

const char* gpgpu::lastError() { return errorSet ? errorText.c_str() : nullptr; }

gpgpu::LifecycleLock::LifecycleLock() { lifecycle.lock(); }

gpgpu::LifecycleLock::~LifecycleLock() { lifecycle.unlock(); }

void gpgpu::claimContext() {
  ownedGeneration = ++generation;
  holderProcess = thisProcess.load();
  held = true;
}

void gpgpu::contextUp() { up = true; }

void gpgpu::contextDown() {
  up = false;
  held = false;
  ++generation;
}

bool gpgpu::contextIsUp() { return up; }

bool gpgpu::holdsContext() {
  return held && ownedGeneration == generation && !heldByParentProcess();
}

bool gpgpu::heldByParentProcess() { return held && holderProcess != thisProcess; }

int gpgpu::processId() { return thisProcess; }

const char* gpgpu::heldByParentReason() {
  static thread_local char reason[160];
  snprintf(reason, sizeof reason, "the context belongs to the parent process (pid %d), from "
           "which this process was forked; a forked child can neither use nor release it",
           holderProcess.load());
  return reason;
}

unsigned gpgpu::contextGeneration() { return generation; }

bool gpgpu::requireContext(const char* function) {
  if (!up) {
    return fail("%s: no context is up; gpgpuInit() or glInit() brings one up", function);
  }
  if (heldByParentProcess()) return fail("%s: %s", function, heldByParentReason());
  if (ownedGeneration != generation) {
    return fail("%s: called on a thread other than the one that brought the context up, where the "
                "context is not current", function);
  }
  return true;
}
