#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal and answers its prompts, as a person
at a terminal would: waits for each prompt (text ending in ": "), types one
answer and a line end. Prints everything the terminal showed (what the
program wrote and what the terminal echoed) and exits with the program's
exit status.
Usage: terminal_answers.py ANSWER... -- PROGRAM ARG..."""
import os
import pty
import sys

split = sys.argv.index("--")
answers, command = sys.argv[1:split], sys.argv[split + 1:]
pid, terminal = pty.fork()
if pid == 0:
    os.execv(command[0], command)

shown = b""


def read_some():
    global shown
    try:
        piece = os.read(terminal, 4096)
    except OSError:  # the program has closed the terminal
        piece = b""
    shown += piece
    return piece


consumed = 0
for answer in answers:
    while shown.find(b": ", consumed) < 0:
        if not read_some():
            break
    consumed = shown.find(b": ", consumed) + 2
    try:
        os.write(terminal, answer.encode() + b"\n")
    except OSError:  # the program has ended
        break
while read_some():
    pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
