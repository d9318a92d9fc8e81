#!/usr/bin/env bash
# The package's metadata (dpkg-deb -I) and file list (dpkg-deb -c): name, version,
# architecture, description, dependencies of every linked library, the conffile, the
# maintainer scripts, and every file with its owner and mode.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
[ -f "$package_file" ] || { echo "FAIL: no package at $package_file" >&2; exit 1; }

field() { dpkg-deb -f "$package_file" "$1"; }
check "Package is slotrw" test "$(field Package)" = slotrw
check "Version is the project's" test "$(field Version)" = "$SLOTRW_VERSION"
check "Architecture is the build's" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Maintainer is set" test -n "$(field Maintainer)"
description=$(field Description)
synopsis=$(head -n 1 <<<"$description")
check "Description has a synopsis under 80 characters" test -n "$synopsis" -a "${#synopsis}" -lt 80
check "Description has a long text" test "$(wc -l <<<"$description")" -ge 3

# Depends: pcscd and libpcsclite (used without a link), and the package of every shared
# library that a file of the package links.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for package in pcscd libpcsclite1; do
  grep -qx "$package" <<<"$depends" || fail "Depends lacks $package: $(field Depends)"
done
for elf in "$package_dir"/root/usr/bin/* "$package_dir"/root/usr/lib/pcsc/drivers/serial/*.so; do
  for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldconfig -p | awk -v n="$soname" '$1 == n && /x86-64|64bit|AArch64/ { print $NF; exit }')
    [ -n "$path" ] || path=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
            dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null)
    owner=${owner%%:*}
    if [ -z "$owner" ]; then
      fail "$(basename "$elf") links $soname, which no installed package holds"
    elif ! grep -qx "$owner" <<<"$depends"; then
      fail "$(basename "$elf") links $soname from $owner, missing in Depends: $(field Depends)"
    fi
  done
done

# The reader.conf.d entry is the one conffile; the maintainer scripts are there and sound.
check "conffiles lists the reader.conf.d entry alone" \
  test "$(cat "$package_dir/control/conffiles")" = "$SLOTRW_CONF_DIR/slotrw"
for script in preinst postinst postrm; do
  path=$package_dir/control/$script
  check "$script is in the package with mode 755" test "$(stat -c %a "$path" 2>/dev/null)" = 755
  check "$script parses" sh -n "$path"
done
info=$(dpkg-deb -I "$package_file")
for name in conffiles control md5sums preinst postinst postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$name( |$)" <<<"$info" || fail "dpkg-deb -I does not list $name"
done

# The file list: the files an install makes, owned by root, with their modes, and nothing else.
listing=$(dpkg-deb -c "$package_file")
awk '$2 != "root/root" { print "FAIL: not owned by root: " $0; bad = 1 } END { exit bad }' <<<"$listing" >&2 ||
  fail "files not owned by root"
files=$(awk '$1 ~ /^-/ {
    mode = 0
    for (i = 2; i <= 10; i++) mode = mode * 2 + (substr($1, i, 1) != "-")
    path = $6; sub(/^\.\//, "", path)
    printf "%o %s\n", mode, path
  }' <<<"$listing" | sort -k2)
if ! diff <(expected_files | sort -k2) <(cat <<<"$files"); then
  fail "packaged files or modes differ (<: expected, >: in the package)"
fi
others=$(awk '$1 !~ /^[-d]/' <<<"$listing")
[ -z "$others" ] || fail "the package holds entries that are neither files nor folders: $others"

finish
