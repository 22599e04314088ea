"""Finding libgpgpu: the path given, GPGPU_LIBRARY, the build tree, the loader; and the reasons.

No GL here, only loading; still a process each, since a process loads one library. The package is
copied where needed, so that the build tree beside it is the one the case lays out.
"""

import os
import re
import shutil

import pytest

from conftest import PACKAGE_ROOT, SOURCE_ROOT, expect_success, run_python


@pytest.fixture
def lone_package(tmp_path):
    """A copy of the package as a source tree has it, with no build tree beside it:
    root/python/gpgpu and root/python/pyproject.toml."""
    shutil.copytree(os.path.join(PACKAGE_ROOT, "gpgpu"), tmp_path / "python" / "gpgpu",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    shutil.copy(os.path.join(PACKAGE_ROOT, "pyproject.toml"), tmp_path / "python")
    return tmp_path


LOAD = """
try:
    print("loaded:", gpgpu.load({argument}))
except Exception as error:
    print(type(error).__name__ + ":", error)
"""


def load(root, argument="", env=None):
    unset = ["GPGPU_LIBRARY", "LD_LIBRARY_PATH"]
    run = run_python(LOAD.format(argument=argument), env=env,
                     unset=[name for name in unset if name not in (env or {})],
                     path=str(root / "python"))
    return expect_success(run)


def test_build_tree_beside_the_package(lone_package, library_path):
    (lone_package / "build").mkdir()
    os.symlink(library_path, lone_package / "build" / "libgpgpu.so.1")
    expected = lone_package / "build" / "libgpgpu.so.1"
    assert load(lone_package) == f"loaded: {expected}\n"


def test_loader_search_path_last(lone_package, library_path):
    folder = lone_package / "elsewhere"
    folder.mkdir()
    os.symlink(library_path, folder / "libgpgpu.so.1")
    assert load(lone_package, env={"LD_LIBRARY_PATH": str(folder)}) == "loaded: libgpgpu.so.1\n"


def test_nothing_found_names_every_place_tried(lone_package):
    output = load(lone_package)
    assert output.startswith("OSError: libgpgpu cannot be loaded; tried ")
    assert f"the build tree, {lone_package}/build/libgpgpu.so.1 (no such file)" in output
    assert "the loader's search path, libgpgpu.so.1 (libgpgpu.so.1: cannot open" in output
    assert output.endswith(f"Pass its path to gpgpu.load() or set GPGPU_LIBRARY, or build it into "
                           f"{lone_package}/build (bash {lone_package}/scripts/build.sh), or put "
                           f"its folder on LD_LIBRARY_PATH.\n"), output


def test_an_installed_package_names_every_prefix_searched(tmp_path):
    # A package pip put in a prefix looks in the library folders of that prefix and of the usual
    # ones; the refusal once listed only the folders where a file was, so that with none there it
    # named the loader alone and not where to install the library.
    site = tmp_path / "lib" / "python3" / "dist-packages"
    shutil.copytree(os.path.join(PACKAGE_ROOT, "gpgpu"), site / "gpgpu",
                    ignore=shutil.ignore_patterns("__pycache__", "_installed.py"))
    output = expect_success(run_python(LOAD.format(argument=""), path=str(site),
                                       unset=["GPGPU_LIBRARY", "LD_LIBRARY_PATH"]))
    assert output.startswith("OSError: libgpgpu cannot be loaded; tried "), output
    for prefix in (str(tmp_path), "/usr/local", "/usr"):
        assert f"an install prefix, {prefix}/lib/libgpgpu.so.1 (no such file)" in output, output
    assert "the loader's search path, libgpgpu.so.1 (libgpgpu.so.1: cannot open" in output
    assert output.endswith("Pass its path to gpgpu.load() or set GPGPU_LIBRARY, or install the "
                           "package with pip, which builds the library into it (pip install "
                           "--no-build-isolation ./python, from the source tree), or install the "
                           "library into one of the prefixes above (cmake --install build "
                           "--prefix PREFIX), or put its folder on LD_LIBRARY_PATH.\n"), output


@pytest.mark.parametrize("how", ["argument", "GPGPU_LIBRARY"])
def test_a_chosen_path_is_the_only_one_tried(lone_package, library_path, how):
    # A library is there in the build tree, and must not be taken instead of the one named.
    (lone_package / "build").mkdir()
    os.symlink(library_path, lone_package / "build" / "libgpgpu.so.1")
    missing = str(lone_package / "typo" / "libgpgpu.so.1")
    if how == "argument":
        output = load(lone_package, argument=repr(missing))
        place = "the path given"
    else:
        output = load(lone_package, env={"GPGPU_LIBRARY": missing})
        place = "GPGPU_LIBRARY"
    assert output == (f"OSError: libgpgpu cannot be loaded; tried {place}, {missing} (no such "
                      f"file). Pass its path to gpgpu.load() or set GPGPU_LIBRARY to a path "
                      f"that holds it.\n")


def test_a_file_that_is_no_library_says_why(lone_package):
    fake = lone_package / "libgpgpu.so.1"
    fake.write_text("not a shared object, but long enough to have a header\n" * 4)
    output = load(lone_package, env={"GPGPU_LIBRARY": str(fake)})
    assert f"OSError: libgpgpu cannot be loaded; tried GPGPU_LIBRARY, {fake} (" in output
    assert "invalid ELF header" in output


def test_another_library_is_passed_over_with_its_reason(lone_package):
    # A library that opens but is not libgpgpu once raised AttributeError from ctypes.
    output = load(lone_package, argument=repr("/lib/x86_64-linux-gnu/libm.so.6"))
    assert output.startswith("OSError: libgpgpu cannot be loaded; tried the path given, "
                             "/lib/x86_64-linux-gnu/libm.so.6 (not libgpgpu"), output
    assert "it has no gpgpuError" in output


@pytest.mark.parametrize("argument", ["{path!r}.encode()", "__import__('pathlib').Path({path!r})"],
                         ids=["bytes", "PathLike"])
def test_a_path_of_bytes_or_pathlike(lone_package, library_path, argument):
    # A bytes path once raised TypeError; a path is a path, whatever its type.
    output = load(lone_package, argument=argument.format(path=library_path))
    assert output == f"loaded: {library_path}\n", output


def test_a_path_of_another_type(lone_package):
    assert load(lone_package, argument="3") == \
        "TypeError: path: expected str, bytes or os.PathLike, got int\n"


def test_one_library_per_process(library_path, tmp_path):
    other = tmp_path / "libgpgpu.so.1"
    os.symlink(library_path, other)  # the same file by another name is the same library
    output = expect_success(run_python(f"""
print(gpgpu.load({library_path!r}) == gpgpu.load({str(other)!r}) == gpgpu.load())
try:
    gpgpu.load("/usr/lib/libm.so.6")
except gpgpu.GpgpuError as error:
    print("refused:", error)
"""))
    assert output.startswith("True\n")
    assert f"refused: libgpgpu is already loaded from {library_path}" in output


def test_version_is_the_projects(library_path):
    # VERSION is the one place: the library CMake built carries it in its file name.
    with open(os.path.join(SOURCE_ROOT, "VERSION")) as record:
        version = record.read().strip()
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version), version
    assert os.path.basename(os.path.realpath(library_path)) == f"libgpgpu.so.{version}"
    # A version without its entry in the changelog is one its users cannot read up on.
    with open(os.path.join(SOURCE_ROOT, "CHANGELOG.md")) as changelog:
        assert re.search(rf"^## \[{re.escape(version)}\] - ", changelog.read(), re.M), \
            f"CHANGELOG.md has no entry '## [{version}] - ...' for VERSION's {version}"
    # The package asks the loader for the SONAME of the major version it was written for.
    output = expect_success(run_python("print(gpgpu.__version__, gpgpu._library.SONAME)"))
    assert output == f"{version} libgpgpu.so.{version.split('.')[0]}\n"
