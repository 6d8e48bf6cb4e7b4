#!/bin/sh
# Sets up, builds and runs every test: once in the normal build (warnings as
# errors) and once built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
JOBS=$(nproc)

BUILD_DIR=build scripts/build.sh -DRK6_WERROR=ON
ctest --test-dir build --output-on-failure -j"$JOBS"

BUILD_DIR=build-asan scripts/build.sh -DRK6_WERROR=ON -DRK6_SANITIZE=ON -DRK6_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$(pwd)/tests/lsan.supp \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS"
echo "test: all green"
