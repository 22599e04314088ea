#!/usr/bin/env bash
# Installs from Debian's archive whatever the build, the tests and the examples need and the
# machine lacks. Extra package names may be given as arguments. Uses sudo when not root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgl-dev libglu1-mesa-dev freeglut3-dev libglew-dev libegl-dev
  libgl1-mesa-dri          # Mesa's llvmpipe and softpipe: a GL with no GPU
  libegl-mesa0             # Mesa's EGL: a context on a device, with no X server
  xvfb xauth               # a virtual X display for headless machines
  procps                   # ps, with which the tests of scripts/ find the display's processes
  googletest libgtest-dev
  libpng-dev python3       # the examples: the heat picture, the ctypes host, the test runner
  python3-numpy python3-opengl python3-pytest   # the Python package, its example and its tests
  python3-distributed      # gpgpu.dask, its tests, tiles.py, heat_dask.py: a Dask cluster
  python3-pip python3-setuptools python3-wheel python3-venv   # pip install ./python
  python3-dev              # the package's compiled module, built by CMake and by pip
  valgrind libasan8 libubsan1   # the memory checks of scripts/check.sh
  libbenchmark-dev         # Google Benchmark: the benchmarks are built with everything else
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
