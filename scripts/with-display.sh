#!/usr/bin/env bash
# Runs a command on the X display that is set, or on a fresh virtual one when none is.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
