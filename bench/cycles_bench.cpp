// cycles_bench: what contexts brought up and released in sequence cost a process.
//
// Twenty cycles of gpgpuInit() on a 1024 x 1024 domain, one texture of that size made in it, and
// gpgpuDeInit(); prints the resident set after cycles 1, 10 and 20 and the mean time of a release,
// on the way GPGPU_CONTEXT names. A release that ends its context with everything in it keeps the
// resident set at the first cycle's level.
//
// Exit status: 0 after the cycles, 1 when a bring-up fails (its reason on standard error).

#include <kernel.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

long residentMiB() {
  long pages = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(statm);
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

}  // namespace

int main() {
  constexpr int cycles = 20;
  constexpr int side = 1024;
  double releaseMs = 0.0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    GLuint texture = 0;
    if (!gpgpuInit(nullptr, side, side) || !gpgpuCreateTexture(side, side, &texture)) {
      fprintf(stderr, "cycle %d: %s\n", cycle, gpgpuError());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    gpgpuDeInit();
    releaseMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count();
    if (cycle == 1 || cycle == 10 || cycle == cycles) {
      printf("resident after %2d cycles: %ld MiB\n", cycle, residentMiB());
    }
  }
  printf("mean release: %.1f ms\n", releaseMs / cycles);
  return 0;
}
