"""Sorting on both of the library's paths: tex.sort(), tex.sort(values=...) and tex.argsort() give
numpy's stable sort and argsort, and the same bytes on a GL with compute shaders (the radix sort)
as on one of GL 4.2 (MESA_GL_VERSION_OVERRIDE; the bitonic network), for every key dtype over
textures of several of the radix sort's chunks."""

from conftest import expect_success, run_python

SORT = """
import hashlib
rng = np.random.default_rng(34)
digest = hashlib.sha256()
with gpgpu.init(width=4, height=4) as ctx:
    for dtype in ["float32", "float16", "int32", "uint32", "uint8"]:
        dtype = np.dtype(dtype)
        for h, w in [(53, 67), (3, 1500), (1, 1)]:
            if dtype.kind == "f":
                specials = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, -1.0], dtype)
                a = np.where(rng.random((h, w)) < 0.5, rng.choice(specials, (h, w)),
                             rng.standard_normal((h, w)).astype(dtype))
            else:
                info = np.iinfo(dtype)
                a = rng.integers(info.min, info.max, (h, w), endpoint=True, dtype=dtype)
                a[rng.random((h, w)) < 0.3] = info.min
            t = ctx.texture(a)
            order = t.argsort()
            want = np.argsort(a.ravel(), kind="stable").astype(np.uint32)
            assert np.array_equal(order.download().ravel(), want), (dtype, h, w)
            values = ctx.texture(rng.random((h, w, 4), dtype=np.float32))
            moved = values.download().reshape(-1, 4)[want].reshape(h, w, 4)
            t.sort(values=values)
            keys = t.download()
            assert keys.tobytes() == np.sort(a.ravel(), kind="stable").reshape(h, w).tobytes()
            assert values.download().tobytes() == moved.tobytes()
            plain = ctx.texture(a)
            plain.sort()
            assert plain.download().tobytes() == keys.tobytes()
            for part in (keys, order.download(), values.download()):
                digest.update(part.tobytes())
            for r in (t, order, values, plain):
                r.release()
print(digest.hexdigest())
"""


def test_sorts_are_numpys_and_the_same_on_both_paths():
    compute = expect_success(run_python(SORT)).splitlines()[-1]
    fragment = expect_success(run_python(SORT, env={"MESA_GL_VERSION_OVERRIDE": "4.2COMPAT"}))
    fragment = fragment.splitlines()[-1]
    assert compute == fragment
