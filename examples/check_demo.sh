#!/bin/sh
# Checks examples/demo.c the way a program's author checks theirs in CI:
# under rk6-run (a private headless rk6d that records the sound) the demo
# runs, keys are typed into it with rk6key, rk6shot --expect waits for the
# picture to equal the reference kept beside this script, and the recording
# must hold the demo's tune.
#
#   check_demo.sh BUILD_DIR [OUT_DIR]
#
# BUILD_DIR holds rk6d, rk6-run, rk6demo, rk6key and rk6shot. OUT_DIR
# (default: a temporary folder, removed at the end) keeps the recording, the
# logs and, when the picture differs, diff.png. Needs sox. Status 0 when the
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
PATH=$build:$PATH

fail() {
    echo "check_demo: $*" >&2
    for f in "$out"/rk6d.log "$out"/demo.log; do
        [ -s "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
    done
    exit 1
}

# The demo plays its tune at once, shows its cards and then echoes keys:
# they are typed once its last card says so.
rm -f "$out"/*.log "$out"/*.wav "$out"/*.png
rk6-run --record "$out/tune.wav" --server-log "$out/rk6d.log" sh -eu -c '
    rk6demo --seconds 60 >"$1/demo.log" 2>&1 &
    n=0
    until grep -q "Escape ends" "$1/demo.log"; do
        n=$((n + 1)); [ $n -le 300 ] || { echo "the demo did not reach its last card" >&2; exit 1; }
        sleep 0.1
    done
    rk6key type "hello CI"
    rk6shot --expect "$2" --timeout 10 --diff "$1/diff.png"
    rk6key tap ESCAPE
    wait $!
' check_demo "$out" "$here/demo-expected.png" || fail "the demo did not show what it should"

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
