#!/usr/bin/env bash
# The installer's window against the least a WebKitGTK 4.1 window needs (bench/minimal_window.c),
# both started the same way on one virtual display in the same run:
#  - start-up: from the process's start to its page's first script (a line on standard output);
#  - memory: once that script has run and the views have settled, the summed Pss of the whole
#    process tree (the program, its web and network processes and any sandbox helpers);
#  - size: the stripped release executable.
# Runs alternate (installer, minimal, installer, ...) after one unrecorded warm-up of each, so a
# drift in the machine's speed touches both; medians are reported. A ratio is installer/minimal:
# below 1 means the installer is cheaper. BENCH_RUNS sets the runs of each (default 9, at least 7);
# BENCH_RECORD=1 appends the result lines to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh
runs=${BENCH_RUNS:-9}
((runs >= 7)) || { echo "BENCH_RUNS must be at least 7" >&2; exit 2; }

scripts/bootstrap >/dev/null
# The shell is measured with the shell's test page (its first script logs one line at once), in a
# release tree of its own; bench/page.sh measures the product with its installer page.
cmake --preset release -B build/bench-window -DOI_PAGE_DIR="$PWD/tests/gui/page" >/dev/null
cmake --build build/bench-window --target online-installer >/dev/null
installer=$PWD/build/bench-window/online-installer
minimal=$PWD/build/bench-window/bench/minimal_window
mkdir -p "$(dirname "$minimal")"
# shellcheck disable=SC2046  # pkg-config's flags are meant to split into words
cc -O2 -Wall -Wextra -Werror -o "$minimal" bench/minimal_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strip -o "$work/online-installer.stripped" "$installer"
size_bytes=$(stat -c %s "$work/online-installer.stripped")
size_mib=$(echo "scale=2; $size_bytes / 1048576" | bc -l)

cat >"$work/harness.py" <<'PY'
"""Starts each window program in turn, times it to its first-script line, measures its process
tree's memory, and ends it: the program and what is left of its descendants, each by PID."""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LINE_DEADLINE = 20.0  # seconds a program gets to print its first-script line
SETTLE = 1.0  # seconds after that line before memory is read
EXIT_GRACE = 5.0  # seconds between SIGTERM and SIGKILL

runs, work, out_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
programs = {
    "installer": ([sys.argv[4]], "shell test page: first script"),
    "minimal": ([sys.argv[5]], "first script"),
}


from processes import end_tree, process_tree  # noqa: E402  (bench/, on PYTHONPATH)

class Failure(Exception):
    pass





def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def kind(pid, root):
    if pid == root:
        return "program"
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


class Run:
    """One started program; end() stops it and every descendant it still has, by PID."""

    def __init__(self, name):
        self.name = name
        self.home = tempfile.mkdtemp(prefix="home-", dir=work)
        self.stderr = open(os.path.join(work, f"{name}.stderr"), "wb")
        env = dict(os.environ, HOME=self.home)
        # A fresh home for each run: nothing cached by an earlier run helps the next.
        for variable in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env.pop(variable, None)
        command, self.marker = programs[name]
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=env)
        self.known = {}

    def wait_for_line(self):
        fd = self.process.stdout.fileno()
        pending = b""
        while True:
            left = LINE_DEADLINE - (time.monotonic() - self.started)
            if left <= 0:
                raise Failure(f"{self.name}: no line containing '{self.marker}' within {LINE_DEADLINE:.0f} s")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            data = os.read(fd, 65536)
            now = time.monotonic()
            if not data:
                raise Failure(f"{self.name}: ended (status {self.process.wait()}) before printing '{self.marker}'")
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            if any(self.marker.encode() in line for line in lines):
                return now - self.started

    def memory(self):
        self.known = process_tree(self.process.pid)
        by_kind = {}
        for pid in self.known:
            name = kind(pid, self.process.pid)
            by_kind[name] = by_kind.get(name, 0) + pss_kib(pid)
        web = sum(1 for pid in self.known if kind(pid, self.process.pid).startswith("WebKitWebProces"))
        return sum(by_kind.values()), web, by_kind

    def end(self):
        end_tree(self.process, self.known, EXIT_GRACE)
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


def measure(name):
    run = Run(name)
    try:
        seconds = run.wait_for_line()
        time.sleep(SETTLE)
        total, web, by_kind = run.memory()
        return seconds, total, web, by_kind
    except Failure:
        with open(os.path.join(work, f"{name}.stderr"), "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        if tail:
            sys.stderr.write(f"--- standard error of {name}:\n{tail}\n")
        raise
    finally:
        run.end()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    results = {name: [] for name in programs}
    for name in programs:  # warm-up: page cache, fontconfig, shader and font caches
        measure(name)
    for _ in range(runs):
        for name in programs:
            results[name].append(measure(name))

    def med(name, index):
        return statistics.median(r[index] for r in results[name])

    def spread(name):
        times = [r[0] for r in results[name]]
        return min(times), max(times)

    paired = statistics.median(a[0] / b[0] for a, b in zip(results["installer"], results["minimal"]))
    mib = {name: med(name, 1) / 1024 for name in programs}
    webs = {name: sorted({r[2] for r in results[name]}) for name in programs}
    kinds = {}
    for name in programs:
        names = sorted({k for r in results[name] for k in r[3]})
        kinds[name] = {k: statistics.median(r[3].get(k, 0) for r in results[name]) / 1024 for k in names}
    with open(out_file, "w") as f:
        for name in programs:
            lo, hi = spread(name)
            print(f"{name}_start={med(name, 0):.3f}", file=f)
            print(f"{name}_start_min={lo:.3f}", file=f)
            print(f"{name}_start_max={hi:.3f}", file=f)
            print(f"{name}_mib={mib[name]:.1f}", file=f)
            print(f"{name}_web={'/'.join(str(w) for w in webs[name])}", file=f)
            print(f"{name}_kinds=" + ", ".join(f"{k} {v:.1f}" for k, v in kinds[name].items()), file=f)
        print(f"start_ratio={med('installer', 0) / med('minimal', 0):.2f}", file=f)
        print(f"start_ratio_paired={paired:.2f}", file=f)
        print(f"memory_ratio={mib['installer'] / mib['minimal']:.2f}", file=f)


try:
    main()
except Failure as failure:
    sys.stderr.write(f"window benchmark failed: {failure}\n")
    sys.exit(1)
PY

xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  env PYTHONPATH="$PWD/bench" python3 "$work/harness.py" "$runs" "$work" "$work/results" "$installer" "$minimal"
declare -A r
while IFS='=' read -r key value; do r[$key]=$value; done <"$work/results"

printf '%-34s %14s %14s %8s\n' "window ($runs runs each, medians)" "installer" "minimal" "ratio"
printf '%-34s %12s s %12s s %7sx\n' "start to first script" "${r[installer_start]}" "${r[minimal_start]}" "${r[start_ratio]}"
printf '%-34s %14s %14s\n' "  fastest .. slowest run (s)" "${r[installer_start_min]}..${r[installer_start_max]}" \
  "${r[minimal_start_min]}..${r[minimal_start_max]}"
printf '%-34s %10s MiB %10s MiB %7sx\n' "Pss of the process tree" "${r[installer_mib]}" "${r[minimal_mib]}" "${r[memory_ratio]}"
printf '%-34s %14s %14s\n' "web processes" "${r[installer_web]}" "${r[minimal_web]}"
printf '%-34s %14s (%s MiB)\n' "stripped executable" "$size_bytes B" "$size_mib"
echo "Pss by process (MiB): installer: ${r[installer_kinds]}; minimal: ${r[minimal_kinds]}"

line1="start to first script ($runs runs each): installer ${r[installer_start]} s (${r[installer_start_min]}..${r[installer_start_max]}), minimal window ${r[minimal_start]} s (${r[minimal_start_min]}..${r[minimal_start_max]}), installer/minimal ${r[start_ratio]}x, paired ${r[start_ratio_paired]}x (target <= 1.3x)"
line2="Pss of the whole process tree 1 s after the first script: installer ${r[installer_mib]} MiB, minimal window ${r[minimal_mib]} MiB, installer/minimal ${r[memory_ratio]}x; web processes: installer ${r[installer_web]}, minimal ${r[minimal_web]}"
line3="Pss by process (MiB), installer: ${r[installer_kinds]}; minimal window: ${r[minimal_kinds]}"
line4="stripped release executable: $size_bytes bytes ($size_mib MiB)"
summary="summary: window start ${r[start_ratio]}x the minimal WebKitGTK window, memory ${r[memory_ratio]}x, ${r[installer_web]} web process(es), ${size_mib} MiB stripped"
echo "$summary"
record_results window.sh "$line1" "$line2" "$line3" "$line4" "$summary"
