#!/usr/bin/env bash
# The example projects against the built packages alone: slotrw, python3-slotrw (and rwcheck)
# unpacked into a scratch root, the examples copied out of the tree, and both suites run with
# PATH and PYTHONPATH into the scratch root only, on two pytest-xdist workers. The pytest plugin
# is found through its installed entry point, nothing names it. Exit 77 (skipped) where no
# namespace can be made or a client the examples use is missing.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

python=/usr/bin/python3
for module in pytest xdist smartcard PyKCS11; do
  "$python" -c "import $module" 2>/dev/null || { echo "SKIP: python3 module $module is not installed"; exit 77; }
done
if ! { unshare --mount true || unshare --map-root-user --mount true; } 2>/dev/null; then
  echo "SKIP: this machine cannot make a mount namespace"
  exit 77
fi

work=$(mktemp -d "$SLOTRW_WORK/examples.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
for package in "${packages[@]}"; do
  file=$(package_file_of "$package")
  [ -f "$file" ] || { echo "FAIL: no package at $file" >&2; exit 1; }
  dpkg-deb -x "$file" "$root" || { echo "FAIL: $file does not unpack" >&2; exit 1; }
done
cp -r "$SLOTRW_SOURCE/examples" "$work/examples"

# The scratch root stands for /: its programs on the path, its modules on Python's path, and
# the handler slotrw-run loads named, as the installed entry names it, under the scratch root.
# No system folders (sbin) on the path, as for an ordinary user.
export PATH=$root/usr/bin:/usr/bin:/bin
export PYTHONPATH=$root/$python_dir
export SLOTRW_LIB=$root$SLOTRW_DRIVER_DIR/libifdslotrw.so
export SLOTRW_VERIFIER_FATAL=1 PYTHONDONTWRITEBYTECODE=1
unset SLOTRW_RUN SLOTRW_SIM_TOOL SLOTRW_SIM_SOCKET PCSCLITE_CSOCK_NAME

plugin=$(cd "$work" && "$python" -c 'import importlib.metadata as m; print(*[e.value for e in m.entry_points(group="pytest11") if e.name == "slotrw"])')
check "the installed dist-info registers the pytest plugin (found: '$plugin')" test "$plugin" = slotrw.pytest_plugin
where=$(cd "$work" && "$python" -c 'import slotrw; print(slotrw.__file__)')
check "slotrw is imported from the scratch root ($where)" test "${where#$root/}" != "$where"

for example in pyscard-session pkcs11-signer; do
  start=$(date +%s%N)
  (cd "$work/examples/$example" && "$python" -m pytest -q -n 2 -p no:cacheprovider) >"$work/$example.log" 2>&1
  rc=$?
  echo "$example: exit $rc in $((($(date +%s%N) - start) / 1000000)) ms"
  tail -n 3 "$work/$example.log"
  if [ "$rc" != 0 ]; then
    cat "$work/$example.log" >&2
    fail "the $example suite failed against the packages"
  elif grep -qE '[0-9]+ skipped' "$work/$example.log"; then
    fail "the $example suite skipped tests: $(grep -E 'skipped' "$work/$example.log" | tail -n 1)"
  fi
done
finish
