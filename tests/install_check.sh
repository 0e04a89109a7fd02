#!/bin/sh
# Installs the build in BUILD_DIR into a scratch prefix and checks what
# arrives: the program in bin/, which runs and reports the version the page
# names, the manual page in share/man/man1/, which man renders without
# warnings, and the documents in share/doc/dorvex/. Exit status 77 means skipped (no man program here); in CI
# (CI=true) that is a failure instead.
set -u
build_dir=$1
prefix=$2
fail() { echo "install check: $*" >&2; exit 1; }

rm -rf "$prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/dorvex" ] || fail "bin/dorvex not installed"
[ -f "$prefix/share/man/man1/dorvex.1" ] || fail "share/man/man1/dorvex.1 not installed"
for document in LICENSE README.md GUIDE.md CHANGELOG.md; do
  [ -s "$prefix/share/doc/dorvex/$document" ] || fail "share/doc/dorvex/$document not installed"
done

usage=$("$prefix/bin/dorvex")
status=$?
[ "$status" -eq 0 ] || fail "installed dorvex without arguments exited with $status"
case "$usage" in *"usage: dorvex filename.tga [options]"*) ;; *) fail "installed dorvex printed no usage text" ;; esac

# The version the program reports is the one the manual page's title names.
version=$("$prefix/bin/dorvex" --version) || fail "installed dorvex --version exited with $?"
page_version=$(sed -n 's/^\.TH DORVEX 1 "[^"]*" "\([^"]*\)".*/\1/p' "$prefix/share/man/man1/dorvex.1")
[ -n "$page_version" ] || fail "the manual page's .TH line names no version"
[ "$version" = "$page_version" ] || fail "dorvex --version says '$version', the manual page '$page_version'"

if ! command -v man >/dev/null 2>&1; then
  [ "${CI:-}" = true ] && fail "man is missing (install Debian's man-db)"
  echo "skipped: man is not installed (install Debian's man-db); the page was installed but not rendered"
  exit 77
fi
page=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/dorvex.1" 2>"$prefix/man-warnings")
[ -s "$prefix/man-warnings" ] && fail "man reports: $(cat "$prefix/man-warnings")"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS PATTERN "INPUT FILES" MESSAGES "EXIT STATUS" EXAMPLES \
  "FILES FROM OTHER TOOLS" NOTES; do
  printf '%s\n' "$page" | grep -q "^$heading\$" || fail "rendered page lacks the section $heading"
done
for text in "dorvex PATTERN [-fPALETTE.pcx] [-nd] [-view]" "dorvex --help | -h | --version" \
  "Unknown header flags in NAME" "File NAME is truncated." "dorvex '*.tga'"; do
  printf '%s\n' "$page" | grep -qF -- "$text" || fail "rendered page lacks: $text"
done
# The README's two ways for man to find the page by name.
found=$(PATH="$prefix/bin:$PATH" man -w dorvex 2>/dev/null)
[ "$found" = "$prefix/share/man/man1/dorvex.1" ] || fail "with bin/ on PATH, man -w dorvex finds '$found'"
found=$(MANPATH="$prefix/share/man:" man -w dorvex 2>/dev/null)
[ "$found" = "$prefix/share/man/man1/dorvex.1" ] || fail "with MANPATH, man -w dorvex finds '$found'"
echo "installed and rendered: $prefix/bin/dorvex, $prefix/share/man/man1/dorvex.1"
