#!/usr/bin/env bash
# Installs everything needed to build Quorvel and run its tests on Debian 12.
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
  libsoxr-dev libayatana-appindicator3-dev libyuv-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-pulseaudio gstreamer1.0-x
  libgtest-dev libgmock-dev
  # the package: hicolor icons rendered from the SVG, dpkg-shlibdeps
  librsvg2-bin dpkg-dev
)

# Services and outside clients that the end-to-end tests start or look through.
TEST_DEPS=(
  xvfb xauth dbus dbus-bin dbus-x11 x11-utils xdotool imagemagick
  gnome-keyring libsecret-tools
  polkitd pkexec passwd
  python3 python3-pytest curl procps psmisc
  pulseaudio pulseaudio-utils ffmpeg openssl ca-certificates util-linux libglib2.0-bin
  libarchive-tools
  pipewire pipewire-bin pipewire-pulse wireplumber gstreamer1.0-pipewire gstreamer1.0-tools
  xdg-desktop-portal fuse3 python3-gi gir1.2-glib-2.0 sway grim
  # the package test: checks the .deb and installs it into a fresh Debian 12 root
  lintian debootstrap appstream
)

export DEBIAN_FRONTEND=noninteractive
stamp=/var/lib/apt/periodic/quorvel-apt-updated
if [ ! -e "$stamp" ] || [ -n "$(find "$stamp" -mmin +360 2>/dev/null)" ]; then
  $SUDO apt-get update -q
  $SUDO mkdir -p "$(dirname "$stamp")" && $SUDO touch "$stamp"
fi
$SUDO apt-get install -y -q --no-install-recommends "${BUILD_DEPS[@]}" "${TEST_DEPS[@]}"
