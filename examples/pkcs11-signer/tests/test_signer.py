"""Signer over OpenSC's PKCS#11 module and the emulated CAC card in a virtual reader."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

from signer import MODULE, Signer, SignError, verify

PIN = "77777777"
DATA = b"the text to sign\n"

if not os.path.exists(MODULE):
    pytest.skip(f"OpenSC's module is not at {MODULE} (package opensc-pkcs11)", allow_module_level=True)


@pytest.fixture(scope="session")
def cac_db():
    # The reader opens the database as pcscd's user; as root only from a folder no one else can
    # write, all the way up: under the home folder rather than /tmp.
    parent = pathlib.Path.home() / ".cache"
    parent.mkdir(mode=0o700, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="slotrw-example-cac-", dir=parent)
    db = os.path.join(folder, "db")
    subprocess.run(["slotrw-make-cac-db", "--password", PIN, db], check=True, capture_output=True)
    yield db
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=["t0", "t1"])
def cac(request, slotrw_reader, cac_db):
    slotrw_reader.insert("cac", nss_db=cac_db, protocol=request.param)
    return slotrw_reader


def sign_when_ready(signer, attempts=50):
    """The first signature, once pcscd and OpenSC have seen the card."""
    for _ in range(attempts):
        try:
            return signer.sign(DATA)
        except SignError as e:
            if "no token" not in str(e):
                raise
            time.sleep(0.1)
    raise AssertionError("OpenSC never saw the card")


def test_signs_and_the_signature_verifies(cac):
    signature = sign_when_ready(Signer(PIN, cac.name))
    assert len(signature) == 256


def test_card_pulled_mid_signature_is_a_clean_error_and_signing_works_after_reinsertion(cac, cac_db):
    sign_when_ready(Signer(PIN, cac.name))
    protocol = cac.status()["protocol"]
    # The card leaves halfway through the signature's own command.
    pulled = Signer(PIN, cac.name, before_sign=lambda: cac.fault("pull-card"))
    with pytest.raises(SignError):
        pulled.sign(DATA)
    assert not cac.status()["present"]
    cac.insert("cac", nss_db=cac_db, protocol="t1" if protocol == "T=1" else "t0")
    assert len(sign_when_ready(Signer(PIN, cac.name))) == 256


def test_a_block_with_a_bad_lrc_during_the_signature_is_asked_for_again(cac):
    sign_when_ready(Signer(PIN, cac.name))
    cac.wire(clear=True)
    Signer(PIN, cac.name).sign(DATA)
    clean = cac.wire(clear=True)["blocks"]
    # Signer hands back only a signature that verified.
    assert len(Signer(PIN, cac.name, before_sign=lambda: cac.fault("lrc")).sign(DATA)) == 256
    # The damaged block was asked for again: more blocks than a clean signature.
    assert cac.wire()["blocks"] > clean


def test_a_byte_with_a_parity_error_during_the_signature_does_not_make_a_wrong_signature(cac):
    sign_when_ready(Signer(PIN, cac.name))
    cac.clear_trace()
    assert len(Signer(PIN, cac.name, before_sign=lambda: cac.fault("parity", 2)).sign(DATA)) == 256
    # The damaged byte was on the wire during the signature.
    assert any(parity_error for _, _, _, parity_error in cac.trace_bytes())


def test_wrong_pin_is_refused_cleanly(cac):
    sign_when_ready(Signer(PIN, cac.name))
    with pytest.raises(SignError):
        Signer("12345678", cac.name).sign(DATA)


def test_verify_takes_only_the_right_signature_of_the_right_data(tmp_path):
    # The check that keeps a wrong signature from the caller, against OpenSSL's signature.
    key = tmp_path / "key.pem"
    subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
    (tmp_path / "data").write_bytes(DATA)
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, tmp_path / "data"],
                               check=True, capture_output=True).stdout
    modulus = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout.strip().split("=")[1]
    n, e = int(modulus, 16), 65537
    assert verify(n, e, DATA, signature)
    flipped = bytes([signature[0] ^ 1]) + signature[1:]
    for data, sig in [(DATA + b"x", signature), (DATA, flipped), (DATA, signature[:-1]), (DATA, b"\xff" * 256)]:
        assert not verify(n, e, data, sig)
