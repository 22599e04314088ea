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

Imports dask (and distributed, for the plugin, where installed) on import; the gpgpu package
itself never needs either.

The package's parts, each importing only those before it: glsl (what a kernel's source declares),
worker (the GPU thread, ContextPlugin, setup), tiling (one block's task, its halo, its parts) and
graph (map_blocks).
"""

from .glsl import ORIGIN, SIZE, samplers
from .worker import EXECUTOR, ContextPlugin, context, setup
from .graph import map_blocks

__all__ = ["ContextPlugin", "EXECUTOR", "ORIGIN", "SIZE", "context", "map_blocks", "samplers",
           "setup"]
