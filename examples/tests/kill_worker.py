"""kill_worker: a fault for tiles.py's check, loaded into every Dask worker as a preload module.

    DASK_DISTRIBUTED__WORKER__PRELOAD="['.../kill_worker.py']" KILL_WORKER_MARKER=FILE tiles.py ...

Dask imports a module named in its setting distributed.worker.preload into each worker process and
calls its dask_setup(worker). This one adds a worker plugin that, the first time a task of
gpgpu.dask's kernel (a key named gpgpu-...) starts on the worker, kills the worker's own process
with SIGKILL: a worker that dies
in the middle of a run, with its context up and its tasks under way, as one whose GPU driver
crashed or that the kernel's out-of-memory killer chose. Only one worker of the whole cluster
dies, once: the first to create FILE (which must not exist) is the one; a worker started later in
its place, or any other, goes on.
"""

import os
import signal

from distributed.diagnostics.plugin import WorkerPlugin


class KillOnce(WorkerPlugin):
    def transition(self, key, start, finish, **kwargs):
        # The worker holds keys as text: "('gpgpu-...', 0, 1, 0)" for a block of the kernel's.
        name = str(key[0] if isinstance(key, tuple) else key).lstrip("('")
        if finish != "executing" or not name.startswith("gpgpu-"):
            return
        try:
            os.close(os.open(os.environ["KILL_WORKER_MARKER"],
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return
        os.kill(os.getpid(), signal.SIGKILL)


async def dask_setup(worker):
    await worker.plugin_add(KillOnce(), name="kill-worker-once")
