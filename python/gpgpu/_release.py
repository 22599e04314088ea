"""What becomes of a Texture, Kernel or Context that is dropped without delete() or close().

A GL object may be deleted only on the thread whose context made it, and the garbage collector
finalises an object on whichever thread dropped the last reference to it, or ran the collection.
So a finaliser on the context's own thread releases the object at once; on any other thread it
only queues the release, and the context's thread carries it out at its next call of the package
(drain()), so that no thread ever makes a GL call in another thread's context.

The queue is the owning thread's (a Thread's token, below), not the context's: a Context dropped
on another thread is gone before its release is due, and its thread's next init() must still find
it. Each bring-up has a Bringup record, shared by the Context and its queued releases, that says
whether it was released already and holds its kernels' handles, so that a release queued for a
context that has since gone does nothing, and a context released from the queue frees its kernels
with it.
"""

import collections
import threading

_local = threading.local()  # .token: the calling thread's Thread, once it brought a context up

TEXTURE, KERNEL, TRANSFER, CONTEXT = "texture", "kernel", "transfer", "context"


class Thread:
    """A thread that brought contexts up: its identity and its queue of releases.

    A thread id may be given again to a new thread once one ends, but this object lives in the
    thread's local storage and in the contexts it brought up, so no other thread ever has it.
    """

    __slots__ = ("pending", "context")

    def __init__(self):
        # (Bringup, kind, handle) from other threads; appended and popped whole under the GIL.
        self.pending = collections.deque()
        self.context = None  # a weak reference to the Context it brought up last


class Bringup:
    """One init(): whether it was released, and the handles of its kernels not yet released."""

    __slots__ = ("released", "kernels")

    def __init__(self):
        self.released = False
        self.kernels = set()


def this_thread():
    """The calling thread's Thread, made at its first bring-up."""
    token = getattr(_local, "token", None)
    if token is None:
        token = _local.token = Thread()
    return token


def on_its_thread(context):
    """Whether the calling thread brought the context up."""
    return getattr(_local, "token", None) is context._thread


def dropped(context, kind, handle):
    """A texture's name, a kernel's or a download's handle, or the context itself (handle None),
    was finalised: released now on the context's thread, else queued for that thread's next call."""
    try:
        from . import context as _context
        bringup = context._bringup
        if bringup.released:
            if kind == TRANSFER:
                _context.native().module.transfer_cancel(handle)  # of a gone context: only freed
            return  # went with its context
        if on_its_thread(context):
            _release(_context.native(), bringup, kind, handle)
            if kind == CONTEXT:
                context.closed = bringup.released
        else:
            context._thread.pending.append((bringup, kind, handle))
    except Exception:  # noqa: BLE001 - a finaliser has no caller to raise to
        pass


def drain(context=None):
    """Carries out the releases that other threads queued for the calling thread's contexts. Called
    at every call of the package on a context's thread, where the queue is seen to be non-empty;
    does nothing from another thread, whose GL calls would go to no context of this one's."""
    token = getattr(_local, "token", None)
    if token is None or (context is not None and context._thread is not token):
        return
    from . import context as _context
    native = _context.native()
    pending = token.pending
    while pending:
        try:
            bringup, kind, handle = pending.popleft()
        except IndexError:
            break
        if not bringup.released:
            _release(native, bringup, kind, handle)
        elif kind == TRANSFER:
            native.module.transfer_cancel(handle)


def close(native, bringup):
    """Releases a bring-up with its kernels (gpgpuDeInit); the caller has checked the thread.
    Raises GpgpuError with the library's reason when it refuses."""
    kernels = bringup.kernels
    while kernels:  # not a for loop: a kernel finalised meanwhile takes itself off the set
        native.module.destroy_kernel(kernels.pop())
    native.module.deinit()
    bringup.released = True


def _release(native, bringup, kind, handle):
    module = native.module
    if kind == TEXTURE:
        try:
            module.delete_texture(handle)
        except Exception:  # noqa: BLE001 - a finaliser's or a drain's, with no caller to raise to
            pass
    elif kind == TRANSFER:
        module.transfer_cancel(handle)
    elif kind == KERNEL:
        if handle in bringup.kernels:
            bringup.kernels.discard(handle)
            module.destroy_kernel(handle)
    else:
        try:
            close(native, bringup)
        except Exception:  # noqa: BLE001
            pass
