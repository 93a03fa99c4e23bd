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
if ! [[ $wait_limit =~ ^[0-9]+$ ]]; then
  echo "INSTALL_DEPS_LOCK_WAIT is a whole number of seconds, not \"$wait_limit\"." >&2
  exit 1
fi
wait_limit=$((10#$wait_limit))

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

# The time since boot in hundredths of a second, in now_cs. The limit is kept on this
# clock: it never steps with the wall clock, and bash's own SECONDS counts whole seconds
# of the wall clock, which could end a wait up to a second early.
now() {
  local up rest
  read -r up rest </proc/uptime
  now_cs=$((10#${up/./}))
}

# apt-get with the words after the locks it takes (given first, up to "--"), waiting
# for them up to the limit: apt's own wait for dpkg's locks, and a look again every
# 2 s where apt-get does not wait (the package lists' lock of another apt-get update).
# A failure with none of the locks held is apt-get's own and is not tried again.
apt_get() {
  local locks=() holder said="" deadline left
  now
  deadline=$((now_cs + wait_limit * 100))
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
    # apt waits whole seconds, and takes 0 as "do not wait" and below 0 as "wait
    # without end": the time left rounded up, and never below 1 s, so that it ends
    # at the limit or within a second of it.
    now
    left=$((deadline - now_cs))
    if "${as_root[@]}" apt-get -o "DPkg::Lock::Timeout=$((left > 0 ? (left + 99) / 100 : 1))" "$@"; then
      return 0
    fi
    holder=$(lock_holder "${locks[@]}")
    [ -n "$holder" ] || return 1
    now
    left=$((deadline - now_cs))
    if [ "$left" -le 0 ]; then
      echo "Gave up after ${wait_limit} s: the package lock is still held by process $holder." \
        "Run this again once it has finished (INSTALL_DEPS_LOCK_WAIT sets the wait, in seconds)." >&2
      return 1
    fi
    # Up to the limit, not past it: the last look comes at the limit.
    [ "$left" -lt 200 ] || left=200
    sleep "$((left / 100)).$((left / 10 % 10))$((left % 10))"
  done
}

echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt_get /var/lib/apt/lists/lock -- update -qq
apt_get /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock -- install -y -qq --no-install-recommends "${missing[@]}" >&2
