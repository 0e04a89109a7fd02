#!/bin/sh
# The first command of a new checkout: installs what the build needs (see
# tools/install_packages.sh), builds the program and converts the bundled
# samples into build/release/samples/dithered/ and build/release/samples/plain/.
set -eu
cd "$(dirname "$0")/.."
sh tools/install_packages.sh build
cmake --workflow --preset samples
