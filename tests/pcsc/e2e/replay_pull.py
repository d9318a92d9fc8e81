#!/usr/bin/python3
"""The commands of a session sent again through pcscd, the card pulled at step N.

`replay_pull.py --wait TRIES` waits until a client can connect to the card (no command sent),
trying every 0.1 s;
`replay_pull.py --send HEX` sends that one command and prints its response. `replay_pull.py
SESSION N`: connects to reader 0 over T=1 and sends the session's first N
commands in order; before step N it scripts `slotrw-sim fault pull-card`, so the card leaves in
the middle of that command. Prints one line per step (the response, or pcscd's error), then
waits for the slot to be empty and prints what a further command meets. The output is compared
between the live card and its replay, so it holds nothing that differs from run to run.
"""
import os
import subprocess
import sys
import time

from smartcard.scard import (
    SCARD_LEAVE_CARD, SCARD_PCI_T1, SCARD_PROTOCOL_T1, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
    SCARD_SHARE_SHARED, SCardConnect, SCardDisconnect, SCardEstablishContext,
    SCardGetErrorMessage, SCardListReaders, SCardReleaseContext, SCardTransmit)

SIM = os.environ.get("SLOTRW_SIM_TOOL", "slotrw-sim")
if sys.argv[1] == "--wait":
    commands, steps = [], 0
elif sys.argv[1] == "--send":  # `--send HEX`: that one command alone, its response printed
    commands, steps = [list(bytes.fromhex(sys.argv[2]))], 1
else:
    session, steps = sys.argv[1], int(sys.argv[2])
    commands = []
    with open(session) as f:
        for line in f:
            if line.startswith("apdu "):
                commands.append([int(b, 16) for b in line.split("->")[0].split()[2:]])

rv, context = SCardEstablishContext(SCARD_SCOPE_USER)
rv, names = SCardListReaders(context, [])
# A client can connect once pcscd has powered the card: waited for here without a command.
for _ in range(int(sys.argv[2]) if sys.argv[1] == "--wait" else 1):
    rv, card, protocol = SCardConnect(context, names[0], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1)
    if rv == SCARD_S_SUCCESS:
        break
    time.sleep(0.1)
if rv != SCARD_S_SUCCESS:
    sys.exit("cannot connect: " + SCardGetErrorMessage(rv))
if sys.argv[1] == "--wait":
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    sys.exit(0)
for step, command in enumerate(commands[:steps], 1):
    if step == steps and sys.argv[1] != "--send":
        subprocess.run([SIM, "fault", "pull-card"], check=True, stdout=subprocess.DEVNULL)
    rv, response = SCardTransmit(card, SCARD_PCI_T1, command)
    print("step %d: %s" % (step, bytes(response).hex() if rv == SCARD_S_SUCCESS else SCardGetErrorMessage(rv)))
if sys.argv[1] == "--send":
    SCardDisconnect(card, SCARD_LEAVE_CARD)
    sys.exit(0)
for _ in range(100):
    if "absent" in subprocess.run([SIM, "status"], capture_output=True, text=True).stdout:
        break
    time.sleep(0.1)
print("slot:", subprocess.run([SIM, "status"], capture_output=True, text=True).stdout.splitlines()[1])
rv, response = SCardTransmit(card, SCARD_PCI_T1, commands[0])
print("after the pull:", SCardGetErrorMessage(rv))
SCardDisconnect(card, SCARD_LEAVE_CARD)
SCardReleaseContext(context)
