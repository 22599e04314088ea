"""gpgpu.dask.map_blocks on a LocalCluster of two worker processes with two threads each, and under
dask's own threaded scheduler: blocks, channels, formats and halos exact against numpy; the
arguments it refuses before any work; and the package without dask.
"""

import re

import pytest

from conftest import expect_success, run_python
from dask_programs import START, HEADLESS


CASES_PROGRAM = START + """
x2, y2 = whole((301, 203), 1), whole((301, 203), 2)
cases = {
    # name: (result, expected)
    "2d": lambda: (gpgpu.dask.map_blocks(SCALE, da.from_array(x2, chunks=(64, 50)),
                                         da.from_array(y2, chunks=(100, 70)), k=3.0),
                   x2 * 3 + y2),
}
for channels in (1, 2, 4):
    x3 = whole((150, 97, channels), channels)
    cases[f"{channels} channels"] = (
        lambda x3=x3: (gpgpu.dask.map_blocks(SCALE, da.from_array(x3, chunks=(40, 33, 1)),
                                             da.from_array(y2[:150, :97], chunks=40), k=2.0),
                       x3 * 2 + y2[:150, :97, None]))
# Arrays of different channel counts side by side.
a4, b2 = whole((150, 97, 4), 5), whole((150, 97, 2), 6)
cases["4 and 2 channels"] = lambda: (
    gpgpu.dask.map_blocks(SCALE, da.from_array(a4, chunks=(40, 33, 4)),
                          da.from_array(b2, chunks=(50, 20, 1)), k=2.0),
    a4 * 2 + b2[..., :1])
# Integer blocks in their own formats: uint32 values past 2**24, which float32 rounds.
u = np.random.default_rng(8).integers(0, 2**32 - 1, (120, 90), dtype=np.uint32)
u[:3, :3] = [[16777216, 16777217, 2**32 - 2], [0, 1, 2**31], [2**24 + 3, 2**31 - 1, 7]]
cases["uint32"] = lambda: (
    gpgpu.dask.map_blocks(UINT_ADD, da.from_array(u, chunks=(50, 40)), k=1), u + np.uint32(1))
i2 = np.random.default_rng(10).integers(-2**26, 2**26, (100, 70, 2), dtype=np.int32)
def int_stencil(x):
    p = np.pad(x, ((1, 1), (1, 1), (0, 0)), mode="wrap")
    return 3 * p[1:-1, 1:-1] - p[1:-1, :-2] + 5 * p[2:, 1:-1]
cases["int32, 2 channels, halo"] = lambda: (
    gpgpu.dask.map_blocks(INT_STENCIL, da.from_array(i2, chunks=(30, 25, 2)), depth=1,
                          boundary="periodic"), int_stencil(i2))
cases["int32 into float32"] = lambda: (
    gpgpu.dask.map_blocks(INT_TO_FLOAT, da.from_array(i2[..., 0], chunks=40), dtype=np.float32),
    i2[..., 0].astype(np.float32) * np.float32(0.5))
h4, h1 = whole((150, 97, 4), 11).astype(np.float16), whole((150, 97), 12).astype(np.float16)
cases["float16, 4 channels"] = lambda: (
    gpgpu.dask.map_blocks(SCALE, da.from_array(h4, chunks=(40, 33, 4)),
                          da.from_array(h1, chunks=40), k=2.0), h4 * 2 + h1[..., None])
b8 = np.random.default_rng(13).integers(0, 256, (130, 77), dtype=np.uint8)
cases["uint8"] = lambda: (
    gpgpu.dask.map_blocks(INVERT, da.from_array(b8, chunks=(64, 40))), 255 - b8)
# A kernel that declares block_origin and block_size and reads neither; one that declares
# block_origin beside a block_size it reads.
cases["unused block_origin and block_size"] = lambda: (
    gpgpu.dask.map_blocks(UNUSED, da.from_array(x2, chunks=(64, 50)), depth=1,
                          boundary="nearest"), x2 + 1)
cases["unused block_origin, used block_size"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL.replace("uniform vec2 block_size;",
                                          "uniform vec2 block_origin, block_size;"),
                          da.from_array(x2, chunks=(41, 37)), depth=(2, 1), boundary="nearest"),
    stencil(x2, "edge"))
for boundary, mode in (("none", "edge"), ("nearest", "edge"), ("reflect", "symmetric"),
                       ("periodic", "wrap"), (0, "constant")):
    # boundary "none" leaves the array's edge to the texture's, which repeats its edge texel.
    cases[f"halo {boundary}"] = (
        lambda boundary=boundary, mode=mode: (
            gpgpu.dask.map_blocks(STENCIL, da.from_array(x2, chunks=(41, 37)), depth=(2, 1),
                                  boundary=boundary), stencil(x2, mode)))
x4 = whole((90, 70, 4), 7)
cases["halo on 4 channels"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL, da.from_array(x4, chunks=(20, 30, 4)),
                          depth={0: 2, 1: 1}, boundary="reflect"), stencil(x4, "symmetric"))
# Chunks narrower than the halo: rechunked as dask's overlap does, the halo still exact.
cases["halo wider than chunks"] = lambda: (
    gpgpu.dask.map_blocks(STENCIL, da.from_array(x2[:40, :9], chunks=(1, 1)), depth=2,
                          boundary="nearest"), stencil(x2[:40, :9], "edge"))
rows, columns = np.mgrid[0:301, 0:203].astype(np.float32)
x24 = np.stack([x2] * 4, -1)
for boundary in ("none", "periodic"):
    cases[f"origin, halo {boundary}"] = (
        lambda boundary=boundary: (
            gpgpu.dask.map_blocks(INDEX, da.from_array(x24, chunks=(64, 50, 4)), depth=1,
                                  boundary=boundary),
            np.stack([columns, rows, x2, np.ones_like(x2)], -1)))

if __name__ == "__main__":
    cluster, client = cluster()
    with cluster, client:
        gpgpu.dask.setup(client)
        for name, case in cases.items():
            run_case(name, case)
    # No cluster at all: dask's own threads, and the process brings up a context for itself.
    report("threaded scheduler", gpgpu.dask.map_blocks(
        SCALE, da.from_array(x2, chunks=(64, 50)), da.from_array(y2, chunks=64),
        k=3.0).compute(scheduler="threads"), x2 * 3 + y2)
"""

CASES = ["2d", "1 channels", "2 channels", "4 channels", "4 and 2 channels", "uint32",
         "int32, 2 channels, halo", "int32 into float32", "float16, 4 channels", "uint8",
         "unused block_origin and block_size", "unused block_origin, used block_size",
         "halo none", "halo nearest", "halo reflect", "halo periodic", "halo 0", "halo on 4 channels",
         "halo wider than chunks", "origin, halo none", "origin, halo periodic",
         "threaded scheduler"]


@pytest.fixture(scope="module")
def cases_output():
    return expect_success(run_python(CASES_PROGRAM, **HEADLESS))


@pytest.mark.parametrize("case", CASES)
def test_map_blocks_is_exact_against_numpy(cases_output, case):
    assert f"{case}: exact\n" in cases_output, cases_output


# Each refused before any task exists, so neither a cluster nor a GL is needed. A list of floats
# goes in as float32; ("array", values, dtype) as an array of that dtype.
REFUSALS = [
    ((b"uniform sampler2D a;", [[1.0]]), {}, "source: expected the kernel's GLSL text, got bytes"),
    (("uniform sampler2D a, b;", [[1.0]]), {},
     "map_blocks: 1 arrays for the 2 samplers the kernel declares (a, b)"),
    (("// uniform sampler2D old;\nuniform sampler2D a;", [[1.0]], [[2.0]]), {},
     "map_blocks: 2 arrays for the 1 samplers the kernel declares (a)"),
    (("uniform sampler2D a;", [1.0, 2.0]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (2,)"),
    (("uniform sampler2D a;", [[[1.0, 2.0, 3.0]]]), {},
     "array 0: expected 2D, or 3D with 1, 2 or 4 channels on the last axis, got shape (1, 1, 3)"),
    (("uniform sampler2D a, b;", [[1.0]], [[1.0, 2.0]]), {},
     "array 1: expected the height and width of the first, (1, 1), got (1, 2)"),
    (("uniform sampler2D a;", [["x"]]), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got <U1"),
    (("uniform sampler2D a;", ("array", [[1.0]], "float64")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got float64; astype() casts to one"),
    (("uniform isampler2D a;", ("array", [[1]], "int64")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got int64; astype() casts to one"),
    (("uniform usampler2D a;", ("array", [[True]], "bool")), {},
     "array 0: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got bool; astype() casts to one"),
    (("uniform sampler2D a;", [[1.0]]), {"dtype": "float64"},
     "dtype: expected one of the dtypes a texture holds, float32, float16, int32, uint32 or "
     "uint8, got float64"),
    (("uniform highp usampler2D a;\nuniform isampler2D b;", [[1.0]]), {},
     "map_blocks: 1 arrays for the 2 samplers the kernel declares (a, b)"),
    (("uniform sampler2D a;", [[1.0]]), {"depth": -1},
     "depth: expected whole numbers of texels, 0 or more, got -1"),
    (("uniform sampler2D a;", [[1.0]]), {"depth": {2: 1}},
     "depth: a halo goes on the axes 0 and 1 only, got axes [2]"),
    (("uniform sampler2D a;", [[1.0]]), {"boundary": "mirror"},
     "boundary: expected 'none', 'reflect', 'periodic', 'nearest' or a number, got 'mirror'"),
    (("uniform sampler2D a;", [[1.0]]), {"block_origin": (0, 0)},
     "map_blocks: block_origin is set by map_blocks itself, not a uniform to give"),
]


@pytest.fixture(scope="module")
def refusals_output():
    return expect_success(run_python(f"""
import gpgpu.dask
def given(value):
    if isinstance(value, tuple):
        return np.array(value[1], value[2])
    if isinstance(value, list) and np.asarray(value).dtype == np.float64:
        return np.array(value, np.float32)
    return value
for number, (arguments, keywords, _) in enumerate({REFUSALS!r}):
    try:
        gpgpu.dask.map_blocks(*map(given, arguments), **keywords)
        print(number, "accepted")
    except (TypeError, ValueError) as error:
        print(number, type(error).__name__, error)
"""))


@pytest.mark.parametrize("number", range(len(REFUSALS)),
                         ids=[case[2].split(":")[0] for case in REFUSALS])
def test_map_blocks_refuses_arguments_before_any_work(refusals_output, number):
    error = REFUSALS[number][2]
    assert re.search(rf"^{number} (TypeError|ValueError) {re.escape(error)}", refusals_output,
                     re.MULTILINE), refusals_output


def test_the_package_works_without_dask():
    # The prelude's import gpgpu would have raised had the package imported either.
    run = run_python("""
try:
    import gpgpu.dask
except ImportError as error:
    print("gpgpu.dask:", error)
""", prelude="""
import sys
sys.modules["dask"] = sys.modules["distributed"] = None  # as if neither were installed
import numpy as np
import gpgpu
""")
    assert expect_success(run) == "gpgpu.dask: import of dask halted; None in sys.modules\n"
