#!/bin/sh
# Sets up, builds and starts rk6d: with a window when DISPLAY is set,
# headless otherwise. Extra arguments go to rk6d.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ -x scripts/demo.sh ]; then
    exec scripts/demo.sh "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
    exec build/rk6d --headless --verbose "$@"
fi
exec build/rk6d --verbose "$@"
