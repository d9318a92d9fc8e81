#!/usr/bin/env bash
# The package's files in the places pcscd looks, and pcscd with its default configuration: it
# lists the reader, a card inserted with the packaged slotrw-sim is seen, and stays in the slot
# when pcscd ends and starts again. The maintainer scripts are run as dpkg would: postinst
# leaves a pcscd that does not run alone, postrm puts the entry aside once the handler is gone
# and restarts pcscd without the reader, preinst and postinst bring it back.
#
# Everything happens in mount and pid namespaces of this script's own, with tmpfs over pcscd's runtime
# folder, its reader.conf.d folder and its driver folder: the machine's own folders, its pcscd
# and its service manager are never touched. Exit 77 (skipped) where no such namespace can be
# made.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ -z "${SLOTRW_IN_PRIVATE_NS:-}" ]; then
  [ -f "$package_file" ] || { echo "FAIL: no package at $package_file" >&2; exit 1; }
  # A pid namespace too: whatever pcscd the scripts start dies with this script, even when the
  # test is killed.
  ns=(unshare --mount --propagation private --pid --fork --mount-proc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare --map-root-user --mount --propagation private --pid --fork --mount-proc)
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "SKIP: this machine cannot make a mount namespace (unshare -m failed)"
    exit 77
  fi
  exec env SLOTRW_IN_PRIVATE_NS=1 "${ns[@]}" bash "$0"
fi

# The driver package alone: a server that wants the reader installs nothing of rwcheck.
root=$package_dir/slotrw/root
control=$package_dir/slotrw/control
work=$SLOTRW_WORK/pcscd
rm -rf "$work"
mkdir -p "$work"
sim=$root/usr/bin/slotrw-sim
socket=$SLOTRW_RUN_DIR/control.sock
reader=$(conf_value "$root$SLOTRW_CONF_DIR/slotrw" FRIENDLYNAME)

# pcscd's runtime folder exists only once something made it (its socket unit, its init script, an
# earlier run): without it, a tmpfs over its parent (/run) in this namespace gives a fresh one.
if [ ! -d "$SLOTRW_RUN_DIR" ]; then
  mount -t tmpfs -o mode=0755 slotrw-test "$(dirname "$SLOTRW_RUN_DIR")" || { echo "SKIP: cannot mount a tmpfs over $(dirname "$SLOTRW_RUN_DIR")"; exit 77; }
  mkdir -p "$SLOTRW_RUN_DIR"
fi
for folder in "$SLOTRW_RUN_DIR" "$SLOTRW_CONF_DIR" "$(dirname "$SLOTRW_DRIVER_DIR")"; do
  if [ ! -d "$folder" ]; then
    echo "SKIP: $folder does not exist here, and this test makes nothing outside its tmpfs mounts"
    exit 77
  fi
  mount -t tmpfs -o mode=0755 slotrw-test "$folder" || { echo "SKIP: cannot mount a tmpfs over $folder"; exit 77; }
done
# The scripts must meet neither the machine's service manager nor a policy that forbids
# restarting services: from here on this namespace has neither.
[ -d /run/systemd ] && mount -t tmpfs -o mode=0755 slotrw-test /run/systemd
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
  chmod 755 "$work/policy-rc.d"
  mount --bind "$work/policy-rc.d" /usr/sbin/policy-rc.d
fi

pcscd_pid() { tr -cd '0-9' 2>/dev/null <"$SLOTRW_RUN_DIR/pcscd.pid"; }
stop_pcscd() {
  local pid
  pid=$(pcscd_pid)
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  [ -n "${started:-}" ] && kill -TERM "$started" 2>/dev/null
  for _ in $(seq 50); do
    { [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; } && { [ -z "${started:-}" ] || ! kill -0 "$started" 2>/dev/null; } && break
    sleep 0.1
  done
}
trap stop_pcscd EXIT

# wait_for DESCRIPTION COMMAND...: up to 15 seconds for the command to succeed.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 150); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what (waited 15 s)"
  return 1
}
readers() { timeout 10 pcsc_scan -r 2>&1; }
lists_reader() { readers | grep -qF "$reader"; }
lists_no_reader() { local out; out=$(readers); grep -q "No reader found" <<<"$out"; }
pcscd_up() { [ -S "$SLOTRW_RUN_DIR/pcscd.comm" ] && [ -n "$(pcscd_pid)" ] && kill -0 "$(pcscd_pid)" 2>/dev/null; }

# Put the packaged files in place, as dpkg would (preinst, unpack, postinst), with no pcscd.
check "preinst install" sh "$control/preinst" install
cp -a "$root$SLOTRW_DRIVER_DIR" "$(dirname "$SLOTRW_DRIVER_DIR")/"
cp -a "$root$SLOTRW_CONF_DIR/slotrw" "$SLOTRW_CONF_DIR/"
check "postinst configure without pcscd" sh "$control/postinst" configure
check "postinst started no pcscd" test ! -e "$SLOTRW_RUN_DIR/pcscd.comm"

# pcscd with its default configuration serves the reader.
pcscd --foreground --info >"$work/pcscd.log" 2>&1 &
started=$!
if wait_for "pcscd starts" pcscd_up && wait_for "the reader's control socket appears" test -S "$socket"; then
  wait_for "pcsc_scan lists '$reader'" lists_reader
  check "slotrw-sim inserts a T=1 card" "$sim" --socket "$SLOTRW_RUN_DIR" insert --card t1
  atr=$("$sim" --socket "$SLOTRW_RUN_DIR" status | sed -n 's/^atr: *//p')
  [ -n "$atr" ] && [ "$atr" != - ] || fail "slotrw-sim status shows no ATR"
  seen() { timeout 10 pcsc_scan -c 2>&1 | grep -q "ATR: $atr"; }
  wait_for "pcsc_scan sees the card (ATR $atr)" seen
  check "slotrw-sim removes the card" "$sim" --socket "$SLOTRW_RUN_DIR" remove
  gone() { timeout 10 pcsc_scan -c 2>&1 | grep -q "Card removed"; }
  wait_for "pcsc_scan sees the card go" gone

  # Removal: dpkg takes the handler away and keeps the conffile; postrm puts the entry aside
  # and restarts pcscd, which must come up again without the reader.
  before=$(pcscd_pid)
  rm -f "$SLOTRW_DRIVER_DIR/libifdslotrw.so"
  check "postrm remove" sh "$control/postrm" remove
  check "postrm put the entry aside" test ! -e "$SLOTRW_CONF_DIR/slotrw" -a -e "$SLOTRW_CONF_DIR/.slotrw.removed"
  restarted() { pcscd_up && [ "$(pcscd_pid)" != "$before" ]; }
  wait_for "postrm restarted pcscd" restarted
  wait_for "pcscd runs without the reader" lists_no_reader

  # Installing again: preinst puts the entry back, postinst restarts pcscd with the reader.
  before=$(pcscd_pid)
  check "preinst install brings the entry back" sh "$control/preinst" install
  check "the entry is back as it was" cmp -s "$SLOTRW_CONF_DIR/slotrw" "$root$SLOTRW_CONF_DIR/slotrw"
  cp -a "$root$SLOTRW_DRIVER_DIR/libifdslotrw.so" "$SLOTRW_DRIVER_DIR/"
  check "postinst configure" sh "$control/postinst" configure
  wait_for "postinst restarted pcscd" restarted
  wait_for "pcsc_scan lists the reader again" lists_reader
  wait_for "the control socket is back" test -S "$socket"
  check "slotrw-sim inserts a T=0 card" "$sim" --socket "$SLOTRW_RUN_DIR" insert --card t0
  atr=$("$sim" --socket "$SLOTRW_RUN_DIR" status | sed -n 's/^atr: *//p')
  wait_for "pcsc_scan sees the T=0 card (ATR $atr)" seen

  # pcscd ends (here at once, as a crash would) and starts again: the card is still in the slot
  # and pcscd powers it.
  check "the slot's state is kept beside the socket, for root only" \
    test "$(stat -c %a "$SLOTRW_RUN_DIR/control.state" 2>/dev/null)" = 600
  stop_pcscd
  started=""
  pcscd --foreground --info >>"$work/pcscd.log" 2>&1 &
  started=$!
  wait_for "pcscd starts again" pcscd_up && wait_for "the control socket is back" test -S "$socket"
  "$sim" --socket "$SLOTRW_RUN_DIR" status | grep -q '^card: *present (t0)' ||
    fail "the card did not stay in the slot across pcscd's restart"
  wait_for "pcsc_scan sees the kept card (ATR $atr)" seen
fi

# Purge after a removal forgets the entry set aside.
touch "$SLOTRW_CONF_DIR/.slotrw.removed"
check "postrm purge" sh "$control/postrm" purge
check "postrm purge removed the entry set aside" test ! -e "$SLOTRW_CONF_DIR/.slotrw.removed"
check "postrm purge forgot the card in the slot" test ! -e "$SLOTRW_RUN_DIR/control.state"

if [ "$failures" -ne 0 ]; then
  echo "--- pcscd's log ($work/pcscd.log):" >&2
  tail -n 40 "$work/pcscd.log" >&2
fi
finish
