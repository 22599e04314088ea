"""Texture: a texture of a context, of one of the library's formats, with checked transfers of any
rectangle.

The formats are the library's table (gpgpuFormatTable): 1, 2 or 4 channels of float32, float16,
int32, uint32 or uint8 (normalised: a kernel reads n / 255). A texture's arrays are of its dtype,
shape (h, w) for one channel and (h, w, channels) otherwise.

Each transfer is one call of the library (gpgpuUpload, gpgpuDownload, or their ...Bytes twins for
the formats other than float32), which checks the texture,
the rectangle and the array's length before the GL copies anything, sets the host's pixel-store
state aside for the copy, and hands the array's own memory to the GL: no staging copy here, and
no array made unless the caller asks for a new one.
"""

import numpy as np

from . import _checks, _library, _release
from . import results as _results
from .errors import GpgpuError

_ndarray = np.ndarray
_FLOAT32 = np.dtype(np.float32)


_ORIGIN = (0, 0)


def _unlent(array):
    """An array the checks here passed and the compiled module did not take: a fault of the
    package, never of the caller, said as such."""
    raise TypeError(f"gpgpu: an array of dtype {array.dtype}, shape {array.shape} and strides "
                    f"{array.strides} passed the package's checks but not its module's")



class Format:
    """A row of the library's table of formats, as the package reads it."""

    __slots__ = ("internal_format", "name", "channels", "dtype", "kind", "layout")

    def __init__(self, row):
        # As gpgpuFormatInfo has them: GL format, name, channels, element bytes, kind, the GL
        # format and type of a transfer, numpy's name of the element type.
        self.internal_format, self.name, self.channels, _, self.kind, _, _, dtype = row
        self.dtype = np.dtype(dtype)
        # What the compiled module checks an array against (see _native.c): the channels,
        # numpy's character for the element type, and whether the float transfers, which count
        # floats, take it (the others count bytes).
        self.layout = (self.channels | ord(self.dtype.char) << 8 |
                       (self.dtype == _FLOAT32) << 16)

    def __repr__(self):
        return f"<gpgpu format {self.name}: {self.channels} x {self.dtype}>"


def formats(library):
    """The library's formats by (dtype name, channels), read from its table once per library."""
    table = getattr(library, "texture_formats", None)
    if table is None:
        table = {}
        for entry in library.native.format_table():
            row = Format(entry)
            table[(row.dtype.name, row.channels)] = row
        library.texture_formats = table
    return table


def format_of(library, dtype, channels, of_array=True):
    """The format for arrays of dtype with channels per texel; ValueError or TypeError naming what
    the library has otherwise. of_array says whether channels is an array's, whose refusal
    says how to pad it, or the channels argument's."""
    table = formats(library)
    row = table.get((np.dtype(dtype).name, channels))
    if row is not None:
        return row
    dtypes = sorted({key[0] for key in table}, key=lambda name: list(table).index((name, 4)))
    if channels == 3 and of_array:
        raise ValueError("an (h, w, 3) array: a texture has 1, 2 or 4 channels, as the GL renders "
                         "to no three-channel format everywhere; pad it to (h, w, 4), e.g. "
                         "np.dstack([array, np.zeros(array.shape[:2], array.dtype)])")
    if channels == 3:
        raise ValueError("channels: expected 1, 2 or 4, got 3: the GL renders to no "
                         "three-channel format everywhere; channels=4 holds three values and one "
                         "more")
    if channels not in (1, 2, 4):
        raise ValueError(f"channels: expected 1, 2 or 4, got {channels}")
    raise TypeError(f"dtype: expected one of {', '.join(dtypes)}, got {np.dtype(dtype)}")


def refuse_integers(library, array, channels):
    """Refuses an integer array of a dtype no format has (int64, uint16, ...) in the words of the
    integer format it is nearest to, rather than of the float32 one a copy would make."""
    nearest = format_of(library, "uint32" if array.dtype.kind == "u" else "int32", channels)
    article = "a" if array.dtype.kind == "u" else "an"
    raise TypeError(f"array: expected dtype {nearest.dtype} for a {nearest.name} texture, got "
                    f"{array.dtype}, which no texture holds; pass dtype='{nearest.dtype}', "
                    f"convert=True for {article} {nearest.dtype} copy (convert=True alone makes "
                    f"a float32 one)")


def texture_shape(array, what):
    """The channels of a texel array of shape (h, w), (h, w, 1), (h, w, 2) or (h, w, 4)."""
    if array.ndim == 2:
        return 1
    if array.ndim == 3:
        return array.shape[2]
    raise ValueError(f"{what}: expected shape (height, width) or (height, width, channels), got "
                     f"{array.shape}")


def texel_array(format, value, what, convert):
    """value as an array of texels of format, or TypeError or ValueError naming what was expected
    and what was given."""
    if format.dtype == _FLOAT32 and format.channels == 4:
        return _checks.texel_array(value, what, convert)  # the original interface's words
    shape = "(height, width)" if format.channels == 1 else f"(height, width, {format.channels})"
    expected = f"a C-contiguous {format.dtype} numpy array of shape {shape}"
    if not isinstance(value, np.ndarray):
        if not convert:
            raise TypeError(f"{what}: expected {expected} for a {format.name} texture, got "
                            f"{type(value).__name__}; pass convert=True for a copy")
        value = np.asarray(value)
    channels = texture_shape(value, what)
    if channels != format.channels:
        raise ValueError(f"{what}: expected {expected} for a {format.name} texture, got shape "
                         f"{value.shape}")
    if value.shape[0] == 0 or value.shape[1] == 0:
        raise ValueError(f"{what}: expected at least one texel, got shape {value.shape}")
    if value.dtype != format.dtype:
        if not convert or value.dtype.kind not in "fiub":
            hint = "; pass convert=True for a copy" if value.dtype.kind in "fiub" else ""
            raise TypeError(f"{what}: expected dtype {format.dtype} for a {format.name} "
                            f"texture, got {value.dtype}{hint}")
    elif not value.dtype.isnative:
        if not convert:
            raise TypeError(f"{what}: expected dtype {format.dtype} in native byte order, got "
                            f"{value.dtype.str}; pass convert=True for a copy")
    if not (value.flags.c_contiguous and value.flags.aligned) and not convert:
        raise ValueError(f"{what}: expected a C-contiguous, aligned array, got one with "
                         f"strides {value.strides}; pass convert=True for a contiguous copy")
    if convert:
        value = np.require(value, format.dtype.newbyteorder("="), ["C_CONTIGUOUS", "ALIGNED"])
    return value


_FILTERS = {"nearest": _library.GL_NEAREST, "linear": _library.GL_LINEAR}
_WRAPS = {"clamp_to_edge": _library.GL_CLAMP_TO_EDGE, "clamp": _library.GL_CLAMP,
          "repeat": _library.GL_REPEAT, "mirrored_repeat": _library.GL_MIRRORED_REPEAT}


class Texture:
    """A 2D texture of one context: width x height texels of one of the library's formats.

    Attributes:
        name: its GL name, for a host that also calls the GL itself (int(texture) gives it too).
        width, height: its size in texels.
        format: the GL's internal format, such as "GL_RGBA32F" or "GL_R8".
        channels: 1, 2 or 4.
        dtype: the numpy dtype of its texel arrays.

    Made by ctx.texture(); ctx.input_texture is the library's input texture. Usable as a context
    manager; leaving the block releases the texture (release(), or delete(), its first name).
    Once its context is closed, or it is released, every method raises GpgpuError.

    Example:
        with gpgpu.init(width=4, height=4) as ctx:
            t = ctx.texture(np.arange(16, dtype=np.float32).reshape(4, 4))     # GL_R32F
            t.upload(np.zeros((2, 2), np.float32), at=(1, 1))
            print(t.download()[1], t.sum(), t.max())
    """

    __slots__ = ("_context", "_native", "name", "width", "height", "_owned", "deleted",
                 "_shape", "_upload", "_download", "format", "channels", "dtype", "_layout",
                 "_format", "__weakref__")

    @classmethod
    def _adopt(cls, context, name, width, height, owned=False, format=None):
        texture = cls.__new__(cls)
        library = _library.loaded()
        if format is None:
            format = formats(library)[("float32", 4)]
        texture._context = context
        texture._native = library.native
        texture.name = name
        texture.width = width
        texture.height = height
        texture._owned = owned
        texture.deleted = False
        texture._format = format
        texture.format = format.name
        texture.channels = format.channels
        texture.dtype = format.dtype
        texture._layout = format.layout
        # Arrays of one channel are (h, w).
        texture._shape = (height, width) + ((format.channels,) if format.channels > 1 else ())
        texture._upload = library.native.upload
        texture._download = library.native.download
        return texture

    def __init__(self, *arguments, **keywords):
        raise TypeError("textures are made by Context.texture(), not by Texture()")

    def _upload_checked(self, array, at=_ORIGIN, *, convert=False):
        """Replaces a rectangle of texels with an array (gpgpuUpload, gpgpuUploadBytes).

        The texels from at, the lower left texel (row 0 of the array), are replaced; the rest keep
        their values.

        Args:
            array: a texel array of the texture's dtype, of shape (h, w) for one channel and
                (h, w, channels) otherwise.
            at: (x, y), the rectangle's lower left texel.
            convert: True takes an array of another numeric dtype or layout as a copy in the
                texture's dtype (values cast as numpy casts them).

        Raises:
            TypeError, ValueError: the array or position, naming what was expected and what was
                given (a dtype other than the texture's is a TypeError).
            GpgpuError: the library's reason for a rectangle not inside the texture, a closed
                context or a deleted texture.

        Example:
            t.upload(np.ones((2, 3, 4), np.float32), at=(10, 20))     # 3 x 2 texels at (10, 20)
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        # The compiled module checks the array against the texture's layout and says False when
        # it is not one, before any C call: then the checks here give the reason, or the copy.
        # The module's function is read into a local before the call: called straight from the
        # slot, CPython 3.11 looks it up as a method each time, a lookup it cannot specialise.
        upload = self._upload
        if at is _ORIGIN and upload(self.name, 0, 0, array, self._layout):
            return
        array = self._texel_array(array, "array", convert)
        x, y = (0, 0) if at is _ORIGIN else _checks.pair(at, "at")
        if not upload(self.name, x, y, array, self._layout):
            _unlent(array)

    def _texel_array(self, value, what, convert):
        return texel_array(self._format, value, what, convert)

    def _download_checked(self, out=None, rect=None):
        """Reads the texture, or a rectangle of it, into a texel array.

        The array is of the texture's dtype, of shape (h, w) for one channel and (h, w, channels)
        otherwise, row 0 the bottom row (gpgpuDownload, gpgpuDownloadBytes).

        Args:
            out: a writeable C-contiguous array of the texture's dtype and exactly that shape to
                read into; without it a new array is made. Nothing is written into out when the
                call raises.
            rect: (x, y, w, h), a rectangle of the texture; None for all of it.

        Returns:
            out, or the new array.

        Raises:
            TypeError, ValueError: out or rect.
            GpgpuError: the library's reason for a rectangle not inside the texture, a closed
                context or a deleted texture.

        Example:
            whole = t.download()
            part = t.download(rect=(0, 0, 8, 8))
            t.download(out=whole)              # again, with no allocation
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        download = self._download  # a local, as in upload()
        if rect is None:
            # The whole texture into the caller's array, the case a loop repeats: the module
            # checks out against the layout and the texture's size.
            if out is not None and download(self.name, 0, 0, self.width, self.height, out,
                                            self._layout):
                return out
            x, y, width, height = 0, 0, self.width, self.height
        else:
            x, y, width, height = _checks.rectangle(rect, "rect")
        if out is None:
            if width < 1 or height < 1 or x < 0 or y < 0 or x + width > self.width or \
                    y + height > self.height:
                # Empty, or outside the texture as this object knows it: the library gives the
                # reason, and no array of the rectangle's size is made for it first.
                out = np.empty((1, 1) + self._shape[2:], self.dtype)
            else:
                out = np.empty((height, width) + self._shape[2:], self.dtype)
        else:
            out = self._out_array(out, height, width)
        # Checked here, or made here; the library judges the rectangle and the length.
        if not download(self.name, x, y, width, height, out, self._layout, False):
            _unlent(out)
        return out

    # The compiled module puts methods of these names on the class once the library is bound
    # (_native.c's install()): they take the calls a loop repeats, texture.upload(array) and
    # texture.download(out=array), with no Python frame, and hand every other call, as it was
    # made, to the methods above, whose docstrings they carry.
    upload = _upload_checked
    download = _download_checked

    def _out_array(self, value, height, width):
        if self.dtype == _FLOAT32 and self.channels == 4:
            return _checks.out_array(value, height, width)  # the original interface's words
        shape = (height, width) + self._shape[2:]
        if not isinstance(value, np.ndarray) or value.dtype != self.dtype or \
                not value.dtype.isnative:
            got = value.dtype if isinstance(value, np.ndarray) else type(value).__name__
            raise TypeError(f"out: expected a {self.dtype} numpy array of shape {shape} for a "
                            f"{self.format} texture, got {got}; download() makes one")
        if height < 1 or width < 1:
            return value  # the library refuses the empty rectangle, before it writes anything
        if value.shape != shape and not (self.channels == 1 and value.shape == shape + (1,)):
            raise ValueError(f"out: expected shape {shape} for the texels read, got "
                             f"{value.shape}")
        if not (value.flags.c_contiguous and value.flags.aligned):
            raise ValueError(f"out: expected a C-contiguous, aligned array, got one with strides "
                             f"{value.strides}; download() without out makes one")
        if not value.flags.writeable:
            raise ValueError("out: expected a writeable array, got a read-only one")
        return value

    def sampling(self, filter="nearest", wrap="clamp_to_edge"):
        """Sets how kernels sample the texture (gpgpuSetSampling), on both axes.

        Args:
            filter: "nearest" (exact texels) or "linear" (not for int and uint textures, which have
                no filtering).
            wrap: "clamp_to_edge", "clamp", "repeat" or "mirrored_repeat".

        Returns:
            The texture, so that the call chains.

        Raises:
            ValueError: a filter or wrap of another name.
            GpgpuError: the library's reason ("linear" on an int or uint texture, say).

        Example:
            ctx.input_texture.sampling("nearest")     # yTexID's texels read exactly
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        if filter not in _FILTERS:
            raise ValueError(f"filter: expected one of {', '.join(map(repr, _FILTERS))}, got "
                             f"{filter!r}")
        if wrap not in _WRAPS:
            raise ValueError(f"wrap: expected one of {', '.join(map(repr, _WRAPS))}, got "
                             f"{wrap!r}")
        self._native.set_sampling(self.name, _FILTERS[filter], _WRAPS[wrap])
        return self

    def sum(self, rect=None):
        """The sum of each channel, on the GPU (gpgpuReduce).

        A float or half texture's additions are float32, by a pairwise tree, within
        (ceil(log2 w) + ceil(log2 h)) * 2**-24 * sum(|x|) of the exact sum; a NaN makes its
        channel's sum NaN, as do both infinities. Integer textures sum exactly; uint8 ones give
        n / 255 sums, minima and maxima worked out from the exact integers.

        Args:
            rect: (x, y, w, h), a rectangle of the texture; None for all of it.

        Returns:
            A float64 array of one value per channel; a Python float for a texture of one channel.

        Raises:
            TypeError, ValueError: rect.
            GpgpuError: the library's reason, such as an integer sum beyond 2**53 in magnitude.

        Example:
            total = t.sum()
        """
        return self._reduce(_results.SUM, rect)

    def min(self, rect=None):
        """The exact minimum of each channel, on the GPU (gpgpuReduce).

        A NaN in a channel makes it NaN, as numpy.min does. Takes rect, returns and raises as sum().
        """
        return self._reduce(_results.MIN, rect)

    def max(self, rect=None):
        """The exact maximum of each channel, on the GPU (gpgpuReduce).

        Takes rect, returns and raises as min().
        """
        return self._reduce(_results.MAX, rect)

    def cumsum(self, out=None):
        """The running sum of each channel over the texels in order, on the GPU (gpgpuScan).

        The order is a texel array's: (h, w) or (h, w, channels), row 0 first (the texture's
        bottom row), each row from the left; so that the result downloads as
        np.cumsum(a.reshape(h * w, channels), axis=0, dtype=a.dtype).reshape(a.shape) for the
        texture's array a. Integer sums are exact; a sum that leaves the dtype's range is refused
        (numpy would wrap around) with the texel where it first does, nothing written. Float and
        half sums are float32 in a tree, within L * 2**-24 * the running sum of |x|, L the most
        additions a texel goes through: about 1.33 log2(h * w) on the fragment path, about
        1.2 log2(h * w) on the compute path (gpgpuScan() in gpgpu.h gives both exactly); a half
        result rounded once more to half, and an infinity past its range.
        uint8 textures are refused: their sums leave the bytes' range.

        Args:
            out: a Texture of the same context, size and format to write into (this texture
                itself to scan in place), or None for a new one.

        Returns:
            The Texture holding the sums: out, or a new texture of this one's size and format,
            the caller's to release(). The sums stay on the GPU until downloaded.

        Raises:
            TypeError, ValueError: out.
            GpgpuError: the library's reason (an overflow, a uint8 texture, an out of another
                format or size).

        Example:
            totals = t.cumsum().download()
        """
        return self._scan(_results.SUM, out)

    def cummax(self):
        """The running maximum of each channel, numpy's np.maximum.accumulate over the order of
        cumsum(), exact for every format: a NaN carries on from where it stands, and between
        equal values (-0.0 and 0.0) the earlier stays. Returns a new Texture of this one's size
        and format; raises as cumsum().
        """
        return self._scan(_results.MAX, None)

    def cummin(self):
        """The running minimum of each channel, numpy's np.minimum.accumulate; as cummax()."""
        return self._scan(_results.MIN, None)

    def compress(self, keep, channel=0, out=None):
        """The texels whose keep texel is non-zero in channel, in order, on the GPU
        (gpgpuCompact): numpy's a.reshape(h * w, channels)[mask] for the texel array a and
        mask = keep's array's channel, raveled, != 0 (a NaN keeps, -0.0 does not).

        Args:
            keep: a Texture of the same context and size, of any format.
            channel: which channel of keep decides, from 0.
            out: None for a new texture, or a Texture of the same context and format, of any
                size, to write into (as numpy.compress's out): its first count texels receive
                the kept ones and its others stay as they are. One with too few texels is
                refused with the count, nothing written.

        Returns:
            (texture, count): out, or a new Texture of this one's size and format, the caller's
            to release(), whose first count texels in texel order (row 0 from the left, then row
            1, ...) hold the kept ones and whose others are zeros; so that
            texture.download().reshape(h * w, channels)[:count] is numpy's result (one channel:
            texture.download().ravel()[:count]). The data stays on the GPU until downloaded.

        Raises:
            TypeError, ValueError: keep or channel.
            GpgpuError: the library's reason (a keep of another size, a channel keep lacks, an
                out of another format or with too few texels, or this texture itself).

        Example:
            positives, n = t.compress(mask)
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        return _results.compress(self, keep, channel, out)

    def sort(self, values=None):
        """Sorts the texture's texels ascending in place, stable, on the GPU (gpgpuSort).

        In the order of cumsum() (a texel array's, raveled): the texture's array becomes
        np.sort(a.ravel(), kind="stable").reshape(a.shape). numpy's order for floats: -inf ...
        -0.0 and 0.0 (equal, kept in their order) ... inf, then NaN. One-channel textures only
        (float32, float16, int32, uint32, uint8).

        Args:
            values: None, or a Texture of the same context and size, any format, whose texels
                move as the keys do.

        Returns:
            None.

        Raises:
            TypeError, ValueError: values.
            GpgpuError: the library's reason (keys of more channels, values of another size).

        Example:
            keys.sort(values=payload)
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        _results.sort(self, values)

    def argsort(self):
        """The indices that sort the texture, stable: np.argsort(a.ravel(), kind="stable") as a
        new uint32 Texture of this one's size ((h, w) when downloaded), the caller's to
        release(); this texture is not changed. Raises as sort().
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        return _results.argsort(self)

    def _scan(self, op, out):
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        return _results.scan(self, op, out)

    def histogram(self, bins, range=None, channel=0):
        """Counts a channel's values in equal bins, on the GPU (gpgpuHistogram).

        What numpy.histogram(values, bins, range) returns for the channel's values (as float32
        for float and half textures, as themselves for int and uint ones, as n / 255 for uint8
        ones): each bin half-open but the last, values outside and NaN not counted.

        Args:
            bins: the number of bins, at least 1.
            range: (low, high); None is (min, max) of the channel, and an empty range is widened
                by 0.5 either side, as numpy does.
            channel: which channel, from 0.

        Returns:
            (counts, edges): an int64 array of bins counts and a float64 array of the bins + 1
            edges, numpy's own for those values (float32 ones for a float or half texture, as
            numpy makes them for float32 values, each exactly as a float64).

        Raises:
            TypeError, ValueError: the arguments (ValueError, as numpy, for a range that is not
                finite or runs backwards).
            GpgpuError: the library's reason.

        Example:
            counts, edges = t.histogram(10, range=(0.0, 1.0))
        """
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        return _results.histogram(self, bins, range, channel)

    def download_async(self, rect=None):
        """Starts reading the texture back, and returns at once.

        The download holds the texels as they are now, whatever runs after.

        Args:
            rect: (x, y, w, h), a rectangle of the texture; None for all of it.

        Returns:
            An AsyncDownload: done() says whether it is done, result(out=None) waits for it and
            returns the array download() would, of the texture's dtype, shape (h, w) for one
            channel. Dropped unread, it is cancelled.

        Raises:
            TypeError, ValueError: rect.
            GpgpuError: the library's reason.

        Example:
            pending = t.download_async()
            kernel.run(t)                      # does not change what pending holds
            before = pending.result()
        """
        return _results.AsyncDownload(self, rect)

    def _reduce(self, op, rect):
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        return _results.reduce(self, op, rect)

    def release(self):
        """Deletes the texture (gpgpuDeleteTexture).

        Once; later calls do nothing, and so does a call after its context closed (which
        released it). delete() is the same call, under the name it had first.

        Raises:
            GpgpuError: for the input texture, which is the library's.
        """
        if self.deleted or self._context.closed:
            return
        if self._context._pending:
            _release.drain(self._context)
        if not self._owned:
            raise GpgpuError(f"texture {self.name} is ctx.input_texture (yTexID), the library's "
                             f"input texture, which ctx.close() releases")
        self._native.delete_texture(self.name)
        self.deleted = True

    delete = release  # its first name, kept for the code that calls it so

    def __del__(self):
        # Dropped without release(): released now on its context's thread, else queued there.
        try:
            if self._owned and not self.deleted:
                _release.dropped(self._context, _release.TEXTURE, self.name)
        except AttributeError:
            pass  # never made: Texture() refuses before any slot is set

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
        self.release()
        return False

    def __repr__(self):
        state = ("closed context" if self._context.closed else
                 "deleted" if self.deleted else "open")
        return (f"<gpgpu.Texture {self.name}: {self.width} x {self.height} {self.format}, "
                f"{state}>")
