#!/bin/sh
# Renders the README's pictures into docs/: each bundled sample as its TGA
# colors, its dithered PCX and its plain-match PCX, all three decoded by
# netpbm (tgatoppm, pcxtoppm), not by dorvex, then shown twice the size so
# that the dither can be seen; and one crop of the spheres sample in all
# three forms at four times the size, so that single pixels can be seen.
#
#   tools/render_docs.sh [BUILD_DIR]     (default build/release)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
dorvex=$build/dorvex
[ -x "$dorvex" ] || { echo "build dorvex first ($dorvex is missing)" >&2; exit 1; }
for tool in tgatoppm pcxtoppm pamcut pamenlarge pnmtopng; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (install Debian's netpbm)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dithered" "$work/plain"
(cd "$work/dithered" && "$dorvex" "$root/samples/*.tga" >/dev/null) || true
(cd "$work/plain" && "$dorvex" "$root/samples/*.tga" -nd >/dev/null) || true

# decoded SAMPLE FORM: the sample as a PPM image, in FORM tga, dithered or plain.
decoded() {
  if [ "$2" = tga ]; then
    tgatoppm "$root/samples/$1.tga"
  else
    pcxtoppm "$work/$2/$(printf '%s' "$1" | tr '[:lower:]' '[:upper:]').pcx"
  fi
}

for sample in spheres dusk closeup; do
  for form in tga dithered plain; do
    decoded "$sample" "$form" | pamenlarge 2 | pnmtopng -compression 9 >"$root/docs/$sample-$form.png"
  done
done
# The crop: the red ball's edge, its shadow and the checkered floor.
for form in tga dithered plain; do
  decoded spheres "$form" | pamcut -left 72 -top 96 -width 80 -height 60 | pamenlarge 4 |
    pnmtopng -compression 9 >"$root/docs/crop-$form.png"
done
echo "pictures written to $root/docs"
