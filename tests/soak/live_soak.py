#!/usr/bin/python3
"""The live soak: PC/SC clients through pcscd, the handler and the driver, while readers are
unplugged and replugged, cards are swapped under them and the system sleeps and wakes.

Run inside scripts/private-pcscd --readers 2 (scripts/soak does): `live_soak.py MINUTES` runs for
that long, `live_soak.py --cycles N` until N card swaps, N unplug/replug cycles and N sleep/wake
cycles are done. One client thread per reader sends echo APDUs of mixed lengths and checks every
answer; on an error it reconnects, and the next right answer counts as a recovery. The summary
gives, for each kind of chaos step, the time from its end to the first right answer begun after it
on each reader it touched (the readers' clients pause 0.2 s after an error). A chaos thread
takes turns: a card swap, an unplug and replug, a system sleep and wake (asked on one reader's
socket, it puts every reader to sleep), alternating between the readers. pcscd's resident memory and open
descriptors are sampled after a warm-up and at the end; verifier findings are read from its log.
Ends with a summary table and "N passed, N failed" over the run's checks. SLOTRW_SOAK_VERBOSE=1
prints every client error and chaos step with its time.
"""
import os
import random
import subprocess
import sys
import threading
import time

from smartcard.scard import (
    SCARD_LEAVE_CARD, SCARD_PCI_T0, SCARD_PCI_T1, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
    SCARD_S_SUCCESS, SCARD_SCOPE_USER, SCARD_SHARE_SHARED, SCardConnect, SCardDisconnect,
    SCardEstablishContext, SCardGetErrorMessage, SCardListReaders, SCardReleaseContext,
    SCardTransmit)

CYCLES = int(sys.argv[2]) if len(sys.argv) == 3 and sys.argv[1] == "--cycles" else 0
MINUTES = 0.0 if CYCLES else float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.environ.get("SLOTRW_SIM_TOOL", os.path.join(HERE, "../../build/tools/slotrw-sim/slotrw-sim"))
DIR = os.environ["SLOTRW_READER_DIR"]
SEED = int(os.environ.get("SLOTRW_SOAK_SEED", str(int(time.time()))))
stop = threading.Event()
lock = threading.Lock()
counts = {"apdus": 0, "right": 0, "wrong": 0, "recoveries": 0, "swaps": 0, "unplugs": 0, "sleeps": 0}
errors = {}
chaos_failures = []
slowest = [0.0]  # the longest a sleep request took, in seconds
# Seconds from the end of a chaos step to the first right answer begun after it, by step; a step
# still waiting for one when the next step on its reader comes counts as overlapped.
recovery = {"swap": [], "unplug": [], "sleep": []}
overlapped = {"swap": 0, "unplug": 0, "sleep": 0}
pending = {}  # reader number -> (step, end time)


def note(key, n=1):
    with lock:
        counts[key] += n


def step_done(step, readers):
    now = time.monotonic()
    with lock:
        for r in readers:
            if r in pending:
                overlapped[pending[r][0]] += 1
            pending[r] = (step, now)


def answered_right(reader, began):
    with lock:
        waiting = pending.get(reader)
        if waiting is not None and began >= waiting[1]:
            recovery[waiting[0]].append(time.monotonic() - waiting[1])
            del pending[reader]


def sim(reader, *args):
    sock = os.path.join(DIR, "reader%d" % reader, "control.sock")
    subprocess.run([SIM, "--socket", sock] + list(args), check=True, stdout=subprocess.DEVNULL, timeout=30)


def echo(rng, t1):
    """An echo APDU and the answer it must get (the card application's echo)."""
    if rng.random() < 0.5:
        le = rng.randint(1, 256)
        return [0x80, 0xEC, 0x00, 0x00, le & 0xFF], [i & 0xFF for i in range(le)] + [0x90, 0x00]
    data = [rng.randrange(256) for _ in range(rng.randint(1, 255))]
    apdu = [0x80, 0xEC, 0x00, 0x00, len(data)] + data + ([0x00] if t1 else [])
    return apdu, data + [0x90, 0x00]


def client(index, reader):
    rng = random.Random(SEED * 10 + index)
    rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    card, proto, failing = None, None, False
    while not stop.is_set():
        if card is None:
            rv, card, proto = SCardConnect(ctx, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
            if rv != SCARD_S_SUCCESS:
                card = None
                time.sleep(0.2)
                continue
        t1 = proto == SCARD_PROTOCOL_T1
        pci = SCARD_PCI_T1 if t1 else SCARD_PCI_T0
        apdu, want = echo(rng, t1)
        began = time.monotonic()
        rv, resp = SCardTransmit(card, pci, apdu)
        if rv == SCARD_S_SUCCESS and not t1 and len(resp) == 2 and resp[0] == 0x61:
            rv, resp = SCardTransmit(card, pci, [0x00, 0xC0, 0x00, 0x00, resp[1]])
        note("apdus")
        if rv != SCARD_S_SUCCESS:
            with lock:
                name = SCardGetErrorMessage(rv).strip() or hex(rv & 0xFFFFFFFF)
                errors[name] = errors.get(name, 0) + 1
            if os.environ.get("SLOTRW_SOAK_VERBOSE"):
                print("%.1f %s: %s" % (time.monotonic(), reader[-8:], name), flush=True)
            failing = True
            SCardDisconnect(card, SCARD_LEAVE_CARD)
            card = None
            time.sleep(0.2)
            continue
        if list(resp) != want:
            note("wrong")
            print("WRONG answer on %s: %s -> %s" % (reader, bytes(apdu[:5]).hex(), bytes(resp).hex()), flush=True)
            continue
        note("right")
        answered_right(index, began)
        if failing:
            note("recoveries")
            failing = False
    if card is not None:
        SCardDisconnect(card, SCARD_LEAVE_CARD)
    SCardReleaseContext(ctx)


def cycles_done():
    with lock:
        return CYCLES and min(counts["swaps"], counts["unplugs"], counts["sleeps"]) >= CYCLES


def chaos():
    try:
        chaos_turns()
    except (subprocess.SubprocessError, OSError) as e:
        chaos_failures.append(str(e))
        print("chaos step failed: %s" % e, flush=True)


def chaos_turns():
    rng = random.Random(SEED)
    turn = 0
    # A counted run keeps the pauses shorter: its length is set by the cycles, not the clock.
    pause = (0.5, 1.5) if CYCLES else (1.0, 3.0)
    while not cycles_done() and not stop.wait(rng.uniform(*pause)):
        reader = (turn // 3) % 2
        if turn % 3 == 0:
            if os.environ.get("SLOTRW_SOAK_VERBOSE"):
                print("%.1f swap %d" % (time.monotonic(), reader), flush=True)
            sim(reader, "remove")
            time.sleep(rng.uniform(0.2, 1.5))
            sim(reader, "insert", "--card", rng.choice(["t0", "t1", "dual"]))
            step_done("swap", [reader])
            note("swaps")
        elif turn % 3 == 1:
            if os.environ.get("SLOTRW_SOAK_VERBOSE"):
                print("%.1f unplug %d" % (time.monotonic(), reader), flush=True)
            sim(reader, "unplug")
            time.sleep(rng.uniform(0.2, 1.5))
            sim(reader, "replug")
            step_done("unplug", [reader])
            note("unplugs")
        else:
            if os.environ.get("SLOTRW_SOAK_VERBOSE"):
                print("%.1f sleep via %d" % (time.monotonic(), reader), flush=True)
            try:
                began = time.monotonic()
                sim(reader, "sleep")
                with lock:
                    slowest[0] = max(slowest[0], time.monotonic() - began)
                time.sleep(rng.uniform(0.2, 1.5))
            finally:
                # Woken even after a failed sleep: a system left asleep holds every request back.
                sim(reader, "wake")
            step_done("sleep", [0, 1])
            note("sleeps")
        turn += 1


def pcscd_pid():
    conf = os.path.join(DIR, "conf")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if conf.encode() in f.read():
                    return int(pid)
        except OSError:
            pass
    return None


def sample(pid):
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


def main():
    length = "%d cycles of each" % CYCLES if CYCLES else "%.1f minutes" % MINUTES
    print("live soak: %s, seed %d (SLOTRW_SOAK_SEED=%d repeats the choices)" % (length, SEED, SEED), flush=True)
    start = time.monotonic()
    rv, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    rv, readers = SCardListReaders(ctx, [])
    SCardReleaseContext(ctx)
    sim(1, "insert", "--card", "t1")
    pid = pcscd_pid()
    threads = [threading.Thread(target=client, args=(i, r)) for i, r in enumerate(readers)]
    threads.append(threading.Thread(target=chaos))
    for t in threads:
        t.start()
    warm = 10.0 if CYCLES else min(20.0, MINUTES * 60 / 5)
    time.sleep(warm)
    before = sample(pid)
    if CYCLES:
        threads[-1].join()
    else:
        time.sleep(max(0.0, MINUTES * 60 - warm))
    stop.set()
    for t in threads:
        t.join(60)
    # Both readers back in working order, a card in each, before the last sample.
    sim(0, "wake")
    for r in range(2):
        sim(r, "replug")
    seconds = time.monotonic() - start
    time.sleep(3)
    alive = pid is not None and os.path.exists("/proc/%d" % pid)
    after = sample(pid) if alive else (0, 0)
    findings = 0
    log = os.path.join(DIR, "pcscd.log")
    if os.path.exists(log):
        with open(log, errors="replace") as f:
            findings = sum("DRIVER VERIFIER FINDING" in line for line in f)

    print("\nlive soak summary (seed %d, %.0f s)" % (SEED, seconds))
    rows = [("readers", len(readers)), ("card swaps", counts["swaps"]), ("unplug/replug cycles", counts["unplugs"]),
            ("sleep/wake cycles", counts["sleeps"]), ("longest sleep request s", "%.1f" % slowest[0]),
            ("APDUs", counts["apdus"]), ("answered right", counts["right"]), ("answered wrongly", counts["wrong"]),
            ("recoveries", counts["recoveries"])]
    for step, name in (("sleep", "after wake"), ("unplug", "after replug"), ("swap", "after a card swap")):
        times = sorted(recovery[step])
        rows.append(("recovery %s s, median / max" % name,
                     "%.2f / %.2f (%d; %d overlapped)" % (times[len(times) // 2], times[-1], len(times), overlapped[step])
                     if times else "- (0; %d overlapped)" % overlapped[step]))
    rows += [("pcscd RSS kB after warm-up / end", "%d / %d" % (before[0], after[0])),
             ("pcscd open descriptors after warm-up / end", "%d / %d" % (before[1], after[1])),
             ("verifier findings", findings)]
    for name, value in rows:
        print("  %-44s %s" % (name, value))
    for name, n in sorted(errors.items()):
        print("  error %-38s %d" % (name, n))
    checks = [("pcscd still running", alive), ("no APDU answered wrongly", counts["wrong"] == 0),
              ("APDUs answered right", counts["right"] > 0),
              ("descriptors flat", alive and after[1] <= before[1] + 2),
              ("memory flat (within 8 MB)", alive and after[0] <= before[0] + 8192),
              ("no verifier finding", findings == 0),
              ("every swap, unplug and sleep accepted by the readers", not chaos_failures)]
    if CYCLES:
        checks.append(("%d cycles of each done" % CYCLES, cycles_done()))
    failed = 0
    for name, good in checks:
        print("%s %s" % ("PASS" if good else "FAIL", name))
        failed += not good
    print("%d passed, %d failed" % (len(checks) - failed, failed))
    return 1 if failed else 0


sys.exit(main())
