"""A benchmarked program's process tree: finding it in /proc and ending all of it by PID, so no web
or network process of one run shares the machine with the next or outlives the benchmark."""
import os
import signal
import subprocess
import time


def stat_fields(pid):
    """(ppid, start time in ticks) of pid, or None once it has ended (a zombie only waits for a
    parent, often init, to reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2 :].split()
    if rest[0] in ("Z", "X"):
        return None
    return int(rest[1]), int(rest[19])


def process_tree(root):
    """{pid: start time} of root and all its descendants."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = stat_fields(int(name))
            if fields:
                parents[int(name)] = fields
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in parents and pid not in tree:
            tree[pid] = parents[pid][1]
            todo.extend(child for child, (ppid, _) in parents.items() if ppid == pid)
    return tree


def alive(pid, started):
    fields = stat_fields(pid)
    return fields is not None and fields[1] == started


def end_tree(process, known, grace):
    """Ends `process` (SIGTERM, SIGKILL after `grace` seconds) and then whatever of `known`
    ({pid: start time}, its descendants as last seen) has not left with it. The start times keep
    a PID that was reused meanwhile safe."""
    known = {**known, **process_tree(process.pid)}
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    deadline = time.monotonic() + grace
    left = {pid: t for pid, t in known.items() if pid != process.pid}
    while left and time.monotonic() < deadline:
        left = {pid: t for pid, t in left.items() if alive(pid, t)}
        time.sleep(0.02)
    for pid, started in left.items():
        if alive(pid, started):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
