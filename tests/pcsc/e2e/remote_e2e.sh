#!/usr/bin/env bash
# A card emulator behind the slot: libcacard's CAC card on the far side of the socket (the
# bench's vpcd peer, bench/pcscd/cac_peer), driven through the private pcscd this runs under by
# OpenSC's PKCS#11 module, and pulled by its connection closing in the middle of a signature.
# Usage: remote_e2e.sh t0|t1 CAC_PEER NSS_DB_DIR PIN
set -uo pipefail
protocol=$1 peer_bin=$2 db=$3 pin=$4
here=$(cd "$(dirname "$0")" && pwd)
sim=${SLOTRW_SIM_TOOL:-slotrw-sim}
. "$(dirname "$0")/check_lib.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
use_opensc "$work"

# The emulator, connecting to the relay, which connects to the slot.
emulator() {
  "$peer_bin" "$relay_port" "$db" >>"$work/peer.log" 2>&1 &
  pids+=($!)
}
sign() {
  timeout 60 pkcs11-tool --module "$module" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS \
    --id "$1" -i "$work/data" -o "$2" >"$work/sign.out" 2>&1
}
verifies() {
  p11 --read-object --type cert --id "$2" -o "$work/cert$2.der" >/dev/null &&
    openssl x509 -inform DER -in "$work/cert$2.der" -pubkey -noout >"$work/pub$2.pem" &&
    openssl dgst -sha256 -verify "$work/pub$2.pem" -signature "$1" "$work/data" >/dev/null
}

slot_port=$(free_port)
relay_port=$(free_port)
out=$("$sim" insert --card remote --listen "tcp:$slot_port" --protocol "$protocol" 2>&1)
[ $? = 0 ] || { echo "the slot does not listen: $out" >&2; exit 1; }
expect "with no emulator the slot is empty and waits" "emulator: waiting (listen tcp:127.0.0.1:$slot_port)" "$("$sim" status)"
: >"$work/cut"
python3 "$here/vpcd_relay.py" "$relay_port" "$slot_port" "$work/cut" &
pids+=($!)
emulator
card_up || { echo "the emulator's card did not come up" >&2; cat "$work/peer.log"; exit 1; }
status=$("$sim" status)
expect "status names the card" "present (remote)" "$status"
expect "status says the emulator is connected" "emulator: connected" "$status"
[ "$protocol" = t1 ] && want="T=1" || want="T=0"
expect "the card runs $want" "protocol: $want" "$status"

out=$(p11 -L)
expect "pkcs11-tool -L shows the token" "token label" "$out"
objects=$(p11 -O)
ids=$(grep -A4 '^Certificate Object' <<<"$objects" | grep -o 'ID: *[0-9a-f]*' | tr -s ' ' | sort -u | tr '\n' ' ')
if [ "$ids" = "ID: 0001 ID: 0002 ID: 0003 " ]; then pass "pkcs11-tool -O lists three certificates"; else flunk "pkcs11-tool -O lists three certificates: $ids" "$objects"; fi
head -c 1000 /dev/urandom >"$work/data"
if sign 0001 "$work/sig" && verifies "$work/sig" 0001; then
  pass "a SHA256-RSA-PKCS signature made by the emulator's card verifies with its certificate"
else
  flunk "sign and verify" "$(cat "$work/sign.out")"
fi

# The emulator's connection closes while its card works on the signature: the relay passes the
# CAC's signing command (00 42 80 00, its first part) on and closes before its answer.
echo 004280 >"$work/cut"
rm -f "$work/sig3"
sign 0001 "$work/sig3"
rc=$?
if [ ! -s "$work/cut" ] && [ "$rc" != 0 ] && [ "$rc" != 124 ] && [ ! -s "$work/sig3" ]; then
  pass "connection closed mid-signature: pkcs11-tool fails cleanly ($(grep -o 'CKR_[A-Z_]*' "$work/sign.out" | head -1))"
else
  flunk "connection closed mid-signature (cut file: $(cat "$work/cut"), exit $rc)" "$(cat "$work/sign.out")"
fi
card_gone || flunk "the card stays in the slot after its emulator went"
expect "status shows the slot waiting again" "emulator: waiting" "$("$sim" status)"

emulator
card_up || flunk "the emulator's card did not come back"
if sign 0001 "$work/sig4" && verifies "$work/sig4" 0001; then pass "the same signature after the emulator reconnected"; else flunk "signature after reconnect" "$(cat "$work/sign.out")"; fi

# The reader's faults stay in front of the emulator's card: damaged blocks while listing.
want_objects=$(grep -A4 '^Certificate Object' <<<"$objects")
for _ in 1 2 3; do "$sim" fault lrc >/dev/null; done
got=$(grep -A4 '^Certificate Object' <<<"$(p11 -O)")
if [ "$got" = "$want_objects" ]; then pass "pkcs11-tool -O under damaged blocks (LRC)"; else flunk "-O under LRC faults"; fi

"$sim" remove >/dev/null
card_gone && pass "remove takes the card out and closes the socket" || flunk "remove"
exit $fail
