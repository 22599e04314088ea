// contexts_bench: threads that compute, each in a context of its own, against the same threads
// sharing one context through a lock.
//
// A job is one saxpy pass over a side x side domain of float RGBA texels: upload x, run, download
// the result. 64 jobs are shared out among 1, 2 and 4 threads, two ways:
//   own     each thread brings up a context of its own (the EGL way) and runs its jobs there;
//   shared  one context on a thread of its own; the threads hand it their jobs one at a time under
//           a lock (a context is current on one thread only, so sharing it means serving it) and
//           wait for each to be done.
// Prints the wall time of the 64 jobs and the jobs a second for each, after one warm-up round.
// Needs GPGPU_CONTEXT=egl (or no display): the GLUT way has one context a process.
//
//     contexts_bench [side]          default 512
//
// Exit status: 0 after the table, 1 when a bring-up or a job fails (the reason on standard error).

#include <kernel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int jobs = 64;

const char saxpy[] =
    "uniform sampler2D x, y; uniform float a;"
    "void main() { vec2 at = gl_TexCoord[0].st;"
    "  gl_FragColor = a * texture2D(x, at) + texture2D(y, at); }";

std::atomic<bool> failed{false};

void fault(const char* what) {
  const char* why = gpgpuError();
  fprintf(stderr, "contexts_bench: %s: %s\n", what, why != nullptr ? why : "no reason given");
  failed = true;
}

// What a job needs in the context it runs in: its textures and kernel, made once.
struct Worker {
  int side = 0;
  GLuint x = 0, y = 0, out = 0;
  gpgpuKernel* kernel = nullptr;
  std::vector<float> in, result;

  bool make(int domain) {
    side = domain;
    in.assign(static_cast<size_t>(4 * side * side), 1.5f);
    result.resize(in.size());
    kernel = gpgpuCreateKernel(saxpy);
    const float a = 2.0f;
    if (kernel == nullptr || !gpgpuCreateTexture(side, side, &x) ||
        !gpgpuCreateTexture(side, side, &y) || !gpgpuCreateTexture(side, side, &out) ||
        !gpgpuUpload(y, 0, 0, side, side, in.data(), in.size()) ||
        !gpgpuSetTexture(kernel, "x", x) || !gpgpuSetTexture(kernel, "y", y) ||
        !gpgpuSetFloats(kernel, "a", 1, &a)) {
      fault("set-up");
      return false;
    }
    return true;
  }

  void job() {
    if (!gpgpuUpload(x, 0, 0, side, side, in.data(), in.size()) || !gpgpuRun(kernel, &out, 1) ||
        !gpgpuDownload(out, 0, 0, side, side, result.data(), result.size())) {
      fault("job");
    } else if (result[0] != 4.5f) {
      fprintf(stderr, "contexts_bench: a job computed %g, not 4.5\n", result[0]);
      failed = true;
    }
  }

  void release() {
    gpgpuDestroyKernel(kernel);
    for (GLuint texture : {x, y, out}) gpgpuDeleteTexture(texture);
  }
};

// Each thread in a context of its own: the seconds its share of the jobs took, all of them.
double ownContexts(int threads, int side) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Worker worker;
      if (!gpgpuInit(nullptr, 1, 1)) fault("gpgpuInit");
      const bool made = !failed && worker.make(side);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int j = t; made && j < jobs; j += threads) worker.job();
      if (made) worker.release();
      gpgpuDeInit();
    });
  }
  while (ready < threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One context, served by its own thread; the threads hand it their jobs under a lock.
class SharedContext {
 public:
  explicit SharedContext(int side) : server_([this, side] { serve(side); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }

  ~SharedContext() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.join();
  }

  // Runs one job in the shared context and waits for it: one thread's at a time.
  void run() {
    std::lock_guard<std::mutex> turn(turn_);
    std::unique_lock<std::mutex> lock(mutex_);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void serve(int side) {
    Worker worker;
    if (!gpgpuInit(nullptr, 1, 1)) fault("gpgpuInit");
    const bool made = !failed && worker.make(side);
    std::unique_lock<std::mutex> lock(mutex_);
    ready_ = true;
    changed_.notify_all();
    while (true) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) break;
      if (made) worker.job();
      pending_ = false;
      changed_.notify_all();
    }
    if (made) worker.release();
    gpgpuDeInit();
  }

  std::mutex turn_;  // the lock the threads share the context through
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false, pending_ = false, stopping_ = false;
  std::thread server_;
};

double sharedContext(int threads, int side) {
  SharedContext context(side);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int j = t; j < jobs; j += threads) context.run();
    });
  }
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : 512;
  if (side < 1 || side > 8192) {
    fprintf(stderr, "usage: contexts_bench [side]   (1 to 8192, default 512)\n");
    return 1;
  }
  ownContexts(1, side);  // warm-up: the driver's first context, shader cache and pools
  sharedContext(1, side);
  printf("%d jobs of upload + saxpy + download over %d x %d texels\n", jobs, side, side);
  printf("threads  own contexts           one shared context     own faster by\n");
  for (int threads : {1, 2, 4}) {
    const double own = ownContexts(threads, side);
    const double shared = sharedContext(threads, side);
    printf("%7d  %8.1f ms %6.1f/s    %8.1f ms %6.1f/s    %5.2fx\n", threads, own * 1e3,
           jobs / own, shared * 1e3, jobs / shared, shared / own);
    if (failed) return 1;
  }
  return failed ? 1 : 0;
}
