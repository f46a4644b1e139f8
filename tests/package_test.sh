#!/bin/sh
# Builds the Debian package and checks what it holds and depends on.
#   package_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$(ls "$work"/tessaleon_*.deb)
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/tessaleon ./usr/bin/tessaleon-slurm ./usr/include/tessaleon.h ./usr/lib/libtessaleon.so.0 \
            ./usr/lib/cmake/Tessaleon/TessaleonConfig.cmake ./usr/lib/pkgconfig/tessaleon.pc \
            ./usr/share/man/man1/tessaleon.1 ./usr/share/doc/tessaleon/copyright ./usr/share/doc/tessaleon/LICENSE; do
    echo "$contents" | grep -q " $path\( \|$\)" || { echo "missing from the package: $path" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libfftw3-single3
# Debian's machine-readable copyright file: the project's code MIT, the build
# as a whole under FFTW's GPL when linked with it, and MIT alone otherwise.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tessaleon/copyright >"$work/copyright"
line() { grep -qx "$1" "$work/copyright" || { echo "the copyright file lacks the line: $1" >&2; exit 1; }; }
line 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
line 'Files: \*'
line 'License: MIT'
line ' Permission is hereby granted, free of charge, to any person obtaining a copy'
if grep -qx 'TESSALEON_FFT:STRING=fftw' "$build/CMakeCache.txt"; then
    line 'License: GPL-2.0-or-later'
elif grep -q GPL "$work/copyright"; then
    echo "the copyright file of a build on the built-in FFT names the GPL" >&2
    exit 1
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/tessaleon.1 | grep -qx '\.SH COPYRIGHT' ||
    { echo "the man page has no COPYRIGHT section" >&2; exit 1; }
dpkg-deb -f "$deb" Version | grep -qx '[0-9][0-9.]*'
# With the Python module built, it comes as a package of its own.
python=$(ls "$work"/python3-tessaleon_*.deb 2>/dev/null || true)
if [ -n "$python" ]; then
    dpkg-deb --contents "$python" | grep -q ' ./usr/lib/python3[.0-9]*/dist-packages/tessaleon\.cpython-[^ ]*\.so$' ||
        { echo "missing from $(basename "$python"): the module" >&2; exit 1; }
    dpkg-deb -f "$python" Depends | grep -q python3-numpy
    if echo "$contents" | grep -q 'dist-packages'; then echo "the module is in $(basename "$deb") too" >&2; exit 1; fi
    echo "$(basename "$python"): contents and dependencies as expected"
fi
# With the GNU Radio module built, it comes as a package of its own, laid
# out where Debian's GNU Radio looks.
gr=$(ls "$work"/gr-tessaleon_*.deb 2>/dev/null || true)
if [ -n "$gr" ]; then
    gr_contents=$(dpkg-deb --contents "$gr")
    for pattern in ' ./usr/lib/libgnuradio-tessaleon\.so\.0\( \|$\)' ' ./usr/include/gnuradio/tessaleon/channelizer\.h$' \
                   ' ./usr/lib/python3[.0-9]*/dist-packages/gnuradio/tessaleon/__init__\.py$' \
                   ' ./usr/lib/python3[.0-9]*/dist-packages/gnuradio/tessaleon/tessaleon_python\.cpython-[^ ]*\.so$' \
                   ' ./usr/share/gnuradio/grc/blocks/tessaleon_channelizer\.block\.yml$'; do
        echo "$gr_contents" | grep -q "$pattern" || { echo "missing from $(basename "$gr"): $pattern" >&2; exit 1; }
    done
    dpkg-deb -f "$gr" Depends | grep -q 'gnuradio (>= 3.10)'
    if echo "$contents" | grep -q 'gnuradio'; then echo "the GNU Radio module is in $(basename "$deb") too" >&2; exit 1; fi
    echo "$(basename "$gr"): contents and dependencies as expected"
fi
echo "$(basename "$deb"): contents and dependencies as expected"
