"""Textures, kernels and contexts dropped without release(): released when the garbage collector
finalises them, on their context's thread only, and the memory they held goes back; release() on
every object, with close() and delete(), its first names, the same call."""

from conftest import expect_success, run_python

# Shared by the programs: the resident set in MiB, whether a GL name is still a texture of the
# library's (gpgpuTextureSize refuses any other name), and a thread that runs a call and tells
# what gpgpuError() said there afterwards: a GL call made from it would have been refused there.
HELPERS = """
import gc
PAGE = os.sysconf("SC_PAGE_SIZE")

def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE / 2**20

def is_texture(name):
    import ctypes
    w, h = ctypes.c_int(0), ctypes.c_int(0)
    return bool(gpgpu._library.loaded().gpgpuTextureSize(name, ctypes.byref(w), ctypes.byref(h)))

def on_thread(call):
    told = []
    def body():
        call()
        told.append(gpgpu._library.loaded().gpgpuError())
    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return told[0]

SOURCE = "uniform float a; void main() { gl_FragColor = vec4(a); }"
"""


def test_dropped_textures_and_kernels_give_their_memory_back():
    # 10,000 dropped 64 x 64 float RGBA textures once kept 644 MiB, and 2,000 dropped kernels
    # 222 MiB, until close(). The loops run after a warm-up, so that the pools the driver and the
    # allocator fill over the first thousand kernels (some 10 MiB, then no more) are not counted;
    # what stays must be a few MiB (2.5 measured, 8 on a loaded machine; the bound is 16). Without
    # a flush after the delete, llvmpipe kept each run kernel's code (100 KiB) until the next
    # transfer.
    output = expect_success(run_python(HELPERS + """
ctx = gpgpu.init(width=64, height=64)
block = np.ones((64, 64, 4), np.float32)
out = ctx.texture(width=64, height=64)

def textures(count):
    for _ in range(count):
        ctx.texture(block)

def kernels(count):
    for i in range(count):
        ctx.kernel(SOURCE).run(out, a=float(i))

textures(500)
kernels(1000)
gc.collect()
before = resident_mib()
textures(10000)
after_textures = resident_mib()
kernels(2000)
gc.collect()
after = resident_mib()
print(f"textures: {after_textures - before:+.1f} MiB, kernels: {after - after_textures:+.1f} MiB")
print("within:", after_textures - before < 16 and after - after_textures < 16)
print("last run:", out.download()[0, 0, 0])
ctx.close()
print("alive")
"""), "alive")
    assert "within: True\n" in output, output
    assert "last run: 1999.0\n" in output, output


def test_objects_dropped_on_another_thread_wait_for_their_contexts_next_call():
    # The last reference to textures, a kernel and a download under way goes on another thread:
    # nothing is released there (no GL call: the library would have refused it there with a
    # reason); the context's thread releases them at its next call, whichever, the results'
    # calls included (they once left the queue alone, and 16 dropped 1024 x 1024 textures stayed
    # through any number of sums); close() releases what is still queued.
    output = expect_success(run_python(HELPERS + """
NEXT_CALLS = ("texture", "download", "run", "sum", "min", "max", "histogram", "download_async",
              "done", "result", "finish", "close")
ctx = gpgpu.init(width=4, height=4)
for next_call in NEXT_CALLS:
    keep = ctx.texture(width=4, height=4)
    kernel = ctx.kernel(SOURCE)
    earlier = keep.download_async()  # begun before the drop, for done() and result()
    dropped = [ctx.texture(width=4, height=4) for _ in range(3)]
    names = [t.name for t in dropped]
    downloading = keep.download_async()
    holder = [dropped, kernel, downloading]
    del dropped, kernel, downloading
    told = on_thread(lambda: holder.clear())
    print(next_call, "- there:", told, "queued:", all(map(is_texture, names)),
          len(ctx._bringup.kernels))
    if next_call == "texture":
        ctx.texture(width=1, height=1).delete()
    elif next_call == "download":
        keep.download()
    elif next_call == "run":
        ctx.kernel(SOURCE).run(keep, a=1.0)
    elif next_call == "histogram":
        keep.histogram(4, (0.0, 1.0))
    elif next_call in ("sum", "min", "max", "download_async"):
        getattr(keep, next_call)()
    elif next_call in ("done", "result"):
        getattr(earlier, next_call)()
    elif next_call == "finish":
        ctx.finish()
    else:
        ctx.close()
        ctx = gpgpu.init(width=4, height=4)
        print("after close up again:", gpgpu.current() is ctx)
    print(next_call, "- released:", not any(map(is_texture, names)), len(ctx._bringup.kernels))
    keep.delete()
    del earlier
gc.collect()
ctx.close()
print("alive")
"""), "alive")
    calls = ("texture", "download", "run", "sum", "min", "max", "histogram", "download_async",
             "done", "result", "finish", "close")
    for call in calls:
        assert f"{call} - there: None queued: True 1\n" in output, output
        assert f"{call} - released: True 0\n" in output, output
    assert "after close up again: True\n" in output, output


def test_a_dropped_context_is_released_so_that_init_works_again():
    # A Context dropped once stayed up for good: gpgpu.init() refused every later call. Dropped
    # on its own thread it goes at once, with its textures; dropped where another thread had the
    # last reference it goes at the next init() of its thread; a texture kept alive keeps it up.
    output = expect_success(run_python(HELPERS + """
ctx = gpgpu.init(width=8, height=8)
texture = ctx.texture(width=8, height=8)
kernel = ctx.kernel(SOURCE)
del ctx, texture, kernel
print("here:", gpgpu.current(), gpgpu.init(width=2, height=2).width)
gc.collect()  # the Context of that init() was dropped too, at once

ctx = gpgpu.init(width=3, height=3)
held = [ctx, ctx.texture(width=3, height=3), ctx.kernel(SOURCE)]
del ctx
print("there:", on_thread(lambda: held.clear()))
ctx = gpgpu.init(width=5, height=5)
print("replaced:", ctx.width, gpgpu.current() is ctx)

texture = ctx.texture(width=5, height=5)
del ctx
gc.collect()
print("kept up by its texture:", gpgpu.current() is texture._context,
      texture.download().shape)
try:
    gpgpu.init(width=1, height=1)
except gpgpu.InitError as error:
    print("refused:", "a context is up already" in str(error))
del texture
print("last:", gpgpu.init(width=6, height=6).width)
print("alive")
"""), "alive")
    assert "here: None 2\n" in output, output
    assert "there: None\n" in output, output
    assert "replaced: 5 True\n" in output, output
    assert "kept up by its texture: True (5, 5, 4)\n" in output, output
    assert "refused: True\n" in output, output
    assert "last: 6\n" in output, output


def test_release_is_every_objects_verb_and_the_first_names_are_the_same_call():
    # release() on a context, a texture, a kernel and a download, as ModernGL names it; close()
    # and delete() do the same. A download's release() cancels it: 200 pending 16 MiB downloads
    # held but released give their memory back (kept unreleased, they would hold 3 GiB).
    output = expect_success(run_python(HELPERS + """
import pytest
for verb in ("release", "close"):
    ctx = gpgpu.init(width=4, height=4)
    for texture_verb in ("release", "delete"):
        t = ctx.texture(width=2, height=2)
        name = t.name
        getattr(t, texture_verb)()
        getattr(t, texture_verb)()  # once; later calls do nothing
        print(verb, texture_verb, "texture gone:", not is_texture(name), t.deleted)
    k = ctx.kernel(SOURCE)
    k.delete()
    with pytest.raises(gpgpu.GpgpuError, match="the kernel was released"):
        k.run(ctx.texture(width=1, height=1))
    on_thread(lambda: print(verb, "elsewhere:", pytest.raises(
        gpgpu.GpgpuError, getattr(ctx, verb)).value))
    kept = ctx.texture(width=1, height=1)
    getattr(ctx, verb)()
    print(verb, "context:", ctx.closed, gpgpu.current() is None, kept.deleted or ctx.closed)

ctx = gpgpu.init(width=4, height=4)
t = ctx.texture(width=1024, height=1024)
for _ in range(3):
    t.download_async().release()  # the spare buffer and the driver's own storage, made once
start = resident_mib()
held = []
while len(held) < 200 and resident_mib() - start < 64:
    held.append(t.download_async())
    held[-1].release()
print("downloads released:", len(held), resident_mib() - start < 16)
pending = held[0]
pending.release()  # once; later calls do nothing
print("after release:", pending.done(), repr(pending))
with pytest.raises(gpgpu.GpgpuError, match="result\\\\(\\\\): the download was released"):
    pending.result()
finished = t.download_async()
texels = finished.result()
finished.release()
with pytest.raises(gpgpu.GpgpuError, match="was released"):
    finished.result()
owned = t.download_async()
on_thread(lambda: print("refused:", pytest.raises(gpgpu.GpgpuError, owned.release).value))
print("owner's:", owned.result().shape)
ctx.release()
print("alive")
"""), "alive")
    for verb in ("release", "close"):
        for texture_verb in ("release", "delete"):
            assert f"{verb} {texture_verb} texture gone: True True" in output, output
        assert f"{verb} elsewhere: {verb}(): the context belongs to the thread that brought it " \
            "up" in output, output
        assert f"{verb} context: True True True" in output, output
    assert "downloads released: 200 True" in output, output
    assert "after release: True <gpgpu.AsyncDownload 1024 x 1024, released>" in output, output
    assert "refused: release(): the download belongs to the thread that brought its context " \
        "up" in output, output
    assert "owner's: (1024, 1024, 4)" in output, output
