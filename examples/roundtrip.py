#!/usr/bin/env python3
"""roundtrip.py: a foreign-function host, Python's standard library and nothing else.

Loads libgpgpu.so with ctypes and sends arrays of floats (the array module) through texture
memory and back: one through glInit()'s input texture, one through a texture of the host's own.
glInit, glDeInit and transferFromTexture have C++ linkage and are found by their mangled names;
setupTexture, transferToTexture and yTexID have C linkage and are found by their bare names.
glGenTextures and glDeleteTextures come from libGL.

    python3 roundtrip.py [path/to/libgpgpu.so [width height]]

Without a path it takes $GPGPU_LIBRARY, or else build/libgpgpu.so beside this folder. Exit status
0 on PASS, 1 on FAIL, 2 for a bad command line.
"""

import array
import ctypes
import os
import sys

FloatPointer = ctypes.POINTER(ctypes.c_float)


def load(path):
    lib = ctypes.CDLL(path)

    def bind(symbol, result, *arguments):
        function = getattr(lib, symbol)
        function.restype = result
        function.argtypes = arguments
        return function

    return {
        "glInit": bind("_Z6glInitPfii", ctypes.c_int, FloatPointer, ctypes.c_int, ctypes.c_int),
        "glDeInit": bind("_Z8glDeInitv", None),
        "transferFromTexture": bind("_Z19transferFromTexturePf", None, FloatPointer),
        "setupTexture": bind("setupTexture", None, ctypes.c_uint, ctypes.c_int, ctypes.c_int),
        "transferToTexture": bind("transferToTexture", None, FloatPointer, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_uint),
        "yTexID": ctypes.c_uint.in_dll(lib, "yTexID"),
    }


def pointer_to(floats):
    """The array's own memory as a float*, no copy: what the library's C signature wants."""
    return (ctypes.c_float * len(floats)).from_buffer(floats)


def texel(floats):
    return "(" + ", ".join(f"{value:.7g}" for value in floats) + ")"


def differing(expected, got):
    return sum(1 for a, b in zip(expected, got) if a != b)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.environ.get("GPGPU_LIBRARY", os.path.join(here, os.pardir, "build", "libgpgpu.so"))
    try:
        if len(argv) not in (1, 2, 4):
            raise ValueError
        path = argv[1] if len(argv) > 1 else default
        width, height = (int(argv[2]), int(argv[3])) if len(argv) > 2 else (16, 8)
        if not (0 < width <= 16384 and 0 < height <= 16384):
            raise ValueError
    except ValueError:
        sys.stderr.write("usage: roundtrip.py [path/to/libgpgpu.so [width height]]\n")
        return 2

    gpgpu = load(path)
    gl = ctypes.CDLL("libGL.so.1")
    gl.glGenTextures.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_uint)]
    gl.glDeleteTextures.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_uint)]

    count = 4 * width * height
    # Halves and negatives, all exact in a float, so equality is the test.
    data = array.array("f", (i * 0.5 - 100.0 for i in range(count)))
    other = array.array("f", (1.0 / (i + 1) for i in range(count)))
    print(f"roundtrip.py: {os.path.abspath(path)}, {width} x {height} texels ({count} floats)")

    if gpgpu["glInit"](pointer_to(data), width, height) != 1:
        print("FAIL: the compute context did not come up")
        return 1

    # glInit() leaves its input texture bound, so the first readback returns what it uploaded.
    back = array.array("f", bytes(4 * count))
    gpgpu["transferFromTexture"](pointer_to(back))
    print(f"input texture yTexID = {gpgpu['yTexID'].value}: "
          f"{differing(data, back)} of {count} floats differ; first texel {texel(back[:4])}")

    texture = ctypes.c_uint(0)
    gl.glGenTextures(1, ctypes.byref(texture))
    gpgpu["setupTexture"](texture.value, width, height)
    gpgpu["transferToTexture"](pointer_to(other), width, height, texture.value)
    back2 = array.array("f", bytes(4 * count))
    gpgpu["transferFromTexture"](pointer_to(back2))  # transferToTexture() left it bound
    print(f"host texture {texture.value}: "
          f"{differing(other, back2)} of {count} floats differ; last texel {texel(back2[-4:])}")

    gl.glDeleteTextures(1, ctypes.byref(texture))
    gpgpu["glDeInit"]()

    passed = back == data and back2 == other
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
