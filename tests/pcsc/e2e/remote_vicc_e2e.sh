#!/usr/bin/env bash
# Debian's vicc (vsmartcard-vpicc), a card emulator no one here wrote, as the card behind the
# slot: its iso7816 card connecting to the listening slot, and listening itself for the slot
# to connect (vicc -R); its ATR and a SELECT by AID through the private pcscd this runs under.
# Exits 77 when vicc is not installed.
set -uo pipefail
sim=${SLOTRW_SIM_TOOL:-slotrw-sim}
. "$(dirname "$0")/check_lib.sh"
command -v vicc >/dev/null || { echo "vicc is not installed (vsmartcard-vpicc)"; exit 77; }
work=$(mktemp -d)
vicc_pid=""
stop_vicc() { [ -n "$vicc_pid" ] && { kill "$vicc_pid" 2>/dev/null; wait "$vicc_pid" 2>/dev/null; }; vicc_pid=""; }
trap 'stop_vicc; rm -rf "$work"' EXIT

# Debian's package puts its module where Python does not look, and it imports Crypto, which
# python3-pycryptodome names Cryptodome: a module of that name standing in for it.
mkdir "$work/shim" "$work/shim/Crypto"
cat >"$work/shim/Crypto/__init__.py" <<'PY'
import sys
import Cryptodome
sys.modules[__name__] = Cryptodome
PY
export PYTHONPATH=/usr/lib/python3/site-packages/virtualsmartcard:$work/shim${PYTHONPATH:+:$PYTHONPATH}
python3 -c 'import virtualsmartcard' 2>/dev/null || { echo "vicc's module cannot be loaded here"; exit 77; }


# The ATR pcscd reports is the one the slot took from vicc (it names T=1, so the card speaks
# T=1), and a SELECT by AID gets vicc's own answer: a status word from the card, not a
# transport error.
check_card() {  # WHAT
  local atr status out
  atr=$(timeout 5 opensc-tool --reader 0 --atr 2>&1 | tr -d ': ' | tr 'a-f' 'A-F')
  status=$("$sim" status)
  if grep -q "present (remote)" <<<"$status" && [ -n "$atr" ] &&
    grep -qF -- "$(sed -n 's/^atr: *//p' <<<"$status" | tr -d ' ')" <<<"$atr"; then
    pass "$1: vicc's ATR through pcscd ($atr)"
  else
    flunk "$1: ATR" "$atr / $status"
  fi
  out=$(timeout 10 opensc-tool --reader 0 -s 00:A4:04:00:07:A0:00:00:02:47:10:01 2>&1)
  if grep -qE 'SW1=0x(90|6A|62), SW2=0x' <<<"$out"; then
    pass "$1: SELECT by AID answered by vicc ($(grep -oE 'SW1=0x.., SW2=0x..' <<<"$out" | head -1))"
  else
    flunk "$1: SELECT by AID" "$out"
  fi
  # Data from the emulator: two challenges of 8 bytes, not the same.
  out=$(timeout 10 opensc-tool --reader 0 -s 00:84:00:00:08 -s 00:84:00:00:08 2>&1)
  local challenges
  challenges=$(grep -A1 'SW1=0x90, SW2=0x00' <<<"$out" | grep -oE '^([0-9A-F]{2} ){8}' | sort -u | wc -l)
  if [ "$challenges" = 2 ]; then pass "$1: GET CHALLENGE brings vicc's data"; else flunk "$1: GET CHALLENGE" "$out"; fi
}

port=$(free_port)
"$sim" insert --card remote --listen "tcp:$port" >/dev/null || { echo "the slot does not listen" >&2; exit 1; }
vicc -t iso7816 -H 127.0.0.1 -P "$port" >"$work/vicc.log" 2>&1 &
vicc_pid=$!
if card_up; then check_card "vicc connecting"; else flunk "vicc's card did not come up" "$(cat "$work/vicc.log")"; fi
stop_vicc
card_gone && pass "vicc gone: the card is pulled" || flunk "the card stayed after vicc ended"

port=$(free_port)
vicc -t iso7816 -R -P "$port" >"$work/vicc.log" 2>&1 &
vicc_pid=$!
"$sim" insert --card remote --connect "tcp:127.0.0.1:$port" >/dev/null || flunk "connect refused"
if card_up; then check_card "the slot connecting to vicc -R"; else flunk "vicc -R: no card" "$(cat "$work/vicc.log")"; fi
stop_vicc
card_gone && pass "vicc -R gone: the card is pulled" || flunk "the card stayed after vicc -R ended"
"$sim" remove >/dev/null
exit $fail
