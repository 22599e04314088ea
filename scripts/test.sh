#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test on a real GL (Mesa's
# llvmpipe under a virtual X display when none is set). Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
