// The leak check of the sanitizer build, on thread-local blocks that glibc gives each thread from
// malloc, as it does for the libLLVM that Mesa's driver loads: it gives a verdict wherever such a
// block lands, and what is held only there is not taken for a leak.

#include "child.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace gpgpu_test {
namespace {

struct Module {
  void* (*threadLocalBlock)();
  void (*holdOnlyHere)(void*);
};

Module loadModule() {
  void* handle = dlopen(GPGPU_TLS_MODULE, RTLD_NOW);
  if (handle == nullptr) return {nullptr, nullptr};
  return {reinterpret_cast<void* (*)()>(dlsym(handle, "threadLocalBlock")),
          reinterpret_cast<void (*)(void*)>(dlsym(handle, "holdOnlyHere"))};
}

// Keeps the calling thread, and so its thread-local blocks, alive until the child ends, which is
// after its leak check.
[[noreturn]] void stayAlive() {
  for (;;) pause();
}

// The module's block of a new thread is its first malloc() of that size, and the runtime hands
// out blocks of one size in rising order, 48 bytes apart, so allocating until the next block would
// start 16 bytes into a page puts the module's block there. Should a thread's cache of blocks run
// out at that moment, the block lands elsewhere, and another thread tries.
TEST(LeakCheck, GivesAVerdictWhenAThreadLocalBlockStartsSixteenBytesIntoAPage) {
  const ChildResult r = runInChild([](Facts& facts) {
    const Module module = loadModule();
    if (module.threadLocalBlock == nullptr) return 2;
    std::uintptr_t offset = 0;
    for (int attempt = 0; attempt < 8 && offset != 16; ++attempt) {
      std::atomic<std::uintptr_t> landed{0};
      std::thread([&] {
        std::vector<void*> kept;
        kept.reserve(1 << 16);
        while (kept.size() < kept.capacity()) {
          void* block = std::malloc(3 * sizeof(void*));
          kept.push_back(block);
          if (reinterpret_cast<std::uintptr_t>(block) % 4096 == 4096 - 32) break;
        }
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(module.threadLocalBlock());
        landed = at % 4096 | 0x10000;
        if (at % 4096 == 16) stayAlive();
        for (void* block : kept) std::free(block);
      }).detach();
      while (landed == 0) usleep(1000);
      offset = landed & 0xfff;
    }
    facts.add("page offset of the block", offset);
    return 0;
  });
  EXPECT_EQ(r.facts, "page offset of the block=16\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Gives the block to the module's thread-local block alone: no copy of its address is left in
// this thread's frames or registers for the check to find instead.
[[gnu::noinline]] void holdOnlyThere(const Module& module) {
  module.holdOnlyHere(std::malloc(1000));
}

[[gnu::noinline]] void scrubStack() {
  volatile char scratch[4096];
  for (std::size_t i = 0; i < sizeof scratch; ++i) scratch[i] = 0;
}

TEST(LeakCheck, WhatOnlyAThreadLocalBlockHoldsIsNoLeak) {
  const ChildResult r = runInChild([](Facts&) {
    const Module module = loadModule();
    if (module.holdOnlyHere == nullptr) return 2;
    std::atomic<bool> held{false};
    std::thread([&] {
      holdOnlyThere(module);
      scrubStack();
      held = true;
      stayAlive();
    }).detach();
    while (!held) usleep(1000);
    return 0;
  });
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace gpgpu_test
