#!/usr/bin/env bash
# OpenSC's PKCS#11 module and tools against the emulated CAC card, through the private pcscd
# this runs under (scripts/private-pcscd). Usage: cac_e2e.sh t0|t1 NSS_DB_DIR PIN
# The card's certificates come from the database made by scripts/make-cac-db; the PIN is that
# database's password.
set -uo pipefail
protocol=$1 db=$2 pin=$3
sim=${SLOTRW_SIM_TOOL:-slotrw-sim}
. "$(dirname "$0")/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
use_opensc "$work"


# Waits until pcscd has powered the card in (a client can connect to it).
insert() {
  "$sim" insert --card cac --nss-db "$db" --protocol "$protocol" >/dev/null || return 1
  for _ in $(seq 50); do
    timeout 5 opensc-tool --reader 0 --atr >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# Signs $work/data with key $1 into $2; the exit status of pkcs11-tool.
sign() {
  timeout 60 pkcs11-tool --module "$module" --login --pin "$pin" --sign --mechanism SHA256-RSA-PKCS \
    --id "$1" -i "$work/data" -o "$2" >"$work/sign.out" 2>&1
}
# True when signature $1 over $work/data verifies with the certificate of ID $2 read from the card.
verifies() {
  p11 --read-object --type cert --id "$2" -o "$work/cert$2.der" >/dev/null &&
    openssl x509 -inform DER -in "$work/cert$2.der" -pubkey -noout >"$work/pub$2.pem" &&
    openssl dgst -sha256 -verify "$work/pub$2.pem" -signature "$1" "$work/data" >/dev/null
}

insert || { echo "the CAC card did not come up" >&2; exit 1; }
status=$("$sim" status)
expect "status names the card" "present (cac)" "$status"
[ "$protocol" = t1 ] && want="T=1" || want="T=0"

out=$(timeout 20 opensc-tool --reader 0 -n 2>&1)
expect "opensc-tool -n names the card" "Common Access Card (CAC)" "$out"
expect "the card runs $want" "protocol: $want" "$("$sim" status)"

out=$(p11 -L)
expect "pkcs11-tool -L shows the token" "token label" "$out"
expect "the token wants a login" "login required" "$out"

objects=$(p11 -O)
ids=$(grep -A4 '^Certificate Object' <<<"$objects" | grep -o 'ID: *[0-9a-f]*' | tr -s ' ' | sort -u | tr '\n' ' ')
if [ "$ids" = "ID: 0001 ID: 0002 ID: 0003 " ]; then pass "pkcs11-tool -O lists three certificates"; else flunk "pkcs11-tool -O lists three certificates: $ids" "$objects"; fi

head -c 1000 /dev/urandom >"$work/data"
if sign 0001 "$work/sig" && verifies "$work/sig" 0001; then
  pass "a SHA256-RSA-PKCS signature made on the card verifies with its certificate"
else
  flunk "sign and verify" "$(cat "$work/sign.out")"
fi

# The emulator has no GET CHALLENGE (it answers 6D00), so the one error --test may show is
# C_GenerateRandom's; every key's signature, verification and decryption must pass.
out=$(p11 --test --login --pin "$pin")
challenge=$(timeout 20 opensc-tool --reader 0 -s 00:84:00:00:08 2>&1)
errors=$(grep 'ERR:' <<<"$out" | grep -v 'C_GenerateRandom failed' || true)
if [ -z "$errors" ] && grep -qE '^(No errors|1 errors)$' <<<"$out" && grep -q 'SHA256-RSA-PKCS: OK' <<<"$out" &&
  ! grep -qiE 'failed|error' <<<"$(sed -n '/^Signatures/,$p' <<<"$out" | grep -v '^1 errors')" &&
  { grep -q '^No errors' <<<"$out" || grep -qF 'SW1=0x6D, SW2=0x00' <<<"$challenge"; }; then
  pass "pkcs11-tool --test --login (signatures, verification, decryption with all three keys)"
else
  flunk "pkcs11-tool --test --login" "$out"
fi

# A wrong PIN: the card refuses the VERIFY itself (6985 from the emulator, which keeps no retry
# counter: asked for one it answers 6A88), and the middleware says so, not that the card or
# reader failed; the right PIN works right after.
out=$(timeout 20 opensc-tool --reader 0 -s 00:A4:04:00:07:A0:00:00:00:79:01:00 \
  -s 00:20:00:00:08:31:31:31:31:31:31:31:31 -s 00:20:00:00 2>&1)
expect "a wrong PIN is the card's refusal" "SW1=0x69, SW2=0x85" "$out"
expect "the emulator names no retry counter" "SW1=0x6A, SW2=0x88" "$out"
out=$(p11 --login --pin 11111111 -O)
if grep -q "C_Login failed" <<<"$out" && ! grep -qE "CKR_(DEVICE|TOKEN_NOT_PRESENT|DEVICE_REMOVED|FUNCTION_FAILED)" <<<"$out"; then
  pass "pkcs11-tool with a wrong PIN: a login refusal, not a transport error"
else
  flunk "wrong PIN through PKCS#11" "$out"
fi
if sign 0002 "$work/sig2" && verifies "$work/sig2" 0002; then pass "the right PIN after a wrong one"; else flunk "right PIN after wrong" "$(cat "$work/sign.out")"; fi

# The card pulled while it works on a signature: each card command slowed so that the pull
# lands inside the signing command (00 42 80 00, its first part), found on the wire trace.
"$sim" trace clear >/dev/null
"$sim" fault slow-card 100000 >/dev/null
rm -f "$work/sig3"
( sign 0001 "$work/sig3"; echo $? >"$work/sign.rc" ) &
signer=$!
pulled=0
for _ in $(seq 400); do
  if "$sim" trace --raw 2>/dev/null | grep -qE -- '-> .* 00 42 80 00 '; then
    "$sim" remove >/dev/null && pulled=1
    break
  fi
  kill -0 "$signer" 2>/dev/null || break
  sleep 0.02
done
wait "$signer"
"$sim" fault clear >/dev/null
rc=$(cat "$work/sign.rc" 2>/dev/null || echo none)
if [ "$pulled" = 1 ] && [ "$rc" != 0 ] && [ "$rc" != 124 ] && { [ ! -s "$work/sig3" ] || ! verifies "$work/sig3" 0001; }; then
  pass "card pulled mid-signature: pkcs11-tool fails cleanly ($(grep -o 'CKR_[A-Z_]*' "$work/sign.out" | head -1))"
else
  flunk "card pulled mid-signature (pulled=$pulled, exit $rc)" "$(cat "$work/sign.out")"
fi
# pcscd has taken the pull in once a client no longer finds a card; only then the card goes
# back, so the re-insertion is a new card to it and not the end of a recovery still under way.
for _ in $(seq 300); do timeout 5 opensc-tool --reader 0 --atr >/dev/null 2>&1 || break; sleep 0.1; done
insert || flunk "re-insertion"
if sign 0001 "$work/sig4" && verifies "$work/sig4" 0001; then pass "the same signature after re-insertion"; else flunk "signature after re-insertion" "$(cat "$work/sign.out")"; fi

# Link faults under a real workload: damaged blocks and a storm of waiting-time requests while
# the certificates are listed; the same certificates come out.
want_objects=$(grep -A4 '^Certificate Object' <<<"$objects")
"$sim" trace clear >/dev/null
for _ in 1 2 3; do "$sim" fault lrc >/dev/null; done
out=$(p11 -O)
got=$(grep -A4 '^Certificate Object' <<<"$out")
trace=$("$sim" trace --raw)
if [ "$got" = "$want_objects" ]; then pass "pkcs11-tool -O under damaged blocks (LRC)"; else flunk "-O under LRC faults" "$out"; fi
grep -qE -- '-> (12|00) [89][12] 00' <<<"$trace" && pass "the driver asked again for the damaged blocks" || flunk "no R-block after a bad LRC on the trace"
# The reader's waiting-time requests come with its own commands: over T=0 every card command is
# one; over T=1 card blocks pass through, so the storm is put on the power-up that -O makes once
# pcscd has powered the idle card down.
if [ "$protocol" = t1 ]; then
  for _ in $(seq 100); do "$sim" status | grep -q 'powered: *no' && break; sleep 0.1; done
fi
"$sim" trace clear >/dev/null
"$sim" fault wtx 40 >/dev/null
out=$(p11 -O)
got=$(grep -A4 '^Certificate Object' <<<"$out")
trace=$("$sim" trace --raw)
if [ "$got" = "$want_objects" ]; then pass "pkcs11-tool -O under a WTX storm"; else flunk "-O under a WTX storm" "$out"; fi
wtx=$(grep -c -- '<- 21 C3 01' <<<"$trace")
[ "$wtx" -ge 40 ] && pass "40 waiting-time requests went out" || flunk "$wtx WTX requests on the trace, 40 scripted"
p11 --read-object --type cert --id 0003 -o "$work/again.der" >/dev/null
p11 --read-object --type cert --id 0003 -o "$work/first.der" >/dev/null
cmp -s "$work/again.der" "$work/first.der" && [ -s "$work/first.der" ] && pass "certificate reads agree" || flunk "certificate reads differ"
exit $fail
