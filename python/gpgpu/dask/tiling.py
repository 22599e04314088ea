"""The tiling of gpgpu.dask: one block's task (_Blocks), which runs the kernel over the block on
the process's GPU thread; the block's texels as its textures take them; its halo's place in the
whole array; and the parts a block is cut into when it, halo included, is longer than the
largest texture the GL allocates, each part with as much halo so that the stencil sees the same.
"""

import threading

import numpy as np

from ..errors import GpgpuError
from . import worker as _worker  # its _thread read at each call, as ContextPlugin replaces it
from .glsl import ORIGIN, SIZE


def _texels(block):
    """A block as a texture's arrays are: (h, w) for one channel, (h, w, channels) otherwise, in
    the machine's byte order, which the GL's transfers take."""
    block = np.asarray(block)
    if not block.dtype.isnative:
        block = block.astype(block.dtype.newbyteorder("="))
    return block[:, :, 0] if block.ndim == 3 and block.shape[2] == 1 else block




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
        gpu = _worker._thread
        if gpu is None or threading.current_thread() is not gpu.thread:
            # The task ran elsewhere than on the "gpgpu" executor: its annotation may have been
            # dropped by graph fusion, or the scheduler has no executors.
            gpu = gpu or _worker._gpu_thread()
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

