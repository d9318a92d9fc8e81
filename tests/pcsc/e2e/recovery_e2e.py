#!/usr/bin/python3
"""A client's recovery after each thing that takes its card away, through a private pcscd.

Run inside scripts/private-pcscd --card t0: `recovery_e2e.py [--cycles N]` (default 20). One
client thread transmits echo APDUs of mixed lengths in a tight loop and checks every answer; after
an error it disconnects and connects again at once. Each cycle puts the reader through three
steps: unplugged and replugged with the card left in (the card comes back unpowered), the system
asleep and awake (the card powered down behind pcscd), and a card swap to the other protocol, so
that T=0 and T=1 cards take turns. After each step the client must have a right answer within
2 s of the step's end (after a T=1 card was cut off mid-exchange: 2 s more than the T=1 protocol
takes to give up on it), and no answer may ever be wrong. Prints each step's recovery time and a
summary; SLOTRW_SOAK_SEED repeats the choices.
"""
import bisect
import os
import random
import statistics
import subprocess
import sys
import threading
import time

from smartcard.scard import (
    SCARD_LEAVE_CARD, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
    SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect, SCardDisconnect,
    SCardEstablishContext, SCardGetErrorMessage, SCardListReaders, SCardReleaseContext,
    SCardTransmit)

CYCLES = int(sys.argv[2]) if len(sys.argv) == 3 and sys.argv[1] == "--cycles" else 20
BOUND = 2.0  # seconds from a step's end to the client's next right answer
# A T=1 card that stops answering in the middle of an exchange (taken out, or unpowered by a
# replug) is given up only after its block waiting time and the retries of the T=1 protocol,
# about 11 s for the test card, then the driver's poll has its turn (1 s); the client's next answer
# cannot come before that.
T1_SILENCE = 13.0
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.environ.get("SLOTRW_SIM_TOOL", os.path.join(HERE, "../../../build/tools/slotrw-sim/slotrw-sim"))
SOCKET = os.environ["SLOTRW_SIM_SOCKET"]
SEED = int(os.environ.get("SLOTRW_SOAK_SEED", str(int(time.time()))))
VERBOSE = bool(os.environ.get("SLOTRW_SOAK_VERBOSE"))


def sim(*args):
    subprocess.run([SIM, "--socket", SOCKET] + list(args), check=True, stdout=subprocess.DEVNULL, timeout=30)


def echo(rng, t1):
    """An echo APDU and the answer it must get (the card application's echo)."""
    if rng.random() < 0.5:
        le = rng.randint(1, 256)
        return [0x80, 0xEC, 0x00, 0x00, le & 0xFF], [i & 0xFF for i in range(le)] + [0x90, 0x00]
    data = [rng.randrange(256) for _ in range(rng.randint(1, 255))]
    apdu = [0x80, 0xEC, 0x00, 0x00, len(data)] + data + ([0x00] if t1 else [])
    return apdu, data + [0x90, 0x00]


class Client:
    """The client thread. `right` holds (start, end) of every right answer, in order."""

    def __init__(self, reader):
        self.reader = reader
        self.lock = threading.Condition()
        self.right = []
        self.wrong = []
        self.errors = {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def first_right_after(self, since, bound):
        """End time of the first right answer whose transmit started at or after `since`."""
        deadline = time.monotonic() + bound
        with self.lock:
            while True:
                i = bisect.bisect_left(self.right, (since, 0.0))
                if i < len(self.right):
                    return self.right[i][1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.lock.wait(left)

    def run(self):
        rng = random.Random(SEED)
        rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
        card, proto = None, None
        while not self.stop.is_set():
            if card is None:
                rv, card, proto = SCardConnect(ctx, self.reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
                if rv != SCARD_S_SUCCESS:
                    card = None
                    self.count_error(rv)
                    time.sleep(0.01)
                    continue
            t1 = proto == SCARD_PROTOCOL_T1
            pci = SCARD_PCI_T1 if t1 else SCARD_PCI_T0
            apdu, want = echo(rng, t1)
            start = time.monotonic()
            rv, resp = SCardTransmit(card, pci, apdu)
            if rv == SCARD_S_SUCCESS and not t1 and len(resp) == 2 and resp[0] == 0x61:
                rv, resp = SCardTransmit(card, pci, [0x00, 0xC0, 0x00, 0x00, resp[1]])
            if rv != SCARD_S_SUCCESS:
                self.count_error(rv)
                SCardDisconnect(card, SCARD_LEAVE_CARD)
                card = None
                continue
            if list(resp) != want:
                print("WRONG answer: %s... -> %s" % (bytes(apdu[:5]).hex(), bytes(resp).hex()), flush=True)
                with self.lock:
                    self.wrong.append(bytes(apdu).hex())
                continue
            with self.lock:
                self.right.append((start, time.monotonic()))
                self.lock.notify_all()
        if card is not None:
            SCardDisconnect(card, SCARD_LEAVE_CARD)
        SCardReleaseContext(ctx)

    def count_error(self, rv):
        name = SCardGetErrorMessage(rv).strip() or hex(rv & 0xFFFFFFFF)
        with self.lock:
            self.errors[name] = self.errors.get(name, 0) + 1
        if VERBOSE:
            print("%.2f client: %s" % (time.monotonic(), name), flush=True)


def main():
    print("recovery: %d cycles, seed %d (SLOTRW_SOAK_SEED=%d repeats the choices)" % (CYCLES, SEED, SEED), flush=True)
    rng = random.Random(SEED)
    rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    rv, readers = SCardListReaders(ctx, [])
    SCardReleaseContext(ctx)
    client = Client(readers[0])
    client.thread.start()
    began = time.monotonic()
    failures = []
    recoveries = {step + kind: [] for step in ("replug", "wake", "swap") for kind in ("", "-t1")}
    card = "t0"  # private-pcscd --card t0
    try:
        if client.first_right_after(began, 10.0) is None:
            failures.append("no right answer before the first step")
        for cycle in range(CYCLES):
            for step in ("replug", "wake", "swap"):
                pause = rng.uniform(0.1, 0.5)
                before = card
                if step == "replug":
                    sim("unplug")
                    time.sleep(pause)
                    sim("replug")
                elif step == "wake":
                    try:
                        sim("sleep")
                        time.sleep(pause)
                    finally:
                        sim("wake")
                else:
                    card = "t1" if card == "t0" else "t0"
                    sim("remove")
                    time.sleep(pause)
                    sim("insert", "--card", card)
                end = time.monotonic()
                # Sleep powers the card down between two exchanges; the other steps may cut one.
                bound = BOUND + (T1_SILENCE if step != "wake" and before == "t1" else 0.0)
                # Waited for longer than the bound, so that a slow recovery is measured.
                good = client.first_right_after(end, 2 * bound)
                took = None if good is None else good - end
                label = "cycle %d %s (%s card%s)" % (cycle + 1, step, before, "" if card == before else ", then " + card)
                if took is None:
                    failures.append("%s: no right answer within %.0f s" % (label, 2 * bound))
                else:
                    recoveries[step if before == "t0" else step + "-t1"].append(took)
                    if took > bound:
                        failures.append("%s: first right answer after %.2f s (bound %.0f s)" % (label, took, bound))
                if VERBOSE or took is None or took > BOUND:
                    print("%s: %s" % (label, "no right answer" if took is None else "right answer after %.2f s" % took),
                          flush=True)
    except subprocess.SubprocessError as e:
        failures.append("a reader step failed: %s" % e)
        # Whatever the step, the system must not stay asleep for pcscd's orderly stop.
        subprocess.run([SIM, "--socket", SOCKET, "wake"], stdout=subprocess.DEVNULL, timeout=30)
    client.stop.set()
    client.thread.join(30)

    print("\nrecovery summary (seed %d, %.0f s)" % (SEED, time.monotonic() - began))
    for step, name in (("replug", "after a replug, card left in"), ("wake", "after wake"), ("swap", "after a card swap")):
        for kind in ("", "-t1"):
            times = recoveries[step + kind]
            if times:
                print("  recovery s %-36s median %.2f, max %.2f over %d" % (
                    name + (" (T=1)" if kind else " (T=0)"), statistics.median(times), max(times), len(times)))
    print("  right answers %d, wrong answers %d" % (len(client.right), len(client.wrong)))
    for name, n in sorted(client.errors.items()):
        print("  error %-40s %d" % (name, n))
    for failure in failures:
        print("FAIL %s" % failure)
    checks = [("every step recovered within %.0f s (a T=1 exchange cut short: %.0f s)" % (BOUND, BOUND + T1_SILENCE),
               not failures),
              ("no answer wrong", not client.wrong),
              ("the client thread ended", not client.thread.is_alive())]
    failed = 0
    for name, good in checks:
        print("%s %s" % ("PASS" if good else "FAIL", name))
        failed += not good
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


sys.exit(main())
