#!/bin/sh
# Checks examples/demo.c the way a program's author checks theirs in CI:
# a headless rk6d records its sound, the demo runs, keys are typed into it
# with rk6key, rk6shot takes the picture, which must equal the reference
# picture kept beside this script, and the recording must hold the demo's
# tune.
#
#   check_demo.sh BUILD_DIR [OUT_DIR]
#
# BUILD_DIR holds rk6d, rk6demo, rk6key and rk6shot. OUT_DIR (default: a
# temporary folder, removed at the end) keeps the picture, the recording
# and the logs. Needs ImageMagick's compare and sox. Status 0 when the
# program showed and played what it should.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: check_demo.sh BUILD_DIR [OUT_DIR]}" && pwd)
if [ -n "${2:-}" ]; then
    out=$2
    mkdir -p "$out"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi
reference=$here/demo-expected.png

fail() {
    echo "check_demo: $*" >&2
    for f in "$out"/rk6d.log "$out"/demo.log; do
        [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    limit=$1
    shift
    n=0
    until "$@"; do
        n=$((n + 1))
        [ "$n" -le "$limit" ] || return 1
        sleep 0.1
    done
}

# A server of our own, on a private socket, with no window and no sound
# card; every program below finds it through RK6_SOCKET.
export RK6_SOCKET="$out/rk6d.sock" RK6_AUTOSTART=0
rm -f "$RK6_SOCKET" "$out"/*.log "$out"/*.wav "$out"/*.png
"$build/rk6d" --headless --audio null --verbose --record "$out/tune.wav" >"$out/rk6d.log" 2>&1 &
server=$!
stop_server() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; }
wait_for 100 test -S "$RK6_SOCKET" || fail "rk6d did not start"

# The demo plays its tune at once, shows its cards and then echoes keys.
"$build/rk6demo" --seconds 60 >"$out/demo.log" 2>&1 &
demo=$!
wait_for 300 grep -q "Escape ends" "$out/demo.log" || { stop_server; fail "the demo did not reach its last card"; }
"$build/rk6key" type "hello CI" || { stop_server; fail "rk6key could not type"; }
wait_for 100 grep -q "key.*'I'" "$out/demo.log" || { stop_server; fail "the demo did not read the keys"; }

# The picture, with the typed text echoed, against the reference. The demo
# prints the keys just before it draws them: a picture taken in between is
# taken again, for up to 5 s.
same() {
    "$build/rk6shot" "$out/shot.png" || { stop_server; fail "rk6shot failed"; }
    differ=$(compare -metric AE "$out/shot.png" "$reference" "$out/diff.png" 2>&1) && [ "$differ" = 0 ]
}
wait_for 50 same ||
    { stop_server; fail "the picture differs from $reference in $differ pixels (see $out/diff.png)"; }
"$build/rk6key" tap ESCAPE
wait "$demo" || { stop_server; fail "the demo failed"; }
stop_server

# The tune: its top voice plays C5 E5 G5 C6 G5 A5 C6 over the first three
# seconds of sound, above a lower voice. The loudest frequency between 450
# and 1200 Hz in each 75 ms of the first six seconds from the first sound on
# (room for a machine so busy that the recording has gaps), named when it is
# one of the tune's notes within 2 %, must give those notes in that order.
sox "$out/tune.wav" "$out/tune-start.wav" silence 1 0.002 3% || fail "sox cannot read the recording"
heard=""
i=0
while [ "$i" -lt 80 ]; do
    at=$(awk -v i="$i" 'BEGIN { printf "%.3f", i * 0.075 }')
    heard="$heard $(sox "$out/tune-start.wav" -n remix 1 trim "$at" 0.07 stat -freq 2>&1 |
        awk '$1 ~ /^[0-9.]+$/ && $1 > 450 && $1 < 1200 && $2 > best { best = $2; f = $1 }
             END { split("C5 523.25 E5 659.26 G5 783.99 A5 880.00 C6 1046.50", n, " ")
                   for (k = 1; k < 10; k += 2) if (f > n[k + 1] * 0.98 && f < n[k + 1] * 1.02) { print n[k]; exit }
                   print "-" }')"
    i=$((i + 1))
done
# Runs of one note count once; whatever else was heard is left out.
notes=$(echo "$heard" | tr ' ' '\n' | grep -v -e '^-$' -e '^$' | uniq | tr '\n' ' ')
case " $notes" in
*" C5 "*"E5 "*"G5 "*"C6 "*"G5 "*"A5 "*"C6 "*) ;;
*) fail "the recording does not hold the tune C5 E5 G5 C6 G5 A5 C6; heard: $notes" ;;
esac
echo "check_demo: the demo showed and played what it should (tune: $notes)"
