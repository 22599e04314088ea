#!/usr/bin/env python3
"""python_bench.py: the gpgpu package beside ModernGL and beside bare ctypes calls of the library.

    python_bench.py [--rounds N] [--library PATH] [--package DIR] [--sized-init] [--compute-only]

Measured, side by side in one run, on the EGL way (DISPLAY is unset for every contender), each
figure at equal work on both sides:

- a 4 x 4 upload and download(out=) through the package against ModernGL's Texture.write and
  Texture.read_into, and against the bare ctypes call of the library's transfer function
  (gpgpuUpload / gpgpuDownload with its prototype bound and the pointer made beforehand);
- upload and download(out=) throughput at 64² to 2048² against the same, on textures of the same
  size and format;
- the same for one-channel float32 textures (GL_R32F, ModernGL's one-component "f4") at 256²,
  1024² and 2048²;
- the host-side cost of a kernel run: the same one-pass saxpy into a 1 x 1 output with the same
  bindings given each run, Kernel.run against ModernGL's framebuffer use, texture binds, uniform
  and VertexArray.render; each run timed on its own ("one at a time"), and bursts of 2000 runs
  timed as one;
- Jacobi sweeps of the 5-point Laplace stencil, 200 of them between two textures, ending with a
  download(out=) of the result (which waits for them), at 256² and 1024²; each side's result of
  the sweeps at 256² checked against numpy's before the clock starts; the package's sweeps both
  as a loop of Kernel.run() and as one Kernel.iterate(steps=200), each against ModernGL's loop;
- iterate(until=...) against iterate(steps=...) of the same count: the plate of
  examples/heat_converge.py until it settles (64², 1e-5, a test every 10 steps), and the 200
  Jacobi sweeps with a test every 10 that never holds;
- the host-side cost of a compute dispatch: the same kernel (a storage buffer read, one
  written, an r32f image stored, a float uniform) over the same 4 work groups of 64, with the
  same bindings given each dispatch, ComputeKernel.run against ModernGL's bind_to_storage_buffer,
  bind_to_image, uniform and ComputeShader.run, both without and with the glMemoryBarrier the
  next dispatch needs (ModernGL 5.7 has no call for it: ctypes's glMemoryBarrier, as its users
  place it; the package places its own); every burst's result read back and checked on both
  sides against numpy's; one at a time and in bursts of 2000 (--compute-only runs this alone);
- bring-up at 256² to 2048², each the first context of a fresh process, with the GL's libraries
  loaded inside the clock on both sides (libgpgpu brings libEGL, libGL and libGLEW; ModernGL
  opens libEGL and libGL as it makes its context): gpgpu.init(array) against a ModernGL
  standalone EGL context and a texture of the array; and
  gpgpu.init(input_texture=False) then ctx.texture(array) against the same (--sized-init gives
  init() the array's size instead, for a package without a context of no input texture).

The package and the bare calls run in one process (they share its context), ModernGL in another
(its context would take this thread's); the driver asks each for a burst of operations in turn,
alternating which goes first. A figure of one round is each contender's median operation; the
tables give the median over the rounds of the ratio, so each ratio compares two bursts run
moments apart. Bring-up alternates fresh processes the same way. --package DIR imports gpgpu
from DIR (an older tree's python/, say) instead of this tree's. Exits 0 when every measurement
ran (whether or not a target was met); targets print as met or MISSED.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIZES = (64, 256, 1024, 2048)
BRINGUP_SIZES = (256, 512, 1024, 2048)
JACOBI_SIZES = (256, 1024)
JACOBI_STEPS = 200
CONVERGE_SIDE, CONVERGE_TOLERANCE = 64, 1e-5  # examples/heat_converge.py's defaults
ONE_CHANNEL_SIZES = (256, 1024, 2048)

SAXPY_BODY = """
    gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
}
"""
GPGPU_SAXPY = """
uniform sampler2D x, y;
uniform float alpha;
void main() {
    vec2 at = gl_TexCoord[0].st;""" + SAXPY_BODY
MODERNGL_VERTEX = """
#version 330
in vec2 in_vert;
out vec2 at;
void main() { at = in_vert * 0.5 + 0.5; gl_Position = vec4(in_vert, 0.0, 1.0); }
"""
MODERNGL_SAXPY = """
#version 330
uniform sampler2D x, y;
uniform float alpha;
in vec2 at;
out vec4 colour;
void main() {
    colour = alpha * texture(x, at) + texture(y, at);
}
"""


JACOBI_BODY = """
    gl_FragColor = 0.25 * (texture2D(u, at + vec2(d.x, 0.0)) + texture2D(u, at - vec2(d.x, 0.0)) +
                           texture2D(u, at + vec2(0.0, d.y)) + texture2D(u, at - vec2(0.0, d.y)));
}
"""
GPGPU_JACOBI = """
uniform sampler2D u;
uniform vec2 d;
void main() {
    vec2 at = gl_TexCoord[0].st;""" + JACOBI_BODY
MODERNGL_JACOBI = """
#version 330
uniform sampler2D u;
uniform vec2 d;
in vec2 at;
out vec4 colour;
void main() {""" + JACOBI_BODY.replace("gl_FragColor", "colour").replace("texture2D", "texture")


# y = a * x + y over 256 floats, and each y stored in a 16 x 16 r32f image as well: a dispatch
# that reads one storage buffer and writes another and an image. ModernGL binds by binding point.
COMPUTE_BODY = """
layout(local_size_x = 64) in;
layout(std430{0}) readonly buffer Source {{ float x[]; }};
layout(std430{1}) buffer Target {{ float y[]; }};
layout(r32f{2}) uniform writeonly image2D picture;
uniform float a;
void main() {{
    uint i = gl_GlobalInvocationID.x;
    float value = a * x[i] + y[i];
    y[i] = value;
    imageStore(picture, ivec2(i % 16u, i / 16u), vec4(value));
}}
"""
GPGPU_COMPUTE = "#version 430\n" + COMPUTE_BODY.format("", "", "")
MODERNGL_COMPUTE = "#version 430\n" + COMPUTE_BODY.format(", binding = 0", ", binding = 1",
                                                          ", binding = 0")
COMPUTE_GROUPS = (4, 1, 1)
COMPUTE_ALPHA = 2.5
# Small integers, so that every sum of the bursts is exact in float32 on both sides.
COMPUTE_X = np.arange(256, dtype=np.float32) % 7 - 3
COMPUTE_Y = np.arange(256, dtype=np.float32) % 5


def check_compute(who, dispatches, y, picture):
    """A burst's result, as read back, against numpy's: dispatches times y += a * x, exactly;
    the image holds the last y."""
    expected = COMPUTE_Y + np.float32(dispatches * COMPUTE_ALPHA) * COMPUTE_X
    if not (np.array_equal(y, expected) and np.array_equal(picture.ravel(), expected)):
        raise SystemExit(f"python_bench.py: {who}'s {dispatches} dispatches differ from numpy's "
                         f"by up to {float(np.abs(y - expected).max())} in the buffer, "
                         f"{float(np.abs(picture.ravel() - expected).max())} in the image")


def burst(operation, count):
    """Median nanoseconds of count timed calls, after one untimed call."""
    clock = time.perf_counter_ns
    operation()
    times = []
    for _ in range(count):
        start = clock()
        operation()
        times.append(clock() - start)
    return statistics.median(times)


def together(operation, count):
    """Nanoseconds a call of count calls timed as one, after one untimed call."""
    clock = time.perf_counter_ns
    operation()
    start = clock()
    for _ in range(count):
        operation()
    return (clock() - start) / count


def operations_per_burst(side):
    return max(8, min(400, int(4e7 / (16 * side * side))))


def check_jacobi(who, start, result):
    """The timed sweeps of the smallest grid, as read back, against numpy's from the same start,
    with the edges clamped as both sides' textures clamp them; the sums in the shader's order."""
    expected = start
    for _ in range(JACOBI_STEPS):
        padded = np.pad(expected, ((1, 1), (1, 1), (0, 0)), mode="edge")
        expected = np.float32(0.25) * (padded[1:-1, 2:] + padded[1:-1, :-2] + padded[2:, 1:-1] +
                                       padded[:-2, 1:-1])
    error = float(np.abs(result - expected).max())
    if not error <= 1e-5:
        raise SystemExit(f"python_bench.py: {who}'s {JACOBI_STEPS} Jacobi sweeps differ from "
                         f"numpy's by up to {error}")


# The contenders, each in a process of its own, answering one JSON request a line.

class GpgpuServer:
    def __init__(self, library, package):
        sys.path.insert(0, package)
        import ctypes
        import gpgpu
        # GPGPU_BENCH_GL_STATE=careful measures the package on a context that puts the GL's state
        # back after every call, as a host that makes GL calls of its own has it.
        self.ctx = gpgpu.init(width=4, height=4, library=library,
                              gl_state=os.environ.get("GPGPU_BENCH_GL_STATE", "owned"))
        # The bare calls: the library the package loaded, its prototypes bound here.
        self.library = ctypes.CDLL(gpgpu.load())
        u, i, p = ctypes.c_uint, ctypes.c_int, ctypes.c_void_p
        for function in ("gpgpuUpload", "gpgpuDownload"):
            getattr(self.library, function).argtypes = (u, i, i, i, i, p, ctypes.c_size_t)
        self.library.gpgpuRun.argtypes = (p, p, i)
        self.ctypes = ctypes
        rng = np.random.default_rng(1)
        self.textures, self.arrays, self.buffers = {}, {}, {}
        for side in (4,) + SIZES:
            self.arrays[side] = rng.random((side, side, 4), dtype=np.float32)
            self.buffers[side] = np.empty((side, side, 4), np.float32)
            self.textures[side] = self.ctx.texture(self.arrays[side])
            assert self.textures[side].download().tobytes() == self.arrays[side].tobytes()
        self.scalars = {}  # one-channel textures, arrays and buffers
        for side in ONE_CHANNEL_SIZES:
            array = rng.random((side, side), dtype=np.float32)
            self.scalars[side] = (self.ctx.texture(array), array, np.empty_like(array))
            assert self.scalars[side][0].download().tobytes() == array.tobytes()
        one = self.ctx.texture(width=1, height=1)
        self.kernel = self.ctx.kernel(GPGPU_SAXPY)
        self.x, self.y, self.out = (self.ctx.texture(np.ones((1, 1, 4), np.float32)),
                                    self.ctx.texture(np.ones((1, 1, 4), np.float32)), one)
        self.kernel.run(self.out, x=self.x, y=self.y, alpha=2.5)
        assert self.out.download()[0, 0, 0] == 3.5
        self.jacobi = self.ctx.kernel(GPGPU_JACOBI)
        self.grids = {}
        for side in JACOBI_SIZES:
            start = rng.random((side, side, 4), dtype=np.float32)
            self.grids[side] = (self.ctx.texture(start), self.ctx.texture(width=side, height=side),
                                np.empty_like(start))
        side = JACOBI_SIZES[0]
        self.iterates = hasattr(self.jacobi, "iterate")  # a package older than iterate() has not
        for name in ("jacobi", "jacobi_iterate") if self.iterates else ("jacobi",):
            start = self.grids[side][0].download()
            self.operation(name, side)()
            check_jacobi("gpgpu", start, self.grids[side][2])
        self.computes = hasattr(self.ctx, "compute")  # a package older than compute() has not
        if self.computes:
            self.compute = self.ctx.compute(GPGPU_COMPUTE)
            self.compute_x, self.compute_y = (self.ctx.buffer(COMPUTE_X),
                                              self.ctx.buffer(COMPUTE_Y))
            self.picture = self.ctx.texture(width=16, height=16, channels=1)
            self.library.gpgpuDispatch.argtypes = (p, u, u, u)
            for name in ("dispatch", "bare_dispatch"):
                self.operation(name, 0)()
                self.check(name, 1)
        if self.iterates:
            # The plate of examples/heat_converge.py, and the steps it takes to settle.
            sys.path.insert(0, os.path.join(ROOT, "examples"))
            from heat import initial_field
            from heat_converge import EVERY, STEP
            field = np.zeros((CONVERGE_SIDE, CONVERGE_SIDE, 4), np.float32)
            field[..., 0] = initial_field(CONVERGE_SIDE, CONVERGE_SIDE)
            self.plate = field
            self.converge = self.ctx.kernel(STEP)
            self.converge.set(size=(float(CONVERGE_SIDE), float(CONVERGE_SIDE)))
            self.converge_every = EVERY
            self.converge_textures = (self.ctx.texture(field), self.ctx.texture(field))
            self.converge_steps = self.operation("converge", CONVERGE_SIDE)()

    def operation(self, name, side):
        if name == "run":
            kernel, out, x, y = self.kernel, self.out, self.x, self.y
            return lambda: kernel.run(out, x=x, y=y, alpha=2.5)
        if name == "dispatch":
            kernel, x, y, picture = self.compute, self.compute_x, self.compute_y, self.picture
            y.upload(COMPUTE_Y)
            groups, alpha = COMPUTE_GROUPS, COMPUTE_ALPHA
            return lambda: kernel.run(groups, Source=x, Target=y, picture=picture, a=alpha)
        if name == "bare_dispatch":
            # The library's dispatch alone: bindings already set.
            self.compute.set(Source=self.compute_x, Target=self.compute_y, picture=self.picture,
                             a=COMPUTE_ALPHA)
            self.compute_y.upload(COMPUTE_Y)
            dispatch, handle = self.library.gpgpuDispatch, self.compute._handle
            return lambda: dispatch(handle, *COMPUTE_GROUPS)
        if name == "bare_run":
            # The library's run alone: bindings already set, the output's name in a GLuint.
            run, handle = self.library.gpgpuRun, self.kernel._handle
            outputs = self.ctypes.byref(self.ctypes.c_uint(self.out.name))
            return lambda: run(handle, outputs, 1)
        if name == "jacobi":
            a, b, out = self.grids[side]
            kernel, step = self.jacobi, (1.0 / side, 1.0 / side)
            kernel.set(d=step)

            def sweeps():
                for _ in range(JACOBI_STEPS // 2):
                    kernel.run(b, u=a)
                    kernel.run(a, u=b)
                a.download(out=out)
            return sweeps
        if name in ("jacobi_iterate", "jacobi_until"):
            a, b, out = self.grids[side]
            kernel = self.jacobi
            kernel.set(d=(1.0 / side, 1.0 / side))
            # A tolerance that never holds: the same 200 sweeps, with a test every 10.
            more = {"steps": JACOBI_STEPS} if name == "jacobi_iterate" else \
                {"until": -1.0, "every": 10, "most": JACOBI_STEPS}

            def iterated():
                result, _ = kernel.iterate(a, b, through="u", **more)
                result.download(out=out)
            return iterated
        if name in ("converge", "converge_fixed"):
            a, b = self.converge_textures
            kernel, plate, out = self.converge, self.plate, np.empty_like(self.plate)
            more = {"until": CONVERGE_TOLERANCE, "every": self.converge_every} \
                if name == "converge" else {"steps": self.converge_steps}

            def settle():
                a.upload(plate)
                result, steps = kernel.iterate(a, b, through="field", **more)
                result.download(out=out)
                return steps
            return settle
        if name in ("upload_r", "download_r"):
            texture, array, buffer = self.scalars[side]
            if name == "upload_r":
                return lambda: texture.upload(array)
            return lambda: texture.download(out=buffer)
        texture, array, buffer = self.textures[side], self.arrays[side], self.buffers[side]
        name_gl, count = texture.name, array.size
        if name == "upload":
            return lambda: texture.upload(array)
        if name == "download_out":
            return lambda: texture.download(out=buffer)
        if name == "download_new":
            return lambda: texture.download()
        # The bare calls: prototypes bound (argtypes), addresses taken beforehand.
        source, target = array.ctypes.data, buffer.ctypes.data
        if name == "bare_upload":
            upload = self.library.gpgpuUpload
            return lambda: upload(name_gl, 0, 0, side, side, source, count)
        if name == "bare_download":
            download = self.library.gpgpuDownload
            return lambda: download(name_gl, 0, 0, side, side, target, count)
        raise KeyError(name)

    def finish(self):
        self.out.download()  # waits for the queued runs

    def check(self, name, calls):
        """The result of calls of a timed operation, where it has one to check."""
        if name in ("dispatch", "bare_dispatch"):
            check_compute("gpgpu", calls, self.compute_y.download(), self.picture.download())


class ModernglServer:
    def __init__(self):
        import moderngl
        self.moderngl = moderngl
        self.ctx = moderngl.create_standalone_context(backend="egl", require=330)
        rng = np.random.default_rng(1)
        self.textures, self.arrays, self.buffers = {}, {}, {}
        for side in (4,) + SIZES:
            self.arrays[side] = rng.random((side, side, 4), dtype=np.float32)
            self.buffers[side] = np.empty((side, side, 4), np.float32)
            self.textures[side] = self.ctx.texture((side, side), 4, self.arrays[side].tobytes(),
                                                   dtype="f4")
            self.textures[side].read_into(self.buffers[side])
            assert self.buffers[side].tobytes() == self.arrays[side].tobytes()
        self.scalars = {}
        for side in ONE_CHANNEL_SIZES:
            array = rng.random((side, side), dtype=np.float32)
            texture = self.ctx.texture((side, side), 1, array.tobytes(), dtype="f4")
            buffer = np.empty_like(array)
            texture.read_into(buffer)
            assert buffer.tobytes() == array.tobytes()
            self.scalars[side] = (texture, array, buffer)
        self.program = self.ctx.program(vertex_shader=MODERNGL_VERTEX,
                                        fragment_shader=MODERNGL_SAXPY)
        quad = np.array([-1, -1, 1, -1, -1, 1, 1, 1], np.float32)
        self.vao = self.ctx.vertex_array(self.program, [(self.ctx.buffer(quad), "2f", "in_vert")])
        ones = np.ones((1, 1, 4), np.float32).tobytes()
        self.x = self.ctx.texture((1, 1), 4, ones, dtype="f4")
        self.y = self.ctx.texture((1, 1), 4, ones, dtype="f4")
        for texture in (self.x, self.y):
            texture.filter = (moderngl.NEAREST, moderngl.NEAREST)
        self.out = self.ctx.texture((1, 1), 4, dtype="f4")
        self.fbo = self.ctx.framebuffer([self.out])
        self.program["x"].value, self.program["y"].value = 0, 1
        self.operation("run", 1)()
        result = np.frombuffer(self.out.read(), np.float32)
        assert result[0] == 3.5, result
        self.jacobi = self.ctx.program(vertex_shader=MODERNGL_VERTEX,
                                       fragment_shader=MODERNGL_JACOBI)
        self.jacobi_vao = self.ctx.vertex_array(self.jacobi,
                                                [(self.ctx.buffer(quad), "2f", "in_vert")])
        self.jacobi["u"].value = 0
        self.grids = {}
        for side in JACOBI_SIZES:
            start = rng.random((side, side, 4), dtype=np.float32)
            a = self.ctx.texture((side, side), 4, start, dtype="f4")
            b = self.ctx.texture((side, side), 4, dtype="f4")
            for texture in (a, b):
                texture.filter = (moderngl.NEAREST, moderngl.NEAREST)
                texture.repeat_x = texture.repeat_y = False
            self.grids[side] = (a, b, self.ctx.framebuffer([a]), self.ctx.framebuffer([b]),
                                np.empty_like(start))
        side = JACOBI_SIZES[0]
        start = np.empty_like(self.grids[side][4])
        self.grids[side][0].read_into(start)
        self.operation("jacobi", side)()
        check_jacobi("ModernGL", start, self.grids[side][4])
        self.compute = self.ctx.compute_shader(MODERNGL_COMPUTE)
        self.compute_x, self.compute_y = (self.ctx.buffer(COMPUTE_X), self.ctx.buffer(COMPUTE_Y))
        self.picture = self.ctx.texture((16, 16), 1, dtype="f4")
        self.compute["picture"].value = 0
        # ModernGL 5.7 has no call for a memory barrier: its users place one through the GL.
        import ctypes
        gl = ctypes.CDLL("libOpenGL.so.0")
        self.glMemoryBarrier = gl.glMemoryBarrier
        self.glMemoryBarrier.argtypes = (ctypes.c_uint,)
        self.glMemoryBarrier.restype = None
        for name in ("dispatch", "dispatch_barrier"):
            self.operation(name, 0)()
            self.check(name, 1)

    def operation(self, name, side):
        if name in ("dispatch", "dispatch_barrier"):
            shader, x, y, picture = self.compute, self.compute_x, self.compute_y, self.picture
            y.write(COMPUTE_Y)
            alpha = shader["a"]
            gx, gy, gz = COMPUTE_GROUPS
            if name == "dispatch":
                def dispatch():
                    x.bind_to_storage_buffer(0)
                    y.bind_to_storage_buffer(1)
                    picture.bind_to_image(0, read=False, write=True)
                    alpha.value = COMPUTE_ALPHA
                    shader.run(gx, gy, gz)
                return dispatch
            # What the next dispatch needs of this one's writes: the buffer's and the image's.
            barrier, bits = self.glMemoryBarrier, GL_SHADER_STORAGE_BARRIER_BIT | \
                GL_SHADER_IMAGE_ACCESS_BARRIER_BIT

            def dispatch_barrier():
                x.bind_to_storage_buffer(0)
                y.bind_to_storage_buffer(1)
                picture.bind_to_image(0, read=False, write=True)
                alpha.value = COMPUTE_ALPHA
                shader.run(gx, gy, gz)
                barrier(bits)
            return dispatch_barrier
        if name == "jacobi":
            a, b, into_a, into_b, out = self.grids[side]
            vao, strip = self.jacobi_vao, self.moderngl.TRIANGLE_STRIP
            self.jacobi["d"].value = (1.0 / side, 1.0 / side)

            def sweeps():
                for _ in range(JACOBI_STEPS // 2):
                    into_b.use()
                    a.use(0)
                    vao.render(strip)
                    into_a.use()
                    b.use(0)
                    vao.render(strip)
                a.read_into(out)
            return sweeps
        if name == "run":
            fbo, x, y, program, vao = self.fbo, self.x, self.y, self.program, self.vao
            strip = self.moderngl.TRIANGLE_STRIP
            alpha = program["alpha"]

            def run():
                fbo.use()
                x.use(0)
                y.use(1)
                alpha.value = 2.5
                vao.render(strip)
            return run
        if name in ("upload_r", "download_r"):
            texture, array, buffer = self.scalars[side]
            if name == "upload_r":
                return lambda: texture.write(array)
            return lambda: texture.read_into(buffer)
        texture, array, buffer = self.textures[side], self.arrays[side], self.buffers[side]
        if name == "upload":
            return lambda: texture.write(array)
        if name == "download_out":
            return lambda: texture.read_into(buffer)
        raise KeyError(name)

    def finish(self):
        self.ctx.finish()

    def check(self, name, calls):
        if name in ("dispatch", "dispatch_barrier"):
            # What the host reads after the last dispatch needs its barrier too.
            self.glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT)
            y = np.frombuffer(self.compute_y.read(), np.float32)
            picture = np.frombuffer(self.picture.read(), np.float32).reshape(16, 16)
            check_compute("ModernGL", calls, y, picture)


GL_SHADER_STORAGE_BARRIER_BIT = 0x2000
GL_SHADER_IMAGE_ACCESS_BARRIER_BIT = 0x20
GL_BUFFER_UPDATE_BARRIER_BIT = 0x200
GL_TEXTURE_UPDATE_BARRIER_BIT = 0x100


def serve(kind, library, package):
    server = GpgpuServer(library, package) if kind == "gpgpu" else ModernglServer()
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        result = {}
        time_it = together if request.get("together") else burst
        for name in request["operations"]:
            if name in ("iterates", "computes"):  # whether the package has iterate(), compute()
                result[name] = getattr(server, name, False)
                continue
            operation = server.operation(name, request["side"])
            server.finish()
            result[name] = time_it(operation, request["count"])
            server.finish()
            # Each timed call of the operation and the one before them, checked where it has a
            # result of its own.
            server.check(name, request["count"] + 1)
        print(json.dumps(result), flush=True)


def bring_up(kind, side, library, package, sized_init):
    """One bring-up, the first context of this process; prints its milliseconds. kind: gpgpu
    (init(array)), gpgpu_then (init(input_texture=False), then ctx.texture(array)) or moderngl (a
    context and a texture of the array, the same work)."""
    array = np.random.default_rng(2).random((side, side, 4), dtype=np.float32)
    if kind.startswith("gpgpu"):
        sys.path.insert(0, package)
        import gpgpu
        size = {"width": side, "height": side} if sized_init else {"input_texture": False}
        start = time.perf_counter()
        # Inside the clock, as ModernGL loads libEGL and libGL in create_standalone_context():
        # loading libgpgpu loads them, and libGLEW, with it.
        gpgpu.load(library)
        if kind == "gpgpu":
            ctx = gpgpu.init(array)
        else:
            ctx = gpgpu.init(**size)
            ctx.texture(array)
        seconds = time.perf_counter() - start
        ctx.close()
    else:
        import moderngl
        start = time.perf_counter()
        ctx = moderngl.create_standalone_context(backend="egl")
        texture = ctx.texture((side, side), 4, array, dtype="f4")
        seconds = time.perf_counter() - start
        texture.release()
        ctx.release()
    print(seconds * 1e3)


# The driver.

class Contender:
    def __init__(self, kind, library, package, label=None, **environment_set):
        self.label = label
        environment = dict(os.environ, **environment_set)
        environment.pop("DISPLAY", None)
        environment["GPGPU_CONTEXT"] = "egl"
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", kind, "--package", package] +
            (["--library", library] if library else []),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)
        self.ask_line()

    def ask_line(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"python_bench.py: a contender ended (status {self.process.wait()})")
        return json.loads(line)

    def ask(self, operations, side, count, together=False):
        self.process.stdin.write(json.dumps({"operations": operations, "side": side,
                                             "count": count, "together": together}) + "\n")
        self.process.stdin.flush()
        return self.ask_line()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def rounds_of(rounds, requests):
    """Runs each round's requests in turn, alternating their order; returns a list of the
    answers, merged, per round."""
    answers = []
    for index in range(rounds):
        order = requests if index % 2 == 0 else list(reversed(requests))
        merged = {}
        for contender, operations, side, count, *together in order:
            for name, value in contender.ask(operations, side, count, *together).items():
                merged[(contender.label, name)] = value
        answers.append(merged)
    return answers


def verdict(met):
    return "met" if met else "MISSED"


def compute_dispatches(library, package, rounds):
    """The compute dispatch's table; returns the targets missed (none for a package without
    compute kernels, which prints that it has none).

    On contenders of their own, started with LP_NUM_THREADS=0: llvmpipe then runs a dispatch's
    invocations on the calling thread, where otherwise it wakes its thread pool for them and waits,
    some 50 µs on a loaded machine that would drown the host's cost being measured, on both
    sides alike."""
    median = statistics.median
    gpgpu_side = Contender("gpgpu", library, package, "gpgpu", LP_NUM_THREADS="0")
    moderngl_side = Contender("moderngl", library, package, "moderngl", LP_NUM_THREADS="0")
    if not gpgpu_side.ask(["computes"], 0, 0)["computes"]:
        print("\nCompute dispatch: the package has no compute kernels")
        return 0
    print(f"\nCompute dispatch, {COMPUTE_GROUPS} groups of 64, the same bindings each dispatch, "
          f"every burst's result checked, LP_NUM_THREADS=0 (µs a dispatch, host side)")
    print("| timed | gpgpu ComputeKernel.run | bare gpgpuDispatch call | ModernGL binds + run | "
          "ModernGL binds + run + glMemoryBarrier | gpgpu / ModernGL (time) | "
          "gpgpu / ModernGL with barrier (time) | target |")
    print("|---|---|---|---|---|---|---|---|")
    missed = 0
    for together, label in ((False, "one at a time"), (True, "bursts of 2000")):
        answers = rounds_of(rounds, [
            (gpgpu_side, ["dispatch", "bare_dispatch"], 0, 2000, together),
            (moderngl_side, ["dispatch", "dispatch_barrier"], 0, 2000, together)])
        ours = median(a[("gpgpu", "dispatch")] for a in answers) / 1e3
        raw = median(a[("gpgpu", "bare_dispatch")] for a in answers) / 1e3
        theirs = median(a[("moderngl", "dispatch")] for a in answers) / 1e3
        fenced = median(a[("moderngl", "dispatch_barrier")] for a in answers) / 1e3
        ratio = median(a[("gpgpu", "dispatch")] / a[("moderngl", "dispatch")] for a in answers)
        to_fenced = median(a[("gpgpu", "dispatch")] / a[("moderngl", "dispatch_barrier")]
                           for a in answers)
        # The target is the plain run's, the stricter: ModernGL's users who leave the barrier
        # out read stale data on a GL that reorders, which llvmpipe does not.
        missed += ratio > 1.0
        print(f"| {label} | {ours:.2f} | {raw:.2f} | {theirs:.2f} | {fenced:.2f} | {ratio:.3f} | "
              f"{to_fenced:.3f} | ≤ 1: {verdict(ratio <= 1.0)} |")
    gpgpu_side.close()
    moderngl_side.close()
    return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve")
    parser.add_argument("--bringup", nargs=2)
    parser.add_argument("--library")
    parser.add_argument("--package", default=os.path.join(ROOT, "python"))
    parser.add_argument("--sized-init", action="store_true")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--compute-only", action="store_true")
    options = parser.parse_args()
    options.package = os.path.abspath(options.package)
    if options.serve:
        return serve(options.serve, options.library, options.package)
    if options.bringup:
        return bring_up(options.bringup[0], int(options.bringup[1]), options.library,
                        options.package, options.sized_init)

    try:
        import moderngl  # noqa: F401
    except ImportError:
        print("python_bench.py: ModernGL is missing (python3-moderngl); bash scripts/bench.sh "
              "installs it", file=sys.stderr)
        return 1
    rounds = options.rounds
    failed_targets = 0
    median = statistics.median

    cores = sorted(os.sched_getaffinity(0))
    print(f"python_bench.py: {rounds} rounds; times are medians of single operations, ratios "
          f"medians over the rounds; package {options.package}; on {len(cores)} cores "
          f"({','.join(map(str, cores))}); load average at the start "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if options.compute_only:
        failed_targets += compute_dispatches(options.library, options.package, rounds)
        print(f"\nload average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
        print(f"\n{failed_targets} target(s) missed" if failed_targets else "\nEvery target met")
        return 0
    gpgpu_side = Contender("gpgpu", options.library, options.package, "gpgpu")
    moderngl_side = Contender("moderngl", options.library, options.package, "moderngl")
    # Small transfers: the package against ModernGL, and its cost over the bare call.
    answers = rounds_of(rounds, [(gpgpu_side, ["upload", "bare_upload", "download_out",
                                               "download_new", "bare_download"], 4, 2000),
                                 (moderngl_side, ["upload", "download_out"], 4, 2000)])
    print("\n4 x 4 transfers (µs a call)")
    print("| operation | gpgpu package | ModernGL | gpgpu / ModernGL (time) | bare ctypes call | "
          "package / bare | target |")
    print("|---|---|---|---|---|---|---|")
    for name, bare, theirs in (("upload", "bare_upload", "upload"),
                               ("download_out", "bare_download", "download_out"),
                               ("download_new", "bare_download", None)):
        ours = median(a[("gpgpu", name)] for a in answers) / 1e3
        raw = median(a[("gpgpu", bare)] for a in answers) / 1e3
        to_bare = median(a[("gpgpu", name)] / a[("gpgpu", bare)] for a in answers)
        other = ratio = target = ""
        if theirs:
            other = f"{median(a[('moderngl', theirs)] for a in answers) / 1e3:.2f}"
            value = median(a[("gpgpu", name)] / a[("moderngl", theirs)] for a in answers)
            ratio = f"{value:.3f}"
            target = f"≤ 1: {verdict(value <= 1.0)}"
            failed_targets += value > 1.0
        print(f"| {name} | {ours:.2f} | {other} | {ratio} | {raw:.2f} | {to_bare:.2f} | "
              f"{target} |")

    # Throughput against ModernGL and the bare calls.
    print("\nThroughput: gpgpu / ModernGL (and / bare ctypes call), ratio of rates")
    print("| operation | texels | gpgpu GB/s | ModernGL GB/s | bare GB/s | gpgpu / ModernGL | "
          "gpgpu / bare | target |")
    print("|---|---|---|---|---|---|---|---|")
    for name, bare in (("upload", "bare_upload"), ("download_out", "bare_download")):
        for side in SIZES:
            count = operations_per_burst(side)
            answers = rounds_of(rounds, [(gpgpu_side, [name, bare], side, count),
                                         (moderngl_side, [name], side, count)])
            size = 16 * side * side
            ours = size / median(a[("gpgpu", name)] for a in answers)
            theirs = size / median(a[("moderngl", name)] for a in answers)
            raw = size / median(a[("gpgpu", bare)] for a in answers)
            ratio = median(a[("moderngl", name)] / a[("gpgpu", name)] for a in answers)
            to_bare = median(a[("gpgpu", bare)] / a[("gpgpu", name)] for a in answers)
            failed_targets += ratio < 1.0
            print(f"| {name} | {side}² | {ours:.2f} | {theirs:.2f} | {raw:.2f} | {ratio:.3f} | "
                  f"{to_bare:.3f} | ≥ 1: {verdict(ratio >= 1.0)} |")

    # One-channel float32 textures against ModernGL's one-component f4 ones.
    print("\nOne-channel float32 throughput: gpgpu (GL_R32F) / ModernGL (1 x f4), ratio of rates")
    print("| operation | texels | gpgpu GB/s | ModernGL GB/s | gpgpu / ModernGL | target |")
    print("|---|---|---|---|---|---|")
    for name in ("upload_r", "download_r"):
        for side in ONE_CHANNEL_SIZES:
            count = operations_per_burst(side) * 4
            answers = rounds_of(rounds, [(gpgpu_side, [name], side, count),
                                         (moderngl_side, [name], side, count)])
            size = 4 * side * side
            ours = size / median(a[("gpgpu", name)] for a in answers)
            theirs = size / median(a[("moderngl", name)] for a in answers)
            ratio = median(a[("moderngl", name)] / a[("gpgpu", name)] for a in answers)
            failed_targets += ratio < 0.95
            print(f"| {name} | {side}² | {ours:.2f} | {theirs:.2f} | {ratio:.3f} | "
                  f"≥ 0.95: {verdict(ratio >= 0.95)} |")

    # A kernel run's host-side cost, one at a time and in bursts.
    print("\nKernel run, 1 x 1 output, the same bindings each run (µs a run, host side)")
    print("| timed | gpgpu Kernel.run | bare gpgpuRun call | ModernGL use + render | "
          "gpgpu / ModernGL (time) | target |")
    print("|---|---|---|---|---|---|")
    for together, label in ((False, "one at a time"), (True, "bursts of 2000")):
        answers = rounds_of(rounds, [(gpgpu_side, ["run", "bare_run"], 1, 2000, together),
                                     (moderngl_side, ["run"], 1, 2000, together)])
        ours = median(a[("gpgpu", "run")] for a in answers) / 1e3
        raw = median(a[("gpgpu", "bare_run")] for a in answers) / 1e3
        theirs = median(a[("moderngl", "run")] for a in answers) / 1e3
        ratio = median(a[("gpgpu", "run")] / a[("moderngl", "run")] for a in answers)
        failed_targets += ratio > 1.0
        print(f"| {label} | {ours:.2f} | {raw:.2f} | {theirs:.2f} | {ratio:.3f} | "
              f"≤ 1: {verdict(ratio <= 1.0)} |")

    failed_targets += compute_dispatches(options.library, options.package, rounds)

    # Jacobi sweeps, ending with the result read back.
    print(f"\nJacobi, 5-point stencil, {JACOBI_STEPS} sweeps and a download(out=) (ms)")
    print("| grid | gpgpu | ModernGL | gpgpu / ModernGL (time) | target |")
    print("|---|---|---|---|---|")
    for side in JACOBI_SIZES:
        answers = rounds_of(rounds, [(gpgpu_side, ["jacobi"], side, 3),
                                     (moderngl_side, ["jacobi"], side, 3)])
        ours = median(a[("gpgpu", "jacobi")] for a in answers) / 1e6
        theirs = median(a[("moderngl", "jacobi")] for a in answers) / 1e6
        ratio = median(a[("gpgpu", "jacobi")] / a[("moderngl", "jacobi")] for a in answers)
        failed_targets += ratio > 1.0
        print(f"| {side}² | {ours:.2f} | {theirs:.2f} | {ratio:.3f} | "
              f"≤ 1: {verdict(ratio <= 1.0)} |")
    if gpgpu_side.ask(["iterates"], 0, 0)["iterates"]:
        print(f"\nJacobi, {JACOBI_STEPS} sweeps in one Kernel.iterate() and a download(out=) (ms)")
        print("| grid | gpgpu iterate | ModernGL loop | gpgpu / ModernGL (time) | target |")
        print("|---|---|---|---|---|")
        for side in JACOBI_SIZES:
            answers = rounds_of(rounds, [(gpgpu_side, ["jacobi_iterate"], side, 3),
                                         (moderngl_side, ["jacobi"], side, 3)])
            ours = median(a[("gpgpu", "jacobi_iterate")] for a in answers) / 1e6
            theirs = median(a[("moderngl", "jacobi")] for a in answers) / 1e6
            ratio = median(a[("gpgpu", "jacobi_iterate")] / a[("moderngl", "jacobi")]
                           for a in answers)
            failed_targets += ratio > 0.8
            print(f"| {side}² | {ours:.2f} | {theirs:.2f} | {ratio:.3f} | "
                  f"≤ 0.8: {verdict(ratio <= 0.8)} |")
        print("\nKernel.iterate(until=...) against iterate(steps=...) of the same count (ms)")
        print("| work | until | fixed steps | until / fixed (time) | target |")
        print("|---|---|---|---|---|")
        rows = [(f"heat_converge {CONVERGE_SIDE}², {CONVERGE_TOLERANCE:g}", "converge",
                 "converge_fixed", CONVERGE_SIDE)] + \
            [(f"Jacobi {side}², {JACOBI_STEPS} sweeps", "jacobi_until", "jacobi_iterate", side)
             for side in JACOBI_SIZES]
        for label, until, fixed, side in rows:
            answers = rounds_of(rounds, [(gpgpu_side, [until, fixed], side, 3)])
            ours = median(a[("gpgpu", until)] for a in answers) / 1e6
            theirs = median(a[("gpgpu", fixed)] for a in answers) / 1e6
            ratio = median(a[("gpgpu", until)] / a[("gpgpu", fixed)] for a in answers)
            failed_targets += ratio > 1.1
            print(f"| {label} | {ours:.2f} | {theirs:.2f} | {ratio:.3f} | "
                  f"≤ 1.10: {verdict(ratio <= 1.1)} |")
    gpgpu_side.close()
    moderngl_side.close()

    # Bring-up, each the first context of a fresh process.
    environment = dict(os.environ, GPGPU_CONTEXT="egl")
    environment.pop("DISPLAY", None)

    def bring_up_ms(kind, side):
        command = [sys.executable, os.path.abspath(__file__), "--bringup", kind, str(side),
                   "--package", options.package] + (["--sized-init"] if options.sized_init else [])
        if options.library:
            command += ["--library", options.library]
        return float(subprocess.run(command, env=environment, check=True, capture_output=True,
                                    text=True).stdout)

    print("\nBring-up: the first context of a fresh process and a texture of the array (ms)")
    print("| domain | gpgpu | how | ModernGL context + texture | gpgpu / ModernGL (time) | "
          "target |")
    print("|---|---|---|---|---|---|")
    init_then = "init(width=, height=), texture(array)" if options.sized_init else \
        "init(input_texture=False), texture(array)"
    for kind, how in (("gpgpu", "init(array)"), ("gpgpu_then", init_then)):
        for side in BRINGUP_SIZES:
            ours, theirs, ratios = [], [], []
            for index in range(rounds):
                pair = (kind, "moderngl") if index % 2 == 0 else ("moderngl", kind)
                times = {who: bring_up_ms(who, side) for who in pair}
                ours.append(times[kind])
                theirs.append(times["moderngl"])
                ratios.append(times[kind] / times["moderngl"])
            ratio = median(ratios)
            failed_targets += ratio > 1.0
            print(f"| {side}² | {median(ours):.1f} | {how} | {median(theirs):.1f} | "
                  f"{ratio:.3f} | ≤ 1: {verdict(ratio <= 1.0)} |")
    print(f"\nload average at the end {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"\n{failed_targets} target(s) missed" if failed_targets else "\nEvery target met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
