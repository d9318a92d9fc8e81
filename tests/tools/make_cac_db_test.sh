#!/usr/bin/env bash
# slotrw-make-cac-db: a project's own PKCS#12 files become the CAC card's cert1, cert2, ... with
# their keys, self-signed certificates fill the places left, bad input is refused with its
# reason and leaves no half-made database; and through slotrw-run the card carries the
# imported certificate to OpenSC. Arguments: slotrw-make-cac-db, slotrw-run, the handler.
set -uo pipefail
make_db=$1
run=$2
lib=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
command -v openssl >/dev/null && command -v pk12util >/dev/null || { echo "SKIP: openssl or pk12util missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# Two test identities of a project's own PKI, one without a friendly name.
for who in alice bob; do
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$who.key" -out "$who.pem" -days 30 \
    -subj "/CN=$who example/O=Project PKI" 2>/dev/null || { echo "FAIL: openssl req"; exit 1; }
done
openssl pkcs12 -export -inkey alice.key -in alice.pem -name alice -passout pass:secret -out alice.p12 || exit 1
openssl pkcs12 -export -inkey bob.key -in bob.pem -passout pass:secret -out bob.p12 || exit 1

out=$("$make_db" --password 12345678 --p12 alice.p12 --p12 bob.p12 --p12-password secret db 2>&1)
[ $? = 0 ] || fail "two PKCS#12 files: $out"
listing=$(certutil -L -d sql:db)
for n in 1 2 3; do
  # u: the certificate has its private key in the database.
  grep -Eq "^cert$n +[A-Za-z,]*u" <<<"$listing" || fail "cert$n is missing or has no key: $listing"
done
subject() { certutil -L -d sql:db -n "$1" | sed -n 's/^ *Subject: *//p' | head -n 1; }
[[ "$(subject cert1)" == *"CN=alice example"* ]] || fail "cert1 is not alice's: $(subject cert1)"
[[ "$(subject cert2)" == *"CN=bob example"* ]] || fail "cert2 is not bob's: $(subject cert2)"
[[ "$(subject cert3)" == *"CN=slotrw test cert3"* ]] || fail "cert3 is not a made one: $(subject cert3)"
[ "$(stat -c %a db)" = 700 ] || fail "the database folder has mode $(stat -c %a db), not 700"

# Bad input: each refused with its reason and its status, and no database left behind.
refused() {
  local what=$1 status=$2 reason=$3
  shift 3
  rm -rf bad
  out=$("$make_db" "$@" 2>&1)
  local rc=$?
  [ "$rc" = "$status" ] || fail "$what: exit $rc, not $status: $out"
  grep -q -- "$reason" <<<"$out" || fail "$what: no '$reason' in: $out"
  [ ! -e bad ] || fail "$what: $(ls bad) left behind"
}
refused "a wrong PKCS#12 password" 1 "right --p12-password" --p12 alice.p12 --p12-password wrong bad
refused "a missing PKCS#12 file" 1 "not a readable file" --p12 nothing.p12 bad
refused "a file that is no PKCS#12" 1 "not imported" --p12 alice.pem bad
refused "four PKCS#12 files" 2 "at most 3" --p12 alice.p12 --p12 alice.p12 --p12 alice.p12 --p12 alice.p12 bad
refused "an empty password" 2 "cannot be empty" --password "" bad
refused "a folder that is not empty" 1 "not empty" db
[ -f db/cert9.db ] || fail "a refused run removed the database that was there"
refused "no folder" 2 "one folder wanted"

# The card carries alice's certificate to a PKCS#11 client through pcscd and the driver.
module=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
if [ -f "$module" ] && command -v pkcs11-tool >/dev/null; then
  objects=$("$run" --lib "$lib" --card "cac --nss-db $work/db" --timing instant -- sh -c \
    "for i in \$(seq 50); do pkcs11-tool --module $module -L 2>/dev/null | grep -q 'token label' && break; sleep 0.1; done
     pkcs11-tool --module $module -O 2>&1")
  rc=$?
  if [ "$rc" = 77 ]; then
    echo "SKIP (card part): no namespace for slotrw-run here"
  else
    grep -q "alice example" <<<"$objects" || fail "OpenSC does not see alice's certificate on the card (exit $rc): $objects"
  fi
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
