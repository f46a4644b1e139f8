#!/usr/bin/env bash
# Set-up, build, demo and tests in one place.
#
#   ./tessaleon.sh demo    install what is missing, build, run the tool on a generated capture
#   ./tessaleon.sh check   install what is missing, build, run the whole test suite
#   ./tessaleon.sh build   install what is missing and build (Release, in ./build)
#   ./tessaleon.sh bench   build and run the benchmarks
#
# Missing Debian packages are installed when run as root; otherwise the exact
# apt-get line is printed and nothing else happens.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")"
BUILD_DIR=${BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES=(g++ cmake make binutils pkgconf libfftw3-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev)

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
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
    else
        echo "These Debian packages are missing; install them and run this again:" >&2
        echo "  sudo apt-get install -y $(echo $missing)" >&2
        exit 1
    fi
}

build() {
    install_packages "${PACKAGES[@]}"
    cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS" >/dev/null
}

demo() {
    build
    work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-demo-XXXXXX")
    trap 'rm -rf "$work"' EXIT
    echo "Generating a capture: 20000000 samples at 10 MHz, tones at +1 MHz, -2.5 MHz and +3.2 MHz"
    "$BUILD_DIR/examples/make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000 3200000:2000
    mkdir "$work/out"
    if [ -x "$BUILD_DIR/cli/tessaleon" ]; then
        "$BUILD_DIR/cli/tessaleon" --rate 10000000 --output "$work/out" "$work/capture.iq" 1M:64 -2.5M:64 3.2M:8
    else
        "$BUILD_DIR/examples/typical_run" "$BUILD_DIR/src/libtessaleon.so" "$work/capture.iq" "$work/out"
    fi
}

check() {
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
}

bench() {
    build -DTESSALEON_BUILD_BENCHMARKS=ON
    "$BUILD_DIR/bench/run_benchmarks.sh" "$BUILD_DIR"
}

case "${1:-}" in
    demo | check | build | bench) "$1" ;;
    *)
        sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
