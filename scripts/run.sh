#!/bin/sh
# Sets up, builds what the demo needs (the server, the tools, the library
# and the demo; no tests or benchmarks) and runs the demo: against rk6d's
# window when DISPLAY is set, headless otherwise. Extra arguments go to the
# demo (rk6demo --help shows them).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target rk6d rk6key rk6shot tracklet rk6demo
BUILD_DIR=$BUILD_DIR RK6_DEMO_NOBUILD=1 exec scripts/demo.sh "$@"
