#!/usr/bin/env python3
"""Signs with a smart card's key through a PKCS#11 module (OpenSC's by default).

Signer finds the token in a named reader's slot, logs in and signs with RSA PKCS#1 v1.5 over
SHA-256. A signature is handed back only after it verified against the key's public half (read
from the token), so that a card that leaves or a link that breaks mid-signature ends in
SignError and never in a wrong signature. Run as a program:

    signer.py [--module PATH] [--reader NAME] [--key LABEL] FILE   (PIN from $PIN)
"""

import argparse
import hashlib
import os
import sys

import PyKCS11

MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"
# DigestInfo of SHA-256 (PKCS#1 v1.5, RFC 8017 section 9.2).
SHA256_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


class SignError(Exception):
    """No signature: the token is gone, refused, or gave one that does not verify."""


def _load(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    return lib


_libs = {}


def library(module=MODULE):
    """The module loaded once per process (C_Initialize once, as PKCS#11 wants)."""
    if module not in _libs:
        _libs[module] = _load(module)
    return _libs[module]


def verify(modulus, exponent, data, signature):
    """RSA PKCS#1 v1.5 SHA-256 verification with integers alone."""
    size = (modulus.bit_length() + 7) // 8
    if len(signature) != size:
        return False
    s = int.from_bytes(signature, "big")
    if s >= modulus:
        return False
    em = pow(s, exponent, modulus).to_bytes(size, "big")
    t = SHA256_INFO + hashlib.sha256(data).digest()
    return em == b"\x00\x01" + b"\xff" * (size - len(t) - 3) + b"\x00" + t


class Signer:
    def __init__(self, pin, reader=None, key=None, module=MODULE, before_sign=None):
        self.lib = library(module)
        self.pin = pin
        self.reader = reader
        self.key = key
        # Called once everything is ready, right before the card signs (progress, tests).
        self.before_sign = before_sign

    def slot(self):
        """The slot of the token in the reader (its description starts with the reader's
        name), or the first with a token."""
        for attempt in range(5):
            try:
                slots = self.lib.getSlotList(tokenPresent=True)
                break
            except PyKCS11.PyKCS11Error as e:
                # A token came or went between the module's count and its list: ask again.
                if e.value != PyKCS11.CKR_BUFFER_TOO_SMALL or attempt == 4:
                    raise SignError(f"no slot list: {e}") from None
        for slot in slots:
            try:
                description = self.lib.getSlotInfo(slot).slotDescription.strip()
            except PyKCS11.PyKCS11Error:
                continue
            if self.reader is None or description.startswith(self.reader):
                return slot
        raise SignError(f"no token in {self.reader or 'any reader'}")

    def sign(self, data):
        """The signature of `data`, verified; SignError otherwise."""
        try:
            session = self.lib.openSession(self.slot(), PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        except PyKCS11.PyKCS11Error as e:
            raise SignError(f"no session: {e}") from None
        try:
            session.login(self.pin)
            template = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]
            if self.key:
                template.append((PyKCS11.CKA_LABEL, self.key))
            keys = session.findObjects(template)
            if not keys:
                raise SignError(f"no private key {self.key or ''} on the token")
            key = keys[0]
            key_id = session.getAttributeValue(key, [PyKCS11.CKA_ID])[0]
            publics = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_ID, key_id)])
            if not publics:
                raise SignError("no public key beside the private key")
            modulus, exponent = session.getAttributeValue(publics[0], [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT])
            if self.before_sign:
                self.before_sign()
            signature = bytes(session.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
        except PyKCS11.PyKCS11Error as e:
            raise SignError(f"signing failed: {e}") from None
        finally:
            try:
                session.closeSession()
            except PyKCS11.PyKCS11Error:
                pass  # the token went with the session
        if not verify(int.from_bytes(bytes(modulus), "big"), int.from_bytes(bytes(exponent), "big"), data, signature):
            raise SignError("the token answered a signature that does not verify")
        return signature


def main(argv):
    parser = argparse.ArgumentParser(description="Signs a file with a smart card's key.")
    parser.add_argument("--module", default=MODULE)
    parser.add_argument("--reader")
    parser.add_argument("--key")
    parser.add_argument("file")
    args = parser.parse_args(argv[1:])
    with open(args.file, "rb") as f:
        data = f.read()
    try:
        signature = Signer(os.environ.get("PIN", ""), args.reader, args.key, args.module).sign(data)
    except SignError as e:
        print(f"signer: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(signature.hex() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
