#!/usr/bin/env bash
# Builds Quorvel and runs its tests in a Debian 13 ("trixie") root: makes (or
# reuses) the root with debootstrap, mounts what the tests need into it,
# copies the source tree in, installs the dependencies there with
# scripts/install-deps.sh, builds with scripts/build.sh and runs
# scripts/test.sh, the same command as on the host.
#
#   sudo bash scripts/trixie-root.sh [--fresh] [ctest arguments...]
#   sudo bash scripts/trixie-root.sh -R 'e2e.test_(recording_portal|screencast_portal)'
#   sudo bash scripts/trixie-root.sh [--fresh] --run COMMAND [ARGUMENTS...]
#
# Without ctest arguments the whole suite runs. The tests run as root in the
# root, in a network namespace with only the loopback; those that need an
# ordinary user switch to one themselves. --run runs COMMAND in the copy of
# the tree (/src/quorvel in the root), in the same network, after installing
# the dependencies, in place of the build and the tests
# (scripts/test-package.sh builds the Debian 13 package so; --run bash
# scripts/run.sh starts Quorvel there).
#
# Needs root (chroot, mounts) and, on the first run, the network. Exits 77
# (skipped) without root, or without the network and nothing cached.
#
# Cached in the folder (default build-trixie/, ignored by git; .ci/run uses
# /var/cache/quorvel/trixie):
#   debian13-minbase.tar   what debootstrap made, unpacked into a new root
#   apt-archives/          the downloaded packages, shared by every new root
#   ccache/                the compiler cache, shared by every new root
#   root/                  the root itself, kept between runs with its
#                          installed packages and build folders; --fresh
#                          unpacks it anew from the tarball
#
# Environment:
#   QUORVEL_TRIXIE_DIR     the cache folder (default build-trixie)
#   QUORVEL_DEBIAN_MIRROR  default: the host's Debian mirror, else
#                          http://deb.debian.org/debian
#   QUORVEL_TEST_JOBS      ctest -j (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

. "$src/scripts/debian-root.sh"

fresh=0
if [ "${1:-}" = --fresh ]; then
  fresh=1
  shift
fi
run=()
if [ "${1:-}" = --run ]; then
  shift
  [ "$#" -gt 0 ] || fail "--run needs a command"
  run=("$@")
  set --
fi

[ "$(id -u)" -eq 0 ] || skip "the Debian 13 root needs root (chroot and mounts): sudo bash $0"
for tool in debootstrap chroot mount mountpoint unshare ip tar git curl flock; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing: bash scripts/install-deps.sh installs it"
done

dir=$(realpath -m "${QUORVEL_TRIXIE_DIR:-build-trixie}")
mirror=$(debian_mirror)
jobs=${QUORVEL_TEST_JOBS:-4}
base="$dir/debian13-minbase.tar"
root="$dir/root"
archives="$dir/apt-archives"
inside=/src/quorvel

if [ ! -s "$base" ] && ! curl -sfI --max-time 15 "$mirror/dists/trixie/Release" >/dev/null; then
  skip "$mirror does not answer and no Debian 13 root is cached in $dir"
fi

# One run at a time per cache folder (two CI jobs on one machine, a package
# test beside the tests): the other would unpack or unmount this one's root;
# taken before the trap below, which ends the processes in the root.
mkdir -p "$dir" "$archives/partial" "$dir/ccache"
exec 9>"$dir/lock"
flock -n 9 || fail "another run uses $dir (QUORVEL_TRIXIE_DIR chooses another folder)"

# What this script mounted, in order; unmounted in reverse on every exit.
mounts=()
mount_in() {  # mount_in TARGET MOUNT-ARGUMENTS...
  local target=$1
  shift
  mount "$@" "$target"
  mounts+=("$target")
}

# Every process whose root is the Debian 13 root was started by this script
# (through chroot): end exactly those, then unmount, also after a failure.
cleanup() {
  local rc=$? i
  set +e
  [ -d "$root" ] && end_root_processes "$root"
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    if mountpoint -q "${mounts[i]}"; then
      umount -R "${mounts[i]}" 2>/dev/null || umount -R -l "${mounts[i]}"
    fi
  done
  if [ -d "$root" ] && mounted_below "$root"; then
    echo "WARNING: something is still mounted below $root; unmount it before deleting it" >&2
    [ "$rc" -eq 0 ] && rc=1
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waited for in the background, so that a TERM to this script reaches the
# trap at once and not only after the step ends.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@" &
  wait $!
}
# The same in a network of its own with only the loopback: the tests' fixed
# ports (the stand-in server's 7777) and Xvfb's abstract sockets then never
# meet those of tests that run on the host at the same time.
in_root_offline() {
  unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    QUORVEL_TEST_JOBS="$jobs" "$@" &
  wait $!
}

# --- the root ----------------------------------------------------------------
mounted_below "$root" && fail "$root still has something mounted below it (an earlier run that was killed?)"
debian_base_tarball trixie "$mirror" "$base" "$dir/debootstrap.log"
if [ "$fresh" = 1 ] || [ ! -x "$root/usr/bin/apt-get" ]; then
  stage "unpacking the cached Debian 13 root into $root"
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" --numeric-owner -xpf "$base"
else
  stage "reusing the Debian 13 root in $root"
fi
grep -q '^VERSION_CODENAME=trixie$' "$root/etc/os-release" || fail "$root is not a Debian 13 root"
debian_sources trixie "$mirror" "$root"
prepare_root "$root"

stage "mounting /proc, /sys, /dev, /dev/pts, /dev/shm, /run and /tmp"
# The root is a mount point of its own, as / is on a system: "unshare
# --mount" (the updater's tests) makes / private, which fails on a folder.
mount_in "$root" --bind "$root"
mount_in "$root/proc" -t proc proc
mount_in "$root/sys" --rbind /sys
mount --make-rslave "$root/sys"
# The device nodes of the host, without its mounts below /dev: a pty
# instance and a shared-memory folder of the root's own.
mount_in "$root/dev" --bind /dev
mount_in "$root/dev/pts" -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts
mount_in "$root/dev/ptmx" --bind "$root/dev/pts/ptmx"
mount_in "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_in "$root/run" -t tmpfs -o mode=0755,nosuid,nodev tmpfs
mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
mount_in "$root/tmp" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
mount_in "$root/var/cache/apt/archives" --bind "$archives"
# ccache's folder for root: a fresh root still compiles only what changed.
mkdir -p "$root/root/.cache/ccache"
mount_in "$root/root/.cache/ccache" --bind "$dir/ccache"

# --- the source tree ---------------------------------------------------------
# What git knows of, with uncommitted changes and new files, but no build
# folders (a file deleted but not yet committed is left out). The copy of an
# earlier run goes first but for its build folders (build*/, which git
# ignores), whose files are only rebuilt where the sources changed (tar keeps
# their times).
stage "copying the source tree to $inside"
mkdir -p "$root$inside"
find "$root$inside" -mindepth 1 -maxdepth 1 ! \( -type d -name 'build*' \) -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$root$inside" -xf -

stage "scripts/install-deps.sh"
in_root bash "$inside/scripts/install-deps.sh" >"$dir/install-deps.log" 2>&1 ||
  { tail -n 30 "$dir/install-deps.log"; fail "installing the dependencies (log: $dir/install-deps.log)"; }

if [ "${#run[@]}" -gt 0 ]; then
  stage "${run[*]}"
  in_root_offline sh -c 'cd "$0" && exec "$@"' "$inside" "${run[@]}"
  exit
fi

stage "scripts/build.sh"
in_root bash -c "cd $inside && bash scripts/build.sh" >"$dir/build.log" 2>&1 ||
  { grep -E 'error|Error' "$dir/build.log" | head -n 40; fail "the build (log: $dir/build.log)"; }
tail -n 2 "$dir/build.log"

# --- the tests -----------------------------------------------------------------
# scripts/test.sh, as on the host: its dependencies and build are there by
# now, and it lists the skipped cases after ctest.
stage "scripts/test.sh (ctest -j $jobs${*:+ $*})"
set +e
in_root_offline bash "$inside/scripts/test.sh" "$@" >"$dir/test.log" 2>&1 &
tests=$!
tail -n +1 -f --pid=$tests "$dir/test.log" &
wait $tests
rc=$?
wait $!
set -e
stage "done (scripts/test.sh exit $rc; log: $dir/test.log)"
exit "$rc"
