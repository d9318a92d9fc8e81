#!/usr/bin/env python3
"""pcscd started on demand, as a service manager's socket unit starts it: this process holds
pcscd's listening socket and, whenever a client connects while no pcscd runs, starts one that
takes the socket over (LISTEN_FDS=1, the socket as descriptor 3). Runs until SIGTERM.

    activate.py SOCKET PIDFILE LOG -- PCSCD [ARGS...]
"""
import os
import select
import signal
import socket
import sys

path, pidfile, log = sys.argv[1:4]
command = sys.argv[sys.argv.index("--") + 1:]
if os.path.exists(path):
    os.unlink(path)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o666)
listener.listen(16)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
child = 0
while True:
    if child:
        # The socket is pcscd's while it runs; once it ends it is ours to watch again.
        done, _ = os.waitpid(child, 0)
        child = 0
        continue
    select.select([listener], [], [])
    child = os.fork()
    if child == 0:
        os.dup2(listener.fileno(), 3)
        os.set_inheritable(3, True)
        out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(out, 1)
        os.dup2(out, 2)
        env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
        os.execvpe(command[0], command, env)
    with open(pidfile, "w") as f:
        f.write(str(child))
