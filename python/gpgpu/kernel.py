"""Kernel: a fragment shader run once over its output textures.

run() binds each keyword to the kernel (a Texture to a sampler, gpgpuSetTexture; a number or
numbers to a uniform, gpgpuSetFloats or gpgpuSetInts) and draws (gpgpuRun). The library keeps a
sampler's texture and a uniform's value until they are set again, so a binding given the same
texture object or the same number as the run before costs no call: a loop that runs a kernel with
fixed bindings pays for one C call a run.

Numbers go by the uniform's own type, which the library tells once per uniform
(gpgpuUniformType), and what a value of that type is sent as, which its table of uniform types
says (gpgpuUniformTypeTable, read once at load): to a float uniform as floats, ints included
(2**70 too); to an int, uint or bool uniform as ints each of which that type holds (a C int; 0 to
2**32 - 1 for a uint), or ValueError; a float is never truncated into an int uniform. A matrix
given as a 2-D array or nested lists is as numpy reads it, a[r, c] its row r and column c, and goes
to GLSL, which keeps matrices by columns, as its columns; a flat sequence is already in GL's column
order.

A uniform the source declares but the compiler dropped (unused, or used only in code commented
out) has no place in the program to set: its bindings are taken and do nothing, so that a kernel
runs with the same bindings while a part of it is disabled. A name the source declares nowhere is
refused with the library's list of the active uniforms.
"""

import array
import re
from math import copysign

import numpy as np

from . import _checks, _contexts, _glsl, _library, _release
from .errors import GpgpuError
from .texture import Texture

_MISSING = object()
# Values that are the same binding whenever they are the same object; a sequence may have
# changed in place since the last run (or hold something that has), and is always sent again.
_UNCHANGING = frozenset((Texture, int, float, bool))

# The range of each value an integer uniform holds: a uint's bits are unsigned.
_RANGES = {"i": (_checks.INT_MIN, _checks.INT_MAX), "b": (_checks.INT_MIN, _checks.INT_MAX),
           "u": (0, _checks.UINT_MAX)}
# The library's remedies that name its C functions, in the words of this package's calls.
_NO_TEXTURE = re.compile(r"sampler '([^']*)' has no texture; gpgpuSetTexture\(\) gives it one")


class Kernel:
    """A compiled and linked fragment shader of one context, made by ctx.kernel(source).

    Its samplers are bound and its uniforms set by name, at run() or set(); bindings keep until set
    again. Usable as a context manager; leaving the block releases it. Once its context is closed,
    or it is released, run() raises GpgpuError.

    Example:
        saxpy = ctx.kernel("uniform sampler2D x, y; uniform float alpha; void main() {"
                           "  vec2 at = gl_TexCoord[0].st;"
                           "  gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at); }")
        saxpy.run(out, x=x, y=y, alpha=2.5)
        saxpy.run(out, alpha=3.0)          # x and y stay bound
    """

    def __init__(self, context, handle, source=None):
        self._context = context
        self._source = source  # the GLSL text, for the uniforms it declares
        self._declared = None  # the words of its uniform declarations, once read
        self._dropped = set()  # keywords of uniforms it declares that the compiler dropped
        self._library = _library.loaded()
        self._native = self._library.native  # gpgpu._native
        self._handle = handle
        self._keys = {}  # keyword -> its name as bytes for C
        self._bound = {}  # keyword -> the Texture or number the library holds for it now
        self._types = {}  # uniform keyword -> (GLSL type, what it is sent as), once asked
        self._outputs = None  # the last sequence of outputs, and its GLuint array
        self._output_array = None
        self._timed = False
        self._timed_run = False  # the last run was timed and succeeded: its time is there to read

    def run(self, outputs, **bindings):
        """Runs the kernel once into its outputs (gpgpuRun).

        Args:
            outputs: one Texture, or a sequence of them, all of one size: output i is gl_FragData[i]
                (or the out variable at location i).
            **bindings: each binds the sampler or sets the uniform of that name: a Texture for
                a sampler2D, isampler2D or usampler2D; a number, or a sequence of numbers (1 to 4
                for a vector, more for a matrix or array: as many as the source declares), for a
                uniform; a matrix as a 2-D array or nested lists as numpy reads them (a[r, c],
                row r, column c: shape (3, 2) for a mat2x3), n of them as shape (n, rows,
                columns), or flat in GL's column order;
                "name[i]" (as **{"w[2]": 1.0}) sets an array's element. A number goes by the
                uniform's own type: a float is never truncated into an int uniform. A uniform the
                source declares but the compiler dropped takes any binding, and it does nothing.

        Raises:
            ValueError: an int the uniform's type does not hold (int, uint, bool); a matrix of
                another shape.
            TypeError: a binding of another type, or an output that is no Texture.
            GpgpuError: the library's reason for a name the source does not declare (the active
                samplers and uniforms are listed), a count or type that does not match, outputs of
                different sizes, an output that is also an input, or a closed context.

        Example:
            blur.run(out, field=field, step=(1 / 64, 1 / 64))
        """
        if self._handle is None or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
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
            names = outputs.name
        else:
            names = self._output_names(outputs)
        try:
            self._native.run(self._handle, names)
        except GpgpuError as error:
            self._timed_run = False
            raise GpgpuError(_NO_TEXTURE.sub(
                r"sampler '\1' has no texture; run(..., \1=texture) or set(\1=texture) gives "
                r"it one", str(error))) from None
        self._timed_run = self._timed

    def iterate(self, first, second, through="x", steps=None, until=None, every=10, most=100000,
                **bindings):
        """Runs the kernel step after step over two textures that take turns (gpgpuIterate, or
        gpgpuIterateUntil with until).

        Step 0 reads the sampler named by through from first and writes second; each later step
        reads what the one before wrote and writes the other. The host's state is set aside once
        for all the steps, and every check of a run is made before the first, so that a refusal
        runs nothing. Give steps for a fixed count, or until, a tolerance: then after every
        every-th step the largest absolute change of any texel's channel in that step is found on
        the GPU (one small read back), and the steps end where it is at most until, or after most
        steps. A NaN change never ends them. Integer textures' changes are exact.

        Args:
            first: the Texture the first step reads.
            second: a Texture of first's size and format, which the first step writes.
            through: the name of the sampler that reads the state.
            steps: the number of steps, 0 or more; or None with until.
            until: the tolerance, or None with steps.
            every: with until, the steps between two tests, 1 or more.
            most: with until, the most steps, 0 or more.
            **bindings: the other samplers and uniforms, as for run(); the through sampler keeps
                its own binding after the call.

        Returns:
            (texture, steps run): the Texture holding the result, first after an even number of
            steps and second after an odd one.

        Raises:
            ValueError: both or neither of steps and until.
            TypeError: first or second no Texture, or a count no int.
            GpgpuError: the library's reason: a sampler the kernel does not read, textures of
                different sizes or formats, the same texture twice, either texture bound to
                another sampler, or any refusal of run().

        Example:
            result, ran = jacobi.iterate(a, b, through="u", until=1e-6, every=10)
        """
        if (steps is None) == (until is None):
            raise ValueError("iterate(): give steps for a fixed count of steps or until for a "
                             "tolerance, one of the two")
        if self._handle is None or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        for texture, what in ((first, "first"), (second, "second")):
            if type(texture) is not Texture:
                raise TypeError(f"{what}: expected a Texture, got {type(texture).__name__}")
            if texture.deleted or texture._context is not self._context:
                self._foreign(texture, what)
        for key, value in bindings.items():
            self._bind(key, value)
        sampler = self._key(through)
        try:
            if until is None:
                count = _checks.c_int(steps, "steps")
                self._native.iterate(self._handle, sampler, first.name, second.name, count)
            else:
                tolerance = float(until)
                count = self._native.iterate_until(
                    self._handle, sampler, first.name, second.name,
                    _checks.c_int(most, "most"), _checks.c_int(every, "every"), tolerance)
        except GpgpuError as error:
            self._timed_run = False
            raise GpgpuError(_NO_TEXTURE.sub(
                r"sampler '\1' has no texture; iterate(..., \1=texture) or set(\1=texture) "
                r"gives it one", str(error))) from None
        self._timed_run = self._timed
        return (first if count % 2 == 0 else second), count

    def set(self, **bindings):
        """Binds samplers and sets uniforms as run() does, without running.

        Args:
            **bindings: as for run().

        Raises:
            As run() does for its bindings.
        """
        if self._handle is None or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        for key, value in bindings.items():
            self._bind(key, value)

    @property
    def timed(self):
        """Whether runs are timed (gpgpuTimeRuns), so that gpu_seconds tells the last one's time.

        False unless asked (ctx.kernel(source, timed=True), or setting it), as the timer costs each
        run; setting True raises GpgpuError on a GL with no timer query.
        """
        return self._timed

    @timed.setter
    def timed(self, enabled):
        if self._handle is None or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        self._native.time_runs(self._handle, bool(enabled))
        if not (enabled and self._timed):
            self._timed_run = False
        self._timed = bool(enabled)

    @property
    def gpu_seconds(self):
        """The GPU time of the last run in seconds (gpgpuRunSeconds; waits for the run to end).

        None while runs are not timed, where the GL has no timer query, or before a first timed run.
        Raises GpgpuError with the library's reason for any other refusal, such as a call from
        another thread than the context's.
        """
        if self._handle is None or self._context.closed:
            self._refuse()
        if self._context._pending:
            _release.drain(self._context)
        seconds = self._native.run_seconds(self._handle)
        if seconds >= 0:
            return seconds
        # The library refuses alike when there is no time to give and when it cannot be asked;
        # only the first is None, and this object knows which runs were timed.
        if self._timed_run or not _contexts.owns(self._context):
            raise GpgpuError(self._library.error())
        return None

    def release(self):
        """Releases the kernel (gpgpuDestroyKernel).

        Once; later calls do nothing, and neither does a call after its context closed (which
        released it). delete() is the same call, under another name.
        """
        if self._handle is None or self._context.closed:
            return
        if not _contexts.owns(self._context):
            raise GpgpuError("release(): the kernel belongs to the context's thread; it can be "
                             "released only there")
        if self._context._pending:
            _release.drain(self._context)
        self._context._bringup.kernels.discard(self._handle)
        self._native.destroy_kernel(self._handle)
        self._handle = None

    delete = release  # the name Texture's release had first, for code that calls it so

    def __del__(self):
        # Dropped without release(): released now on its context's thread, else queued there.
        handle = getattr(self, "_handle", None)
        if handle is not None:
            _release.dropped(self._context, _release.KERNEL, handle)

    def _key(self, key):
        encoded = self._keys.get(key)
        if encoded is None:
            encoded = self._keys[key] = _checks.text(key, "binding")
        return encoded

    def _bind(self, key, value):
        if key in self._dropped:
            return
        native, handle, name = self._native, self._handle, self._key(key)
        if type(value) is Texture:
            if value.deleted or value._context is not self._context:
                self._foreign(value, key)
            try:
                native.set_texture(handle, name, value.name)
            except GpgpuError as error:
                self._refuse_binding(key, name, value, str(error))
        elif type(value) is float:
            try:
                native.set_floats(handle, name, value)
            except GpgpuError as error:
                self._refuse_binding(key, name, value, str(error))
        else:
            self._set_numbers(key, name, value)
        self._bound[key] = value

    def _declared_but_dropped(self, key):
        """Whether key names a uniform, or an element of one, that the source declares and the
        compiler did not keep; such a key is remembered, and its bindings pass by. Asked only
        once the library refused the key, and only on the context's thread, where the library
        answers whether the uniform is active."""
        if self._source is None or not _contexts.owns(self._context):
            return False
        uniform = key.split("[", 1)[0].strip()
        try:
            self._native.uniform_type(self._handle, self._key(uniform))
            return False  # active: the refusal was of the binding (an element beyond, say)
        except GpgpuError:
            pass
        if self._declared is None:
            self._declared = _glsl.uniform_words(self._source)
        if uniform in ("uniform", "") or uniform not in self._declared:
            return False
        self._dropped.add(key)
        return True

    def _type(self, key, name):
        """The uniform's GLSL type and the kind of value it takes, from the library once."""
        known = self._types.get(key)
        if known is None:
            gl_type = self._native.uniform_type(self._handle, name)
            known = self._types[key] = self._library.uniform_types.get(gl_type, (None, None))
        return known

    def _refuse_binding(self, key, name, value, reason):
        """Raises the refusal of value for the uniform: in this package's words where the uniform
        takes another kind of value, else the library's reason; returns for a uniform the
        compiler dropped."""
        if self._declared_but_dropped(key):
            return
        try:
            glsl, kind = self._type(key, name)
        except GpgpuError:
            raise GpgpuError(reason) from None
        raise GpgpuError(_wrong_kind(key, glsl, kind, value) or reason)

    def _set_numbers(self, key, name, value):
        native, handle = self._native, self._handle
        if isinstance(value, (bool, int, float, np.number, np.bool_)):
            values = np.array([value])
        elif isinstance(value, (str, bytes, Texture)) or not hasattr(value, "__len__"):
            raise TypeError(f"{key}: expected a Texture, a number or a sequence of numbers, got "
                            f"{type(value).__name__}")
        else:
            values = np.asarray(value)
        try:
            glsl, kind = self._type(key, name)
        except GpgpuError:
            if self._declared_but_dropped(key):
                return
            raise
        if values.ndim > 1:
            shape = _matrix_shape(glsl)
            if shape is not None:
                if values.shape[-2:] != shape:
                    rows, columns = shape
                    raise ValueError(
                        f"{key}: uniform '{key}' is {_article(glsl)} {glsl}, of {rows} rows and "
                        f"{columns} columns: expected an array of shape {shape} (or (n, {rows}, "
                        f"{columns}) for n of them, or a flat sequence of the columns), got shape "
                        f"{values.shape}")
                # numpy's a[r, c] is row r, column c; GLSL takes a matrix column by column.
                values = np.swapaxes(values, -1, -2)
            values = values.ravel()  # vectors of an array in order, each matrix by its columns
        if values.dtype == object and values.size and \
                all(type(v) is int for v in values.ravel().tolist()):
            # Python ints beyond 64 bits, which numpy keeps as objects: a float uniform takes
            # them as the floats they round to, an integer uniform holds none of them.
            if kind in _RANGES:
                self._check_range(key, glsl, kind, values.ravel().tolist(), value)
            try:
                values = np.array([float(v) for v in values.ravel().tolist()])
            except OverflowError:
                raise ValueError(f"{key}: expected numbers a float holds, got {value!r}") \
                    from None
        if values.size == 0 or values.dtype.kind not in "biuf":
            raise TypeError(f"{key}: expected a number or a sequence of numbers, got "
                            f"{type(value).__name__} of {values.dtype} with {values.size} values")
        count = _checks.c_int(values.size, f"{key}: the number of values")
        if kind in _RANGES:
            if values.dtype.kind == "f":
                raise GpgpuError(_wrong_kind(key, glsl, kind, value))
            self._check_range(key, glsl, kind, (values.min(), values.max()), value)
            # A uint uniform takes each int's bits as unsigned: 2**32 - 1 goes as -1.
            ints = np.ascontiguousarray(values.astype(np.int64) & 0xFFFFFFFF).astype(np.uint32)
            native.set_ints(handle, name, ints.view(np.int32))
            return
        if kind == "s":
            raise GpgpuError(_wrong_kind(key, glsl, kind, value))
        # A float uniform, or one of a type the library does not set (which it names).
        floats = np.ascontiguousarray(values, np.float32)
        native.set_floats(handle, name, floats)

    @staticmethod
    def _check_range(key, glsl, kind, values, given):
        least, most = _RANGES[kind]
        if any(not least <= v <= most for v in values):
            raise ValueError(f"{key}: expected ints from {least} to {most} for {_article(glsl)} "
                             f"{glsl} uniform, got {given!r}")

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
                names = array.array("I", (output.name for output in outputs))
                self._outputs, self._output_array = tuple(outputs), names
            return names
        if isinstance(outputs, (list, tuple)):
            raise ValueError("outputs: expected at least one Texture, got none")
        raise TypeError(f"outputs: expected a Texture or a sequence of them, got "
                        f"{type(outputs).__name__}")

    def _foreign(self, texture, what):
        if texture.deleted:
            raise GpgpuError(f"{what}: texture {texture.name} was deleted")
        self._elsewhere(texture, what, "texture")

    @staticmethod
    def _elsewhere(thing, what, kind):
        """Refuses thing (a texture or buffer, its kind) of another context than the kernel's."""
        # Another thread's context may be up (the EGL way): the thing's GL name may then be one
        # of this context's, so the package refuses it, and says whose it is.
        raise GpgpuError(f"{what}: {kind} {thing.name} belongs to another context, " +
                         ("which was closed" if thing._context.closed else
                          f"another thread's; a kernel binds its own context's {kind}s"))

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


def _matrix_shape(glsl):
    """(rows, columns) of a matrix type, as numpy shapes a matrix (GLSL's matCxR has C columns of
    R rows; matN is matNxN); None for a type that is no matrix."""
    if glsl is None or not glsl.startswith("mat"):
        return None
    return int(glsl[-1]), int(glsl[3])


def _article(glsl):
    return "an" if glsl[0] == "i" else "a"  # "an int", "an ivec2", "a uint"


def _wrong_kind(key, glsl, kind, value):
    """The refusal of value for a uniform that takes another kind of value, or None."""
    if kind is None:
        return None
    what = f"{key}: uniform '{key}' is {_article(glsl)} {glsl}"
    if kind == "s":
        if type(value) is Texture:
            return None
        return f"{what}; give it a Texture, not {type(value).__name__}"
    if type(value) is Texture:
        return f"{what}, not a sampler; give it a number or numbers, not a Texture"
    if kind in _RANGES:
        return f"{what}; give it ints, as floats are not truncated into it: got {value!r}"
    return None
