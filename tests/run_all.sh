#!/usr/bin/env bash
# Every test of the project, as CI runs it, after installing what it needs
# (tools/install_packages.sh: with apt-get as root, otherwise it says what to
# install and stops):
#   1. the test suite (release build);
#   2. the test suite again, built with AddressSanitizer and UBSan;
#   3. the test suite again, built with ThreadSanitizer (the threaded
#      conversion runs in most of it), less the single-threaded cross-check
#      of the map builders over a thousand palettes, which takes minutes
#      under it and runs in steps 1 and 2;
#   4. each fuzz target for a bounded time on a copy of its seed corpus
#      (DORVEX_FUZZ_SECONDS, default 60 s each), dorvex-prep's readers too;
#   5. a batch run over the sample images under valgrind.
# Stops at the first failure. With --quick, only step 1 (and only what it
# needs is installed).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "") quick=no ;;
  --quick) quick=yes ;;
  *)
    echo "usage: tests/run_all.sh [--quick]" >&2
    exit 2
    ;;
esac

fuzz_seconds="${DORVEX_FUZZ_SECONDS:-60}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-6}"

step() { printf '\n=== %s\n' "$*"; }

if [ "$quick" = yes ]; then
  sh tools/install_packages.sh suite
  step "test suite"
  cmake --workflow --preset test
  step "the test suite passed (the whole run, without --quick, adds the sanitizers, fuzzing and valgrind)"
  exit 0
fi

sh tools/install_packages.sh test

step "test suite"
cmake --workflow --preset test

step "test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset asan

step "test suite under ThreadSanitizer"
cmake --workflow --preset tsan

step "fuzz targets, ${fuzz_seconds} s each"
cmake --workflow --preset fuzz
work="$(mktemp -d "${TMPDIR:-/tmp}/dorvex-fuzz-run-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# One row a target: runs, seconds and runs a second, so that a slow one shows.
rates="$(printf '%-18s %10s %6s %8s' target runs s 'runs/s')"
for target in tga palette batch quantize runs map_patch prep_png prep_jpeg prep_pnm prep_tga prep_palette; do
  # dorvex-prep's targets exist only where libpng and libjpeg are there (CI
  # installs them).
  if [ ! -x build/fuzz/tests/fuzz/fuzz_"$target" ] && [ "${CI:-}" != true ]; then
    echo "fuzz_$target: not built (dorvex-prep needs libpng-dev and libjpeg-dev)"
    continue
  fi
  # The targets change into a scratch directory of their own (on /dev/shm
  # where they can, see tests/fuzz/fuzz_support.hpp), so every path given to
  # libFuzzer is absolute.
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp tests/fuzz/corpus/"$target"/* "$work/$target/corpus/"
  if ! build/fuzz/tests/fuzz/fuzz_"$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" \
      >"$work/$target/log" 2>&1; then
    echo "fuzz_$target:"
    tail -n 60 "$work/$target/log"
    mkdir -p build/fuzz/findings
    cp "$work/$target/artifacts/"* build/fuzz/findings/ 2>/dev/null || true
    echo "FAILED: fuzz_$target found a failing input (copied to build/fuzz/findings/)" >&2
    exit 1
  fi
  # libFuzzer ends with "stat::number_of_executed_units: N" and
  # "Done N runs in T second(s)".
  runs="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/$target/log" | tail -n 1)"
  seconds="$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$work/$target/log" | tail -n 1)"
  rate=$((${runs:-0} / (${seconds:-0} > 0 ? seconds : 1)))
  echo "fuzz_$target: ${runs:-?} runs in ${seconds:-?} s, $rate/s"
  rates="$rates$(printf '\n%-18s %10s %6s %8s' "fuzz_$target" "$runs" "$seconds" "$rate")"
done
printf '\nfuzz runs a second:\n%s\n' "$rates"

step "valgrind batch run over samples/"
# valgrind cannot follow the statically linked C library of the release
# program, so it checks the same optimised code linked dynamically.
cmake --preset dynamic >/dev/null
cmake --build --preset dynamic
# The samples, plus a truncated copy and a file of another kind, so that the
# refusals run under valgrind too.
root="$PWD"
in="$work/valgrind-in"
out="$work/valgrind-out"
mkdir -p "$in"
cp samples/*.tga "$in/"
first="$(find samples -maxdepth 1 -name '*.tga' | sort | head -n 1)"
head -c 1000 "$first" >"$in/zz-truncated.tga"
cp "$first" "$in/zz-not-an-image.txt"
expected="$(find samples -maxdepth 1 -name '*.tga' | wc -l)"
for switches in "" "-nd"; do
  rm -rf "$out" && mkdir -p "$out"
  # dorvex ends every batch with status 1, so valgrind reports its findings
  # with a status of its own.
  status=0
  # shellcheck disable=SC2086  # the switch list is meant to split
  (cd "$out" && valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      "$root/build/dynamic/dorvex" "$in/*" $switches >"$work/valgrind.log") || status=$?
  if [ "$status" -ne 1 ]; then
    echo "FAILED: valgrind run (switches: '${switches}') ended with status $status, not dorvex's 1" >&2
    exit 1
  fi
  grep -q "is truncated" "$work/valgrind.log"
  grep -q "Invalid extension" "$work/valgrind.log"
  if [ "$(find "$out" -name '*.pcx' | wc -l)" -ne "$expected" ]; then
    echo "FAILED: valgrind run (switches: '${switches}') did not write all $expected outputs" >&2
    exit 1
  fi
done
echo "valgrind: no errors"

step "all tests passed"
