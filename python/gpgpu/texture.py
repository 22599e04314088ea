"""Texture: a float RGBA texture of a context, with checked transfers of any rectangle.

Each transfer is one call of the library (gpgpuUpload, gpgpuDownload), which checks the texture,
the rectangle and the array's length before the GL copies anything, sets the host's pixel-store
state aside for the copy, and hands the array's own memory to the GL: no staging copy here, and
no array made unless the caller asks for a new one.
"""

import ctypes

import numpy as np

from . import _checks, _library
from . import context as _context
from . import results as _results
from .errors import GpgpuError

_ndarray = np.ndarray
_FLOAT32 = np.dtype(np.float32)
_ORIGIN = (0, 0)
_byref = ctypes.byref
_char = ctypes.c_char

_FILTERS = {"nearest": _library.GL_NEAREST, "linear": _library.GL_LINEAR}
_WRAPS = {"clamp_to_edge": _library.GL_CLAMP_TO_EDGE, "clamp": _library.GL_CLAMP,
          "repeat": _library.GL_REPEAT, "mirrored_repeat": _library.GL_MIRRORED_REPEAT}


class Texture:
    """A 2D texture of width x height float RGBA texels in one context. `name` is its GL name,
    for a host that also calls the GL itself.

    Made by ctx.texture(); ctx.input_texture is the library's input texture. Usable as a context
    manager; leaving the block deletes the texture. Once its context is closed, or it is deleted,
    every method raises GpgpuError.
    """

    __slots__ = ("_context", "_native", "name", "width", "height", "_owned", "deleted", "_ref",
                 "_shape", "_upload", "_download")

    @classmethod
    def _adopt(cls, context, name, width, height, owned=False):
        texture = cls.__new__(cls)
        texture._context = context
        texture._native = _context.native()
        texture.name = name
        texture.width = width
        texture.height = height
        texture._owned = owned
        texture.deleted = False
        texture._ref = ctypes.byref(ctypes.c_uint(name))  # for gpgpuRun's array of one output
        texture._shape = (height, width, 4)  # of the whole texture's texel array
        texture._upload = texture._native.gpgpuUpload
        texture._download = texture._native.gpgpuDownload
        return texture

    def __init__(self, *arguments, **keywords):
        raise TypeError("textures are made by Context.texture(), not by Texture()")

    def upload(self, array, at=_ORIGIN, *, convert=False):
        """Replaces the texels from at = (x, y), the lower left texel (row 0 of the array), with
        array, a texel array of shape (h, w, 4); the rest keep their values (gpgpuUpload).

        Raises TypeError or ValueError for the array or position; GpgpuError with the library's
        reason for a rectangle not inside the texture, or for a closed context or deleted
        texture.
        """
        if self.deleted or self._context.closed:
            self._refuse()
        # The checks of _checks.texel_array for the common case, inline: at 64² a transfer takes
        # two microseconds, and a function call and its attribute reads are a tenth of that.
        if type(array) is _ndarray and array.dtype is _FLOAT32 and array.ndim == 3:
            height, width, channels = array.shape
            flags = array.flags
            if channels != 4 or not (flags.c_contiguous and flags.aligned) or not array.size:
                array = _checks.texel_array(array, "array", convert)
                height, width = array.shape[:2]
                flags = array.flags
        else:
            array = _checks.texel_array(array, "array", convert)
            height, width = array.shape[:2]
            flags = array.flags
        x, y = (0, 0) if at is _ORIGIN else _checks.pair(at, "at")
        data = _byref(_char.from_buffer(array)) if flags.writeable else array.ctypes.data
        if not self._upload(self.name, x, y, width, height, data, array.size):
            raise GpgpuError(self._native.error())

    def download(self, out=None, rect=None):
        """Reads the texture, or the rectangle rect = (x, y, w, h) of it, into a texel array of
        shape (h, w, 4), row 0 the bottom row (gpgpuDownload); returns it.

        out: a writeable float32 C-contiguous array of exactly that shape to read into, which is
        then returned; without it a new array is made. Nothing is written into out when the call
        raises.

        Raises TypeError or ValueError for out or rect; GpgpuError with the library's reason for
        a rectangle not inside the texture, or for a closed context or deleted texture.
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if rect is None and type(out) is _ndarray and out.dtype is _FLOAT32 and \
                out.shape == self._shape:
            # The whole texture into the caller's array, the case a loop repeats: its checks in
            # as few attribute reads as they take.
            flags = out.flags
            if flags.c_contiguous and flags.aligned and flags.writeable:
                if not self._download(self.name, 0, 0, self.width, self.height,
                                      _byref(_char.from_buffer(out)), out.size):
                    raise GpgpuError(self._native.error())
                return out
        if rect is None:
            x, y, width, height = 0, 0, self.width, self.height
        else:
            x, y, width, height = _checks.rectangle(rect, "rect")
        if out is None:
            if width < 1 or height < 1 or x < 0 or y < 0 or x + width > self.width or \
                    y + height > self.height:
                # Empty, or outside the texture as this object knows it: the library gives the
                # reason, and no array of the rectangle's size is made for it first.
                out = np.empty((1, 1, 4), np.float32)
            else:
                out = np.empty((height, width, 4), np.float32)
        elif not (type(out) is _ndarray and out.dtype is _FLOAT32 and
                  out.shape == (height, width, 4) and out.flags.c_contiguous and
                  out.flags.aligned and out.flags.writeable):
            out = _checks.out_array(out, height, width)
        if not self._download(self.name, x, y, width, height, _byref(_char.from_buffer(out)),
                              out.size):
            raise GpgpuError(self._native.error())
        return out

    def sampling(self, filter="nearest", wrap="clamp_to_edge"):
        """Sets how kernels sample the texture (gpgpuSetSampling): filter "nearest" (exact
        texels) or "linear"; wrap "clamp_to_edge", "clamp", "repeat" or "mirrored_repeat", on
        both axes. Returns the texture."""
        if self.deleted or self._context.closed:
            self._refuse()
        if filter not in _FILTERS:
            raise ValueError(f"filter: expected one of {', '.join(map(repr, _FILTERS))}, got "
                             f"{filter!r}")
        if wrap not in _WRAPS:
            raise ValueError(f"wrap: expected one of {', '.join(map(repr, _WRAPS))}, got "
                             f"{wrap!r}")
        if not self._native.gpgpuSetSampling(self.name, _FILTERS[filter], _WRAPS[wrap]):
            raise GpgpuError(self._native.error())
        return self

    def sum(self, rect=None):
        """The sum of each channel over the texture, or the rectangle rect = (x, y, w, h), on the
        GPU (gpgpuReduce): float32 additions by a pairwise tree, within
        (ceil(log2 w) + ceil(log2 h)) * 2**-24 * sum(|x|) of the exact sum. A float64 array of
        one value per channel (a Python float for a texture of one channel). A NaN makes its
        channel's sum NaN, as do both infinities."""
        return self._reduce(_results.SUM, rect)

    def min(self, rect=None):
        """The exact minimum of each channel, as sum(); a NaN in a channel makes it NaN, as
        numpy.min does."""
        return self._reduce(_results.MIN, rect)

    def max(self, rect=None):
        """The exact maximum of each channel, as min()."""
        return self._reduce(_results.MAX, rect)

    def histogram(self, bins, range=None, channel=0):
        """Counts of the channel's values in bins equal bins from low to high (gpgpuHistogram): an
        int64 array equal to numpy.histogram(values, bins, range)[0] for the channel's values as
        float32, each bin half-open but the last, values outside and NaN not counted. range None
        is (min, max) of the channel as Python floats; an empty range is widened by 0.5 either
        side, as numpy does.

        Raises TypeError or ValueError for the arguments (ValueError, as numpy, for a range
        that is not finite or runs backwards); GpgpuError with the library's reason."""
        if self.deleted or self._context.closed:
            self._refuse()
        return _results.histogram(self, bins, range, channel)

    def download_async(self, rect=None):
        """Starts reading the texture, or rect = (x, y, w, h) of it, and returns at once an
        AsyncDownload: done() says whether it is done, result(out=None) waits for it and returns
        the (h, w, 4) float32 array. It holds the texels as they are now, whatever runs after.
        Dropped unread, it is cancelled."""
        return _results.AsyncDownload(self, rect)

    def _reduce(self, op, rect):
        if self.deleted or self._context.closed:
            self._refuse()
        return _results.reduce(self, op, rect)

    def delete(self):
        """Deletes the texture (gpgpuDeleteTexture); once, later calls do nothing, and so does a
        call after its context closed (which released it). The input texture is the library's
        and is refused with GpgpuError."""
        if self.deleted or self._context.closed:
            return
        if not self._native.gpgpuDeleteTexture(self.name):
            raise GpgpuError(self._native.error())
        self.deleted = True

    def _refuse(self):
        if self._context.closed:
            raise GpgpuError(f"texture {self.name}: its context was closed, which released it")
        raise GpgpuError(f"texture {self.name} was deleted")

    def __index__(self):
        # The GL name where an int is expected: hosts of the first interface, which had
        # ctx.input_texture as a name, and GL calls made through ctypes, go on working.
        return self.name

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.delete()
        return False

    def __repr__(self):
        state = ("closed context" if self._context.closed else
                 "deleted" if self.deleted else "open")
        return f"<gpgpu.Texture {self.name}: {self.width} x {self.height}, {state}>"
