"""Kernel: a fragment shader run once over its output textures.

run() binds each keyword to the kernel (a Texture to a sampler, gpgpuSetTexture; a number or
numbers to a uniform, gpgpuSetFloats or gpgpuSetInts) and draws (gpgpuRun). The library keeps a
sampler's texture and a uniform's value until they are set again, so a binding given the same
texture object or the same number as the run before costs no call: a loop that runs a kernel with
fixed bindings pays for one C call a run.

Which of the two uniform setters a Python int goes to is learnt per uniform: an int is tried as
an int first and, for a float uniform, sent as a float from then on; a float is never truncated
into an int uniform (the library refuses it, naming the setter to use).
"""

import ctypes
from math import copysign

import numpy as np

from . import _checks
from . import context as _context
from .errors import GpgpuError
from .texture import Texture

_MISSING = object()
# Values that are the same binding whenever they are the same object; a sequence may have
# changed in place since the last run (or hold something that has), and is always sent again.
_UNCHANGING = frozenset((Texture, int, float, bool))


class Kernel:
    """A compiled and linked fragment shader of one context, made by ctx.kernel(source).

    Usable as a context manager; leaving the block releases it. Once its context is closed, or
    it is released, run() raises GpgpuError.
    """

    def __init__(self, context, handle):
        self._context = context
        self._native = _context.native()
        self._handle = handle
        self._keys = {}  # keyword -> its name as bytes for C
        self._bound = {}  # keyword -> the Texture or number the library holds for it now
        self._kinds = {}  # uniform keyword -> "i" or "f", once an int has found its setter
        self._outputs = None  # the last sequence of outputs, and its GLuint array
        self._output_array = None
        self._timed = False
        self._timed_run = False  # the last run was timed and succeeded: its time is there to read

    def run(self, outputs, **bindings):
        """Runs the kernel once into outputs, one Texture or a sequence of them, all of one size:
        output i is gl_FragData[i] (or the out variable at location i).

        Each keyword binds the sampler or sets the uniform of that name: a Texture for a
        sampler2D; a number, or a sequence of numbers (1 to 4 for a vector, more for a matrix or
        array), for a uniform. Bindings keep until set again, so a later run needs only the ones
        that change.

        Raises TypeError for a binding of another type or an output that is no Texture; GpgpuError
        with the library's reason for a name the kernel has no active sampler or uniform of (the
        active ones are listed), a count or type that does not match, outputs of different
        sizes, an output that is also an input, or a closed context.
        """
        if self._handle is None or self._context.closed:
            self._refuse()
        bound = self._bound
        for key, value in bindings.items():
            held = bound.get(key, _MISSING)
            if held is value and type(value) in _UNCHANGING:
                if type(value) is not Texture or not value.deleted:
                    continue
            elif type(held) is type(value) is float and held == value and \
                    (value or copysign(1.0, held) == copysign(1.0, value)):
                # Equal floats are the same bits but for the two zeros, which 1 / x tells apart.
                continue
            self._bind(key, value)
        if type(outputs) is Texture:
            if outputs.deleted or outputs._context is not self._context:
                self._foreign(outputs, "outputs")
            names, count = outputs._ref, 1
        else:
            names, count = self._output_names(outputs)
        if not self._native.gpgpuRun(self._handle, names, count):
            self._timed_run = False
            raise GpgpuError(self._native.error())
        self._timed_run = self._timed

    def set(self, **bindings):
        """Binds samplers and sets uniforms as run() does, without running."""
        if self._handle is None or self._context.closed:
            self._refuse()
        for key, value in bindings.items():
            self._bind(key, value)

    @property
    def timed(self):
        """Whether runs are timed (gpgpuTimeRuns), so that gpu_seconds tells the last one's time.
        False unless asked (ctx.kernel(source, timed=True), or setting it), as the timer costs
        each run; setting True raises GpgpuError on a GL with no timer query."""
        return self._timed

    @timed.setter
    def timed(self, enabled):
        if self._handle is None or self._context.closed:
            self._refuse()
        if not self._native.gpgpuTimeRuns(self._handle, 1 if enabled else 0):
            raise GpgpuError(self._native.error())
        if not (enabled and self._timed):
            self._timed_run = False
        self._timed = bool(enabled)

    @property
    def gpu_seconds(self):
        """The GPU time of the last run in seconds (gpgpuRunSeconds; waits for the run to end),
        or None while runs are not timed, where the GL has no timer query, or before a first
        timed run. Raises GpgpuError with the library's reason for any other refusal, such as a
        call from another thread than the context's."""
        if self._handle is None or self._context.closed:
            self._refuse()
        seconds = self._native.gpgpuRunSeconds(self._handle)
        if seconds >= 0:
            return seconds
        # The library refuses alike when there is no time to give and when it cannot be asked;
        # only the first is None, and this object knows which runs were timed.
        if self._timed_run or not _context.owns(self._context):
            raise GpgpuError(self._native.error())
        return None

    def release(self):
        """Releases the kernel (gpgpuDestroyKernel). Once; later calls do nothing, and neither does
        a call after its context closed (which released it)."""
        if self._handle is None or self._context.closed:
            return
        if not _context.owns(self._context):
            raise GpgpuError("release(): the kernel belongs to the context's thread; it can be "
                             "released only there")
        self._destroy()
        self._context._kernels.remove(self)

    delete = release

    def _destroy(self):
        self._native.gpgpuDestroyKernel(self._handle)
        self._handle = None

    def _key(self, key):
        encoded = self._keys.get(key)
        if encoded is None:
            encoded = self._keys[key] = _checks.text(key, "binding")
        return encoded

    def _bind(self, key, value):
        native, handle, name = self._native, self._handle, self._key(key)
        if type(value) is Texture:
            if value.deleted or value._context is not self._context:
                self._foreign(value, key)
            if not native.gpgpuSetTexture(handle, name, value.name):
                raise GpgpuError(native.error())
        elif type(value) is float:
            if not native.gpgpuSetFloats(handle, name, 1, ctypes.byref(ctypes.c_float(value))):
                raise GpgpuError(native.error())
        else:
            self._set_numbers(key, name, value)
        self._bound[key] = value

    def _set_numbers(self, key, name, value):
        native, handle = self._native, self._handle
        if isinstance(value, (bool, int, float, np.number, np.bool_)):
            values = np.array([value])
        elif isinstance(value, (str, bytes, Texture)) or not hasattr(value, "__len__"):
            raise TypeError(f"{key}: expected a Texture, a number or a sequence of numbers, got "
                            f"{type(value).__name__}")
        else:
            values = np.asarray(value)
        if values.ndim > 1:
            values = values.ravel()  # nested lists in order: each inner one a column, as GLSL
        if values.size == 0 or values.dtype.kind not in "biuf":
            raise TypeError(f"{key}: expected a number or a sequence of numbers, got "
                            f"{type(value).__name__} of {values.dtype} with {values.size} values")
        count = _checks.c_int(values.size, f"{key}: the number of values")
        if values.dtype.kind == "f" or self._kinds.get(key) == "f":
            floats = np.ascontiguousarray(values, np.float32)
            if not native.gpgpuSetFloats(handle, name, count, floats.ctypes.data):
                raise GpgpuError(native.error())
            return
        if values.dtype.kind == "u" or values.dtype.kind == "i":
            if values.min() < _checks.INT_MIN or values.max() > 2**32 - 1:
                raise ValueError(f"{key}: expected ints that 32 bits hold, got {value!r}")
            # A uint uniform takes each int's bits as unsigned: 2**32 - 1 goes as -1.
            ints = np.ascontiguousarray(values.astype(np.int64) & 0xFFFFFFFF).astype(np.uint32)
            ints = ints.view(np.int32)
        else:
            ints = np.ascontiguousarray(values, np.int32)
        if native.gpgpuSetInts(handle, name, count, ints.ctypes.data):
            self._kinds[key] = "i"
            return
        first = native.error()
        floats = np.ascontiguousarray(values, np.float32)
        if native.gpgpuSetFloats(handle, name, count, floats.ctypes.data):
            self._kinds[key] = "f"
            return
        # Both refused: the reason that concerns the uniform's own type is the one to give.
        raise GpgpuError(native.error() if "gpgpuSetFloats" in first else first)

    def _output_names(self, outputs):
        if isinstance(outputs, (list, tuple)) and len(outputs) > 0:
            if self._outputs is not None and len(outputs) == len(self._outputs) and \
                    all(a is b for a, b in zip(outputs, self._outputs)):
                names = self._output_array
            else:
                names = None
            for output in outputs:
                if type(output) is not Texture:
                    raise TypeError(f"outputs: expected Textures, got "
                                    f"{type(output).__name__}")
                if output.deleted or output._context is not self._context:
                    self._foreign(output, "outputs")
            if names is None:
                names = (ctypes.c_uint * len(outputs))(*(output.name for output in outputs))
                self._outputs, self._output_array = tuple(outputs), names
            return names, len(outputs)
        if isinstance(outputs, (list, tuple)):
            raise ValueError("outputs: expected at least one Texture, got none")
        raise TypeError(f"outputs: expected a Texture or a sequence of them, got "
                        f"{type(outputs).__name__}")

    def _foreign(self, texture, what):
        if texture.deleted:
            raise GpgpuError(f"{what}: texture {texture.name} was deleted")
        raise GpgpuError(f"{what}: texture {texture.name} belongs to another context, which "
                         f"was closed")

    def _refuse(self):
        if self._handle is None and not self._context.closed:
            raise GpgpuError("the kernel was released")
        raise GpgpuError("the kernel's context was closed, which released it")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()
        return False

    def __repr__(self):
        state = ("closed context" if self._context.closed else
                 "released" if self._handle is None else "open")
        return f"<gpgpu.Kernel {state}>"
