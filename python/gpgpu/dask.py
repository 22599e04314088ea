"""gpgpu.dask: kernels over the blocks of dask arrays, on a context that each worker brings up.

A context belongs to the thread that brought it up, and a Dask worker runs its tasks on a pool of
threads, any of which may run the next block. So each worker process gets one thread of its own
for the GPU, a one-thread executor named "gpgpu" (worker.executors["gpgpu"], as Dask keeps its
executors), and brings one context up there, once, whatever the worker's thread count: one
bring-up a process, its kernels compiled once, on any way of getting a context (the GLUT way has
one a process):

    import dask.array as da, gpgpu.dask
    from distributed import Client, LocalCluster

    client = Client(LocalCluster(n_workers=2, threads_per_worker=2))
    gpgpu.dask.setup(client, devices=[0, 1])    # or client.register_worker_plugin(ContextPlugin())
    x = da.random.random((4096, 4096), chunks=1024).astype("float32")
    y = gpgpu.dask.map_blocks(SAXPY, x, x.T, alpha=2.0)    # a dask array, as x
    smooth = gpgpu.dask.map_blocks(BLUR, x, depth=1, boundary="nearest")
    y.compute()

A task of one's own reaches the worker's context by running on that executor, as Dask sends a
task to an executor: built or submitted inside `with dask.annotate(executor="gpgpu"):`; there it
calls gpgpu.dask.context().

Without the plugin (dask's own threaded scheduler, or a worker it was not registered on), the
first block brings up such a thread and context in the process that runs it, so map_blocks works
under any scheduler; only the choice of device needs the plugin.

Each block goes to the GPU in the texture format of its dtype and channels (a 2D uint32 array in
GL_R32UI textures, an (h, w, 2) float16 one in GL_RG16F ones: the library's table, as
Context.texture() reads it), so integers reach an isampler2D or usampler2D kernel exactly and
integer results come back exactly; a dtype no format holds is refused, as a cast is the caller's
to choose.

Imports dask (and distributed, for the plugin, where installed) on import; the package itself
never needs either.
"""

import concurrent.futures
import os
import re
import threading
import warnings
import zlib

import dask
import dask.array as da
import numpy as np

from . import _library
from . import context as _context
from .errors import GpgpuError
from .texture import format_of as _format_of

try:
    from distributed import WorkerPlugin as _WorkerPlugin
except ImportError:  # map_blocks still runs under dask's own schedulers
    _WorkerPlugin = object

EXECUTOR = "gpgpu"
# The uniforms a kernel may declare to learn where its texture lies in the whole array, and its
# size: a stencil steps 1 / block_size across it.
ORIGIN = "block_origin"
SIZE = "block_size"
# How long a worker waits for its GPU thread to bring a context up or release it; a GL that hangs
# there must not hang the worker's event loop with it.
_BRING_UP_SECONDS = 120.0
_RESERVED = frozenset(("dtype", "depth", "boundary", ORIGIN, SIZE))
# The dtypes of the library's formats, known without loading it: the client that builds a graph
# need not have the library, and a dtype none holds is refused there, before any work.
_DTYPES = _context._TEXTURE_DTYPES
_DTYPE_LIST = f"{', '.join(_DTYPES[:-1])} or {_DTYPES[-1]}"
_UNSET = object()
# The texture memory a context keeps for reuse: blocks of an array come in a few sizes, and a
# texture made once per size beats one made and deleted per block; the sizes used longest ago go
# first once their textures hold more than this.
_POOLED_BYTES = 512 << 20


class _GpuThread:
    """The process's GPU thread: a one-thread executor, and the context brought up on it with the
    kernels compiled and textures pooled there. Everything but submit() runs on that thread."""

    def __init__(self, device=None, library=None):
        self.executor = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix=EXECUTOR)
        self.thread = None
        self.context = None
        self.failure = None  # why the context could not come up, for every block that needs it
        self.device = device
        self.workers = set()  # addresses of the workers whose executor this is
        self.largest = 0  # the longest side of a texture, as _bring_up found it
        # The worker's own GPGPU_DEVICE while this thread's device is in its place, to put back.
        self._environment = _UNSET
        # (source, names of the uniforms given) -> (Kernel, the names of map_blocks' uniforms
        # that the compiler kept)
        self._kernels = {}
        # (width, height, format name) -> [Texture, ...], most recently used last
        self._textures = {}
        self.executor.submit(self._bring_up, library).result(_BRING_UP_SECONDS)

    def _bring_up(self, library):
        self.thread = threading.current_thread()
        if self.device is not None:
            # Read by the library when the context comes up: the worker's environment is where it
            # looks, and the process has no other context that it would change.
            self._environment = os.environ.get("GPGPU_DEVICE")
            os.environ["GPGPU_DEVICE"] = str(self.device)
        try:
            self.context = _context.init(width=1, height=1, library=library)
        except (GpgpuError, OSError) as error:
            self.failure = (f"gpgpu.dask: the worker's context could not come up on "
                            f"{_device_name(self.device)}: {error}")
            # A device that failed stays out of the worker's environment: a later bring-up, or a
            # context of the worker's own, takes what the worker had.
            self._restore_environment()
            return
        # The side of the largest square float RGBA texture the GL will allocate, which may be
        # less than GL_MAX_TEXTURE_SIZE (llvmpipe takes 16384 but allocates 8192 at most).
        native = _context.native()
        self.largest = native.integer(_library.GL_MAX_TEXTURE_SIZE)
        while self.largest > 64 and not native.allocatable(self.largest, self.largest):
            self.largest //= 2

    def require(self):
        if self.failure is not None:
            raise GpgpuError(self.failure)
        if self.context is None or self.context.closed:
            raise GpgpuError("gpgpu.dask: the worker's context was released")
        return self.context

    def _restore_environment(self):
        if self._environment is _UNSET:
            return
        if self._environment is None:
            os.environ.pop("GPGPU_DEVICE", None)
        else:
            os.environ["GPGPU_DEVICE"] = self._environment
        self._environment = _UNSET

    def kernel(self, source, uniforms):
        """The kernel of source, compiled once for each set of uniforms given (a uniform that a
        call leaves out is then always the GL's initial 0, never what another call set), and which
        of block_origin and block_size it keeps: one the source declares but never reads is no
        uniform of the program the GL linked, and takes no value."""
        key = (source, tuple(sorted(uniforms)))
        known = self._kernels.get(key)
        if known is None:
            kernel = self.require().kernel(source)
            known = self._kernels[key] = (kernel, frozenset(
                name for name in (ORIGIN, SIZE) if _declares(source, name) and _kept(kernel, name)))
        return known

    def format(self, dtype, channels):
        """The library's format of textures for dtype and channels."""
        return _format_of(_context.native(), dtype, channels)

    def textures(self, width, height, formats):
        """A texture of width x height for each format, kept for the next block of that size."""
        wanted = {}
        for format in formats:
            wanted[format.name] = wanted.get(format.name, 0) + 1
        given = {}
        for format in formats:
            if format.name in given:
                continue
            key = (width, height, format.name)
            pool = self._textures.pop(key, [])
            self._textures[key] = pool  # most recently used last
            while len(pool) < wanted[format.name]:
                pool.append(self.require().texture(width=width, height=height,
                                                   channels=format.channels, dtype=format.dtype))
            given[format.name] = iter(pool[:wanted[format.name]])
        pooled = sum(_bytes(key, textures) for key, textures in self._textures.items())
        # The sizes used longest ago go first, never one this block takes.
        while pooled > _POOLED_BYTES and len(self._textures) > len(given):
            key, textures = next(iter(self._textures.items()))
            del self._textures[key]
            for texture in textures:
                texture.delete()
            pooled -= _bytes(key, textures)
        return [next(given[format.name]) for format in formats]

    def close(self):
        """Releases the context on its thread and ends the thread; waits a bounded time."""
        try:
            self.executor.submit(self._close).result(_BRING_UP_SECONDS)
        finally:
            self.executor.shutdown(wait=False)

    def _close(self):
        self._kernels.clear()
        self._textures.clear()
        try:
            if self.context is not None:
                self.context.close()  # with its kernels and textures
        finally:
            self._restore_environment()


def _bytes(key, textures):
    width, height, _ = key
    texture = textures[0] if textures else None
    return 0 if texture is None else \
        width * height * texture.channels * texture.dtype.itemsize * len(textures)


def _kept(kernel, name):
    """Whether the linked program has the uniform: the GL drops one the kernel never reads."""
    try:
        kernel._module.uniform_type(kernel._handle, name.encode())
    except GpgpuError:
        return False
    return True


_thread = None  # this process's _GpuThread, once one is up
_thread_lock = threading.Lock()


def _gpu_thread():
    global _thread
    with _thread_lock:
        if _thread is None:
            _thread = _GpuThread()
        return _thread


def context():
    """This process's context, for a task of one's own running on the "gpgpu" executor.

    Returns:
        The process's gpgpu.Context, brought up by ContextPlugin (or by the first block that ran).

    Raises:
        GpgpuError: on another thread (the context belongs to the GPU thread), before the process
            has one (no plugin, and no block run yet), or with the reason it could not come up.

    Example:
        def total(block):
            ctx = gpgpu.dask.context()
            with ctx.texture(block) as t:
                return t.sum()
        with dask.annotate(executor="gpgpu"):
            sums = [dask.delayed(total)(b) for b in blocks]
    """
    gpu = _thread
    if gpu is None:
        raise GpgpuError("gpgpu.dask.context(): this process has no GPU thread; register the "
                         "plugin (gpgpu.dask.setup(client)) and build or submit the task "
                         "inside dask.annotate(executor=\"gpgpu\")")
    if threading.current_thread() is not gpu.thread:
        raise GpgpuError(f"gpgpu.dask.context(): called on thread "
                         f"{threading.current_thread().name!r}; the context belongs to the "
                         f"\"gpgpu\" executor's thread: build or submit the task inside "
                         f"dask.annotate(executor=\"gpgpu\")")
    return gpu.require()


def _device_name(device):
    return "the device its environment gives" if device is None else f"GPGPU_DEVICE={device}"


def _device_for(devices, name, address):
    if devices is None:
        return None
    if isinstance(devices, dict):
        for key in (address, name):
            if key in devices:
                return devices[key]
        raise GpgpuError(f"gpgpu.dask: no device for worker {name!r} at {address} in the "
                         f"devices given, {devices!r}")
    index = _number(name)
    if index is None:
        # A name that is no number: a fixed place in the list, the same on every start.
        index = zlib.crc32(str(address).encode())
    return devices[index % len(devices)]


def _number(name):
    if isinstance(name, int) and not isinstance(name, bool):
        return name
    if isinstance(name, str) and name.isdigit():
        return int(name)
    return None


class ContextPlugin(_WorkerPlugin):
    """A distributed.WorkerPlugin: a GPU thread and a context for each worker process.

    It gives each worker process its GPU thread, the one-thread executor named "gpgpu", and brings
    the process's context up there, on registration and on every worker that joins or restarts
    later. Workers that share a process share its one context. A context that cannot come up fails
    the registration with the reason (raised by Client.register_worker_plugin), and every block
    sent to that worker later fails with it. Teardown, when the worker closes, releases the context
    on its thread.

    Args:
        devices: None (each worker takes GPGPU_DEVICE as its environment has it); a sequence, of
            which worker i takes devices[i % len(devices)], i being the worker's name where that
            is a number (LocalCluster names its workers 0, 1, ...; dask worker --name), else a
            number drawn from its address; or a dict from a worker's address or name to its
            device. The device goes into the worker's GPGPU_DEVICE before its context comes up.
        library: the path of libgpgpu, as for gpgpu.load().

    Example:
        client.register_worker_plugin(gpgpu.dask.ContextPlugin(devices=[0, 1]))
    """

    name = "gpgpu"

    def __init__(self, devices=None, library=None):
        if devices is not None and not isinstance(devices, dict):
            devices = list(devices)
            if not devices:
                raise ValueError("devices: expected at least one device, got none")
        self.devices = devices
        self.library = library
        self.assigned = {}  # worker address -> device, as setup() shared them out

    def setup(self, worker):
        global _thread
        if worker.address in self.assigned:
            device = self.assigned[worker.address]
        else:
            device = _device_for(self.devices, worker.name, worker.address)
        with _thread_lock:
            gpu = _thread
            if gpu is not None and gpu.failure is not None and \
                    not gpu.workers - {worker.address}:
                # A context that could not come up is tried again, on the device asked now.
                gpu.close()
                gpu = _thread = None
            if gpu is not None and gpu.device != device:
                if gpu.workers - {worker.address}:
                    # Workers that are threads of one process (LocalCluster(processes=False))
                    # share its one context.
                    raise GpgpuError(f"gpgpu.dask: worker {worker.name!r} is asked for "
                                     f"{_device_name(device)} but shares its process with a "
                                     f"worker whose context is on {_device_name(gpu.device)}, "
                                     f"and a process has one context; give each worker a "
                                     f"process of its own for a device of its own")
                gpu.close()  # the process's one context, to come up again on this device
                gpu = None
            if gpu is None:
                gpu = _thread = _GpuThread(device, self.library)
            gpu.workers.add(worker.address)
        worker.executors[EXECUTOR] = gpu.executor
        if gpu.failure is not None:
            raise GpgpuError(gpu.failure)

    def teardown(self, worker):
        global _thread
        worker.executors.pop(EXECUTOR, None)
        with _thread_lock:
            gpu = _thread
            if gpu is None:
                return
            gpu.workers.discard(worker.address)
            if gpu.workers:
                return  # another worker of this process still sends it blocks
            _thread = None
        gpu.close()


def setup(client, devices=None, library=None):
    """Registers ContextPlugin(devices, library) with the client's cluster.

    Every worker, now and later, gets its GPU thread and context. A sequence of devices goes to
    the workers there now in the order of their names (worker k of n takes
    devices[k % len(devices)]); one that joins later takes its place as ContextPlugin says.
    When a worker's context cannot come up, the plugin is unregistered again before the reason
    is raised: every worker is left as it was, its GPGPU_DEVICE included, and a later setup()
    chooses afresh.

    Args:
        client: a distributed.Client.
        devices, library: as for ContextPlugin.

    Returns:
        The plugin registered.

    Raises:
        What Client.register_worker_plugin raises: the first worker's reason when its context
        cannot come up (after the plugin is unregistered).

    Example:
        with Client(LocalCluster(n_workers=2)) as client:
            gpgpu.dask.setup(client)
    """
    plugin = ContextPlugin(devices, library)
    if plugin.devices is not None and not isinstance(plugin.devices, dict):
        workers = client.scheduler_info()["workers"]
        order = sorted(workers, key=lambda address: _ordering(workers[address].get("name"),
                                                              address))
        plugin.assigned = {address: plugin.devices[k % len(plugin.devices)]
                           for k, address in enumerate(order)}
    try:
        client.register_worker_plugin(plugin)
    except Exception:
        # The workers whose contexts came up release them, and the scheduler forgets the plugin,
        # so that no worker starting later is given the devices that failed.
        try:
            client.unregister_worker_plugin(plugin.name)
        except Exception as undo:  # the registration's reason is the one to raise
            warnings.warn(f"gpgpu.dask.setup: the plugin whose registration failed could not be "
                          f"unregistered: {undo}", RuntimeWarning, stacklevel=2)
        raise
    return plugin


def _ordering(name, address):
    number = _number(name)
    return (0, number, "") if number is not None else (1, 0, str(name if name is not None
                                                                  else address))


_SAMPLERS = re.compile(r"\buniform\s+(?:(?:lowp|mediump|highp)\s+)?[iu]?sampler2D\s+([^;]+);")
_COMMENTS = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def samplers(source):
    """The sampler2D, isampler2D and usampler2D uniforms a kernel's source declares, in order.

    Args:
        source: a fragment shader's GLSL text.

    Returns:
        A list of names: the samplers map_blocks binds its arrays to, the first array to the
        first.
    """
    names = []
    for declaration in _SAMPLERS.findall(_COMMENTS.sub(" ", source)):
        for name in declaration.split(","):
            names.append(name.split("[")[0].strip())
    return names


def _declares(source, name):
    code = _COMMENTS.sub(" ", source)
    return re.search(r"\buniform\s+(?:(?:lowp|mediump|highp)\s+)?vec2\s+(?:\w+\s*,\s*)*" + name +
                     r"\b", code) is not None


def _texels(block):
    """A block as a texture's arrays are: (h, w) for one channel, (h, w, channels) otherwise, in
    the machine's byte order, which the GL's transfers take."""
    block = np.asarray(block)
    if not block.dtype.isnative:
        block = block.astype(block.dtype.newbyteorder("="))
    return block[:, :, 0] if block.ndim == 3 and block.shape[2] == 1 else block


def _dtype_refused(what, dtype):
    hint = "; astype() casts to one" if dtype.kind in "biuf" else ""
    return TypeError(f"{what}: expected one of the dtypes a texture holds, {_DTYPE_LIST}, got "
                     f"{dtype}{hint}")


def _spans(size, largest, reach):
    """The parts [start, stop) of an axis of size texels whose textures, reach texels wider on each
    side within the axis, stay within largest: what a block beyond the GL's limit is cut into."""
    if size <= largest:
        return [(0, size)]
    step = largest - 2 * reach
    if step < 1:
        raise GpgpuError(f"gpgpu.dask: a halo of {reach} texels on each side leaves nothing to "
                         f"compute in the largest texture this GL allocates, {largest} texels "
                         f"a side")
    return [(start, min(start + step, size)) for start in range(0, size, step)]


class _Blocks:
    """The task of one block: runs the kernel over it on the process's GPU thread."""

    def __init__(self, source, names, uniforms, channels, dtype, reach):
        self.source = source
        self.names = names  # the sampler of each array, in order
        self.uniforms = uniforms
        self.channels = channels  # of the result: 0 for a 2D array
        self.dtype = dtype
        self.reach = reach  # (rows, columns) a texel may read away, within a block

    def __dask_tokenize__(self):
        return (self.source, self.names, sorted(self.uniforms.items(), key=str), self.channels,
                str(self.dtype), self.reach)

    def __call__(self, *blocks):
        *blocks, origin = blocks  # the block's place in the array, as (column, row)
        origin = tuple(float(value) for value in np.asarray(origin).ravel())
        gpu = _thread
        if gpu is None or threading.current_thread() is not gpu.thread:
            # The task ran elsewhere than on the "gpgpu" executor: its annotation may have been
            # dropped by graph fusion, or the scheduler has no executors.
            gpu = gpu or _gpu_thread()
            return gpu.executor.submit(self.compute, gpu, blocks, origin).result()
        return self.compute(gpu, blocks, origin)

    def compute(self, gpu, blocks, origin=(0.0, 0.0), largest=None):
        gpu.require()
        kernel, kept = gpu.kernel(self.source, self.uniforms)
        texels = [_texels(block) for block in blocks]
        formats = [gpu.format(block.dtype, 1 if block.ndim == 2 else block.shape[2])
                   for block in texels]
        formats.append(gpu.format(self.dtype, self.channels or 1))
        height, width = texels[0].shape[:2]
        result = np.empty((height, width) + ((self.channels,) if self.channels > 1 else ()),
                          self.dtype)
        if self.uniforms:
            kernel.set(**self.uniforms)
        largest = largest or gpu.largest
        rows, columns = self.reach
        col0, row0 = origin
        for top, bottom in _spans(height, largest, rows):
            low, high = max(0, top - rows), min(height, bottom + rows)
            for left, right in _spans(width, largest, columns):
                first, last = max(0, left - columns), min(width, right + columns)
                *inputs, output = gpu.textures(last - first, high - low, formats)
                for texture, block in zip(inputs, texels):
                    # A block that came over the network may sit unaligned in its message.
                    texture.upload(np.require(block[low:high, first:last],
                                              requirements=("C", "A")))
                bindings = dict(zip(self.names, inputs))
                if ORIGIN in kept:
                    bindings[ORIGIN] = (float(col0 + first), float(row0 + low))
                if SIZE in kept:
                    bindings[SIZE] = (float(last - first), float(high - low))
                kernel.run(output, **bindings)
                if (first, low, last, high) == (0, 0, width, height):
                    output.download(out=result)  # the whole block in one texture
                else:
                    result[top:bottom, left:right] = output.download(
                        rect=(left - first, top - low, right - left, bottom - top))
        return result[:, :, None] if self.channels == 1 else result


def _depths(depth):
    if isinstance(depth, dict):
        unknown = set(depth) - {0, 1}
        if unknown:
            raise ValueError(f"depth: a halo goes on the axes 0 and 1 only, got axes "
                             f"{sorted(unknown)}")
        pair = (depth.get(0, 0), depth.get(1, 0))
    elif isinstance(depth, (tuple, list)):
        if len(depth) != 2:
            raise ValueError(f"depth: expected a number or (rows, columns), got {depth!r}")
        pair = tuple(depth)
    else:
        pair = (depth, depth)
    for value in pair:
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
            raise ValueError(f"depth: expected whole numbers of texels, 0 or more, got {depth!r}")
    return int(pair[0]), int(pair[1])


def _boundaries(boundary):
    if isinstance(boundary, dict):
        return boundary.get(0, "none"), boundary.get(1, "none")
    if isinstance(boundary, tuple):
        return boundary[0], boundary[1]
    return ("none", "none") if boundary is None else (boundary, boundary)


def _starts(chunks, reach, boundary):
    """Where each block with its halo starts, along one axis: dask's overlap gives every block
    reach texels of its neighbour before it, and the first block as many of the boundary, except
    with boundary "none"."""
    starts, at = [], 0
    for index, size in enumerate(chunks):
        before = 0 if (index == 0 and boundary == "none") else reach
        starts.append(at - before)
        at += size
    return tuple(starts)


def map_blocks(source, *arrays, dtype=None, depth=0, boundary=None, **uniforms):
    """Runs a kernel over each block of dask arrays on the workers' contexts.

    The result is of the first array's shape, in the chunks the arrays are brought to share (as
    dask's own map_blocks unifies them). Each block's texture is its own domain:
    gl_FragCoord.xy - 0.5 is the texel's index in the block. A kernel that declares
    `uniform vec2 block_origin;` is given there the index (column, row) of the texture's texel
    (0, 0) in the whole array, halo included; one that declares `uniform vec2 block_size;` the
    texture's width and height, so that a neighbour is 1.0 / block_size away in gl_TexCoord[0].st.
    A block, halo included, longer than the largest texture the GL allocates (GL_MAX_TEXTURE_SIZE,
    or less where the GL allocates less) runs in parts, each with as much halo, so that the
    stencil sees the same; a halo that leaves a part nothing to compute is refused.

    Each block goes to the GPU in the format of its dtype and channels, as Context.texture()
    makes it: float32 and float16 ones for a sampler2D, uint8 ones too (read as n / 255), int32
    ones for an isampler2D and uint32 ones for a usampler2D, exactly; a texture of fewer than four
    channels is read as the GL reads it, its missing channels 0 and alpha 1. The result comes back
    from a texture of its own dtype and channels, which the kernel writes as such (gl_FragColor
    for a float or uint8 result, an `out ivec4` or `out uvec4` for an int32 or uint32 one).

    Args:
        source: a fragment shader, as Context.kernel() takes it.
        *arrays: dask arrays (or anything dask.array.asarray takes) of one height and width, each
            2D, or 3D with 1, 2 or 4 channels on the last axis, of float32, float16, int32,
            uint32 or uint8; the first binds the first sampler the source declares (sampler2D,
            isampler2D or usampler2D), the second the second, and so on (samplers() tells the
            order).
        dtype: of the result, one of those: the first array's by default.
        depth: 0, or a number, (rows, columns) or {0: rows, 1: columns}: that many texels of its
            neighbours on each side of each block, with dask's map_overlap semantics; the halo is
            trimmed off the result.
        boundary: fills the halo at the array's edges: "none" (the default), "reflect",
            "periodic", "nearest", a number, or a dict per axis.
        **uniforms: each sets the uniform of that name for every block, as Kernel.run() does (one
            left out is 0).

    Returns:
        A dask array. It takes the first array's channels (of the output's four, the first ones;
        a 2D array's result is 2D, red only).

    Raises:
        TypeError, ValueError: the arguments, here. A block's GpgpuError (a compiler log, a
        refused binding, a context that could not come up) is raised when the result is
        computed.

    Example:
        field = da.from_array(plate, chunks=128)
        step = gpgpu.dask.map_blocks(HEAT, field, depth=1, boundary="nearest")
        plate = step.compute()
    """
    if not isinstance(source, str):
        raise TypeError(f"source: expected the kernel's GLSL text, got {type(source).__name__}")
    if not arrays:
        raise TypeError("map_blocks: expected at least one array")
    names = samplers(source)
    if len(names) != len(arrays):
        raise ValueError(f"map_blocks: {len(arrays)} arrays for the {len(names)} samplers the "
                         f"kernel declares ({', '.join(names) or 'none'}); the arrays bind them "
                         f"in order")
    reserved = _RESERVED & set(uniforms)
    if reserved:
        raise TypeError(f"map_blocks: {', '.join(sorted(reserved))} is set by map_blocks itself, "
                        f"not a uniform to give")
    for key, value in uniforms.items():
        if isinstance(value, (da.Array, np.ndarray)) and np.ndim(value) >= 2:
            raise TypeError(f"{key}: arrays go to the kernel's samplers by position, not as "
                            f"keywords")
    arrays = [da.asarray(array) for array in arrays]
    for index, array in enumerate(arrays):
        if array.ndim not in (2, 3) or (array.ndim == 3 and array.shape[2] not in (1, 2, 4)):
            raise ValueError(f"array {index}: expected 2D, or 3D with 1, 2 or 4 channels on the "
                             f"last axis, got shape {array.shape}")
        if array.shape[:2] != arrays[0].shape[:2]:
            raise ValueError(f"array {index}: expected the height and width of the first, "
                             f"{arrays[0].shape[:2]}, got {array.shape[:2]}")
        if array.dtype.name not in _DTYPES:
            raise _dtype_refused(f"array {index}", array.dtype)
    dtype = arrays[0].dtype if dtype is None else np.dtype(dtype)
    if dtype.name not in _DTYPES:
        raise _dtype_refused("dtype", dtype)
    reach = _depths(depth)
    edges = _boundaries(boundary)
    for axis in (0, 1):
        if isinstance(edges[axis], str) and edges[axis] not in \
                ("none", "reflect", "periodic", "nearest"):
            raise ValueError(f"boundary: expected 'none', 'reflect', 'periodic', 'nearest' or a "
                             f"number, got {edges[axis]!r}")

    # One chunking for all the arrays over height and width (each array's channels on an index
    # of their own, as their counts may differ), each block with all its channels, and no block
    # narrower than the halo (dask's overlap would rechunk to that itself).
    _, arrays = da.core.unify_chunks(*[part for number, array in enumerate(arrays)
                                       for part in (array, ("i", "j", f"c{number}")[:array.ndim])],
                                     warn=False)
    chunks = [arrays[0].chunks[0], arrays[0].chunks[1]]
    for axis in (0, 1):
        if reach[axis]:
            chunks[axis] = da.overlap.ensure_minimum_chunksize(reach[axis], chunks[axis])
    arrays = [array.rechunk({0: chunks[0], 1: chunks[1], **({2: -1} if array.ndim == 3 else {})})
              for array in arrays]
    channels = arrays[0].shape[2] if arrays[0].ndim == 3 else 0
    overlapped = any(reach)
    depths = {0: reach[0], 1: reach[1]}
    bounds = {0: edges[0], 1: edges[1]}
    task = _Blocks(source, names, dict(uniforms), channels, dtype, reach)
    if overlapped:
        arrays = [da.overlap.overlap(array, depth={**depths, **({2: 0} if array.ndim == 3 else
                                                                {})},
                                     boundary={**bounds, **({2: "none"} if array.ndim == 3 else
                                                            {})})
                  for array in arrays]
    # Where each block, halo included, starts in the whole array: one (column, row) a block,
    # in an array of blocks that goes beside the inputs.
    starts = [_starts(chunks[axis], reach[axis], edges[axis]) for axis in (0, 1)]
    grid = np.array([[(column, row) for column in starts[1]] for row in starts[0]], np.float64)
    arguments = []
    for number, array in enumerate(arrays):
        # Every axis by name, height and width shared and each array's channels its own: dask's
        # map_blocks would line a 2D array up with the last two axes of a 3D one.
        arguments += [array, ("i", "j", f"c{number}")[:array.ndim]]
    arguments += [da.from_array(grid, chunks=(1, 1, 2)), ("i", "j", "origin")]
    index = ("i", "j", "channel") if channels else ("i", "j")
    # Only the kernel's layer goes to the GPU thread: the halos' slicing and trimming are numpy
    # work for the worker's own threads.
    with dask.annotate(executor=EXECUTOR):
        result = da.blockwise(task, index, *arguments, token="gpgpu", dtype=dtype,
                              meta=np.empty((0,) * len(index), dtype), concatenate=True,
                              align_arrays=False,
                              new_axes={"channel": channels} if channels else None)
    if overlapped:
        result = da.overlap.trim_internal(
            result, {**depths, **({2: 0} if channels else {})},
            {**bounds, **({2: "none"} if channels else {})})
    return result
