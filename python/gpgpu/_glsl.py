"""What a GLSL source declares, read in Python without a GL: the words of its uniform declarations.

The GL tells only the uniforms the compiler kept; one the source declares but never reads (or
reads only in code commented out) is dropped, and the package takes its bindings and does nothing
with them. Telling such a uniform from a name declared nowhere takes the source itself, read as the
library reads an array's declared length: the statements that have the word uniform, with
comments and preprocessor lines passed over.
"""

import re

# What is no declaration in a GLSL source: comments, and preprocessor lines with their
# continuations.
_NOT_DECLARING = re.compile(r"//[^\n]*|/\*.*?(?:\*/|\Z)|^[ \t]*#(?:[^\n\\]|\\.)*",
                            re.DOTALL | re.MULTILINE)
_WORD = re.compile(r"[A-Za-z_]\w*")
_STATEMENT_END = re.compile(r"[;{}]")


def code(source):
    """source with what the compiler never declares from (comments, preprocessor lines) blanked."""
    return _NOT_DECLARING.sub(" ", source)


def uniform_words(source):
    """The words of every uniform declaration of source: its types, names and qualifiers, the
    word uniform among them."""
    words = set()
    for statement in _STATEMENT_END.split(code(source)):
        found = _WORD.findall(statement)
        if "uniform" in found:
            words.update(found)
    return words


# An image uniform's type: image2D, iimage2D, uimage2D (and the other shapes, which the library
# names in its refusal).
_IMAGE_TYPE = re.compile(r"[iu]?image\w+")
_BRACKETS = re.compile(r"\[[^\]]*\]")
_PARENTHESES = re.compile(r"\([^)]*\)")

# The library's access words, as gpgpuSetImage() takes them: GPGPU_READ, GPGPU_WRITE and
# GPGPU_READ_WRITE.
READ, WRITE, READ_WRITE = 1, 2, 3


def image_access(source):
    """The image uniforms source declares, each with the access its declaration allows: READ for
    a readonly one, WRITE for a writeonly one, READ_WRITE for one of neither. An image declared
    both readonly and writeonly allows neither; it is given READ, which the library then refuses
    in its own words."""
    images = {}
    for statement in _STATEMENT_END.split(_NOT_DECLARING.sub(" ", source)):
        # The layout qualifier's words (r32f, binding = 2) are no names.
        statement = _PARENTHESES.sub(" ", statement)
        words = _WORD.findall(statement)
        if "uniform" not in words:
            continue
        image_type = next((word for word in words if _IMAGE_TYPE.fullmatch(word)), None)
        if image_type is None:
            continue
        access = READ if "readonly" in words else WRITE if "writeonly" in words else READ_WRITE
        # The names after the type, "a, b[2], c": the first word of each part between commas.
        after = statement[re.search(rf"\b{image_type}\b", statement).end():]
        for part in _BRACKETS.sub(" ", after).split(","):
            name = _WORD.search(part)
            if name:
                images[name.group()] = access
    return images


def storage_blocks(source):
    """The names of the shader storage blocks source declares: the word before each block's
    braces in a statement with the word buffer."""
    blocks = set()
    for statement in re.split(r"[;}]", _NOT_DECLARING.sub(" ", source)):
        head, brace, _ = statement.partition("{")
        words = _WORD.findall(_PARENTHESES.sub(" ", head))
        if brace and "buffer" in words and words[-1] != "buffer":
            blocks.add(words[-1])
    return blocks
