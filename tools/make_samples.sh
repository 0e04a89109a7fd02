#!/bin/sh
# Makes the bundled sample images with make_tga's ray-traced scenes:
#   spheres.tga   16 bits per pixel, top row first, uncompressed
#   dusk.tga      16 bits per pixel, top row first, run-length compressed
#   closeup.tga   15 bits per pixel, bottom row first, uncompressed
#
#   tools/make_samples.sh [MAKE_TGA [OUTPUT_DIR]]   (default build/release/make_tga, samples/)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
make_tga=${1:-$root/build/release/make_tga}
out=${2:-$root/samples}
[ -x "$make_tga" ] || { echo "build make_tga first ($make_tga is missing)" >&2; exit 1; }
"$make_tga" "$out/spheres.tga" 320 240 --scene day --depth 16
"$make_tga" "$out/dusk.tga" 320 240 --scene dusk --depth 16 --rle
"$make_tga" "$out/closeup.tga" 320 240 --scene close --depth 15 --bottom-up
