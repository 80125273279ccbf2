"""Runs a command (the agent) and stops the first child it starts before that
child's exec, as a SIGSTOP from outside would: a seccomp filter reports the
chdir calls of the command and its children to this process, and the first
one made by a process other than the command itself (a CGI program's child,
on its way to its exec) gets SIGSTOP. That child's pid is written to PIDFILE;
every other chdir goes on untouched. Needs Debian's python3-seccomp.

usage: stopbeforeexec.py PIDFILE COMMAND [ARG...]
"""
import os
import signal
import select
import subprocess
import sys

import seccomp

CONTINUE = 1  # SECCOMP_USER_NOTIF_FLAG_CONTINUE: the call goes on as made


def main():
    pidfile, command = sys.argv[1], sys.argv[2:]
    flt = seccomp.SyscallFilter(seccomp.ALLOW)
    flt.add_rule(seccomp.NOTIFY, "chdir")
    flt.load()  # this process makes no chdir of its own from here
    notes = flt.get_notify_fd()
    proc = subprocess.Popen(command, pass_fds=())
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda s, _f: proc.send_signal(s))
    ended = os.pidfd_open(proc.pid)
    stopped = False
    # One thread: the binding holds the interpreter while it waits for a
    # notification, so one is taken only once the descriptor has it.
    while True:
        try:
            ready, _, _ = select.select([notes, ended], [], [])
        except InterruptedError:
            continue
        if ended in ready:
            break
        try:
            note = flt.receive_notify()
        except (OSError, RuntimeError):
            continue  # the caller went away meanwhile
        if note.pid != proc.pid and not stopped:
            stopped = True
            os.kill(note.pid, signal.SIGSTOP)
            with open(pidfile + ".tmp", "w") as f:
                f.write("%d\n" % note.pid)
            os.rename(pidfile + ".tmp", pidfile)
        try:
            flt.respond_notify(seccomp.NotificationResponse(note, 0, 0, CONTINUE))
        except (OSError, RuntimeError):
            pass  # the call was interrupted (the stop, a kill): nothing to answer
    sys.exit(proc.wait())


if __name__ == "__main__":
    main()
