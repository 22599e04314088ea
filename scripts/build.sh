#!/usr/bin/env bash
# Configures and builds into build/ (or $GPGPU_BUILD_DIR), warnings as errors. Extra arguments go
# to CMake. Builds every target, or only those named in $GPGPU_BUILD_TARGETS (separated by spaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
read -r -a targets <<<"${GPGPU_BUILD_TARGETS:-}"
cmake -S "$root" -B "$build" -DGPGPU_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
