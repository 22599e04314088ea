"""python -m gpgpu: the report gpgpu-info gives, through the package, on the way the test runs;
the facts it adds (the library loaded, the formats rendered, compute shaders); and its refusals."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, expect_success

# Fails every framebuffer check from the moment the context is up, through GLEW's entry point,
# which the library calls: a texture of a format the context has not rendered to yet is refused.
UNSUPPORTED_FRAMEBUFFERS = """
import ctypes, sys
import gpgpu
from gpgpu.__main__ import main
up = gpgpu.init
kept = []
def init(*arguments, **keywords):
    context = up(*arguments, **keywords)
    entry = ctypes.c_void_p.in_dll(ctypes.CDLL(gpgpu.load()), "__glewCheckFramebufferStatus")
    unsupported = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_uint)(lambda target: 0x8CDD)
    kept.append(unsupported)
    entry.value = ctypes.cast(unsupported, ctypes.c_void_p).value
    return context
gpgpu.init = init
sys.exit(main(sys.argv[1:]))
"""


def info(*arguments, env=None, unset=(), code=None, path=PACKAGE_ROOT):
    environment = {name: value for name, value in os.environ.items() if name not in unset}
    environment.update(env or {})
    environment["PYTHONPATH"] = path
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    command = [sys.executable] + (["-c", code] if code else ["-m", "gpgpu"]) + list(arguments)
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)


def test_reports_what_gpgpu_info_reports(library_path):
    program = os.path.join(os.path.dirname(library_path), "examples", "gpgpu-info")
    if not os.path.exists(program):
        pytest.skip(f"no {program}: the build has no examples")
    native = subprocess.run([program], capture_output=True, text=True, timeout=120)
    assert native.returncode == 0, native.stdout + native.stderr
    output = expect_success(info(), "PASS: this machine can run the library")
    # Every line of gpgpu-info's, in its order, among the report's own.
    lines = iter(output.splitlines())
    for line in native.stdout.splitlines():
        assert line in lines, f"{line!r} is not in the report, or not in gpgpu-info's order:\n" \
                              f"{output}"
    chosen = os.environ.get("GPGPU_LIBRARY")
    loaded = f"{chosen} (GPGPU_LIBRARY)" if chosen else f"{library_path} (the build tree)"
    assert f"library               : {loaded}\n" in output, output
    assert re.search(r"^package +: gpgpu [0-9]+\.[0-9]+\.[0-9]+, " + re.escape(PACKAGE_ROOT) +
                     r"/gpgpu$", output, re.M), output
    assert re.search(r"^formats rendered +: 15 of 15: GL_R32F GL_RG32F GL_RGBA32F GL_R16F ", output,
                     re.M), output
    # Compute shaders as the library goes by them: GL 4.3 (llvmpipe's 4.5 has them, softpipe's
    # 3.3 not), also where the driver is told to give less than it has.
    major, minor = map(int, re.search(r"^GL version +: ([0-9]+)\.([0-9]+)", output, re.M).groups())
    compute = "yes" if (major, minor) >= (4, 3) else "no "
    assert f"compute shaders       : {compute} " in output, output
    path = "compute path" if compute == "yes" else "fragment path"
    assert f"scans and sorts       : {path}: " in output, output
    older = expect_success(info(env={"MESA_GL_VERSION_OVERRIDE": "3.3COMPAT"}))
    assert "compute shaders       : no   GL 4.3 is not there" in older, older
    assert "scans and sorts       : fragment path: GL 4.3 is not there" in older, older
    # The override the tests pin the fragment path with on llvmpipe.
    pinned = expect_success(info(env={"MESA_GL_VERSION_OVERRIDE": "4.2COMPAT"}))
    assert "scans and sorts       : fragment path: " in pinned, pinned


def test_a_library_the_loader_found_is_named_by_its_file(library_path, tmp_path):
    # A package with nothing beside it, and the library on LD_LIBRARY_PATH under its SONAME.
    shutil.copytree(os.path.join(PACKAGE_ROOT, "gpgpu"), tmp_path / "site" / "gpgpu",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py", "libgpgpu.so*"))
    (tmp_path / "folder").mkdir()
    os.symlink(library_path, tmp_path / "folder" / "libgpgpu.so.1")
    run = info(env={"LD_LIBRARY_PATH": str(tmp_path / "folder")}, unset=["GPGPU_LIBRARY"],
               path=str(tmp_path / "site"))
    assert run.stdout.startswith(f"library               : libgpgpu.so.1 (the loader's search "
                                 f"path: {os.path.realpath(library_path)})\n"), run.stdout
    assert run.returncode == 0, run.stdout + run.stderr


def test_formats_the_context_cannot_render_to_are_named_with_the_reason():
    run = info(code=UNSUPPORTED_FRAMEBUFFERS)
    report = f"{run.stdout}{run.stderr}"
    assert run.returncode == 1, report
    for name in ("GL_R32F", "GL_RGBA32F", "GL_RG16F", "GL_R32I", "GL_RGBA32UI", "GL_R8"):
        assert re.search(f"^format {name} +: no   gpgpuCreateTextureFrom: this context cannot "
                         f"render to {name}: Unsupported framebuffer format$", run.stdout,
                         re.M), report
    assert "\nfloat render target   : FAIL gpgpuCreateTextureFrom: this context cannot render to " \
           "GL_RGBA32F: " in run.stdout, report
    assert "\nformats rendered      : 0 of 15: none\n" in run.stdout, report
    assert run.stdout.endswith("\nFAIL: 2 of 6 checks failed\n"), report


@pytest.mark.parametrize("env, unset, reason", [
    ({"GPGPU_CONTEXT": "glut"}, ["DISPLAY"],
     "FAIL: the compute context did not come up: gpgpuInit: cannot open an X display: DISPLAY "
     "is not set; "),
    ({"GPGPU_LIBRARY": "/nowhere/libgpgpu.so.1"}, [],
     "FAIL: libgpgpu cannot be loaded; tried GPGPU_LIBRARY, /nowhere/libgpgpu.so.1 (no such "
     "file). "),
], ids=["no context", "no library"])
def test_what_stops_the_report_is_its_last_line(env, unset, reason):
    run = info(env=env, unset=unset)
    assert run.returncode == 1, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1].startswith(reason), run.stdout


def test_takes_no_arguments():
    run = info("--help")
    assert (run.returncode, run.stdout, run.stderr) == (2, "", "usage: python -m gpgpu\n")
