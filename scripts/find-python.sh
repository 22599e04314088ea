#!/usr/bin/env bash
# Finds a Python interpreter that imports the given modules (numpy when none are named): the first
# of python3 on the PATH and Debian's /usr/bin/python3 that can. The python3 on the PATH may be a
# separately installed one (pyenv, say) that does not see Debian's python3-numpy, which
# scripts/setup.sh installs for Debian's own. An interpreter named in $GPGPU_PYTHON is the only
# one tried: one that is missing or lacks a module is refused, never swapped for another.
#
#   find-python.sh [MODULE...]                  prints the interpreter's path
#   find-python.sh --exec [MODULE...] -- ARG...  runs the interpreter with ARG... in its place
#
# When none fits: every interpreter tried and why it was passed over on standard error, status 1.
# GPGPU_PYTHON that does not fit: one line saying why on standard error, status 1.
set -euo pipefail

run=0
if [ "${1:-}" = --exec ]; then
  run=1
  shift
fi
modules=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  modules+=("$1")
  shift
done
[ "${1:-}" = -- ] && shift
[ ${#modules[@]} -gt 0 ] || modules=(numpy)
imports=$(IFS=,; echo "import ${modules[*]}")

if [ -n "${GPGPU_PYTHON:-}" ]; then
  if ! command -v "$GPGPU_PYTHON" >/dev/null 2>&1; then
    echo "find-python.sh: GPGPU_PYTHON=\"$GPGPU_PYTHON\": not found; name an interpreter that exists, or unset it" >&2
    exit 1
  elif ! why=$("$GPGPU_PYTHON" -c "$imports" 2>&1); then
    echo "find-python.sh: GPGPU_PYTHON=\"$GPGPU_PYTHON\" cannot import ${modules[*]}: ${why##*$'\n'}" >&2
    exit 1
  fi
  [ $run -eq 1 ] && exec "$GPGPU_PYTHON" "$@"
  echo "$GPGPU_PYTHON"
  exit 0
fi

labels=("python3 on the PATH" "Debian's python3")
commands=("$(command -v python3 || echo python3)" /usr/bin/python3)

tried=() seen=" "
for i in "${!commands[@]}"; do
  python=${commands[$i]}
  case "$seen" in *" $python "*) continue ;; esac
  seen+="$python "
  if ! command -v "$python" >/dev/null 2>&1; then
    tried+=("${labels[$i]}, $python: not found")
  elif why=$("$python" -c "$imports" 2>&1); then
    if [ $run -eq 1 ]; then
      exec "$python" "$@"
    fi
    echo "$python"
    exit 0
  else
    tried+=("${labels[$i]}, $python: ${why##*$'\n'}")
  fi
done

{
  echo "find-python.sh: no Python interpreter imports ${modules[*]}. Tried:"
  printf '  %s\n' "${tried[@]}"
  echo "Install Debian's packages with 'bash scripts/setup.sh', or name an interpreter in GPGPU_PYTHON."
} >&2
exit 1
