# What the shell end-to-end checks share; sourced, never run. Each check's verdict is its own
# `fail` (0 or 1), set by `flunk`.
fail=0
pass() { echo "PASS $1 (${SECONDS}s)"; }
flunk() { echo "FAIL $1"; [ -n "${2:-}" ] && echo "$2"; fail=1; }
expect() {  # expect WHAT TEXT OUTPUT
  if grep -qF -- "$2" <<<"$3"; then pass "$1"; else flunk "$1: no \"$2\" in:" "$3"; fi
}

# OpenSC's PKCS#11 module into `module`, with no file cache under WORK (each run reads the card
# itself, in the same steps); exits when the module is not there.
use_opensc() {  # use_opensc WORK
  module=""
  for m in /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so /usr/lib/*/opensc-pkcs11.so /usr/lib/opensc-pkcs11.so; do
    [ -f "$m" ] && { module=$m; break; }
  done
  [ -n "$module" ] || { echo "OpenSC's PKCS#11 module not found" >&2; exit 1; }
  export OPENSC_CONF=$1/opensc.conf
  printf 'app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n' >"$OPENSC_CONF"
}
p11() { timeout 60 pkcs11-tool --module "$module" "$@" 2>&1; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Waits up to ten seconds for a card pcscd can power in reader 0, or for none.
card_up() {
  for _ in $(seq 100); do timeout 5 opensc-tool --reader 0 --atr >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
card_gone() {
  for _ in $(seq 100); do timeout 5 opensc-tool --reader 0 --atr >/dev/null 2>&1 || return 0; sleep 0.1; done
  return 1
}
