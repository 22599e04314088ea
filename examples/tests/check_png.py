#!/usr/bin/env python3
"""check_png.py: is a file the 8-bit RGB PNG of a given size, and is the heat plate the right way up?

    check_png.py FILE WIDTH HEIGHT [--heat]

Reads the file with the standard library alone: the signature; every chunk whole and with a
correct CRC; IHDR first, of the given size, 8-bit RGB, not interlaced; the image data inflating to
exactly HEIGHT filtered rows of WIDTH pixels, each filter type valid; IEND last. With --heat it
also undoes the row filters and checks the picture the heat example paints: hot top edge above
the cold bottom one, warm left edge beside the cold right one. A picture stored upside down or
mirrored passes the size check but not this one.
"""

import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Invalid(Exception):
    pass


def chunks(data):
    if not data.startswith(SIGNATURE):
        raise Invalid("no PNG signature")
    at = len(SIGNATURE)
    while at < len(data):
        if at + 8 > len(data):
            raise Invalid("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        crc_at = at + 8 + length
        if crc_at + 4 > len(data):
            raise Invalid(f"truncated {kind!r} chunk")
        (crc,) = struct.unpack(">I", data[crc_at:crc_at + 4])
        if zlib.crc32(kind + body) != crc:
            raise Invalid(f"bad CRC in the {kind!r} chunk")
        yield kind, body
        at = crc_at + 4


def paeth(left, up, up_left):
    estimate = left + up - up_left
    distances = (abs(estimate - left), abs(estimate - up), abs(estimate - up_left))
    return (left, up, up_left)[distances.index(min(distances))]


def unfilter(raw, width, height, channels=3):
    """Rows of bytes, top row first, from the inflated image data."""
    stride = width * channels
    rows, previous = [], bytes(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            predictor = (0, left, up, (left + up) // 2, paeth(left, up, up_left))[kind]
            line[i] = (line[i] + predictor) & 0xFF
        rows.append(bytes(line))
        previous = line
    return rows


def check(path, width, height, heat):
    with open(path, "rb") as file:
        data = file.read()
    found = list(chunks(data))
    if not found or found[0][0] != b"IHDR" or len(found[0][1]) != 13:
        raise Invalid("IHDR is not the first chunk")
    w, h, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", found[0][1])
    if (w, h) != (width, height):
        raise Invalid(f"{w} x {h} pixels, not {width} x {height}")
    if (depth, colour, compression, filtering, interlace) != (8, 2, 0, 0, 0):
        raise Invalid("not 8-bit RGB, deflated, non-interlaced")
    if found[-1][0] != b"IEND":
        raise Invalid("IEND is not the last chunk")
    kinds = [kind for kind, _ in found]
    first = kinds.index(b"IDAT") if b"IDAT" in kinds else -1
    idat = [body for kind, body in found if kind == b"IDAT"]
    if first < 0 or kinds[first:first + len(idat)] != [b"IDAT"] * len(idat):
        raise Invalid("no image data, or IDAT chunks not consecutive")

    raw = zlib.decompress(b"".join(idat))
    if len(raw) != height * (1 + 3 * width):
        raise Invalid(f"{len(raw)} bytes of image data, not {height * (1 + 3 * width)}")
    if any(raw[y * (1 + 3 * width)] > 4 for y in range(height)):
        raise Invalid("a row with an unknown filter type")
    if not heat:
        return

    rows = unfilter(raw, width, height)

    def brightness(x, y):
        return sum(rows[y][3 * x:3 * x + 3])

    middle_x, middle_y = (width - 1) // 2, (height - 1) // 2
    if not brightness(middle_x, 0) > brightness(middle_x, height - 1):
        raise Invalid("the hot edge is not at the top")
    if not brightness(0, middle_y) > brightness(width - 1, middle_y):
        raise Invalid("the warm edge is not at the left")


def main(argv):
    if len(argv) not in (4, 5) or (len(argv) == 5 and argv[4] != "--heat"):
        sys.stderr.write("usage: check_png.py FILE WIDTH HEIGHT [--heat]\n")
        return 2
    try:
        check(argv[1], int(argv[2]), int(argv[3]), len(argv) == 5)
    except (Invalid, OSError, zlib.error) as problem:
        print(f"FAIL: {argv[1]}: {problem}")
        return 1
    print(f"PASS: {argv[1]} is a valid {argv[2]} x {argv[3]} PNG")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
