"""Which contexts are up: each thread's token, the record of each bring-up, the calling thread's
open context and the one brought up last.

A context belongs to the thread that brought it up. Which thread that is is kept in a
threading.local, not as a thread id: a new thread may be given the id of one that ended, but never
that thread's local storage. Every reference kept here is weak, so that a Context goes, and is
released (see _release), when its last reference elsewhere goes.
"""

import collections
import threading
import weakref

_local = threading.local()  # .token: the calling thread's Thread, once it brought a context up
_current = None  # a weak reference to the Context brought up last, on any thread, or None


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


def calling_thread(make=False):
    """The calling thread's Thread; for a thread that never brought a context up, None, or with
    make a new one, as its first bring-up makes it."""
    token = getattr(_local, "token", None)
    if token is None and make:
        token = _local.token = Thread()
    return token


def owns(context):
    """Whether the calling thread is the one that brought the context up."""
    return getattr(_local, "token", None) is context._thread


def brought_up(context):
    """Records the Context just brought up, as its thread's and as the last one."""
    global _current
    _current = context._thread.context = weakref.ref(context)


def released(context):
    """Forgets a Context that release() released, where it is the last one brought up."""
    global _current
    if _current is not None and _current() is context:
        _current = None


def own_context():
    """The open context the calling thread brought up, or None."""
    token = getattr(_local, "token", None)
    reference = token.context if token is not None else None
    context = reference() if reference is not None else None
    return None if context is None or context.closed else context


def current():
    """The context that is up, or None.

    Returns:
        The Context that init() brought up and that is not released yet, or None: the way to
        reach it, to release() it, where its Context is no longer at hand. The calling thread's
        own where it has one (each thread may have its own, on the EGL way); else the one brought
        up last on any thread.

    Example:
        if gpgpu.current() is not None:
            gpgpu.current().release()
    """
    context = own_context()
    if context is not None:
        return context
    context = _current() if _current is not None else None
    return None if context is None or context.closed else context
