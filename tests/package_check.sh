#!/bin/sh
# Builds the Debian package with the README's command and checks it as a user
# would meet it, unpacked into a scratch root (dpkg-deb -x):
#   - CHANGELOG.md's newest entry and the README's install command name the
#     project's version, and the package is dorvex_<version>_<arch>.deb of
#     that version;
#   - every program in its usr/bin reports that version (--version), and its
#     manual page (usr/share/man/man1/NAME.1.gz, compressed as Debian does)
#     names it on its .TH line and renders without warnings;
#   - dorvex from the package converts the samples with the console text it
#     prints and the bytes the build's dorvex writes;
#   - copyright begins with LICENSE, changelog.gz is CHANGELOG.md in Debian's
#     format, README.md.gz is the README and GUIDE.md.gz the guide;
#   - directories and programs have mode 0755, other files 0644, though the
#     package is built with umask 077;
#   - Depends names the package of every shared library a program is linked
#     against, and is empty when no program is; apt-get accepts the package;
#   - lintian reports no error and no warning (overrides aside).
# Exit status 77 means skipped (a tool missing here); in CI (CI=true) that is
# a failure instead.
#
#   tests/package_check.sh BUILD_DIR SOURCE_DIR VERSION SCRATCH_DIR
set -u
build_dir=$1
source_dir=$2
version=$3
work=$4
fail() { echo "package check: $*" >&2; exit 1; }
skip() {
  [ "${CI:-}" = true ] && fail "$1 is missing (install Debian's $2; tools/install_packages.sh test does)"
  echo "skipped: $1 is not installed (install Debian's $2)"
  exit 77
}

grep -qF "apt install ./build/release/dorvex_${version}_" "$source_dir/README.md" ||
  fail "the README's install command does not name the package of version $version"
newest=$(sed -n 's/^## \([^ ]*\) .*/\1/p' "$source_dir/CHANGELOG.md" | head -n 1)
[ "$newest" = "$version" ] || fail "CHANGELOG.md's newest entry is '$newest', the project's version $version"

for tool in dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev file:file strip:binutils readelf:binutils; do
  command -v "${tool%%:*}" >/dev/null 2>&1 || skip "${tool%%:*}" "${tool#*:}"
done

rm -rf "$work"
mkdir -p "$work/root" "$work/packaged" "$work/built" || fail "cannot make $work"
arch=$(dpkg --print-architecture) || fail "dpkg --print-architecture failed"
deb="$build_dir/dorvex_${version}_${arch}.deb"
rm -f "$deb"
# With a umask that would leave every file the build writes private: the
# package's modes must not depend on it.
(umask 077 && cmake --build "$build_dir" --target package) >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "cmake --build $build_dir --target package failed"
}
[ -f "$deb" ] || fail "the package is not $deb: $(ls "$build_dir"/*.deb 2>/dev/null)"
# Left readable, as the README's command leaves it, for apt's own user.
chmod a+r "$deb" || fail "chmod a+r $deb failed"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dorvex ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), not $arch"
for name in Maintainer Section Priority Description; do
  [ -n "$(field "$name")" ] || fail "the package has no $name field"
done

dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x failed"
root=$work/root
doc=$root/usr/share/doc/dorvex
odd=$(find "$root" -mindepth 1 \( -type d ! -perm 0755 \) -o \( -type f -path "$root/usr/bin/*" ! -perm 0755 \) \
  -o \( -type f ! -path "$root/usr/bin/*" ! -perm 0644 \))
[ -z "$odd" ] || fail "modes other than 0755 (directories, programs) and 0644 (other files): $odd"

# Documents.
head -c "$(wc -c <"$source_dir/LICENSE")" "$doc/copyright" | cmp -s - "$source_dir/LICENSE" ||
  fail "usr/share/doc/dorvex/copyright does not begin with LICENSE"
gzip -dc "$doc/README.md.gz" | cmp -s - "$source_dir/README.md" || fail "README.md.gz is not the README"
gzip -dc "$doc/GUIDE.md.gz" | cmp -s - "$source_dir/docs/GUIDE.md" || fail "GUIDE.md.gz is not docs/GUIDE.md"
gzip -dc "$doc/changelog.gz" >"$work/changelog" || fail "no usr/share/doc/dorvex/changelog.gz"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "dpkg-parsechangelog cannot read changelog.gz"
[ "$logged" = "$version" ] || fail "changelog.gz's newest entry is '$logged', not $version"
first_item=$(sed -n 's/^- //p' "$source_dir/CHANGELOG.md" | head -n 1 | tr -d '`')
grep -qxF "  * $first_item" "$work/changelog" || fail "changelog.gz lacks CHANGELOG.md's first item: $first_item"
leftover=$(find "$root/usr/share/man" -type f ! -name '*.gz')
[ -z "$leftover" ] || fail "manual pages left uncompressed: $leftover"

# compressed_as_debian FILE: gzip -9n (best compression, no name or time).
compressed_as_debian() {
  kind=$(file -b "$1")
  case "$kind" in *"max compression"*) ;; *) fail "$1 is not gzip -9: $kind" ;; esac
  case "$kind" in *", was "* | *"last modified"*) fail "$1 keeps a name or a time (gzip without -n): $kind" ;; esac
}
compressed_as_debian "$doc/changelog.gz"
compressed_as_debian "$doc/README.md.gz"
compressed_as_debian "$doc/GUIDE.md.gz"

# Every program: its version and its manual page.
programs=$(find "$root/usr/bin" -mindepth 1 -maxdepth 1 | sort)
[ -n "$programs" ] || fail "the package holds no program"
needed_packages=""
names=""
for program in $programs; do
  name=$(basename "$program")
  names="$names $name"
  [ -x "$program" ] || fail "usr/bin/$name is not executable"
  said=$("$program" --version) || fail "$name --version exited with $?"
  said=$(printf '%s\n' "$said" | head -n 1)
  if [ "${said%% *}" != "$name" ] || [ "${said##* }" != "$version" ]; then
    fail "$name --version says '$said', not '$name ... $version'"
  fi
  page=$root/usr/share/man/man1/$name.1.gz
  [ -f "$page" ] || fail "usr/bin/$name has no manual page usr/share/man/man1/$name.1.gz"
  compressed_as_debian "$page"
  title=$(gzip -dc "$page" | sed -n 's/^\.TH [^ ]* [^ ]* "[^"]*" "\([^"]*\)".*/\1/p')
  [ "${title##* }" = "$version" ] || fail "$name.1.gz's .TH line names '$title', not version $version"
  if command -v man >/dev/null 2>&1; then
    MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/man-warnings"
    [ -s "$work/man-warnings" ] && fail "man reports on $name.1.gz: $(cat "$work/man-warnings")"
  fi

  # The packages of the shared libraries it is linked against itself (what
  # those need in turn, their packages declare).
  case "$(file -b "$program")" in
  *"dynamically linked"*)
    sonames=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    [ -n "$sonames" ] || fail "readelf lists no library for the dynamically linked $name"
    found=$(ldd "$program")
    for soname in $sonames; do
      library=$(printf '%s\n' "$found" | sed -n "s|^[[:space:]]*$soname => \(/[^ ]*\) .*|\1|p")
      [ -n "$library" ] || fail "$name needs $soname, which ldd does not find"
      real=$(readlink -f "$library")
      owner=""
      for path in "$library" "$real" "${real#/usr}"; do
        owner=$(dpkg -S "$path" 2>/dev/null | sed -n '1s/^\([^:,]*\).*/\1/p') && [ -n "$owner" ] && break
      done
      [ -n "$owner" ] || fail "$name needs $library, which no Debian package holds"
      needed_packages="$needed_packages $owner"
    done
    ;;
  esac
done

# Depends: exactly what the programs need, by package name.
depends=$(field Depends)
declared=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sed '/^$/d' | sort -u)
# shellcheck disable=SC2086  # one package name a word
needed=$(printf '%s\n' $needed_packages | sed '/^$/d' | sort -u)
[ "$declared" = "$needed" ] || fail "Depends: '$depends'; the programs need the packages: $(printf '%s' "$needed" | tr '\n' ' ')"

# dorvex from the package on the samples, dithered and plain, against the
# console text it prints and the bytes the build's program writes.
samples=$(cd "$source_dir/samples" && LC_ALL=C ls -- *.tga)
[ -n "$samples" ] || fail "no samples in $source_dir/samples"
dots=$(printf '%1024s' '' | tr ' ' .)
for switches in "" "-nd"; do
  expected=""
  [ "$switches" = -nd ] && expected="mode: no dithering
"
  expected="$expected
Generating palette $dots done
$samples"
  rm -rf "$work/packaged" "$work/built" && mkdir "$work/packaged" "$work/built"
  # shellcheck disable=SC2086  # the switch list is meant to split
  console=$(cd "$work/packaged" && "$root/usr/bin/dorvex" "$source_dir/samples/*.tga" $switches)
  status=$?
  [ "$status" -eq 1 ] || fail "packaged dorvex $switches on the samples exited with $status, not 1"
  [ "$console" = "$expected" ] || fail "packaged dorvex $switches printed:
$console"
  # shellcheck disable=SC2086
  (cd "$work/built" && "$build_dir/dorvex" "$source_dir/samples/*.tga" $switches >/dev/null)
  for sample in $samples; do
    output=$(printf '%s' "${sample%.*}" | tr '[:lower:]' '[:upper:]').pcx
    [ -s "$work/packaged/$output" ] || fail "packaged dorvex $switches wrote no $output"
    cmp -s "$work/packaged/$output" "$work/built/$output" ||
      fail "packaged dorvex $switches wrote another $output than the build's program"
  done
done

# dorvex-prep from the package, where the build made it: a small PPM picture
# becomes a TGA file that the packaged dorvex converts.
if [ -x "$root/usr/bin/dorvex-prep" ]; then
  rm -rf "$work/prep" && mkdir "$work/prep"
  printf 'P6\n2 2\n255\n\377\0\0\0\377\0\0\0\377\377\377\377' >"$work/prep/four.ppm"
  (cd "$work/prep" && "$root/usr/bin/dorvex-prep" four.ppm) || fail "packaged dorvex-prep failed on a PPM file"
  [ -s "$work/prep/four.tga" ] || fail "packaged dorvex-prep wrote no four.tga"
  console=$(cd "$work/prep" && "$root/usr/bin/dorvex" four.tga -nd)
  [ -s "$work/prep/FOUR.pcx" ] || fail "packaged dorvex did not convert dorvex-prep's output: $console"
fi

# What apt makes of it on this machine.
if command -v apt-get >/dev/null 2>&1; then
  apt_said=$(apt-get install -s "$deb" 2>&1) || fail "apt-get install -s $deb: $apt_said"
  case "$apt_said" in
  *"Inst dorvex ($version "* | *"dorvex is already the newest version ($version)"*) ;;
  *) fail "apt-get install -s $deb would not install it: $apt_said" ;;
  esac
fi

if ! command -v lintian >/dev/null 2>&1; then
  skip lintian lintian
fi
# Every finding is listed; errors and warnings fail (overridden ones, "O:",
# do not).
lintian --fail-on none --display-info --show-overrides "$deb" >"$work/lintian.log" 2>&1
status=$?
grep -v '^running with root privileges' "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian failed with status $status"
grep -q '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings (above)"
echo "package checked: $deb (programs:$names; Depends: ${depends:-none})"
