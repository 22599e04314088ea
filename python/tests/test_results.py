"""Results off the GPU: tex.sum(), tex.min(), tex.max() against numpy over shapes, rectangles and
every channel, NaN and infinities as numpy has them; tex.histogram() equal to numpy.histogram on
random and adversarial data; tex.download_async() exact across a run that overwrites the texture,
many in flight, cancelled when dropped, refused once its context is closed; ctx.finish()."""

import pytest

from conftest import expect_success, run_python

SETUP = """
rng = np.random.default_rng(11)
ctx = gpgpu.init(width=4, height=4)
def varied(height, width):
    # Every sign and magnitudes from 2**-20 to 2**20, so that sums cancel and round.
    mantissa = rng.uniform(-1, 1, (height, width, 4))
    return np.ldexp(mantissa, rng.integers(-20, 21, (height, width, 4))).astype(np.float32)
def bound(block):
    h, w = block.shape[:2]
    bits = int(np.ceil(np.log2(w))) + int(np.ceil(np.log2(h)))
    return bits * 2.0**-24 * np.abs(block.astype(np.float64)).sum(axis=(0, 1))
"""

SHAPES = [(1, 1), (3, 2), (8, 8), (9, 8), (1, 1000), (1000, 1), (257, 513), (64, 2100)]


@pytest.mark.parametrize("width, height", SHAPES, ids=[f"{w}x{h}" for w, h in SHAPES])
def test_sum_min_max_match_numpy_whole_and_at_the_edges(width, height):
    w, h = width, height
    expect_success(run_python(SETUP + f"""
a = varied({h}, {w})
t = ctx.texture(a)
for x, y, rw, rh in [(0, 0, {w}, {h}), ({w} - 1, {h} - 1, 1, 1), (0, {h} // 2, {w}, {h} - {h} // 2),
                     ({w} - ({w} + 2) // 3, 0, ({w} + 2) // 3, {h})]:
    block = a[y:y + rh, x:x + rw]
    rect = None if (rw, rh) == ({w}, {h}) else (x, y, rw, rh)
    total, least, most = t.sum(rect), t.min(rect), t.max(rect)
    assert total.dtype == np.float64 and total.shape == (4,), total
    exact = block.astype(np.float64).sum(axis=(0, 1))
    assert (np.abs(total - exact) <= bound(block)).all(), (rect, total, exact, bound(block))
    assert (least == block.min(axis=(0, 1))).all(), (rect, least)
    assert (most == block.max(axis=(0, 1))).all(), (rect, most)
print("ok")
"""), "ok")


def test_nan_and_infinities_are_numpys():
    expect_success(run_python(SETUP + """
cases = {"nan": np.nan, "+inf": np.inf, "-inf": -np.inf}
for size in [(2, 3), (70, 90)]:
    for name, special in cases.items():
        a = np.ones(size + (4,), np.float32)
        a[1, 2, 0] = special
        a[0, 1, 3] = -special if name != "nan" else 1.0
        t = ctx.texture(a)
        for ours, theirs in [(t.sum(), a.astype(np.float64).sum(axis=(0, 1))),
                             (t.min(), a.min(axis=(0, 1))), (t.max(), a.max(axis=(0, 1)))]:
            assert np.array_equal(ours[[0, 3]], theirs[[0, 3]], equal_nan=True), \
                (size, name, ours, theirs)
        t.delete()
print("ok")
"""), "ok")


HISTOGRAMS = [(256, (0.0, 1.0), 0), (10, (-0.1, 0.7), 3), (1000, (-5.0, 3.0), 1),
              (7, (1e6, 1e6 + 3), 2), (1, (2.0, 2.0), 0)]


@pytest.mark.parametrize("bins, range_, channel", HISTOGRAMS,
                         ids=[f"{b} bins over {r}" for b, r, _ in HISTOGRAMS])
def test_histograms_equal_numpys_on_adversarial_data(bins, range_, channel):
    expect_success(run_python(SETUP + f"""
bins, (low, high), channel = {bins}, {range_}, {channel}
if low == high:
    edges = np.array([low - 0.5, high + 0.5], np.float32)
else:
    edges = np.linspace(low, high, bins + 1).astype(np.float32)
# Every edge, the floats either side of it, the ends, outside values, NaN, infinities, -0.
pool = np.concatenate([edges, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf),
                       np.float32([np.nan, np.inf, -np.inf, low - 1, high + 1, -0.0, 0.0])])
a = rng.uniform(low - 1, high + 1, (123, 77, 4)).astype(np.float32)
picks = rng.random(a.shape) < 0.5
a[picks] = rng.choice(pool, picks.sum())
t = ctx.texture(a)
ours, our_edges = t.histogram(bins, range=(low, high), channel=channel)
theirs, their_edges = np.histogram(a[:, :, channel], bins, range=(low, high))
assert ours.dtype == np.int64 and np.array_equal(ours, theirs), (ours, theirs)
# numpy's edges for float32 values are float32: the same values, given as float64.
assert our_edges.dtype == np.float64 and np.array_equal(our_edges, their_edges), \
    (our_edges, their_edges)
print("ok")
"""), "ok")


def test_histogram_defaults_and_refusals_follow_numpy():
    expect_success(run_python(SETUP + """
a = rng.standard_normal((50, 60, 4)).astype(np.float32)
t = ctx.texture(a)
low, high = float(a[:, :, 1].min()), float(a[:, :, 1].max())
for ours, theirs in zip(t.histogram(33, channel=1), np.histogram(a[:, :, 1], 33)):
    assert np.array_equal(ours, theirs), (ours, theirs)
for arguments, error in [((0,), ValueError), ((5, (1.0, 0.0)), ValueError),
                         ((5, (0.0, np.inf)), ValueError), ((2.5,), TypeError),
                         ((5, "ab"), TypeError)]:
    with pytest.raises(error):
        t.histogram(*arguments)
with pytest.raises(gpgpu.GpgpuError, match="channel 4 is not within 0 to 3"):
    t.histogram(5, (0.0, 1.0), channel=4)
a[3, 3, 0] = np.nan
with pytest.raises(ValueError, match="not finite"):
    ctx.texture(a).histogram(5)
print("ok")
""", prelude=__import__("conftest").PRELUDE + "import pytest\n"), "ok")


def test_downloads_that_do_not_block_are_exact_across_later_runs():
    expect_success(run_python(SETUP + """
fill = ctx.kernel("uniform float value; void main() { gl_FragColor = vec4(value); }")
sizes = [(1, 1), (17, 9), (300, 200), (1024, 1024)]
arrays, textures, pending = [], [], []
for w, h in sizes:
    arrays.append(rng.integers(0, 2**32, (h, w, 4), dtype=np.uint32).view(np.float32))
    textures.append(ctx.texture(arrays[-1]))
    pending.append(textures[-1].download_async())
    pending.append(textures[-1].download_async(rect=(0, h - 1, w, 1)))
    fill.run(textures[-1], value=-1.0)  # after the downloads began: not in them
for i in reversed(range(len(sizes))):
    whole, top = pending[2 * i], pending[2 * i + 1]
    assert whole.result().tobytes() == arrays[i].tobytes(), sizes[i]
    out = np.empty((1, sizes[i][0], 4), np.float32)
    assert top.result(out=out) is out and out.tobytes() == arrays[i][-1:].tobytes()
    assert whole.result() is whole.result() and whole.done()
assert textures[0].download().min() == -1.0
dropped = [textures[3].download_async() for _ in range(8)]
del dropped  # cancelled
late = textures[1].download_async()
ctx.finish()
assert late.done()
before_close = textures[2].download_async()
ctx.close()
with pytest.raises(gpgpu.GpgpuError, match="released since"):
    before_close.result()
with pytest.raises(gpgpu.GpgpuError, match="was closed"):
    ctx.finish()
print("ok")
""", prelude=__import__("conftest").PRELUDE + "import pytest\n"), "ok")


def test_a_download_refused_on_another_thread_stays_for_its_owner():
    # result() from another thread reached the library, which frees a transfer it refuses: the
    # owner's own result() then had nothing to read. Refused before the call now, from a thread
    # with no context and, on the EGL way, from one with a context of its own; done() there is
    # refused alike and spends nothing either.
    output = expect_success(run_python(SETUP + """
def on_thread(call, own_context):
    caught = []
    def body():
        other = gpgpu.init(width=1, height=1) if own_context else None
        try:
            caught.append(("returned", call()))
        except Exception as error:
            caught.append((type(error).__name__, str(error)))
        if other is not None:
            other.close()
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return caught[0]
way = os.environ.get("GPGPU_CONTEXT") or ("glut" if os.environ.get("DISPLAY") else "egl")
a = rng.standard_normal((6, 5, 4)).astype(np.float32)
t = ctx.texture(a)
for own_context in (False, True) if way == "egl" else (False,):
    pending = t.download_async()
    for what in ("done", "result"):
        print(own_context, what, *on_thread(getattr(pending, what), own_context))
    print(own_context, "owner:", pending.result().tobytes() == a.tobytes(), pending.done())
print("alive")
"""), "alive")
    assert "False result GpgpuError result(): the download belongs to the thread that brought " \
        "its context up; it can be finished only there, and is kept for that thread's " \
        "result()" in output, output
    assert "False owner: True True" in output, output
    if "True result" in output:
        assert "True result GpgpuError result(): the download belongs to the thread that " \
            "brought its context up" in output, output
        assert "True owner: True True" in output, output


FORMATS = [(dtype, channels) for dtype in ("float32", "float16", "int32", "uint32", "uint8")
           for channels in (1, 2, 4)]


def _format_setup(dtype, channels):
    return SETUP + f"""
dtype, channels = np.dtype("{dtype}"), {channels}
def texels(h, w):
    shape = (h, w) if channels == 1 else (h, w, channels)
    if dtype.kind == "f":
        a = rng.standard_normal(shape).astype(dtype) * dtype.type(100)
    else:
        info = np.iinfo(dtype)
        a = rng.integers(info.min, int(info.max) + 1, shape, dtype=dtype)
        flat = a.reshape(-1)
        flat[:2] = [info.min, info.max][:flat.size]
    return a
def as_read(a):
    # The values as a kernel reads them: n / 255 for a byte, the float32 of a half.
    return a / 255 if dtype == np.uint8 else a.astype(np.float64)
"""


@pytest.mark.parametrize("dtype, channels", FORMATS, ids=[f"{d}x{c}" for d, c in FORMATS])
def test_every_format_sums_minima_maxima_and_downloads_async_against_numpy(dtype, channels):
    expect_success(run_python(_format_setup(dtype, channels) + """
for h, w in [(1, 1), (5, 3), (33, 70), (257, 129)]:
    a = texels(h, w)
    t = ctx.texture(a)
    for x, y, rw, rh in [(0, 0, w, h), (w - 1, h - 1, 1, 1), (w // 3, h // 2, w - w // 3, h - h // 2)]:
        block = a[y:y + rh, x:x + rw]
        rect = None if (rw, rh) == (w, h) else (x, y, rw, rh)
        values = as_read(block).reshape(rh, rw, channels)
        total, least, most = t.sum(rect), t.min(rect), t.max(rect)
        if channels == 1:
            assert type(total) is float and type(least) is float, (type(total), type(least))
        else:
            assert total.dtype == np.float64 and total.shape == (channels,), total
        total, least, most = (np.atleast_1d(v) for v in (total, least, most))
        assert np.array_equal(least, values.min(axis=(0, 1))), (rect, least)
        assert np.array_equal(most, values.max(axis=(0, 1))), (rect, most)
        if dtype.kind in "iu":
            exact = block.reshape(rh, rw, channels).astype(object).sum(axis=(0, 1))
            exact = exact / 255 if dtype == np.uint8 else exact.astype(np.float64)
            assert np.array_equal(total, exact), (rect, total, exact)
        else:
            exact = values.sum(axis=(0, 1))
            assert (np.abs(total - exact) <= bound(values.astype(np.float32))).all(), (rect, total)
        pending = t.download_async(rect=rect)
        t.upload(np.zeros_like(a)) if rect is not None else None
        got = pending.result()
        assert got.dtype == dtype and got.shape == block.shape, (got.dtype, got.shape)
        assert got.tobytes() == block.tobytes(), rect
        t.upload(a)
    out = np.empty_like(a)
    assert t.download_async().result(out=out) is out and np.array_equal(out, a)
    t.delete()
print("ok")
"""), "ok")


def test_integer_sums_beyond_2_to_53_are_refused_and_extremes_exact():
    expect_success(run_python(SETUP + """
u = ctx.texture(np.full((1024, 2048), 2**32 - 1, np.uint32))
assert u.sum() == 2**53 - 2**21 and u.max() == 2**32 - 1 and u.min() == 2**32 - 1
big = ctx.texture(np.full((2048, 2048), 2**32 - 1, np.uint32))
with pytest.raises(gpgpu.GpgpuError, match="the sum of channel 0 is 18014398505287680, beyond 2"):
    big.sum()
assert big.sum(rect=(0, 0, 2048, 1024)) == 2**53 - 2**21
i = np.full((2048, 2048, 2), -2**31, np.int32)
i[:, :, 1] = 2**31 - 1
s = ctx.texture(i).sum()
assert list(s) == [-2**53, 2**53 - 2**22], s
print("ok")
""", prelude=__import__("conftest").PRELUDE + "import pytest\n"), "ok")


INTEGER_HISTOGRAMS = [("int32", 10, (-5.5, 4.5)), ("int32", 7, (-2.0**31, 2.0**31 - 1)),
                      ("int32", 9, (-3e9, 2.0**31 + 2)), ("uint32", 12, (-3.0, 9.0)),
                      ("uint32", 16, (2.0**32 - 16, 2.0**32 + 4)), ("uint8", 255, (0.0, 1.0)),
                      ("uint8", 256, (0.0, 1.0)), ("uint8", 5, (0.3, 0.9)),
                      # Edges just above n / 255 in double, where a float32 n / 255 is above them.
                      ("uint8", 255, (0.0, 1.0 + 1e-12)), ("int32", 10, (0.0, 10.0)),
                      ("float16", 50, (-100.0, 100.0))]


@pytest.mark.parametrize("dtype, bins, range_", INTEGER_HISTOGRAMS,
                         ids=[f"{d} {b} bins over {r}" for d, b, r in INTEGER_HISTOGRAMS])
def test_histograms_of_integer_normalised_and_half_textures_equal_numpys(dtype, bins, range_):
    expect_success(run_python(SETUP + f"""
dtype, bins, (low, high) = np.dtype("{dtype}"), {bins}, {range_}
scale = 255 if dtype == np.uint8 else 1
edges = np.linspace(low, high, bins + 1) * scale
# Every integer at and beside every edge, the dtype's extremes, random ones near the range.
if dtype.kind == "f":
    a = rng.uniform(low * 1.1, high * 1.1, (61, 67, 4)).astype(dtype)
else:
    info = np.iinfo(dtype)
    pool = np.concatenate([np.floor(edges) - 1, np.floor(edges), np.ceil(edges),
                           np.ceil(edges) + 1, [info.min, info.max]])
    pool = np.clip(pool, info.min, info.max).astype(dtype)
    a = np.clip(np.floor(rng.uniform((low - 1) * scale, (high + 1) * scale, (61, 67, 4))),
                info.min, info.max).astype(dtype)
    picks = rng.random(a.shape) < 0.5
    a[picks] = rng.choice(pool, picks.sum())
t = ctx.texture(a)
for channel in range(4):
    values = a[:, :, channel]
    values = values / 255 if dtype == np.uint8 else values.astype(np.float32) \\
        if dtype.kind == "f" else values
    theirs, their_edges = np.histogram(values, bins, range=(low, high))
    ours, our_edges = t.histogram(bins, range=(low, high), channel=channel)
    assert np.array_equal(ours, theirs), (channel, np.nonzero(ours != theirs), ours, theirs)
    assert our_edges.dtype == np.float64 and np.array_equal(our_edges, their_edges), \
        (channel, our_edges, their_edges)
print("ok")
"""), "ok")


def test_done_is_false_while_the_gl_says_not_yet():
    # llvmpipe signals a fence at once, so GLEW's glClientWaitSync pointer, which the library
    # calls through, answers "not yet" once in its place.
    expect_success(run_python(SETUP + """
import ctypes
glew = ctypes.CDLL("libGLEW.so.2.2")
slot = ctypes.c_void_p.in_dll(glew, "__glewClientWaitSync")
WAIT = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint64)
real = WAIT(slot.value)
not_yet = [1]
@WAIT
def client_wait_sync(sync, flags, timeout):
    if not_yet[0] > 0:
        not_yet[0] -= 1
        return 0x911B  # GL_TIMEOUT_EXPIRED
    return real(sync, flags, timeout)
a = rng.standard_normal((8, 8, 4)).astype(np.float32)
t = ctx.texture(a)
pending = t.download_async()
real_pointer, slot.value = slot.value, ctypes.cast(client_wait_sync, ctypes.c_void_p).value
answers = [pending.done(), pending.done()]
slot.value = real_pointer
assert answers == [False, True], answers
assert np.array_equal(pending.result(), a)
print("ok")
"""), "ok")


def test_dropped_downloads_give_their_memory_back():
    # 200 downloads of 1024 x 1024 (16 MiB each) dropped unread: a few MiB in all, not 16 MiB
    # each. The loop stops at the first sign of a leak, so a broken cancel costs no more.
    expect_success(run_python(SETUP + """
import os
def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 2**20
t = ctx.texture(width=1024, height=1024)
for _ in range(3):
    t.download_async()  # the spare buffer and the driver's own storage, made once
start = resident_mib()
dropped = growth = 0
while dropped < 200 and growth < 64:
    t.download_async()
    dropped += 1
    growth = resident_mib() - start
assert (dropped, growth < 16) == (200, True), (dropped, growth)
print("ok")
"""), "ok")
