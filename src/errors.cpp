// The reporting seam and the calling thread's last error, which every gpgpu... function sets on
// failure and clears on success; and the grammar of the messages that go into it.

#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Whether report() lines go to the last error on this thread (gpgpuInit() is running on it).
thread_local bool reportingToError = false;

// The last error and whether it is set. The string keeps its capacity when cleared, so a call
// that succeeds after one that failed allocates nothing.
thread_local std::string errorText;
thread_local bool errorSet = false;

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

const char* gpgpu::articleFor(const char* word) {
  return word[0] != '\0' && std::strchr("aeioAEIO", word[0]) ? "an" : "a";
}

const char* gpgpuError(void) { return gpgpu::lastError(); }
