"""Packaging with pip, as a new user installs the package: `pip install --no-build-isolation
./python` into a fresh virtual environment (Debian's pip, setuptools, wheel and numpy, nothing
from an index) builds the library with CMake into the package, and a saxpy then runs from outside
the tree with nothing set; `pip wheel` gives a wheel that installs and runs with its tree gone; and
a package installed by pip and by `cmake --install` into one place loads one library, the one
inside the package, and says so.

Each case builds the library once or twice (a few seconds each), so CTest runs this file on its
own (packaging_pip), apart from the rest of the package's suite.
"""

import glob
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import SOURCE_ROOT, expect_success

# What pip's build of the package reads of the tree: the library's CMake project and sources, the
# version and the package.
TREE_PARTS = ("CMakeLists.txt", "VERSION", "cmake", "src", "python")

SAXPY = """
import importlib.metadata, os, numpy as np, gpgpu
print("loaded:", gpgpu.load())
print("version:", gpgpu.__version__, importlib.metadata.version("gpgpu"))
print("from:", os.path.dirname(gpgpu.__file__))
index = np.arange(4 * 64 * 32, dtype=np.float32).reshape(32, 64, 4)
x, y = index % 97 - 48, index % 89 * 0.5         # 2.5 x + y is exact in float32, fused or not
with gpgpu.init(width=64, height=32) as ctx:
    out = ctx.texture(width=64, height=32)
    ctx.kernel('''
        uniform sampler2D x, y;
        uniform float alpha;
        void main() {
            vec2 at = gl_TexCoord[0].st;
            gl_FragColor = alpha * texture2D(x, at) + texture2D(y, at);
        }''').run(out, x=ctx.texture(x), y=ctx.texture(y), alpha=2.5)
    print("saxpy exact:", np.array_equal(out.download(), np.float32(2.5) * x + y))
with open("/proc/self/maps") as maps:
    print("mapped:", " ".join(sorted({line.split()[-1] for line in maps if "libgpgpu" in line})))
"""


def run(command, **keywords):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, **keywords)
    assert result.returncode == 0, f"{command}: status {result.returncode}\n{result.stdout}" \
                                   f"{result.stderr}"
    return result


def clean_environment(**extra):
    """As a user's shell has it: nothing pointing at a library, a package or a build's jobs."""
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("GPGPU_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH",
                                   "PYTHONUNBUFFERED", "CMAKE_BUILD_PARALLEL_LEVEL")}
    environment.update(PYTHONDONTWRITEBYTECODE="1", **extra)
    return environment


def copy_tree(target):
    """The parts of the source tree pip's build reads, without what builds left in them."""
    target.mkdir()
    for part in TREE_PARTS:
        source = os.path.join(SOURCE_ROOT, part)
        if os.path.isdir(source):
            shutil.copytree(source, target / part, ignore=shutil.ignore_patterns(
                "__pycache__", "build", "*.egg-info", "_installed.py", "_native*.so",
                "libgpgpu.so*"))
        else:
            shutil.copy(source, target / part)
    return target


def make_environment(where):
    """A fresh virtual environment of this interpreter that sees Debian's numpy, setuptools and
    wheel; its python."""
    run([sys.executable, "-m", "venv", "--system-site-packages", str(where)])
    return str(where / "bin" / "python")


def pip(python, *arguments, **keywords):
    return run([python, "-m", "pip", "--disable-pip-version-check", "--no-input", *arguments],
               env=clean_environment(), **keywords)


def site_packages(python):
    return run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"]) \
        .stdout.strip()


def saxpy(python, cwd, **environment):
    """SAXPY's report, from a folder outside the tree, with nothing set."""
    return expect_success(subprocess.run([python, "-c", SAXPY], env=clean_environment(
        **environment), cwd=cwd, capture_output=True, text=True, timeout=120))


def version():
    with open(os.path.join(SOURCE_ROOT, "VERSION")) as record:
        return record.read().strip()


def expect_one_library(report, package):
    """The report of a saxpy that loaded the library inside package, and no other, and computed."""
    library = os.path.join(package, "libgpgpu.so.1")
    assert f"loaded: {library}\n" in report, report
    assert f"mapped: {library}\n" in report, report
    assert f"from: {package}\n" in report, report
    assert f"version: {version()} {version()}\n" in report, report
    assert "saxpy exact: True\n" in report, report


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """`pip wheel ./python` of a copy of the tree, which is then removed: the wheel stands alone."""
    root = tmp_path_factory.mktemp("wheel")
    tree = copy_tree(root / "tree")
    pip(sys.executable, "wheel", "--no-build-isolation", "--no-index", "--no-deps", "--wheel-dir",
        str(root / "dist"), "./python", cwd=tree)
    shutil.rmtree(tree)
    made = glob.glob(str(root / "dist" / "gpgpu-*.whl"))
    assert len(made) == 1, made
    return made[0]


def test_pip_install_builds_the_library_into_the_package(tmp_path):
    tree = copy_tree(tmp_path / "tree")
    python = make_environment(tmp_path / "env")
    install = pip(python, "install", "--verbose", "--no-build-isolation", "--no-index", "./python",
                  cwd=tree)
    # CMake's build of the library alone, in Release, with a bounded number of jobs.
    log = install.stdout + install.stderr
    for option in ("-DGPGPU_BUILD_TESTS=OFF", "-DGPGPU_BUILD_EXAMPLES=OFF",
                   "-DGPGPU_BUILD_BENCH=OFF", "-DCMAKE_BUILD_TYPE=Release"):
        assert option in log, log
    assert f"--target gpgpu -j {min(4, os.cpu_count())}\n" in log, log
    assert glob.glob(str(tree / "python" / "build" / "*" / "libgpgpu" / "tests")) == []

    package = os.path.join(site_packages(python), "gpgpu")
    library = os.path.join(package, "libgpgpu.so.1")
    assert os.path.isfile(library) and not os.path.islink(library), os.listdir(package)
    # Every module of the package, its subpackages' (gpgpu/dask/) too: one that the project's
    # list of packages leaves out would install without its files, and fail only on import.
    source = tree / "python"
    installed = sorted(os.path.relpath(path, os.path.dirname(package))
                       for path in glob.glob(os.path.join(package, "**", "*.py"), recursive=True))
    assert installed == sorted(str(path.relative_to(source)) for path in
                               (source / "gpgpu").rglob("*.py")), installed
    (tmp_path / "elsewhere").mkdir()
    expect_one_library(saxpy(python, tmp_path / "elsewhere"), package)
    report = expect_success(subprocess.run(
        [python, "-m", "gpgpu"], env=clean_environment(), cwd=tmp_path / "elsewhere",
        capture_output=True, text=True, timeout=120), "PASS: this machine can run the library")
    assert f"library               : {library} (the package's own library)\n" in report, report


def test_the_wheel_stands_alone(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        names = sorted(archive.namelist())
    native = "gpgpu/_native" + sysconfig.get_config_var("EXT_SUFFIX")
    assert "gpgpu/libgpgpu.so.1" in names and native in names, names
    assert [name for name in names if name.endswith(".c")] == [], names
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    assert os.path.basename(wheel) == f"gpgpu-{version()}-{tag}-{tag}-linux_x86_64.whl"

    python = make_environment(tmp_path / "env")
    pip(python, "install", "--no-index", wheel)
    (tmp_path / "elsewhere").mkdir()
    expect_one_library(saxpy(python, tmp_path / "elsewhere"),
                       os.path.join(site_packages(python), "gpgpu"))


@pytest.fixture(scope="module")
def system_python_dir():
    """Where this interpreter's pip installs for the machine, /usr/local/lib/python3.X/..., as a
    folder under /usr/local: the folder cmake --install is told to fill too."""
    place = sysconfig.get_path("purelib")
    if not place.startswith("/usr/local/"):
        pytest.skip(f"{sys.executable} installs into {place}, not under /usr/local")
    return os.path.relpath(place, "/usr/local")


@pytest.fixture(scope="module")
def usr_local_build(tmp_path_factory, system_python_dir):
    """The library and the package built by CMake for /usr/local, to be installed under DESTDIR."""
    root = tmp_path_factory.mktemp("usr-local")
    tree = copy_tree(root / "tree")
    run(["cmake", "-S", str(tree), "-B", str(root / "build"), "-DCMAKE_INSTALL_PREFIX=/usr/local",
         f"-DGPGPU_INSTALL_PYTHONDIR={system_python_dir}", "-DGPGPU_BUILD_TESTS=OFF",
         "-DGPGPU_BUILD_EXAMPLES=OFF", "-DGPGPU_BUILD_BENCH=OFF"])
    run(["cmake", "--build", str(root / "build"), "-j", "4"])
    return str(root / "build")


def test_pip_and_cmake_into_one_environment(wheel, tmp_path, request):
    # The environment is the prefix of both: the library in lib/, the package in site-packages.
    environment = tmp_path / "env"
    python = make_environment(environment)
    build = os.path.dirname(request.getfixturevalue("library_path"))
    if not os.path.exists(os.path.join(build, "cmake_install.cmake")):
        pytest.fail(f"{build} is not a CMake build tree to install from", pytrace=False)
    install = run(["cmake", "--install", build, "--prefix", str(environment)])
    # The package is the environment's pip's to install: a copy where the system's python3 would
    # look under the prefix (lib/python3.X/dist-packages) is one the environment never reads.
    assert sorted(environment.glob("lib/python3*/dist-packages")) == [], install.stdout
    assert "Not installing the Python package: " in install.stdout, install.stdout
    pip(python, "install", "--no-index", wheel)
    (tmp_path / "elsewhere").mkdir()
    expect_one_library(saxpy(python, tmp_path / "elsewhere"),
                       os.path.join(site_packages(python), "gpgpu"))
    assert os.path.exists(environment / "lib" / "libgpgpu.so.1")  # there, and not loaded


@pytest.mark.parametrize("order", ["cmake, then pip", "pip, then cmake"])
def test_pip_and_cmake_into_one_folder(wheel, usr_local_build, system_python_dir, tmp_path,
                                       order):
    # The machine's own /usr/local, staged: `sudo cmake --install build` and `sudo pip install`
    # of the same package land in one folder.
    stage = tmp_path / "stage"
    folder = os.path.join(str(stage), "usr", "local", system_python_dir)
    package = os.path.join(folder, "gpgpu")

    def by_cmake():
        return run(["cmake", "--install", usr_local_build],
                   env=dict(clean_environment(), DESTDIR=str(stage))).stdout

    def by_pip():
        pip(sys.executable, "install", "--no-index", "--no-deps", "--break-system-packages",
            "--root", str(stage), wheel)

    if order == "cmake, then pip":
        by_cmake()
        assert os.path.exists(os.path.join(package, "_installed.py"))
        by_pip()
    else:
        by_pip()
        message = by_cmake()
        assert f"Not installing the Python package: pip installed it in /usr/local/" \
               f"{system_python_dir} (gpgpu-{version()}.dist-info)" in message, message
        assert not os.path.exists(os.path.join(package, "_installed.py")), os.listdir(package)
    # Both libraries are there; the package loads the one pip built into it, and no other.
    assert os.path.exists(stage / "usr" / "local" / "lib" / "libgpgpu.so.1")
    (tmp_path / "elsewhere").mkdir()
    expect_one_library(saxpy(sys.executable, tmp_path / "elsewhere", PYTHONPATH=folder), package)
