#!/usr/bin/python3
"""PC/SC clients through pcscd, the handler and the driver, against two virtual readers.

Run inside scripts/private-pcscd (it exports SLOTRW_READER_DIR): `pyscard_e2e.py clients` with
--readers 2, `pyscard_e2e.py faults` and `pyscard_e2e.py attack` with one reader. Each check prints one line; the last line
is "N passed, N failed".
"""
import os
import subprocess
import sys
import time
import traceback

from smartcard.scard import (
    SCARD_E_NO_SMARTCARD, SCARD_LEAVE_CARD, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0,
    SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCARD_STATE_EMPTY,
    SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE, SCardConnect, SCardDisconnect,
    SCardEstablishContext, SCardGetAttrib, SCardGetErrorMessage, SCardGetStatusChange,
    SCardListReaders, SCardReleaseContext, SCardTransmit, SCARD_RESET_CARD, SCARD_UNPOWER_CARD,
    SCARD_ATTR_MAXINPUT, SCARD_E_NOT_TRANSACTED, SCARD_E_UNSUPPORTED_FEATURE, SCARD_CTL_CODE, SCardControl, SCardSetAttrib, SCardStatus)

SIM = os.environ.get("SLOTRW_SIM_TOOL", os.path.join(os.path.dirname(__file__), "../../../build/tools/slotrw-sim/slotrw-sim"))
DIR = os.environ["SLOTRW_READER_DIR"]
VENDOR_FIRMWARE = 0x701F0
results = []


def sim(reader, *args):
    sock = os.path.join(DIR, "reader%d" % reader, "control.sock")
    subprocess.run([SIM, "--socket", sock] + list(args), check=True, stdout=subprocess.DEVNULL)


GROUP = sys.argv[1] if len(sys.argv) > 1 else "all"


def check(name, group="clients"):
    def wrap(fn):
        if GROUP not in ("all", group):
            return fn
        try:
            fn()
            results.append(True)
            print("PASS", name, flush=True)
        except Exception:  # every failure is one line and the run goes on
            results.append(False)
            print("FAIL", name, flush=True)
            traceback.print_exc()
        return fn
    return wrap


def ok(rv, what):
    if rv != SCARD_S_SUCCESS:
        raise AssertionError("%s: %s (0x%08X)" % (what, SCardGetErrorMessage(rv), rv & 0xFFFFFFFF))


rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
ok(rv, "SCardEstablishContext")
rv, readers = SCardListReaders(ctx, [])
ok(rv, "SCardListReaders")


def connect(reader, protocols):
    rv, card, proto = SCardConnect(ctx, readers[reader], SCARD_SHARE_SHARED, protocols)
    ok(rv, "SCardConnect")
    return card, proto


def transmit(card, proto, apdu):
    rv, resp = SCardTransmit(card, SCARD_PCI_T1 if proto == SCARD_PROTOCOL_T1 else SCARD_PCI_T0, apdu)
    ok(rv, "SCardTransmit %s" % bytes(apdu[:5]).hex())
    return resp


def wait_state(reader, want, seconds):
    """Waits until the reader's state has `want`; returns the seconds it took."""
    start = time.monotonic()
    states = [(readers[reader], SCARD_STATE_UNAWARE)]
    while True:
        left = seconds - (time.monotonic() - start)
        if left <= 0:
            raise AssertionError("reader %d did not reach state 0x%X within %gs" % (reader, want, seconds))
        rv, states = SCardGetStatusChange(ctx, int(left * 1000), states)
        if rv == SCARD_S_SUCCESS and states[0][1] & want:
            return time.monotonic() - start
        states = [(s[0], s[1]) for s in states]


def swap_card(reader, kind):
    """Takes the card out and puts one of `kind` in, as a person would, waiting for each."""
    sim(reader, "remove")
    wait_state(reader, SCARD_STATE_EMPTY, 5)
    sim(reader, "insert", "--card", kind)
    wait_state(reader, SCARD_STATE_PRESENT, 5)


SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
SELECT_LARGE = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x02]


wait_state(0, SCARD_STATE_PRESENT, 10)


@check("readers listed")
def _():
    assert len(readers) == (1 if GROUP == "faults" else 2), readers
    assert readers[0].startswith("Vornake/Celdra RW-300 virtual 0"), readers


@check("card insertion and removal seen within 2 s")
def _():
    sim(0, "remove")
    wait_state(0, SCARD_STATE_EMPTY, 5)
    sim(0, "insert", "--card", "t0")
    took = wait_state(0, SCARD_STATE_PRESENT, 5)
    assert took <= 2.0, "insertion took %.2fs" % took
    sim(0, "remove")
    took = wait_state(0, SCARD_STATE_EMPTY, 5)
    assert took <= 2.0, "removal took %.2fs" % took
    sim(0, "insert", "--card", "t0")
    wait_state(0, SCARD_STATE_PRESENT, 5)


@check("T=0: select, 256-byte read, 255-byte update, GET RESPONSE chain, vendor attribute")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    assert proto == SCARD_PROTOCOL_T0
    assert transmit(card, proto, SELECT_MF) == [0x90, 0x00]
    assert transmit(card, proto, SELECT_LARGE) == [0x90, 0x00]
    data = list(range(255))
    assert transmit(card, proto, [0x00, 0xD6, 0x00, 0x00, 0xFF] + data) == [0x90, 0x00]
    resp = transmit(card, proto, [0x00, 0xB0, 0x00, 0x00, 0x00])
    assert len(resp) == 258 and resp[:255] == data and resp[-2:] == [0x90, 0x00], len(resp)
    # Case 4 over T=0: the card answers 61xx and the data come with GET RESPONSE.
    resp = transmit(card, proto, [0x80, 0xEC, 0x00, 0x00, 0x03, 1, 2, 3, 0x00])
    assert resp[0] == 0x61, resp
    resp = transmit(card, proto, [0x00, 0xC0, 0x00, 0x00, resp[1]])
    assert resp == [1, 2, 3, 0x90, 0x00], resp
    rv, attr = SCardGetAttrib(card, VENDOR_FIRMWARE)
    ok(rv, "SCardGetAttrib(0x701F0)")
    assert len(attr) == 4, attr
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


@check("T=1: 255-byte command, 256-byte answer chained on the link")
def _():
    swap_card(0, "t1")
    card, proto = connect(0, SCARD_PROTOCOL_T1)
    assert proto == SCARD_PROTOCOL_T1
    data = [(7 * i) & 0xFF for i in range(255)]
    resp = transmit(card, proto, [0x80, 0xEC, 0x00, 0x00, 0xFF] + data + [0x00])
    assert resp == data + [0x90, 0x00], len(resp)
    resp = transmit(card, proto, [0x80, 0xEC, 0x00, 0x00, 0x00])
    assert len(resp) == 258 and resp[-2:] == [0x90, 0x00], len(resp)
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


def connect_and_select(reader, seconds):
    """Connects and selects the MF until it works; disconnecting leaves the card as it is, so
    only pcscd itself can have powered it again."""
    deadline = time.monotonic() + seconds
    while True:
        rv, card, proto = SCardConnect(ctx, readers[reader], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
        if rv == SCARD_S_SUCCESS:
            rv, resp = SCardTransmit(card, SCARD_PCI_T0, SELECT_MF)
            if rv == SCARD_S_SUCCESS and resp == [0x90, 0x00]:
                return card
            SCardDisconnect(card, SCARD_LEAVE_CARD)
        assert time.monotonic() < deadline, "no working card: %s" % SCardGetErrorMessage(rv)
        time.sleep(0.3)


@check("card pulled mid-transmit: clean error, then a working reader", "faults")
def _():
    swap_card(0, "t0")
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    sim(0, "fault", "pull-card")
    rv, _ = SCardTransmit(card, SCARD_PCI_T0, SELECT_MF)
    assert rv == SCARD_E_NO_SMARTCARD, "transmit with the card pulled: %s" % SCardGetErrorMessage(rv)
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    wait_state(0, SCARD_STATE_EMPTY, 5)
    # Put back at once, as pcscd already shows the reader empty: the driver's poll may not have
    # seen the card go, and pcscd must still power the card that is there now.
    sim(0, "insert", "--card", "t0")
    wait_state(0, SCARD_STATE_PRESENT, 5)
    card = connect_and_select(0, 5)
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


@check("card pulled mid-transmit and left out: the reader shows no card", "faults")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    sim(0, "fault", "pull-card")
    rv, _ = SCardTransmit(card, SCARD_PCI_T0, SELECT_MF)
    assert rv == SCARD_E_NO_SMARTCARD, "transmit with the card pulled: %s" % SCardGetErrorMessage(rv)
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    # Until the driver's poll has seen the empty slot and pcscd shows it (the case above covers
    # a card put back before that); a bound, not a fixed pause, so a busy machine cannot fail it.
    wait_state(0, SCARD_STATE_EMPTY, 10)
    rv, card, proto = SCardConnect(ctx, readers[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
    assert rv == SCARD_E_NO_SMARTCARD, "connect to an empty reader: %s" % SCardGetErrorMessage(rv)
    sim(0, "insert", "--card", "t0")
    wait_state(0, SCARD_STATE_PRESENT, 5)
    card = connect_and_select(0, 5)
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


@check("unplugged reader: clean error, working again once replugged", "faults")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    sim(0, "unplug")
    rv, _ = SCardTransmit(card, SCARD_PCI_T0, SELECT_MF)
    assert rv != SCARD_S_SUCCESS, "transmit succeeded on an unplugged reader"
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    sim(0, "replug")
    # The replugged reader restarts with the card unpowered: pcscd hears of it as a card that
    # went and came, and powers it again without any client asking for it.
    card = connect_and_select(0, 10)
    SCardDisconnect(card, SCARD_UNPOWER_CARD)


@check("two readers at once")
def _():
    swap_card(0, "t0")
    sim(1, "insert", "--card", "t1")
    wait_state(1, SCARD_STATE_PRESENT, 5)
    a, pa = connect(0, SCARD_PROTOCOL_T0)
    b, pb = connect(1, SCARD_PROTOCOL_T1)
    for i in range(20):
        assert transmit(a, pa, SELECT_MF) == [0x90, 0x00]
        assert transmit(b, pb, [0x80, 0xEC, 0x00, 0x00, 0x01, i, 0x00]) == [i, 0x90, 0x00]
    SCardDisconnect(a, SCARD_UNPOWER_CARD)
    SCardDisconnect(b, SCARD_UNPOWER_CARD)


@check("1000 APDUs without a failure")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    for i in range(1000):
        resp = transmit(card, proto, [0x00, 0x84, 0x00, 0x00, 0x08])
        assert len(resp) == 10 and resp[-2:] == [0x90, 0x00], (i, resp)
    SCardDisconnect(card, SCARD_RESET_CARD)


IOCTL_SMARTCARD_POWER, IOCTL_SMARTCARD_TRANSMIT, IOCTL_SMARTCARD_SET_PROTOCOL = 0x310004, 0x310014, 0x310030
POWER_DOWN, WARM_RESET = 0, 2
# SCardStatus's state bit (pcsc-lite) for a powered card.
STATE_POWERED = 0x0010
# PC/SC part 10: the properties feature and two of its tags.
FEATURE_GET_TLV_PROPERTIES, PROPERTY_FIRMWARE_ID, PROPERTY_MAX_APDU_DATA_SIZE = 0x12, 8, 10
VERIFY_PIN = [0x00, 0x20, 0x00, 0x01, 0x04] + list(b"1234")
PIN_STATE = [0x00, 0x20, 0x00, 0x01]


def word(value):
    return list(value.to_bytes(4, "little"))


@check("a second client cannot power, reset or re-protocol the card behind pcscd's back", "attack")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    assert transmit(card, proto, SELECT_MF) == [0x90, 0x00]
    assert transmit(card, proto, VERIFY_PIN) == [0x90, 0x00]
    rv, attacker_ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    ok(rv, "SCardEstablishContext (attacker)")
    rv, attacker, _ = SCardConnect(attacker_ctx, readers[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
    ok(rv, "SCardConnect (attacker)")
    header = word(SCARD_PROTOCOL_T0) + word(8)
    attacks = [
        ("power down", IOCTL_SMARTCARD_POWER, word(POWER_DOWN)),
        ("warm reset", IOCTL_SMARTCARD_POWER, word(WARM_RESET)),
        ("set protocol T=1", IOCTL_SMARTCARD_SET_PROTOCOL, word(SCARD_PROTOCOL_T1)),
        ("transmit", IOCTL_SMARTCARD_TRANSMIT, header + PIN_STATE),
    ]
    for _round in range(3):
        for name, code, data in attacks:
            rv, _ = SCardControl(attacker, code, data)
            assert rv == SCARD_E_UNSUPPORTED_FEATURE, "%s through SCardControl: %s" % (name, SCardGetErrorMessage(rv))
    # The victim's session is as it was: same card, same protocol, PIN still verified, no reset.
    assert transmit(card, proto, PIN_STATE) == [0x90, 0x00], "the victim's verified PIN was lost"
    rv, _, state, protocol, _ = SCardStatus(card)
    ok(rv, "SCardStatus (victim)")
    assert protocol == SCARD_PROTOCOL_T0, protocol
    assert state & STATE_POWERED, "victim's card state 0x%X" % state
    # A new client works too.
    rv, third, _ = SCardConnect(attacker_ctx, readers[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0)
    ok(rv, "SCardConnect (third)")
    assert transmit(third, SCARD_PROTOCOL_T0, SELECT_MF) == [0x90, 0x00]
    SCardDisconnect(third, SCARD_LEAVE_CARD)
    SCardDisconnect(attacker, SCARD_LEAVE_CARD)
    SCardReleaseContext(attacker_ctx)
    SCardDisconnect(card, SCARD_RESET_CARD)
    # Twelve refusals, one line at pcscd's level.
    with open(os.path.join(DIR, "pcscd.log"), errors="replace") as log:
        refusals = [line for line in log if "belongs to pcscd" in line]
    assert len(refusals) == 1, refusals


@check("an APDU longer than the reader takes is refused before the reader; MAXINPUT answers", "attack")
def _():
    card, proto = connect(0, SCARD_PROTOCOL_T0)
    # pcscd turns every failed transmit into "transaction failed"; the log says why.
    rv, _ = SCardTransmit(card, SCARD_PCI_T0, [0x00, 0xD6, 0x00, 0x00, 0xFF] + [0] * 256 + [0x00])
    assert rv == SCARD_E_NOT_TRANSACTED, "262-byte APDU: %s (0x%08X)" % (SCardGetErrorMessage(rv), rv & 0xFFFFFFFF)
    with open(os.path.join(DIR, "pcscd.log"), errors="replace") as log:
        assert "refused an APDU of 262 bytes (4 to 261)" in log.read()
    assert transmit(card, proto, SELECT_MF) == [0x90, 0x00], "the reader works on"
    rv, attr = SCardGetAttrib(card, SCARD_ATTR_MAXINPUT)
    ok(rv, "SCardGetAttrib(MAXINPUT)")
    assert int.from_bytes(bytes(attr), "little") == 261, attr
    rv = SCardSetAttrib(card, 0x7FFF7FFF, [1])
    assert rv == SCARD_E_UNSUPPORTED_FEATURE, "SCardSetAttrib on a foreign tag: %s" % SCardGetErrorMessage(rv)
    # The feature request names the properties' control code; they carry the firmware and
    # "short APDUs only".
    rv, features = SCardControl(card, SCARD_CTL_CODE(3400), [])
    ok(rv, "SCardControl(CM_IOCTL_GET_FEATURE_REQUEST)")
    assert len(features) == 6 and features[0] == FEATURE_GET_TLV_PROPERTIES and features[1] == 4, features
    rv, props = SCardControl(card, int.from_bytes(bytes(features[2:6]), "big"), [])
    ok(rv, "SCardControl(FEATURE_GET_TLV_PROPERTIES)")
    found, i = {}, 0
    while i + 2 <= len(props):
        found[props[i]] = bytes(props[i + 2:i + 2 + props[i + 1]])
        i += 2 + props[i + 1]
    assert found.get(PROPERTY_MAX_APDU_DATA_SIZE) == bytes(4), found
    assert found.get(PROPERTY_FIRMWARE_ID, b"").startswith(b"slotrw "), found
    SCardDisconnect(card, SCARD_LEAVE_CARD)


SCardReleaseContext(ctx)
passed = results.count(True)
print("%d passed, %d failed" % (passed, len(results) - passed))
sys.exit(0 if passed == len(results) else 1)
