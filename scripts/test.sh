#!/bin/sh
# Sets up, builds (warnings as errors) and runs every test once.
#
# With --all, CI's whole matrix follows: the Debian packages of that build
# are checked (files, dependencies, lintian); Release and Debug builds with
# GCC and a Release build with clang are made, warnings as errors; the tests
# run again built with AddressSanitizer and UndefinedBehaviorSanitizer, and
# the threaded ones under ThreadSanitizer; and each fuzz target runs for a
# minute (clang).
set -eu
cd "$(dirname "$0")/.."
all=0
case ${1:-} in
--all) all=1 ;;
"") ;;
*) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac
scripts/setup.sh
JOBS=$(nproc)

BUILD_DIR=build scripts/build.sh -DRK6_WERROR=ON
ctest --test-dir build --output-on-failure -j"$JOBS"
if [ $all = 0 ]; then
    echo "test: all green (scripts/test.sh --all adds packages, more compilers, sanitizers and fuzzing)"
    exit 0
fi

# The Debian packages of that build: each holds exactly its files and
# depends on what dpkg-shlibdeps found; lintian finds nothing in them but
# the maintainer address (-DRK6_PACKAGE_CONTACT sets it).
rm -f build/*.deb
(cd build && cpack -G DEB >/dev/null)
ma=$(gcc -print-multiarch)
deb_check() { # package, pattern its Depends must match, then its files
    pkg=$1 depends=$2
    shift 2
    deb=$(ls build/"$pkg"_*.deb)
    version=$(dpkg-deb -f "$deb" Version)
    want=$(for f in "$@" share/doc/$pkg/copyright share/doc/$pkg/changelog.Debian.gz share/lintian/overrides/$pkg; do
        echo "./usr/$f"; done)
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')
    if [ "$(echo "$want" | sed "s/@V@/${version%-*}/" | sort)" != "$(echo "$got" | sort)" ]; then
        echo "test: $deb holds:"; echo "$got"; echo "test: and should hold:"; echo "$want"; exit 1
    fi
    dpkg-deb -f "$deb" Depends | grep -Eq "$depends" || { echo "test: $deb: Depends lacks $depends"; exit 1; }
    tags=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null | grep -E '^[EW]: ' |
        grep -vE '^[EW]: [^ ]+ (bogus-mail-host|bogus-mail-host-in-debian-changelog) ' || true)
    if [ -n "$tags" ]; then echo "$tags"; echo "test: lintian: $deb"; exit 1; fi
}
# A manual page and a link for each further name of its NAME section: a
# function (rk6_...) in section 3, any other name in the page's section.
man_files() {
    for page; do
        sec=${page##*.}
        echo "share/man/man$sec/$page.gz"
        sed -n '/^\.SH NAME$/,/\\-/p' "man/$page" | sed '1d; s/\\-.*//' | tr ',\n' '  ' | tr -s ' ' '\n' |
            sed '/^$/d; 1d' | while read -r name; do
            case $name in
            rk6_*) echo "share/man/man3/$name.3.gz" ;;
            *) echo "share/man/man$sec/$name.$sec.gz" ;;
            esac
        done
    done
}
# shellcheck disable=SC2046
deb_check rk6d 'libx11-6' bin/rk6d bin/rk6-run bin/rk6key bin/rk6shot bin/tracklet $(man_files rk6d.1 rk6-run.1 rk6key.1 rk6shot.1 tracklet.1)
deb_check librk6client0 'libc6' lib/$ma/librk6client.so.0 lib/$ma/librk6client.so.@V@
# shellcheck disable=SC2046
deb_check librk6client-dev 'librk6client0 \(= ' include/rk6.h lib/$ma/librk6client.a lib/$ma/librk6client.so \
    lib/$ma/pkgconfig/rk6client.pc $(man_files rk6.3 rk6_display.4 rk6_keyboard.4 rk6_sound.4 rk6_netstat.4 rk6_system.4)
# The library's package runs ldconfig by its trigger, with no maintainer scripts.
ctl=$(dpkg-deb --ctrl-tarfile build/librk6client0_*.deb | tar t | grep -vx './' | sort | tr '\n' ' ')
[ "$ctl" = "./control ./md5sums ./shlibs ./triggers " ] ||
    { echo "test: librk6client0's control files: $ctl"; exit 1; }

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
# ThreadSanitizer: only the tests that run them (the example's check needs
# programs this tree does not build).
# Reports from rk6d and from the tests land in tsan-reports; any is a failure.
TSAN_TESTS="test_window_presenter test_window test_keyboard test_keyboard_socket test_sndhw
 test_sound_socket test_sound_pulse test_soak test_client_threads test_stall"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK6_WERROR=ON -DRK6_TSAN=ON -DRK6_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j"$JOBS" --target rk6d $TSAN_TESTS
rm -rf build-tsan/tsan-reports && mkdir -p build-tsan/tsan-reports
TSAN_OPTIONS="log_path=$(pwd)/build-tsan/tsan-reports/report suppressions=$(pwd)/tests/tsan.supp second_deadlock_stack=1" \
RK6_SOAK_SECONDS=20 \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" -E '_NOT_BUILT|^example_' || tsan_failed=1
if ls build-tsan/tsan-reports/report.* >/dev/null 2>&1; then
    cat build-tsan/tsan-reports/report.*
    echo "test: ThreadSanitizer reports above"
    exit 1
fi
if [ "${tsan_failed:-0}" = 1 ]; then exit 1; fi

# Every fuzz target cmake/fuzz.cmake registers, for a minute each on its
# seed corpus; the execution counts follow from the log.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRK6_WERROR=ON -DRK6_FUZZ=ON \
    -DRK6_TESTS=OFF -DRK6_BENCH=OFF >/dev/null
# Each test there is named after the target it runs.
fuzz_targets=$(ctest --test-dir build-fuzz -N | sed -n 's/^ *Test *#[0-9]*: //p')
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$JOBS" --target $fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -j"$JOBS"
grep -h "^[0-9]*/[0-9]* Test: fuzz_\|stat::number_of_executed_units\|stat::average_exec_per_sec" \
    build-fuzz/Testing/Temporary/LastTest.log || true
echo "test: all green"
