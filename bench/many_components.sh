#!/usr/bin/env bash
# A feed of many small components (1,000 ZIP archives of 16 KiB by default) from a loopback nginx:
#   - the installer's download phase (from its first "Downloading" event to its first
#     "Installing" one: every component fetched and its MD5 checked) against `aria2c -j8 -i`
#     verifying the same MD5s, and against `curl --parallel --parallel-max 8` + `md5sum -c`;
#   - the whole headless install against aria2c -j8 followed by one `7zz x` per archive;
#   - the installer's peak threads, open descriptors and TCP connections to the server
#     (sampled every few milliseconds, so lower bounds), under `ulimit -n 256`.
# Ratios are time ratios, the tool's time over ours: above 1 means ours is faster.
# Needs nginx, aria2c, curl, 7zz and python3 (scripts/bootstrap installs them). BENCH_BUILD_DIR
# picks the build folder (build/default); BENCH_RECORD=1 appends the results to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh

count=${BENCH_COMPONENTS:-1000}
size_kib=${BENCH_COMPONENT_KIB:-16}
build=${BENCH_BUILD_DIR:-build/default}
runs=${BENCH_RUNS:-3}

cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target online-installer >/dev/null
installer="$PWD/$build/online-installer"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www/c" "$work/nginx/logs" "$work/bin"

# The archives, the feed, aria2c's input file and curl's configuration, all naming the same files.
python3 - "$work" "$count" "$size_kib" profile/product.json <<'PY'
import base64, hashlib, io, json, os, sys, zipfile
work, count, size_kib, profile = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
name = json.load(open(profile))["appInfo"]["name"]
www = os.path.join(work, "www")
def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as archive:
        for entry, data in entries:
            archive.writestr(entry, data)
    return open(path, "rb").read()
app = write_zip(os.path.join(www, "app.zip"), [(name + ".app/Contents/version", b"bench")])
feed = ["version: 2.0.0", "files:", "  - url: app.zip",
        "    sha512: " + base64.b64encode(hashlib.sha512(app).digest()).decode(), "    size: %d" % len(app),
        "componments:"]
aria, curl, sums = [], [], []
for i in range(1, count + 1):
    role = "c%04d" % i
    data = write_zip(os.path.join(www, "c", "%04d.zip" % i), [(role + "/data.bin", os.urandom(size_kib * 1024))])
    md5 = hashlib.md5(data).hexdigest()
    feed += ["  - role: " + role, "    version: '2'", "    url: /c/%04d.zip" % i, "    md5: " + md5,
             "    size: %d" % len(data)]
    aria += ["URL/c/%04d.zip" % i, "  out=%04d.zip" % i, "  checksum=md5=" + md5]
    curl += ['url = "URL/c/%04d.zip"' % i, 'output = "%04d.zip"' % i]
    sums.append("%s  %04d.zip" % (md5, i))
open(os.path.join(www, "latest-mac.yml"), "w").write("\n".join(feed) + "\n")
open(os.path.join(work, "aria.txt"), "w").write("\n".join(aria) + "\n")
open(os.path.join(work, "curl.txt"), "w").write("\n".join(curl) + "\n")
open(os.path.join(work, "md5.txt"), "w").write("\n".join(sums) + "\n")
PY

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
refused=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
sed -i "s|URL|http://127.0.0.1:$port|" "$work/aria.txt" "$work/curl.txt"
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port backlog=4096;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/latest-mac.yml" && break
  sleep 0.1
done
cat "$work"/www/c/* >/dev/null
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

now() { date +%s.%N; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
best() { printf '%s\n' "$@" | sort -g | head -n1; }

# One headless install in a fresh HOME under `ulimit -n 256`. Prints "<download s> <whole s>
# <peak threads> <peak descriptors> <peak connections>".
run_ours() {
  rm -rf "$work/home"
  mkdir -p "$work/home"
  python3 - "$installer" "http://127.0.0.1:$port/latest-mac.yml" "$work" "$port" "$refused" <<'PY'
import os, resource, subprocess, sys, threading, time
installer, feed, work, port, refused = sys.argv[1:6]
env = {"HOME": work + "/home", "PATH": work + "/bin:/usr/bin:/bin",
       "INSTALLER_CONFIG_URL": "http://127.0.0.1:" + refused, "INSTALLER_REPORT_URL": "http://127.0.0.1:" + refused}
limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
start = time.monotonic()
child = subprocess.Popen([installer, "--headless", "--feed-url", feed], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True, preexec_fn=limit)
marks = {}
def read_events():
    for line in child.stderr:
        for state in ("Downloading", "Installing"):
            if '"state":"%s"' % state in line and state not in marks:
                marks[state] = time.monotonic()
        marks["last"] = line.strip()
reader = threading.Thread(target=read_events)
reader.start()
peak = {"threads": 0, "fds": 0, "connections": 0}
remote = ":%04X" % int(port)
while child.poll() is None:
    try:
        for line in open("/proc/%d/status" % child.pid):
            if line.startswith("Threads:"):
                peak["threads"] = max(peak["threads"], int(line.split()[1]))
        peak["fds"] = max(peak["fds"], len(os.listdir("/proc/%d/fd" % child.pid)))
        established = 0
        for line in open("/proc/net/tcp").readlines()[1:]:
            fields = line.split()
            if fields[2].endswith(remote) and fields[3] == "01":
                established += 1
        peak["connections"] = max(peak["connections"], established)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    time.sleep(0.002)
end = time.monotonic()
reader.join()
if child.returncode != 0 or "Installing" not in marks:
    sys.exit("the installer failed: %s" % marks.get("last"))
print("%.3f %.3f %d %d %d" % (marks["Installing"] - marks["Downloading"], end - start, peak["threads"], peak["fds"],
                               peak["connections"]))
PY
}

timed_aria2c() {
  rm -rf "$work/aria" && mkdir -p "$work/aria"
  local start end
  start=$(now)
  aria2c -q -j8 --allow-overwrite=true --auto-file-renaming=false -d "$work/aria" -i "$work/aria.txt"
  end=$(now)
  echo "$end - $start" | bc -l
}
timed_curl() {
  rm -rf "$work/curl" && mkdir -p "$work/curl"
  local start end
  start=$(now)
  (cd "$work/curl" && curl -s --no-progress-meter --parallel --parallel-max 8 -K "$work/curl.txt" 2>/dev/null &&
    md5sum --quiet -c "$work/md5.txt")
  end=$(now)
  echo "$end - $start" | bc -l
}
timed_aria2c_and_7zz() {
  rm -rf "$work/aria" "$work/unpacked" && mkdir -p "$work/aria" "$work/unpacked"
  local start end
  start=$(now)
  aria2c -q -j8 --allow-overwrite=true --auto-file-renaming=false -d "$work/aria" -i "$work/aria.txt"
  for archive in "$work"/aria/*.zip; do 7zz x -y -bso0 -bsp0 -o"$work/unpacked" "$archive"; done
  end=$(now)
  echo "$end - $start" | bc -l
}

ours_download=() ours_whole=() aria=() curl_times=() aria_7zz=() threads=0 fds=0 connections=0
for _ in $(seq "$runs"); do
  read -r download whole t f c < <(run_ours)
  ours_download+=("$download") ours_whole+=("$whole")
  ((t > threads)) && threads=$t
  ((f > fds)) && fds=$f
  ((c > connections)) && connections=$c
  aria+=("$(timed_aria2c)")
  curl_times+=("$(timed_curl)")
  aria_7zz+=("$(timed_aria2c_and_7zz)")
done
d=$(best "${ours_download[@]}") w=$(best "${ours_whole[@]}") a=$(best "${aria[@]}") c=$(best "${curl_times[@]}")
a7=$(best "${aria_7zz[@]}")

lines=()
lines+=("$count components of $size_kib KiB, best of $runs: download and verify, ours ${d} s, aria2c -j8 ${a} s, ratio $(ratio "$a" "$d")x")
echo "${lines[-1]}"
lines+=("download and verify: ours ${d} s, curl --parallel-max 8 + md5sum -c ${c} s, ratio $(ratio "$c" "$d")x")
echo "${lines[-1]}"
lines+=("whole install: ours ${w} s, aria2c -j8 + 7zz x per archive ${a7} s, ratio $(ratio "$a7" "$w")x")
echo "${lines[-1]}"
lines+=("ours under ulimit -n 256: peak threads $threads, peak descriptors $fds, peak connections $connections (sampled)")
echo "${lines[-1]}"
record_results many_components.sh "${lines[@]}"
