#!/usr/bin/env bash
# rwcheck on its terminal front in tmux, against the private pcscd it runs under
# (scripts/private-pcscd). Usage: rwcheck_e2e.sh RWCHECK SLOTRW_SIM CASE [NSS_DB], CASE one of
#   pass       the self-test passes with a T=0 card
#   cac        the self-test passes with the emulated CAC card over NSS_DB (T=0)
#   removed    the card is pulled while it is held powered
#   mute       a card that never answers: its power-up fails
#   noreader   pcscd has no reader: the start-up message box
set -uo pipefail
rwcheck=$1 sim=$2 case=$3 db=${4:-}
tm=(tmux -L "slotrw-e2e-$$")
session=rwcheck
stop() { "${tm[@]}" kill-server 2>/dev/null; }
trap stop EXIT

# Waits up to $2 seconds for text $1 on the screen.
wait_for() {
  for _ in $(seq $(($2 * 5))); do
    "${tm[@]}" capture-pane -p -t "$session" 2>/dev/null | grep -qF "$1" && return 0
    sleep 0.2
  done
  echo "not on the screen within $2 s: $1" >&2
  "${tm[@]}" capture-pane -p -t "$session" >&2
  return 1
}

"${tm[@]}" new-session -d -s "$session" -x 100 -y 40 "SLOTRW_WIN32_FRONT=terminal $rwcheck; sleep 30" || exit 1
case "$case" in
  noreader)
    wait_for "リーダライタが接続されていません。" 20 || exit 1
    ;;
  pass|removed|mute|cac)
    [ "$case" = mute ] && { "$sim" insert --card mute >/dev/null || exit 1; sleep 2; }
    [ "$case" = cac ] && { "$sim" insert --card cac --nss-db "$db" >/dev/null || exit 1; sleep 2; }
    wait_for "リーダライタ選択" 20 || exit 1
    "${tm[@]}" send-keys -t "$session" Enter
    wait_for "実行" 20 || exit 1
    "${tm[@]}" send-keys -t "$session" Enter
    case "$case" in
      pass|cac) wait_for "自己診断は正常に動作しました。" 30 || exit 1 ;;
      removed)
        wait_for "ICカード電源オン中" 20 || exit 1
        "$sim" remove >/dev/null || exit 1
        wait_for "ICカードが抜き取られました。" 20 || exit 1
        wait_for "自己診断を中断しました。" 20 || exit 1
        ;;
      mute)
        # pcscd reports a card whose power-up fails as unpowered, whatever the handler says.
        wait_for "ICカードの電源オンに失敗しました。" 30 || exit 1
        wait_for "SCARD_W_UNPOWERED_CARD" 5 || exit 1
        wait_for "自己診断で異常が発生しました。" 20 || exit 1
        ;;
    esac
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac
echo "rwcheck $case: as expected"
