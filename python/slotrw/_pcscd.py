"""slotrw.PrivatePcscd: a private pcscd run by slotrw-run, this process its client."""

import atexit
import os
import select
import shutil
import subprocess
import tempfile
import threading
import time

from . import _control
from ._errors import ControlError, PcscdError, Unavailable
from ._reader import Reader, _name

# The readers' names as pcscd lists them: slotrw-run names reader N "... virtual N", and pcscd
# adds the reader's number and slot in hexadecimal.
READER_NAME = "Vornake/Celdra RW-300 virtual {0} {0:02X} 00"
TIMINGS = ("fast", "instant", "realistic")
MAX_READERS = 2
# The line the waiting command prints once pcscd and its readers are up.
_UP = b"slotrw-run: up\n"

# The PC/SC library reads PCSCLITE_CSOCK_NAME once, at a process's first PC/SC call, and keeps
# it: every private pcscd of one process therefore serves its socket at the same path, in one
# work folder made for the process.
_lock = threading.Lock()
_work = {"pid": None, "dir": None, "running": None}


def work_folder():
    """This process's work folder (made on first use, removed when the process ends)."""
    with _lock:
        if _work["pid"] != os.getpid():
            _work.update(pid=os.getpid(), dir=tempfile.mkdtemp(prefix="slotrw-"), running=None)
            atexit.register(shutil.rmtree, _work["dir"], True)
        return _work["dir"]


def socket_path():
    """pcscd's socket for this process: PCSCLITE_CSOCK_NAME while a private pcscd runs."""
    return os.path.join(work_folder(), "run", "pcscd.comm")


def claim_socket():
    """Points this process's PC/SC library at its private pcscd's socket, before any PC/SC call
    it makes (until a private pcscd runs, a call finds no service rather than the system's)."""
    os.environ["PCSCLITE_CSOCK_NAME"] = socket_path()


def _find_run(run):
    found = run or os.environ.get("SLOTRW_RUN") or shutil.which("slotrw-run")
    if not found:
        raise PcscdError("slotrw-run not found (install the slotrw package, or set SLOTRW_RUN)")
    return found


class PrivatePcscd:
    """A private pcscd with `readers` virtual readers at `timing`, for use in a `with`.

    On entry slotrw-run starts pcscd and its readers, and PCSCLITE_CSOCK_NAME is set so that
    PC/SC calls of this process (pyscard, PyKCS11 over OpenSC, anything over libpcsclite) reach
    it; the variable must be in place before the process's first PC/SC call, which the pytest
    plugin sees to. On exit pcscd is stopped in order. One at a time in a process.

    `run` names slotrw-run (default $SLOTRW_RUN, else the one on the path), `lib` the IFD
    handler (default $SLOTRW_LIB, else the installed one), `timeout` the seconds pcscd has to
    come up and a reader to answer."""

    def __init__(self, readers=1, timing="instant", run=None, lib=None, timeout=30.0, debug=False):
        if isinstance(readers, bool) or not isinstance(readers, int) or not 0 <= readers <= MAX_READERS:
            raise ValueError(f"readers: 0 to {MAX_READERS} (what the handler serves), not {readers!r}")
        if timing not in TIMINGS:
            raise ValueError(f"timing: one of {', '.join(TIMINGS)}, not {timing!r}")
        self.timing = timing
        self.timeout = timeout
        self._count = readers
        self._run = _find_run(run)
        self._lib = lib or os.environ.get("SLOTRW_LIB")
        self._debug = debug
        self._process = None
        self._old_socket = None
        self.readers = []
        self.dir = None

    def __repr__(self):
        state = "running" if self._process else "stopped"
        return f"<slotrw.PrivatePcscd {self._count} reader(s), {self.timing}, {state}>"

    def reader(self, index):
        """Reader `index`, with a clear error for one that is not there."""
        if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < len(self.readers):
            raise IndexError(f"reader {index!r}: this pcscd has {len(self.readers)} reader(s)"
                             + (f", 0 to {len(self.readers) - 1}" if self.readers else ""))
        return self.readers[index]

    @property
    def running(self):
        """Whether slotrw-run (and with it pcscd) still runs."""
        return self._process is not None and self._process.poll() is None

    @property
    def log(self):
        """pcscd's log so far."""
        try:
            with open(os.path.join(self.dir, "pcscd.log"), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def start(self):
        with _lock:
            if _work["running"] is not None and _work["pid"] == os.getpid():
                raise PcscdError("a private pcscd runs in this process already; one at a time")
        self.dir = work_folder()
        with _lock:
            _work["running"] = self
        try:
            self._start()
        except BaseException:
            self.stop(check=False)
            raise
        return self

    def _start(self):
        args = [self._run, "--readers", str(self._count), "--dir", self.dir]
        if self._lib:
            args += ["--lib", self._lib]
        if self._debug:
            args.append("--debug")
        # The command beside pcscd: says it is up, then waits for this process to close its pipe.
        args += ["--", "sh", "-c", f"printf '{_UP.decode().strip()}\\n'; read _ignored || true"]
        self._errors = tempfile.TemporaryFile()
        self._process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._errors,
                                         start_new_session=True)
        got, deadline = b"", time.monotonic() + self.timeout
        while got != _UP:
            left = deadline - time.monotonic()
            ready = select.select([self._process.stdout], [], [], max(0.0, left))[0] if left > 0 else []
            if not ready:
                raise PcscdError(f"pcscd did not come up within {self.timeout} s; its log:\n{self.log[-3000:]}")
            chunk = os.read(self._process.stdout.fileno(), 64)
            if not chunk:
                status = self._process.wait()
                text = self._error_text()
                if status == 77:
                    raise Unavailable(text or "slotrw-run cannot make a namespace here")
                raise PcscdError(f"pcscd did not come up (slotrw-run exit {status}): {text}")
            got += chunk
            if not _UP.startswith(got):
                raise PcscdError(f"unexpected output from slotrw-run: {got!r}")
        self._old_socket = os.environ.get("PCSCLITE_CSOCK_NAME")
        claim_socket()
        sim = os.environ.get("SLOTRW_SIM_TOOL") or os.path.join(os.path.dirname(self._run), "slotrw-sim")
        self.readers = [
            Reader(READER_NAME.format(i), os.path.join(self.dir, f"reader{i}", "control.sock"), i,
                   min(self.timeout, 5.0), sim if os.access(sim, os.X_OK) else None)
            for i in range(self._count)
        ]
        for reader in self.readers:
            version = reader.control("version")
            if version != _control.PROTOCOL:
                raise PcscdError(f"{reader.name} speaks {version!r}, this package {_control.PROTOCOL!r}")
            reader.timing(self.timing)

    def _error_text(self):
        self._errors.seek(0)
        return self._errors.read().decode(errors="replace").strip()

    def reset(self):
        """Every reader back to an empty slot, awake, without faults, at this pcscd's timing."""
        if self.readers:
            try:
                self.readers[0].wake()
            except ControlError:
                pass  # awake already
        for reader in self.readers:
            reader.reset(self.timing)

    def stop(self, check=True):
        """Stops pcscd in order; with `check`, a pcscd that did not end cleanly raises."""
        process, self._process = self._process, None
        with _lock:
            if _work["running"] is self:
                _work["running"] = None
        if self._old_socket is not None:
            os.environ["PCSCLITE_CSOCK_NAME"] = self._old_socket
        self.readers = []
        if process is None:
            return
        process.stdin.close()
        try:
            status = process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            status = process.wait()
        process.stdout.close()
        text = self._error_text()
        self._errors.close()
        if check and status != 0:
            raise PcscdError(f"slotrw-run ended with status {status}: {text}")

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, traceback):
        self.stop(check=kind is None)
        return False
