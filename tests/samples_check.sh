#!/bin/sh
# Makes the samples again with tools/make_samples.sh and the built make_tga
# into WORK_DIR, and compares them byte for byte with samples/: the scenes
# are computed the same way on every machine, and the bundled files are
# what the generator makes.
#
#   tests/samples_check.sh SOURCE_DIR MAKE_TGA WORK_DIR
set -eu
source_dir=$1
make_tga=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
sh "$source_dir/tools/make_samples.sh" "$make_tga" "$work"
count=0
for made in "$work"/*.tga; do
  name=$(basename "$made")
  cmp "$made" "$source_dir/samples/$name" || { echo "samples check: $name differs from samples/$name" >&2; exit 1; }
  count=$((count + 1))
done
bundled=$(find "$source_dir/samples" -maxdepth 1 -name '*.tga' | wc -l)
[ "$count" -eq "$bundled" ] || { echo "samples check: made $count samples, samples/ holds $bundled" >&2; exit 1; }
echo "samples check: $count samples made again, byte for byte"
