#!/usr/bin/env bash
# Builds the Debian package once for the other package tests, and unpacks it beside itself.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

rm -rf "$package_dir"
mkdir -p "$package_dir"
if ! cpack -G DEB --config "$SLOTRW_BUILD/CPackConfig.cmake" -B "$package_dir" >"$package_dir/cpack.log" 2>&1; then
  cat "$package_dir/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
check "cpack made $package_file" test -f "$package_file"
check "the package unpacks" dpkg-deb -x "$package_file" "$package_dir/root"
check "its control files unpack" dpkg-deb -e "$package_file" "$package_dir/control"
finish
