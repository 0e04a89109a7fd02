#!/bin/sh
# Runs the commands of the guide's "Batches in scripts" (docs/GUIDE.md) as
# they stand there (each is the indented block after a
# "<!-- recipe: NAME -->" line), with the built dorvex first on PATH, on a
# folder of good and bad TGA files:
#   - failed-files lists exactly the files that failed, from one run's log;
#   - shard-names with shard-xargs, and with shard-parallel, give the same
#     files, byte for byte, as one plain-match run, and the same failed files;
#   - the same jobs without -nd do not give one dithered run's bytes.
# Exit status 77 means that GNU parallel is missing and its recipe was
# skipped (the others ran); in CI (CI=true) that is a failure instead.
#
#   tests/recipes_check.sh SOURCE_DIR DORVEX MAKE_TGA WORK_DIR
set -u
guide=$1/docs/GUIDE.md
dorvex=$2
make_tga=$3
work=$4
fail() { printf 'recipes check: %s\n' "$*" >&2; exit 1; }

rm -rf "${work:?}"
mkdir -p "$work/bin" || exit 1
ln -s "$dorvex" "$work/bin/dorvex" || exit 1
PATH="$work/bin:$PATH"
export PATH

# recipe NAME: the commands of the guide's block NAME, written to
# $work/NAME.sh.
recipe() {
  awk -v tag="<!-- recipe: $1 -->" '
    $0 == tag { on = 1; next }
    on && /^    / { print substr($0, 5); got = 1; next }
    on && got && !/^$/ { exit }
    on && !got && !/^$/ { exit }' "$guide" >"$work/$1.sh"
  [ -s "$work/$1.sh" ] || fail "the guide has no commands after <!-- recipe: $1 -->"
}
for name in failed-files shard-names shard-xargs shard-parallel; do recipe "$name"; done

# run_recipe NAME DIR [STATUS]: runs the block NAME in DIR, its output into
# $work/NAME.out; it must end with STATUS (default 0).
run_recipe() {
  (cd "$2" && sh -e "$work/$1.sh" >"$work/$1.out")
  status=$?
  [ "$status" -eq "${3:-0}" ] || fail "the commands of '$1' ended with status $status in $2: $(cat "$work/$1.sh")"
}

# The folder: files of every stored form, with blanks, a percent sign and a
# leading blank in their names, two names that differ only in case, and one
# file for each refusal a found *.tga can get.
photos=$work/photos
mkdir "$photos" || exit 1
i=0
for form in "" "--depth 15" "--bottom-up" "--rle" "--depth 15 --rle --bottom-up"; do
  for name in "a$i.tga" "B $i.TGA" "c%d$i.Tga" " lead$i.tga" "wide$i.tga"; do
    i=$((i + 1))
    # shellcheck disable=SC2086  # $form is meant to split
    "$make_tga" "$photos/$name" $((20 + 2 * i)) $((8 + i)) --seed "$i" $form >/dev/null || fail "make_tga failed"
  done
done
"$make_tga" "$photos/P.TGA" 30 20 --seed 101 >/dev/null || fail "make_tga failed"
"$make_tga" "$photos/p.tga" 30 20 --seed 102 >/dev/null || fail "make_tga failed"
"$make_tga" "$photos/tiny.tga" 1 1 >/dev/null || fail "make_tga failed"
"$make_tga" "$photos/blocked.tga" 8 8 >/dev/null || fail "make_tga failed"
mkdir "$photos/BLOCKED.pcx" || exit 1
head -c 100 "$photos/a0.tga" >"$photos/trunc.tga"
# A byte of the header changed: the image descriptor, and the pixel depth.
patch() { cp "$photos/a0.tga" "$photos/$1" && printf '%b' "$3" | dd of="$photos/$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }
patch flags.tga 17 '\001' || exit 1
patch deep.tga 16 '\030' || exit 1
echo "not an image" >"$photos/notes.txt"
expected_failed="blocked.tga
deep.tga
flags.tga
p.tga
tiny.tga
trunc.tga"

# A copy of the folder in which `command` runs, as DIR.
copy() { rm -rf "${work:?}/$1" && cp -a "$photos" "$work/$1"; }

# The failed files, from one run's log.
copy one
(cd "$work/one" && dorvex '*.tga' >run.log)
run_recipe failed-files "$work/one"
[ "$(cat "$work/failed-files.out")" = "$expected_failed" ] ||
  fail "failed-files listed: $(cat "$work/failed-files.out") (expected: $expected_failed)"

# same_files DIR: DIR holds what a one plain-match run leaves, byte for byte
# (besides the logs and the list of names).
same_files() {
  diff -r -x run.log -x names "$work/plain" "$work/$1" >"$work/diff.out" 2>&1 ||
    fail "$1 differs from one run: $(head -n 20 "$work/diff.out")"
}
copy plain
(cd "$work/plain" && dorvex '*.tga' -nd >run.log)
run_recipe failed-files "$work/plain"
sort "$work/failed-files.out" >"$work/plain-failed"
[ "$(cat "$work/plain-failed")" = "$expected_failed" ] || fail "one plain run failed on: $(cat "$work/plain-failed")"

copy xargs
run_recipe shard-names "$work/xargs"
[ "$(wc -l <"$work/xargs/names")" -eq 31 ] || fail "shard-names listed $(wc -l <"$work/xargs/names") names, not 31"
# Every job ends with status 1, as every batch does, and so xargs with 123.
run_recipe shard-xargs "$work/xargs" 123
same_files xargs
run_recipe failed-files "$work/xargs"
sort "$work/failed-files.out" | cmp -s - "$work/plain-failed" ||
  fail "from the xargs jobs' log, failed-files listed: $(cat "$work/failed-files.out")"

# A dithered batch in the same jobs: the error starts afresh in each, so the
# outputs are not those of one dithered run.
copy dithered-jobs
run_recipe shard-names "$work/dithered-jobs"
sed 's/ -nd / /' "$work/shard-xargs.sh" >"$work/dithered-xargs.sh"
grep -q ' -nd ' "$work/dithered-xargs.sh" && fail "cannot take -nd out of: $(cat "$work/shard-xargs.sh")"
run_recipe dithered-xargs "$work/dithered-jobs" 123
differ=0
for made in "$work/one"/*.pcx; do
  [ -f "$made" ] || continue
  cmp -s "$made" "$work/dithered-jobs/$(basename "$made")" || differ=$((differ + 1))
done
[ "$differ" -gt 0 ] || fail "dithered jobs gave the bytes of one dithered run"

if ! command -v parallel >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && fail "GNU parallel is missing (install Debian's parallel)"
  echo "skipped: GNU parallel is not installed (Debian's parallel), so its recipe did not run; the others passed"
  exit 77
fi
copy parallel
run_recipe shard-names "$work/parallel"
# GNU parallel keeps a folder of its own in the home directory.
mkdir "$work/home" || exit 1
HOME=$work/home
export HOME
# It ends with the number of jobs that failed: all 31.
run_recipe shard-parallel "$work/parallel" 31
same_files parallel
run_recipe failed-files "$work/parallel"
sort "$work/failed-files.out" | cmp -s - "$work/plain-failed" ||
  fail "from the parallel jobs' log, failed-files listed: $(cat "$work/failed-files.out")"

rm -rf "$work"
echo "recipes: checked ($differ of the dithered jobs' outputs differ from one run's)"
