#!/usr/bin/env bash
# Runs a build's CTest suite in its passes: the GLUT way on a virtual X display (or the display
# that is set), then the EGL way and the tests that need no GL with no display at all, then, unless
# --llvmpipe-only is given, the EGL way once more on Mesa's other software driver (softpipe), so
# that nothing depends on one driver's particulars. Extra arguments go to every ctest. Runs every
# pass, and exits non-zero if any failed.
#
# Usage: scripts/ctest-ways.sh BUILD_DIR [--llvmpipe-only] [CTEST_ARGUMENTS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
softpipe=1
if [ "${1:-}" = --llvmpipe-only ]; then
  softpipe=0
  shift
fi
ctest=(ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@")

status=0
pass() {
  local title=$1
  shift
  printf '\n== %s\n' "$title"
  "$@" || status=1
}

pass "GLUT way, on an X display" "$root/scripts/with-display.sh" "${ctest[@]}" -L '^glut$'
pass "EGL way, and the tests without GL, with no X display" \
  env -u DISPLAY "${ctest[@]}" -L '^(egl|nogl)$'
if [ "$softpipe" -eq 1 ]; then
  pass "EGL way on softpipe, with no X display" \
    env -u DISPLAY GALLIUM_DRIVER=softpipe "${ctest[@]}" -L '^egl$'
fi
exit "$status"
