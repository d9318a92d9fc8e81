#!/usr/bin/env bash
# `cmake --install` into a staging folder: every file in its place with its mode and nothing
# else, the reader.conf.d entry pointing at the installed handler, the programs answering
# --help and --version, and manual pages that render cleanly and cover what the programs say.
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
for program in rwcheck slotrw-sim slotrw-demo; do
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
for program in rwcheck slotrw-sim slotrw-demo; do
  page=$stage/usr/share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1: $warnings"
  render "$page" | grep -q "^ *$program - " || fail "$program.1: NAME does not name $program"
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
