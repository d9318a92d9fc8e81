#!/usr/bin/env bash
# Builds the Debian packages once for the other package tests, and unpacks them beside themselves.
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
for package in "${packages[@]}"; do
  file=$(package_file_of "$package")
  check "cpack made $file" test -f "$file"
  mkdir -p "$package_dir/$package"
  check "$package unpacks" dpkg-deb -x "$file" "$package_dir/$package/root"
  check "$package's control files unpack" dpkg-deb -e "$file" "$package_dir/$package/control"
done
made=$(cd "$package_dir" && ls ./*.deb | sed 's|^\./||' | sort | tr '\n' ' ')
check "cpack made the three packages and no other (made: $made)" test "$(wc -w <<<"$made")" = "${#packages[@]}"
finish
