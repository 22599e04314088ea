"""Results off the GPU: reductions, histograms and downloads that do not block, for Texture.

Each is one call of the library (gpgpuReduce, gpgpuHistogram, gpgpuDownloadAsync and its
transfer's calls), which checks the texture, the rectangle and the arguments; what only Python can
check (types, the range of a C int) is checked here first. Texture's sum(), min(), max(),
histogram() and download_async() are these functions.
"""

import numpy as np

from . import _checks, _contexts, _release
from .errors import GpgpuError

SUM, MIN, MAX = 1, 2, 3  # GPGPU_SUM, GPGPU_MIN, GPGPU_MAX


def _rectangle(texture, rect):
    if rect is None:
        return 0, 0, texture.width, texture.height
    return _checks.rectangle(rect, "rect")


def _texture_beside(value, texture, what, expected="a Texture"):
    """value, checked to be a live Texture of texture's context, as the argument what, which
    takes expected."""
    if not hasattr(value, "_format") or not hasattr(value, "name"):
        raise TypeError(f"{what}: expected {expected}, got {type(value).__name__}")
    if value._context is not texture._context:
        raise ValueError(f"{what}: a texture of another context")
    if value.deleted:
        value._refuse()
    return value


def reduce(texture, op, rect):
    """gpgpuReduce: a Python float for a texture of one channel, else a float64 array of one
    value per channel, whatever the format (an integer texture's values and sums are exact in the
    floats; a sum beyond 2**53 in magnitude is refused by the library)."""
    x, y, width, height = _rectangle(texture, rect)
    result = texture._native.reduce(texture.name, x, y, width, height, op)
    channels = getattr(texture, "channels", 4)
    if channels == 1:
        return result[0]
    return np.array(result[:channels], dtype=np.float64)


def _output(texture, out):
    """out checked as a Texture of texture's context, or a new texture of texture's size and
    format where out is None; and whether it was made here."""
    if out is None:
        return texture._context.texture(width=texture.width, height=texture.height,
                                        channels=texture.channels, dtype=texture.dtype), True
    return _texture_beside(out, texture, "out", "a Texture or None"), False


def scan(texture, op, out):
    """gpgpuScan over the whole texture, inclusive, into out (a Texture of the same context and
    format, which may be texture itself) or a new texture of texture's size and format."""
    out, made = _output(texture, out)
    try:
        texture._native.scan(texture.name, 0, 0, texture.width, texture.height, op, 0, out.name)
    except BaseException:
        if made:
            out.release()
        raise
    return out


def compress(texture, keep, channel, out):
    """gpgpuCompact of the whole texture by keep (a Texture of the same context and size, any
    format) into out (a Texture of the same context and format, of any size) or a new texture of
    texture's size and format, which always has room; returns it and the count."""
    _texture_beside(keep, texture, "keep")
    channel = _checks.integer(channel, "channel")
    out, made = _output(texture, out)
    try:
        count = texture._native.compact(texture.name, 0, 0, texture.width, texture.height,
                                        keep.name, channel, out.name)
    except BaseException:
        if made:
            out.release()
        raise
    return out, count


def sort(texture, values):
    """gpgpuSort of the whole texture in place, values (None or a Texture of the same context)
    permuted with it."""
    name = 0
    if values is not None:
        name = _texture_beside(values, texture, "values", "a Texture or None").name
    texture._native.sort(texture.name, 0, 0, texture.width, texture.height, name)


def argsort(texture):
    """A new uint32 Texture of texture's size holding the indices of its texels in texel order,
    permuted as a stable sort of texture permutes them; texture itself is not changed."""
    h, w = texture.height, texture.width
    context = texture._context
    indices = context.texture(np.arange(h * w, dtype=np.uint32).reshape(h, w))
    everything = keys = None
    try:
        # The keys copied on the GPU, by a compaction that keeps every texel.
        everything = context.texture(np.ones((h, w), np.uint8))
        keys, _ = compress(texture, everything, 0, None)
        texture._native.sort(keys.name, 0, 0, w, h, indices.name)
    except BaseException:
        indices.release()
        raise
    finally:
        for t in (everything, keys):
            if t is not None:
                t.release()
    return indices


def histogram(texture, bins, range, channel):
    """gpgpuHistogram, as numpy.histogram(values, bins, range) for the channel's values as numpy
    holds them (float32 for a float or half texture, n / 255 as float64 for a uint8 one):
    range None is the channel's (min, max), and an empty range is widened by a half on each
    side, both as numpy does. Returns (counts, edges), int64 and float64."""
    bins = _checks.integer(bins, "bins")
    if not 1 <= bins <= _checks.INT_MAX:
        raise ValueError(f"bins: expected an int of at least 1, got {bins}")
    channel = _checks.c_int(channel, "channel")
    if range is None:
        low, high = (float(reduce_channel(texture, op, channel)) for op in (MIN, MAX))
        if not (np.isfinite(low) and np.isfinite(high)):
            raise ValueError(f"autodetected range of [{low}, {high}] is not finite")
    else:
        try:
            low, high = (float(value) for value in range)
        except (TypeError, ValueError):
            raise TypeError(f"range: expected a pair of numbers (low, high), got {range!r}") \
                from None
        if low > high:
            raise ValueError("max must be larger than min in range parameter.")
        if not (np.isfinite(low) and np.isfinite(high)):
            raise ValueError(f"supplied range of [{low}, {high}] is not finite")
    if low == high:
        low, high = low - 0.5, high + 0.5
    counts = np.zeros(bins, dtype=np.uint32)
    texture._native.histogram(texture.name, channel, low, high, counts)
    return counts.astype(np.int64), _edges(bins, low, high, texture.dtype.kind == "f")


# The edges of the last few histograms, by bins, range and whether the values are float32: working
# them out is a fifth of a small histogram's time, and a program asks the same ones again.
_edges_made = {}


def _edges(bins, low, high, floats):
    """numpy's own edges for such values: made in their dtype (float32 for float32 values, float64
    for integers), so that each count is of the values between its two edges exactly as numpy
    compared them, and given as float64, which holds them all; a copy the caller may change."""
    key = (bins, low.hex(), high.hex(), floats)  # -0.0 apart from 0.0, as numpy keeps it
    edges = _edges_made.get(key)
    if edges is None:
        values = np.empty(0, np.float32 if floats else np.float64)
        edges = np.histogram_bin_edges(values, bins, (low, high)).astype(np.float64)
        if len(_edges_made) >= 16:
            _edges_made.clear()
        _edges_made[key] = edges
    return edges.copy()


def reduce_channel(texture, op, channel):
    values = reduce(texture, op, None)
    if np.ndim(values) == 0:
        return values
    if not 0 <= channel < len(values):
        raise ValueError(f"channel: expected 0 to {len(values) - 1}, got {channel}")
    return values[channel]


class AsyncDownload:
    """A download on its way, made by Texture.download_async().

    It holds the texels as they were at the call, even when a kernel overwrites the texture
    afterwards. done() tells, without waiting, whether result() would wait; result() waits and
    returns the texel array as download() gives it, of the texture's dtype and shape (h, w) for
    one channel, (h, w, channels) otherwise, the same one on every later call. release() cancels
    it, as does dropping it before result() is called.

    Example:
        pending = t.download_async(rect=(0, 0, 64, 64))
        ctx.finish()
        assert pending.done()
        texels = pending.result()          # as t.download(rect=(0, 0, 64, 64)) was at the call
    """

    __slots__ = ("_native", "_transfer", "_shape", "_dtype", "_out_array", "_result", "_context",
                 "_released")

    def __init__(self, texture, rect):
        if texture.deleted or texture._context.closed:
            texture._refuse()
        if texture._context._pending:
            _release.drain(texture._context)
        x, y, width, height = _rectangle(texture, rect)
        self._native = texture._native
        self._context = texture._context
        channels = getattr(texture, "channels", 4)
        self._shape = (height, width) + ((channels,) if channels > 1 else ())
        self._dtype = getattr(texture, "dtype", np.dtype(np.float32))
        # The texture's own check of an out array, with download()'s words.
        self._out_array = getattr(texture, "_out_array", None) or \
            (lambda out, h, w: _checks.out_array(out, h, w))
        self._result = None
        self._released = False
        self._transfer = None
        self._transfer = self._native.download_async(texture.name, x, y, width, height)

    def done(self):
        """Whether the copy is done (gpgpuTransferReady); never waits.

        Returns:
            True once the copy is done, and once result() has been had.

        Raises:
            GpgpuError: the library's reason, when it cannot tell (its context closed since, say).
        """
        if self._context._pending:
            _release.drain(self._context)
        if self._transfer is None:
            return True
        return self._native.transfer_ready(self._transfer)

    def result(self, out=None):
        """Waits for the copy and returns the texel array (gpgpuTransferFinish).

        Args:
            out: a writeable C-contiguous array of the texture's dtype and exactly the rectangle's
                shape, as download() gives it, to read into; without it a new array is made.

        Returns:
            out, or the new array; on later calls, the same texels again.

        Raises:
            TypeError, ValueError: out.
            GpgpuError: from another thread than the context's, with the download kept for the
                owner's result(); else the library's reason (its context closed since, say),
                and the download is spent then, and later calls raise the same way.
        """
        if self._context._pending:
            _release.drain(self._context)
        if self._released:
            raise GpgpuError("result(): the download was released")
        if self._result is not None:
            if out is not None and out is not self._result:
                out = self._out_array(out, self._shape[0], self._shape[1])
                np.copyto(out, self._result.reshape(out.shape))
                return out
            return self._result
        if self._transfer is None:
            raise GpgpuError("download_async: the download failed earlier and holds no texels")
        if out is None:
            out = np.empty(self._shape, self._dtype)
        else:
            out = self._out_array(out, self._shape[0], self._shape[1])
        if not self._context.closed and not _contexts.owns(self._context):
            # The library frees a transfer whatever it refuses, and would spend the owner's
            # download on a call that could never have read it.
            raise GpgpuError("result(): the download belongs to the thread that brought its "
                             "context up; it can be finished only there, and is kept for that "
                             "thread's result()")
        transfer, self._transfer = self._transfer, None
        self._native.transfer_finish(transfer, out)
        self._result = out
        return out

    def release(self):
        """Cancels the download where it is still on its way (gpgpuTransferCancel), freeing what
        it holds, and lets go of its texels; later result() calls raise. Once; later calls do
        nothing.

        Raises:
            GpgpuError: from another thread than the context's, with the download kept for the
                owner's result() or release().
        """
        if self._released:
            return
        if self._context._pending:
            _release.drain(self._context)
        if self._transfer is not None:
            if not self._context.closed and not _contexts.owns(self._context):
                raise GpgpuError("release(): the download belongs to the thread that brought "
                                 "its context up; it can be released only there")
            transfer, self._transfer = self._transfer, None
            self._native.transfer_cancel(transfer)  # of a closed context's: only freed
        self._released = True
        self._result = None

    def __del__(self):
        transfer = getattr(self, "_transfer", None)
        if transfer is not None:
            self._transfer = None
            _release.dropped(self._context, _release.TRANSFER, transfer)

    def __repr__(self):
        state = "released" if self._released else "finished" if self._result is not None else \
            "pending" if self._transfer else "failed"
        return f"<gpgpu.AsyncDownload {self._shape[1]} x {self._shape[0]}, {state}>"
