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
            ./usr/share/man/man1/tessaleon.1; do
    echo "$contents" | grep -q " $path\( \|$\)" || { echo "missing from the package: $path" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libfftw3-single3
dpkg-deb -f "$deb" Version | grep -qx '[0-9][0-9.]*'
echo "$(basename "$deb"): contents and dependencies as expected"
