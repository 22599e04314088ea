"""What a kernel's GLSL source declares, read without a GL: the samplers map_blocks binds its
arrays to, in order, and whether it declares the uniforms that tell a block where it lies.

Read where the graph is built as well as on the workers, so it needs neither the library nor a
context: a count of arrays that does not match the samplers is refused on the client, before
any task exists.
"""

import re

from .._glsl import code

# The uniforms a kernel may declare to learn where its texture lies in the whole array, and its
# size: a stencil steps 1 / block_size across it.
ORIGIN = "block_origin"
SIZE = "block_size"

_SAMPLERS = re.compile(r"\buniform\s+(?:(?:lowp|mediump|highp)\s+)?[iu]?sampler2D\s+([^;]+);")


def samplers(source):
    """The sampler2D, isampler2D and usampler2D uniforms a kernel's source declares, in order.

    Args:
        source: a fragment shader's GLSL text.

    Returns:
        A list of names: the samplers map_blocks binds its arrays to, the first array to the
        first.
    """
    names = []
    for declaration in _SAMPLERS.findall(code(source)):
        for name in declaration.split(","):
            names.append(name.split("[")[0].strip())
    return names


def _declares(source, name):
    """Whether source declares a vec2 uniform of that name (alone or in a list)."""
    return re.search(r"\buniform\s+(?:(?:lowp|mediump|highp)\s+)?vec2\s+(?:\w+\s*,\s*)*" + name +
                     r"\b", code(source)) is not None
