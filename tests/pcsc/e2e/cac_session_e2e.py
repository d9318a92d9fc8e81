#!/usr/bin/python3
"""A long-lived PKCS#11 session on the emulated CAC card through link faults.

Run inside scripts/private-pcscd: `cac_session_e2e.py t0|t1 NSS_DB_DIR PIN`. One PyKCS11 session
over OpenSC's module logs in and signs once; then, for each fault, the fault is scripted just
before a signature, and that signature may fail (the one command the fault hits), but the
signature after it must succeed and equal the first (RSA PKCS#1 v1.5 signatures of the same
data are the same). Over T=0 each signature ends in a chained reader answer, so the fault hits
the first command after one.
"""
import os
import subprocess
import sys
import tempfile
import time

import PyKCS11

PROTOCOL, DB, PIN = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.environ.get("SLOTRW_SIM_TOOL", os.path.join(HERE, "../../../build/tools/slotrw-sim/slotrw-sim"))
FAULTS = [["stuck-busy", "500000"], ["r-error", "5"]]
MODULES = ["/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so", "/usr/lib/opensc-pkcs11.so"]


def sim(*args):
    return subprocess.run([SIM] + list(args), check=True, capture_output=True, text=True, timeout=30).stdout


def card_up():
    for _ in range(50):
        if subprocess.run(["opensc-tool", "--reader", "0", "--atr"], capture_output=True, timeout=10).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def main():
    module = next((m for m in MODULES if os.path.exists(m)), None)
    if module is None:
        print("OpenSC's PKCS#11 module not found")
        return 1
    work = tempfile.mkdtemp()
    # OpenSC keeps no file cache here, so each run reads the card itself.
    os.environ["OPENSC_CONF"] = os.path.join(work, "opensc.conf")
    with open(os.environ["OPENSC_CONF"], "w") as f:
        f.write("app default {\n  framework pkcs15 {\n    use_file_caching = no;\n  }\n}\n")
    sim("insert", "--card", "cac", "--nss-db", DB, "--protocol", PROTOCOL)
    if not card_up():
        print("the CAC card did not come up")
        return 1

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(PIN)
    key = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (0x00, 0x01))])[0]
    data = os.urandom(200)
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)

    def sign():
        start = time.monotonic()
        try:
            return bytes(session.sign(key, data, mechanism)), time.monotonic() - start
        except PyKCS11.PyKCS11Error as e:
            return e, time.monotonic() - start

    first, _ = sign()
    if not isinstance(first, bytes) or len(first) != 256:
        print(f"FAIL the first signature: {first}")
        return 1
    failures = 0
    for fault in FAULTS:
        name = " ".join(fault)
        sim("fault", *fault)
        hit, hit_s = sign()
        hit_text = "the same signature" if hit == first else f"{hit}"
        after, after_s = sign()
        if after == first:
            print(f"PASS {name}: the signature it hit: {hit_text} ({hit_s:.1f} s); the next one is right ({after_s:.1f} s)")
        else:
            print(f"FAIL {name}: the signature it hit: {hit_text}; the next one: {after}")
            failures += 1
        if hit != first and not isinstance(hit, PyKCS11.PyKCS11Error):
            print(f"FAIL {name}: a wrong signature came back")
            failures += 1
    session.logout()
    session.closeSession()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
