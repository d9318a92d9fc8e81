#!/usr/bin/env bash
# lintian finds no error in the package (warnings and notes are shown, not failed on).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[ -f "$package_file" ] || { echo "FAIL: no package at $package_file" >&2; exit 1; }
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/packages.txt lists it)" >&2; exit 1; }

report=$(lintian --fail-on error --tag-display-limit 0 "$package_file" 2>&1)
rc=$?
printf '%s\n' "$report"
[ "$rc" = 0 ] || fail "lintian exited $rc"
grep -q '^E: ' <<<"$report" && fail "lintian reports errors"
finish
