"""Prefix scans: tex.cumsum(), tex.cummax(), tex.cummin() against np.cumsum in the texture's own
dtype and np.maximum/np.minimum.accumulate over a texel array's order (rows from row 0, each from
the left), on random and adversarial data; results are Textures of the same format; an integer
overflow, a uint8 sum and a wrong out are refused."""

import pytest

from conftest import expect_success, run_python

SETUP = """
import pytest
rng = np.random.default_rng(34)
ctx = gpgpu.init(width=4, height=4)
def flat(a):
    h, w = a.shape[:2]
    return a.reshape(h * w, -1)
def expect(a, ufunc):
    return ufunc.accumulate(flat(a), axis=0).reshape(a.shape)
def sum_depth(n):
    # The header's L for a float sum of n texels, on the path this GL takes (GL 4.3: compute).
    import ctypes, math
    library = ctypes.CDLL(gpgpu._library.loaded().path)
    library.glewIsSupported.restype = ctypes.c_ubyte
    bits = max(1, math.ceil(math.log2(n)))
    if not library.glewIsSupported(b"GL_VERSION_4_3"):
        return bits if n <= 8 else 4 * ((bits + 2) // 3) - 1
    return bits if n <= 32 else 6 * ((bits + 4) // 5) - 1
"""

CASES = ["random", "equal", "sorted", "reversed", "special"]
DTYPES = ["float32", "float16", "int32", "uint32", "uint8"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("case", CASES)
def test_scans_are_numpys(dtype, case):
    expect_success(run_python(SETUP + f"""
dtype, case = np.dtype("{dtype}"), "{case}"
for h, w, c in [(1, 1, 1), (3, 5, 2), (17, 33, 4), (64, 64, 1)]:
    n = h * w * c
    if dtype.kind == "f":
        if case == "special":
            a = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1.5, -2.0], dtype), n)
        else:
            a = rng.uniform(-1, 1, n).astype(dtype)
    else:
        info = np.iinfo(dtype)
        if case == "special":
            a = rng.choice(np.array([info.min, info.max, 0, 1], dtype), n)
        else:
            a = rng.integers(max(info.min, -1000), min(info.max, 1000), n, endpoint=True).astype(dtype)
    if case == "equal":
        a[:] = a[0]
    elif case == "sorted":
        a.sort()
    elif case == "reversed":
        a = np.sort(a)[::-1].copy()
    a = a.reshape((h, w) if c == 1 else (h, w, c))
    t = ctx.texture(a)
    for method, ufunc in [("cummax", np.maximum), ("cummin", np.minimum)]:
        r = getattr(t, method)()
        assert r.format == t.format and (r.width, r.height) == (w, h), r
        got, want = r.download(), expect(a, ufunc)
        assert got.tobytes() == want.tobytes(), (method, (h, w, c), a, got, want)
        r.release()
    summed = case != "special" or dtype.kind not in "iu"  # extremes would overflow
    if dtype == np.uint8:
        with pytest.raises(gpgpu.GpgpuError, match="GL_R|bytes n / 255"):
            t.cumsum()
    elif summed:
        got = t.cumsum().download()
        want = np.cumsum(flat(a), axis=0, dtype=dtype).reshape(a.shape)
        if dtype.kind in "iu":
            assert np.array_equal(got, want), (a, got, want)
        else:
            exact = np.cumsum(flat(a).astype(np.float64), axis=0).reshape(a.shape)
            depth = sum_depth(h * w)
            magnitude = np.cumsum(np.abs(flat(a).astype(np.float64)), axis=0).reshape(a.shape)
            bound = depth * 2.0**-24 * magnitude
            if dtype == np.float16:
                bound += np.abs(exact) * 2.0**-10 + 6e-8
            finite = np.isfinite(exact)
            assert (np.abs(got[finite] - exact[finite]) <= bound[finite]).all(), (a, got, exact)
            assert np.array_equal(got[~finite], want[~finite], equal_nan=True), (got, want)
    t.release()
print("ok")
"""), "ok")


def test_cumsum_into_out_and_in_place():
    expect_success(run_python(SETUP + """
a = np.arange(12, dtype=np.int32).reshape(3, 4)
t = ctx.texture(a)
out = ctx.texture(np.zeros_like(a))
assert t.cumsum(out=out) is out
assert np.array_equal(out.download(), np.cumsum(a.ravel(), dtype=np.int32).reshape(3, 4))
assert t.cumsum(out=t) is t
assert np.array_equal(t.download(), np.cumsum(a.ravel(), dtype=np.int32).reshape(3, 4))
with pytest.raises(gpgpu.GpgpuError, match="must be of one format"):
    t.cumsum(out=ctx.texture(np.zeros((3, 4), np.float32)))
with pytest.raises(TypeError, match="out: expected a Texture"):
    t.cumsum(out=np.zeros((3, 4), np.int32))
print("ok")
"""), "ok")


def test_integer_overflow_is_refused_where_it_happens():
    expect_success(run_python(SETUP + """
a = np.ones((3, 5), np.int32)
a[1, 2] = np.iinfo(np.int32).max
t = ctx.texture(a)
with pytest.raises(gpgpu.GpgpuError, match=r"at texel \\(2, 1\\), the 7-th"):
    t.cumsum(out=t)
assert np.array_equal(t.download(), a)  # nothing written
print("ok")
"""), "ok")


@pytest.mark.parametrize("dtype", DTYPES)
def test_compress_is_numpys_masked_selection(dtype):
    expect_success(run_python(SETUP + f"""
dtype = np.dtype("{dtype}")
for h, w, c in [(1, 1, 1), (3, 5, 2), (17, 33, 4), (64, 64, 1)]:
    if dtype.kind == "f":
        a = rng.uniform(-1, 1, (h, w, c)).astype(dtype)
    else:
        info = np.iinfo(dtype)
        a = rng.integers(info.min, info.max, (h, w, c), endpoint=True).astype(dtype)
    a = a.reshape((h, w) if c == 1 else (h, w, c))
    mask = rng.choice(np.array([0.0, -0.0, 1.0, np.nan], np.float32), (h, w, 2))
    t, keep = ctx.texture(a), ctx.texture(mask)
    out, count = t.compress(keep, channel=1)
    want = a.reshape(h * w, c)[mask[..., 1].ravel() != 0]  # NaN != 0 keeps, -0.0 does not
    assert count == len(want), (count, len(want))
    assert out.format == t.format and (out.width, out.height) == (w, h)
    assert np.array_equal(out.download().reshape(h * w, c)[:count], want)
    for r in (t, keep, out):
        r.release()
print("ok")
"""), "ok")


def test_compress_into_out_of_any_size_with_room():
    # out= as numpy.compress's: the kept texels into its first count texels, the rest kept;
    # too small an out refused with the count and left as it was.
    expect_success(run_python(SETUP + """
a = np.arange(12, dtype=np.float32).reshape(3, 4)
mask = (a % 3 == 0).astype(np.float32)  # 0, 3, 6, 9
t, keep = ctx.texture(a), ctx.texture(mask)
marker = np.full((2, 3), 7.0, np.float32)
out = ctx.texture(marker)
got, count = t.compress(keep, out=out)
assert got is out and count == 4, count
assert np.array_equal(out.download().ravel(), [0, 3, 6, 9, 7, 7]), out.download()
small = ctx.texture(np.full((1, 3), 5.0, np.float32))
with pytest.raises(gpgpu.GpgpuError, match=r"4 texels are kept, and output \\d+, 3 x 1, holds 3"):
    t.compress(keep, out=small)
assert np.array_equal(small.download(), np.full((1, 3), 5.0, np.float32))
with pytest.raises(TypeError, match="out: expected a Texture or None, got ndarray"):
    t.compress(keep, out=marker)
print("ok")
"""), "ok")


SORT_DTYPES = ["float32", "float16", "int32", "uint32", "uint8"]


@pytest.mark.parametrize("dtype", SORT_DTYPES)
def test_sort_and_argsort_are_numpys_stable_ones(dtype):
    expect_success(run_python(SETUP + f"""
dtype = np.dtype("{dtype}")
for h, w in [(1, 1), (3, 5), (17, 33), (64, 64)]:
    for case in ["random", "few", "special", "sorted", "reversed"]:
        if dtype.kind == "f":
            if case == "special":
                a = rng.choice(np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1.5], dtype), (h, w))
            else:
                a = rng.uniform(-1, 1, (h, w)).astype(dtype)
        else:
            info = np.iinfo(dtype)
            a = rng.integers(info.min, info.max, (h, w), endpoint=True).astype(dtype)
            if case == "special":
                a = rng.choice(np.array([info.min, info.max, 0], dtype), (h, w))
        if case == "few":
            a = (a.astype(np.float64) > 0).astype(dtype)
        elif case in ("sorted", "reversed"):
            a = np.sort(a.ravel()).reshape(h, w)
            if case == "reversed":
                a = a.ravel()[::-1].reshape(h, w).copy()
        t = ctx.texture(a)
        order = t.argsort()
        want = np.argsort(a.ravel(), kind="stable").astype(np.uint32)
        assert order.format == "GL_R32UI"
        assert np.array_equal(order.download().ravel(), want), (case, a)
        assert t.download().tobytes() == a.tobytes()  # argsort leaves the keys as they were
        payload = ctx.texture(np.arange(h * w * 2, dtype=np.int32).reshape(h, w, 2))
        t.sort(values=payload)
        assert t.download().tobytes() == np.sort(a.ravel(), kind="stable").reshape(h, w).tobytes()
        assert np.array_equal(payload.download().reshape(-1, 2)[:, 0], want.astype(np.int32) * 2)
        for r in (t, order, payload):
            r.release()
with pytest.raises(gpgpu.GpgpuError, match="one-channel keys"):
    ctx.texture(np.zeros((2, 2, 2), np.float32)).sort()
print("ok")
"""), "ok")
