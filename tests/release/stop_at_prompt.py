#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal as a shell would (in a process group
of its own, in the terminal's foreground), waits for its first prompt (text
ending in ": "), stops it there and reports whether the terminal echoes
what is typed at each step:
  ctrl-c   types Ctrl-C;
  sigterm  sends SIGTERM;
  ctrl-z   types Ctrl-Z, then continues the program (as `fg` does), waits
           for the prompt again and types ANSWER and a line end.
Prints one line per step ("echo at the prompt: off", "stopped", "ended by
signal 2", "exit 0", ...) and then what the terminal showed.
Usage: stop_at_prompt.py STEP ANSWER -- PROGRAM ARG..."""
import os
import pty
import signal
import sys
import termios

split = sys.argv.index("--")
step, answer = sys.argv[1], sys.argv[2]
command = sys.argv[split + 1:]
report_read, report_write = os.pipe()
pid, terminal = pty.fork()
if pid == 0:
    # The shell's part. Stopped by Ctrl-Z only in a group that a process
    # of the session outside it can continue (else the system drops the stop).
    os.close(report_read)
    program = os.fork()
    if program == 0:
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(command[0], command)
    os.write(report_write, b"%d\n" % program)

    def echo(when):
        # The terminal as the shell finds it when it takes it back.
        on = termios.tcgetattr(0)[3] & termios.ECHO
        return b"echo %s: %s\n" % (when, b"on" if on else b"off")

    while True:
        _, status = os.waitpid(program, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.write(report_write, b"stopped\n" + echo(b"while stopped"))
            continue
        if os.WIFSIGNALED(status):
            ended = b"ended by signal %d\n" % os.WTERMSIG(status)
        else:
            ended = b"exit %d\n" % os.WEXITSTATUS(status)
        os.write(report_write, ended + echo(b"after"))
        os._exit(0)

os.close(report_write)
reports = os.fdopen(report_read)
program = int(reports.readline())
shown = b""
lines = []


def read_some():
    global shown
    try:
        piece = os.read(terminal, 4096)
    except OSError:  # everything on the terminal has ended
        piece = b""
    shown += piece
    return piece


def wait_for_prompt(after):
    while shown.find(b": ", after) < 0:
        if not read_some():
            return len(shown)
    return shown.find(b": ", after) + 2


def echo(when):
    # The master side reads the terminal's own settings.
    on = termios.tcgetattr(terminal)[3] & termios.ECHO
    lines.append("echo %s: %s" % (when, "on" if on else "off"))


seen = wait_for_prompt(0)
echo("at the prompt")
if step == "ctrl-c":
    os.write(terminal, b"\x03")
elif step == "sigterm":
    os.kill(program, signal.SIGTERM)
elif step == "ctrl-z":
    os.write(terminal, b"\x1a")
    lines.append(reports.readline().strip())
    lines.append(reports.readline().strip())
    if lines[-1].endswith("off"):
        # A program that leaves echo off on a stop does not ask again
        # either: nothing would show that it is ready for the answer.
        os.kill(program, signal.SIGKILL)
    else:
        os.kill(program, signal.SIGCONT)
        seen = wait_for_prompt(seen)
        echo("at the prompt again")
        os.write(terminal, answer.encode() + b"\n")
lines.append(reports.readline().strip())
lines.append(reports.readline().strip())
while read_some():
    pass
os.waitpid(pid, 0)
sys.stdout.write("\n".join(lines) + "\n" + shown.decode(errors="replace"))
