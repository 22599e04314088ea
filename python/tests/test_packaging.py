"""Packaging: `pip install --no-build-isolation` of python/ with Debian's pip and setuptools, into
a virtual environment, finds the library `cmake --install` put in the same prefix, with no path
given and no variable set; and the installed version is the project's."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT, expect_success

PROGRAM = """
import importlib.metadata, numpy as np, gpgpu
print("loaded:", gpgpu.load())
print("version:", gpgpu.__version__, importlib.metadata.version("gpgpu"))
with gpgpu.init(width=3, height=2) as ctx:
    t = ctx.texture(np.arange(24, dtype=np.float32).reshape(2, 3, 4))
    print("round trip:", t.download().ravel().tolist() == list(range(24)))
print("from:", gpgpu.__file__)
"""


@pytest.fixture
def build_tree(library_path):
    build = os.path.dirname(library_path)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        pytest.fail(f"{library_path} is not in a CMake build tree, which this test installs from",
                    pytrace=False)
    return build


def run(command, **keywords):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **keywords)
    assert result.returncode == 0, f"{command}: status {result.returncode}\n{result.stdout}" \
                                   f"{result.stderr}"
    return result


def test_pip_install_finds_the_installed_library(build_tree, tmp_path):
    # The environment is the prefix of both: the library in lib/, the package in site-packages.
    environment = tmp_path / "env"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(environment)])
    install = run(["cmake", "--install", build_tree, "--prefix", str(environment)])
    # The package is the environment's pip's to install: a copy where the system's python3 would
    # look under the prefix (lib/python3.X/dist-packages) is one the environment never reads.
    assert sorted(environment.glob("lib/python3*/dist-packages")) == [], install.stdout
    assert "Not installing the Python package: " in install.stdout, install.stdout
    # A copy of the package's folder: pip builds in place, and the tree stays clean.
    source = tmp_path / "source"
    shutil.copytree(PACKAGE_ROOT, source, ignore=shutil.ignore_patterns(
        "tests", "__pycache__", "_installed.py", "build", "*.egg-info"))
    python = str(environment / "bin" / "python")
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "--quiet", str(source)])
    # Every module of the package, its subpackages' (gpgpu/dask/) too: one that the project's
    # list of packages leaves out would install without its files, and fail only on import.
    site, = environment.glob("lib/python3*/site-packages")
    installed = sorted(str(path.relative_to(site)) for path in (site / "gpgpu").rglob("*.py"))
    assert installed == sorted(str(path.relative_to(source)) for path in
                               (source / "gpgpu").rglob("*.py")), installed

    clean = {name: value for name, value in os.environ.items()
             if name not in ("GPGPU_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    output = expect_success(subprocess.run([python, "-c", PROGRAM], env=clean, cwd=tmp_path,
                                           capture_output=True, text=True, timeout=120))
    assert f"loaded: {environment}/lib/libgpgpu.so.1\n" in output, output
    with open(os.path.join(PACKAGE_ROOT, "gpgpu", "_version.py")) as record:
        version = record.read().split('"')[1]
    assert f"version: {version} {version}\n" in output
    assert "round trip: True" in output
    assert f"from: {environment}/lib/" in output and "site-packages/gpgpu/__init__.py" in output
