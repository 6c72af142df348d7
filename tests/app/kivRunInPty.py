#!/usr/bin/python3
"""Runs a program with a pseudo-terminal as its standard output, as a user's shell would.

Usage: kivRunInPty.py OutputFile Program [arguments...]
Writes every byte the program wrote to OutputFile (the terminal turns each line feed into a
carriage return and a line feed) and exits with the program's exit code.
"""
import os
import pty
import sys

pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
data = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:  # the terminal closes once the program has ended
        break
    if not chunk:
        break
    data += chunk
_, status = os.waitpid(pid, 0)
with open(sys.argv[1], "wb") as f:
    f.write(data)
sys.exit(os.waitstatus_to_exitcode(status))
