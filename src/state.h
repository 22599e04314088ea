// What the library's two interfaces share: where a bring-up failure line goes, the calling
// thread's last error for the gpgpu... functions, and whether the library's context is up and on
// which thread.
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

// Bring-up and release are serialised, process-wide: glInit(), glDeInit(), gpgpuInit() and
// gpgpuDeInit() hold a LifecycleLock for their whole length, so a thread gets a context or a
// refusal, and never sees another's half made or half released. The calls made in a context need
// no lock: only the thread that brought the context up may make them (requireContext), and only
// it can release the context. The lock guards what a way of getting a context keeps for the
// whole process (GLUT's initialisation, EGL's display), the holder below and the generation; a
// context per thread would keep this lock for those and add its own state per context.
class LifecycleLock {
 public:
  LifecycleLock();
  ~LifecycleLock();
  LifecycleLock(const LifecycleLock&) = delete;
  LifecycleLock& operator=(const LifecycleLock&) = delete;
};

// With a LifecycleLock held. A bring-up is about to make a context, which from now on the
// calling thread of this process holds, up or not (a failed glInit() leaves what it made for
// glDeInit()); then contextUp() once it is ready, and contextDown() when it is released.
void claimContext();
void contextUp();
void contextDown();

// Whether the library's context is up (a glInit() or gpgpuInit() that succeeded), whatever thread
// or process holds it.
bool contextIsUp();

// Whether what the library holds (a context, up or left by a failed glInit()) was claimed by the
// calling thread in this very process; false when nothing is held.
bool holdsContext();

// Whether what the library holds was claimed in the process this one was forked from, which the
// child has a copy of but cannot use: the context is current in the parent, and its display
// connection or its driver's threads are the parent's.
bool heldByParentProcess();

// This process's id, without a system call: kept up to date in a forked child.
int processId();

// Why a forked child can do nothing with what the library holds, naming the parent process, in a
// buffer of the calling thread's: the reason of every refusal there.
const char* heldByParentReason();

// A number that changes at every bring-up and every release: what was made in one context (a
// kernel, what a GL offers) is known by it not to belong to the next.
unsigned contextGeneration();

// For every gpgpu... function that touches the GL: true when the library's context is up and was
// brought up on the calling thread. Otherwise sets the error, naming function and what is wrong,
// and returns false, so that no GL call is made without a current context. A thread that merely
// reuses the id of the one that brought the context up is another thread here; in a process
// forked from the one that brought it up, every call is refused for that.
bool requireContext(const char* function);

}  // namespace gpgpu

#endif
