#!/usr/bin/env bash
# The card stays in the slot while pcscd comes and goes, and slotrw-sim wakes a pcscd that is
# started on demand. Runs inside scripts/private-pcscd: a card goes in and pcscd powers it;
# pcscd stops in order (its idle stop, as --auto-exit makes it); a stand-in for the service
# manager's socket unit then holds pcscd's socket, so the reader's socket is gone and pcscd's
# is there; `slotrw-sim status` wakes pcscd, finds the same card in the slot, and pcscd powers
# it again.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=${SLOTRW_SIM_TOOL:?}
dir=${SLOTRW_READER_DIR:?}
socket=$SLOTRW_SIM_SOCKET
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
wait_for() {  # DESCRIPTION COMMAND...: up to 15 s
  local what=$1
  shift
  for _ in $(seq 150); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what (waited 15 s)"
  return 1
}
atr=$("$sim" insert --card t1 >/dev/null && "$sim" status | sed -n 's/^atr: *//p')
[ -n "$atr" ] || { echo "FAIL: no card went in" >&2; exit 1; }
powered() { "$sim" status | grep -q '^powered: *yes'; }
seen() { timeout 10 pcsc_scan -c 2>&1 | grep -q "ATR: $atr"; }
wait_for "pcscd powers the card" powered
wait_for "pcsc_scan sees the card" seen

# pcscd's idle stop (what --auto-exit does after a minute without clients): it closes its
# reader and ends. Its main loop may sleep on with the stop pending until a connection wakes
# it, as scripts/private-pcscd knows.
end_pcscd() {
  local pid=$1 i
  kill -ALRM "$pid" 2>/dev/null || return 0
  for i in $(seq 150); do
    ! kill -0 "$pid" 2>/dev/null || [ "$(ps -o stat= -p "$pid")" = Z ] && return 0
    [ "$i" = 20 ] && /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' \
      /run/pcscd/pcscd.comm 2>/dev/null
    sleep 0.1
  done
  fail "pcscd $pid did not end after its idle stop"
  kill -KILL "$pid"
}
end_pcscd "$SLOTRW_PCSCD_PID"
wait_for "the reader's socket goes with pcscd" test ! -e "$socket"
state=$dir/reader0/control.state
[ "$(stat -c %a "$state" 2>/dev/null)" = 600 ] || fail "no state file of mode 0600 at $state"

# pcscd on demand: its socket is there, pcscd is not.
pidfile=$dir/on-demand.pid
/usr/bin/python3 "$here/activate.py" /run/pcscd/pcscd.comm "$pidfile" "$dir/pcscd-on-demand.log" -- \
  pcscd --foreground --auto-exit --info --config "$dir/conf" &
activator=$!
stop() {
  local pid after
  pid=$(cat "$pidfile" 2>/dev/null)
  [ -n "$pid" ] && end_pcscd "$pid"
  kill -TERM "$activator" 2>/dev/null
  wait "$activator" 2>/dev/null
  # A wake-up connection that came just as pcscd ended made the stand-in start another.
  after=$(cat "$pidfile" 2>/dev/null)
  [ -n "$after" ] && [ "$after" != "$pid" ] && end_pcscd "$after"
}
trap stop EXIT
wait_for "the stand-in holds pcscd's socket" test -S /run/pcscd/pcscd.comm

out=$("$sim" status 2>"$dir/wake.err")
rc=$?
[ "$rc" = 0 ] || fail "slotrw-sim status did not wake pcscd: exit $rc: $(cat "$dir/wake.err")"
grep -q "waking pcscd" "$dir/wake.err" || fail "slotrw-sim did not say it woke pcscd: $(cat "$dir/wake.err")"
grep -q '^card: *present (t1)' <<<"$out" || fail "the card is not back in the slot: $out"
grep -q "^atr: *$atr\$" <<<"$out" || fail "the card came back with another ATR: $out"
wait_for "pcscd powers the card again" powered
wait_for "pcsc_scan sees the card again" seen

# No pcscd socket and no reader: slotrw-sim names what to start, and wakes nothing.
stop
trap - EXIT
rm -f /run/pcscd/pcscd.comm
out=$("$sim" status 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "slotrw-sim status without any pcscd: exit $rc"
grep -q "waking" <<<"$out" && fail "slotrw-sim woke something that is not there: $out"
grep -q "slotrw-ifd(8)" <<<"$out" || fail "slotrw-sim does not name what to start: $out"

if [ "$failures" -ne 0 ]; then
  echo "--- the on-demand pcscd's log:" >&2
  tail -n 30 "$dir/pcscd-on-demand.log" >&2
  exit 1
fi
echo "all checks passed"
