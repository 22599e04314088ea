"""Collecting what C code writes to standard output.

The library writes its messages (the reason glInit() failed, GL error reports, info logs) with C's
stdio to file descriptor 1. To hand them to Python as text, descriptor 1 points at a temporary
file for the length of one call. C's buffer is emptied on both sides of the swap, so text written
before the call reaches the real output and text of the call does not stay behind in the buffer.
A file rather than a pipe: an info log of any length cannot fill it and block the call.

The descriptor belongs to the whole process: another thread's output during the call is
collected too.
"""

import contextlib
import os
import sys
import tempfile


class Captured:
    text = ""


@contextlib.contextmanager
def c_stdout(fflush):
    captured = Captured()
    try:
        sys.stdout.flush()  # Python's own buffered text first, in case it shares descriptor 1
    except (AttributeError, OSError, ValueError):
        pass  # no sys.stdout, or a closed one: nothing of Python's to keep in order
    fflush(None)
    try:
        saved = os.dup(1)
    except OSError:
        saved = None  # descriptor 1 was closed; it is closed again afterwards
    with tempfile.TemporaryFile() as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield captured
        finally:
            fflush(None)
            if saved is None:
                os.close(1)
            else:
                os.dup2(saved, 1)
                os.close(saved)
            sink.seek(0)
            captured.text = sink.read().decode("utf-8", "replace")
