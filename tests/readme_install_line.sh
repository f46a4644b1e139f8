#!/usr/bin/env bash
# The README's manual `sudo apt-get install` line names every package of the
# build list in scripts/debian-packages.txt, which CMake needs, so that the
# two cannot drift apart.
#   readme_install_line.sh README.md scripts/debian-packages.txt
set -euo pipefail
readme=$1 list=$2
line=$(sed -n '/^## Building it yourself/,/^## /p' "$readme" | grep -m1 '^sudo apt-get install ' || true)
[ -n "$line" ] || { echo "FAIL: no 'sudo apt-get install' line under '## Building it yourself' in $readme"; exit 1; }
read -r -a given <<<"${line#sudo apt-get install }"
missing=()
for package in $(sed -n 's/^build:[[:space:]]*//p' "$list"); do
    found=
    for name in "${given[@]}"; do [ "$name" = "$package" ] && found=1; done
    [ -n "$found" ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: the README's install line lacks ${missing[*]} (from the build list in $list)"
    echo "0 passed, 1 failed"
    exit 1
fi
echo "1 passed, 0 failed"
