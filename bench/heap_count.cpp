// The allocation counter of heap_count.h. Defining malloc and its kin in the executable interposes
// them for every library of the process, and glibc's own entry points still do the work. operator
// new is replaced too, so that an allocation written as `new` in the library is charged to the
// library's code and not to libstdc++'s.

#include "heap_count.h"

#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
// These are glibc's own exported allocation functions, declared by hand because its public headers
// don't offer them. Calling them instead of malloc or free keeps the replacements below from
// calling themselves.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);
}

namespace {

// Plain thread_local data in the executable needs no allocation of its own to exist, so reading
// it inside malloc is safe.
thread_local bool counting = false;
// One tally per thread, so no lock or atomic is needed, and work on other threads never shows up
// in it.
thread_local heap::Tally tally;

// Address range of libgpgpu.so's executable code, found once before counting starts.
uintptr_t libraryCodeBegin = 0;
// The end is exclusive. While both bounds are still 0, no address passes the range test and
// fromLibrary stays 0.
uintptr_t libraryCodeEnd = 0;

// Runs inside malloc, so nothing here may allocate, or it would recurse. The request is noted
// before glibc tries to meet it, so one that then fails is counted too. With a threshold of 4096,
// requests of 100, 4096 and 8192 bytes give calls 3, atLeast 2 and largest 8192.
inline void noteAllocation(size_t size, const void* caller) {
  if (!counting) return;
  const auto address = reinterpret_cast<uintptr_t>(caller);
  ++tally.calls;
  if (address >= libraryCodeBegin && address < libraryCodeEnd) ++tally.fromLibrary;
  if (size >= tally.threshold) ++tally.atLeast;
  tally.largest = std::max(tally.largest, size);
}

// A power of two shares no bit with the number below it: 24 & 23 is 16, so 24 is refused. With
// 8-byte pointers 4 is refused as well, being no multiple of 8, while 16 passes.
inline bool validAlignment(size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

}  // namespace

// Each entry point records its own return address, so that the caller is the code that asked for
// memory: noinline keeps __builtin_return_address(0) meaning exactly that.
#define COUNTED __attribute__((noinline))

extern "C" COUNTED void* malloc(size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_malloc(size);
}

extern "C" COUNTED void* calloc(size_t count, size_t size) noexcept {
  noteAllocation(count * size, __builtin_return_address(0));
  return __libc_calloc(count, size);
}

// Each call counts as one allocation of the full new size, even if the block shrinks or stays
// where it is.
extern "C" COUNTED void* realloc(void* pointer, size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_realloc(pointer, size);
}

extern "C" COUNTED void* reallocarray(void* pointer, size_t count, size_t size) noexcept {
  size_t total = 0;
  // A product that doesn't fit in size_t is refused before anything is tallied, and the caller's
  // block stays valid.
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  noteAllocation(total, __builtin_return_address(0));
  // Going through realloc above would count the request twice and record this function as its
  // caller.
  return __libc_realloc(pointer, total);
}

extern "C" COUNTED int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  // posix_memalign reports errors through its return value, and *result is written only on
  // success.
  if (!validAlignment(alignment)) return EINVAL;
  noteAllocation(size, __builtin_return_address(0));
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *result = pointer;
  return 0;
}

extern "C" COUNTED void* aligned_alloc(size_t alignment, size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_memalign(alignment, size);
}

extern "C" COUNTED void* memalign(size_t alignment, size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_memalign(alignment, size);
}

extern "C" COUNTED void* valloc(size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_valloc(size);
}

extern "C" COUNTED void* pvalloc(size_t size) noexcept {
  noteAllocation(size, __builtin_return_address(0));
  return __libc_pvalloc(size);
}

// Frees aren't tallied: the figures are allocations made, not memory held.
extern "C" void free(void* pointer) noexcept { __libc_free(pointer); }

namespace {

// The caller's address comes in as a parameter because a return address read here would lie in
// operator new, inside the executable, and never in the library.
COUNTED void* countedNew(size_t size, const void* caller) {
  noteAllocation(size, caller);
  // A zero-byte new must still yield a non-null pointer, so one byte is requested, while the tally
  // keeps the 0 asked for.
  return __libc_malloc(size == 0 ? 1 : size);
}

COUNTED void* countedAlignedNew(size_t size, std::align_val_t alignment, const void* caller) {
  noteAllocation(size, caller);
  size_t align = static_cast<size_t>(alignment);
  // Raises small alignments to pointer size, for example 4 to 8 on a 64-bit build.
  if (align < sizeof(void*)) align = sizeof(void*);
  return __libc_memalign(align, size == 0 ? 1 : size);
}

// Used by the throwing forms of new only; the nothrow forms hand the null back to their caller.
void* orThrow(void* pointer) {
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

COUNTED void* operator new(size_t size) {
  return orThrow(countedNew(size, __builtin_return_address(0)));
}
COUNTED void* operator new[](size_t size) {
  return orThrow(countedNew(size, __builtin_return_address(0)));
}
COUNTED void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return countedNew(size, __builtin_return_address(0));
}
COUNTED void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return countedNew(size, __builtin_return_address(0));
}
COUNTED void* operator new(size_t size, std::align_val_t alignment) {
  return orThrow(countedAlignedNew(size, alignment, __builtin_return_address(0)));
}
COUNTED void* operator new[](size_t size, std::align_val_t alignment) {
  return orThrow(countedAlignedNew(size, alignment, __builtin_return_address(0)));
}
COUNTED void* operator new(size_t size, std::align_val_t alignment,
                           const std::nothrow_t&) noexcept {
  return countedAlignedNew(size, alignment, __builtin_return_address(0));
}
COUNTED void* operator new[](size_t size, std::align_val_t alignment,
                             const std::nothrow_t&) noexcept {
  return countedAlignedNew(size, alignment, __builtin_return_address(0));
}
// Every form of new above takes its block from glibc's heap, so every delete can ignore size and
// alignment and end in the same call.
void operator delete(void* pointer) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { __libc_free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { __libc_free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { __libc_free(pointer); }

namespace {

// Callback for dl_iterate_phdr: returning 0 moves on to the next loaded object, 1 ends the walk.
// The name is matched as a substring, so a directory before it or a version suffix after it
// doesn't matter.
int findLibrarySegments(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libgpgpu.so") == nullptr) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    // p_vaddr is relative to the load address. A base of 0x10000 with p_vaddr 0x1000 and p_memsz
    // 0x5000 gives the range 0x11000 to 0x16000.
    const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
    // Here 0 means not set yet. Several executable segments widen one range that spans them all.
    if (libraryCodeBegin == 0 || begin < libraryCodeBegin) libraryCodeBegin = begin;
    libraryCodeEnd = std::max<uintptr_t>(libraryCodeEnd, begin + segment.p_memsz);
  }
  return 1;
}

}  // namespace

namespace heap {

bool findLibraryCode() {
  dl_iterate_phdr(findLibrarySegments, nullptr);
  return libraryCodeBegin != 0;
}

void startCounting(size_t threshold) {
  // The tally is reset before the flag goes up. Starting again discards whatever was counted so
  // far.
  tally = Tally{0, 0, 0, threshold, 0};
  counting = true;
}

// Must run on the thread that called startCounting, since both the flag and the tally are
// thread-local.
Tally stopCounting() {
  counting = false;
  return tally;
}

}  // namespace heap
