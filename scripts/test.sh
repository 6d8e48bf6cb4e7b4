#!/bin/sh
# Sets up, builds and runs every test: once in the normal build (warnings as
# errors), whose Debian package is then checked, and once built with
# AddressSanitizer and UndefinedBehaviorSanitizer; then the tests that run
# threads under ThreadSanitizer, and a minute of each fuzz target (clang).
# Release and Debug builds with GCC and a Release build with clang are made
# too, warnings as errors.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=$(nproc)

BUILD_DIR=build scripts/build.sh -DRK6_WERROR=ON
ctest --test-dir build --output-on-failure -j"$JOBS"

# The Debian package of that build: every file a user of it needs, and the
# dependencies dpkg-shlibdeps found.
rm -f build/rk6d_*.deb
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/rk6d_*.deb)
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in bin/rk6d bin/rk6key bin/tracklet lib/librk6client.so lib/librk6client.so.0 lib/librk6client.a \
    include/rk6.h lib/pkgconfig/rk6client.pc share/man/man1/rk6d.1 share/man/man1/rk6key.1 \
    share/man/man1/tracklet.1 share/man/man3/rk6.3; do
    echo "$listing" | grep -qx "./usr/$f" || { echo "test: $deb lacks /usr/$f"; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libx11 || { echo "test: $deb depends on no libx11"; exit 1; }

# Builds as packagers make them, warnings as errors: GCC's Release and Debug
# and clang's Release each warn about different things. Built only, tests
# included; the tests ran above.
for build in "build-release gcc g++ Release" "build-debug gcc g++ Debug" "build-clang clang clang++ Release"; do
    # shellcheck disable=SC2086
    set -- $build
    CC=$2 CXX=$3 cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE="$4" -DRK6_WERROR=ON -DRK6_BENCH=OFF >/dev/null
    cmake --build "$1" -j"$JOBS"
done

BUILD_DIR=build-asan scripts/build.sh -DRK6_WERROR=ON -DRK6_SANITIZE=ON -DRK6_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS"

# The threaded parts (presenter, audio callback, dispatcher under the sound
# lock, keyboard queue, the client library called from several threads) under
# ThreadSanitizer: only the tests that run them.
# Reports from rk6d and from the tests land in tsan-reports; any is a failure.
TSAN_TESTS="test_window_presenter test_window test_keyboard test_keyboard_socket test_sndhw
 test_sound_socket test_sound_pulse test_soak test_client_threads test_stall"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK6_WERROR=ON -DRK6_TSAN=ON -DRK6_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j"$JOBS" --target rk6d $TSAN_TESTS
rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
TSAN_OPTIONS="log_path=$(pwd)/build-tsan/tsan-reports/report suppressions=$(pwd)/tests/tsan.supp second_deadlock_stack=1" \
RK6_SOAK_SECONDS=20 \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" -E _NOT_BUILT || tsan_failed=1
if ls build-tsan/tsan-reports/report.* >/dev/null 2>&1; then
    cat build-tsan/tsan-reports/report.*
    echo "test: ThreadSanitizer reports above"
    exit 1
fi
if [ "${tsan_failed:-0}" = 1 ]; then exit 1; fi

# Each fuzz target for a minute on its seed corpus; the execution counts
# follow from the log.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK6_WERROR=ON -DRK6_FUZZ=ON \
    -DRK6_TESTS=OFF -DRK6_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$JOBS" --target fuzz_seeds fuzz_dispatch fuzz_kbd fuzz_client
ctest --test-dir build-fuzz --output-on-failure -j"$JOBS"
grep -h "^[0-9]*/[0-9]* Test: fuzz_\|stat::number_of_executed_units" build-fuzz/Testing/Temporary/LastTest.log || true
echo "test: all green"
