"""Host textures: allocation, uploads into the corner, readback shaped by the GL's own size."""

import pytest

from conftest import expect_success, run_python

SETUP = """
rng = np.random.default_rng(7)
def random_floats(height, width):
    return rng.integers(0, 2**32, (height, width, 4), dtype=np.uint32).view(np.float32)
ctx = gpgpu.init(random_floats(4, 4))
"""


@pytest.mark.parametrize("texture, rectangle", [
    ((7, 5), (7, 5)),    # the whole texture
    ((7, 5), (3, 2)),    # a corner
    ((7, 5), (7, 1)),    # the first row
    ((7, 5), (1, 5)),    # the first column
    ((1, 1), (1, 1)),
    ((300, 2), (299, 2)),
], ids=lambda size: f"{size[0]}x{size[1]}")
def test_upload_replaces_the_corner_and_keeps_the_rest(texture, rectangle):
    (width, height), (part_width, part_height) = texture, rectangle
    output = expect_success(run_python(SETUP + f"""
whole = random_floats({height}, {width})
part = random_floats({part_height}, {part_width})
name = gpgpu.create_texture({width}, {height})
gpgpu.upload(name, whole)
gpgpu.upload(name, part)
expected = whole.copy()
expected[:{part_height}, :{part_width}] = part
back = gpgpu.download()  # upload() left the texture bound
assert back.shape == ({height}, {width}, 4), back.shape
changed = np.argwhere(back.view(np.uint32) != expected.view(np.uint32))
assert changed.size == 0, f"{{len(changed)}} floats differ, first at (row, column, channel) {{changed[:1]}}"
assert gpgpu.error_text("after the transfers") == ""
print("exact")
"""), "exact")


def test_readback_takes_its_shape_from_the_texture():
    # The shape comes from the GL's own size of the texture, which follows a reallocation, and
    # from the texture bound when no name is given.
    output = expect_success(run_python(SETUP + """
from OpenGL import GL
first = gpgpu.create_texture(9, 3)
second = gpgpu.create_texture(2, 6)
print("named:", gpgpu.download(first).shape, gpgpu.download(second).shape)
GL.glBindTexture(GL.GL_TEXTURE_2D, first)
print("bound:", gpgpu.download().shape)
gpgpu.setup_texture(first, 11, 13)
print("reallocated:", gpgpu.download(first).shape)
print("input:", gpgpu.download(ctx.input_texture).shape)
gpgpu.delete_texture(first)
print("deleted, then reused:", gpgpu.download(second).shape)
"""))
    assert "named: (3, 9, 4) (6, 2, 4)" in output
    assert "bound: (3, 9, 4)" in output
    assert "reallocated: (13, 11, 4)" in output
    assert "input: (4, 4, 4)" in output
    assert "deleted, then reused: (6, 2, 4)" in output
