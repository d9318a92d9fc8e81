#!/usr/bin/env python3
"""A PC/SC session that outlives the card going, the reader going and the machine sleeping.

CardSession keeps one card connection in a named reader. Its transactions (a SELECT and what
follows, under an exclusive PC/SC transaction) are redone whole after the card was reset, and
fail with CardGone when the card or the reader is gone; wait_for_card() then takes the session
up again with the card that comes back. Run as a program, it reads a file of the card once a
second and keeps going through all of that:

    card_session.py READER-NAME
"""

import sys
import time

from smartcard import scard

# The errors after which the card is still there but its state is lost: reconnect and redo.
RESET = {scard.SCARD_W_RESET_CARD, scard.SCARD_W_UNPOWERED_CARD}
# A failed exchange: the card may have lost its power behind pcscd's back (a reader unplugged
# and plugged again before pcscd looked): reset it and redo; if that fails too, it is gone.
BROKEN = {scard.SCARD_E_NOT_TRANSACTED}
# pcscd saw the card leave, or lose its power and come back (the machine slept): a new
# connection is made and the transaction redone when the card there now is the same one.
REMOVED = {scard.SCARD_W_REMOVED_CARD}
# The errors that mean the card (or the reader) is not there now.
GONE = {
    scard.SCARD_E_NO_SMARTCARD,
    scard.SCARD_E_READER_UNAVAILABLE,
    scard.SCARD_E_UNKNOWN_READER,
    scard.SCARD_E_NO_READERS_AVAILABLE,
    scard.SCARD_W_UNRESPONSIVE_CARD,
    scard.SCARD_E_INVALID_HANDLE,
    scard.SCARD_E_NO_SERVICE,
    scard.SCARD_E_SERVICE_STOPPED,
}


class CardGone(Exception):
    """The card or its reader went away; wait_for_card() takes the session up again."""


class CardSession:
    def __init__(self, reader, attempts=3):
        self.reader = reader
        self.attempts = attempts
        self.context = None
        self.card = None
        self.protocol = None
        self.reconnects = 0
        self.atr = None

    def _check(self, rv, what):
        if rv == scard.SCARD_S_SUCCESS:
            return
        if rv in GONE:
            self._drop()
            raise CardGone(f"{what}: {scard.SCardGetErrorMessage(rv)}")
        if rv in RESET:
            raise _Reset()
        if rv in BROKEN:
            raise _Broken(f"{what}: {scard.SCardGetErrorMessage(rv)}")
        if rv in REMOVED:
            raise _Removed(f"{what}: {scard.SCardGetErrorMessage(rv)}")
        raise RuntimeError(f"{what}: {scard.SCardGetErrorMessage(rv)} (0x{rv & 0xFFFFFFFF:08X})")

    def _drop(self):
        if self.card is not None:
            scard.SCardDisconnect(self.card, scard.SCARD_LEAVE_CARD)
        self.card = None

    def open(self):
        if self.context is None:
            rv, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
            if rv != scard.SCARD_S_SUCCESS:
                self.context = None
                raise CardGone(f"no PC/SC service: {scard.SCardGetErrorMessage(rv)}")
        if self.card is None:
            rv, self.card, self.protocol = scard.SCardConnect(
                self.context, self.reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1
            )
            if rv != scard.SCARD_S_SUCCESS:
                self.card = None
                if rv in (scard.SCARD_E_NO_SERVICE, scard.SCARD_E_SERVICE_STOPPED, scard.SCARD_E_INVALID_HANDLE):
                    self.close()
                raise CardGone(f"connect: {scard.SCardGetErrorMessage(rv)}")
            rv, _, _, _, self.atr = scard.SCardStatus(self.card)
            self._check(rv, "status")
        return self

    def close(self):
        self._drop()
        if self.context is not None:
            scard.SCardReleaseContext(self.context)
        self.context = None

    def __enter__(self):
        # The card may come later: connected on the first transaction or wait_for_card().
        return self

    def __exit__(self, *exc):
        self.close()

    def _reconnect(self, disposition=scard.SCARD_LEAVE_CARD):
        rv, self.protocol = scard.SCardReconnect(
            self.card, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1, disposition
        )
        self.reconnects += 1
        if rv in RESET or rv in BROKEN:
            self._drop()
            raise CardGone(f"reconnect: {scard.SCardGetErrorMessage(rv)}")
        self._check(rv, "reconnect")
        # pcscd may report a card swapped while the machine slept as a reset only.
        rv, _, _, _, atr = scard.SCardStatus(self.card)
        self._check(rv, "status")
        if atr != self.atr:
            self._drop()
            raise CardGone("the card was reset; another card is there now")

    def wait_for_card(self, timeout=10.0):
        """Waits until a card is in the reader and connects to it; CardGone after `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.card is not None:
                    self._drop()
                return self.open()
            except CardGone:
                if self.context is not None:
                    state = [(self.reader, scard.SCARD_STATE_UNAWARE)]
                    scard.SCardGetStatusChange(self.context, 200, state)
                else:
                    time.sleep(0.2)
                if time.monotonic() > deadline:
                    raise

    def transaction(self, apdus):
        """Sends the APDUs in turn under one exclusive transaction; their (data, sw) answers.
        Redone whole when the card was reset in the middle (its selections are lost then)."""
        self.open()
        for attempt in range(self.attempts):
            try:
                self._check(scard.SCardBeginTransaction(self.card), "begin transaction")
                try:
                    answers = []
                    for apdu in apdus:
                        rv, response = scard.SCardTransmit(self.card, self.protocol, list(apdu))
                        self._check(rv, "transmit")
                        answers.append((bytes(response[:-2]), (response[-2] << 8) | response[-1]))
                    return answers
                finally:
                    if self.card is not None:
                        scard.SCardEndTransaction(self.card, scard.SCARD_LEAVE_CARD)
            except _Reset:
                self._reconnect()
            except _Broken as e:
                if attempt + 1 == self.attempts:
                    self._drop()
                    raise CardGone(str(e)) from None
                self._reconnect(scard.SCARD_RESET_CARD)
            except _Removed as e:
                atr = self.atr
                self._drop()
                if attempt + 1 == self.attempts:
                    raise CardGone(str(e)) from None
                self.open()
                self.reconnects += 1
                if self.atr != atr:
                    raise CardGone(f"{e}; another card is there now") from None
        raise RuntimeError(f"the card was reset {self.attempts} times in one transaction")

    def read_file(self, fid, length):
        """SELECT by file identifier, then READ BINARY of `length` bytes from offset 0."""
        select = [0x00, 0xA4, 0x00, 0x0C, 0x02, fid >> 8, fid & 0xFF]
        (_, sw), (data, sw2) = self.transaction([select, [0x00, 0xB0, 0x00, 0x00, length]])
        if sw != 0x9000 or sw2 != 0x9000:
            raise RuntimeError(f"reading {fid:04X}: SW {sw:04X} {sw2:04X}")
        return data

    def write_file(self, fid, data):
        select = [0x00, 0xA4, 0x00, 0x0C, 0x02, fid >> 8, fid & 0xFF]
        (_, sw), (_, sw2) = self.transaction([select, [0x00, 0xD6, 0x00, 0x00, len(data)] + list(data)])
        if sw != 0x9000 or sw2 != 0x9000:
            raise RuntimeError(f"writing {fid:04X}: SW {sw:04X} {sw2:04X}")


class _Reset(Exception):
    pass


class _Broken(Exception):
    pass


class _Removed(Exception):
    pass


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    session = CardSession(argv[1])
    while True:
        try:
            print(session.read_file(0x0001, 16).hex(" "), flush=True)
            time.sleep(1)
        except CardGone as e:
            print(f"card gone ({e}); waiting", flush=True)
            try:
                session.wait_for_card(timeout=3600)
            except CardGone:
                pass
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
