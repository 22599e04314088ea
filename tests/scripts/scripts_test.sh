#!/usr/bin/env bash
# The commands in scripts/ that the test command and CI lean on, each case a fault once seen:
#
#   scripts_test.sh display-reset     a connection accepted as the last client leaves is answered
#                                     (the server does not reset and close it)
#   scripts_test.sh display-signals   SIGTERM and SIGINT to with-display.sh reach its command, and
#                                     the server is gone when it returns, with status 143 or 130
#   scripts_test.sh find-python       a GPGPU_PYTHON that is missing or lacks a module is refused
#   scripts_test.sh verdict           ctest-ways.sh ends on one line "N passed, M failed,
#                                     K skipped" over all passes, a skipped test not counted as
#                                     passed, and exits non-zero on any failure
#
# Each case starts its own virtual display with DISPLAY unset, whatever the caller's is. WORK (a
# scratch folder) and PYTHON (any Python 3) come from the environment. Status 0 on success, 1 with
# the reason otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
python=${PYTHON:-python3}

die() {
  printf 'scripts_test.sh: %s\n' "$*" >&2
  exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK"

case "${1:-}" in
display-reset)
  env -u DISPLAY "$scripts/with-display.sh" "$python" "$here/x_reset_race.py" ||
    die "with-display.sh's server closed a connection when another client left"
  ;;

display-signals)
  for signal in TERM INT; do
    rm -f "$WORK"/*
    # The command records its process and display, then waits without handling any signal: a
    # signal that does not reach it leaves it running, and with-display.sh waiting for it.
    # Started as from a terminal, with SIGINT not ignored (a shell ignores it in what it starts in
    # the background, and bash then cannot trap it).
    env -u DISPLAY --default-signal=INT "$scripts/with-display.sh" bash -c \
      'echo "$DISPLAY" >"$0/display.new" && mv "$0/display.new" "$0/display"; exec sleep 300' \
      "$WORK" &
    wrapper=$!
    for _ in $(seq 200); do
      [ -s "$WORK/display" ] && break
      sleep 0.05
    done
    [ -s "$WORK/display" ] || die "with-display.sh did not start its command"
    # The server and the command are with-display.sh's children; sleep is the command itself.
    server=$(ps -o pid= -o comm= --ppid "$wrapper" | awk '$2 == "Xvfb" { print $1 }')
    command=$(ps -o pid= -o comm= --ppid "$wrapper" | awk '$2 == "sleep" { print $1 }')
    [ -n "$server" ] && [ -n "$command" ] || die "no Xvfb and sleep under with-display.sh"
    kill -s "$signal" "$wrapper"
    status=0
    # A signal not passed on would leave this waiting for minutes: give up after 20 seconds.
    for _ in $(seq 400); do
      kill -0 "$wrapper" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$wrapper" 2>/dev/null; then
      kill -s KILL "$command" "$wrapper" 2>/dev/null || true
      die "SIG$signal: with-display.sh still runs 20 s later; its command did not get the signal"
    fi
    wait "$wrapper" || status=$?
    expected=$((128 + $(kill -l "$signal")))
    [ "$status" -eq "$expected" ] || die "SIG$signal: with-display.sh exited with $status, not $expected"
    ! kill -0 "$command" 2>/dev/null || die "SIG$signal: the command still runs"
    ! kill -0 "$server" 2>/dev/null || die "SIG$signal: Xvfb (process $server) still runs"
    echo "SIG$signal: passed on to the command, the server stopped, exit status $status"
  done
  ;;

find-python)
  finder=("$scripts/find-python.sh")
  # Each case: what GPGPU_PYTHON says, the modules asked for, and the line expected on stderr.
  expectRefused() {
    local named=$1 wanted=$2 line=$3 out err
    if out=$(GPGPU_PYTHON=$named "${finder[@]}" "$wanted" 2>"$WORK/err"); then
      die "GPGPU_PYTHON=$named, asked for $wanted: took $out instead of refusing"
    fi
    err=$(cat "$WORK/err")
    [ -z "$out" ] || die "GPGPU_PYTHON=$named: printed '$out' on standard output"
    [[ $err == "$line" ]] || die "GPGPU_PYTHON=$named: said '$err', expected '$line'"
    echo "GPGPU_PYTHON=$named, $wanted: refused: $err"
  }
  expectRefused "$WORK/no-such-python" sys \
    "find-python.sh: GPGPU_PYTHON=\"$WORK/no-such-python\": not found; name an interpreter that exists, or unset it"
  expectRefused "$python" no_such_module \
    "find-python.sh: GPGPU_PYTHON=\"$python\" cannot import no_such_module: ModuleNotFoundError: No module named 'no_such_module'"
  found=$(GPGPU_PYTHON=$python "${finder[@]}" sys) || die "GPGPU_PYTHON=$python: refused"
  [ "$found" = "$python" ] || die "GPGPU_PYTHON=$python: took $found"
  ran=$(GPGPU_PYTHON=$python "${finder[@]}" --exec sys -- -c 'import sys; print(sys.argv[1])' ok)
  [ "$ran" = ok ] || die "GPGPU_PYTHON=$python --exec: ran nothing, or not with its arguments"
  ;;

verdict)
  # A suite of CTest's own format, one test per pass failing, one passing everywhere, and one that
  # skips itself (status 77) on the GLUT way, as a GoogleTest case that calls GTEST_SKIP does.
  tree=$WORK/tree
  mkdir -p "$tree"
  {
    for t in pass.glut:glut:true skip.glut:glut:skip pass.egl:egl:true fail.egl:egl:false \
      pass:nogl:true; do
      IFS=: read -r name label command <<<"$t"
      if [ "$command" = skip ]; then
        echo "add_test($name \"sh\" \"-c\" \"exit 77\")"
        echo "set_tests_properties($name PROPERTIES LABELS \"$label\" SKIP_RETURN_CODE 77)"
      else
        echo "add_test($name \"$command\")"
        echo "set_tests_properties($name PROPERTIES LABELS \"$label\")"
      fi
    done
  } >"$tree/CTestTestfile.cmake"
  expectVerdict() {
    local expected=$1 wantStatus=$2 status=0 last
    env -u DISPLAY "$scripts/ctest-ways.sh" "$tree" >"$WORK/out" 2>&1 || status=$?
    last=$(tail -n 1 "$WORK/out")
    if [ "$last" != "$expected" ]; then
      cat "$WORK/out" >&2
      die "last line '$last', expected '$expected'"
    fi
    [ "$status" -ne 0 ] || [ "$wantStatus" -eq 0 ] || die "'$expected' with exit status 0"
    [ "$status" -eq 0 ] || [ "$wantStatus" -ne 0 ] || die "'$expected' with exit status $status"
    echo "verdict '$last', exit status $status"
  }
  # glut 1 of 2 and 1 skipped, egl and nogl 2 of 3, softpipe 1 of 2.
  expectVerdict "4 passed, 2 failed, 1 skipped" 1
  sed -i 's/"false"/"true"/' "$tree/CTestTestfile.cmake"
  expectVerdict "6 passed, 0 failed, 1 skipped" 0
  # A pass with nothing to run fails rather than counting as passed.
  sed -i '/"glut"/d; /pass.glut/d; /skip.glut/d' "$tree/CTestTestfile.cmake"
  expectVerdict "5 passed, 1 failed, 0 skipped" 1
  ;;

*)
  die "unknown case '${1:-}'"
  ;;
esac
