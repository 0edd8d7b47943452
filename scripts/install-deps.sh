#!/usr/bin/env bash
# Installs everything needed to build Quorvel and run its tests on Debian 12
# and Debian 13 (scripts/trixie-root.sh runs it in a Debian 13 root). The
# names are the same on both; on Debian 13, pkg-config and
# gstreamer1.0-pulseaudio are transitional packages that pull in pkgconf and
# gstreamer1.0-plugins-good. A name this system's apt does not know is
# reported before anything is installed.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

BUILD_DEPS=(
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libsecret-1-dev libpolkit-gobject-1-dev
  libcurl4-openssl-dev libsodium-dev libarchive-dev
  nlohmann-json3-dev libplist-dev librsvg2-dev libssl-dev
  libsoxr-dev libgdk-pixbuf-2.0-dev libyuv-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-pulseaudio gstreamer1.0-x
  libgtest-dev libgmock-dev
  # the package: hicolor icons rendered from the SVG, dpkg-shlibdeps
  librsvg2-bin dpkg-dev
  # the translations: xgettext (po/quorvel.pot), msgfmt (the catalogues in the
  # bundle), msgcmp (the check that every message is translated)
  gettext
)

# Services and outside clients that the end-to-end tests start or look through.
TEST_DEPS=(
  xvfb xauth dbus dbus-bin dbus-x11 x11-utils xdotool imagemagick
  gnome-keyring libsecret-tools
  polkitd pkexec passwd
  python3 python3-pytest curl procps psmisc
  # ss: the stand-in launch script asks it which user holds a port
  iproute2
  pulseaudio pulseaudio-utils ffmpeg openssl ca-certificates util-linux libglib2.0-bin
  libarchive-tools
  pipewire pipewire-bin pipewire-pulse wireplumber gstreamer1.0-pipewire gstreamer1.0-tools
  xdg-desktop-portal fuse3 python3-gi gir1.2-glib-2.0 sway grim
  # test_clipboard.py reads and sets the clipboard as other programs do
  # (wtype: a virtual keyboard, without which headless sway focuses no window)
  xclip wl-clipboard wtype
  # the session events' tests: the login manager and the screen saver as mock services
  python3-dbusmock
  # localedef and the locales' sources: test_translations.py compiles de_DE
  # and fr_FR into a folder of its own (LOCPATH), since gettext follows no
  # language under C.UTF-8 on Debian 13
  locales
  # the package test: checks the .deb and installs it into a fresh Debian 12 or 13 root
  lintian debootstrap appstream
  # desktop-file-validate: the autostart entry that "Open at Login" writes
  desktop-file-utils
)

export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/quorvel-apt-updated
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  $SUDO apt-get update -q
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
# Asked of apt, so that a release that renamed a package says which one.
# One question for all: apt-cache policy leaves out the names it does not
# know and says "(none)" for those it cannot install.
known=$(apt-cache policy "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}" 2>/dev/null |
  awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
       /^ *Candidate:/ && $2 != "(none)" { print name }')
unknown=()
for package in "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"; do
  grep -qxF -e "$package" -e "$package:$(dpkg --print-architecture)" <<<"$known" || unknown+=("$package")
done
if [ "${#unknown[@]}" -gt 0 ]; then
  . /etc/os-release
  echo "apt on ${PRETTY_NAME:-this system} has no package ${unknown[*]}: scripts/install-deps.sh needs the name it uses" >&2
  exit 1
fi
$SUDO apt-get install -y -q --no-install-recommends "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"
