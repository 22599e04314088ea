"""gpgpu.dask's tiling: one block's task on the GPU thread of this process, no cluster needed. A
block goes to the GPU in the format of its dtype and channels; a block longer than the largest
texture is cut in parts, each with its halo, exact as one texture would be.
"""

import pytest

from conftest import expect_success, run_python
from dask_programs import START, HEADLESS

TILING_PROGRAM = START + """
# A block longer than the largest texture, lowered here to 64 texels: cut in parts with
# their own halos, exact as one texture would be, and no texture of the parts, halo on both
# sides included, beyond the limit.
gpu = gpgpu.dask.worker._gpu_thread()
made = []
textures = gpu.textures
def recording(width, height, *rest):
    made.append((width, height))
    given = textures(width, height, *rest)
    made.extend(texture.format for texture in given)
    return given
gpu.textures = recording
block = whole((150, 131), 9)
task = gpgpu.dask.tiling._Blocks(STENCIL, ["field"], {}, 0, np.dtype(np.float32), (2, 1))
whole_block = gpu.executor.submit(task.compute, gpu, [block]).result()
print("block textures:", sorted(set(made[1:])))
made.clear()
parts = gpu.executor.submit(task.compute, gpu, [block], (0.0, 0.0), 64).result()
report("split block", parts, whole_block)
sizes = [size for size in made if isinstance(size, tuple)]
print(f"split textures: {len(sizes)}, the largest {max(w for w, h in sizes)} wide and "
      f"{max(h for w, h in sizes)} high")
for limit in (4, 2):  # rows: a halo of 2 on each side leaves nothing
    try:
        gpu.executor.submit(task.compute, gpu, [block], (0.0, 0.0), limit).result()
        print(f"limit {limit}: accepted")
    except gpgpu.GpgpuError as error:
        print(f"limit {limit}: {error}")
gpu.close()
"""


@pytest.fixture(scope="module")
def tiling_output():
    return expect_success(run_python(TILING_PROGRAM, **HEADLESS))


def test_a_split_block_is_exact_against_one_texture(tiling_output):
    assert "split block: exact\n" in tiling_output, tiling_output


def test_a_block_goes_to_the_gpu_in_the_format_of_its_dtype_and_channels(tiling_output):
    # One channel of float32 in a GL_R32F texture, not padded out to four.
    assert "block textures: ['GL_R32F']\n" in tiling_output, tiling_output


def test_a_split_block_makes_no_texture_beyond_the_limit(tiling_output):
    # 150 x 131 texels, a halo of 2 rows and 1 column, at most 64 a side: 3 x 3 parts, the middle
    # ones with their halo on both sides exactly 64.
    assert "split textures: 9, the largest 64 wide and 64 high\n" in tiling_output, tiling_output
    for limit in (4, 2):
        assert (f"limit {limit}: gpgpu.dask: a halo of 2 texels on each side leaves nothing to "
                f"compute in the largest texture this GL allocates, {limit} texels a side\n"
                in tiling_output), tiling_output

