#!/bin/sh
# Installs every build, test and run dependency of rk6d from Debian's packages.
# Safe to run again: it only adds what is missing.
set -eu

export DEBIAN_FRONTEND=noninteractive

# libdecor draws the title bar through a plugin, which its package only
# recommends: without it a window on a compositor that leaves decorations to
# its clients (GNOME) has none.
PKGS="build-essential g++ cmake make ninja-build pkg-config git
 libgtest-dev libgmock-dev googletest libbenchmark-dev
 libx11-dev libxext-dev libxrender-dev x11proto-dev libxmp-dev libpng-dev
 libfreetype-dev xfonts-base fonts-dejavu-core
 xvfb xdotool x11-utils x11-apps xauth
 libwayland-dev wayland-protocols libxkbcommon-dev libdecor-0-dev libdecor-0-plugin-1-cairo weston sway wtype grim
 pulseaudio pulseaudio-utils sox imagemagick
 clang libclang-rt-dev procps psmisc
 man-db groff-base dpkg-dev file lintian"

missing=""
for p in $PKGS libminiaudio-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -z "$missing" ]; then
    echo "setup: all packages present"
    exit 0
fi

# Installing needs root: sudo when there is one, else say what to do.
SUDO=""
if [ "$(id -u)" != 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "setup: these packages are missing:$missing" >&2
        echo "setup: installing them needs root, and sudo is not installed; run scripts/setup.sh as root" >&2
        echo "setup: (for example: su -c scripts/setup.sh), then run this command again" >&2
        exit 1
    fi
    SUDO="sudo"
fi

$SUDO apt-get update -qq || true

# The URI of Debian's main archive as this machine's own apt sources give
# it, so that a local mirror or a proxy stays in use: the first deb entry
# for the release's own suite (not its -security or -updates suites) whose
# deb822 entry is signed with Debian's archive keyring, else the first such
# line of /etc/apt/sources.list. Other sources may name the release too (a
# vendor's repository often does) and are never taken.
OWN_SOURCE=/etc/apt/sources.list.d/rk6d-trixie.sources
OWN_PIN=/etc/apt/preferences.d/rk6d-miniaudio
debian_archive_uri() {
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$codename" ] || return 0
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$OWN_SOURCE" ] || continue
        uri=$(awk -v want="$codename" '
            function flush() {
                if (!found && (" " f["types"] " ") ~ / deb / && f["enabled"] != "no" &&
                    (" " f["suites"] " ") ~ (" " want " ") && f["uris"] != "" &&
                    f["signed-by"] ~ /\/debian-archive-keyring\.(gpg|pgp)( |$)/) {
                    split(f["uris"], u, " ")
                    print u[1]
                    found = 1
                }
                delete f
            }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { f[key] = f[key] " " $0; next }
            {
                key = tolower($0); sub(/:.*/, "", key)
                val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                f[key] = val
            }
            END { flush() }' "$f")
        if [ -n "$uri" ]; then echo "$uri"; return 0; fi
    done
    [ -f /etc/apt/sources.list ] || return 0
    awk -v want="$codename" '
        $1 == "deb" {
            i = 2
            if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == want) { print $i; exit }
        }' /etc/apt/sources.list
}

# libminiaudio-dev is a header-only package; Debian 12 does not carry it.
# When the configured suites lack it, take that one package from Debian 13,
# through the same archive as the rest of the machine's packages: the suite
# is pinned to -1 so nothing else ever comes from it, and the package alone
# to 500 so it can be installed.
if ! apt-cache show libminiaudio-dev >/dev/null 2>&1; then
    uri=$(debian_archive_uri)
    if [ -z "$uri" ]; then
        echo "setup: libminiaudio-dev needs Debian 13 (trixie), and no apt source of this machine" >&2
        echo "setup: names Debian's main archive for its own release; add one, or install libminiaudio-dev" >&2
        exit 1
    fi
    $SUDO sh -c "cat > $OWN_SOURCE" <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Targets: Packages
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO sh -c "cat > $OWN_PIN" <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: -1

Package: libminiaudio-dev
Pin: release n=trixie
Pin-Priority: 500
PIN
    # A source apt cannot read would break every later apt command on the
    # machine: take it away again, and the lists back to what they were.
    if ! $SUDO apt-get update -qq; then
        $SUDO rm -f "$OWN_SOURCE" "$OWN_PIN"
        $SUDO apt-get update -qq || true
        echo "setup: apt-get update failed with Debian 13's archive at $uri added; it is removed again" >&2
        echo "setup: install libminiaudio-dev by other means, or fix the source and run this again" >&2
        exit 1
    fi
fi

$SUDO apt-get install -y -qq --no-install-recommends $PKGS libminiaudio-dev
echo "setup: done"
