#!/bin/sh
# Remakes device/fontdata.cpp from the fonts of Debian's xfonts-base and
# fonts-dejavu-core packages (needs g++, pkg-config and libfreetype-dev).
# Pass --preview to see every glyph drawn on standard error.
set -eu
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -Wshadow -Werror -o "$tmp/fontgen" scripts/fontgen/fontgen.cpp \
    $(pkg-config --cflags --libs freetype2)
"$tmp/fontgen" "$@" > "$tmp/fontdata.cpp"
mv "$tmp/fontdata.cpp" device/fontdata.cpp
