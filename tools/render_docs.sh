#!/bin/sh
# Renders the README's pictures into docs/: each bundled sample as its TGA
# colors, its dithered PCX and its plain-match PCX, all three decoded by
# netpbm (tgatoppm, pcxtoppm), not by dorvex, then shown twice the size so
# that single pixels can be seen.
#
#   tools/render_docs.sh [BUILD_DIR]     (default build/release)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
dorvex=$build/dorvex
[ -x "$dorvex" ] || { echo "build dorvex first ($dorvex is missing)" >&2; exit 1; }
for tool in tgatoppm pcxtoppm pamenlarge pnmtopng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (install Debian's netpbm)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dithered" "$work/plain"
(cd "$work/dithered" && "$dorvex" "$root/samples/*.tga" >/dev/null) || true
(cd "$work/plain" && "$dorvex" "$root/samples/*.tga" -nd >/dev/null) || true

for sample in meadow pebbles sunset; do
  upper=$(printf '%s' "$sample" | tr '[:lower:]' '[:upper:]')
  tgatoppm "$root/samples/$sample.tga" | pamenlarge 2 | pnmtopng -compression 9 >"$root/docs/$sample-tga.png"
  for mode in dithered plain; do
    pcxtoppm "$work/$mode/$upper.pcx" | pamenlarge 2 | pnmtopng -compression 9 >"$root/docs/$sample-$mode.png"
  done
done
echo "pictures written to $root/docs"
