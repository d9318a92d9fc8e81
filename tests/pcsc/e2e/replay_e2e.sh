#!/usr/bin/env bash
# A recorded session as the card, through pcscd at T=1: OpenSC's PKCS#11 module on the emulated
# CAC card recorded (and pcscd's own APDU log of the same run kept), then in a second pcscd that
# never saw the CAC card or its NSS database, the session replayed: the same certificates byte
# for byte and the same signature, from the recording and from the converted log; a client that
# deviates in strict and loose mode; the card pulled at step N alike live and replayed.
#
#   replay_e2e.sh HANDLER NSS_DB_DIR PIN     (starts its two private pcscd itself)
#   replay_e2e.sh live|replay WORK NSS_DB_DIR PIN   (the phases, each under private-pcscd)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
sim=${SLOTRW_SIM_TOOL:-slotrw-sim}
pull_at=40

if [ "$1" != live ] && [ "$1" != replay ]; then
  lib=$1 db=$2 pin=$3
  work=$(mktemp -d) || exit 1
  trap 'rm -rf "$work"' EXIT
  # pcscd's log at its debug level with --apdu: the APDU lines convert-apdu-log reads.
  "$top/scripts/private-pcscd" --lib "$lib" --debug --log "$work/pcscd-live.log" -- "$0" live "$work" "$db" "$pin"
  status=$?
  [ "$status" = 0 ] || exit "$status"
  "$top/scripts/private-pcscd" --lib "$lib" --log "$work/pcscd-replay.log" -- "$0" replay "$work" "$db" "$pin"
  exit $?
fi

phase=$1 work=$2 db=$3 pin=$4
. "$(dirname "$0")/check_lib.sh"
use_opensc "$work"
# A fixed signing input: RSA PKCS#1 v1.5 signatures of it are the same each time.
printf 'the same bytes to sign every time\n' >"$work/data"

ms() { date +%s%3N; }
# Waits until pcscd has powered the card in (a client can connect to it), or taken it out; with
# no command to the card, which a strict replay would count as a step.
connects() { timeout 30 /usr/bin/python3 "$here/replay_pull.py" --wait "$1" >/dev/null 2>&1; }
wait_card() { connects 100; }
wait_gone() {
  for _ in $(seq 100); do "$sim" status | grep -q 'card: *absent' && ! connects 1 && return 0; sleep 0.1; done
}
# The client steps recorded and replayed: the objects, one signature, the signing certificate.
client() {  # client PREFIX
  local start
  start=$(ms)
  p11 -O >"$work/$1.objects"
  echo "pkcs11-tool -O ($1) at the instant timing: $(($(ms) - start)) ms"
  p11 --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS --id 0001 -i "$work/data" -o "$work/$1.sig" \
    >"$work/$1.sign.out"
  p11 --read-object --type cert --id 0001 -o "$work/$1.cert" >/dev/null
}
same() {  # same WHAT FILE_A FILE_B
  if [ -s "$2" ] && cmp -s "$2" "$3"; then pass "$1"; else flunk "$1" "$(diff "$2" "$3" 2>&1 | head -20)"; fi
}
# pkcs11-tool -O names data and profile objects by their session handles, which differ from run
# to run; everything else it prints, the certificates above all, must be the same byte for byte.
same_objects() {  # same_objects WHAT FILE_A FILE_B
  sed -E 's/^(Data|Profile) object [0-9]+$/\1 object (handle)/' "$2" >"$2.masked"
  sed -E 's/^(Data|Profile) object [0-9]+$/\1 object (handle)/' "$3" >"$3.masked"
  grep -q '^Certificate Object' "$2" && same "$1" "$2.masked" "$3.masked" || flunk "$1: no certificates" "$(cat "$2")"
}
replay() {  # replay SESSION [--loose]: puts the replayed card in and waits for pcscd to power it
  "$sim" remove >/dev/null
  wait_gone
  "$sim" insert --card replay --session "$1" --protocol t1 "${@:2}" >/dev/null && wait_card
}

if [ "$phase" = live ]; then
  "$sim" timing instant >/dev/null
  # Recording first, so the session (and the cut of pcscd's log) starts with the card's ATR.
  "$sim" record "$work/live.session" >/dev/null || { echo "record refused" >&2; exit 1; }
  log_from=$(stat -c %s "$work/pcscd-live.log")
  "$sim" insert --card cac --nss-db "$db" --protocol t1 >/dev/null && wait_card || { echo "no CAC card" >&2; exit 1; }
  client live
  "$sim" record off >/dev/null
  sleep 0.2
  tail -c +$((log_from + 1)) "$work/pcscd-live.log" >"$work/live-apdu.log"
  openssl x509 -inform DER -in "$work/live.cert" -pubkey -noout >"$work/live.pub" &&
    openssl dgst -sha256 -verify "$work/live.pub" -signature "$work/live.sig" "$work/data" >/dev/null &&
    pass "the live signature verifies with the card's certificate" || flunk "live signature" "$(cat "$work/live.sign.out")"
  grep -q '^Certificate Object' "$work/live.objects" && pass "pkcs11-tool -O lists certificates live" ||
    flunk "no certificates live" "$(cat "$work/live.objects")"
  head -1 "$work/live.session" | grep -qx 'slotrw-session 1' && grep -q '^card 3B' "$work/live.session" &&
    pass "the session starts with its version and the card's ATR ($(grep -c '^apdu' "$work/live.session") steps)" ||
    flunk "session head" "$(head -3 "$work/live.session")"
  # The card pulled at step N of the recorded session, live.
  "$sim" remove >/dev/null
  wait_gone
  "$sim" insert --card cac --nss-db "$db" --protocol t1 >/dev/null && wait_card
  timeout 60 /usr/bin/python3 "$here/replay_pull.py" "$work/live.session" "$pull_at" >"$work/live.pull" 2>&1
  grep -q "^step $pull_at: " "$work/live.pull" && pass "live card pulled at step $pull_at" ||
    flunk "live pull" "$(cat "$work/live.pull")"
  exit $fail
fi

# Replay: this pcscd never loads the CAC emulator nor opens its database.
"$sim" timing instant >/dev/null
"$sim" insert --card replay --session "$work/live.session" --protocol t1 >/dev/null && wait_card ||
  { echo "the replayed card did not come up" >&2; exit 1; }
status=$("$sim" status)
grep -q 'present (replay)' <<<"$status" && grep -q 'protocol: T=1' <<<"$status" &&
  pass "the replayed card is in, at T=1" || flunk "status" "$status"
client replay
same_objects "pkcs11-tool -O prints the same certificates byte for byte" "$work/live.objects" "$work/replay.objects"
same "the replayed signature is the live one" "$work/live.sig" "$work/replay.sig"
same "the replayed certificate is the live one" "$work/live.cert" "$work/replay.cert"
grep -q 'replay:' "$work/pcscd-replay.log" && flunk "a strict replay of the same client logged a deviation" \
  "$(grep 'replay:' "$work/pcscd-replay.log")" || pass "no deviation logged"

# The same from pcscd's APDU log of that run.
out=$("$sim" convert-apdu-log "$work/live-apdu.log" "$work/converted.session" 2>&1)
grep -q '^wrote ' <<<"$out" && pass "convert-apdu-log: $(grep '^wrote' <<<"$out")" || flunk "convert-apdu-log" "$out"
replay "$work/converted.session"
client converted
same_objects "from pcscd's log: the same certificates" "$work/live.objects" "$work/converted.objects"
same "from pcscd's log: the same signature" "$work/live.sig" "$work/converted.sig"

# A deviating client: another SELECT of the session sent first, on its own. Strict: 6F 00 and the
# step named in pcscd's log, and the recorded client goes on from that step. Loose: the SELECT
# gets its recorded answer and the client runs on.
select=$(awk '/^apdu/ && $3 == "00" && $4 == "A4"' "$work/live.session" | sed -n 2p)
command=$(sed 's/^apdu [0-9]* //; s/ ->.*//; s/ //g' <<<"$select")
answer=$(sed 's/.*-> //; s/ //g' <<<"$select" | tr 'A-F' 'a-f')
send() { timeout 30 /usr/bin/python3 "$here/replay_pull.py" --send "$command" 2>&1; }
replay "$work/live.session"
out=$(send)
[ "$out" = "step 1: 6f00" ] && pass "strict: another SELECT meets 6F 00" || flunk "strict SELECT" "$out"
line=$(grep 'replay: step 1 (session line' "$work/pcscd-replay.log")
grep -q 'differs from the recorded one: byte' <<<"$line" && pass "the log names the step and the byte: ${line#*replay: }" ||
  flunk "no step named in pcscd's log" "$(grep replay: "$work/pcscd-replay.log")"
p11 -O >"$work/strict-after.objects"
same_objects "strict: the recorded client goes on after the deviation" "$work/live.objects" "$work/strict-after.objects"
replay "$work/live.session" --loose
out=$(send)
[ "$out" = "step 1: $answer" ] && pass "loose: the extra SELECT gets its recorded answer" || flunk "loose SELECT" "$out (want $answer)"
client loose
same_objects "loose: the certificates after the deviation" "$work/live.objects" "$work/loose.objects"
same "loose: the signature after the deviation" "$work/live.sig" "$work/loose.sig"

# The card pulled at step N, as with the live card.
replay "$work/live.session"
timeout 60 /usr/bin/python3 "$here/replay_pull.py" "$work/live.session" "$pull_at" >"$work/replay.pull" 2>&1
same "the card pulled at step $pull_at behaves as the live one" "$work/live.pull" "$work/replay.pull"
echo "--- pulled:"
cat "$work/replay.pull"
exit $fail
