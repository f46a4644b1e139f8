#!/bin/sh
# Cross-builds the two 64-bit Windows DLLs with MinGW-w64:
#   OUT_DIR/builtin/src/tessaleon.dll   built-in FFT, no dependency (MIT alone)
#   OUT_DIR/fftw/src/tessaleon.dll      FFTW linked statically (GPL-2.0-or-later as a whole)
# and the host OUT_DIR/builtin/examples/typical_run.exe. Debian's FFTW source
# is built once into CACHE_DIR (scripts/mingw-fftw.sh).
#   windows-dlls.sh CACHE_DIR OUT_DIR
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cache=$1
out=$2
fftw_prefix=$(sh "$source_dir/scripts/mingw-fftw.sh" "$cache")
jobs=$(nproc 2>/dev/null || echo 2)
for backend in builtin fftw; do
    case $backend in
        builtin) root= && set -- tessaleon typical_run ;;
        fftw) root=$fftw_prefix && set -- tessaleon ;;
    esac
    echo "== cross-building tessaleon.dll on the $backend FFT"
    cmake -S "$source_dir" -B "$out/$backend" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DTESSALEON_FFT=$backend ${root:+"-DFFTW3f_ROOT=$root"} \
        -DTESSALEON_BUILD_TESTS=OFF -DTESSALEON_BUILD_CLI=OFF >/dev/null
    cmake --build "$out/$backend" -j "$jobs" --target "$@" >/dev/null
done
