#!/usr/bin/env bash
# pcsc_scan and opensc-tool against the private pcscd they run under (scripts/private-pcscd
# --card t0): the reader and the card's ATR are listed, an APDU goes through.
set -uo pipefail
atr="3B 14 11 53 4C 54 30"
fail=0
expect() {  # expect WHAT TEXT OUTPUT
  if grep -qF "$2" <<<"$3"; then echo "PASS $1"; else echo "FAIL $1: no \"$2\" in:"; echo "$3"; fail=1; fi
}
out=$(timeout 20 pcsc_scan -r 2>&1)
expect "pcsc_scan lists the reader" "Vornake/Celdra RW-300 virtual 0" "$out"
# pcsc_scan runs until stopped; a few seconds are enough to see the card.
out=$(timeout 5 pcsc_scan -n 2>&1)
expect "pcsc_scan shows the ATR" "ATR: $atr" "$out"
out=$(timeout 20 opensc-tool --reader 0 --atr 2>&1)
expect "opensc-tool --atr" "$(tr 'A-F ' 'a-f:' <<<"$atr")" "$out"
out=$(timeout 20 opensc-tool --reader 0 --send-apdu 00:A4:00:0C:02:3F:00 --send-apdu 00:84:00:00:08 2>&1)
expect "opensc-tool --send-apdu select" "SW1=0x90, SW2=0x00" "$out"
expect "opensc-tool --send-apdu challenge" "Received (SW1=0x90, SW2=0x00)" "$(tail -n 2 <<<"$out")"
exit $fail
