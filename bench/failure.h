// How a benchmark ends on a failure of its own set-up or checks: the program's name, what failed
// and the library's reason, on standard error, and exit status 2, which the benchmarks keep for a
// run that measured nothing trustworthy.
#ifndef GPGPU_BENCH_FAILURE_H
#define GPGPU_BENCH_FAILURE_H

#include <gpgpu/gpgpu.h>

#include <cstdio>
#include <cstdlib>

namespace bench {

[[noreturn]] inline void fail(const char* program, const char* what) {
  std::fputs(program, stderr);
  std::fputs(": ", stderr);
  std::fputs(what, stderr);
  const char* reason = gpgpuError();
  if (reason != nullptr) {
    std::fputs(": ", stderr);
    std::fputs(reason, stderr);
  }
  std::fputc('\n', stderr);
  std::exit(2);
}

}  // namespace bench

#endif
