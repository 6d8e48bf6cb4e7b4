#!/bin/sh
# Installs every build, test and run dependency of rk6d from Debian's packages.
# Safe to run again: it only adds what is missing.
set -eu

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

PKGS="build-essential g++ cmake make ninja-build pkg-config git
 libgtest-dev libgmock-dev googletest libbenchmark-dev
 libx11-dev libxext-dev x11proto-dev libxmp-dev
 libfreetype-dev xfonts-base fonts-dejavu-core
 xvfb xdotool x11-utils x11-apps xauth
 pulseaudio pulseaudio-utils sox imagemagick
 clang libclang-rt-dev procps psmisc"

missing=""
for p in $PKGS libminiaudio-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
    echo "setup: all packages present"
    exit 0
fi

$SUDO apt-get update -qq || true

# libminiaudio-dev is a header-only package; Debian 12 does not carry it.
# When the configured suites lack it, take that one package from Debian 13:
# the suite is pinned to -1 so nothing else ever comes from it, and the
# package alone to 500 so it can be installed.
if ! apt-cache show libminiaudio-dev >/dev/null 2>&1; then
    $SUDO sh -c 'cat > /etc/apt/sources.list.d/rk6d-trixie.sources' <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Targets: Packages
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO sh -c 'cat > /etc/apt/preferences.d/rk6d-miniaudio' <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: -1

Package: libminiaudio-dev
Pin: release n=trixie
Pin-Priority: 500
PIN
    $SUDO apt-get update -qq
fi

$SUDO apt-get install -y -qq --no-install-recommends $PKGS libminiaudio-dev
echo "setup: done"
