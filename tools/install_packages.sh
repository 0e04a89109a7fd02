#!/bin/sh
# Installs the Debian packages that one kind of work on dorvex needs, where
# any are missing: with apt-get when run as root; otherwise it prints the
# apt-get line to run as root and exits with status 1.
#
#   tools/install_packages.sh build    what the program and the samples need
#   tools/install_packages.sh suite    that, plus what the test suite uses
#                                      (tests/run_all.sh --quick)
#   tools/install_packages.sh test     that, plus what the whole test run
#                                      uses (tests/run_all.sh)
#
# This is the one list of the project's packages: tools/build_samples.sh,
# tests/run_all.sh and so CI take theirs from here. Debian 12 or later.
set -eu

# dorvex needs a compiler, CMake and Ninja, nothing more; libpng and libjpeg
# build its companion dorvex-prep, which is left out where they are missing.
build_packages="g++ cmake ninja-build libpng-dev libjpeg-dev"
# GoogleTest builds the tests and Google Benchmark the benchmarks; netpbm,
# ImageMagick, Pillow and man decode outputs, read fixtures and render the
# manual page in the tests; GNU parallel runs the guide's sharded batch;
# dpkg-dev and file let CPack build the Debian package, which lintian checks;
# scikit-image (with numpy) measures the palette-quality benchmark's scores.
suite_packages="$build_packages libgtest-dev libgmock-dev libbenchmark-dev netpbm imagemagick python3-pil python3-skimage man-db parallel dpkg-dev file lintian"
# clang with its sanitizer runtime builds the fuzz targets (the runtime is
# the one of that clang's version, added below); valgrind checks a batch.
test_packages="$suite_packages clang valgrind"

case "${1:-}" in
  build) wanted=$build_packages ;;
  suite) wanted=$suite_packages ;;
  test) wanted=$test_packages ;;
  *)
    echo "usage: tools/install_packages.sh build|suite|test" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  [ "$1" = test ] && wanted="$wanted (and clang's sanitizer runtime, libclang-rt-N-dev for clang N)"
  echo "install_packages: not a Debian system, so nothing was checked; dorvex needs (as Debian names them): $wanted" >&2
  exit 0
fi

installed() {
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || status=""
  [ "$status" = "install ok installed" ]
}

# The major version of the clang that the fuzz build runs (clang++): the one
# installed, or else the one `apt-get install clang` would bring (known only
# once the package lists are there). Empty if neither can be told.
clang_major() {
  if command -v clang++ >/dev/null 2>&1; then
    clang++ --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1
  else
    apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1
  fi
}

# Sets $runtime to the sanitizer runtime package of that clang (empty if its
# version cannot be told) and adds it to $missing if it is not installed.
add_runtime() {
  runtime=""
  [ "$1" = test ] || return 0
  major=$(clang_major)
  [ -n "$major" ] || return 0
  runtime="libclang-rt-$major-dev"
  installed "$runtime" || missing="$missing $runtime"
}

# Sets $missing to the wanted packages (and runtime) that are not installed.
find_missing() {
  missing=""
  for package in $wanted; do
    installed "$package" || missing="$missing $package"
  done
  add_runtime "$1"
  missing=${missing# }
}

find_missing "$1"
if [ "$1" = test ] && [ -z "$runtime" ]; then
  unknown_runtime=yes
else
  unknown_runtime=no
fi
[ -z "$missing" ] && [ "$unknown_runtime" = no ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if [ -n "$missing" ]; then
    echo "These Debian packages are missing: $missing"
    echo "Install them as root (after 'apt-get update' on a new machine), then run this again:"
    echo "    apt-get install $missing"
  fi
  if [ "$unknown_runtime" = yes ]; then
    echo "(clang's sanitizer runtime, libclang-rt-N-dev for clang N, is named once clang is installed)"
  fi
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ "$unknown_runtime" = yes ]; then
  # With the package lists there, the version of Debian's clang is known.
  find_missing "$1"
fi
if [ -n "$missing" ]; then
  echo "installing: $missing"
  # shellcheck disable=SC2086  # the package list is meant to split
  apt-get install -y -qq $missing
fi
if [ "$1" = test ] && [ -z "$runtime" ]; then
  # Still unknown: clang is installed now, so ask it.
  missing=""
  add_runtime "$1"
  if [ -z "$runtime" ]; then
    echo "install_packages: cannot tell the version of clang, so its sanitizer runtime (libclang-rt-N-dev) was not installed" >&2
    exit 1
  fi
  missing=${missing# }
  if [ -n "$missing" ]; then
    echo "installing: $missing"
    apt-get install -y -qq "$missing"
  fi
fi
