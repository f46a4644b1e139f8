#!/bin/sh
# Installs the GNU Radio module alone into a staging prefix, as cmake
# --install lays it out under /usr/local, and uses it from there as Debian's
# GNU Radio would: Python imports gnuradio.tessaleon, grcc finds the block
# file and compiles the installed example, and a C++ program builds and
# links against the header and the library.
#   install_test.sh BUILD_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-gr-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
cmake --install "$build" --prefix "$stage" --component gnuradio >/dev/null
python_dir=$(echo "$stage"/lib/python3*/dist-packages)
(cd "$work" && PYTHONPATH=$python_dir /usr/bin/python3 -c '
from gnuradio import tessaleon
block = tessaleon.channelizer(2.4e6, [(100000, 32), (-300000, 16)])
assert block.name() == "channelizer"
')
GRC_BLOCKS_PATH=$stage/share/gnuradio/grc/blocks grcc -o "$work" \
    "$stage/share/gnuradio/examples/tessaleon/tessaleon_channels.grc" >/dev/null
grep -q 'tessaleon.channelizer(samp_rate, channels, 23, 1)' "$work/tessaleon_channels.py"
cat >"$work/host.cpp" <<'CPP'
#include <gnuradio/tessaleon/channelizer.h>
int main()
{
    auto block = gr::tessaleon::channelizer::make(1e6, { { 0.0, 8 } });
    return block->name() == "channelizer" ? 0 : 1;
}
CPP
lib_dir=$(dirname "$(ls "$stage"/lib*/libgnuradio-tessaleon.so.0 "$stage"/lib/*/libgnuradio-tessaleon.so.0 2>/dev/null | head -n 1)")
c++ -std=c++17 -I"$stage/include" "$work/host.cpp" -o "$work/host" -L"$lib_dir" -lgnuradio-tessaleon \
    $(pkg-config --cflags --libs gnuradio-runtime spdlog) -Wl,-rpath,"$lib_dir"
"$work/host"
echo "the installed GNU Radio module imports, compiles in grcc and links"
