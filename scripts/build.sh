#!/usr/bin/env bash
# Configures and builds into build/ (or $GPGPU_BUILD_DIR), warnings as errors. Extra arguments go
# to CMake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DGPGPU_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
