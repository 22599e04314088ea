// What the library's two interfaces share: where a bring-up failure line goes, the calling
// thread's last error for the gpgpu... functions, and the contexts: each thread's own, and which
// of them are up.
//
// glInit() writes a failure line on standard output, as hosts of its interface read it; gpgpuInit()
// runs the same bring-up but prints nothing, so while it runs the same lines become its error.
// Every other gpgpu... function sets the error on failure and clears it on success.
#ifndef GPGPU_STATE_H
#define GPGPU_STATE_H

namespace gpgpu {

// One bring-up failure line, formatted as printf does (the caller's and the GL's texts go in as
// "%s" arguments, never as the format). On standard output, flushed, unless a ReportToError is
// alive on this thread; then it becomes this thread's last error, the first line of the bring-up
// winning, since later lines are its consequences.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For the length of a scope: report() lines go to the calling thread's last error instead of
// standard output.
class ReportToError {
 public:
  ReportToError();
  ~ReportToError();
  ReportToError(const ReportToError&) = delete;
  ReportToError& operator=(const ReportToError&) = delete;

 private:
  bool previous_;
};

// Sets the calling thread's last error, formatted as printf does, and returns false, so that a
// check reads `if (bad) return fail("...", ...);`.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same, with a text taken verbatim (a compiler's log, say).
bool failVerbatim(const char* text);

// Clears the calling thread's last error: the call that does it succeeded.
void clearError();

// The calling thread's last error, or null when its last gpgpu... call succeeded.
const char* lastError();

struct ContextWay;
struct LayerState;

// One context of the library's, from its bring-up (or a glInit() that failed after it began to make
// one) to its release. A thread has at most one, reached through a thread-local pointer (EGL and
// GLFW keep their current context the same way); the original interface's globals (yTexID, fb)
// name the one glInit() brought up. Only its own thread reads or writes it, but for the fields
// marked otherwise.
struct Context {
  unsigned serial = 0;  // never given to another context of the process: what a kernel or a
                        // transfer made in it is known by; read by any thread under the lock
  int process = 0;      // the process that brought it up; a forked child has a copy it cannot use
  bool up = false;      // brought up in full, not the remains of a glInit() that failed
  bool original = false;  // brought up by glInit(): the original interface's one context
  const ContextWay* way = nullptr;  // how it was had; null before a way was chosen
  void* wayData = nullptr;  // the way's own handles for it (an EGL context and display)
  unsigned framebuffer = 0;  // the library's framebuffer object, bound at bring-up (fb)
  unsigned inputTexture = 0;  // the input texture, gpgpuInputTexture()
  LayerState* layer = nullptr;  // all the kernel layer knows of it (layer.h); made at bring-up
};

// Bring-up and release are serialised, process-wide: glInit(), glDeInit(), gpgpuInit(),
// gpgpuDeInit() and the release of a thread that ends with its context up hold a LifecycleLock for
// their whole length, so a thread gets a context or a refusal, and never sees another's half made
// or half released. The calls made in a context need no lock: only the thread that brought it up
// may make them (requireContext), and only it can release it. The lock guards what a way of
// getting a context keeps for the whole process (GLUT's initialisation, EGL's displays) and the
// list of contexts below.
class LifecycleLock {
 public:
  LifecycleLock();
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// The calling thread's context (up, or what a failed glInit() left), or null. In a forked child,
// the copy of the forking thread's, which heldByParentProcess() tells.
Context* currentContext();

// With a LifecycleLock held, on a thread that holds none: a new context for the calling thread,
// which holds it from now on, up or not (a failed glInit() leaves what it made for glDeInit()).
// Then contextUp() once it is ready, and contextDown() when it is released, which frees it.
Context* claimContext();
void contextUp();
void contextDown();

// The function that releases the calling thread's context (util.cpp), run with a LifecycleLock
// held on a thread that ends with its context up or with what a failed glInit() left, while it
// exits: a context is never left current on a thread that is gone, where nothing could reach it.
void onThreadExit(void (*release)());

// Whether the calling thread's context is up, in this process.
bool contextIsUp();

// How many contexts of this process are up, on any thread.
int contextsUp();

// Every context of this process, up or a failed glInit()'s remains, on any thread; with a
// LifecycleLock held.
int contextsHeld();

// Whether the calling thread holds a context of this very process; false when it holds none.
bool holdsContext();

// Whether the calling thread's context was claimed in the process this one was forked from, which
// the child has a copy of but cannot use: the context is current in the parent, and its display
// connection or its driver's threads are the parent's.
bool heldByParentProcess();

// This process's id, without a system call: kept up to date in a forked child.
int processId();

// Why a forked child can do nothing with what the library holds, naming the parent process, in a
// buffer of the calling thread's: the reason of every refusal there.
const char* heldByParentReason();

// The calling thread's context's serial, 0 when it has none (or a parent process's): what was made
// in one context (a kernel, a transfer) is known by it not to belong to another.
unsigned contextGeneration();

// Whether the context of that serial is up, on some thread of this process.
bool contextAlive(unsigned serial);

// For an object (a kernel, a transfer; what) made in the context of serial, which is not the
// calling thread's: true, with the error set, when that context is up on another thread, whose
// objects this thread may not use; false when it is gone, which the caller tells in its own words.
bool ofAnotherThread(const char* function, const char* what, unsigned serial);

// For every gpgpu... function that touches the GL: true when the calling thread's context is up.
// Otherwise sets the error, naming function and what is wrong (no context at all, or contexts up
// only on other threads), and returns false, so that no GL call is made without a current context.
// A thread that merely reuses the id of one that brought a context up is another thread here; in
// a process forked from the one that brought it up, every call is refused for that.
bool requireContext(const char* function);

}  // namespace gpgpu

#endif
