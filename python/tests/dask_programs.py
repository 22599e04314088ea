"""What the gpgpu.dask tests share: the headless way, and the start of every program they run (the
kernels, a cluster like the one a user makes, and the judging of a result against numpy).

The blocks' results are compared exactly with numpy: the inputs are small whole numbers and the
kernels add and scale them by whole numbers, so every float is exact on both sides and a texel
read from the wrong place, block or halo shows as a difference; integer blocks carry values no
float32 holds, which a block sent through a float texture would round. A cluster takes a second
or two to start, so each test file runs its cases on as few as it can, one program printing a
line per case, which each test then judges.
"""

import pytest

try:
    import distributed  # noqa: F401
    import dask.array  # noqa: F401
except ImportError:
    pytest.skip("distributed is missing (bash scripts/setup.sh installs python3-distributed); "
                "gpgpu.dask is not tested", allow_module_level=True)

# The EGL way with no display, whatever way the pass runs the rest on.
HEADLESS = {"env": {"GPGPU_CONTEXT": "egl"}, "unset": ["DISPLAY"]}

# What every program starts with: the kernels, a cluster like the one a user makes, and report().
START = """
import time
import dask, dask.array as da
import gpgpu.dask
from distributed import Client, LocalCluster

def cluster(**config):
    dask.config.set(config)
    cluster = LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                           dashboard_address=None)
    return cluster, Client(cluster)

def whole(shape, seed):
    return np.random.default_rng(seed).integers(0, 100, shape).astype(np.float32)

# a * k + the red of b, on every channel of a.
SCALE = '''
uniform sampler2D a, b;
uniform float k;
void main() {
    vec2 at = gl_TexCoord[0].st;
    gl_FragColor = texture2D(a, at) * k + texture2D(b, at).r;
}
'''
# Each neighbour with a weight of its own, so that a neighbour taken from the wrong side or the
# wrong block shows; reads up to two rows and one column away.
STENCIL = '''
uniform sampler2D field;
uniform vec2 block_size;
void main() {
    vec2 at = gl_TexCoord[0].st, s = 1.0 / block_size;
    gl_FragColor = texture2D(field, at) + 2.0 * texture2D(field, at - vec2(s.x, 0.0))
        + 3.0 * texture2D(field, at + vec2(s.x, 0.0)) + 5.0 * texture2D(field, at - vec2(0.0, s.y))
        + 7.0 * texture2D(field, at + vec2(0.0, s.y)) + 11.0 * texture2D(field, at + s)
        + 13.0 * texture2D(field, at - vec2(0.0, 2.0 * s.y));
}
'''
# Declares both of map_blocks' uniforms and reads neither, so the compiler drops them.
UNUSED = '''
uniform sampler2D a;
uniform vec2 block_origin, block_size;
void main() {
    gl_FragColor = texture2D(a, gl_TexCoord[0].st) + 1.0;
}
'''
# Integer kernels: texelFetch reads a texel as it is; a neighbour is clamped to the texture, as
# texelFetch outside it is undefined.
UINT_ADD = '''
#version 130
uniform usampler2D a;
uniform uint k;
out uvec4 result;
void main() {
    result = texelFetch(a, ivec2(gl_FragCoord.xy), 0) + uvec4(k);
}
'''
INT_STENCIL = '''
#version 130
uniform isampler2D a;
out ivec4 result;
ivec4 at(ivec2 p) { return texelFetch(a, clamp(p, ivec2(0), textureSize(a, 0) - 1), 0); }
void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    result = 3 * at(p) - at(p - ivec2(1, 0)) + 5 * at(p + ivec2(0, 1));
}
'''
INT_TO_FLOAT = '''
#version 130
uniform isampler2D a;
void main() {
    gl_FragColor = vec4(texelFetch(a, ivec2(gl_FragCoord.xy), 0)) * 0.5;
}
'''
# A uint8 texture is read as n / 255, and written back as such.
INVERT = '''
uniform sampler2D a;
void main() {
    gl_FragColor = 1.0 - texture2D(a, gl_TexCoord[0].st);
}
'''
# Each texel's index in the whole array: column, row.
INDEX = '''
uniform sampler2D a;
uniform vec2 block_origin;
void main() {
    gl_FragColor = vec4(block_origin + gl_FragCoord.xy - 0.5, texture2D(a, gl_TexCoord[0].st).r,
                        1.0);
}
'''

def stencil(x, mode, **constant):
    p = np.pad(x, ((2, 2), (1, 1)) + ((0, 0),) * (x.ndim - 2), mode=mode,
               **constant).astype(np.float64)
    h, w = x.shape[:2]
    at = lambda dy, dx: p[2 + dy:2 + dy + h, 1 + dx:1 + dx + w]
    return (at(0, 0) + 2 * at(0, -1) + 3 * at(0, 1) + 5 * at(-1, 0) + 7 * at(1, 0)
            + 11 * at(1, 1) + 13 * at(-2, 0)).astype(np.float32)

def report(name, result, expected):
    result, expected = np.asarray(result), np.asarray(expected)
    if result.shape != expected.shape or result.dtype != expected.dtype:
        print(f"{name}: FAIL shape {result.shape} {result.dtype}, expected {expected.shape} "
              f"{expected.dtype}")
        return
    wrong = int(np.count_nonzero(result != expected))
    print(f"{name}: " + ("exact" if wrong == 0 else f"FAIL {wrong} of {result.size} differ"))

def run_case(name, case):
    try:
        result, expected = case()
        report(name, result.compute(), expected)
    except Exception as error:  # one case's failure, told, and the others still run
        print(f"{name}: FAIL {type(error).__name__}: {error}")
"""
