// The contexts: each thread's own, which of them are up, the lock their bring-up and release
// hold, and what the kernel layer keeps for each.

#include "internal.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// The calling thread's context. thread_local storage belongs to one thread for its life, so a new
// thread never inherits it, even where it gets the old one's id.
thread_local gpgpu::Context* current = nullptr;

// Every context of the process (up, or a failed glInit()'s remains), for contextAlive() and the
// counts; the serials given so far. Written only with the lifecycle lock held.
std::vector<gpgpu::Context*> contexts;
unsigned serials = 0;
std::atomic<int> upCount{0};

// The lock of LifecycleLock (see internal.h).
std::mutex lifecycle;

// A thread that ends with its context: a key whose value is the context, and whose destructor
// runs on that thread as it exits (never on the main thread's exit(), whose context goes with the
// process as it always has).
pthread_key_t threadExitKey;
void (*releaseOnExit)() = nullptr;

void threadExiting(void* context) {
  const gpgpu::LifecycleLock lock;
  current = static_cast<gpgpu::Context*>(context);
  if (releaseOnExit != nullptr && current != nullptr) releaseOnExit();
  current = nullptr;
}

[[maybe_unused]] const int threadExitKeyMade = pthread_key_create(&threadExitKey, threadExiting);

// This process's id. A forked child keeps the parent's thread-local storage, so the context
// pointer alone would let its copy of the owning thread through to a context that is not current
// in the child: its GL calls would wait for driver threads that exist only in the parent.
std::atomic<int> thisProcess{static_cast<int>(getpid())};

// fork() with the lock held by another thread would leave it locked for ever in the child, where
// that thread does not exist: the fork waits for a bring-up or release under way to end.
void lockForFork() { lifecycle.lock(); }
void unlockInParent() { lifecycle.unlock(); }
void unlockInChild() {
  thisProcess = static_cast<int>(getpid());
  // The other threads' contexts are the parent's, and those threads are not in the child.
  contexts.clear();
  if (current != nullptr) contexts.push_back(current);
  upCount = 0;
  lifecycle.unlock();
}
[[maybe_unused]] const int forkHandlers = pthread_atfork(lockForFork, unlockInParent, unlockInChild);

}  // namespace

gpgpu::LifecycleLock::LifecycleLock() { lifecycle.lock(); }

gpgpu::LifecycleLock::~LifecycleLock() { lifecycle.unlock(); }

gpgpu::Context* gpgpu::currentContext() { return current; }

gpgpu::Context* gpgpu::claimContext() {
  current = new Context;
  current->serial = ++serials;
  current->process = thisProcess;
  contexts.push_back(current);
  pthread_setspecific(threadExitKey, current);
  return current;
}

void gpgpu::contextUp() {
  current->up = true;
  ++upCount;
}

void gpgpu::contextDown() {
  if (current == nullptr) return;
  if (current->up) --upCount;
  contexts.erase(std::remove(contexts.begin(), contexts.end(), current), contexts.end());
  delete current;
  current = nullptr;
  pthread_setspecific(threadExitKey, nullptr);
}

void gpgpu::onThreadExit(void (*release)()) { releaseOnExit = release; }

bool gpgpu::contextIsUp() { return current != nullptr && current->up && !heldByParentProcess(); }

int gpgpu::contextsUp() { return upCount; }

int gpgpu::contextsHeld() { return static_cast<int>(contexts.size()); }

bool gpgpu::holdsContext() { return current != nullptr && !heldByParentProcess(); }

bool gpgpu::heldByParentProcess() { return current != nullptr && current->process != thisProcess; }

int gpgpu::processId() { return thisProcess; }

const char* gpgpu::heldByParentReason() {
  static thread_local char reason[160];
  snprintf(reason, sizeof reason, "the context belongs to the parent process (pid %d), from "
           "which this process was forked; a forked child can neither use nor release it",
           current != nullptr ? current->process : 0);
  return reason;
}

unsigned gpgpu::currentSerial() { return holdsContext() ? current->serial : 0; }

bool gpgpu::contextAlive(unsigned serial) {
  const LifecycleLock lock;
  for (const Context* context : contexts) {
    if (context->serial == serial && context->up) return true;
  }
  return false;
}

bool gpgpu::ofAnotherThread(const char* function, const char* what, unsigned serial) {
  if (serial == 0 || !contextAlive(serial)) return false;
  if (!contextIsUp()) return !requireContext(function);
  fail("%s: the %s belongs to the context of another thread, the only one that may use it; each "
       "thread's context has %ss of its own", function, what, what);
  return true;
}

bool gpgpu::requireContext(const char* function) {
  if (heldByParentProcess()) return fail("%s: %s", function, heldByParentReason());
  if (current != nullptr && current->up) return true;
  if (upCount > 0) {
    return fail("%s: called on a thread other than the one that brought the context up, where the "
                "context is not current", function);
  }
  return fail("%s: no context is up; gpgpuInit() or glInit() brings one up", function);
}

gpgpu::LayerState* gpgpu::newLayer() { return new LayerState; }

void gpgpu::releaseLayer(Context* context) {
  LayerState* state = context->layer;
  for (int i = 0; state != nullptr && i < partCount; ++i) {
    if (state->parts[i] != nullptr) state->freeParts[i](state->parts[i]);
  }
  delete state;
  context->layer = nullptr;
}

gpgpu::LayerState& gpgpu::layer() { return *currentContext()->layer; }
