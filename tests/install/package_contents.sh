#!/usr/bin/env bash
# Each package's metadata (dpkg-deb -I) and file list (dpkg-deb -c): name, version,
# architecture, description, section, what it provides, dependencies of every linked library
# (and none of a desktop for the driver), the conffile, the maintainer scripts, and every file
# with its owner and mode.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

for package in "${packages[@]}"; do
  package_file=$(package_file_of "$package")
  [ -f "$package_file" ] || { fail "no package at $package_file"; continue; }
  root=$package_dir/$package/root
  control=$package_dir/$package/control
  field() { dpkg-deb -f "$package_file" "$1"; }
  check "Package is $package" test "$(field Package)" = "$package"
  check "$package: Version is the project's" test "$(field Version)" = "$SLOTRW_VERSION"
  arch=$(dpkg --print-architecture)
  [ "$package" = python3-slotrw ] && arch=all
  check "$package: Architecture is $arch" test "$(field Architecture)" = "$arch"
  check "$package: Maintainer is set" test -n "$(field Maintainer)"
  description=$(field Description)
  synopsis=$(head -n 1 <<<"$description")
  check "$package: Description has a synopsis under 80 characters" test -n "$synopsis" -a "${#synopsis}" -lt 80
  check "$package: Description has a long text" test "$(wc -l <<<"$description")" -ge 3

  # Depends: what is used without a link, and the package of every shared library that a file
  # of the package links.
  depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
  if [ "$package" = slotrw ]; then
    check "slotrw: Section is libs, as for every reader driver" test "$(field Section)" = libs
    check "slotrw: Provides pcsc-ifd-handler" test "$(field Provides)" = pcsc-ifd-handler
    needed=(pcscd)
    # A server that wants the reader pulls in nothing of a desktop.
    gui=$(grep -E '^(libgtk|libgdk|libpango|libx11|libcairo|libncurses)' <<<"$depends")
    [ -z "$gui" ] || fail "slotrw depends on a front's libraries: $gui"
  elif [ "$package" = python3-slotrw ]; then
    check "python3-slotrw: Section is python" test "$(field Section)" = python
    # The plugin runs the driver package's slotrw-run: of this very version.
    check "python3-slotrw depends on slotrw of its own version" grep -q "slotrw (= $SLOTRW_VERSION)" <<<"$(field Depends)"
    needed=(python3:any slotrw)
  else
    needed=(libpcsclite1)
  fi
  for name in "${needed[@]}"; do
    grep -qx "$name" <<<"$depends" || fail "$package: Depends lacks $name: $(field Depends)"
  done
  for elf in "$root"/usr/bin/* "$root$SLOTRW_DRIVER_DIR"/*.so; do
    # Programs written in shell link nothing.
    [ -f "$elf" ] && [ "$(head -c 4 "$elf" | tail -c 3)" = ELF ] || continue
    for soname in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      path=$(ldconfig -p | awk -v n="$soname" '$1 == n && /x86-64|64bit|AArch64/ { print $NF; exit }')
      [ -n "$path" ] || path=$(ldconfig -p | awk -v n="$soname" '$1 == n { print $NF; exit }')
      owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
              dpkg -S "/usr$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null)
      owner=${owner%%:*}
      if [ -z "$owner" ]; then
        fail "$(basename "$elf") links $soname, which no installed package holds"
      elif ! grep -qx "$owner" <<<"$depends"; then
        fail "$(basename "$elf") links $soname from $owner, missing in $package's Depends: $(field Depends)"
      fi
    done
  done

  # The driver's reader.conf.d entry is its one conffile, with its maintainer scripts; rwcheck
  # has neither.
  info=$(dpkg-deb -I "$package_file")
  if [ "$package" = slotrw ]; then
    check "conffiles lists the reader.conf.d entry alone" \
      test "$(cat "$control/conffiles")" = "$SLOTRW_CONF_DIR/slotrw"
    for script in preinst postinst postrm; do
      path=$control/$script
      check "$script is in the package with mode 755" test "$(stat -c %a "$path" 2>/dev/null)" = 755
      check "$script parses" sh -n "$path"
    done
    for name in conffiles control md5sums preinst postinst postrm; do
      grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +(\* +)?$name( |$)" <<<"$info" || fail "dpkg-deb -I does not list $name"
    done
  else
    extra=$(cd "$control" && ls | grep -vx -e control -e md5sums)
    [ -z "$extra" ] || fail "$package has control files beyond control and md5sums: $extra"
  fi

  # The file list: the files of this package, owned by root, with their modes, and nothing else.
  listing=$(dpkg-deb -c "$package_file")
  awk '$2 != "root/root" { print "FAIL: not owned by root: " $0; bad = 1 } END { exit bad }' <<<"$listing" >&2 ||
    fail "$package: files not owned by root"
  files=$(awk '$1 ~ /^-/ {
      mode = 0
      for (i = 2; i <= 10; i++) mode = mode * 2 + (substr($1, i, 1) != "-")
      path = $6; sub(/^\.\//, "", path)
      printf "%o %s\n", mode, path
    }' <<<"$listing" | sort -k2)
  if ! diff <(expected_files "$package" | sort -k2) <(cat <<<"$files"); then
    fail "$package: packaged files or modes differ (<: expected, >: in the package)"
  fi
  others=$(awk '$1 !~ /^[-d]/' <<<"$listing")
  [ -z "$others" ] || fail "$package holds entries that are neither files nor folders: $others"
done

finish
