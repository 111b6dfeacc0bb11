#!/usr/bin/env bash
# The installer page in the release build:
#  - weight: the production bundle's scripts and stylesheets (build/release/page/assets), raw and
#    as the executable carries them (Brotli, quality 11), the whole page folder, and the asset table;
#  - size: the stripped release executable with the page inside (goal: at most 3 MiB, the 7z tool
#    beside it not counted);
#  - start-up: from the process's start to the first carousel slide on screen, against the least a
#    WebKitGTK 4.1 window needs to run its first script (bench/minimal_window.c, as bench/window.sh).
#
# How the slide is seen: the harness reads the pixels of the installer's window from the X server
# (Xvfb has no compositor, so GetImage returns what was painted) every 10 ms, and the
# slide counts as shown once at least 90 % of the sampled pixels, on rows clear of the caption, are
# within a small tolerance of the first slide's picture scaled as the page scales it. That is the
# picture itself, decoded, laid out and painted, whatever the page's code does on the way; a
# WebDriver session would have to start the installer in automation mode (another way of creating
# its view, and a driver handshake before the page loads) and could only poll DOM and resource
# timing, which say "loaded", not "painted". The page's "frontend init" line on standard output (its
# root component has mounted, the carousel's DOM exists) is timed in the same runs.
#
# The installer runs without arguments in a fresh HOME. Its feed is a loopback port that accepts
# and never answers, so the page stays on its carousel ("getting information") instead of switching
# to the error view a refused feed leads to. The https proxy points there too: the bug report
# configuration the install starts with, and the alternate feed, would otherwise look up the
# product's real hosts. Nothing leaves the loopback interface.
#
# Runs alternate (installer, minimal, installer, ...) after one unrecorded warm-up of each; medians
# are reported. BENCH_RUNS sets the runs of each (default 9, at least 7); BENCH_RECORD=1 appends the
# result lines to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh
runs=${BENCH_RUNS:-9}
((runs >= 7)) || { echo "BENCH_RUNS must be at least 7" >&2; exit 2; }
# The harness needs the Debian python's Xlib, which another python3 on PATH may not have.
py=/usr/bin/python3
for tool in xvfb-run strip cc pkg-config bc "$py"; do
  command -v "$tool" >/dev/null || { echo "page benchmark: $tool is missing (scripts/bootstrap installs it)" >&2; exit 2; }
done
"$py" -c 'import Xlib' 2>/dev/null || { echo "page benchmark: python3-xlib is missing" >&2; exit 2; }

# OI_PAGE_DIR empty: the installer page, whatever an older configuration of build/release left in
# its cache (the shell's test page was the default before the page existed).
cmake --preset release -D OI_PAGE_DIR= >/dev/null
cmake --build --preset release >/dev/null
build=$PWD/build/release
installer=$build/online-installer
page_dir=$build/page
table_cpp=$build/generated/online-installer_page/online-installer_page.cpp
table_bin=$build/generated/online-installer_page/online-installer_page.bin
minimal=$build/bench/minimal_window
mkdir -p "$(dirname "$minimal")"
# shellcheck disable=SC2046  # pkg-config's flags are meant to split into words
cc -O2 -Wall -Wextra -Werror -o "$minimal" bench/minimal_window.c $(pkg-config --cflags --libs webkit2gtk-4.1)
title=$(sed -n 's/.*kInstallerName = "\(.*\)";/\1/p' "$build/generated/core/product.h")
[[ -n "$title" ]] || { echo "page benchmark: no installer name in product.h" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

strip -o "$work/online-installer.stripped" "$installer"
exe_bytes=$(stat -c %s "$work/online-installer.stripped")
exe_mib=$(echo "scale=2; $exe_bytes / 1048576" | bc -l)
if ((exe_bytes <= 3 * 1048576)); then exe_goal="within the 3 MiB goal"; else exe_goal="OVER the 3 MiB goal"; fi

# The compressed sizes are the ones the executable carries: the asset table's generator records
# each file's raw and Brotli size (quality 11, the encoder's default window) in the table it writes.
cat >"$work/sizes.py" <<'PY'
import json
import os
import re
import sys

page_dir, table_cpp, table_bin, profile = sys.argv[1:5]


def unescape(literal):
    # The generator writes paths as C string literals: \" \\ \n and three-digit octal bytes.
    out = bytearray()
    for match in re.finditer(r'\\([0-7]{3})|\\(.)|([^\\])', literal, re.S):
        if match[1]:
            out.append(int(match[1], 8))
        elif match[2]:
            out += b"\n" if match[2] == "n" else match[2].encode()
        else:
            out += match[3].encode()
    return out.decode()


entries = {}
with open(table_cpp) as f:
    for match in re.finditer(r'^\s*\{"((?:[^"\\]|\\.)*)", \{\w+ \+ \d+, (\d+)\}, (\d+)\},$', f.read(), re.M):
        entries[unescape(match[1])] = (int(match[3]), int(match[2]))
if not entries:
    sys.exit(f"no entries in {table_cpp}")

page_bytes = page_files = 0
for root, _, names in os.walk(page_dir):
    for name in names:
        path = os.path.join(root, name)
        size = os.path.getsize(path)
        page_bytes += size
        page_files += 1
        url = "/" + os.path.relpath(path, page_dir).replace(os.sep, "/")
        # A table that does not match the folder was made from another page.
        if entries.get(url, (None,))[0] != size:
            sys.exit(f"the asset table does not hold {url} as built ({size} bytes): stale table")

theme = json.load(open(profile))["appResource"].get("theme", "blue")
totals = {"js": [0, 0, 0], "css": [0, 0, 0], "start": [0, 0, 0]}
for url, (raw, compressed) in sorted(entries.items()):
    if not url.startswith("/assets/"):
        continue
    name = url[len("/assets/"):]
    kind = "js" if name.endswith(".js") else "css" if name.endswith(".css") else None
    if kind is None:
        continue
    print(f"file={name} {raw} {compressed}")
    totals[kind] = [totals[kind][0] + 1, totals[kind][1] + raw, totals[kind][2] + compressed]
    # What the first view loads: the script, the main stylesheet and the profile's theme.
    if kind == "js" or name.startswith("index-") or name.startswith(theme + "-"):
        totals["start"] = [totals["start"][0] + 1, totals["start"][1] + raw, totals["start"][2] + compressed]
for kind, (count, raw, compressed) in totals.items():
    print(f"{kind}_files={count}\n{kind}_raw={raw}\n{kind}_br={compressed}")
print(f"page_raw={page_bytes}\npage_files={page_files}")
print(f"table_bytes={os.path.getsize(table_bin)}\ntable_entries={len(entries)}")
print(f"table_raw={sum(raw for raw, _ in entries.values())}")
PY
"$py" "$work/sizes.py" "$page_dir" "$table_cpp" "$table_bin" profile/product.json >"$work/sizes"
declare -A s
files=()
while IFS='=' read -r key value; do
  if [[ $key == file ]]; then files+=("$value"); else s[$key]=$value; fi
done <"$work/sizes"

cat >"$work/harness.py" <<'PY'
"""Starts the installer and the minimal window in turn: the installer is timed to its page's
"frontend init" line and to its first slide on screen, the minimal window to its first-script line.
Each program and what is left of its descendants is ended by PID."""
import json
import os
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from Xlib import X, display as xdisplay, error as xerror  # noqa: E402

DEADLINE = 20.0  # seconds a program gets to show what is timed
POLL = 0.01  # seconds between two looks at the window's pixels (each costs about 0.5 ms)
EXIT_GRACE = 5.0  # seconds between SIGTERM and SIGKILL
TOLERANCE = 24  # per colour channel: scaling filters differ by a few levels, a blank page by far more
SHOWN = 0.90  # share of the sampled pixels that must match
STEP = 3  # every third pixel of a row is compared, so a look costs this process little time

runs, work, out_file, installer, minimal, title, profile, page_dir = sys.argv[1:9]
runs = int(runs)


from processes import end_tree, process_tree  # noqa: E402  (bench/, on PYTHONPATH)
from pngread import read_png as decode_png  # noqa: E402  (tests/gui/, on PYTHONPATH)

class Failure(Exception):
    pass


# ---- the first slide as the page shows it ----

def read_png(path, last_row):
    """Rows 0..last_row of an 8-bit RGB or RGBA PNG as lists of (r, g, b), and its size."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        picture = decode_png(data, last_row)
    except ValueError as error:
        raise Failure(f"{path}: {error}")
    rows = [[picture.pixel(x, y) for x in range(picture.width)] for y in range(len(picture.rows))]
    return rows, picture.width, picture.height


def expected_rows():
    """{row of the slide: [(r, g, b) per column]} for a few rows clear of the caption: the first
    slide's picture as `background-size: cover; background-position: center` lays it out."""
    slide = json.load(open(profile))["appResource"]["swiper"][0]
    width, height = slide["width"], slide["height"]
    caption_top, caption_bottom = slide["pos"]["top"], slide["pos"]["bottom"]
    wanted = [y for y in (int(height * f) for f in (0.06, 0.2, 0.3, 0.88, 0.96)) if not caption_top - 4 <= y <= caption_bottom + 4]
    picture = os.path.join(page_dir, "swiper", slide["image"])
    with open(picture, "rb") as f:
        w, h = struct.unpack(">II", f.read(24)[16:24])
    scale = max(width / w, height / h)
    ox, oy = (width - w * scale) / 2, (height - h * scale) / 2
    # Bilinear sampling at each pixel's centre: for the 2:1 pictures of the page this is the
    # average of a 2x2 block, which is what WebKit's filter gives too.
    last = min(h - 1, int((max(wanted) + 0.5 - oy) / scale + 1))
    rows, w, h = read_png(picture, last)

    def sample(fx, fy):
        fx, fy = min(max(fx, 0), w - 1), min(max(fy, 0), len(rows) - 1)
        x0, y0 = int(fx), int(fy)
        x1, y1 = min(x0 + 1, w - 1), min(y0 + 1, len(rows) - 1)
        ax, ay = fx - x0, fy - y0
        return tuple(
            round((rows[y0][x0][c] * (1 - ax) + rows[y0][x1][c] * ax) * (1 - ay)
                  + (rows[y1][x0][c] * (1 - ax) + rows[y1][x1][c] * ax) * ay)
            for c in range(3)
        )

    return {
        y: [sample((x + 0.5 - ox) / scale - 0.5, (y + 0.5 - oy) / scale - 0.5) for x in range(width)]
        for y in wanted
    }


class Screen:
    """The installer's window on the X display, found by title and owner, read by GetImage."""

    def __init__(self, expected):
        self.display = xdisplay.Display()
        self.root = self.display.screen().root
        self.expected = expected
        self.width = len(next(iter(expected.values())))
        self.pid_atom = self.display.intern_atom("_NET_WM_PID")
        self.window = None

    def forget(self):
        self.window = None

    def find(self, pid):
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable or window.get_wm_name() != title:
                    continue
                owner = window.get_full_property(self.pid_atom, X.AnyPropertyType)
                if owner and owner.value and owner.value[0] == pid:
                    return window
            except xerror.XError:
                continue
        return None

    def slide_shown(self, pid):
        """Whether the first slide is on screen: its rows, inside #app's 1 px border."""
        try:
            if self.window is None:
                self.window = self.find(pid)
                if self.window is None:
                    return False
            # The window opens at the shell's size and the page resizes it: read only what it has.
            geometry = self.window.get_geometry()
            width = min(self.width, geometry.width - 1)
            rows = [(y, row) for y, row in self.expected.items() if 0 < width and 1 + y < geometry.height]
            total = len(rows) * len(range(0, width, STEP))
            # Until the slide is there nearly every pixel differs: the first row settles it.
            allowed = total - SHOWN * total
            missed = 0
            for y, row in rows:
                data = self.window.get_image(1, 1 + y, width, 1, X.ZPixmap, 0xFFFFFFFF).data
                for x in range(0, width, STEP):
                    r, g, b = row[x]
                    # 24-bit depth in 32-bit pixels, least significant byte first: B, G, R, unused.
                    pb, pg, pr = data[4 * x], data[4 * x + 1], data[4 * x + 2]
                    if abs(pr - r) > TOLERANCE or abs(pg - g) > TOLERANCE or abs(pb - b) > TOLERANCE:
                        missed += 1
                if missed > allowed:
                    return False
            return total > 0
        except (xerror.XError, IndexError):
            # Not mapped yet, being resized, or gone: look again on the next poll.
            self.window = None
            return False


# ---- a feed that never answers ----

class Silent:
    """A loopback port that accepts connections and never sends a byte; each run's connections
    are closed when it ends."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(64)
        self.base = f"http://127.0.0.1:{self.socket.getsockname()[1]}"
        self.held, self.lock = [], threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(connection)

    def drop(self):
        with self.lock:
            held, self.held = self.held, []
        for connection in held:
            connection.close()


# ---- the processes ----




class Run:
    """One started program; end() stops it and every descendant it still has, by PID."""

    def __init__(self, name, command, env_extra):
        self.name = name
        self.home = tempfile.mkdtemp(prefix="home-", dir=work)
        self.stderr_path = os.path.join(work, f"{name}.stderr")
        self.stderr = open(self.stderr_path, "wb")
        env = dict(os.environ, HOME=self.home)
        # A fresh home for each run: nothing cached by an earlier run helps the next. No proxy
        # settings of the caller's: only the harness's loopback port may be reached.
        for variable in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HTTP_PROXY",
                         "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                         "no_proxy", "FEED_URL", "TRACE_URL"):
            env.pop(variable, None)
        env.update(env_extra)
        self.known = {}
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.stderr, env=env)

    def watch(self, marker, screen=None):
        """Seconds from the start to the first line containing `marker` and, with a screen, to the
        first slide on it. Standard output is read all along, so a full pipe never stalls the
        program."""
        fd = self.process.stdout.fileno()
        pending, line_at, slide_at, looked = b"", None, None, 0.0
        if screen:
            screen.forget()
        while line_at is None or (screen and slide_at is None):
            now = time.monotonic()
            if now - self.started > DEADLINE:
                missing = f"line containing '{marker}'" if line_at is None else "first slide on screen"
                raise Failure(f"{self.name}: no {missing} within {DEADLINE:.0f} s")
            if screen and slide_at is None and now - looked >= POLL:
                looked = now
                if screen.slide_shown(self.process.pid):
                    slide_at = time.monotonic() - self.started
            ready, _, _ = select.select([fd], [], [], POLL if screen else DEADLINE / 20)
            if not ready:
                continue
            data = os.read(fd, 65536)
            now = time.monotonic()
            if not data:
                raise Failure(f"{self.name}: ended (status {self.process.wait()}) before all was seen")
            if line_at is not None:
                continue
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            if any(marker.encode() in line for line in lines):
                line_at = now - self.started
        return line_at, slide_at

    def end(self):
        end_tree(self.process, self.known, EXIT_GRACE)
        self.process.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.home, ignore_errors=True)


def measure(name, screen, silent):
    if name == "installer":
        env = {
            "FEED_URL": silent.base + "/latest-mac.yml",
            "TRACE_URL": silent.base + "/track",
            "HTTPS_PROXY": silent.base,
            "https_proxy": silent.base,
        }
        run = Run(name, [installer], env)
    else:
        run = Run(name, [minimal], {})
    try:
        if name == "installer":
            return run.watch("frontend init", screen)
        return run.watch("first script")
    except Failure:
        with open(run.stderr_path, "rb") as f:
            tail = f.read()[-2000:].decode(errors="replace")
        if tail:
            sys.stderr.write(f"--- standard error of {name}:\n{tail}\n")
        raise
    finally:
        run.end()
        silent.drop()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    screen = Screen(expected_rows())
    silent = Silent()
    programs = ("installer", "minimal")
    results = {name: [] for name in programs}
    for name in programs:  # warm-up: page cache, fontconfig, shader and font caches
        measure(name, screen, silent)
    for _ in range(runs):
        for name in programs:
            results[name].append(measure(name, screen, silent))

    mount = [r[0] for r in results["installer"]]
    slide = [r[1] for r in results["installer"]]
    first = [r[0] for r in results["minimal"]]
    med = statistics.median
    with open(out_file, "w") as f:
        for key, values in (("slide", slide), ("mount", mount), ("minimal", first)):
            print(f"{key}={med(values):.3f}", file=f)
            print(f"{key}_min={min(values):.3f}", file=f)
            print(f"{key}_max={max(values):.3f}", file=f)
        print(f"slide_after_mount={med(s - m for s, m in zip(slide, mount)):.3f}", file=f)
        print(f"slide_ratio={med(slide) / med(first):.2f}", file=f)
        print(f"slide_ratio_paired={med(s / m for s, m in zip(slide, first)):.2f}", file=f)
        print(f"mount_ratio={med(mount) / med(first):.2f}", file=f)


try:
    main()
except Failure as failure:
    sys.stderr.write(f"page benchmark failed: {failure}\n")
    sys.exit(1)
PY

# Other work on the 2 cores stretches every absolute time; the load before and after says how much.
load_before=$(cut -d" " -f1 /proc/loadavg)
xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  env PYTHONPATH="$PWD/bench:$PWD/tests/gui" "$py" "$work/harness.py" "$runs" "$work" "$work/results" "$installer" "$minimal" "$title" \
  "$PWD/profile/product.json" "$page_dir"
load_after=$(cut -d" " -f1 /proc/loadavg)
declare -A r
while IFS='=' read -r key value; do r[$key]=$value; done <"$work/results"

kib() { echo "scale=1; $1 / 1024" | bc -l; }
printf '%-44s %12s %12s\n' "page bundle (build/release/page/assets)" "raw" "brotli -q11"
for line in "${files[@]}"; do
  read -r name raw compressed <<<"$line"
  printf '  %-42s %10s B %10s B\n' "$name" "$raw" "$compressed"
done
printf '%-44s %8s KiB %8s KiB\n' "scripts (${s[js_files]})" "$(kib "${s[js_raw]}")" "$(kib "${s[js_br]}")"
printf '%-44s %8s KiB %8s KiB\n' "stylesheets (${s[css_files]})" "$(kib "${s[css_raw]}")" "$(kib "${s[css_br]}")"
printf '%-44s %8s KiB %8s KiB\n' "loaded by the first view (${s[start_files]} files)" "$(kib "${s[start_raw]}")" "$(kib "${s[start_br]}")"
printf '%-44s %8s KiB %8s KiB\n' "whole page folder (${s[page_files]} files) / table" "$(kib "${s[page_raw]}")" "$(kib "${s[table_bytes]}")"
printf '%-44s %12s (%s MiB, %s)\n' "stripped release executable" "$exe_bytes B" "$exe_mib" "$exe_goal"
echo
printf '%-44s %10s %16s\n' "start-up ($runs runs each, medians)" "seconds" "fastest..slowest"
printf '%-44s %10s %16s\n' "installer: first carousel slide on screen" "${r[slide]}" "${r[slide_min]}..${r[slide_max]}"
printf '%-44s %10s %16s\n' "installer: \"frontend init\" line (mount)" "${r[mount]}" "${r[mount_min]}..${r[mount_max]}"
printf '%-44s %10s %16s\n' "minimal window: first script" "${r[minimal]}" "${r[minimal_min]}..${r[minimal_max]}"
printf '%-44s %10s\n' "slide after mount (median of runs)" "${r[slide_after_mount]}"
printf '%-44s %9sx (paired %sx)\n' "slide / minimal first script" "${r[slide_ratio]}" "${r[slide_ratio_paired]}"
printf '%-44s %10s\n' "load average before / after" "$load_before / $load_after"

line1="page bundle under build/release/page/assets: scripts (${s[js_files]}) ${s[js_raw]} bytes raw, ${s[js_br]} Brotli; stylesheets (${s[css_files]}) ${s[css_raw]} raw, ${s[css_br]} Brotli; the first view loads ${s[start_files]} of them, ${s[start_raw]} raw, ${s[start_br]} Brotli"
line2="whole page folder: ${s[page_files]} files, ${s[page_raw]} bytes raw; asset table (.bin, with /bridge.js): ${s[table_entries]} entries, ${s[table_raw]} bytes raw, ${s[table_bytes]} compressed"
line3="stripped release executable with the page: $exe_bytes bytes ($exe_mib MiB), $exe_goal"
line4="start to the first carousel slide on screen ($runs runs each): ${r[slide]} s (${r[slide_min]}..${r[slide_max]}); \"frontend init\" line ${r[mount]} s (${r[mount_min]}..${r[mount_max]}), slide ${r[slide_after_mount]} s after it; minimal window's first script ${r[minimal]} s (${r[minimal_min]}..${r[minimal_max]}); slide/minimal ${r[slide_ratio]}x, paired ${r[slide_ratio_paired]}x, mount/minimal ${r[mount_ratio]}x; load average $load_before before, $load_after after"
summary="summary: first slide ${r[slide]} s after start (${r[slide_ratio]}x the minimal window's first script), bundle ${s[js_br]} + ${s[css_br]} bytes Brotli (script + stylesheets), executable $exe_mib MiB stripped"
echo "$summary"
record_results page.sh "$line1" "$line2" "$line3" "$line4" "$summary"
