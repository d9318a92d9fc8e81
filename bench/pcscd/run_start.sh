#!/usr/bin/env bash
# The time from starting slotrw-run to the first APDU answered by its card, through pcscd and
# the driver, at the instant timing: the median of RUNS runs (default 10), with the fastest and
# slowest. The client polls for the card as a test would, from outside slotrw-run's namespace.
#
#   bench/pcscd/run_start.sh [SLOTRW-RUN [LIB [RUNS]]]   (default: build tree, 10 runs)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
run=${1:-$top/build/tools/slotrw-run/slotrw-run}
lib=${2:-$top/build/pcsc/libifdslotrw.so}
runs=${3:-10}
export SLOTRW_SIM_TOOL=${SLOTRW_SIM_TOOL:-$(dirname "$run")/../slotrw-sim/slotrw-sim}
client='
import os, sys, time
from smartcard import scard
start = float(sys.argv[1])
_, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
while True:
    rv, card, protocol = scard.SCardConnect(context, os.environ["SLOTRW_READER_NAME"], scard.SCARD_SHARE_SHARED,
                                            scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    if rv == scard.SCARD_S_SUCCESS:
        rv, answer = scard.SCardTransmit(card, protocol, [0x00, 0x84, 0x00, 0x00, 0x08])
        if rv == scard.SCARD_S_SUCCESS and answer[-2:] == [0x90, 0x00]:
            print("%.0f" % ((time.time() - start) * 1000))
            break
    time.sleep(0.005)
'
times=()
for ((i = 0; i < runs; i++)); do
  start=$(date +%s.%N)
  times+=("$(bash "$run" --lib "$lib" --card t0 --timing instant -- /usr/bin/python3 -c "$client" "$start")")
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=$(((sorted[(runs - 1) / 2] + sorted[runs / 2]) / 2))
echo "slotrw-run start to first APDU answered, $runs runs: median $median ms" \
  "(fastest ${sorted[0]} ms, slowest ${sorted[$((runs - 1))]} ms)"
