# Shared by the install tests: failures are counted and reported, the script goes on so one run
# shows every broken place; `finish` ends it with the verdict.
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if ! "$@"; then fail "$what"; fi
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}

# The packages, the driver first: slotrw (handler, entry, slotrw-sim, slotrw-demo, slotrw-run,
# slotrw-make-cac-db, manual pages; no GTK), rwcheck (the self-test with its fronts, desktop
# entry and icons) and python3-slotrw (the Python client and its pytest plugin).
packages=(slotrw rwcheck python3-slotrw)
python_dir=usr/lib/python3/dist-packages

# The files an install makes, relative to the root, with their modes: "MODE PATH" lines; those
# of one package when it is named, else all of them.
expected_files() {
  if [ "${1:-slotrw}" = slotrw ]; then
    cat <<LIST
644 ${SLOTRW_CONF_DIR#/}/slotrw
755 usr/bin/slotrw-demo
755 usr/bin/slotrw-make-cac-db
755 usr/bin/slotrw-run
755 usr/bin/slotrw-sim
644 ${SLOTRW_DRIVER_DIR#/}/libifdslotrw.so
644 usr/share/doc/slotrw/CONTROL.md
644 usr/share/doc/slotrw/README.md
644 usr/share/doc/slotrw/changelog.gz
644 usr/share/doc/slotrw/copyright
644 usr/share/man/man1/slotrw-demo.1.gz
644 usr/share/man/man1/slotrw-make-cac-db.1.gz
644 usr/share/man/man1/slotrw-run.1.gz
644 usr/share/man/man1/slotrw-sim.1.gz
644 usr/share/man/man8/slotrw-ifd.8.gz
LIST
  fi
  if [ "${1:-rwcheck}" = rwcheck ]; then
    cat <<LIST
755 usr/bin/rwcheck
644 usr/share/applications/rwcheck.desktop
644 usr/share/doc/rwcheck/changelog.gz
644 usr/share/doc/rwcheck/copyright
644 usr/share/icons/hicolor/16x16/apps/rwcheck.png
644 usr/share/icons/hicolor/32x32/apps/rwcheck.png
644 usr/share/icons/hicolor/48x48/apps/rwcheck.png
644 usr/share/man/man1/rwcheck.1.gz
LIST
  fi
  if [ "${1:-python3-slotrw}" = python3-slotrw ]; then
    local info=$python_dir/slotrw-$SLOTRW_VERSION.dist-info
    for module in __init__ _control _errors _pcsc _pcscd _reader pytest_plugin; do
      echo "644 $python_dir/slotrw/$module.py"
    done
    for file in INSTALLER METADATA entry_points.txt top_level.txt; do echo "644 $info/$file"; done
    cat <<LIST
644 usr/share/doc/python3-slotrw/changelog.gz
644 usr/share/doc/python3-slotrw/copyright
LIST
  fi
}

# The files under ROOT as "MODE PATH" lines, sorted like expected_files.
actual_files() {
  (cd "$1" && find . -type f -printf '%m %P\n' -o -type l -printf 'link %P\n') | sort -k2
}

# The value of KEY in a reader.conf entry (quotes removed).
conf_value() {
  awk -v key="$2" '$1 == key { $1 = ""; sub(/^ +/, ""); gsub(/"/, ""); print }' "$1"
}

# Where the package fixture leaves its work: each package's .deb, its files unpacked under
# PACKAGE/root/ and its control files under PACKAGE/control/.
package_dir=$SLOTRW_WORK/package
package_file_of() {
  local arch
  arch=$(dpkg --print-architecture)
  [[ "$1" == python3-* ]] && arch=all
  echo "$package_dir/$1_${SLOTRW_VERSION}_$arch.deb"
}
package_file=$(package_file_of slotrw)
