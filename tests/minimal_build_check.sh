#!/bin/sh
# The program and the samples build with nothing but a compiler, CMake and
# Ninja: with GoogleTest and Google Benchmark hidden from CMake, the
# configuration says that the tests and the benchmarks are not built, and the
# samples target converts the bundled samples; asking for the tests
# (DORVEX_TESTS=ON) then stops the configuration with a message that names
# the missing package.
#
#   tests/minimal_build_check.sh SOURCE_DIR WORK_DIR
set -u
source_dir=$1
work=$2
fail() { echo "minimal build check: $*" >&2; exit 1; }
hidden="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"

rm -rf "$work"
mkdir -p "$work" || exit 1
# shellcheck disable=SC2086  # $hidden is meant to split
cmake -S "$source_dir" -B "$work/auto" -G Ninja -DCMAKE_BUILD_TYPE=Release $hidden >"$work/auto.log" 2>&1 ||
  fail "the configuration without the test libraries failed: $(cat "$work/auto.log")"
grep -q 'GoogleTest not found (Debian: libgtest-dev libgmock-dev), so the tests are not built' "$work/auto.log" ||
  fail "the configuration did not say that the tests are skipped: $(cat "$work/auto.log")"
grep -q 'Google Benchmark not found (Debian: libbenchmark-dev), so the benchmarks are not built' "$work/auto.log" ||
  fail "the configuration did not say that the benchmarks are skipped: $(cat "$work/auto.log")"
cmake --build "$work/auto" --target samples >"$work/build.log" 2>&1 ||
  fail "the samples did not build: $(tail -n 30 "$work/build.log")"
for sample in "$source_dir"/samples/*.tga; do
  name=$(basename "$sample" .tga | tr a-z A-Z)
  for kind in dithered plain; do
    [ -s "$work/auto/samples/$kind/$name.pcx" ] || fail "samples/$kind/$name.pcx was not made"
  done
done

for setting in DORVEX_TESTS DORVEX_BENCHMARKS; do
  # shellcheck disable=SC2086
  if cmake -S "$source_dir" -B "$work/$setting" -G Ninja -D$setting=ON $hidden >"$work/$setting.log" 2>&1; then
    fail "$setting=ON without its library configured"
  fi
  # CMake wraps the message over lines.
  tr -s ' \n' '  ' <"$work/$setting.log" | grep -q "$setting is ON, but .* was not found (Debian: lib" ||
    fail "$setting=ON without its library said: $(cat "$work/$setting.log")"
done
rm -rf "$work"
echo "minimal build: checked"
