// The reporting seam, the last error and the context's owner; see state.h.

#include "state.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Whether report() lines go to the last error on this thread (gpgpuInit() is running on it).
thread_local bool reportingToError = false;

// The last error and whether it is set. The string keeps its capacity when cleared, so a call
// that succeeds after one that failed allocates nothing.
thread_local std::string errorText;
thread_local bool errorSet = false;

// Each bring-up and each release moves the generation on; the thread that brought the context up
// keeps the generation it made. thread_local storage belongs to one thread for its life, so a new
// thread never inherits it, even where it gets the old one's id.
std::atomic<unsigned> generation{0};
std::atomic<bool> up{false};
thread_local unsigned ownedGeneration = 0;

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

void gpgpu::contextUp() {
  ownedGeneration = ++generation;
  up = true;
}

void gpgpu::contextDown() {
  up = false;
  ++generation;
}

bool gpgpu::contextIsUp() { return up; }

unsigned gpgpu::contextGeneration() { return generation; }

bool gpgpu::requireContext(const char* function) {
  if (!up) {
    return fail("%s: no context is up; gpgpuInit() or glInit() brings one up", function);
  }
  if (ownedGeneration != generation) {
    return fail("%s: called on a thread other than the one that brought the context up, where the "
                "context is not current", function);
  }
  return true;
}
