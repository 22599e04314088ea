"""ComputeKernel and Buffer: compute shaders dispatched over work groups, and the storage buffers
they read and write.

A ComputeKernel is a Kernel whose run() dispatches work groups (gpgpuDispatch) instead of drawing
into outputs: it binds each keyword by what the name is in the kernel, a Texture to a sampler
(gpgpuSetTexture) or to an image (gpgpuSetImage), a Buffer to a shader storage block by the
block's name (gpgpuSetBuffer), numbers to uniforms as Kernel does. An image's access is its
declaration's: readonly reads, writeonly writes, neither both. GLSL gives no query for an image's
memory qualifiers, so the package reads them from the source, as the library does to check them.
Bindings keep until bound again, and a binding given the same object as the run before costs no
call.

A Buffer is bytes on the GPU of a fixed size, with no element type of its own: upload() takes the
bytes of any numpy array (any dtype that holds no Python objects, structured ones included) at a
byte offset, and download() reads them back as an array of the dtype asked, by count or as many as
the bytes from the offset hold. Each is one call of the library, which checks the range against the
buffer's size before anything is copied.

The barriers a dispatch's writes need before their next use (a transfer, a run sampling the
texture, another dispatch, a reduction) are the library's: nothing here, and nothing of the caller.
"""

import re
from math import copysign

import numpy as np

from . import _checks, _glsl, _library, _release
from .errors import GpgpuError
from .kernel import Kernel
from .texture import Texture

_MISSING = object()
SIZE_MAX = 2**64 - 1

# The library's remedies that name its C functions, in the words of this package's calls.
_NOTHING_BOUND = re.compile(r"(image|block|sampler) '([^']*)' has no (texture|buffer); "
                            r"gpgpuSet(?:Image|Buffer|Texture)\(\) gives it one")
# Its refusal of a name that is no active image or block, which may be one the compiler dropped.
_INACTIVE = re.compile(r"is no active (?:image|block) of the kernel")

# Values that are the same binding whenever they are the same object (see kernel.py); and below,
# after Buffer, those that are so until released, as a Buffer holds its name for its life, as a
# Texture does.
_NUMBERS = frozenset((int, float, bool))


def size(value, what):
    """An int that a size_t holds: a byte count or offset."""
    value = _checks.integer(value, what)
    if not 0 <= value <= SIZE_MAX:
        raise ValueError(f"{what}: expected an int from 0 to {SIZE_MAX}, got {value}")
    return value


def _element_type(dtype, what):
    """dtype as a numpy dtype whose elements are plain bytes: no Python objects, which have no
    bytes of their own to copy, and at least one byte."""
    try:
        dtype = np.dtype(dtype)
    except TypeError as error:
        raise TypeError(f"{what}: expected a numpy dtype, got {dtype!r} ({error})") from None
    if dtype.hasobject:
        raise TypeError(f"{what}: expected a dtype of plain bytes, got {dtype}, which holds "
                        f"Python objects")
    if dtype.itemsize == 0:
        raise ValueError(f"{what}: expected a dtype of at least one byte, got {dtype}")
    return dtype


class Buffer:
    """A storage buffer of a context: nbytes bytes on the GPU, made by ctx.buffer().

    Attributes:
        name: the GL buffer's name.
        nbytes: its size in bytes, fixed for its life.
        dtype: the dtype download() reads unless told: that of the array the buffer was made from,
            uint8 for one made by size or from bytes.
        deleted: whether release() has released it.

    Bound to a shader storage block of a ComputeKernel by the block's name
    (kernel.run(..., Particles=buffer)). Usable as a context manager; leaving the block releases
    it. Dropped without release(), it is released as a Texture is.

    Example:
        positions = ctx.buffer(np.zeros((1000, 2), np.float32))
        counts = ctx.buffer(nbytes=4 * 64)                     # zero-filled
        kernel.run(groups=(16, 1, 1), Particles=positions, Counts=counts)
        histogram = counts.download(dtype=np.uint32)           # 64 uint32
    """

    # Slots: the compiled module's ComputeKernel.run reads deleted at its offset.
    __slots__ = ("_context", "_native", "name", "nbytes", "dtype", "deleted")

    def __init__(self, context, name, nbytes, dtype):
        self._context = context
        self._native = _library.loaded().native  # gpgpu._native
        self.name = name
        self.nbytes = nbytes
        self.dtype = dtype
        self.deleted = False

    def upload(self, array, offset=0):
        """Copies the bytes of array into the buffer from byte offset on (gpgpuUploadBuffer).

        What a dispatch wrote there before is written over in order.

        Args:
            array: a C-contiguous numpy array of any dtype of plain bytes, or a C-contiguous bytes,
                bytearray or memoryview.
            offset: where in the buffer its first byte goes, in bytes.

        Raises:
            TypeError: array no array (or one of Python objects); an offset no int.
            ValueError: an array that is not C-contiguous; a negative offset.
            GpgpuError: the library's reason: a range past the buffer's end (nothing copied), a
                released buffer or context.

        Example:
            buffer.upload(np.arange(16, dtype=np.int32), offset=64)
        """
        self._require_open()
        self._memory_bytes(array)
        self._native.upload_buffer(self.name, size(offset, "offset"), array)

    @staticmethod
    def _memory_bytes(array):
        """The bytes of an array upload() takes, or TypeError or ValueError saying why not."""
        if isinstance(array, np.ndarray):
            if array.dtype.hasobject:
                raise TypeError(f"array: expected a dtype of plain bytes, got {array.dtype}, "
                                f"which holds Python objects")
            if not array.flags.c_contiguous:
                raise ValueError(f"array: expected a C-contiguous array, got one with strides "
                                 f"{array.strides}; np.ascontiguousarray(array) makes a copy")
            return array.nbytes
        try:
            view = memoryview(array)
        except TypeError:
            raise TypeError(f"array: expected a numpy array or bytes, got "
                            f"{type(array).__name__}") from None
        if not view.c_contiguous:
            raise ValueError("array: expected C-contiguous memory, got a view with strides "
                             f"{view.strides}")
        return view.nbytes

    def download(self, dtype=None, count=None, offset=0, out=None):
        """Reads the buffer from byte offset on into an array (gpgpuDownloadBuffer).

        What every dispatch before wrote is what it reads.

        Args:
            dtype: the elements' numpy dtype (any of plain bytes: float16, int64, a structured
                dtype, ...); None for the buffer's dtype, or out's.
            count: how many elements; None for as many as the bytes from offset to the end hold,
                which must then be a whole number of them.
            offset: where the first element starts, in bytes.
            out: None, or a C-contiguous, writeable numpy array to read into, whose bytes are
                read (its dtype and size are the elements and count then).

        Returns:
            A new one-dimensional array of count elements of dtype, or out.

        Raises:
            TypeError: a dtype of Python objects, a dtype other than out's, an out that is no
                array.
            ValueError: bytes from offset to the end that are no whole number of elements, a
                count other than out's size, an out that is not C-contiguous or not writeable, a
                negative count or offset.
            GpgpuError: the library's reason: a range past the buffer's end (nothing read), a
                released buffer or context.

        Example:
            counts = buffer.download(dtype=np.uint32, count=64, offset=256)
        """
        self._require_open()
        offset = size(offset, "offset")
        if out is not None:
            return self._download_into(out, dtype, count, offset)
        dtype = self.dtype if dtype is None else _element_type(dtype, "dtype")
        if count is None:
            left = self.nbytes - offset
            if left >= 0 and left % dtype.itemsize:
                raise ValueError(f"the {left} bytes from offset {offset} to the end of the "
                                 f"buffer are no whole number of {dtype} elements, "
                                 f"{dtype.itemsize} bytes each; give count")
            count = max(left, 0) // dtype.itemsize  # past the end: the library says so
        else:
            count = size(count, "count")
        nbytes = count * dtype.itemsize
        if nbytes > self.nbytes or offset > self.nbytes - nbytes:
            # Outside the buffer: refused by the library in its words, with no array made for it.
            self._native.download_buffer(self.name, offset, None, min(nbytes, SIZE_MAX))
        out = np.empty(count, dtype)
        self._native.download_buffer(self.name, offset, out, nbytes)
        return out

    def _download_into(self, out, dtype, count, offset):
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out: expected a numpy array, got {type(out).__name__}")
        _element_type(out.dtype, "out")
        if dtype is not None and np.dtype(dtype) != out.dtype:
            raise TypeError(f"out: expected dtype {np.dtype(dtype)}, as dtype says, got "
                            f"{out.dtype}")
        if count is not None and size(count, "count") != out.size:
            raise ValueError(f"out: expected {count} elements, as count says, got {out.size}")
        if not out.flags.c_contiguous:
            raise ValueError(f"out: expected a C-contiguous array, got one with strides "
                             f"{out.strides}")
        if not out.flags.writeable:
            raise ValueError("out: expected a writeable array, got a read-only one")
        self._native.download_buffer(self.name, offset, out, out.nbytes)
        return out

    def release(self):
        """Deletes the buffer (gpgpuDeleteBuffer).

        Once; later calls do nothing, and so does a call after its context closed (which
        released it). A kernel it was bound to refuses to dispatch until given another.
        """
        if self.deleted or self._context.closed:
            return
        if self._context._pending:
            _release.drain(self._context)
        self._native.delete_buffer(self.name)
        self.deleted = True

    def __del__(self):
        # Dropped without release(): released now on its context's thread, else queued there.
        try:
            if not self.deleted:
                _release.dropped(self._context, _release.BUFFER, self.name)
        except AttributeError:
            pass  # never made

    def _require_open(self):
        if self.deleted or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)

    def _refuse(self):
        if self._context.closed:
            raise GpgpuError(f"buffer {self.name}: its context was closed, which released it")
        raise GpgpuError(f"buffer {self.name} was released")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()
        return False

    def __repr__(self):
        state = ("closed context" if self._context.closed else
                 "released" if self.deleted else "open")
        return f"<gpgpu.Buffer {self.name}: {self.nbytes} bytes, {state}>"


_OBJECTS = frozenset((Texture, Buffer))


class ComputeKernel(Kernel):
    """A compiled and linked compute shader of one context, made by ctx.compute(source).

    run() dispatches it over work groups; its samplers, images, storage blocks and uniforms are
    bound by name, at run() or set(), and keep until bound again. timed, gpu_seconds, set() and
    release() are a Kernel's. Usable as a context manager; leaving the block releases it.

    Example:
        scale = ctx.compute(\"\"\"
            #version 430
            layout(local_size_x = 64) in;
            layout(std430) buffer Data { float x[]; };
            uniform float a;
            void main() { x[gl_GlobalInvocationID.x] *= a; }\"\"\")
        data = ctx.buffer(np.ones(256, np.float32))
        scale.run(groups=(4, 1, 1), Data=data, a=2.5)
        print(data.download())               # 256 times 2.5
    """

    def __init__(self, context, handle, source):
        super().__init__(context, handle, source)
        self._images = _glsl.image_access(source)  # image name -> the access it is bound with
        self._blocks = _glsl.storage_blocks(source)
        self._groups = None  # the last groups given, and the counts they were checked as
        self._counts = None
        self._dispatch = self._native.dispatch

    def _run_checked(self, groups, **bindings):
        """Dispatches the kernel over groups work groups (gpgpuDispatch).

        Args:
            groups: the work groups along x, y and z: (gx, gy, gz), (gx, gy) or gx, each at
                most this GL's GL_MAX_COMPUTE_WORK_GROUP_COUNT (a 0 dispatches nothing, after the
                same checks, as the library does).
            **bindings: each binds the name in the kernel: a Texture to a sampler2D, isampler2D
                or usampler2D, or to an image2D, iimage2D or uimage2D with the access its
                declaration gives (readonly reads, writeonly writes, neither both); a Buffer to
                the shader storage block of that block name (the name before its braces); a
                number or numbers to a uniform, as Kernel.run() sends them.

        Raises:
            TypeError, ValueError: groups, or a binding of a type the name takes none of.
            GpgpuError: the library's reason: a name the kernel has no such thing of (the active
                ones listed), a texture whose format or kind the image's declaration does not
                take, a buffer smaller than its block's fixed part, an image or block that was
                never bound, too many groups, a closed context.

        Example:
            life.run(groups=(32, 32, 1), board=a, next=b)
        """
        context = self._context
        if self._handle is None or context.closed:
            self._refuse()
        if context._pending:
            _release.drain(context)
        bound = self._bound
        for key, value in bindings.items():
            held = bound.get(key, _MISSING)
            if held is value:
                # The same object as the library holds: a number's bits, a texture's or buffer's
                # name, unless it was released since (which _bind() refuses).
                kind = type(value)
                if kind in _OBJECTS:
                    if not value.deleted:
                        continue
                elif kind in _NUMBERS:
                    continue
            elif type(held) is type(value) is float and held == value and \
                    (value or copysign(1.0, held) == copysign(1.0, value)):
                continue  # equal floats are the same bits but for the two zeros
            self._bind(key, value)
        if groups is self._groups:
            counts = self._counts  # the same tuple as the last run's, checked then
        else:
            counts = self._counts = _group_counts(groups)
            # Only a tuple: a list given again may have changed since.
            self._groups = groups if type(groups) is tuple else None
        try:
            self._dispatch(self._handle, *counts)
        except GpgpuError:
            self._refused()
        self._timed_run = self._timed

    # The compiled module puts a method of this name on the class once the library is bound
    # (_native.c's install_compute()): it takes the dispatches a loop repeats, with the bindings and
    # groups of the last run, with no Python frame, and hands every other call, as it was made, to
    # the method above, whose docstring it carries.
    run = _run_checked

    def _refused(self):
        """Raises the library's refusal of the dispatch just made, in this package's words."""
        self._timed_run = False
        raise GpgpuError(_NOTHING_BOUND.sub(
            r"\1 '\2' has no \3; run(..., \2=\3) or set(\2=\3) gives it one",
            self._library.error())) from None

    def iterate(self, *arguments, **bindings):
        """Not for compute kernels: iterate() draws a fragment kernel's steps; a compute kernel's
        steps are run() calls, between whose writes and reads the library places the barriers."""
        raise TypeError("iterate(): a compute kernel dispatches by run(groups=...); iterate() "
                        "steps fragment kernels (ctx.kernel())")

    def _bind(self, key, value):
        if key in self._dropped:
            return
        if type(value) is Buffer:
            # A GL name means a buffer of the context it was made in, and may be another one of
            # this context's: only this object knows which context it is of.
            if value.deleted:
                raise GpgpuError(f"{key}: buffer {value.name} was released")
            if value._context is not self._context:
                self._elsewhere(value, key, "buffer")
            try:
                self._native.set_buffer(self._handle, self._key(key), value.name)
            except GpgpuError as error:
                if self._inactive(key, self._blocks, error):
                    return
                raise
            self._bound[key] = value
        elif type(value) is Texture and key in self._images:
            if value.deleted or value._context is not self._context:
                self._foreign(value, key)
            try:
                self._native.set_image(self._handle, self._key(key), value.name,
                                       self._images[key])
            except GpgpuError as error:
                if self._inactive(key, self._images, error):
                    return
                raise
            self._bound[key] = value
        else:
            super()._bind(key, value)

    def _inactive(self, key, declared, error):
        """Whether the library refused an image or block that the source declares and the
        compiler dropped: its bindings are then taken and do nothing, as a dropped uniform's are
        (and it is remembered)."""
        if key in declared and _INACTIVE.search(str(error)):
            self._dropped.add(key)
            return True
        return False

    def __repr__(self):
        state = ("closed context" if self._context.closed else
                 "released" if self._handle is None else "open")
        return f"<gpgpu.ComputeKernel {state}>"


def _group_counts(groups):
    """(x, y, z) work groups from a count or a sequence of one to three counts, the missing ones
    1; each a GLuint (the library refuses 0 and counts past the GL's limit in its words)."""
    if isinstance(groups, (list, tuple)):
        if not 1 <= len(groups) <= 3:
            raise ValueError(f"groups: expected (gx, gy, gz), (gx, gy) or gx, got {groups!r}")
        counts = tuple(groups) + (1,) * (3 - len(groups))
    else:
        try:
            counts = (_checks.integer(groups, "groups"), 1, 1)
        except TypeError:
            raise TypeError(f"groups: expected (gx, gy, gz), (gx, gy) or gx, got "
                            f"{type(groups).__name__}") from None
    checked = []
    for axis, count in enumerate(counts):
        count = _checks.integer(count, f"groups[{axis}]")
        if not 0 <= count <= _checks.UINT_MAX:
            raise ValueError(f"groups[{axis}]: expected a count of work groups from 0 to "
                             f"{_checks.UINT_MAX}, got {count}")
        checked.append(count)
    return tuple(checked)
