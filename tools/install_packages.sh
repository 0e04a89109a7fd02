#!/bin/sh
# Installs the Debian packages that one kind of work on dorvex needs, where
# any are missing: with apt-get when run as root; otherwise it prints the
# apt-get line to run as root and exits with status 1.
#
#   tools/install_packages.sh build    compilers and libraries for the program
#                                      and the samples
#   tools/install_packages.sh test     all that, plus what the tests use
#
# This is the one list of the project's packages: tools/build_samples.sh,
# tests/run_all.sh and so CI take theirs from here.
set -eu

# The release build compiles the test programs too, so GoogleTest is needed
# even just for the samples.
build_packages="g++ cmake ninja-build libgtest-dev libgmock-dev"
# netpbm, ImageMagick, Pillow and man decode outputs, read fixtures and render
# the manual page in the tests; Google Benchmark builds the benchmarks; clang
# with its sanitizer runtime builds the fuzz targets; valgrind checks a batch;
# dpkg-dev and file let CPack build the Debian package, which lintian checks.
test_packages="$build_packages libbenchmark-dev netpbm imagemagick python3-pil man-db clang libclang-rt-14-dev valgrind dpkg-dev file lintian"

case "${1:-}" in
  build) wanted=$build_packages ;;
  test) wanted=$test_packages ;;
  *)
    echo "usage: tools/install_packages.sh build|test" >&2
    exit 2
    ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install_packages: not a Debian system, so nothing was checked; dorvex needs (as Debian names them): $wanted" >&2
  exit 0
fi

missing=""
for package in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
  [ "$status" = "install ok installed" ] || missing="$missing $package"
done
missing=${missing# }
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing: $missing"
  echo "Install them as root (after 'apt-get update' on a new machine), then run this again:"
  echo "    apt-get install $missing"
  exit 1
fi

echo "installing: $missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086  # the package list is meant to split
apt-get install -y -qq $missing
