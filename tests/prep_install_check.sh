#!/bin/sh
# Installs the build in BUILD_DIR into a scratch prefix and checks that
# dorvex-prep arrives beside dorvex with its manual page: the program runs and
# reports the version the page names, and man renders the page without
# warnings. Exit status 77 means man is missing here (skipped); in CI
# (CI=true) that is a failure instead.
set -u
build_dir=$1
prefix=$2
fail() { echo "prep install check: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/dorvex-prep" ] || fail "bin/dorvex-prep not installed"
[ -x "$prefix/bin/dorvex" ] || fail "bin/dorvex not installed beside it"
page="$prefix/share/man/man1/dorvex-prep.1"
[ -f "$page" ] || fail "share/man/man1/dorvex-prep.1 not installed"

# dorvex itself links neither library that dorvex-prep reads with.
if command -v ldd >/dev/null 2>&1 && ldd "$prefix/bin/dorvex" 2>&1 | grep -qE 'libpng|libjpeg'; then
  fail "dorvex links libpng or libjpeg"
fi

version=$("$prefix/bin/dorvex-prep" --version) || fail "installed dorvex-prep --version exited with $?"
page_version=$(sed -n 's/^\.TH DORVEX-PREP 1 "[^"]*" "\([^"]*\)".*/\1/p' "$page")
[ "$version" = "$page_version" ] || fail "dorvex-prep --version says '$version', the manual page '$page_version'"

if ! command -v man >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && fail "man is missing (install Debian's man-db)"
  echo "skipped: man is not installed (install Debian's man-db)"
  exit 77
fi
text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$prefix/man-warnings")
[ -s "$prefix/man-warnings" ] && fail "man reports: $(cat "$prefix/man-warnings")"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FILES" "PALETTE FILES" MESSAGES "EXIT STATUS" EXAMPLES; do
  printf '%s\n' "$text" | grep -q "^$heading\$" || fail "rendered page lacks the section $heading"
done
# The usage lines the program prints are the page's synopsis.
for line in "dorvex-prep --palette [-o DIR] PALETTE..." "dorvex-prep --help | -h | --version"; do
  printf '%s\n' "$text" | grep -qF -- "$line" || fail "rendered page lacks: $line"
done
echo "installed and rendered: $prefix/bin/dorvex-prep, $page"
