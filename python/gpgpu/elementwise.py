"""Elementwise kernels as callables: ctx.elementwise(inputs, outputs, operation).

The kernel is the library's (gpgpuCreateElementwise); this module gives it the calling shape of a
function over arrays: inputs by position in the order declared, uniforms by keyword, outputs made
at the inputs' size (or given as out=), numpy arrays uploaded for the one call.
"""

import numpy as np

from . import _checks, _library, results as _results
from .errors import GpgpuError
from .kernel import Kernel
from .texture import Texture, formats

# A texel type's kind and channels; the kinds are the library's GPGPU_KIND_... values.
_FLOAT, _INT, _UINT, _NORMALISED = 1, 2, 3, 4
_TEXEL_TYPES = {
    "float": (_FLOAT, 1), "vec2": (_FLOAT, 2), "vec4": (_FLOAT, 4),
    "int": (_INT, 1), "ivec2": (_INT, 2), "ivec4": (_INT, 4),
    "uint": (_UINT, 1), "uvec2": (_UINT, 2), "uvec4": (_UINT, 4),
}
_DTYPE_OF_KIND = {_FLOAT: "float32", _INT: "int32", _UINT: "uint32"}


def _declarations(text):
    """The declarations of a list as (is_uniform, type, name); what does not parse is left for
    the library to refuse in its own words."""
    parsed = []
    for declaration in text.split(","):
        words = declaration.split()
        if not words:
            continue
        uniform = words[0] == "uniform"
        if uniform:
            words = words[1:]
        if len(words) == 2:
            parsed.append((uniform, words[0], words[1]))
    return parsed


class _Declared:
    """What an elementwise kernel and a reduction share: the kernel made from the declarations of
    its inputs, and a call's textures and uniforms as the kernel's bindings."""

    _what = ""

    def __init__(self, context, inputs, create):
        """create(native, inputs) makes the kernel's handle from the inputs' encoded text."""
        encoded = _checks.text(inputs, "inputs")
        self._context = context
        declared = _declarations(inputs)
        self._textures = [(kind, name) for uniform, kind, name in declared if not uniform]
        self._uniforms = {name for uniform, _, name in declared if uniform}
        handle = create(_library.loaded().native, encoded)
        context._bringup.kernels.add(handle)
        # The uniforms' declarations, by which the kernel lets a binding of one the compiler
        # dropped pass, as for a kernel of the host's own source.
        self.kernel = Kernel(context, handle, "".join(
            f"uniform {kind} {name};\n" for uniform, kind, name in declared if uniform))
        self._active = _active_inputs(self.kernel, self._textures)

    def _bound(self, inputs, uniforms, uploaded):
        """The call's inputs as Textures (arrays uploaded into uploaded, which the caller
        releases) and the kernel's bindings: the textures the compiler kept, and the uniforms."""
        textures = _input_textures(self._context, self._what, self._textures, self._uniforms,
                                   inputs, uniforms, uploaded)
        bindings = {name: texture for (_, name), texture in zip(self._textures, textures)
                    if name in self._active}
        bindings.update(uniforms)
        return textures, bindings

    def release(self):
        """Releases the kernel (gpgpuDestroyKernel); its compiled shader stays for the context."""
        self.kernel.release()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.release()


class Elementwise(_Declared):
    """An elementwise kernel of one context, made by ctx.elementwise(inputs, outputs, operation).

    Called with its textures in the order its inputs declare them (Textures, or numpy arrays,
    which are uploaded for the call) and its uniforms by keyword, it runs once and gives its
    output, or a tuple of its outputs for two or more. An output is made at the inputs' size in
    the format of the first float, half, int or uint input whose kind and channels match the
    output's type, else the 32-bit format of that type (a uint8 input never chooses, so values
    are not quantised); out= gives the output texture(s) to write instead.

    Example:
        saxpy = ctx.elementwise("vec4 x, vec4 y, uniform float a", "vec4 z", "z = a * x + y")
        z = saxpy(x, y, a=2.5)
        saxpy(x, y, a=2.0, out=z)
    """

    _what = "elementwise"

    def __init__(self, context, inputs, outputs, operation):
        super().__init__(context, inputs, lambda native, declared: native.create_elementwise(
            declared, _checks.text(outputs, "outputs"), _checks.text(operation, "operation")))
        self._outputs = [(kind, name) for _, kind, name in _declarations(outputs)]

    def __call__(self, *inputs, out=None, **uniforms):
        uploaded = []
        try:
            textures, bindings = self._bound(inputs, uniforms, uploaded)
            made = out is None
            if made:
                outputs = self._make_outputs(textures)
            else:
                outputs = [out] if isinstance(out, Texture) else list(out)
                if len(outputs) != len(self._outputs):
                    raise TypeError(f"elementwise: out: expected {len(self._outputs)} textures, "
                                    f"got {len(outputs)}")
            try:
                self.kernel.run(outputs, **bindings)
            except BaseException:
                if made:
                    for texture in outputs:
                        texture.release()
                raise
        finally:
            for texture in uploaded:
                texture.release()
        if not made:
            return out
        return outputs[0] if len(outputs) == 1 else tuple(outputs)

    def _make_outputs(self, textures):
        if textures:
            width, height = textures[0].width, textures[0].height
            for texture in textures[1:]:
                if (texture.width, texture.height) != (width, height):
                    raise ValueError(f"elementwise: inputs of one size expected, got "
                                     f"{width} x {height} and {texture.width} x {texture.height}")
        else:
            raise TypeError("elementwise: a kernel without inputs needs out=, as no input gives "
                            "the outputs' size")
        library = _library.loaded()
        table = formats(library)
        outputs = []
        try:
            for type_name, _ in self._outputs:
                kind, channels = _TEXEL_TYPES.get(type_name, (_FLOAT, 4))
                chosen = None
                for texture in textures:
                    format = texture._format
                    if format.kind == kind and format.channels == channels:
                        chosen = format
                        break
                if chosen is None:
                    chosen = table[(_DTYPE_OF_KIND[kind], channels)]
                outputs.append(self._context.texture(width=width, height=height,
                                                     channels=channels, dtype=chosen.dtype.name))
        except BaseException:
            for texture in outputs:
                texture.release()
            raise
        return outputs

    def __repr__(self):
        inputs = ", ".join(name for _, name in self._textures)
        outputs = ", ".join(name for _, name in self._outputs)
        return f"<gpgpu elementwise ({inputs}) -> ({outputs})>"


_OPS = {"sum": _results.SUM, "min": _results.MIN, "max": _results.MAX}


class Reduction(_Declared):
    """A fused map-reduce kernel of one context, made by ctx.reduction(inputs, result, map, op).

    Called with its textures in the order declared (Textures, or numpy arrays uploaded for the
    call), its uniforms by keyword and rect=(x, y, w, h) (None for the whole of the inputs, all of
    one size), it gives what Texture.sum() gives: a Python float for a one-component result, else
    a float64 array of one value per component. The map is evaluated inside the reduction's first
    pass: no texture of mapped values is made.

    Example:
        dot = ctx.reduction("vec4 x, vec4 y", "float", "dot(x, y)", "sum")
        dot(a, b)
    """

    _what = "reduction"

    def __init__(self, context, inputs, result, map, op):
        if op not in _OPS:
            raise ValueError(f"reduction: op: expected 'sum', 'min' or 'max', got {op!r}")
        self._components = _TEXEL_TYPES.get(result.strip() if isinstance(result, str) else "",
                                            (0, 4))[1]
        super().__init__(context, inputs, lambda native, declared: native.create_reduction(
            declared, _checks.text(result, "result"), _checks.text(map, "map"), _OPS[op]))

    def __call__(self, *inputs, rect=None, **uniforms):
        uploaded = []
        try:
            textures, bindings = self._bound(inputs, uniforms, uploaded)
            self.kernel.set(**bindings)
            x, y, width, height = _results._rectangle(textures[0], rect)
            values = self.kernel._native.run_reduction(self.kernel._handle, x, y, width, height)
        finally:
            for texture in uploaded:
                texture.release()
        if self._components == 1:
            return values[0]
        return np.array(values[:self._components], dtype=np.float64)



def _active_inputs(kernel, textures):
    """The inputs the compiler kept: one the operation does not read is no sampler of it."""
    active = set()
    for _, name in textures:
        try:
            kernel._native.uniform_type(kernel._handle, name.encode())
            active.add(name)
        except GpgpuError:
            pass
    return active


def _input_textures(context, what, declared, uniform_names, inputs, uniforms, uploaded):
    """The call's inputs as Textures, arrays uploaded into uploaded (the caller releases them)."""
    if len(inputs) != len(declared):
        names = ", ".join(name for _, name in declared) or "none"
        raise TypeError(f"{what}: expected {len(declared)} inputs ({names}), got {len(inputs)}")
    for key in uniforms:
        if key not in uniform_names:
            raise TypeError(f"{what}: {key!r} is no uniform the kernel declares "
                            f"({', '.join(sorted(uniform_names)) or 'none'})")
    textures = []
    for (_, name), value in zip(declared, inputs):
        if isinstance(value, Texture):
            textures.append(value)
        elif isinstance(value, np.ndarray):
            texture = context.texture(value)
            uploaded.append(texture)
            textures.append(texture)
        else:
            raise TypeError(f"{what}: input {name}: expected a Texture or a numpy array, got "
                            f"{type(value).__name__}")
    return textures
