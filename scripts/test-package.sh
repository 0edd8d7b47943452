#!/usr/bin/env bash
# Builds the Debian package of a Debian release, checks it with that
# release's lintian, installs it with apt into a fresh root of the release
# (debootstrap, minbase), starts the installed quorvel there under Xvfb with
# a private session bus until its first page loads, checks that the update
# action is off and the feed is never asked, then purges the package and
# checks that nothing of it is left.
#
#   sudo bash scripts/test-package.sh [--suite bookworm|trixie] [build folder, default build-deb]
#
# The suite is the host's by default. The package is built on the host when
# the suite is the host's; the trixie one on a Debian 12 host is built in the
# Debian 13 root of scripts/trixie-root.sh (its cache: QUORVEL_TRIXIE_DIR),
# which runs this script there with --build-only (build, lintian, metainfo
# check, no root needed).
#
# Needs root (chroot, mounts) and, on the first run, the network. Exits 77
# (skipped) without root, or without the network and nothing cached. The base
# root and the downloaded packages of each suite are cached in the build
# folder, so a second run downloads nothing but the package lists.
#
# Environment:
#   QUORVEL_PACKAGE_SUITE           the suite when --suite is not given
#   QUORVEL_PACKAGE_FEED_PORT       port of the feed address baked into the
#                                   test build (default 47321)
#   QUORVEL_DEBIAN_MIRROR           default: the host's Debian mirror, else
#                                   http://deb.debian.org/debian
#   QUORVEL_TRIXIE_DIR              the Debian 13 build root's cache folder
#                                   (default build-trixie)
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

. "$src/scripts/debian-root.sh"

suite=${QUORVEL_PACKAGE_SUITE:-}
build_only=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --suite) [ "$#" -ge 2 ] || fail "--suite needs bookworm or trixie"; suite=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -*) fail "unknown option $1" ;;
    *) break ;;
  esac
done
host=$(host_suite)
suite=${suite:-$host}
release=$(debian_release "$suite") || fail "the package is tested on bookworm or trixie, not '${suite:-an unknown suite}'"
dir=$(realpath -m "${1:-build-deb}")
feed_port=${QUORVEL_PACKAGE_FEED_PORT:-47321}

# build_package: builds the package into $dir with this system's tools,
# checks it and sets deb.
build_package() {
  local generator=()
  stage "building the package in $dir"
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  if command -v ccache >/dev/null 2>&1; then
    generator+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=1
  fi
  # A feed address and key, so that only the installation itself can be what
  # keeps the installed program from asking the feed.
  cmake -S "$src" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
    -DQUORVEL_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUORVEL_UPDATE_URL="https://127.0.0.1:$feed_port/feed.json" \
    -DQUORVEL_UPDATE_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= >/dev/null
  rm -f "$dir"/quorvel_*.deb
  cmake --build "$dir" --target package -j "$(nproc)" | tail -n 3
  the_package
  stage "lintian ($(lintian --version))"
  lintian --fail-on error --display-level ">=warning" "$deb" || fail "lintian reports errors"
  if command -v appstreamcli >/dev/null 2>&1; then
    appstreamcli validate --no-net "$dir"/package/*.metainfo.xml || fail "the metainfo does not validate"
  fi
}

# the_package: sets deb to the one package in $dir.
the_package() {
  local debs=("$dir"/quorvel_*_*.deb)
  [ -f "${debs[0]}" ] && [ "${#debs[@]}" -eq 1 ] || fail "expected one quorvel_<version>_<arch>.deb in $dir"
  deb=${debs[0]}
  echo "package: $deb"
}

if [ "$build_only" = 1 ]; then
  [ "$suite" = "$host" ] || fail "--build-only builds for this system's suite ($host), not $suite"
  command -v lintian >/dev/null 2>&1 || fail "lintian is missing: bash scripts/install-deps.sh installs it"
  build_package
  exit 0
fi

[ "$(id -u)" -eq 0 ] || skip "the package test needs root (chroot and mounts): sudo bash $0"
for tool in debootstrap lintian chroot mount curl python3; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing: bash scripts/install-deps.sh installs it"
done

mirror=$(debian_mirror)
base="$dir/debian$release-minbase.tar"
root="$dir/debian$release-root"
archives="$dir/apt-archives-$suite"
out="$dir/package-test-$suite"
uid=4242

if [ ! -s "$base" ] && ! curl -sfI --max-time 15 "$mirror/dists/$suite/Release" >/dev/null; then
  skip "$mirror does not answer and no $suite root is cached in $dir"
fi

# Every process whose root is the test root was started by this script
# (through chroot): end exactly those, then unmount, also after a failure.
feed_pid=
builder_pid=
cleanup() {
  local rc=$? m
  set +e
  [ -n "$builder_pid" ] && kill "$builder_pid" 2>/dev/null && wait "$builder_pid" 2>/dev/null
  [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null && wait "$feed_pid" 2>/dev/null
  if [ -d "$root" ]; then
    end_root_processes "$root"
    for m in var/cache/apt/archives proc sys dev; do
      if mountpoint -q "$root/$m"; then
        umount -R "$root/$m" 2>/dev/null || umount -R -l "$root/$m"
      fi
    done
    if mounted_below "$root"; then
      echo "WARNING: something is still mounted below $root; unmount it before deleting it" >&2
      [ "$rc" -eq 0 ] && rc=1
    elif [ "$rc" -eq 0 ]; then
      rm -rf "$root"  # kept after a failure, to look into
    fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  DEBIAN_FRONTEND=noninteractive "$@"; }

# --- the package ------------------------------------------------------------
mkdir -p "$dir"
if [ "$suite" = "$host" ]; then
  build_package
elif [ "$suite" = trixie ]; then
  # Built where its libraries and package names are Debian 13's: in the
  # Debian 13 root, into its copy of the tree.
  stage "building the package in the Debian 13 root (scripts/trixie-root.sh)"
  # In the background, so that a TERM reaches the trap, which ends it (it
  # then unmounts its root itself).
  rc=0
  bash "$src/scripts/trixie-root.sh" --run env QUORVEL_PACKAGE_FEED_PORT="$feed_port" \
    bash scripts/test-package.sh --build-only build-deb &
  builder_pid=$!
  wait "$builder_pid" || rc=$?
  builder_pid=
  [ "$rc" = 77 ] && skip "the Debian 13 root could not be made (see above)"
  [ "$rc" = 0 ] || fail "building the package in the Debian 13 root"
  rm -f "$dir"/quorvel_*.deb
  cp "$(realpath -m "${QUORVEL_TRIXIE_DIR:-build-trixie}")"/root/src/quorvel/build-deb/quorvel_*_*.deb "$dir/"
  the_package
else
  fail "the $suite package is built on $suite (or trixie's on Debian 12), not on ${host:-this system}"
fi

# --- a fresh root of the suite ----------------------------------------------
mounted_below "$root" && fail "$root still has something mounted below it"
rm -rf "$root" "$out"
mkdir -p "$out" "$archives/partial"
debian_base_tarball "$suite" "$mirror" "$base" "$out/debootstrap.log"
stage "unpacking the cached Debian $release root"
mkdir -p "$root"
tar -C "$root" --numeric-owner -xpf "$base"
debian_sources "$suite" "$mirror" "$root"
prepare_root "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
mount --bind "$archives" "$root/var/cache/apt/archives"

stage "apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root apt-get update -q >"$out/apt-update.log" 2>&1 || { tail "$out/apt-update.log"; fail "apt-get update"; }
in_root sh -c "cd /tmp && apt-get install -y -q ./$(basename "$deb")" >"$out/apt-install.log" 2>&1 ||
  { tail -n 30 "$out/apt-install.log"; fail "apt-get install of the package"; }
in_root dpkg-query -L quorvel >"$out/files.txt"
[ -L "$root/usr/bin/quorvel" ] && [ -x "$root/usr/lib/quorvel/Quorvel.app/Contents/bin/quorvel" ] ||
  fail "quorvel is not on the PATH or the bundle is not under /usr/lib/quorvel"
in_root sh -c 'command -v quorvel' >/dev/null || fail "quorvel is not on the PATH"

# --- the installed program, to its first page ------------------------------
stage "starting the installed quorvel under Xvfb"
# The display, the bus and the window are test tools, installed after the
# package so that they cannot hide a dependency it lacks.
in_root apt-get install -y -q --no-install-recommends xvfb xauth dbus dbus-bin libglib2.0-bin \
  >"$out/apt-tools.log" 2>&1 || { tail "$out/apt-tools.log"; fail "installing Xvfb and D-Bus in the root"; }
in_root useradd -m -u "$uid" -s /bin/sh tester
install -d -o "$uid" -g "$uid" -m 700 "$root/run/user/$uid"
install -d -o "$uid" -g "$uid" "$root/tmp/qv"
install -d -m 1777 "$root/tmp/.X11-unix"

: >"$out/feed-connections.log"
python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
while True:
    c, _ = s.accept()
    with open(sys.argv[2], "a") as log:
        log.write("connection\n")
    c.close()
' "$feed_port" "$out/feed-connections.log" &
feed_pid=$!
sleep 0.5
kill -0 "$feed_pid" 2>/dev/null || fail "cannot listen on 127.0.0.1:$feed_port for the feed (QUORVEL_PACKAGE_FEED_PORT)"

# The first check would run 20 s after launch.
wait_for_feed=30
cat >"$root/tmp/qv/session.sh" <<'EOF'
#!/bin/sh
# Runs as the test user: a display, then quorvel on a private session bus.
set -u
Xvfb :77 -screen 0 1280x800x24 -nolisten tcp >/tmp/qv/xvfb.log 2>&1 &
xvfb=$!
i=0
while [ ! -S /tmp/.X11-unix/X77 ] && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
DISPLAY=:77 dbus-run-session -- sh /tmp/qv/on-bus.sh
rc=$?
kill "$xvfb"
wait "$xvfb"
exit "$rc"
EOF
cat >"$root/tmp/qv/on-bus.sh" <<'EOF'
#!/bin/sh
set -u
requests="$HOME/.config/ferrow/ferrow-requests.log"
start=$(date +%s)
quorvel >/tmp/qv/quorvel.log 2>&1 &
app=$!
rc=0
i=0
until grep -qx 'GET /' "$requests" 2>/dev/null; do
  if ! kill -0 "$app" 2>/dev/null; then echo "quorvel ended before its first page"; rc=1; break; fi
  i=$((i + 1))
  if [ "$i" -gt 1800 ]; then echo "no first page after 180 s"; rc=1; break; fi
  sleep 0.1
done
if [ "$rc" = 0 ]; then
  echo "first page after $(($(date +%s) - start)) s"
  gdbus call --session --dest local.quorvel.Quorvel --object-path /local/quorvel/Quorvel \
    --method org.gtk.Actions.Describe check-for-updates-menu >/tmp/qv/update-action.txt 2>&1
  left=$((start + WAIT_FOR_FEED - $(date +%s)))
  [ "$left" -gt 0 ] && sleep "$left"
  kill -0 "$app" 2>/dev/null || { echo "quorvel ended after its first page"; rc=1; }
fi
kill "$app" 2>/dev/null
wait "$app"
/usr/lib/quorvel/Quorvel.app/Contents/Resources/launch.sh --stop
exit "$rc"
EOF
chroot --userspec="$uid:$uid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/tester \
  USER=tester XDG_RUNTIME_DIR="/run/user/$uid" WAIT_FOR_FEED="$wait_for_feed" sh /tmp/qv/session.sh ||
  { tail -n 30 "$root/tmp/qv/quorvel.log"; fail "the installed quorvel did not show its first page"; }
cp -r "$root/tmp/qv/." "$out/" 2>/dev/null || true

stage "update action and feed"
grep -q '<key>QVUpdatesByPackageManager</key>' "$root/usr/lib/quorvel/Quorvel.app/Contents/Info.plist" &&
  grep -A1 '<key>QVUpdatesByPackageManager</key>' "$root/usr/lib/quorvel/Quorvel.app/Contents/Info.plist" |
  grep -q '<true/>' || fail "the installed Info.plist does not leave updates to the package manager"
cat "$out/update-action.txt"
# Describe answers one (enabled, parameter type, state) in the reply's tuple.
grep -q '^((false,' "$out/update-action.txt" ||
  fail "check-for-updates-menu is not registered and disabled in the installed program"
[ ! -s "$out/feed-connections.log" ] || fail "the installed program asked the feed at 127.0.0.1:$feed_port"
echo "update action disabled, no feed request in ${wait_for_feed} s"

# --- purge -----------------------------------------------------------------
stage "apt-get purge quorvel"
# What may appear in the program's folder after installation: a byte-code
# cache from a run of the server's Python as root, a self-update's folder.
in_root python3 -c 'import py_compile; py_compile.compile("/usr/lib/quorvel/Quorvel.app/Contents/Resources/ferrow/server.py")'
[ -d "$root/usr/lib/quorvel/Quorvel.app/Contents/Resources/ferrow/__pycache__" ] || fail "no byte-code cache to purge"
mkdir -p "$root/usr/lib/quorvel/.Quorvel-new-1.app/Contents"
in_root apt-get purge -y -q quorvel >"$out/apt-purge.log" 2>&1 || { tail "$out/apt-purge.log"; fail "apt-get purge"; }
grep -i "warning" "$out/apt-purge.log" && fail "dpkg warned during the purge"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' quorvel 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "quorvel is still known to dpkg as $status"
[ ! -e "$root/usr/lib/quorvel" ] || fail "/usr/lib/quorvel is still there: $(find "$root/usr/lib/quorvel" | head)"
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -e "$root$path" ] || [ -L "$root$path" ]; then
    # A folder another package also owns stays, rightly.
    if [ -d "$root$path" ] && [ ! -L "$root$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1; then
      continue
    fi
    echo "left after purge: $path"
    left=1
  fi
done <"$out/files.txt"
[ "$left" = 0 ] || fail "the purge left files of the package"
stage "passed: built, lintian-clean, installed, started, purged"
