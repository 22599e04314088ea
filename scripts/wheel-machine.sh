#!/usr/bin/env bash
# The wheel on another machine: builds `pip wheel ./python` of this commit here, then installs it
# in a minimal Debian 12 made anew with debootstrap (scripts/fresh-machine.sh) that gets only the
# library's runtime packages (no compiler, CMake or headers), and runs `python -m gpgpu` and a
# saxpy there with no display (tests/consumers/wheel_host.sh). The system is left in
# build-wheel-machine/ (or $GPGPU_FRESH_DIR). Needs root and Debian's archive; scripts/check.sh
# runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== The wheel, built from a clone of $(git -C "$root" rev-parse --short HEAD)"
[ -z "$(git -C "$root" status --porcelain)" ] ||
  echo "(the working tree has changes that are not committed: the clone has only the commit)"
git clone --quiet "$root" "$work/gpgpu"
(cd "$work/gpgpu" && /usr/bin/python3 -m pip wheel --no-build-isolation --no-index --no-deps \
  --disable-pip-version-check --quiet --wheel-dir "$work/dist" ./python)
wheel=$(echo "$work"/dist/gpgpu-*.whl)
[ -f "$wheel" ] || { echo "wheel-machine.sh: pip wheel made no wheel" >&2; exit 1; }
echo "$(basename "$wheel"), $(du -k "$wheel" | cut -f1) KiB"

GPGPU_FRESH_DIR=${GPGPU_FRESH_DIR:-$root/build-wheel-machine} \
  "$root/scripts/fresh-machine.sh" --copy "$wheel" \
  "bash tests/consumers/wheel_host.sh /root/$(basename "$wheel")"
