"""The worker side of gpgpu.dask: each process's GPU thread, with the context brought up there,
its kernels and its pooled textures; the WorkerPlugin that gives every worker one (ContextPlugin),
and the device each is given; setup(), which registers the plugin with a client's cluster.

A context belongs to the thread that brought it up, and a Dask worker runs its tasks on a pool of
threads, any of which may run the next block. So each worker process gets one thread of its own
for the GPU, a one-thread executor named "gpgpu" (worker.executors["gpgpu"], as Dask keeps its
executors), and one context there, once, whatever the worker's thread count.

Needs distributed only for the plugin's base class: without it the GPU thread still comes up in
a process that runs a block under dask's own schedulers.
"""

import concurrent.futures
import os
import threading
import warnings
import zlib

from .. import _library
from .. import context as _context
from ..errors import GpgpuError
from ..texture import format_of as _format_of
from .glsl import ORIGIN, SIZE, _declares

try:
    from distributed import WorkerPlugin as _WorkerPlugin
except ImportError:  # map_blocks still runs under dask's own schedulers
    _WorkerPlugin = object

EXECUTOR = "gpgpu"
# How long a worker waits for its GPU thread to bring a context up or release it; a GL that hangs
# there must not hang the worker's event loop with it.
_BRING_UP_SECONDS = 120.0
# What _GpuThread keeps of GPGPU_DEVICE before it sets it: unset marks nothing kept, as None is a
# worker without the variable.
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
        # The side of the largest square texture the GL will allocate, which may be less than
        # GL_MAX_TEXTURE_SIZE (llvmpipe takes 16384 but allocates 8192 at most). The probe asks
        # for float RGBA, the widest texel of the formats a block goes in: a side it allows holds
        # a block of any dtype and channels.
        library = _library.loaded()
        self.largest = library.integer(_library.GL_MAX_TEXTURE_SIZE)
        while self.largest > 64 and not library.allocatable(self.largest, self.largest):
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
        return _format_of(_library.loaded(), dtype, channels)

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
        kernel._native.uniform_type(kernel._handle, name.encode())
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
