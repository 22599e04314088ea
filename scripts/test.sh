#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test on a real GL: each test
# that touches GL once through GLUT on an X display (a virtual one when none is set) and once
# through EGL with no display at all, on Mesa's llvmpipe, then the EGL pass again on softpipe.
# Ends with one verdict over all the passes, the line "N passed, M failed, K skipped", and exits
# non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/ctest-ways.sh" "$build"
