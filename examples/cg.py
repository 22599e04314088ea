#!/usr/bin/env python3
"""cg.py: the conjugate-gradient method on the GPU, from elementwise kernels and fused reductions.

Solves the Poisson problem -laplace(u) = f on a width x height grid with u = 0 around it (the
five-point stencil, h = 1), by conjugate gradients, with nothing on the GPU but kernels of one line
(ctx.elementwise) and dot products whose products are never stored (ctx.reduction), checked
against the same method in numpy.

An elementwise kernel reads each input at its own texel only, and the stencil reads the
neighbours. So the GPU works in the grid's sine basis, in which the five-point Laplacian is
diagonal: the basis function (j, k) is sin(pi (x+1)(j+1) / (width+1)) sin(pi (y+1)(k+1) /
(height+1)), and the operator multiplies it by lambda(j, k) = 4 sin^2(pi (j+1) / 2 (width+1)) +
4 sin^2(pi (k+1) / 2 (height+1)), which an elementwise kernel works out from the texel's position.
The basis is orthogonal, so conjugate gradients there makes, step for step, the same iterates as
conjugate gradients on the grid (the same residual norms, the same number of steps): it is the
same solver, not a direct solve. numpy takes f into the basis once and the solution back once
(two matrix products), and runs its own conjugate gradients on the grid with the stencil as the
reference; the two solutions, their residuals on the grid and their numbers of steps are
compared.

Each step is one fused reduction (p . A p, with A p never stored), one elementwise kernel of two
outputs (x and r updated together), one fused reduction (r . r) and one elementwise kernel (the
new direction); the host reads back two numbers a step and never a vector.

    python3 cg.py [width [height [tolerance]]]          defaults: 96 64 1e-5

Uses the package of this source tree (../python) unless one is installed. Exit status 0 on PASS,
1 on FAIL (a wrong solution, or no convergence within the steps allowed), 2 for a bad command line.
"""

import math
import os
import sys
import time

import numpy as np

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import gpgpu  # noqa: E402  (an installed package first, else the tree's)


def sine_basis(n):
    """The orthonormal sine basis of n points as the columns of a symmetric matrix: its own
    inverse, so that it takes a grid's values into the basis and back."""
    index = np.arange(1, n + 1)
    return np.sqrt(2.0 / (n + 1)) * np.sin(np.pi * np.outer(index, index) / (n + 1))


def laplacian(u):
    """The five-point -laplace(u) with zeros around the grid."""
    padded = np.pad(u, 1)
    return (4.0 * u - padded[1:-1, :-2] - padded[1:-1, 2:] - padded[:-2, 1:-1]
            - padded[2:, 1:-1])


def cg_on_cpu(f, tolerance, most):
    """Conjugate gradients on the grid in float64, with the stencil: the reference."""
    x = np.zeros_like(f)
    r = f.copy()
    p = r.copy()
    rr = float(np.vdot(r, r))
    stop = tolerance ** 2 * rr
    steps = 0
    while rr > stop and steps < most:
        q = laplacian(p)
        alpha = rr / float(np.vdot(p, q))
        x += alpha * p
        r -= alpha * q
        rr, previous = float(np.vdot(r, r)), rr
        p = r + (rr / previous) * p
        steps += 1
    return x, steps


def cg_on_gpu(ctx, f_hat, tolerance, most):
    """Conjugate gradients in the sine basis in float32 on the GPU; the solution's coefficients
    and the number of steps."""
    height, width = f_hat.shape
    eigenvalue = ctx.elementwise(
        "uniform vec2 half_angle", "float lambda",
        "vec2 s = sin(half_angle * vec2(i + 1));\n"
        "lambda = 4.0 * (s.x * s.x + s.y * s.y)")
    # p . A p: the operator's product is the map's, never a texture.
    curvature = ctx.reduction("float p, float lambda", "float", "lambda * p * p", "sum")
    norm2 = ctx.reduction("float r", "float", "r * r", "sum")
    step = ctx.elementwise(
        "float x, float r, float p, float lambda, uniform float alpha",
        "float x_next, float r_next",
        "x_next = x + alpha * p;\n"
        "r_next = r - alpha * lambda * p")
    direction = ctx.elementwise("float r, float p, uniform float beta", "float p_next",
                                "p_next = r + beta * p")

    def texture(values):
        return ctx.texture(np.ascontiguousarray(values, np.float32))

    lam = texture(np.zeros_like(f_hat))
    eigenvalue(out=lam, half_angle=(math.pi / (2 * (width + 1)), math.pi / (2 * (height + 1))))
    # Two textures of each vector: a kernel reads one and writes the other.
    x = [texture(np.zeros_like(f_hat)), texture(np.zeros_like(f_hat))]
    r = [texture(f_hat), texture(f_hat)]
    p = [texture(f_hat), texture(f_hat)]
    rr = norm2(r[0])
    stop = tolerance ** 2 * rr
    steps = 0
    while rr > stop and steps < most:
        alpha = rr / curvature(p[0], lam)
        step(x[0], r[0], p[0], lam, alpha=alpha, out=(x[1], r[1]))
        x.reverse()
        r.reverse()
        rr, previous = norm2(r[0]), rr
        direction(r[0], p[0], beta=rr / previous, out=p[1])
        p.reverse()
        steps += 1
    return x[0].download().astype(np.float64), steps


def main(width, height, tolerance, most=10000):
    print(f"cg.py: -laplace(u) = f on a {width} x {height} grid, conjugate gradients until the "
          f"residual is {tolerance:g} of f's")
    ys, xs = np.mgrid[0:height, 0:width]
    # A source off the centre and a uniform load: neither side is a mirror of the other, so a
    # swapped axis or a flipped grid shows.
    f = 1.0 + 40.0 * np.exp(-(((xs + 1) / (width + 1) - 0.3) ** 2 +
                              ((ys + 1) / (height + 1) - 0.65) ** 2) / 0.01)
    across, up = sine_basis(width), sine_basis(height)
    try:
        with gpgpu.init(width=width, height=height) as ctx:
            start = time.perf_counter()
            u_hat, gpu_steps = cg_on_gpu(ctx, up @ f @ across, tolerance, most)
            gpu_ms = (time.perf_counter() - start) * 1e3
    except gpgpu.GpgpuError as error:
        print(f"FAIL: {error}")
        return 1
    u = up @ u_hat @ across
    start = time.perf_counter()
    expected, cpu_steps = cg_on_cpu(f, tolerance, most)
    cpu_ms = (time.perf_counter() - start) * 1e3
    if gpu_steps == most:
        print(f"FAIL: no convergence within {most} steps")
        return 1
    # The residual of the GPU's solution on the grid, by the stencil: float32's conjugate
    # gradients ends within a few times the tolerance of it (its recurrence drifts from the true
    # residual by roundings of float32), and a wrong kernel, a wrong basis or a swapped axis
    # leaves it far above.
    residual = float(np.linalg.norm(f - laplacian(u)) / np.linalg.norm(f))
    difference = float(np.max(np.abs(u - expected)) / np.max(np.abs(expected)))
    print(f"GPU, in the sine basis: {gpu_steps} steps, {gpu_ms:8.2f} ms")
    print(f"CPU, on the grid      : {cpu_steps} steps, {cpu_ms:8.2f} ms")
    print(f"residual of the GPU's solution on the grid: {residual:.3g} of f's")
    print(f"largest difference from the CPU's solution: {difference:.3g} of its largest value")
    # The two make the same iterates in exact arithmetic; float32 may take a few steps more.
    ok = (residual <= 10 * tolerance and difference <= tolerance and
          abs(gpu_steps - cpu_steps) <= max(3, cpu_steps // 10))
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    given = sys.argv[1:] + ["96", "64", "1e-5"][len(sys.argv) - 1:]
    try:
        width, height, tolerance = int(given[0]), int(given[1]), float(given[2])
        if len(given) > 3 or not (0 < width <= 1024 and 0 < height <= 1024) or \
                not 1e-6 <= tolerance < 1:
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: cg.py [width [height [tolerance]]]\n")
        sys.exit(2)
    try:
        sys.exit(main(width, height, tolerance))
    except gpgpu.GpgpuError as error:  # no context, or a GL the library cannot work with
        print(f"FAIL: {error}")
        sys.exit(1)
