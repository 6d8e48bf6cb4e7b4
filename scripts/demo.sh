#!/bin/sh
# Builds what the demo needs (when it is not built yet) and runs it.
#
# With a DISPLAY the demo starts rk6d by itself, which opens its window and
# stays up after the demo ends. Without one, rk6d runs headless on a private
# socket, writes the picture it shows when the demo ends to a snapshot, and
# the snapshot is turned into a PNG.
#
#   BUILD_DIR   build directory (default: build, next to this script's parent)
#   RK6_DEMO_OUT  where the headless picture goes (default: $BUILD_DIR/demo)
#   RK6_DEMO_NOBUILD=1  use the build as it is
# Arguments are passed to the demo (rk6demo --help shows them).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case $BUILD_DIR in
/*) build=$BUILD_DIR ;;
*) build=$top/$BUILD_DIR ;;
esac

if [ "${RK6_DEMO_NOBUILD:-0}" != 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        gen=""
        if command -v ninja >/dev/null 2>&1; then gen="-G Ninja"; fi
        # shellcheck disable=SC2086
        cmake -S "$top" -B "$build" $gen
    fi
    cmake --build "$build" --target rk6d rk6demo
fi
for f in rk6d rk6demo; do
    if [ ! -x "$build/$f" ]; then
        echo "demo: $build/$f is missing; build it first" >&2
        exit 1
    fi
done

if [ -n "${DISPLAY:-}" ]; then
    exec "$build/rk6demo" "$@"
fi

out=${RK6_DEMO_OUT:-$build/demo}
mkdir -p "$out"
ppm=$out/rk6demo.ppm
png=$out/rk6demo.png
rm -f "$ppm" "$png"
run=$(mktemp -d /tmp/rk6demo.XXXXXX)
sock=$run/rk6d.sock
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$run"
}
trap cleanup EXIT INT TERM

"$build/rk6d" --headless --audio null --socket "$sock" --snapshot "$ppm" 2>"$run/rk6d.err" &
server=$!
i=0
while [ ! -S "$sock" ]; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$server" 2>/dev/null; then
        echo "demo: rk6d did not start:" >&2
        cat "$run/rk6d.err" >&2
        exit 1
    fi
    sleep 0.01
done

echo "demo: no DISPLAY, so rk6d runs headless and the demo types its own keys"
if [ $# -eq 0 ]; then set -- --fast --type "Hello Rookwell 42"; fi
RK6_SOCKET=$sock RK6_AUTOSTART=0 "$build/rk6demo" "$@" </dev/null

# The snapshot is written as each client goes; stopping the server waits
# for the last of them.
kill "$server"
wait "$server" 2>/dev/null || true
server=""
if [ ! -s "$ppm" ]; then
    echo "demo: rk6d wrote no snapshot" >&2
    exit 1
fi
if command -v convert >/dev/null 2>&1 && convert "$ppm" "$png"; then
    echo "demo: the picture is in $png"
else
    echo "demo: ImageMagick's convert is missing; the picture is in $ppm"
fi
