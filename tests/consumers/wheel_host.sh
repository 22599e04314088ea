#!/usr/bin/env bash
# Inside a minimal Debian 12 (scripts/wheel-machine.sh makes one): installs the runtime packages
# that docs/install.md names and nothing else, checks that nothing to build with came along, then
# installs the wheel into a virtual environment with pip, from no index, and runs `python -m gpgpu`
# and a saxpy from outside any source tree, with no display (EGL).
#
#   wheel_host.sh WHEEL
set -euo pipefail
wheel=$1
die() {
  printf 'wheel_host.sh: %s\n' "$*" >&2
  exit 1
}

# What the wheel needs at run time (docs/install.md), and python3-venv for the environment pip
# installs into: Debian's own interpreter refuses pip's writes.
runtime=(libgl1 libegl1 libglew2.2 libglu1-mesa libglut3.12 libgl1-mesa-dri python3-numpy)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${runtime[@]}" python3-venv >/dev/null

# A machine that could build would hide a wheel that needs building.
for tool in cc gcc c++ g++ cmake make; do
  if command -v "$tool" >/dev/null; then die "$tool is installed: the root is not a runtime-only machine"; fi
done
for header in /usr/include/GL/gl.h /usr/include/GL/glew.h /usr/include/EGL/egl.h; do
  [ ! -e "$header" ] || die "$header is installed: the root is not a runtime-only machine"
done
[ -z "$(find /usr/include -name Python.h 2>/dev/null)" ] || die "Python's headers are installed"

python3 -m venv --system-site-packages /root/env
/root/env/bin/pip install --no-index --disable-pip-version-check --quiet "$wheel"

# From a folder with no package beside it, with nothing set: the environment's package and the
# library inside it.
mkdir -p /tmp/elsewhere
cp examples/saxpy.py /tmp/elsewhere/saxpy.py
cd /tmp/elsewhere
unset DISPLAY GPGPU_LIBRARY PYTHONPATH LD_LIBRARY_PATH
/root/env/bin/python -m gpgpu
/root/env/bin/python -c 'import gpgpu; print("gpgpu", gpgpu.__version__, "loaded", gpgpu.load())'
/root/env/bin/python saxpy.py 256 256
