"""What becomes of a Texture, Kernel, Buffer, Context or download that is dropped without release().

A GL object may be deleted only on the thread whose context made it, and the garbage collector
finalises an object on whichever thread dropped the last reference to it, or ran the collection.
So a finaliser on the context's own thread releases the object at once; on any other thread it
only queues the release, and the context's thread carries it out at its next call of the package
(drain()), so that no thread ever makes a GL call in another thread's context.

The queue is the owning thread's (its Thread, see _contexts), not the context's: a Context dropped
on another thread is gone before its release is due, and its thread's next init() must still find
it. Each bring-up has a Bringup record, shared by the Context and its queued releases, that says
whether it was released already and holds its kernels' handles, so that a release queued for a
context that has since gone does nothing, and a context released from the queue frees its kernels
with it.
"""

from . import _contexts, _library

TEXTURE, KERNEL, TRANSFER, CONTEXT = "texture", "kernel", "transfer", "context"
BUFFER = "buffer"


def dropped(context, kind, handle):
    """A texture's or a buffer's name, a kernel's or a download's handle, or the context itself
    (handle None), was finalised: released now on the context's thread, else queued for that thread's next call."""
    try:
        bringup = context._bringup
        if bringup.released:
            if kind == TRANSFER:
                _library.loaded().native.transfer_cancel(handle)  # of a gone context: only freed
            return  # went with its context
        if _contexts.owns(context):
            _carry_out(_library.loaded().native, bringup, kind, handle)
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
    token = _contexts.calling_thread()
    if token is None or (context is not None and context._thread is not token):
        return
    native = _library.loaded().native
    pending = token.pending
    while pending:
        try:
            bringup, kind, handle = pending.popleft()
        except IndexError:
            break
        if not bringup.released:
            _carry_out(native, bringup, kind, handle)
        elif kind == TRANSFER:
            native.transfer_cancel(handle)


def release_context(native, bringup):
    """Releases a bring-up with its kernels (gpgpuDeInit) through native, the compiled module; the
    caller has checked the thread.
    Raises GpgpuError with the library's reason when it refuses."""
    kernels = bringup.kernels
    while kernels:  # not a for loop: a kernel finalised meanwhile takes itself off the set
        native.destroy_kernel(kernels.pop())
    native.deinit()
    bringup.released = True


def _carry_out(native, bringup, kind, handle):
    if kind == TEXTURE:
        try:
            native.delete_texture(handle)
        except Exception:  # noqa: BLE001 - a finaliser's or a drain's, with no caller to raise to
            pass
    elif kind == BUFFER:
        try:
            native.delete_buffer(handle)
        except Exception:  # noqa: BLE001 - as a texture's
            pass
    elif kind == TRANSFER:
        native.transfer_cancel(handle)
    elif kind == KERNEL:
        if handle in bringup.kernels:
            bringup.kernels.discard(handle)
            native.destroy_kernel(handle)
    else:
        try:
            release_context(native, bringup)
        except Exception:  # noqa: BLE001
            pass
