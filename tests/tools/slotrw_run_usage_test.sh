#!/usr/bin/env bash
# slotrw-run refuses bad arguments with exit 2 and its reason before anything starts (the
# command never runs), and an unusable handler is exit 1 with its reason. Argument: slotrw-run.
set -uo pipefail
run=$1
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# ARGS | STATUS | REASON, one case a line.
while IFS='|' read -r args status reason; do
  rm -f "$work/ran"
  # shellcheck disable=SC2086
  out=$(bash "$run" $args -- touch "$work/ran" 2>&1)
  rc=$?
  if [ "$rc" != "$status" ] || ! grep -qF -- "$reason" <<<"$out" || [ -e "$work/ran" ]; then
    echo "FAIL: slotrw-run $args: exit $rc (want $status), ran: $([ -e "$work/ran" ] && echo yes || echo no): $out" >&2
    failures=$((failures + 1))
  fi
done <<CASES
--readers 3|2|0 to 2
--readers x|2|0 to 2
--readers -1|2|0 to 2
--card t0 --card t1 --card t0 --readers 2|2|3 cards for 2 reader(s)
--card bogus|2|unknown card 'bogus'
--card T0|2|unknown card 'T0'
--timing slow|2|--timing fast, instant or realistic
--frobnicate|2|unknown option --frobnicate
--lib $work/none.so|1|no handler at $work/none.so
--lib none.so|1|no handler at $PWD/none.so
CASES
out=$(bash "$run" --readers 1 2>&1)
[ $? = 2 ] && grep -q "no command given" <<<"$out" || { echo "FAIL: no command: $out" >&2; failures=$((failures + 1)); }
out=$(bash "$run" --dir 2>&1)
[ $? = 2 ] && grep -q -- "--dir needs a value" <<<"$out" || { echo "FAIL: --dir alone: $out" >&2; failures=$((failures + 1)); }
[ "$failures" = 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all cases passed"
