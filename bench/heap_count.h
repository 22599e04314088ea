// heap_count: counts the heap allocations a piece of work makes on the calling thread.
//
// heap_count.cpp defines malloc, its kin and every operator new; linked into a benchmark's
// executable, they take the place of glibc's for every library of the process (Mesa, GLUT,
// libstdc++ and libgpgpu alike) and pass on to glibc's own entry points. While counting, each
// allocation on the calling thread is counted, and counted apart when its caller (the return
// address) lies in libgpgpu.so's code. The library has no thread of its own, so whatever it
// allocates, it allocates on the caller's thread; Mesa's rasteriser threads are left out.
#ifndef GPGPU_BENCH_HEAP_COUNT_H
#define GPGPU_BENCH_HEAP_COUNT_H

#include <cstddef>

namespace heap {

struct Tally {
  unsigned long calls;        // every allocation made while counting
  unsigned long fromLibrary;  // those whose caller is code inside libgpgpu.so
  unsigned long atLeast;      // those of at least `threshold` bytes
  size_t threshold;
  size_t largest;
};

// Finds libgpgpu.so's executable code among the loaded objects, for Tally::fromLibrary; false
// when the library is not loaded. Call it once before counting.
bool findLibraryCode();

void startCounting(size_t threshold);
Tally stopCounting();

// Counts what `work` allocates on this thread, with `threshold` marking an allocation as large.
template <typename Work>
Tally count(size_t threshold, Work&& work) {
  startCounting(threshold);
  work();
  return stopCounting();
}

}  // namespace heap

#endif
