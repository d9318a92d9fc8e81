# The slotrw package's own tests: a fake reader for the protocol's corners, and private pcscds
# of the build tree (slotrw-run, the handler and slotrw-sim named by the environment ctest sets).
import os
import socket
import threading

import pytest


class FakeReader:
    """A control socket that records the lines it gets and answers from a script: each answer
    is a line to send, or None to stay silent."""

    def __init__(self, path):
        self.path = str(path)
        self.lines = []
        self.answers = []
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                data = b""
                while True:
                    chunk = conn.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                    while b"\n" in data:
                        line, data = data.split(b"\n", 1)
                        self.lines.append(line.decode())
                        answer = self.answers.pop(0) if self.answers else "ok"
                        if answer is None:
                            threading.Event().wait(30)
                            return
                        conn.sendall(answer.encode() + b"\n")

    def close(self):
        self.server.close()


@pytest.fixture
def fake(tmp_path):
    reader = FakeReader(tmp_path / "control.sock")
    yield reader
    reader.close()


@pytest.fixture
def build_tree():
    """slotrw-run and the handler of the build tree; skips where ctest did not name them."""
    run, lib = os.environ.get("SLOTRW_RUN"), os.environ.get("SLOTRW_LIB")
    if not run or not lib:
        pytest.skip("SLOTRW_RUN and SLOTRW_LIB name no build tree")
    return run, lib
