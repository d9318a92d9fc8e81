#!/usr/bin/env python3
"""A card emulator's connection carried through this relay, frame by frame, so that a test can
cut it at a chosen command: the card pulled in the middle of that command.

  vpcd_relay.py LISTEN_PORT READER_PORT CUT_FILE

An emulator connects to LISTEN_PORT; the relay connects to the reader at READER_PORT for it and
carries every frame both ways. While CUT_FILE holds a hex prefix, the first command APDU from
the reader starting with it is passed to the emulator, and both connections are closed before
its answer: the reader sees the card go mid-command. The file is emptied once it has cut.
Serves one emulator after another until killed.
"""
import socket
import sys
import threading


def read_all(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    prefix = read_all(sock, 2)
    if prefix is None:
        return None
    body = read_all(sock, int.from_bytes(prefix, "big"))
    return None if body is None else prefix + body


def cut_prefix(path):
    try:
        with open(path) as f:
            return bytes.fromhex(f.read().strip())
    except (OSError, ValueError):
        return b""


def serve(emulator, reader_port, cut_file):
    reader = socket.create_connection(("127.0.0.1", reader_port))
    for s in (emulator, reader):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    done = threading.Event()

    def upward():  # the emulator's answers to the reader
        try:
            while not done.is_set():
                frame = read_frame(emulator)
                if frame is None or done.is_set():
                    break
                reader.sendall(frame)
        except OSError:
            pass
        done.set()

    threading.Thread(target=upward, daemon=True).start()
    try:
        while not done.is_set():
            frame = read_frame(reader)
            if frame is None:
                break
            prefix = cut_prefix(cut_file)
            if prefix and len(frame) > 3 and frame[2:].startswith(prefix):
                open(cut_file, "w").close()
                done.set()  # before the emulator has it: its answer is never carried
                emulator.sendall(frame)
                break
            emulator.sendall(frame)
    except OSError:
        pass
    done.set()
    for s in (reader, emulator):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


def main():
    listen_port, reader_port, cut_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(1)
    while True:
        emulator, _ = server.accept()
        serve(emulator, reader_port, cut_file)


if __name__ == "__main__":
    main()
