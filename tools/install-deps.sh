#!/usr/bin/env bash
# Installs the named Debian packages that are missing, as root (or through sudo).
# Where another program installs something (another apt-get, an unattended upgrade),
# it waits for the package lock, saying for whom, for at most INSTALL_DEPS_LOCK_WAIT
# seconds (default 600), and then gives up.
set -euo pipefail
missing=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
wait_limit=${INSTALL_DEPS_LOCK_WAIT:-600}

# The process that holds one of the locks named, as "PID (name)"; nothing when none
# does. The kernel lists the holders of file locks, to anyone, in /proc/locks ("->"
# marks one that waits).
lock_holder() {
  local lock inode pid
  for lock in "$@"; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    pid=$(awk -v inode="$inode" '$2 != "->" { n = split($6, id, ":"); if (id[n] == inode) { print $5; exit } }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo "unknown"))"
      return
    fi
  done
}

# apt-get with the words after the locks it takes (given first, up to "--"), waiting
# for them up to the limit: apt's own wait for dpkg's locks, and a look again every
# 2 s where apt-get does not wait (the package lists' lock of another apt-get update).
apt_get() {
  local locks=() holder said="" deadline=$((SECONDS + wait_limit))
  while [ "$1" != -- ]; do
    locks+=("$1")
    shift
  done
  shift
  while true; do
    holder=$(lock_holder "${locks[@]}")
    if [ -n "$holder" ] && [ "$holder" != "$said" ]; then
      echo "Waiting for the package lock, held by process $holder, for at most ${wait_limit} s..." >&2
      said=$holder
    fi
    if "${as_root[@]}" apt-get -o "DPkg::Lock::Timeout=$((deadline - SECONDS))" "$@"; then
      return 0
    fi
    holder=$(lock_holder "${locks[@]}")
    [ -n "$holder" ] || return 1
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "Gave up after ${wait_limit} s: the package lock is still held by process $holder." \
        "Run this again once it has finished (INSTALL_DEPS_LOCK_WAIT sets the wait, in seconds)." >&2
      return 1
    fi
    sleep 2
  done
}

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get /var/lib/apt/lists/lock -- update -qq
apt_get /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock -- install -y -qq --no-install-recommends "${missing[@]}" >&2
