#!/usr/bin/env bash
# The memory checks, after the normal suite: every test again in a build with AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/, or $GPGPU_ASAN_BUILD_DIR), then valgrind's memcheck
# over an example host and the info-log paths of the normal build. Each checker must also catch a
# leak made on purpose through the library, or its clean result means nothing. Then the wheel on
# another machine: pip's wheel installed and run in a minimal Debian 12 with only the runtime
# packages (scripts/wheel-machine.sh). Installs what is missing, builds both trees, and exits
# non-zero on any finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}
asan=${GPGPU_ASAN_BUILD_DIR:-$root/build-asan}
display=("$root/scripts/with-display.sh")

"$root/scripts/setup.sh"
GPGPU_BUILD_DIR=$build "$root/scripts/build.sh"
# The library and its tests only: the examples' checks run them from Python and under LD_PRELOAD,
# where a library built with the sanitizers cannot be loaded. Memcheck covers an example below.
GPGPU_BUILD_DIR=$asan "$root/scripts/build.sh" -DGPGPU_SANITIZE=ON -DGPGPU_BUILD_EXAMPLES=OFF

failed=0
fail() {
  echo "check.sh: $*" >&2
  failed=1
}

# A run that must fail with a leak report naming the library's frame. Its standard error is kept
# whole so that a canary that stops singing can be read.
expectLeakThroughLibrary() {
  local name=$1 report
  shift
  report=$(mktemp)
  if "$@" >/dev/null 2>"$report"; then
    cat "$report" >&2
    fail "$name exited 0: the checker missed a leak made through printShaderInfoLog"
  elif ! grep -q "printInfoLog" "$report" || ! grep -q "leak_canary.cpp" "$report"; then
    cat "$report" >&2
    fail "$name failed, but without a leak report through the library's printInfoLog"
  else
    echo "$name: the leak made on purpose was reported"
  fi
  rm -f "$report"
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
"$root/scripts/ctest-ways.sh" "$asan" --llvmpipe-only || fail "the sanitizer suite failed"
"${display[@]}" "$asan/tests/infolog_host" >/dev/null || fail "infolog_host failed under the sanitizers"
expectLeakThroughLibrary "LeakSanitizer" "${display[@]}" "$asan/tests/leak_canary"

echo "== valgrind memcheck"
# Any invalid access, use of an undefined value or definitely lost block fails the run. Blocks kept
# on purpose (GLUT's argument list) are still reachable and pass. The debug information of Mesa's
# driver is kept after libGL unloads it, so that the reports and the suppressions can name it.
memcheckStatus=99
memcheck=(valgrind --tool=memcheck --error-exitcode=$memcheckStatus --leak-check=full
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --keep-debuginfo=yes
  --num-callers=50 --suppressions="$root/tests/valgrind.supp")
# Each host on both ways of getting a context: GLUT on a display, EGL with none.
onWay() {
  local way=$1
  shift
  if [ "$way" = glut ]; then
    "${display[@]}" env GPGPU_CONTEXT=glut "$@"
  else
    env -u DISPLAY GPGPU_CONTEXT=egl "$@"
  fi
}
# memcheckClean NAME WAY OPTIONS HOST...: OPTIONS names an array of memcheck's options.
memcheckClean() {
  local name=$1 way=$2 log
  local -n options=$3
  shift 3
  log=$(mktemp)
  if onWay "$way" "${options[@]}" --log-file="$log" "$@" >/dev/null; then
    echo "$name: memcheck clean ($(grep -o 'ERROR SUMMARY: .*' "$log"))"
  else
    cat "$log" >&2
    fail "$name failed under memcheck"
  fi
  rm -f "$log"
}
for host in "$build/examples/roundtrip 37 19" "$build/tests/infolog_host"; do
  for way in glut egl; do
    # shellcheck disable=SC2086 # the host's arguments are words
    memcheckClean "$(basename "${host%% *}") ($way way)" "$way" memcheck $host
  done
done
# As memcheck runs by hand, without --keep-debuginfo=yes: libGL has unloaded Mesa's driver by the
# leak check, so the driver's frames have no object name, and the suppressions must hold there too.
byHand=("${memcheck[@]/--keep-debuginfo=yes/--keep-debuginfo=no}")
memcheckClean "roundtrip (glut way, the driver's debug information not kept)" glut byHand \
  "$build/examples/roundtrip" 37 19
expectLeakThroughLibrary "memcheck" "${display[@]}" "${memcheck[@]}" "$build/tests/leak_canary"

echo "== ThreadSanitizer: contexts on many threads"
# The library and the tests of threads only, in a tree of their own (build-tsan/, or
# $GPGPU_TSAN_BUILD_DIR): ThreadSanitizer cannot be mixed with AddressSanitizer. Mesa is not built
# with it, so the races it sees inside Mesa's driver and LLVM are suppressed (tests/tsan.supp); any
# report left, with an access in the library's code, goes to the test's standard error and fails it.
tsan=${GPGPU_TSAN_BUILD_DIR:-$root/build-tsan}
tsanFlags="-fsanitize=thread"
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGPGPU_BUILD_EXAMPLES=OFF \
  -DGPGPU_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$tsanFlags" -DCMAKE_CXX_FLAGS="$tsanFlags" \
  -DCMAKE_EXE_LINKER_FLAGS="$tsanFlags" -DCMAKE_SHARED_LINKER_FLAGS="$tsanFlags" >/dev/null
# Each program with its cases: those of threads on the EGL way, and contexts in sequence.
cmake --build "$tsan" -j 8 --target context_threads_test context_sequence_test
for run in "context_threads_test -GlutContextThreads.*" \
    "context_sequence_test ContextSequence.ContextsInSequenceLeaveNothingBehind"; do
  program=${run%% *}
  if TSAN_OPTIONS="suppressions=$root/tests/tsan.supp" onWay egl "$tsan/tests/$program" \
      --gtest_filter="${run#* }" >/dev/null; then
    echo "$program: no race of the library's"
  else
    fail "$program failed under ThreadSanitizer"
  fi
done

echo "== The wheel on a minimal Debian 12"
# Here rather than in the test command: a system made with debootstrap takes minutes, needs root,
# mounts and Debian's archive, none of which a test run should ask for.
"$root/scripts/wheel-machine.sh" || fail "the wheel did not install and run on a minimal Debian 12"

exit $failed
