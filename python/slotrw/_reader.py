"""slotrw.Reader: one virtual reader, driven through its control socket."""

import os
import re
import shutil
import subprocess

from . import _control, _pcsc
from ._errors import SlotrwError

# The name a reader's kind, fault or profile has on the control line.
_NAME = re.compile(r"[a-z0-9][a-z0-9-]*\Z")


def _name(what, value):
    if not isinstance(value, str) or not _NAME.match(value):
        raise ValueError(f"{what}: {value!r} is not a name (lower-case letters, digits and dashes)")
    return value


def _option_word(key, value):
    """key_name=value as the control line writes it: dashes for underscores, paths absolute,
    True and False as yes and no."""
    if isinstance(value, bool):
        value = "yes" if value else "no"
    elif isinstance(value, os.PathLike) or (
        isinstance(value, str) and key.endswith(("db", "dir", "file", "path", "session"))
    ):
        value = os.path.abspath(os.fspath(value))
    name = key.replace("_", "-")
    _name("option", name)
    return f"{name}={_control.check_word(name, value)}"


class Reader:
    """A virtual reader of a private pcscd.

    `name` is the reader's name as pcscd lists it (SCardListReaders, pyscard's readers());
    `socket` its control socket. Every method sends one control line; a line the reader
    refuses raises ControlError with the reader's error text, a reader that does not answer
    within `timeout` seconds raises ReaderTimeout."""

    def __init__(self, name, socket, index=0, timeout=5.0, sim_tool=None):
        self.name = name
        self.socket = os.fspath(socket)
        self.index = index
        self.timeout = timeout
        self._sim_tool = sim_tool

    def __repr__(self):
        return f"<slotrw.Reader {self.index}: {self.name!r}>"

    def control(self, line, timeout=None):
        """Sends one control line as it is; the words of the answer after "ok"."""
        verb = line.split(" ", 1)[0]
        if timeout is None:
            timeout = max(self.timeout, 60.0) if verb in _control.SLOW_VERBS else self.timeout
        return _control.request(self.socket, line, timeout, reader=self.name)

    def insert(self, card="t0", *words, **options):
        """Puts a card of kind `card` into the slot (a card there is replaced).

        Positional `words` follow the kind as they are; each keyword option becomes
        NAME=VALUE with underscores as dashes, e.g. insert("cac", nss_db=DIR, protocol="t1")
        sends "insert cac nss-db=DIR protocol=t1" (paths made absolute). Which kinds and
        options a reader takes is its own business: an unknown one raises ControlError."""
        parts = ["insert", _name("card", card)]
        parts += [_control.check_word("insert", w) for w in words]
        parts += [_option_word(k, v) for k, v in options.items()]
        self.control(" ".join(parts))

    def remove(self):
        self.control("remove")

    def unplug(self):
        self.control("unplug")

    def replug(self):
        self.control("replug")

    def sleep(self):
        """The system the driver runs in goes to sleep (every reader of this pcscd)."""
        self.control("sleep")

    def wake(self):
        self.control("wake")

    def suspend(self):
        self.control("suspend")

    def fault(self, kind, *args):
        """Scripts a fault: fault("pull-card"), fault("gap", 3, 1000), fault("clear")."""
        words = [_name("fault", kind)] + [_control.check_word(kind, a) for a in args]
        self.control("fault " + " ".join(words))

    def timing(self, profile):
        """fast, instant or realistic."""
        self.control("timing " + _name("timing", profile))

    def set(self, name, value):
        """One timing or switch: set("card-work-us", 5000)."""
        self.control(f"set {_name('setting', name.replace('_', '-'))} {_control.check_word(name, value)}")

    def status(self):
        """The slot: plugged, present, powered (booleans), protocol, card, atr (strings)."""
        status = {}
        for word in self.control("status").split():
            key, _, value = word.partition("=")
            status[key] = {"yes": True, "no": False}.get(value, value) if key in ("plugged", "present", "powered") else value
        return status

    def wire(self, clear=False):
        """The wire time the reader modelled: {"wire-us": N, "blocks": M}."""
        answer = self.control("wire clear" if clear else "wire")
        return {k: int(v) for k, v in (w.split("=", 1) for w in answer.split())}

    def trace_bytes(self):
        """Every byte recorded on the wire: (time_us, ">" to the reader or "<" from it, byte,
        parity_error) tuples."""
        entries, start = [], 0
        while True:
            fields = dict(w.split("=", 1) for w in self.control(f"trace dump {start}").split(" ")[:3])
            for item in filter(None, fields.get("bytes", "").split(",")):
                mark = next(i for i, c in enumerate(item) if c in "<>")
                entries.append((int(item[:mark]), item[mark], int(item[mark + 1 : mark + 3], 16), item.endswith("!")))
            total, after = int(fields["total"]), int(fields["next"])
            if after <= start or after >= total:
                return entries
            start = after

    def trace(self, raw=False):
        """The wire trace decoded block by block, as `slotrw-sim trace` prints it."""
        tool = self._sim_tool or shutil.which("slotrw-sim")
        if not tool:
            raise SlotrwError("slotrw-sim (package slotrw) is needed to decode the trace; trace_bytes() gives it raw")
        args = [tool, "--socket", self.socket, "trace"] + (["--raw"] if raw else [])
        done = subprocess.run(args, capture_output=True, text=True, timeout=max(self.timeout, 30.0))
        if done.returncode != 0:
            raise SlotrwError(f"{self.name}: slotrw-sim trace failed: {done.stderr.strip()}")
        return done.stdout

    def clear_trace(self):
        self.control("trace clear")

    def wait_for_card(self, present=True, timeout=10.0):
        """Waits until pcscd itself sees a card in this reader (or, not present, an empty
        slot): a card put in or taken out reaches pcscd at its reader's next poll. Needs this
        process to be a client of the reader's pcscd."""
        _pcsc.wait_for_state(self.name, present, timeout)

    def reset(self, timing="fast"):
        """Back to an empty, plugged, awake slot with no scripted fault and an empty trace,
        once pcscd has seen it empty (a card put in at once is then a new card to pcscd)."""
        before = self.status()
        self.control("fault clear")
        self.control("replug")
        self.control("remove")
        self.control("timing " + _name("timing", timing))
        if before["present"] or not before["plugged"]:
            self.wait_for_card(present=False, timeout=max(self.timeout, 15.0))
        self.control("trace clear")
        self.control("wire clear")
