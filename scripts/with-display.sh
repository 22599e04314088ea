#!/usr/bin/env bash
# Runs a command on the X display that is set, or on a fresh virtual one when none is, and exits
# with the command's status.
#
# The virtual server chooses its display number itself and hands it back (-displayfd) once it
# accepts connections: it claims a number only when it can bind that number's sockets, the
# abstract one included, which every root on the machine's network shares (the lock files in
# /tmp are not), so runs started at the same moment, here or in another root, each get their own
# display instead of racing for the first free one. It admits only clients holding a cookie made
# for this run, listens on no TCP port, and is stopped when the command ends, on SIGTERM or SIGINT
# (passed on to the command first) and when this script dies (SIGKILL included).
#
# -noreset: by default an X server resets whenever its last client disconnects, and closes every
# connection it has accepted but not yet answered, so a client that connects just as another one
# leaves fails to open the display with no reason given (freeglut: "failed to open display").
# Test programs come and go by the hundred, each child its own client, so without it the race is
# lost now and then on a loaded machine.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/gpgpu-display.XXXXXX")
server= command=
stopServer() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
# The command first, so that it ends with a display still there, then the server (on EXIT).
forward() {
  local signal=$1 status=$2
  if [ -n "$command" ]; then
    kill -s "$signal" "$command" 2>/dev/null || true
    # wait returns early whenever another trapped signal comes: wait again until it is gone.
    while kill -0 "$command" 2>/dev/null; do wait "$command" 2>/dev/null || true; done
  fi
  exit "$status"
}
trap stopServer EXIT
trap 'forward HUP 129' HUP
trap 'forward INT 130' INT
trap 'forward TERM 143' TERM

# The server reads every cookie in its file whatever display it is filed under, so its own copy
# can be written before the number is known; the clients' copy is filed under the real number.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$dir/server.auth" "$dir/Xauthority"
xauth -q -f "$dir/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# setpriv ends the server along with this script even where no trap can run.
deathSignal=()
command -v setpriv >/dev/null 2>&1 && deathSignal=(setpriv --pdeathsig TERM --)
mkfifo "$dir/display"
"${deathSignal[@]}" Xvfb -displayfd 3 -noreset -auth "$dir/server.auth" -screen 0 1280x1024x24 \
  -nolisten tcp 3>"$dir/display" >"$dir/Xvfb.log" 2>&1 &
server=$!
# The number comes once the server accepts connections; end of file means it gave up, and a
# minute of silence that it hangs.
number=
read -r -t 60 number <"$dir/display" || true
if ! [[ $number =~ ^[0-9]+$ ]]; then
  echo "with-display.sh: Xvfb did not start:" >&2
  cat "$dir/Xvfb.log" >&2
  exit 1
fi

export DISPLAY=:$number
export XAUTHORITY=$dir/Xauthority
xauth -q add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"

# In the background, so that this script is awake to pass signals on; a command started so would
# have SIGINT and SIGQUIT ignored and standard input from /dev/null, which env and the
# redirection undo, so that it runs as it would in the foreground.
env --default-signal=INT,QUIT -- "$@" <&0 &
command=$!
status=0
wait "$command" || status=$?
command=
exit "$status"
