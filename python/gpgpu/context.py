"""The compute context: load() and init(), and the Context that owns textures and kernels.

A context belongs to the thread that brought it up: the library makes it current there and refuses
every call from another thread. On the EGL way each thread may bring up a context of its own with
init(), and compute in it while the others compute in theirs; on the GLUT way a process has one.
A thread's contexts come in sequence: release() (or close(), its first name) releases one
(gpgpuDeInit), and init() may then
bring up the next; a failed init() leaves nothing up, so it may simply be called again.

Which thread owns the context, and which context is up, is _contexts' record; loading the library
and holding it, _library's.

A Context, Texture or Kernel dropped without release() is released when the garbage
collector finalises it (see _release): the package keeps no reference of its own to a context, or
to what was made in it, that would keep it alive.
"""

import os
import weakref

import numpy as np

from . import _checks, _contexts, _library, _release
from ._contexts import current
from .errors import GpgpuError, InitError
from .compute import Buffer, ComputeKernel, size as _size
from .kernel import Kernel
from .texture import Texture, _unlent, format_of, refuse_integers, texel_array, texture_shape


def load(path=None):
    """Loads libgpgpu, once per process, and returns the path it was loaded from.

    Without a path it takes $GPGPU_LIBRARY; else the package's own library, the libgpgpu.so.1
    inside it that pip's build puts there; else the library beside the package: build/libgpgpu.so.1
    of the source tree, the one `cmake --install` recorded, or for a package installed otherwise the
    library folders of its prefix and of /usr/local and /usr; and last libgpgpu.so.1 from the
    loader's search path. A path given, here or in the variable, is the only one tried. init()
    calls it, so a host calls it only to choose the library or to learn which one it got.

    Args:
        path: str, bytes or os.PathLike naming the library, or None.

    Returns:
        The path of the library loaded, as a str.

    Raises:
        OSError: naming every place tried and why each failed (a file that is no library, or a
            library that is not libgpgpu, is passed over with its reason).
        GpgpuError: another library is already loaded in this process.
        TypeError: a path of another type.

    Example:
        print(gpgpu.load())          # /.../build/libgpgpu.so.1
    """
    library = _library.load(path)
    library.install(Texture, Context)
    library.install_compute(ComputeKernel, Texture, Buffer)
    return library.path


def init(array=None, *, width=None, height=None, convert=False, library=None,
         input_texture=True, gl_state="owned"):
    """Brings up the compute context (gpgpuInit, or gpgpuInitContext) and returns it.

    The domain is the viewport and projection the library sets up, and the input texture is
    ctx.input_texture, sampled GL_LINEAR with GL_CLAMP as glInit() leaves it: a kernel that needs
    its floats exact calls ctx.input_texture.sampling("nearest") first. With no array and no size
    (or input_texture=False), for a host that makes its own textures, there is no input texture
    (ctx.input_texture is None) and the domain is 1 x 1, so that nothing is allocated that was
    not asked for (gpgpuInitContext). The context belongs to this thread: every call of its
    objects must come from here. One context is up at a time.

    Args:
        array: a texel array (float32, shape (height, width, 4), C-contiguous) whose texels fill
            the input texture and whose size is the domain's; or None.
        width, height: the domain, with a zero-filled input texture (only without array).
        convert: True accepts any real numeric array (or nested sequence) of that shape and sends
            a contiguous float32 copy.
        library: the path of libgpgpu, as for load().
        input_texture: False for no input texture, with no array, width or height.
        gl_state: "owned" (the default): this program makes no GL calls of its own on the
            context, so the library sets aside and puts back none of the GL's state
            (gpgpuOwnState), which is most of a small run's cost. "careful": it does (with
            PyOpenGL, say), and every call puts the GL's state back as it found it. Any function
            of gpgpu.interop switches the context to "careful" for good (Context.gl_state).

    Returns:
        The Context, also a context manager that closes it.

    Raises:
        TypeError, ValueError: the arguments, before any C call.
        InitError: a GpgpuError with the library's reason when the context cannot be brought up:
            a domain beyond the GL's limits ("width 20000 is beyond this GL's
            GL_MAX_TEXTURE_SIZE, 16384"), a context already up, no usable display, a GL without
            what the library needs. Nothing is left up then, so init() may be called again.

    Example:
        with gpgpu.init(width=256, height=256) as ctx:
            print(ctx.width, ctx.height)             # 256 256
        with gpgpu.init() as ctx:                     # no input texture
            t = ctx.texture(np.zeros((512, 512), np.float32))
    """
    if gl_state not in ("owned", "careful"):
        raise ValueError(f"init: gl_state {gl_state!r} is neither 'owned' nor 'careful'")
    if array is None and width is None and height is None:
        input_texture = False
    if not input_texture:
        if array is not None or width is not None or height is not None:
            raise TypeError("init: input_texture=False takes no array, width or height")
        width = height = data = None
    elif array is not None:
        if width is not None or height is not None:
            raise TypeError("init: give an array or a width and height, not both")
        array = _checks.texel_array(array, "array", convert)
        height, width = array.shape[:2]
        width = _checks.c_int(width, "array: the width")
        height = _checks.c_int(height, "array: the height")
        data = array
    else:
        if width is None or height is None:
            raise TypeError("init: expected an array, or both width and height, or neither "
                            "for a context with no input texture")
        width = _checks.c_int(width, "width")
        height = _checks.c_int(height, "height")
        data = None
    _release.drain()  # a context of this thread's dropped on another goes before the next
    up = _contexts.own_context()
    # A forked child inherits the parent's Context object, not its context: the library tells
    # the child why it can have none. Another thread's context is the library's to judge: on the
    # EGL way each thread has its own, on the GLUT way a process has one.
    if up is not None and up._pid == os.getpid():
        # The library would name its C calls; here the Python ones.
        raise InitError(f"gpgpuInit: a context is up already ({up!r}); close() releases it "
                        f"before another init(), and gpgpu.current() returns it")
    load(library)
    native = _library.loaded().native
    if input_texture:
        native.init(data, width, height)  # InitError with the library's reason
    else:
        native.init_context()
        width = height = 1
    context = Context(width, height, input_texture)
    _contexts.brought_up(context)
    if gl_state == "owned":
        context.gl_state = "owned"
    return context


_TEXTURE_DTYPES = ("float32", "float16", "int32", "uint32", "uint8")


class Context:
    """The compute context of one init(): its domain, the input texture, the textures and
    kernels made in it, and its release.

    Attributes:
        width, height: the domain.
        input_texture: the library's input texture (yTexID), a Texture it may not delete; None
            for a context brought up without one.
        closed: whether release() (or close(), its first name) has released it.

    Usable as a context manager; leaving the block calls release(), whether or not it raised.
    Everything of it is called from the thread that called init().

    Example:
        with gpgpu.init(width=64, height=64) as ctx:
            x = ctx.texture(np.ones((64, 64, 4), np.float32))
            y = ctx.texture(width=64, height=64)
            ctx.kernel("uniform sampler2D x; void main() {"
                       "  gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }").run(y, x=x)
            result = y.download()
    """

    # Slots: the compiled module's Texture methods read closed and _pending at their offsets.
    __slots__ = ("width", "height", "_pid", "closed", "_thread", "_pending", "_bringup",
                 "_input_name", "_input_texture", "_gl_state", "_careful_for_good",
                 "__weakref__")

    def __init__(self, width, height, input_texture=True):
        self.width = width
        self.height = height
        self._pid = os.getpid()
        self.closed = False
        self._thread = _contexts.calling_thread(make=True)
        self._pending = self._thread.pending  # releases queued by other threads: drained at calls
        self._bringup = _contexts.Bringup()  # with the kernels' handles, freed before the context
        self._input_name = _library.loaded().gpgpuInputTexture() if input_texture else 0
        # Weakly: the texture holds its context, and a context that held it back would be freed
        # only by a cyclic collection, not when its last reference goes.
        self._input_texture = None
        self._gl_state = "careful"  # the library's default, until init() says otherwise
        self._careful_for_good = False  # a function of gpgpu.interop was called

    @property
    def gl_state(self):
        """"owned" when this program makes no GL calls of its own on the context, and the
        library sets aside and puts back none of the GL's state; "careful" when every call puts
        it back as it found it. Set it to "careful" before GL calls of your own (PyOpenGL's, or
        another GL user given a Texture's name); a function of gpgpu.interop does so for good,
        after which "owned" is refused."""
        return self._gl_state

    @gl_state.setter
    def gl_state(self, state):
        if state not in ("owned", "careful"):
            raise ValueError(f"gl_state {state!r} is neither 'owned' nor 'careful'")
        self._require_open()
        if state == "owned" and self._careful_for_good:
            raise GpgpuError("gl_state: gpgpu.interop was used on this context, which makes GL "
                             "calls of its own; it stays 'careful'")
        if not _contexts.owns(self):
            raise GpgpuError("gl_state: the context is another thread's; only the thread that "
                             "called init() may change it")
        if not _library.loaded().gpgpuOwnState(1 if state == "owned" else 0):
            raise GpgpuError(_library.loaded().error())
        self._gl_state = state

    def _make_careful_for_good(self):
        """gpgpu.interop's first call: the host makes GL calls of its own from now on."""
        if self._gl_state != "careful":
            self.gl_state = "careful"
        self._careful_for_good = True

    @property
    def input_texture(self):
        """The library's input texture (yTexID), width x height of float RGBA; None for a context
        brought up without one."""
        if not self._input_name:
            return None
        texture = self._input_texture() if self._input_texture is not None else None
        if texture is None:
            texture = Texture._adopt(self, self._input_name, self.width, self.height)
            self._input_texture = weakref.ref(texture)
        return texture

    def texture(self, array=None, *, width=None, height=None, channels=4, dtype=None,
                convert=False):
        """Makes a texture: zero-filled, or holding an array.

        The texture is sampled GL_NEAREST with GL_CLAMP_TO_EDGE, so a kernel reads each texel
        exactly (Texture.sampling() changes that). An (h, w, 3) array is refused with the advice
        to pad it to (h, w, 4): the library's formats have 1, 2 or 4 channels.

        Args:
            array: a texel array whose size, channels and dtype the texture takes: shape (h, w)
                or (h, w, 1) for one channel, (h, w, 2) or (h, w, 4), of float32, float16,
                int32, uint32 or uint8 (normalised); or None, with width and height.
            width, height: the size of a zero-filled texture (only without array).
            channels: 1, 2 or 4, for a zero-filled texture.
            dtype: "float32" (the default), "float16", "int32", "uint32" or "uint8"; with an array
                of another dtype and convert=True, the texture is of this one and holds a cast copy.
            convert: True takes other dtypes, layouts and nested sequences as a copy, cast as numpy
                casts.

        Returns:
            The new Texture, the caller's to release() (releasing the context releases it too).

        Raises:
            TypeError, ValueError: the arguments, naming what was expected and what was given.
            GpgpuError: the library's reason for a size the GL refuses or cannot allocate, a format
                this context cannot render to, or a closed context.

        Example:
            board = ctx.texture(np.zeros((256, 256), np.uint8))        # GL_R8
            field = ctx.texture(width=256, height=256, channels=2, dtype="float16")
        """
        self._require_open()
        if self._pending:
            _release.drain(self)
        library = _library.loaded()
        if array is not None:
            if width is not None or height is not None:
                raise TypeError("texture: give an array or a width and height, not both")
            if isinstance(array, np.ndarray):
                channels = texture_shape(array, "array")
                if dtype is None and not convert and array.dtype.kind in "iu" and \
                        array.dtype.name not in _TEXTURE_DTYPES:
                    refuse_integers(library, array, channels)
                if dtype is None:
                    # The array's own dtype where the library has it; else float32, which the
                    # check below refuses unless convert says to make a float32 copy.
                    dtype = array.dtype if array.dtype.name in _TEXTURE_DTYPES else "float32"
            else:
                if convert:
                    array = np.asarray(array, dtype=dtype if dtype is not None else np.float32)
                channels = texture_shape(array, "array") if convert else 4
            format = format_of(library, "float32" if dtype is None else dtype, channels)
            array = texel_array(format, array, "array", convert)
            height, width = array.shape[:2]
        elif width is None or height is None:
            raise TypeError("texture: expected an array, or both width and height")
        else:
            channels = _checks.integer(channels, "channels")
            format = format_of(library, "float32" if dtype is None else dtype, channels,
                               of_array=False)
        width = _checks.c_int(width, "width")
        height = _checks.c_int(height, "height")
        if array is not None:
            # Made holding the texels, one copy; the array was checked above.
            name = library.native.create_texture_from(format.internal_format, array,
                                                     format.layout)
            if name is False:
                _unlent(array)
        else:
            # GL_RGBA32F through gpgpuCreateTexture, the function whose words its refusals are in.
            name = library.native.create_texture(
                width, height, 0 if format.name == "GL_RGBA32F" else format.internal_format)
        return Texture._adopt(self, name, width, height, owned=True, format=format)

    def kernel(self, source, timed=False):
        """Compiles and links a fragment shader into a Kernel (gpgpuCreateKernel).

        In the shader, gl_FragCoord.xy - 0.5 is the output texel's index and gl_TexCoord[0].st its
        centre; output i is gl_FragData[i] (or the out variable at location i).

        Args:
            source: the GLSL text of one fragment shader.
            timed: whether its runs are timed from the start (Kernel.timed; the timer costs
                each run, so runs are untimed unless asked).

        Returns:
            The Kernel, released by Kernel.release() or with the context.

        Raises:
            TypeError: a source that is no str.
            GpgpuError: the compiler's or linker's log, verbatim, when it does not build; a sampler
                of a kind a kernel cannot bind; timed asked of a GL with no timer query; a closed
                context.

        Example:
            twice = ctx.kernel("uniform sampler2D x; void main() {"
                               "  gl_FragColor = 2.0 * texture2D(x, gl_TexCoord[0].st); }")
        """
        return self._made_kernel(Kernel, "create_kernel", source, timed)

    def compute(self, source, timed=False):
        """Compiles and links a compute shader into a ComputeKernel (gpgpuCreateComputeKernel).

        Compute shaders need GL 4.3, or a GL that offers GL_ARB_compute_shader with
        GL_ARB_shader_storage_buffer_object and GL_ARB_shader_image_load_store (Mesa's softpipe,
        GL 3.3), where the source says "#version 330" and "#extension GL_ARB_compute_shader :
        require" and the others it uses.

        Args:
            source: the GLSL text of one compute shader, with its local size
                (layout(local_size_x = 64) in;).
            timed: whether its dispatches are timed from the start (Kernel.timed).

        Returns:
            The ComputeKernel, released by release() or with the context.

        Raises:
            TypeError: a source that is no str.
            GpgpuError: the library's reason: a GL without compute shaders (its version and what
                is missing named), the compiler's or linker's log, verbatim, an image or sampler
                of a kind the library cannot bind, a closed context.

        Example:
            kernel = ctx.compute(SOURCE)
            kernel.run(groups=(16, 16, 1), board=a, next=b)
        """
        return self._made_kernel(ComputeKernel, "create_compute_kernel", source, timed)

    def _made_kernel(self, kind, create, source, timed):
        """A kind (Kernel or ComputeKernel) of the source, which the compiled module's function
        named create compiles and links; timed from the start if asked, and released again where
        this GL cannot time it."""
        self._require_open()
        if self._pending:
            _release.drain(self)
        encoded = _checks.text(source, "source")
        handle = getattr(_library.loaded().native, create)(encoded)
        self._bringup.kernels.add(handle)
        kernel = kind(self, handle, source)
        if timed:
            try:
                kernel.timed = True
            except GpgpuError:
                kernel.release()
                raise
        return kernel

    def buffer(self, array=None, *, nbytes=None):
        """Makes a storage buffer for compute kernels (gpgpuCreateBuffer): holding the bytes of
        an array, or nbytes zeros.

        Args:
            array: a C-contiguous numpy array of any dtype of plain bytes (or bytes, bytearray,
                memoryview), whose bytes the buffer holds; or None, with nbytes.
            nbytes: the size of a zero-filled buffer, in bytes (only without array).

        Returns:
            The new Buffer, the caller's to release() (releasing the context releases it too).
            Its dtype, which download() reads unless told, is the array's (uint8 without one).

        Raises:
            TypeError, ValueError: the arguments, as Buffer.upload() checks an array.
            GpgpuError: the library's reason: an empty array or nbytes 0, a size the GL cannot
                allocate, a GL without storage buffers, a closed context.

        Example:
            positions = ctx.buffer(np.random.rand(1000, 2).astype(np.float32))
            counts = ctx.buffer(nbytes=4 * 64 * 64)
        """
        self._require_open()
        if self._pending:
            _release.drain(self)
        if (array is None) == (nbytes is None):
            raise TypeError("buffer: give an array or nbytes, one of the two")
        native = _library.loaded().native
        if array is None:
            nbytes = _size(nbytes, "nbytes")
            return Buffer(self, native.create_buffer(nbytes), nbytes, np.dtype(np.uint8))
        dtype = array.dtype if isinstance(array, np.ndarray) else np.dtype(np.uint8)
        # The array's checks are upload()'s, made before the buffer is: a refusal makes nothing.
        length = Buffer._memory_bytes(array)
        buffer = Buffer(self, native.create_buffer(length), length, dtype)
        buffer.upload(array)
        return buffer

    def elementwise(self, inputs, outputs, operation):
        """Makes an elementwise kernel as a callable (gpgpuCreateElementwise).

        Args:
            inputs: comma-separated declarations: "TYPE name" for a texture read at the output's
                texel (float, vec2, vec4; int, ivec2, ivec4; uint, uvec2, uvec4), "uniform TYPE
                name" for a uniform.
            outputs: the outputs' declarations, "TYPE name", in order.
            operation: GLSL statements assigning the outputs, over the inputs by name and the
                texel's position as ivec2 i; the last semicolon may be left out.

        Returns:
            An Elementwise: called with the textures (or numpy arrays) in the order declared and
            the uniforms by keyword, it gives the output, or a tuple of the outputs.

        Raises:
            TypeError: an argument that is no str.
            GpgpuError: the library's reason for a declaration it cannot serve (quoted), or the
                compiler's log with the operation's own line numbers.

        Example:
            saxpy = ctx.elementwise("vec4 x, vec4 y, uniform float a", "vec4 z", "z = a * x + y")
            z = saxpy(x, y, a=2.5)
        """
        self._require_open()
        if self._pending:
            _release.drain(self)
        from .elementwise import Elementwise
        return Elementwise(self, inputs, outputs, operation)

    def reduction(self, inputs, result, map, op):
        """Makes a fused map-reduce kernel as a callable (gpgpuCreateReduction).

        Args:
            inputs: declarations as for elementwise(), at least one texture.
            result: the map's GLSL type: float, vec2, vec4, int, ivec2, ivec4, uint, uvec2, uvec4.
            map: a GLSL expression over the inputs and ivec2 i, the texel's position.
            op: "sum", "min" or "max".

        Returns:
            A Reduction: called with the textures (or numpy arrays) and uniforms, and rect=, it
            gives a Python float for a one-component result, else a float64 array.

        Example:
            dot = ctx.reduction("vec4 x, vec4 y", "float", "dot(x, y)", "sum")
            value = dot(a, b)
        """
        self._require_open()
        if self._pending:
            _release.drain(self)
        from .elementwise import Reduction
        return Reduction(self, inputs, result, map, op)

    def finish(self):
        """Waits until every GL command issued so far is done (gpgpuFinish).

        That is kernels' runs, reductions and downloads on their way; time GPU work from the host
        with it.

        Raises:
            GpgpuError: the library's reason (another thread, a closed context).
        """
        self._require_open()
        if self._pending:
            _release.drain(self)
        _library.loaded().native.finish()

    def release(self):
        """Releases the context (gpgpuDeInit) with every texture and kernel made in it.

        Afterwards they raise, and init() may bring up another context. Once; later calls do
        nothing. close() is the same call, under the name it had first.

        Raises:
            GpgpuError: from another thread than the one that brought the context up (the library
                cannot release it there); the context stays open then.
        """
        self._release("release()")

    def close(self):
        """Releases the context: release() under its first name, kept for the code that calls it
        so (the refusal then names close())."""
        self._release("close()")

    def _release(self, verb):
        if self.closed:
            return
        if not _contexts.owns(self):
            raise GpgpuError(f"{verb}: the context belongs to the thread that brought it up; "
                             "it can be released only there")
        _release.drain(self)
        # GpgpuError with the library's reason
        _release.release_context(_library.loaded().native, self._bringup)
        self.closed = True
        _contexts.released(self)

    def __del__(self):
        if not getattr(self, "closed", True):
            _release.dropped(self, _release.CONTEXT, None)

    def _require_open(self):
        if self.closed:
            raise GpgpuError("the gpgpu context was closed")

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()
        return False

    def __repr__(self):
        state = "closed" if self.closed else "open"
        texture = ("no input texture" if self.input_texture is None else
                   f"input texture {self.input_texture.name}")
        return f"<gpgpu.Context {self.width} x {self.height}, {texture}, {state}>"
