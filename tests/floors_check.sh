#!/bin/sh
# The rooms of src/ include only from their own room and from those below
# it (the floors of CONTRIBUTING.md). The libraries enforce the floors when
# a wrong include calls code above; this check also catches an include of a
# header whose code is all inline, which links fine.
#
#   tests/floors_check.sh SOURCE_DIR
set -eu
cd "$1/src"
below() {
  case $1 in
    common) echo "common" ;;
    image | palette | quantize) echo "common $1" ;;
    convert) echo "common image palette quantize convert" ;;
    run) echo "common image palette quantize convert run" ;;
    prep) echo "common image palette quantize prep" ;;
    *) return 1 ;;
  esac
}
found=0
for room in *; do
  [ -d "$room" ] || continue
  allowed=$(below "$room") || { echo "floors check: src/$room is a room of no floor" >&2; exit 1; }
  for file in "$room"/*.cpp "$room"/*.hpp; do
    [ -f "$file" ] || continue
    for target in $(sed -n 's|^#include "\([a-z_]*\)/.*|\1|p' "$file"); do
      case " $allowed " in
        *" $target "*) ;;
        *) echo "floors check: src/$file includes from src/$target/, which is not below src/$room/" >&2; found=1 ;;
      esac
    done
  done
done
[ "$found" -eq 0 ] || exit 1
echo "floors check: every include of src/ runs to its own room or below"
