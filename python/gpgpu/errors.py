"""The package's exceptions.

A failure of the library comes back as GpgpuError carrying gpgpuError()'s line, word for word, so
that what a user reads is the library's own reason (the value given and what was expected, or the
compiler's log). A wrong Python type or shape is TypeError or ValueError, raised before the library
is called, as numpy itself would.
"""

import collections


class GpgpuError(RuntimeError):
    """The library refused or failed a call; str() is its reason, gpgpuError()'s text.

    A RuntimeError. Every refusal of the library comes as one (or as InitError or GLError).

    Example:
        try:
            ctx.texture(width=20000, height=1)
        except gpgpu.GpgpuError as e:
            print(e)    # gpgpuCreateTexture: width 20000 is beyond this GL's ...
    """


class InitError(GpgpuError):
    """The context could not be brought up (init()).

    Attributes:
        message: the library's reason, also str() of it.

    Nothing of the attempt is left up, so init() may be called again.

    Example:
        try:
            ctx = gpgpu.init(width=16, height=16)
        except gpgpu.InitError as e:
            print(e.message)    # such as: gpgpuInit: GPGPU_DEVICE="9": no such EGL device; ...
    """

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class GLError(GpgpuError):
    """GL errors were pending where the library's setupTexture would end the process on them.

    Attributes:
        codes: the GL's error codes, as read. They have been read, so the GL's error state is
            clean again.

    Example:
        try:
            gpgpu.setup_texture(name, 64, 64)
        except gpgpu.GLError as e:
            print(e.codes)
    """

    def __init__(self, message, codes):
        super().__init__(message)
        self.codes = codes


FramebufferStatus = collections.namedtuple("FramebufferStatus", "complete message")
FramebufferStatus.__doc__ = """Whether the bound framebuffer is complete, and the library's line
on why not ("" when complete, and for a status the library has no text for)."""
