# Sourced by scripts/test-package.sh and scripts/trixie-root.sh: a Debian
# root that debootstrap made once and a tarball keeps, the mirror and the
# releases, the end of what ran in a root, and how such a script speaks.

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
stage() { echo "== [$((SECONDS))s] $*"; }

# The release number of a suite this project builds on (bookworm 12,
# trixie 13), and the host's suite.
debian_release() {
  case "$1" in
    bookworm) echo 12 ;;
    trixie) echo 13 ;;
    *) return 1 ;;
  esac
}
host_suite() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }

# The first Debian mirror the host's apt sources name, if any.
host_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # One-line ("deb URL suite ...") and deb822 ("URIs: URL") entries.
    sed -nE -e 's|^deb +(\[[^]]*\] +)?([a-z]+://[^ ]*/debian/?) .*|\2|p' \
      -e 's|^URIs: *([a-z]+://[^ ]*/debian/?)$|\1|p' "$f"
  done | head -n 1
}

# debian_mirror: QUORVEL_DEBIAN_MIRROR, else the host's Debian mirror, else
# deb.debian.org; without a trailing slash.
debian_mirror() {
  local mirror=${QUORVEL_DEBIAN_MIRROR:-$(host_mirror)}
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "${mirror%/}"
}

# debian_sources SUITE MIRROR ROOT: the suite, its updates and its security
# updates as the root's only apt sources.
debian_sources() {
  printf 'deb %s %s main\ndeb %s %s-updates main\ndeb http://deb.debian.org/debian-security %s-security main\n' \
    "$2" "$1" "$2" "$1" "$1" >"$3/etc/apt/sources.list"
  rm -f "$3/etc/apt/sources.list.d/debian.sources"
}

# True when something is mounted at or below the folder.
mounted_below() { grep -q " $1[/ ]" /proc/self/mountinfo 2>/dev/null; }

# debian_base_tarball SUITE MIRROR TARBALL LOG: debootstraps SUITE (minbase)
# into a folder beside TARBALL and packs it into TARBALL, unless TARBALL is
# there already and less than a week old: a root unpacked from it then has
# the release's current base packages, whose updates no later step installs.
# When a week-old one cannot be made anew (no network), the old one serves.
debian_base_tarball() {
  local suite=$1 mirror=$2 base=$3 log=$4
  local tmp
  tmp="$(dirname "$base")/debootstrap"
  [ -s "$base" ] && [ -z "$(find "$base" -mtime +6)" ] && return 0
  stage "debootstrap $suite (minbase) from $mirror"
  rm -rf "$tmp"
  if ! debootstrap --variant=minbase "$suite" "$tmp" "$mirror" >"$log" 2>&1; then
    tail -n 20 "$log"
    mounted_below "$tmp" || rm -rf "$tmp"
    [ -s "$base" ] || fail "debootstrap failed (log: $log)"
    echo "WARNING: debootstrap failed (log: $log); using the week-old $base" >&2
    return 0
  fi
  mounted_below "$tmp" && fail "debootstrap left mounts below $tmp"
  tar -C "$tmp" --numeric-owner -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$tmp"
}

# prepare_root ROOT: the host's name servers, and no service starts (a
# package's maintainer script would start its daemon outside any init).
prepare_root() {
  cp /etc/resolv.conf "$1/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$1/usr/sbin/policy-rc.d" && chmod 755 "$1/usr/sbin/policy-rc.d"
}

# end_root_processes ROOT: ends every process whose root is ROOT, all of them
# started by the caller through chroot: TERM, then KILL a second later.
end_root_processes() {
  local pid pass
  for pass in TERM KILL; do
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$1" ] && kill "-$pass" "$pid" 2>/dev/null
    done
    [ "$pass" = TERM ] && sleep 1
  done
}
