#!/usr/bin/env bash
# lintian finds no error in either package (warnings and notes are shown, not failed on).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/packages.txt lists it)" >&2; exit 1; }
files=()
for package in "${packages[@]}"; do
  file=$(package_file_of "$package")
  [ -f "$file" ] || { echo "FAIL: no package at $file" >&2; exit 1; }
  files+=("$file")
done

allow=()
[ "$(id -u)" = 0 ] && allow=(--allow-root)
report=$(lintian "${allow[@]}" --fail-on error --tag-display-limit 0 "${files[@]}" 2>&1)
rc=$?
printf '%s\n' "$report"
[ "$rc" = 0 ] || fail "lintian exited $rc"
grep -q '^E: ' <<<"$report" && fail "lintian reports errors"
finish
