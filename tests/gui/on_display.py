#!/usr/bin/env python3
"""Runs a command on a virtual display of its own: on_display.py COMMAND [ARG...]

Xvfb picks a free display number itself (-displayfd) and holds it from that moment, so tests
started side by side never share a display, which xvfb-run -a cannot promise (two of them can
pick the same number). The display lives until the command ends; -noreset keeps it up while no
client is connected (between one installer of a test and the next)."""
import ctypes
import os
import signal
import subprocess
import sys

PR_SET_PDEATHSIG = 1


def end_with_parent():
    # Xvfb goes when this script goes, even when CTest ends it for a time-out.
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"],
        pass_fds=(write_end,),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        preexec_fn=end_with_parent,
    )
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as answer:
        while not number.endswith(b"\n"):
            chunk = answer.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip().isdigit():
        xvfb.kill()
        sys.exit(f"on_display.py: Xvfb did not start (status {xvfb.wait()})")
    env = dict(os.environ, DISPLAY=":" + number.strip().decode())
    try:
        status = subprocess.call(sys.argv[1:], env=env)
    finally:
        xvfb.terminate()
        xvfb.wait()
    sys.exit(status)


if __name__ == "__main__":
    main()
