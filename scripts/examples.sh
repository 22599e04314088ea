#!/usr/bin/env bash
# The example command: installs what is missing, builds, and runs the example hosts on a real GL
# (a virtual X display when none is set). Exits non-zero if any example fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$root/scripts/with-display.sh" "$build/examples/roundtrip" 37 19
