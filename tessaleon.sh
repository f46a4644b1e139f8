#!/usr/bin/env bash
# Set-up, build, demo and tests in one place.
#
#   ./tessaleon.sh demo    install what is missing, build, run the tool on a generated capture
#                          and leave capture, channels and spectrum in ./tessaleon-demo
#   ./tessaleon.sh check   install what is missing, build, run the whole test suite
#   ./tessaleon.sh build   install what is missing and build (Release, in ./build)
#   ./tessaleon.sh bench   build and run the benchmarks
#   ./tessaleon.sh reliability   the test suite under ASan+UBSan, the thread test under
#                          TSan, the typical run under valgrind, fuzzing of the exports
#                          and of the tool's parsers
#   ./tessaleon.sh windows the test suite on the built-in FFT, then both Windows DLLs
#                          (built-in, FFTW) cross-built with MinGW-w64 and run under Wine
#
# Missing Debian packages are installed when run as root; otherwise the exact
# apt-get line is printed and nothing else happens.
set -euo pipefail

# Where it was called from: the demo leaves its files there.
START_DIR=$PWD
cd "$(dirname "${BASH_SOURCE[0]}")"
BUILD_DIR=${BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

# The Debian packages each command needs, from one list.
packages() {
    sed -n "s/^$1:[[:space:]]*//p" scripts/debian-packages.txt
}
# shellcheck disable=SC2207
PACKAGES=($(packages build))

missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q '^install ok installed$' || echo "$package"
    done
}

install_packages() {
    local missing
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    # shellcheck disable=SC2086
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: $(echo $missing)"
        apt-get update -qq
        # Packages are installed for their programs: the services some of
        # them start (munge, slurmd) stay stopped, which also spares a
        # container without an init the failed starts. A policy already
        # there is left as it is.
        local policy=/usr/sbin/policy-rc.d added="" status=0
        if [ ! -e "$policy" ]; then
            printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added=1
        fi
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null || status=$?
        [ -z "$added" ] || rm -f "$policy"
        return "$status"
    else
        echo "These Debian packages are missing; install them and run this again:" >&2
        echo "  sudo apt-get install -y $(echo $missing)" >&2
        exit 1
    fi
}

build() {
    install_packages "${PACKAGES[@]}"
    echo "Building Tessaleon (Release) in $PWD/$BUILD_DIR (a few minutes the first time) ..."
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS" >/dev/null
}

# The first line of the note the demo leaves in its folder, by which a later
# demo knows the folder as its own.
DEMO_NOTE="Made by ./tessaleon.sh demo."

# ./tessaleon-demo in the folder the script was called from or, where that
# name is taken by anything but an earlier demo, the first of
# ./tessaleon-demo-2 to -9 that is free or an earlier demo's.
demo_folder() {
    local candidate suffix
    for suffix in "" -2 -3 -4 -5 -6 -7 -8 -9; do
        candidate=$START_DIR/tessaleon-demo$suffix
        if [ ! -e "$candidate" ] && [ ! -L "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
        if [ -d "$candidate" ] && [ ! -L "$candidate" ] &&
            [ "$(head -n 1 "$candidate/README.txt" 2>/dev/null)" = "$DEMO_NOTE" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "The demo writes into ./tessaleon-demo, but in $START_DIR that name and" >&2
    echo "tessaleon-demo-2 to -9 are all taken by files of yours, which it leaves alone." >&2
    echo "Run it from another folder, or move one of them away." >&2
    return 1
}

demo() {
    local folder here tool
    # Chosen before the build, so that a refusal comes at once.
    folder=$(demo_folder)
    build
    here=$PWD
    tool=$here/$BUILD_DIR/cli/tessaleon
    if ! mkdir -p "$folder/out"; then
        echo "The demo cannot make $folder/out; run it from a folder you can write to." >&2
        return 1
    fi
    cat >"$folder/README.txt" <<NOTE
$DEMO_NOTE
Running it again writes these files anew; nothing else here is touched.

capture.iq        the capture: 20000000 samples at 10 MHz, interleaved 16-bit I/Q
                  (ci16_le), tones at +1 MHz, -2.5 MHz and +3.2 MHz in a little noise
out/*.dat         one channel each at 10 MHz / D, in the same format, named
                  <offset from the centre in Hz>_<D>.dat
out/*.sigmf-meta  each channel's SigMF metadata (its rate and sample type)
spectrum.svg      the capture's spectrum and waterfall with the channels marked;
                  open it in a browser

The same by hand, in this folder, and one channel as 32-bit floats:
  $tool -r 10M -o out --spectrum spectrum.svg capture.iq 1M:64 -2.5M:64 3.2M:8
  $tool -r 10M -o out-float --output-type cf32_le capture.iq 1M:64
NOTE
    echo "Generating a capture: 20000000 samples at 10 MHz, tones at +1 MHz, -2.5 MHz and +3.2 MHz"
    "$BUILD_DIR/examples/make_capture" "$folder/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000 3200000:2000
    if [ -x "$tool" ]; then
        (cd "$folder" && "$tool" -r 10M -o out --spectrum spectrum.svg capture.iq 1M:64 -2.5M:64 3.2M:8)
    else
        "$BUILD_DIR/examples/typical_run" "$BUILD_DIR/src/libtessaleon.so" "$folder/capture.iq" "$folder/out"
    fi
    cat <<NOTE

The capture, the channels and the spectrum are in $folder/
(its README.txt says what each file is).

The tool is $tool
  $tool --help
Install it (tool, man page, library, header) under /usr/local:
  sudo cmake --install $here/$BUILD_DIR
or as a Debian package, which apt can remove again:
  (cd $here/$BUILD_DIR && cpack -G DEB) && sudo apt install $here/$BUILD_DIR/tessaleon_*.deb
NOTE
}

check() {
    # The benchmarks are built too, and run once on small problems, so that
    # they keep working; the Python module is built for Debian's python3 and
    # tested with the rest, and so is the GNU Radio module, in flowgraphs of
    # Debian's GNU Radio. The Slurm test starts daemons, which needs root;
    # without root it is skipped, so its packages are not asked for then.
    # shellcheck disable=SC2046
    install_packages $(packages check) $(packages python) $(packages gnuradio)
    # shellcheck disable=SC2046
    [ "$(id -u)" -ne 0 ] || install_packages $(packages slurm)
    build -DTESSALEON_BUILD_BENCHMARKS=ON -DTESSALEON_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 \
        -DTESSALEON_BUILD_GNURADIO=ON
    run_tests --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
}

# ctest with a cache folder of its own: FFT wisdom the user keeps in
# ~/.cache/tessaleon (tessaleon --make-wisdom) would plan the tool's
# transforms differently from the library's in the same comparison.
run_tests() {
    local cache status=0
    cache=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-test-cache-XXXXXX")
    XDG_CACHE_HOME=$cache ctest "$@" || status=$?
    rm -rf "$cache"
    return "$status"
}

bench() {
    build -DTESSALEON_BUILD_BENCHMARKS=ON
    "$BUILD_DIR/bench/run_benchmarks.sh" "$BUILD_DIR"
}

reliability() {
    # shellcheck disable=SC2046
    install_packages "${PACKAGES[@]}" $(packages check) $(packages reliability)
    echo "== test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALEON_SANITIZE=address,undefined >/dev/null
    cmake --build build-asan -j "$JOBS" >/dev/null
    # Programs that load the instrumented library into a plain host cannot run under ASan.
    ASAN_OPTIONS=detect_leaks=1 run_tests --test-dir build-asan --output-on-failure -j "$JOBS" \
        -E 'install_and_consume|debian_package|host_program_typical_run'
    echo "== two handles on two threads under ThreadSanitizer"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALEON_SANITIZE=thread -DTESSALEON_BUILD_CLI=OFF >/dev/null
    cmake --build build-tsan -j "$JOBS" --target tessaleon_thread_tests >/dev/null
    TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/tessaleon_thread_tests
    echo "== typical run under valgrind memcheck"
    build
    sh tests/leak_check.sh "$BUILD_DIR"
    echo "== fuzzing the exports for ${FUZZ_SECONDS:-60} s, the tool's parsers for ${PARSER_FUZZ_SECONDS:-30} s"
    CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTESSALEON_BUILD_FUZZER=ON -DTESSALEON_BUILD_TESTS=OFF -DTESSALEON_BUILD_CLI=ON \
        -DTESSALEON_SANITIZE=address,undefined >/dev/null
    cmake --build build-fuzz -j "$JOBS" --target tessaleon_fuzz_exports tessaleon_fuzz_tool_parsers >/dev/null
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-corpus-XXXXXX")
    trap 'rm -rf "$corpus"' EXIT
    mkdir "$corpus/exports" "$corpus/parsers"
    cp tests/fuzz/corpus/* "$corpus/exports"/
    cp tests/fuzz/parser-corpus/* "$corpus/parsers"/
    build-fuzz/tests/fuzz/tessaleon_fuzz_exports -max_total_time="${FUZZ_SECONDS:-60}" -timeout=120 \
        -rss_limit_mb=8192 -print_final_stats=1 "$corpus/exports" 2>&1 | grep -E '^(stat::|#[0-9]+ *DONE|==|SUMMARY)' || true
    build-fuzz/tests/fuzz/tessaleon_fuzz_tool_parsers -max_total_time="${PARSER_FUZZ_SECONDS:-30}" -timeout=10 \
        -print_final_stats=1 "$corpus/parsers" 2>&1 | grep -E '^(stat::number_of_executed_units|#[0-9]+ *DONE|==|SUMMARY)' || true
    # libFuzzer leaves crash-* files behind for every finding.
    if ls crash-* leak-* timeout-* oom-* >/dev/null 2>&1; then
        echo "the fuzzer found a failing input" >&2
        exit 1
    fi
}

windows() {
    build
    # shellcheck disable=SC2046
    install_packages "${PACKAGES[@]}" $(packages check) $(packages windows)
    echo "== the test suite on the built-in FFT"
    cmake -S . -B build-builtin -DCMAKE_BUILD_TYPE=Release -DTESSALEON_FFT=builtin >/dev/null
    cmake --build build-builtin -j "$JOBS" >/dev/null
    run_tests --test-dir build-builtin --output-on-failure -j "$JOBS"
    sh tests/windows/run_wine.sh "$BUILD_DIR" build-builtin
}

case "${1:-}" in
    demo | check | build | bench | reliability | windows) "$1" ;;
    *)
        sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
