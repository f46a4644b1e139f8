#!/bin/sh
# Builds the two 64-bit Windows DLLs (built-in FFT, and FFTW linked
# statically) and a Windows host with MinGW-w64, checks each DLL's export and
# import tables, runs the host under Wine on the typical run through each,
# and compares their files with the Linux builds': both DLLs within one unit
# per sample of the Linux FFTW build, and the built-in one byte for byte with
# the Linux build on the built-in FFT when that is given.
#   run_wine.sh LINUX_BUILD_DIR [LINUX_BUILTIN_BUILD_DIR]
# Debian's FFTW source is built once into LINUX_BUILD_DIR/mingw-fftw.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
linux_build=$(cd "$1" && pwd)
linux_builtin=${2:+$(cd "$2" && pwd)}
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-windows-XXXXXX")
. "$source_dir/scripts/wine-prefix.sh"
trap 'wine_stop; rm -rf "$work"' EXIT

sh "$source_dir/scripts/windows-dlls.sh" "$linux_build/mingw-fftw" "$work"
host="$work/builtin/examples/typical_run.exe"

for backend in builtin fftw; do
    dll="$work/$backend/src/tessaleon.dll"
    exports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
              sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
    [ "$exports" = "AddSignals FreeKZW InitKZW Start " ] || { echo "$backend: unexpected exports: $exports" >&2; exit 1; }
    imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^.*DLL Name: //p' | sort | tr '\n' ' ')
    [ "$imports" = "KERNEL32.dll msvcrt.dll " ] ||
        { echo "$backend: the DLL needs more than the system's DLLs: $imports" >&2; exit 1; }
    echo "$backend: exports: $exports; imports: $imports"
done

echo "== the typical run under Wine"
wine_start "$work"
"$linux_build/examples/make_capture" "$work/capture.iq" 20000000 10000000 1000000:8000 -2500000:4000
for backend in builtin fftw; do
    mkdir "$work/out-$backend"
    if ! timeout 900 "$wine" "$host" "$work/$backend/src/tessaleon.dll" "$work/capture.iq" "$work/out-$backend"; then
        echo "the Windows host failed under Wine on the $backend DLL" >&2
        exit 1
    fi
done
mkdir "$work/out-linux"
"$linux_build/examples/typical_run" "$linux_build/src/libtessaleon.so" "$work/capture.iq" "$work/out-linux" >/dev/null
if [ -n "$linux_builtin" ]; then
    mkdir "$work/out-linux-builtin"
    "$linux_builtin/examples/typical_run" "$linux_builtin/src/libtessaleon.so" "$work/capture.iq" \
        "$work/out-linux-builtin" >/dev/null
fi

cc -O2 -o "$work/compare_iq" "$source_dir/tests/windows/compare_iq.c"
for name in 1000000_64.dat -2500000_64.dat; do
    for backend in builtin fftw; do
        "$work/compare_iq" "$work/out-linux/$name" "$work/out-$backend/$name" 1
    done
    [ -z "$linux_builtin" ] || "$work/compare_iq" "$work/out-linux-builtin/$name" "$work/out-builtin/$name" 0
done
echo "Both Windows DLLs under Wine: the same files as the Linux build, within one unit"
[ -z "$linux_builtin" ] || echo "The built-in DLL: the same bytes as the Linux build on the built-in FFT"
