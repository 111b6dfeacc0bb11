#!/usr/bin/env bash
# Download throughput of the installer's transfer engine against curl and aria2c, all fetching
# the same 1 GiB file from a loopback nginx in the same run:
#   - unthrottled: ours against `curl -o` (target >= 0.9x);
#   - with nginx's per-connection rate cap (limit_rate), the case the four ranges exist for:
#     ours against curl (target >= 3.7x, the limit is 4x) and against `aria2c -x4 -s4`
#     (target >= 1.05x);
#   - peak resident memory of our unthrottled download (target <= 32 MiB).
# Ratios are throughput ratios: above 1 means ours is faster. BENCH_RECORD=1 appends the result
# lines to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh

size_mib=${BENCH_SIZE_MIB:-1024}
rate=${BENCH_RATE:-25m}

scripts/bootstrap >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target download_bench >/dev/null
ours="$PWD/build/default/download_bench"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/www" "$work/out" "$work/nginx/logs"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/www/payload.bin"
chmod 644 "$work/www/payload.bin"
expected=$(md5sum "$work/www/payload.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
user_line=""
[[ $(id -u) -eq 0 ]] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /fast/ { alias $work/www/; }
    location /slow/ { alias $work/www/; limit_rate $rate; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/fast/payload.bin" --range 0-0 && break
  sleep 0.1
done

now() { date +%s.%N; }
check() {  # the file must be the payload, or no figure means anything
  local got
  got=$(md5sum "$1" | cut -d' ' -f1)
  [[ "$got" == "$expected" ]] || { echo "corrupt download from $2" >&2; exit 1; }
  rm -f "$1"
}
timed_curl() {
  local start end
  start=$(now)
  curl -s -o "$work/out/curl.bin" "$1"
  end=$(now)
  check "$work/out/curl.bin" curl
  echo "$end - $start" | bc -l
}
timed_ours() {
  local line
  line=$("$ours" "$1" "$work/out")
  check "$work/out/payload.bin" ours
  echo "${line%% *}"
}
timed_aria2c() {
  local start end
  start=$(now)
  aria2c -q -x4 -s4 --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o aria.bin "$1"
  end=$(now)
  check "$work/out/aria.bin" aria2c
  echo "$end - $start" | bc -l
}
mibps() { echo "scale=1; $size_mib / $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }

fast="http://127.0.0.1:$port/fast/payload.bin"
slow="http://127.0.0.1:$port/slow/payload.bin"
cat "$work/www/payload.bin" >/dev/null

lines=()
curl_fast=$(timed_curl "$fast")
ours_fast=$(timed_ours "$fast")
lines+=("unthrottled ${size_mib} MiB: ours $(mibps "$ours_fast") MiB/s, curl $(mibps "$curl_fast") MiB/s, ratio $(ratio "$curl_fast" "$ours_fast")x (target >= 0.9x)")
echo "${lines[-1]}"

rss_kib=$( { /usr/bin/time -f '%M' "$ours" "$fast" "$work/out" >/dev/null; } 2>&1 | tail -n1)
check "$work/out/payload.bin" ours
lines+=("peak resident memory of our ${size_mib} MiB download: $((rss_kib / 1024)) MiB (target <= 32 MiB)")
echo "${lines[-1]}"

curl_slow=$(timed_curl "$slow")
ours_slow=$(timed_ours "$slow")
aria_slow=$(timed_aria2c "$slow")
lines+=("rate-capped ($rate per connection): ours $(mibps "$ours_slow") MiB/s, curl $(mibps "$curl_slow") MiB/s, ratio $(ratio "$curl_slow" "$ours_slow")x (target >= 3.7x)")
echo "${lines[-1]}"
lines+=("rate-capped ($rate per connection): ours $(mibps "$ours_slow") MiB/s, aria2c -x4 -s4 $(mibps "$aria_slow") MiB/s, ratio $(ratio "$aria_slow" "$ours_slow")x (target >= 1.05x)")
echo "${lines[-1]}"

summary="summary: vs curl $(ratio "$curl_fast" "$ours_fast")x unthrottled, $(ratio "$curl_slow" "$ours_slow")x capped; vs aria2c $(ratio "$aria_slow" "$ours_slow")x capped; peak RSS $((rss_kib / 1024)) MiB"
echo "$summary"
record_results download.sh "${lines[@]}" "$summary"
