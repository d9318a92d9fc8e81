#!/usr/bin/env bash
# `cmake --install` into a staging folder: every file in its place with its mode and nothing
# else, the reader.conf.d entry pointing at the installed handler, the programs answering
# --help and --version (and naming no script of the source tree), manual pages that render
# cleanly and cover what the programs say, rwcheck's desktop entry and icons, and a README that
# links nothing left out of the install.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

stage=$SLOTRW_WORK/stage
rm -rf "$stage"
if ! DESTDIR=$stage cmake --install "$SLOTRW_BUILD" --prefix /usr >"$SLOTRW_WORK/install.log" 2>&1; then
  cat "$SLOTRW_WORK/install.log" >&2
  echo "FAIL: cmake --install" >&2
  exit 1
fi

# Every file in place with its mode, and nothing else.
if ! diff <(expected_files | sort -k2) <(actual_files "$stage"); then
  fail "installed files or modes differ (<: expected, >: installed)"
fi

# The reader.conf.d entry: one reader served by the installed handler.
entry=$stage$SLOTRW_CONF_DIR/slotrw
check "entry LIBPATH is the installed handler" \
  test "$(conf_value "$entry" LIBPATH)" = "$SLOTRW_DRIVER_DIR/libifdslotrw.so"
check "entry DEVICENAME is pcscd's runtime folder" test "$(conf_value "$entry" DEVICENAME)" = "$SLOTRW_RUN_DIR"
check "entry has a FRIENDLYNAME" test -n "$(conf_value "$entry" FRIENDLYNAME)"
check "entry has a numeric CHANNELID" grep -Eq '^CHANNELID[[:space:]]+[0-9]+$' "$entry"
check "entry names exactly one reader" test "$(grep -c '^FRIENDLYNAME' "$entry")" = 1

# The handler pcscd loads exports its IFDH entry points and nothing of the stack.
handler=$stage$SLOTRW_DRIVER_DIR/libifdslotrw.so
exports=$(nm -D --defined-only "$handler" | awk '{print $3}' | sort)
for symbol in IFDHCreateChannelByName IFDHCreateChannel IFDHCloseChannel IFDHGetCapabilities \
              IFDHPowerICC IFDHTransmitToICC IFDHICCPresence IFDHControl; do
  grep -qx "$symbol" <<<"$exports" || fail "handler does not export $symbol"
done
others=$(grep -v '^IFDH' <<<"$exports")
[ -z "$others" ] || fail "handler exports more than its entry points: $others"

# Every program answers --help and --version, and refuses an unknown argument.
for program in rwcheck slotrw-sim slotrw-demo slotrw-run slotrw-make-cac-db; do
  path=$stage/usr/bin/$program
  out=$("$path" --version </dev/null 2>&1)
  rc=$?
  [ "$rc" = 0 ] && [ "$out" = "$program (slotrw) $SLOTRW_VERSION" ] ||
    fail "$program --version: exit $rc, '$out'"
  out=$("$path" --help </dev/null 2>&1)
  rc=$?
  [ "$rc" = 0 ] && grep -q "^usage: $program" <<<"$out" || fail "$program --help: exit $rc, '$out'"
  out=$("$path" --no-such-option </dev/null 2>&1)
  rc=$?
  [ "$rc" = 2 ] && grep -q -- "--help" <<<"$out" || fail "$program --no-such-option: exit $rc, '$out'"
done

# The changelog's newest entry is this version.
top=$(zcat "$stage/usr/share/doc/slotrw/changelog.gz" | head -n 1)
[[ "$top" == "slotrw ($SLOTRW_VERSION) "* ]] || fail "changelog starts with '$top', not version $SLOTRW_VERSION"

# Manual pages: no warnings from man, as lintian reads them; each one's NAME is its program.
render() {  # the page as plain text on lines long enough that nothing wraps or hyphenates
  zcat "$1" | groff -man -Tutf8 -K utf8 -rLL=400n -rHY=0 -P-cbou 2>/dev/null
}
for page in man1/rwcheck.1 man1/slotrw-sim.1 man1/slotrw-demo.1 man1/slotrw-run.1 man1/slotrw-make-cac-db.1 \
            man8/slotrw-ifd.8; do
  program=$(basename "$page" | sed 's/\.[0-9]$//')
  page=$stage/usr/share/man/$page.gz
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  render "$page" | grep -q "^ *$program - " || fail "$program.1: NAME does not name $program"
done

# The handler's page covers the settings a person sets in pcscd's environment and the files
# it makes.
ifdpage=$(render "$stage/usr/share/man/man8/slotrw-ifd.8.gz")
for word in SLOTRW_IFD_LOG SLOTRW_IFD_RAW_CONTROL PCSCLITE_FILTER_IGNORE_READER_NAMES Environment= \
            control.sock control.state DEVICENAME FRIENDLYNAME LIBPATH "two readers"; do
  grep -qF -- "$word" <<<"$ifdpage" || fail "slotrw-ifd(8) does not mention '$word'"
done

# rwcheck in a desktop's menu: a valid desktop entry, and its icon in the sizes of the theme.
check "the desktop entry is valid" desktop-file-validate "$stage/usr/share/applications/rwcheck.desktop"
check "the desktop entry runs rwcheck" grep -qx 'Exec=rwcheck' "$stage/usr/share/applications/rwcheck.desktop"
check "the desktop entry names its icon" grep -qx 'Icon=rwcheck' "$stage/usr/share/applications/rwcheck.desktop"
for size in 16 32 48; do
  icon=$stage/usr/share/icons/hicolor/${size}x$size/apps/rwcheck.png
  file -b "$icon" | grep -q "^PNG image data, $size x $size," || fail "$icon: $(file -b "$icon")"
done

# The installed README links nothing that is not installed beside it.
readme=$stage/usr/share/doc/slotrw/README.md
for link in $(grep -oE '\]\([^)#]+\)' "$readme" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*://'); do
  [ -e "$(dirname "$readme")/$link" ] || fail "the installed README links $link, which is not installed"
done

# No help text points an installed system at the source tree's scripts.
for program in rwcheck slotrw-sim slotrw-demo slotrw-run slotrw-make-cac-db; do
  grep -q 'scripts/' <<<"$("$stage/usr/bin/$program" --help 2>&1)" && fail "$program --help names scripts of the source tree"
done

# slotrw-sim(1) covers every command, fault and setting that `slotrw-sim --help` lists.
help=$("$stage/usr/bin/slotrw-sim" --help)
simpage=$(render "$stage/usr/share/man/man1/slotrw-sim.1.gz")
words=$(
  # commands: the plain words before the description column
  sed -n 's/^  \([a-z][^ ].*\)$/\1/p' <<<"$help" | sed 's/   .*//' | tr ' |' '\n\n' | grep -x '[a-z]*'
  # faults: the first word of the fault lines
  sed -n 's/^    \([a-z][a-z-]*\) .*/\1/p' <<<"$help"
  # settings, cards and faults with a hyphen in their name (not parts of paths)
  grep -oP '(?<![/\w-])[a-z][a-z0-9]*(-[a-z0-9]+)+\b' <<<"$help" | grep -v '^slotrw-sim'
)
for word in $(sort -u <<<"$words"); do
  grep -qw -- "$word" <<<"$simpage" || fail "slotrw-sim(1) does not mention '$word' from --help"
done

# rwcheck(1) explains every message box text, caption and log line the program shows.
rwpage=$(render "$stage/usr/share/man/man1/rwcheck.1.gz" | tr -d ' \n')
texts=$(sed -n '/^\/\/ Message boxes/,/^\/\/ Dialog templates/s/^RW_TEXT([a-zA-Z]*, "\(.*\)")$/\1/p' \
          "$SLOTRW_SOURCE/selftest/texts.def")
[ -n "$texts" ] || fail "no texts found in selftest/texts.def"
while IFS= read -r text; do
  for piece in $(sed 's/\\r\\n/\n/g' <<<"$text" | tr -d ' ' | grep -v '^$'); do
    grep -qF -- "$piece" <<<"$rwpage" || fail "rwcheck(1) does not show '$piece'"
  done
done <<<"$texts"

finish
