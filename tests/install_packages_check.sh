#!/bin/sh
# Checks tools/install_packages.sh against stand-ins for dpkg-query, apt-get,
# apt-cache, id and clang++ on a PATH of their own: nothing happens when every
# package is there; a user who is not root gets the apt-get line and status 1,
# and apt-get is not run; root gets apt-get update and install of exactly the
# missing packages. The build needs no test library; the sanitizer runtime is
# the one of the installed clang, or else of the clang Debian would install.
#
#   tests/install_packages_check.sh SOURCE_DIR
set -u
script=$1/tools/install_packages.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvex-install-check-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
fail() { echo "install_packages check: $*" >&2; exit 1; }

mkdir "$work/bin" || exit 1
# dpkg-query ... NAME: installed unless NAME is in $FAKE_MISSING.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
for name in $FAKE_MISSING; do [ "$name" = "$package" ] && exit 1; done
printf 'install ok installed'
EOF
# apt-get: logged; "update" brings the package lists.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
[ "$1" = update ] && : >"$FAKE_LISTS"
exit 0
EOF
# apt-cache depends clang: Debian's clang is clang-$FAKE_DEBIAN_CLANG, once
# there are package lists.
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
[ -e "$FAKE_LISTS" ] || exit 0
printf 'clang\n  Depends: clang-%s\n  Breaks: <clang-3.2>\n' "$FAKE_DEBIAN_CLANG"
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/apt-cache" "$work/bin/id"
# The real tools the script uses besides the stand-ins; PATH holds nothing
# else, so that no real clang++ or apt is reached.
for tool in sed head; do ln -s "$(command -v "$tool")" "$work/bin/$tool" || exit 1; done
shell=$(command -v sh)
export FAKE_LOG="$work/apt.log" FAKE_LISTS="$work/lists" FAKE_DEBIAN_CLANG=19

# with_clang [VERSION-LINE]: a clang++ stand-in that answers --version with
# VERSION-LINE; without it, no clang++ at all.
with_clang() {
  rm -f "$work/bin/clang++"
  [ $# -eq 0 ] && return
  printf '#!/bin/sh\necho "%s"\necho "Target: x86_64-pc-linux-gnu"\n' "$1" >"$work/bin/clang++"
  chmod +x "$work/bin/clang++"
}
with_clang "Debian clang version 14.0.6"

# run UID GROUP MISSING...: runs the script where the package lists are
# there; sets $out, $status and $log.
run() {
  : >"$FAKE_LISTS"
  run_without_lists "$@"
}
# The same on a new machine, whose package lists come with apt-get update.
run_without_lists() {
  uid=$1 group=$2
  shift 2
  rm -f "$FAKE_LOG"
  out=$(PATH="$work/bin" FAKE_UID=$uid FAKE_MISSING="$*" "$shell" "$script" "$group" 2>&1)
  status=$?
  log=$(cat "$FAKE_LOG" 2>/dev/null)
  rm -f "$FAKE_LISTS"
}

run 1000 test
[ "$status" -eq 0 ] && [ -z "$out" ] && [ -z "$log" ] || fail "all installed: status $status, said '$out', ran '$log'"

run 1000 test valgrind netpbm
[ "$status" -eq 1 ] || fail "a user without root ended with status $status, not 1"
[ -z "$log" ] || fail "a user without root ran: $log"
printf '%s\n' "$out" | grep -qx '    apt-get install netpbm valgrind' || fail "a user without root was told: $out"

run 0 test valgrind netpbm
[ "$status" -eq 0 ] || fail "root: status $status ($out)"
[ "$log" = "apt-get update -qq
apt-get install -y -qq netpbm valgrind" ] || fail "root ran: $log"

# The build packages are some of the test packages; valgrind is only tested.
run 1000 build g++ cmake valgrind
printf '%s\n' "$out" | grep -qx '    apt-get install g++ cmake' || fail "build group was told: $out"
run 0 build valgrind
[ "$status" -eq 0 ] && [ -z "$log" ] || fail "build group installed: $log"
run 1000 build ninja-build
printf '%s\n' "$out" | grep -qx '    apt-get install ninja-build' || fail "build group without Ninja was told: $out"
# Building the program needs no test library and no clang.
with_clang
run 0 build libgtest-dev libgmock-dev libbenchmark-dev netpbm parallel clang libclang-rt-14-dev libclang-rt-19-dev
[ "$status" -eq 0 ] && [ -z "$out" ] && [ -z "$log" ] || fail "build group wanted test packages: '$out', ran '$log'"
# The suite needs the test libraries and tools, but neither clang nor valgrind.
run 1000 suite libgtest-dev parallel clang valgrind libclang-rt-19-dev
printf '%s\n' "$out" | grep -qx '    apt-get install libgtest-dev parallel' || fail "suite group was told: $out"

# The sanitizer runtime is the installed clang's, from either form of its
# version line.
with_clang "Debian clang version 16.0.6 (15~deb12u1)"
run 1000 test libclang-rt-14-dev libclang-rt-16-dev
printf '%s\n' "$out" | grep -qx '    apt-get install libclang-rt-16-dev' || fail "with clang 16 installed, the user was told: $out"
with_clang "clang version 17.0.6 (https://github.com/llvm/llvm-project 6009708b4367171ccdbf4b5905cb6a803753fe18)"
run 0 test libclang-rt-17-dev
[ "$log" = "apt-get update -qq
apt-get install -y -qq libclang-rt-17-dev" ] || fail "with clang 17 installed, root ran: $log"
run 0 test libclang-rt-14-dev
[ "$status" -eq 0 ] && [ -z "$log" ] || fail "with clang 17 and its runtime installed, root ran: $log"
# Without clang, it is the runtime of the clang Debian installs, which root
# learns after apt-get update on a new machine.
with_clang
run 1000 test clang libclang-rt-19-dev
printf '%s\n' "$out" | grep -qx '    apt-get install clang libclang-rt-19-dev' || fail "without clang, the user was told: $out"
run_without_lists 0 test clang valgrind libclang-rt-19-dev
[ "$status" -eq 0 ] && [ "$log" = "apt-get update -qq
apt-get install -y -qq clang valgrind libclang-rt-19-dev" ] || fail "without clang on a new machine, root ran: $log ($out)"
# A user on a new machine, where that cannot be told yet, learns that the
# runtime comes once clang is there.
run_without_lists 1000 test clang
[ "$status" -eq 1 ] && [ -z "$log" ] || fail "without clang or package lists: status $status, ran '$log'"
printf '%s\n' "$out" | grep -qx '    apt-get install clang' || fail "without clang or package lists, the user was told: $out"
printf '%s\n' "$out" | grep -q 'libclang-rt-N-dev' || fail "without clang or package lists, nothing was said of the runtime: $out"

run 0 nonsense
[ "$status" -eq 2 ] && [ -z "$log" ] || fail "an unknown group: status $status, ran '$log'"

echo "install_packages: checked"
