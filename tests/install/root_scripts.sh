#!/usr/bin/env bash
# The scripts that run pcscd as root trust no folder someone else could have made first and
# follow no link they did not make: scripts/private-pcscd refuses a --dir that is a link, is
# not the caller's or is open to others, and a link planted inside; an entry planted in the
# caller's own folder is never loaded. scripts/demo makes its folder with mktemp and its
# opening text fits an 80-column terminal.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
launch=$SLOTRW_SOURCE/scripts/private-pcscd
lib=$SLOTRW_BUILD/pcsc/libifdslotrw.so

work=$(mktemp -d "$SLOTRW_WORK/root-scripts.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! { unshare --mount true || unshare --map-root-user --mount true; } 2>/dev/null; then
  echo "SKIP: this machine cannot make a mount namespace"
  exit 77
fi

# refused WHAT DIR: private-pcscd must refuse the folder before anything runs.
refused() {
  local what=$1 dir=$2 out rc
  out=$(bash "$launch" --lib "$lib" --readers 1 --dir "$dir" -- touch "$work/ran" 2>&1)
  rc=$?
  [ "$rc" = 2 ] || fail "$what: exit $rc, not 2: $out"
  grep -q "nothing was started" <<<"$out" || fail "$what: no refusal said: $out"
  [ ! -e "$work/ran" ] || fail "$what: the command ran"
  rm -f "$work/ran"
}

mkdir -m 0700 "$work/own"
mkdir -m 0700 "$work/target"
# A folder that someone made first is left open (mode 777), as the old fixed demo folder was.
mkdir "$work/planted" && chmod 0777 "$work/planted"
refused "a folder open to others" "$work/planted"
ln -s "$work/own" "$work/link"
refused "a link to a good folder" "$work/link"
refused "a missing folder" "$work/missing"
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then
  mkdir -m 0700 "$work/theirs" && chown nobody "$work/theirs"
  refused "a folder of another user" "$work/theirs"
fi
# Links planted inside the caller's own folder: the log, the reader folder, the entries.
for name in pcscd.log reader0 conf; do
  rm -rf "$work/own"/*
  ln -s "$work/target/$name" "$work/own/$name"
  refused "a link planted as $name" "$work/own"
  [ -z "$(ls -A "$work/target")" ] || fail "a link planted as $name was followed: $(ls -A "$work/target")"
done

# An entry planted in the caller's own folder is not loaded: pcscd refuses to start at all with
# an entry whose library is missing, and loads a present one as root.
if [ -f "$lib" ] && command -v pcscd >/dev/null; then
  rm -rf "$work/own"/*
  mkdir -m 0700 "$work/own/conf"
  printf 'FRIENDLYNAME "planted"\nDEVICENAME /dev/null\nLIBPATH %s/no-such-library.so\n' "$work" >"$work/own/conf/planted"
  out=$(bash "$launch" --lib "$lib" --readers 1 --dir "$work/own" -- true 2>&1)
  rc=$?
  [ "$rc" = 0 ] || fail "a planted entry in the caller's folder stopped pcscd: exit $rc: $out"
  grep -q planted "$work/own/pcscd.log" && fail "pcscd read the planted entry: $(grep planted "$work/own/pcscd.log")"
fi

# scripts/demo: no folder under a name known in advance, and a text of 80 columns at most
# with the folder that mktemp makes.
demo=$SLOTRW_SOURCE/scripts/demo
grep -Eq '^work=\$\(mktemp -d ' "$demo" || fail "scripts/demo does not make its folder with mktemp -d"
text=$(sed -n '/^cat <<TEXT$/,/^TEXT$/p' "$demo" | sed '1d;$d')
[ -n "$text" ] || fail "no opening text found in scripts/demo"
sample=/tmp/slotrw-demo.AbC123
text=${text//'$top'/\/home\/someone\/slotrw}
text=${text//'$socket'/$sample/reader0/control.sock}
text=${text//'$work'/$sample}
text=${text//'\$'/\$}
wide=$(/usr/bin/python3 -c '
import sys, unicodedata
for line in sys.stdin.read().splitlines():
    width = sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)
    if width > 80: print(width, line)' <<<"$text")
[ -z "$wide" ] || fail "scripts/demo lines wider than 80 columns: $wide"
finish
