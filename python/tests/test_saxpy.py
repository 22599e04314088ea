"""The example examples/saxpy.py: numpy in, a PyOpenGL shader pass, numpy out."""

import os
import re
import subprocess
import sys

from conftest import SOURCE_ROOT

SAXPY = os.path.join(SOURCE_ROOT, "examples", "saxpy.py")


def run_saxpy(*arguments, env=None):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    return subprocess.run([sys.executable, SAXPY, *arguments], env=environment,
                          capture_output=True, text=True, timeout=120)


def test_saxpy_passes_against_numpy():
    run = run_saxpy("29", "13", "0.75")
    report = f"exit status {run.returncode}\n{run.stdout}{run.stderr}"
    assert run.returncode == 0, report
    lines = run.stdout.splitlines()
    assert lines[0] == "saxpy.py: y = 0.75 * x + y over 29 x 13 texels (1508 floats)", report
    assert lines[-2] == ("largest difference from the CPU: 0 "
                         "(0 of 1508 floats out of tolerance)"), report
    assert lines[-1] == "PASS", report


def test_saxpy_fails_cleanly_where_its_program_cannot_be_built():
    # A GL that says 1.5 lacks the shader queries, which glInit() refuses: FAIL with the
    # library's reason, not a crash.
    run = run_saxpy("8", "8", env={"MESA_GL_VERSION_OVERRIDE": "1.5",
                                   "MESA_GLSL_VERSION_OVERRIDE": "100"})
    report = f"exit status {run.returncode}\n{run.stdout}{run.stderr}"
    assert run.returncode == 1, report
    assert re.match(r"FAIL: .*OpenGL 2\.0's shader queries are not supported",
                    run.stdout.splitlines()[-1]), report


def test_saxpy_refuses_a_bad_command_line():
    for arguments in (["0"], ["8", "x"], ["8", "8", "nan"], ["1", "2", "3", "4"]):
        run = run_saxpy(*arguments)
        assert (run.returncode, run.stderr) == (2, "usage: saxpy.py [width [height [alpha]]]\n"), \
            (arguments, run.stdout, run.stderr)
