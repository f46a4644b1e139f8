#!/bin/sh
# Builds the 64-bit Windows DLL and a Windows host with MinGW-w64, checks the
# DLL's export and import tables, runs the host under Wine on the typical
# run, and compares its files with the Linux build's (within one unit per
# sample: the two builds use different FFT backends).
#   run_wine.sh LINUX_BUILD_DIR
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
linux_build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-windows-XXXXXX")
trap 'wineserver_kill; rm -rf "$work"' EXIT
wineserver_kill() { [ -n "${WINEPREFIX:-}" ] && command -v wineserver >/dev/null && wineserver -k 2>/dev/null || true; }

echo "== cross-building tessaleon.dll"
cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DTESSALEON_FFT=builtin -DTESSALEON_BUILD_TESTS=OFF -DTESSALEON_BUILD_CLI=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target tessaleon typical_run >/dev/null
dll="$work/build/src/tessaleon.dll"
host="$work/build/examples/typical_run.exe"

exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
          sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$exports" = "AddSignals FreeKZW InitKZW Start " ] || { echo "unexpected exports: $exports" >&2; exit 1; }
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^.*DLL Name: //p' | sort | tr '\n' ' ')
[ "$imports" = "KERNEL32.dll msvcrt.dll " ] || { echo "the DLL needs more than the system's DLLs: $imports" >&2; exit 1; }
echo "exports: $exports; imports: $imports"

echo "== the typical run under Wine"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || { echo "Wine is not installed (Debian package wine64)" >&2; exit 1; }
export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! timeout 300 "$wine" wineboot --init >"$work/wineboot.log" 2>&1; then
    echo "Wine failed to start (wineboot); its output:" >&2
    cat "$work/wineboot.log" >&2
    exit 1
fi
"$linux_build/examples/make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000
mkdir "$work/out-windows" "$work/out-linux"
if ! timeout 900 "$wine" "$host" "$dll" "$work/capture.iq" "$work/out-windows"; then
    echo "the Windows host failed under Wine" >&2
    exit 1
fi
"$linux_build/examples/typical_run" "$linux_build/src/libtessaleon.so" "$work/capture.iq" "$work/out-linux" >/dev/null

cc -O2 -o "$work/compare_iq" "$source_dir/tests/windows/compare_iq.c"
for name in 1000000_64.dat -2500000_64.dat; do
    "$work/compare_iq" "$work/out-linux/$name" "$work/out-windows/$name" 1
done
echo "Windows DLL under Wine: the same files as the Linux build, within one unit"
