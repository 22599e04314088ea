#!/usr/bin/env bash
# Runs a build's CTest suite in its passes: the GLUT way on a virtual X display (or the display
# that is set), then the EGL way and the tests that need no GL with no display at all, then, unless
# --llvmpipe-only is given, the EGL way once more on Mesa's other software driver (softpipe), so
# that nothing depends on one driver's particulars. Extra arguments go to every ctest. Runs every
# pass, ends with one verdict over all of them, the line "N passed, M failed, K skipped" (CTest's
# own counts, added up; a test that skipped itself is not counted as passed, although CTest's
# percentage counts it so), and exits non-zero if any pass failed. A pass that ran no test, or
# ended before CTest could count, counts as one failure.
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
# Without PYTHONUNBUFFERED, which some machines set and users' shells do not: under it Python makes
# C's standard output unbuffered as well, and a flush missing from a host's path goes unseen.
ctest=(env -u PYTHONUNBUFFERED ctest --test-dir "$build" --output-on-failure --no-tests=error
  -j "$(nproc)" "$@")

status=0 passed=0 failed=0 skipped=0 tally=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT
pass() {
  local title=$1 code=0 summary failures total skips
  shift
  printf '\n== %s\n' "$title"
  "$@" | tee "$log" || code=${PIPESTATUS[0]}
  [ "$code" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 73"
  summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    read -r failures total <<<"$summary"
    # "The following tests did not run:" then one line a test, "<TAB> 98 - NAME (Skipped)".
    skips=$(grep -c '^[[:space:]]*[0-9]* - .* (Skipped)$' "$log" || true)
    passed=$((passed + total - failures - skips)) failed=$((failed + failures))
    skipped=$((skipped + skips))
    tally+=("  $title: $((total - failures - skips)) passed, $failures failed, $skips skipped")
    if [ "$code" -ne 0 ] && [ "$failures" -eq 0 ]; then
      failed=$((failed + 1))
      tally+=("  $title: exit status $code although no test failed (counted as one failure)")
    fi
  else
    failed=$((failed + 1))
    tally+=("  $title: no count from CTest, exit status $code (counted as one failure)")
  fi
}

pass "GLUT way, on an X display" "$root/scripts/with-display.sh" "${ctest[@]}" -L '^glut$'
pass "EGL way, and the tests without GL, with no X display" \
  env -u DISPLAY "${ctest[@]}" -L '^(egl|nogl)$'
if [ "$softpipe" -eq 1 ]; then
  pass "EGL way on softpipe, with no X display" \
    env -u DISPLAY GALLIUM_DRIVER=softpipe "${ctest[@]}" -L '^egl$'
fi

printf '\n== Verdict over the passes\n'
printf '%s\n' "${tally[@]}"
echo "$passed passed, $failed failed, $skipped skipped"
exit "$status"
