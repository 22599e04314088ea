"""The Dask graph side of gpgpu.dask: map_blocks checks its arguments where the graph is built,
brings the arrays to one chunking, adds their halos with dask's overlap, and lays one task
(_Blocks) a block into a dask array, annotated for the workers' "gpgpu" executor.
"""

import dask
import dask.array as da
import numpy as np

from .. import context as _context
from .glsl import ORIGIN, SIZE, samplers
from .tiling import _Blocks, _starts
from .worker import EXECUTOR

_RESERVED = frozenset(("dtype", "depth", "boundary", ORIGIN, SIZE))
# The dtypes of the library's formats, known without loading it: the client that builds a graph
# need not have the library, and a dtype none holds is refused there, before any work.
_DTYPES = _context._TEXTURE_DTYPES
_DTYPE_LIST = f"{', '.join(_DTYPES[:-1])} or {_DTYPES[-1]}"


def _dtype_refused(what, dtype):
    hint = "; astype() casts to one" if dtype.kind in "biuf" else ""
    return TypeError(f"{what}: expected one of the dtypes a texture holds, {_DTYPE_LIST}, got "
                     f"{dtype}{hint}")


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
        A dask array. It takes the first array's channels (of the four the kernel writes, the
        first ones; a 2D array's result is 2D, red only).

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
