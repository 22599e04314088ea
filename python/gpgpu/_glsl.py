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
