#!/usr/bin/env bash
# The README's usage block lists the tool's options as --help does, line for
# line, so that it cannot fall behind the option table again.
# Usage: readme_usage.sh TOOL README
set -euo pipefail
tool=$1 readme=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tessaleon-readme-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$tool" --help | sed -n '/^  -r, --rate/,/^  -h, --help/p' >"$work/help"
sed -n '/^  -r, --rate/,/^  -h, --help/p' "$readme" >"$work/readme"
[ -s "$work/help" ] || { echo "the tool's --help lists no options" >&2; exit 1; }
if ! diff -u "$work/help" "$work/readme"; then
    echo "README.md's usage block differs from 'tessaleon --help' (above: - help, + README)" >&2
    exit 1
fi
echo "README usage block matches --help ($(wc -l <"$work/help") lines)"
