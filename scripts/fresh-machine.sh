#!/usr/bin/env bash
# Runs the README's commands as a new machine would: in a minimal Debian 12 made with debootstrap
# (nothing in it but Debian's required packages: no compiler, no CMake, no Python), on a clone of
# this commit, with an empty environment and no X display. Each command must install what it needs
# by itself. The system is made anew on every run in build-fresh/ (or $GPGPU_FRESH_DIR) and left
# there for a look afterwards. Needs root (debootstrap, chroot) and Debian's archive.
#
#   fresh-machine.sh [--copy FILE]... [COMMAND...]
#                                    default: the examples command, then the test command
#
# --copy puts FILE into the system's /root before the commands run (a wheel built here, say).
# Exits with the status of the first command that fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${GPGPU_FRESH_DIR:-$root/build-fresh}
system=$base/system
copies=()
while [ "${1:-}" = --copy ]; do
  if [ $# -lt 2 ] || [ ! -f "$2" ]; then
    echo "fresh-machine.sh: --copy takes a file, got '${2:-}'" >&2
    exit 2
  fi
  copies+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
  shift 2
done
[ $# -gt 0 ] || set -- "bash scripts/examples.sh" "bash scripts/test.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-machine.sh: debootstrap and chroot need root" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

# The host's /dev and /sys are bound into the system while it runs; removing the folder with
# them still there would remove the host's own files, so nothing is removed while any is.
mountedBelow() { awk -v d="$base/" 'index($2, d) == 1 { found = 1 } END { exit !found }' /proc/mounts; }
unmount() {
  local point
  for point in dev sys proc; do
    umount -R "$system/$point" 2>/dev/null || true
  done
}
trap unmount EXIT
unmount
if mountedBelow; then
  echo "fresh-machine.sh: something is still mounted below $base; not removing it" >&2
  exit 1
fi
rm -rf "$base"
mkdir -p "$base"

echo "== A minimal Debian 12 in $system"
debootstrap --variant=minbase bookworm "$system" >"$base/debootstrap.log" 2>&1 || {
  tail -n 20 "$base/debootstrap.log" >&2
  exit 1
}
cp /etc/resolv.conf "$system/etc/resolv.conf"
[ -z "$(git -C "$root" status --porcelain)" ] ||
  echo "(the working tree has changes that are not committed: the clone has only the commit)"
git clone --quiet "$root" "$system/root/gpgpu"
for file in ${copies[@]+"${copies[@]}"}; do
  cp "$file" "$system/root/"
done
mount -t proc proc "$system/proc"
mount --rbind /sys "$system/sys" && mount --make-rslave "$system/sys"
mount --rbind /dev "$system/dev" && mount --make-rslave "$system/dev"

for command in "$@"; do
  printf '\n== %s, on a clone of %s\n' "$command" "$(git -C "$root" rev-parse --short HEAD)"
  chroot "$system" /usr/bin/env -i HOME=/root TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/gpgpu && $command" </dev/null
done
