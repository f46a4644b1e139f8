#!/bin/sh
# Single-precision FFTW for 64-bit Windows: Debian's source package of FFTW,
# cross-built with MinGW-w64 into a static library (SSE2 and AVX codelets,
# the thread support inside it), for the FFTW build of tessaleon.dll.
#   mingw-fftw.sh DIR
# Fetches the source into DIR, builds it there and installs it into
# DIR/prefix (include/fftw3.h, lib/libfftw3f.a), then prints that prefix.
# Once it is there (built with these options), a second run neither fetches
# nor builds anything.
# Needs a deb-src line for Debian's main archive: as root this script adds
# one (its own file under /etc/apt/sources.list.d) when apt knows no source
# of FFTW; otherwise it says what to add.
set -eu
# Without the cross compiler, configure would fall back to the host's gcc and
# leave a Linux library where the DLL's link expects a Windows one.
command -v x86_64-w64-mingw32-gcc >/dev/null 2>&1 || {
    echo "x86_64-w64-mingw32-gcc is missing (Debian package g++-mingw-w64-x86-64)" >&2
    exit 1
}
mkdir -p "$1"
dir=$(cd "$1" && pwd)
prefix="$dir/prefix"
# The SIMD codelets are SSE2 and AVX (256 bits), as in Debian's own
# single-precision build: with --enable-avx2 the estimating planner takes the
# 128-bit AVX2 codelets instead, and the factored transform's short batches
# ran 1.6 times slower under them.
options="--host=x86_64-w64-mingw32 --enable-float --enable-sse2 --enable-avx --enable-threads --with-combined-threads
 --enable-static --disable-shared --disable-fortran --with-our-malloc"
if [ -f "$prefix/lib/libfftw3f.a" ] && [ -f "$prefix/include/fftw3.h" ] &&
    [ "$(cat "$prefix/options" 2>/dev/null)" = "$options" ]; then
    echo "$prefix"
    exit 0
fi

source_list=/etc/apt/sources.list.d/tessaleon-deb-src.sources
source_text='Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg'
has_source() { apt-cache showsrc fftw3 2>/dev/null | grep -q '^Package: fftw3$'; }
if ! ls -d "$dir"/fftw3-*/configure >/dev/null 2>&1 && ! has_source; then
    if [ "$(id -u)" -ne 0 ]; then
        printf '%s\n' "apt knows no source package of FFTW. As root, write $source_list" \
            "with these lines, run apt-get update, and run this again:" "$source_text" >&2
        exit 1
    fi
    echo "adding $source_list (deb-src, bookworm main)" >&2
    printf '%s\n' "$source_text" >"$source_list"
    apt-get update -qq
    has_source || { echo "apt still knows no source package of FFTW" >&2; exit 1; }
fi

if ! ls -d "$dir"/fftw3-*/configure >/dev/null 2>&1; then
    echo "fetching Debian's source of FFTW" >&2
    (cd "$dir" && apt-get source fftw3 >source.log 2>&1) || {
        tail -n 20 "$dir/source.log" >&2
        echo "apt-get source fftw3 failed (it needs the package dpkg-dev)" >&2
        exit 1
    }
fi
src=$(ls -d "$dir"/fftw3-*/ | head -n 1)

echo "cross-building FFTW in $src" >&2
cd "$src"
# --with-our-malloc: MinGW's _mm_malloc is an inline function that
# configure's link test cannot see, and FFTW knows no other aligned malloc there.
if [ "$(cat options 2>/dev/null)" != "$options" ]; then
    [ ! -f Makefile ] || make distclean >/dev/null 2>&1
    # shellcheck disable=SC2086
    ./configure $options --prefix="$prefix" >configure.log 2>&1 || { tail -n 30 configure.log >&2; exit 1; }
    echo "$options" >options
fi
# The library and its header only: FFTW's tests, benchmarks and tools are not needed.
jobs=$(nproc 2>/dev/null || echo 2)
for part in support kernel simd-support dft rdft reodft api threads; do
    make -C "$part" -j "$jobs" >>make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
done
make -j "$jobs" libfftw3f.la >>make.log 2>&1 || { tail -n 30 make.log >&2; exit 1; }
mkdir -p "$prefix/lib" "$prefix/include"
cp api/fftw3.h "$prefix/include/"
cp .libs/libfftw3f.a "$prefix/lib/"
echo "$options" >"$prefix/options"
echo "$prefix"
