#!/bin/sh
# Installs the build into a staging prefix, then builds and runs two host
# programs against it: one through find_package(Tessaleon), one through
# pkg-config. Both must write the typical run's two files of 1250000 bytes.
#   run.sh BUILD_DIR MAKE_CAPTURE
set -eu
build=$1 make_capture=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-consumer-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/stage" >/dev/null
"$make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000

check_outputs() {
    for name in 1000000_64.dat -2500000_64.dat; do
        size=$(wc -c < "$1/$name")
        [ "$size" -eq 1250000 ] || { echo "$1/$name holds $size bytes" >&2; exit 1; }
    done
}

cmake -S "$here" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/stage" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
mkdir "$work/out-cmake"
"$work/cmake-build/consumer" "$work/capture.iq" "$work/out-cmake"
check_outputs "$work/out-cmake"

pc=$(find "$work/stage" -name tessaleon.pc)
export PKG_CONFIG_PATH="$(dirname "$pc")"
libdir=$(pkg-config --variable=libdir tessaleon)
# shellcheck disable=SC2046
cc -o "$work/consumer-pc" "$here/consumer.c" $(pkg-config --cflags --libs tessaleon)
mkdir "$work/out-pc"
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc" "$work/capture.iq" "$work/out-pc"
check_outputs "$work/out-pc"

# The installed library names its SONAME and needs nothing of ours beyond itself.
lib=$(find "$work/stage" -name 'libtessaleon.so.*.*.*')
objdump -p "$lib" | grep -q 'SONAME *libtessaleon\.so\.0$'
echo "consumers built with find_package and pkg-config; both ran the typical run"
