"""The package's exceptions.

A failure of the library comes back as GpgpuError carrying gpgpuError()'s line, word for word, so
that what a user reads is the library's own reason (the value given and what was expected, or the
compiler's log). A wrong Python type or shape is TypeError or ValueError, raised before the library
is called, as numpy itself would.
"""

import collections


class GpgpuError(RuntimeError):
    """The library refused or failed a call; str() is its reason, gpgpuError()'s text."""


class InitError(GpgpuError):
    """The context could not be brought up. `message` is the library's reason; nothing of the
    attempt is left up, so init() may be called again."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class GLError(GpgpuError):
    """GL errors were pending where the library's setupTexture would end the process on them.
    They have been read, so the GL's error state is clean again; `codes` holds them."""

    def __init__(self, message, codes):
        super().__init__(message)
        self.codes = codes


FramebufferStatus = collections.namedtuple("FramebufferStatus", "complete message")
FramebufferStatus.__doc__ = """Whether the bound framebuffer is complete, and the library's line
on why not ("" when complete, and for a status the library has no text for)."""
