"""A trial bring-up, run in a process of its own before gpgpu.init() on a large domain.

Until glInit() has made a context there is no GL to ask for its limits, and glInit() itself ends
the process (status 253) on a domain the GL cannot allocate. So a throw-away process brings up a
1 x 1 context the same way, asks for GL_MAX_TEXTURE_SIZE and whether the GL would allocate the
domain's texture, and reports on its last line:

    gpgpu-probe: ready MAX_SIDE FITS        (FITS is 1 or 0)
    gpgpu-probe: refused                    (glInit returned 0; the real call will say why)

    python3 _probe.py LIBRARY WIDTH HEIGHT

Only the standard library, so that the trial costs an interpreter's start and a context, no more.
"""

import ctypes
import sys

import _library


def main(path, width, height):
    native = _library.Native(ctypes.CDLL(path), path)
    texel = (ctypes.c_float * 4)()
    if native.glInit(texel, 1, 1) != 1:
        print("gpgpu-probe: refused", flush=True)
        return 0
    largest = native.integer(_library.GL_MAX_TEXTURE_SIZE)
    fits = 0
    if width <= largest and height <= largest:
        fits = int(native.allocatable(width, height))
    native.glDeInit()
    print(f"gpgpu-probe: ready {largest} {fits}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
