#!/bin/sh
# Regenerates src/text/printable_ranges.inc from the installed ICU (libicu-dev).
# Development-time only: the launcher compiles the committed table.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046
c++ -std=c++20 -O1 -o "$work/generate" "$here/generate.cpp" $(pkg-config --cflags --libs icu-uc)
"$work/generate" >"$work/printable_ranges.inc"
mv "$work/printable_ranges.inc" "$root/src/text/printable_ranges.inc"
