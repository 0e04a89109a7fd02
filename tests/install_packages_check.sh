#!/bin/sh
# Checks tools/install_packages.sh against stand-ins for dpkg-query, apt-get
# and id put first on PATH: nothing happens when every package is there; a
# user who is not root gets the apt-get line and status 1, and apt-get is not
# run; root gets apt-get update and install of exactly the missing packages.
#
#   tests/install_packages_check.sh SOURCE_DIR
set -u
script=$1/tools/install_packages.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvex-install-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_packages check: $*" >&2; exit 1; }

mkdir "$work/bin"
# dpkg-query ... NAME: installed unless NAME is in $FAKE_MISSING.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
for name in $FAKE_MISSING; do [ "$name" = "$package" ] && exit 1; done
printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$FAKE_UID"
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get" "$work/bin/id"
export FAKE_LOG="$work/apt.log"

# run UID GROUP MISSING...: runs the script; sets $out, $status and $log.
run() {
  uid=$1 group=$2
  shift 2
  rm -f "$FAKE_LOG"
  out=$(PATH="$work/bin:$PATH" FAKE_UID=$uid FAKE_MISSING="$*" sh "$script" "$group" 2>&1)
  status=$?
  log=$(cat "$FAKE_LOG" 2>/dev/null)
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

run 0 nonsense
[ "$status" -eq 2 ] && [ -z "$log" ] || fail "an unknown group: status $status, ran '$log'"

echo "install_packages: checked"
