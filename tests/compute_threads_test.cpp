// Compute kernels and buffers on the EGL way, where each thread has a context of its own: threads
// dispatching at once, each with kernels, buffers and barriers of its own, and a kernel or buffer
// of one thread's context refused in another's.

#include "child.h"
#include "kernel_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

using gpgpu_test::ChildResult;
using gpgpu_test::computeHead;
using gpgpu_test::Facts;
using gpgpu_test::lastError;
using gpgpu_test::runInChild;
using gpgpu_test::str;
using gpgpu_test::told;

namespace {

// Adds the thread's seed to a buffer of uints and writes the sum into an image, round after
// round, each checked against the CPU: "" when every value was right, else what went wrong.
std::string dispatchInOwnContext(unsigned seed, int rounds) {
  if (!gpgpuInit(nullptr, 2, 2)) return "init: " + lastError();
  const std::string source = computeHead() +
                             "layout(local_size_x = 64) in;\n"
                             "layout(std430) buffer Values { uint v[]; };\n"
                             "layout(r32ui) writeonly uniform uimage2D sums;\n"
                             "uniform uint seed;\n"
                             "void main() { uint i = gl_GlobalInvocationID.x; v[i] += seed;\n"
                             "  imageStore(sums, ivec2(int(i % 64u), int(i / 64u)), "
                             "uvec4(v[i] * 2u)); }\n";
  gpgpuKernel* kernel = gpgpuCreateComputeKernel(source.c_str());
  GLuint values = 0, sums = 0;
  std::vector<uint32_t> start(64 * 64);
  for (size_t i = 0; i < start.size(); ++i) start[i] = static_cast<uint32_t>(i) * seed;
  std::string fault;
  const int seedValue = static_cast<int>(seed);
  if (kernel == nullptr || !gpgpuCreateBuffer(start.size() * 4, &values) ||
      !gpgpuUploadBuffer(values, 0, start.data(), start.size() * 4) ||
      !gpgpuCreateTextureFormat(64, 64, GL_R32UI, &sums) ||
      !gpgpuSetBuffer(kernel, "Values", values) ||
      !gpgpuSetImage(kernel, "sums", sums, GPGPU_WRITE) ||
      !gpgpuSetInts(kernel, "seed", 1, &seedValue)) {
    fault = "set-up: " + lastError();
  }
  std::vector<uint32_t> got(start.size());
  for (int round = 1; fault.empty() && round <= rounds; ++round) {
    if (!gpgpuDispatch(kernel, 64, 1, 1) ||
        !gpgpuDownloadBytes(sums, 0, 0, 64, 64, got.data(), got.size() * 4)) {
      fault = str("round ", round, ": ", lastError());
      break;
    }
    for (size_t i = 0; i < got.size() && fault.empty(); ++i) {
      const uint32_t expected = (start[i] + seed * static_cast<uint32_t>(round)) * 2u;
      if (got[i] != expected) fault = str("round ", round, ": sum ", i, " is ", got[i], ", not ", expected);
    }
  }
  gpgpuDestroyKernel(kernel);
  if (!gpgpuDeInit()) fault += "deinit: " + lastError();
  return fault;
}

}  // namespace

// Four threads, each in a context of its own, all up before any dispatches: each one's buffer,
// image and barrier record are its context's own, and every round of each comes out exact.
TEST(EglComputeThreads, ThreadsDispatchAtOnceEachInAContextOfItsOwn) {
  const ChildResult r = runInChild([](Facts& facts) {
    constexpr int threads = 4;
    std::vector<std::string> faults(threads);
    std::atomic<int> up{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        if (!gpgpuInit(nullptr, 2, 2)) {
          faults[static_cast<size_t>(t)] = "init: " + lastError();
          ++up;
          return;
        }
        ++up;
        while (up < threads) std::this_thread::yield();  // all up together
        gpgpuDeInit();
        faults[static_cast<size_t>(t)] = dispatchInOwnContext(static_cast<unsigned>(t) + 3, 20);
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) facts.add(str("thread ", t), faults[static_cast<size_t>(t)]);
    return 0;
  });
  EXPECT_EQ(r.facts, "thread 0=\nthread 1=\nthread 2=\nthread 3=\n");
  EXPECT_EQ(r.out + r.err, "");
}

// A compute kernel and a buffer of one thread's context, used in another thread's own context:
// refused with whose they are, and the owner goes on using both.
TEST(EglComputeThreads, AKernelOrBufferOfAnotherThreadsContextIsRefused) {
  const ChildResult r = runInChild([](Facts& facts) {
    gpgpuInit(nullptr, 2, 2);
    const std::string source =
        computeHead() + "layout(local_size_x = 1) in;\nlayout(std430) buffer B { uint n; };\n"
                 "void main() { n += 1u; }\n";
    gpgpuKernel* kernel = gpgpuCreateComputeKernel(source.c_str());
    GLuint buffer = 0;
    gpgpuCreateBuffer(16, &buffer);
    gpgpuSetBuffer(kernel, "B", buffer);
    std::vector<std::string> there;
    std::thread other([&] {
      gpgpuInit(nullptr, 2, 2);
      uint32_t n = 0;
      there.push_back(told(gpgpuDispatch(kernel, 1, 1, 1)));
      there.push_back(told(gpgpuSetBuffer(kernel, "B", buffer)));
      there.push_back(told(gpgpuDownloadBuffer(buffer, 0, &n, 4)));
      size_t bytes = 0;
      there.push_back(told(gpgpuBufferSize(buffer, &bytes)));
      gpgpuDeInit();
    });
    other.join();
    for (const std::string& line : there) facts.add("there", line);
    uint32_t n = 0;
    const std::string ran = told(gpgpuDispatch(kernel, 1, 1, 1));
    facts.add("here", ran, " ", told(gpgpuDownloadBuffer(buffer, 0, &n, 4)), " n=", n);
    gpgpuDestroyKernel(kernel);
    gpgpuDeInit();
    return 0;
  });
  const std::string whose =
      ": the kernel belongs to the context of another thread, the only one that may use it; each "
      "thread's context has kernels of its own\n";
  const std::string other =
      ": buffer 1 was made in the context of another thread, whose buffers are its own\n";
  EXPECT_EQ(r.facts, "there=0 gpgpuDispatch" + whose + "there=0 gpgpuSetBuffer" + whose +
                         "there=0 gpgpuDownloadBuffer" + other + "there=0 gpgpuBufferSize" +
                         other + "here=1 (null) 1 (null) n=1\n");
  EXPECT_EQ(r.out + r.err, "");
}
