#!/usr/bin/env bash
# Runs a command on the X display that is set, or on a fresh virtual one when none is, and exits
# with the command's status.
#
# The virtual server chooses its display number itself and hands it back (-displayfd): it claims
# the number when it binds the socket, so runs started at the same moment on one machine each get
# their own display instead of racing for the first free one. It admits only clients holding a
# cookie made for this run, listens on no TCP port, and is stopped when the command ends.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/gpgpu-display.XXXXXX")
server=
stopServer() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stopServer EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The server reads every cookie in its file whatever display it is filed under, so its own copy
# can be written before the number is known; the clients' copy is filed under the real number.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$dir/server.auth" "$dir/Xauthority"
xauth -q -f "$dir/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$dir/server.auth" -screen 0 1280x1024x24 -nolisten tcp \
  3>"$dir/display" >"$dir/Xvfb.log" 2>&1 &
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

status=0
"$@" || status=$?
exit "$status"
