"""Shared set-up of the package's tests: every case that touches GL runs in a process of its own.

The library brings up one context per process, and a fault that got past the package would end
the process; so each case is a short Python program, run by this interpreter with the package of
this tree on its path, and judged by its output and exit status. The library is $GPGPU_LIBRARY
(CTest names the one it built) or what the package finds by itself, the build tree.
"""

import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(TESTS)
SOURCE_ROOT = os.path.dirname(PACKAGE_ROOT)

# What each program starts with. PyOpenGL picks its platform on import: EGL where the library
# makes an EGL context (see examples/saxpy.py), so the programs may draw and query with it.
PRELUDE = """\
import os, sys, threading
way = os.environ.get("GPGPU_CONTEXT", "auto")
if "PYOPENGL_PLATFORM" not in os.environ and (
        way == "egl" or (way in ("", "auto") and (os.environ.get("GPGPU_DEVICE")
                                                  or not os.environ.get("DISPLAY")))):
    os.environ["PYOPENGL_PLATFORM"] = "egl"
import numpy as np
import gpgpu
"""


def run_python(code, env=None, unset=(), cwd=None, path=PACKAGE_ROOT, prelude=PRELUDE):
    """Runs prelude + code in a fresh interpreter; returns the CompletedProcess (text output)."""
    environment = dict(os.environ)
    # As a user's shell runs them: with PYTHONUNBUFFERED set (these machines set it, and CTest
    # passes it on) the interpreter makes C's standard output unbuffered too, and text the library
    # leaves in C's buffer, where a missing flush would strand it, would go out regardless.
    environment.pop("PYTHONUNBUFFERED", None)
    environment.update(env or {})
    # A user's shell leaves C's standard output buffered; PYTHONUNBUFFERED would make the
    # interpreter unbuffer it, and hide a text the package fails to flush out of C's buffer.
    environment.pop("PYTHONUNBUFFERED", None)
    for name in unset:
        environment.pop(name, None)
    environment["PYTHONPATH"] = path
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)],
                          env=environment, cwd=cwd, capture_output=True, text=True, timeout=300)


def expect_success(run, last_line=None):
    """The program exited with 0 (and ended with last_line); otherwise all it wrote is shown."""
    report = f"exit status {run.returncode}\n--- stdout\n{run.stdout}--- stderr\n{run.stderr}"
    assert run.returncode == 0, report
    if last_line is not None:
        lines = run.stdout.splitlines()
        assert lines and lines[-1] == last_line, report
    return run.stdout


@pytest.fixture(scope="session")
def library_path():
    """The library the tests run against: $GPGPU_LIBRARY, or the build tree's."""
    path = os.environ.get("GPGPU_LIBRARY") or os.path.join(SOURCE_ROOT, "build", "libgpgpu.so.1")
    if not os.path.exists(path):
        pytest.fail(f"no library at {path}: build first (bash scripts/build.sh) or set "
                    f"GPGPU_LIBRARY", pytrace=False)
    return os.path.abspath(path)
