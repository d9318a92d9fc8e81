"""One reader's control socket: a line out, a line back."""

import os
import socket
import time

from ._errors import ControlError, ReaderTimeout, ReaderUnreachable

# The protocol version this package speaks (docs/CONTROL.md, "Version").
PROTOCOL = "slotrw-control 1"
# What the reader takes in one line (without the newline) and answers at most.
MAX_LINE = 640
MAX_ANSWER = 4096
# A sleep waits for the driver's requests in flight, which may wait on a slow card.
SLOW_VERBS = ("sleep", "wake", "suspend")


def check_word(what, word):
    """A word of a control line: printable ASCII, no spaces, not empty."""
    word = os.fspath(word) if isinstance(word, os.PathLike) else word
    if isinstance(word, bool) or not isinstance(word, (str, int)):
        raise ValueError(f"{what}: {word!r} is not a word of a control line (a string or a number)")
    word = str(word)
    if not word or any(c <= " " or c > "~" for c in word):
        raise ValueError(f"{what}: {word!r} must be printable ASCII without spaces")
    return word


def request(path, line, timeout=5.0, reader=None):
    """Sends `line` to the control socket at `path`; the words after "ok" (a string).

    Raises ControlError with the reader's own error line when it refuses the line,
    ReaderTimeout when it does not answer within `timeout` seconds and ReaderUnreachable when
    nothing serves the socket."""
    if "\n" in line or len(line) > MAX_LINE:
        raise ValueError(f"a control line is one line of at most {MAX_LINE} characters")
    who = reader or path
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        try:
            s.connect(os.fspath(path))
        except (FileNotFoundError, ConnectionRefusedError) as e:
            raise ReaderUnreachable(f"{who}: no reader serves {path} ({e.strerror})") from None
        except socket.timeout:
            raise ReaderTimeout(f"{who}: the control socket {path} did not take the connection in {timeout} s") from None
        try:
            s.sendall(line.encode("ascii") + b"\n")
            got = b""
            while b"\n" not in got:
                s.settimeout(max(0.001, deadline - time.monotonic()))
                chunk = s.recv(MAX_ANSWER)
                if not chunk:
                    raise ReaderUnreachable(f"{who}: the reader closed the connection without answering {line!r}")
                got += chunk
                if len(got) > MAX_ANSWER:
                    raise ControlError(who, line, "answer longer than the protocol allows")
        except socket.timeout:
            raise ReaderTimeout(f"{who}: no answer to {line!r} within {timeout} s") from None
        except (BrokenPipeError, ConnectionResetError) as e:
            raise ReaderUnreachable(f"{who}: connection lost while sending {line!r} ({e.strerror})") from None
    answer = got.split(b"\n", 1)[0].decode("ascii", "replace").rstrip("\r")
    if answer == "ok" or answer.startswith("ok "):
        return answer[3:]
    raise ControlError(who, line, answer[6:] if answer.startswith("error ") else answer)
