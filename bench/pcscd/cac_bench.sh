#!/usr/bin/env bash
# The emulated CAC card under a real PKCS#11 workload, inside a private pcscd (scripts/bench
# runs it): `pkcs11-tool -O` at the realistic timing against the wire time the reader modelled
# for it, and `-O` and one signature at the instant timing, beside the same card on the far side
# of the slot's card emulator socket (cac_peer connecting to it) and, when a peer port is
# given, behind vpcd. Prints "key value" lines for pcscd_bench --cac-figures.
#
#   cac_bench.sh SLOTRW_SIM CAC_PEER DB_DIR [PEER_PORT] [--smoke]
set -uo pipefail
sim=$1 peer_bin=$2 db=$3 port=${4:-} smoke=${5:-}
runs=5
[ "$smoke" = --smoke ] && runs=1
module=""
for m in /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so /usr/lib/*/opensc-pkcs11.so; do [ -f "$m" ] && { module=$m; break; }; done
[ -n "$module" ] || { echo "cac_bench: OpenSC's PKCS#11 module not found" >&2; exit 1; }
command -v pkcs11-tool >/dev/null || { echo "cac_bench: pkcs11-tool not found" >&2; exit 1; }
work=$(mktemp -d)
peer_pid=""
trap '[ -n "$peer_pid" ] && { kill "$peer_pid" 2>/dev/null; wait "$peer_pid" 2>/dev/null; }; rm -rf "$work"' EXIT
export OPENSC_CONF=$work/opensc.conf
printf 'app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' >"$OPENSC_CONF"
head -c 1000 /dev/urandom >"$work/data"

now() { date +%s.%N; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", (b - a) * 1000}'; }
# Milliseconds one command takes, median of $runs runs; empty when any run fails.
median_ms() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1 || return 1
    t1=$(now)
    times+=("$(ms "$t0" "$t1")")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{v[NR] = $1} END {printf "%.1f\n", v[int((NR + 1) / 2)]}'
}
list() { timeout 120 pkcs11-tool --module "$module" -O; }
sign() {
  timeout 60 pkcs11-tool --module "$module" --login --pin 77777777 --sign --mechanism SHA256-RSA-PKCS \
    --id 0001 -i "$work/data" -o "$work/sig"
}
wait_card() {
  for _ in $(seq 100); do timeout 5 pkcs11-tool --module "$module" -L 2>/dev/null | grep -q 'token label' && return 0; sleep 0.1; done
  return 1
}

"$sim" timing instant >/dev/null
"$sim" insert --card cac --nss-db "$db" --protocol "${SLOTRW_CAC_PROTOCOL:-t1}" >/dev/null || exit 1
wait_card || { echo "cac_bench: the CAC card did not come up" >&2; exit 1; }
list >/dev/null 2>&1
echo "instant_list_ms $(median_ms list)"
echo "instant_sign_ms $(median_ms sign)"

# One pass at the declared card line; pcscd's power-up of the idle card is part of both figures.
"$sim" timing realistic >/dev/null
list >/dev/null 2>&1
"$sim" wire clear >/dev/null
t0=$(now)
list >/dev/null 2>&1 || { echo "cac_bench: -O failed at the realistic timing" >&2; exit 1; }
t1=$(now)
wire=$("$sim" wire)
echo "real_list_ms $(ms "$t0" "$t1")"
echo "real_wire_ms $(echo "${wire#*wire-us=}" | awk '{printf "%.1f", $1 / 1000}')"
"$sim" remove >/dev/null

# The same card as a card emulator behind the slot: libcacard in cac_peer, over the socket.
"$sim" timing instant >/dev/null
slot_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if "$sim" insert --card remote --listen "tcp:$slot_port" --protocol t1 >/dev/null; then
  "$peer_bin" "$slot_port" "$db" &
  peer_pid=$!
  if wait_card; then
    list >/dev/null 2>&1
    echo "remote_list_ms $(median_ms list)"
    echo "remote_sign_ms $(median_ms sign)"
  else
    echo "cac_bench: the CAC card behind the slot's socket did not come up" >&2
  fi
  "$sim" remove >/dev/null
  wait "$peer_pid" 2>/dev/null
  peer_pid=""
fi
"$sim" timing fast >/dev/null

if [ -n "$port" ]; then
  "$peer_bin" "$port" "$db" &
  peer_pid=$!
  if wait_card; then
    list >/dev/null 2>&1
    echo "peer_list_ms $(median_ms list)"
    echo "peer_sign_ms $(median_ms sign)"
  else
    echo "cac_bench: the CAC card behind vpcd did not come up" >&2
  fi
fi
exit 0
