"""The checks of Python arguments that only Python can make: types, shapes, layouts, and the range
of a C int or GLuint, which ctypes would otherwise wrap around without a word (2**32 passes as 0).
Whatever the library can judge (a size beyond the GL's limits, a rectangle outside a texture, a
name that is no texture) is left to it. Each message names the argument, what it must be and what
it was.
"""

import ctypes
import operator

import numpy as np

INT_MIN = -2**31
INT_MAX = 2**31 - 1
UINT_MAX = 2**32 - 1

_FLOAT32 = np.dtype(np.float32)
_EXPECTED = "a C-contiguous float32 numpy array of shape (height, width, 4)"


def integer(value, what):
    if isinstance(value, bool):
        raise TypeError(f"{what}: expected an int, got bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what}: expected an int, got {type(value).__name__}") from None


def c_int(value, what):
    """An int that a C int holds; the library judges the value itself."""
    value = integer(value, what)
    if not INT_MIN <= value <= INT_MAX:
        raise ValueError(f"{what}: expected an int from {INT_MIN} to {INT_MAX}, got {value}")
    return value


def side(value, what):
    value = integer(value, what)
    if not 1 <= value <= INT_MAX:
        raise ValueError(f"{what}: expected a size of at least 1 texel, got {value}"
                         if value < 1 else
                         f"{what}: expected at most {INT_MAX}, got {value}")
    return value


def name(value, what, allow_zero):
    value = integer(value, what)
    least = 0 if allow_zero else 1
    if not least <= value <= UINT_MAX:
        raise ValueError(f"{what}: expected a GL name from {least} to {UINT_MAX}, got {value}")
    return value


def pair(value, what):
    """Two C ints, such as a texel position (x, y)."""
    try:
        x, y = value
    except (TypeError, ValueError):
        raise TypeError(f"{what}: expected a pair of ints (x, y), got {value!r}") from None
    return c_int(x, what + "[0]"), c_int(y, what + "[1]")


def rectangle(value, what):
    try:
        x, y, width, height = value
    except (TypeError, ValueError):
        raise TypeError(f"{what}: expected four ints (x, y, width, height), got {value!r}") \
            from None
    return (c_int(x, what + "[0]"), c_int(y, what + "[1]"),
            c_int(width, what + "[2]"), c_int(height, what + "[3]"))


def texel_array(value, what, convert=False):
    """value as a texel array the library may read: float32, (height, width, 4), C-contiguous and
    aligned. convert=True makes a copy of anything numeric of that shape instead of refusing it."""
    if type(value) is np.ndarray and value.dtype is _FLOAT32 and value.ndim == 3 \
            and value.shape[2] == 4 and value.flags.c_contiguous and value.flags.aligned \
            and value.size:
        return value  # the common case, in a handful of attribute reads
    if not isinstance(value, np.ndarray):
        if not convert:
            raise TypeError(f"{what}: expected {_EXPECTED}, got {type(value).__name__}")
        value = np.asarray(value)
    if value.ndim != 3 or value.shape[2] != 4:
        raise ValueError(f"{what}: expected shape (height, width, 4), got {value.shape}")
    if value.shape[0] == 0 or value.shape[1] == 0:
        raise ValueError(f"{what}: expected at least one texel, got shape {value.shape}")
    if value.dtype != np.float32:
        if not convert or value.dtype.kind not in "fiu":
            hint = ", or pass convert=True for a float32 copy" if value.dtype.kind in "fiu" else ""
            raise TypeError(f"{what}: expected dtype float32 (native byte order), got "
                            f"{value.dtype}{hint}")
    if not (value.flags.c_contiguous and value.flags.aligned):
        if not convert:
            raise ValueError(f"{what}: expected a C-contiguous, aligned array, got one with "
                             f"strides {value.strides}; pass convert=True for a contiguous copy")
    if convert:
        value = np.require(value, np.float32, ["C_CONTIGUOUS", "ALIGNED"])
    return value


def out_array(value, height, width):
    """value as the array a download writes into: a writeable texel array of exactly the shape of
    the texels read, so that the library writes every float of it and nothing past it."""
    if type(value) is np.ndarray and value.dtype is _FLOAT32 and value.shape == (height, width, 4) \
            and value.flags.c_contiguous and value.flags.aligned and value.flags.writeable:
        return value
    # download() takes no convert: the way to read into any other array is to copy into it.
    copy = ("; to fill it, copy a new array into it: out[...] = texture.download() (with the "
            "same rect, if any)")
    if isinstance(value, np.ndarray) and value.ndim == 3 and value.shape[2] == 4 and value.size:
        if value.dtype != np.float32:
            raise TypeError(f"out: expected dtype float32 (native byte order), got "
                            f"{value.dtype}{copy}")
        if not (value.flags.c_contiguous and value.flags.aligned):
            raise ValueError(f"out: expected a C-contiguous, aligned array, got one with strides "
                             f"{value.strides}{copy}")
    value = texel_array(value, "out")
    if height < 1 or width < 1:
        return value  # the library refuses the empty rectangle, before it writes anything
    if value.shape != (height, width, 4):
        raise ValueError(f"out: expected shape {(height, width, 4)} for the texels read, got "
                         f"{value.shape}")
    if not value.flags.writeable:
        raise ValueError("out: expected a writeable array, got a read-only one")
    return value


def address(array):
    """The address of a texel array's first float, as a ctypes argument. A writeable array is
    lent through the buffer protocol, a third of the cost of numpy's .ctypes.data, which a
    read-only one needs."""
    if array.flags.writeable:
        return ctypes.byref(ctypes.c_char.from_buffer(array))
    return array.ctypes.data


def label(value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, bytes):
        raise TypeError(f"label: expected str or bytes, got {type(value).__name__}")
    if b"\0" in value:
        raise ValueError("label: expected no NUL character, got one; C would cut the label there")
    return value


def text(value, what):
    """A str handed to C as a zero-terminated UTF-8 string."""
    if not isinstance(value, str):
        raise TypeError(f"{what}: expected str, got {type(value).__name__}")
    encoded = value.encode("utf-8")
    if b"\0" in encoded:
        raise ValueError(f"{what}: expected no NUL character, got one; C would cut the text there")
    return encoded
