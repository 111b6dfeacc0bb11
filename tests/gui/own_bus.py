#!/usr/bin/env python3
"""Runs a command on a D-Bus session of its own: own_bus.py COMMAND [ARG...]

The session bus comes from dbus-run-session, and the accessibility bus it starts on demand puts
its socket in the runtime folder (XDG_RUNTIME_DIR, else one under HOME shared by every session of
the user): each session here gets a runtime folder of its own, so two tests side by side never
take each other's accessibility bus."""
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    runtime = tempfile.mkdtemp(prefix="oi-runtime-")
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    try:
        status = subprocess.call(["dbus-run-session", "--", *sys.argv[1:]], env=env)
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
