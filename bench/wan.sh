#!/usr/bin/env bash
# The installer over an emulated wide-area link, against established tools over the same link in
# the same run:
#   - download and verify a file of BENCH_SIZE_MIB (400) MiB: ours (download_bench md5: four
#     ranges, hashed while they arrive) against `curl && md5sum` (goal: ours >= 4.0x faster) and
#     `aria2c -x4 -s4 && md5sum` (goal >= 1.15x);
#   - the same file behind a chain of four redirects (a "latest" location, as makers publish):
#     ours against `curl -L && md5sum`, and the responses and connections nginx counted for ours
#     (the chain once per download, the pieces straight to its end);
#   - the whole demo install (bench/install.sh's comparison over the link): ours takes at most
#     0.5x the time of curl + digest check + 7zz, one archive after another; and for one more
#     install, the bytes nginx sent for the largest archive and the connections it saw;
#   - Retry after a cut: a feed whose one big component is that file; the server is stopped once
#     90 % of it is in the installer's cache, the run fails, the server comes back and a new run
#     of the installer with the same home folder finishes. Figure: the bytes the server sent for
#     the component in the second run over its size (goal <= 15 %).
# Times are best of BENCH_RUNS (3) runs; every download's digest is checked against the real one.
#
# The link: nginx (limit_rate BENCH_RATE, 25m, per connection) in a network namespace of its own,
# reached over a veth pair from the host, where the clients run. nftables in the namespace drops
# BENCH_LOSS_PER_MILLE (1, i.e. 0.1 %) of the TCP segments crossing the veth in each direction.
# The pair keeps its segmentation offload, as a real network card does: cut to 1500-byte packets,
# the kernel's per-packet work took about 3 s of system time per 400 MiB in each client, so the
# two cores, not the link, set the pace and every client's figure said more about the emulator
# than about the client (four connections then reached only about 80 MiB/s together). The round
# trip of BENCH_RTT_MS (40) ms comes from bench/delay_line, a TCP forwarder in the namespace
# between the veth and nginx, because this machine's kernel has no netem qdisc (tc does not know
# "netem") that could delay the packets themselves. That is a compromise: TCP runs separately on
# each side of the forwarder, so requests and responses see the latency (the first byte of a
# response arrives two round trips after connecting), but congestion control and loss recovery
# work on the short veth hop and never see the 40 ms. On a real 40 ms path, 0.1 % loss alone would
# hold a connection to a few MB/s, well under the cap; here every connection reaches the cap, so
# the figures show latency and the per-connection cap, not loss-limited connections.
#
# BENCH_RECORD=1 appends the result lines to bench/RESULTS.md.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source bench/record.sh

size_mib=${BENCH_SIZE_MIB:-400}
rate=${BENCH_RATE:-25m}
# nginx's units: k and m are 1024 and 1048576 bytes.
case "$rate" in
  *[mM]) rate_bytes=$((${rate%?} * 1048576)) ;;
  *[kK]) rate_bytes=$((${rate%?} * 1024)) ;;
  *) rate_bytes=$rate ;;
esac
runs=${BENCH_RUNS:-3}
rtt_ms=${BENCH_RTT_MS:-40}
loss_per_mille=${BENCH_LOSS_PER_MILLE:-1}
cut_percent=90

# Nothing in this run may leave the machine, whatever the environment says about proxies.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY
export no_proxy='*' NO_PROXY='*'

[[ $(id -u) -eq 0 ]] || { echo "wan.sh: run as root (it makes a network namespace)" >&2; exit 1; }
scripts/bootstrap >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target download_bench delay_line >/dev/null
# The release installer's report and configuration hosts are the product's own; a development
# configuration in a tree of its own lets the environment point them into the namespace, so the
# installer under test sends nothing anywhere else.
cmake --preset default -B build/bench-wan >/dev/null
cmake --build build/bench-wan --target online-installer >/dev/null
# BENCH_DOWNLOAD and BENCH_INSTALLER measure other builds (an earlier commit's, say) over the
# same link.
ours_download="${BENCH_DOWNLOAD:-$PWD/build/release/download_bench}"
delay_line="$PWD/build/release/delay_line"
installer="${BENCH_INSTALLER:-$PWD/build/bench-wan/online-installer}"
seven="$PWD/build/bench-wan/7z"

ns="oiwan$$"
host_if="oiwan$$h"
ns_if="oiwan$$n"
net="169.254.$(($$ % 200 + 20))"
host_addr="$net.1"
ns_addr="$net.2"
base="http://$ns_addr"

work=$(mktemp -d)
nginx_pid=""
delay_pid=""
installer_pid=""
made_ns=0
stop_pid() {  # stop_pid PID: TERM, then KILL if it lingers, and reap it
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_nginx() {
  [[ -n "$nginx_pid" ]] || return 0
  # Its workers are its children: a master that had to be killed outright leaves them behind.
  local workers
  workers=$(pgrep -P "$nginx_pid" || true)
  stop_pid "$nginx_pid"
  for worker in $workers; do kill -KILL "$worker" 2>/dev/null || true; done
  nginx_pid=""
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  [[ -n "$installer_pid" ]] && stop_pid "$installer_pid"
  stop_nginx
  [[ -n "$delay_pid" ]] && stop_pid "$delay_pid"
  if [[ $made_ns == 1 ]]; then
    ip netns delete "$ns" 2>/dev/null || true
    ip link delete "$host_if" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
  echo "wan.sh: $*" >&2
  exit 1
}

# ---- the link ----
ip netns add "$ns"
made_ns=1
ip link add "$host_if" type veth peer name "$ns_if" netns "$ns"
ip addr add "$host_addr/30" dev "$host_if"
ip -n "$ns" addr add "$ns_addr/30" dev "$ns_if"
ip link set "$host_if" up
ip -n "$ns" link set "$ns_if" up
ip -n "$ns" link set lo up
ip netns exec "$ns" nft -f - <<NFT
table inet wan {
  chain out {
    type filter hook output priority 0;
    oifname "$ns_if" meta l4proto tcp counter numgen random mod 1000 < $loss_per_mille counter drop
  }
  chain in {
    type filter hook input priority 0;
    iifname "$ns_if" meta l4proto tcp counter numgen random mod 1000 < $loss_per_mille counter drop
  }
}
NFT
start_delay_line() {
  ip netns exec "$ns" "$delay_line" "$ns_addr:80" 127.0.0.1:8080 "$((rtt_ms / 2))" &
  delay_pid=$!
}
start_delay_line

# ---- what the server serves ----
chmod 755 "$work"
mkdir -p "$work/www/cut" "$work/nginx/logs" "$work/out" "$work/bin"
scripts/make-demo-feed "$seven" "$work/www" >/dev/null
# The big file is a stored 7z archive of random bytes, so the same file is also a component the
# installer can unpack in the Retry measurement.
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/payload.bin"
"$seven" a -t7z -mx0 -bso0 -bsp0 "$work/www/cut/payload.7z" "$work/payload.bin"
rm -f "$work/payload.bin"
payload="$work/www/cut/payload.7z"
payload_size=$(stat -c %s "$payload")
payload_md5=$(md5sum "$payload" | cut -d' ' -f1)
ln "$work/www/harbor-3.2.0-mac.zip" "$work/www/cut/harbor-3.2.0-mac.zip"
cat >"$work/www/cut/latest-mac.yml" <<YML
version: 3.2.0
files:
  - url: harbor-3.2.0-mac.zip
    sha512: $(openssl dgst -sha512 -binary "$work/www/cut/harbor-3.2.0-mac.zip" | base64 -w0)
    size: $(stat -c %s "$work/www/cut/harbor-3.2.0-mac.zip")
componments:
  - role: media
    version: 3.2.0
    url: payload.7z
    md5: $payload_md5
    size: $payload_size
YML
chmod -R a+rX "$work/www"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

cat >"$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format wan '\$status \$bytes_sent "\$request" "\$http_range" \$connection';
  access_log $work/nginx/logs/access.log wan;
  sendfile on;
  server {
    listen 127.0.0.1:8080;
    root $work/www;
    limit_rate $rate;
    # Relative locations: the clients reach nginx through the delay line's port, not 8080.
    absolute_redirect off;
    location = /latest/0 { return 302 /latest/1; }
    location = /latest/1 { return 302 /latest/2; }
    location = /latest/2 { return 302 /latest/3; }
    location = /latest/3 { return 302 /cut/payload.7z; }
  }
}
CONF
start_nginx() {
  ip netns exec "$ns" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --range 0-0 "$base/latest-mac.yml" && return 0
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(tail -n3 "$work/nginx/logs/error.log")"
    sleep 0.1
  done
  fail "nginx does not answer through the link"
}
start_nginx
cat "$work"/www/*.* "$payload" >/dev/null

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
secs() { printf '%.2f' "$1"; }
md5_of() { md5sum "$1" | cut -d' ' -f1; }
min() { if [[ -z "$1" ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }
# "met" or "missed": whether `value op goal` holds, op being >= or <=.
verdict() { if (($(echo "$1 $2 $3" | bc -l))); then echo met; else echo missed; fi; }

# ---- a. download and verify ----
payload_url="$base/cut/payload.7z"
# Each prints its seconds; the file must be the payload and the digest the tool gave its MD5, or
# the figure means nothing.
ours_verified_once() {
  local start end line digest
  start=$(now)
  line=$("$ours_download" "$payload_url" "$work/out" md5) || fail "download_bench failed"
  end=$(now)
  digest=${line##* }
  [[ "$digest" == "$payload_md5" ]] || fail "ours reported MD5 $digest, the file's is $payload_md5"
  [[ $(md5_of "$work/out/payload.7z") == "$payload_md5" ]] || fail "corrupt download from ours"
  rm -rf "$work/out" && mkdir "$work/out"
  elapsed "$start" "$end"
}
# tool_verified_once NAME FILE COMMAND...: COMMAND downloads into $work/out/FILE, and md5sum
# follows; the two are timed as one.
tool_verified_once() {
  local name=$1 file=$2 start end digest
  shift 2
  start=$(now)
  "$@" || fail "$name failed"
  digest=$(md5_of "$work/out/$file")
  end=$(now)
  [[ "$digest" == "$payload_md5" ]] || fail "corrupt download from $name"
  rm -rf "$work/out" && mkdir "$work/out"
  elapsed "$start" "$end"
}
curl_verified_once() { tool_verified_once curl curl.7z curl -sS -o "$work/out/curl.7z" "$payload_url"; }
aria2c_verified_once() {
  tool_verified_once aria2c aria.7z aria2c -q -x4 -s4 --allow-overwrite=true --auto-file-renaming=false \
    -d "$work/out" -o aria.7z "$payload_url"
}
# The transfers alone, to show what the digest costs each side.
ours_plain_once() {
  local start end
  start=$(now)
  "$ours_download" "$payload_url" "$work/out" >/dev/null || fail "download_bench failed"
  end=$(now)
  rm -rf "$work/out" && mkdir "$work/out"
  elapsed "$start" "$end"
}
aria2c_plain_once() {
  local start end
  start=$(now)
  aria2c -q -x4 -s4 --allow-overwrite=true --auto-file-renaming=false -d "$work/out" -o aria.7z "$payload_url" || fail "aria2c failed"
  end=$(now)
  rm -rf "$work/out" && mkdir "$work/out"
  elapsed "$start" "$end"
}
ours_a="" curl_a="" aria_a="" ours_plain="" aria_plain=""
for ((i = 0; i < runs; i++)); do
  t=$(ours_verified_once)
  ours_a=$(min "$ours_a" "$t")
  t=$(curl_verified_once)
  curl_a=$(min "$curl_a" "$t")
  t=$(aria2c_verified_once)
  aria_a=$(min "$aria_a" "$t")
  t=$(ours_plain_once)
  ours_plain=$(min "$ours_plain" "$t")
  t=$(aria2c_plain_once)
  aria_plain=$(min "$aria_plain" "$t")
done
vs_curl=$(ratio "$curl_a" "$ours_a")
vs_aria=$(ratio "$aria_a" "$ours_a")
mib=$(echo "scale=1; $payload_size / 1048576" | bc -l)
lines=()
lines+=("download + MD5 of $mib MiB: ours $(secs "$ours_a") s, curl && md5sum $(secs "$curl_a") s, ratio ${vs_curl}x (goal >= 4.0x); aria2c -x4 -s4 && md5sum $(secs "$aria_a") s, ratio ${vs_aria}x (goal >= 1.15x)")
echo "${lines[-1]}"
lines+=("the transfers alone (no digest): ours $(secs "$ours_plain") s, aria2c -x4 -s4 $(secs "$aria_plain") s; four connections at the cap need $(secs "$(echo "$payload_size / (4 * $rate_bytes)" | bc -l)") s")
echo "${lines[-1]}"

# ---- a2. behind a redirect chain ----
chain_url="$base/latest/0"
ours_chain_once() {
  local start end line
  start=$(now)
  line=$("$ours_download" "$chain_url" "$work/out" md5) || fail "download_bench failed behind the chain"
  end=$(now)
  [[ "${line##* }" == "$payload_md5" ]] || fail "ours reported MD5 ${line##* } behind the chain"
  [[ $(md5_of "$work/out/0") == "$payload_md5" ]] || fail "corrupt download from ours behind the chain"
  rm -rf "$work/out" && mkdir "$work/out"
  elapsed "$start" "$end"
}
curl_chain_once() { tool_verified_once "curl -L" curl.7z curl -sS -L -o "$work/out/curl.7z" "$chain_url"; }
ours_chain="" curl_chain=""
logged_before=$(wc -l <"$work/nginx/logs/access.log")
for ((i = 0; i < runs; i++)); do
  t=$(ours_chain_once)
  ours_chain=$(min "$ours_chain" "$t")
  if ((i == 0)); then
    # What one download behind the chain cost the server: its responses (the redirects among
    # them) and connections.
    read -r chain_responses chain_redirects chain_connections < <(tail -n +"$((logged_before + 1))" \
      "$work/nginx/logs/access.log" |
      awk '{ n++; if ($1 == 302) r++; seen[$NF] = 1 } END { c = 0; for (k in seen) c++; print n + 0, r + 0, c }')
  fi
  t=$(curl_chain_once)
  curl_chain=$(min "$curl_chain" "$t")
done
lines+=("download + MD5 behind 4 redirects: ours $(secs "$ours_chain") s, curl -L && md5sum $(secs "$curl_chain") s, ratio $(ratio "$curl_chain" "$ours_chain")x; nginx saw $chain_responses responses ($chain_redirects redirects) over $chain_connections connections for ours")
echo "${lines[-1]}"
[[ "${BENCH_ONLY:-}" == download ]] && exit 0

# ---- b. the demo install ----
archives=(core-3.2.0.7z media-3.2.0.7z node_modules-3.2.0.zip harbor-3.2.0-mac.zip)
declare -A expected_digest
while read -r url digest; do expected_digest[${url#/}]=$digest; done < <(
  awk '/url:/ { url = $NF } /md5:|sha512:/ { print url, $NF }' "$work/www/latest-mac.yml")
# The installer under test talks to nothing but the namespace: its report and configuration
# locations are a port there where nothing listens.
installer_env=(env "PATH=$work/bin:$PATH" "INSTALLER_CONFIG_URL=http://$ns_addr:9" "INSTALLER_REPORT_URL=http://$ns_addr:9")
run_installer() {  # run_installer HOME FEED_URL: runs it in the background, sets installer_pid
  "${installer_env[@]}" HOME="$1" "$installer" --headless --feed-url "$2" >>"$work/installer.out" 2>&1 &
  installer_pid=$!
}
installer_status=""
wait_installer() {  # sets installer_status
  installer_status=0
  wait "$installer_pid" || installer_status=$?
  installer_pid=""
}
installer_log() { find "$1/Library/Logs" -name '*.log' -exec tail -n 15 {} + 2>/dev/null || true; }
ours_install_once() {
  local start end status=0
  rm -rf "${work:?}/home" && mkdir -p "$work/home"
  start=$(now)
  "${installer_env[@]}" HOME="$work/home" "$installer" --headless --feed-url "$base/latest-mac.yml" \
    >>"$work/installer.out" 2>&1 || status=$?
  end=$(now)
  [[ $status == 0 ]] || fail "the demo install failed ($status): $(installer_log "$work/home")"
  elapsed "$start" "$end"
}
# Fetches, checks against the feed's digests (SHA-512 for the bundle, MD5 for the rest) and
# unpacks every archive, one after another.
sequential_once() {
  local start end archive file digest
  rm -rf "$work/seq" && mkdir -p "$work/seq/cache" "$work/seq/out"
  start=$(now)
  curl -sS -o "$work/seq/latest-mac.yml" "$base/latest-mac.yml"
  for archive in "${archives[@]}"; do
    file="$work/seq/cache/$archive"
    curl -sS -o "$file" "$base/$archive" || fail "curl failed on $archive"
    if [[ $archive == *-mac.zip ]]; then
      digest=$(openssl dgst -sha512 -binary "$file" | base64 -w0)
    else
      digest=$(md5_of "$file")
    fi
    [[ "$digest" == "${expected_digest[$archive]}" ]] || fail "corrupt download of $archive from curl"
    "$seven" x -y -bso0 -bsp0 "$file" "-o$work/seq/out"
  done
  end=$(now)
  elapsed "$start" "$end"
}
ours_b="" seq_b=""
for ((i = 0; i < runs; i++)); do
  t=$(ours_install_once)
  ours_b=$(min "$ours_b" "$t")
  t=$(sequential_once)
  seq_b=$(min "$seq_b" "$t")
done
# What one install costs the server for the largest component: the bytes it sent (headers
# included) against the file's size, in how many responses, over how many connections.
largest=$(ls -S "${archives[@]/#/$work/www/}" | head -n1)
largest_name=${largest##*/}
largest_size=$(stat -c %s "$largest")
logged_before=$(wc -l <"$work/nginx/logs/access.log")
ours_install_once >/dev/null
read -r sent responses connections < <(tail -n +"$((logged_before + 1))" "$work/nginx/logs/access.log" |
  awk -v path="/$largest_name" '$4 == path || index($4, path "?") == 1 { sum += $2; n++; seen[$NF] = 1 } END { c = 0; for (k in seen) c++; print sum + 0, n + 0, c }')
lines+=("one demo install, $largest_name ($largest_size bytes): the server sent $sent bytes in $responses responses over $connections connections ($(echo "scale=4; $sent / $largest_size" | bc -l)x the file)")
echo "${lines[-1]}"
rm -rf "${work:?}/home" "$work/seq"
install_share=$(ratio "$ours_b" "$seq_b")
lines+=("demo install (4 archives, $(du -cm "${archives[@]/#/$work/www/}" | tail -n1 | cut -f1) MiB): ours $(secs "$ours_b") s, curl + digest check + 7zz one after another $(secs "$seq_b") s, ours takes ${install_share}x of it (goal <= 0.5x)")
echo "${lines[-1]}"

# ---- c. Retry after a cut ----
# Bytes received so far: the cache file's allocated blocks (it is written sparse), unless the
# installer's writes so far are fewer, as when the file was allocated ahead of its contents.
# Called every few milliseconds while up to 100 MB/s arrive, so it forks as little as it can.
received() {  # received FILE PID: sets at_cut
  local blocks unit key value
  read -r blocks unit < <(stat -c '%b %B' "$1" 2>/dev/null || echo 0 0)
  at_cut=$((blocks * unit))
  while read -r key value; do
    [[ $key == wchar: ]] && ((value < at_cut)) && at_cut=$value
  done 2>/dev/null <"/proc/$2/io" || true
}
cut_home="$work/cut-home"
mkdir -p "$cut_home"
run_installer "$cut_home" "$base/cut/latest-mac.yml"
cache_file=""
at_cut=0
while :; do
  kill -0 "$installer_pid" 2>/dev/null || fail "the installer ended before the cut: $(installer_log "$cut_home")"
  [[ -n "$cache_file" ]] || cache_file=$(find "$cut_home/Library" -type f -name 'payload.7z*' ! -name '*.json' -print -quit 2>/dev/null || true)
  if [[ -n "$cache_file" ]]; then
    received "$cache_file" "$installer_pid"
    ((at_cut * 100 >= payload_size * cut_percent)) && break
  fi
  sleep 0.02
done
# The cut: the forwarder goes too, or what it still holds would reach the installer afterwards;
# it comes straight back, and finds no server behind it.
stop_pid "$delay_pid"
stop_nginx
start_delay_line
wait_installer
first_status=$installer_status
[[ $first_status != 0 ]] ||
  fail "the installer succeeded although the server was stopped when $at_cut of $payload_size bytes had arrived:" \
    "the rest was on its way already (a larger BENCH_SIZE_MIB leaves more time to see $cut_percent %)"
after_cut=$(stat -c '%b * %B' "$cache_file" 2>/dev/null | bc || echo gone)
mv "$work/nginx/logs/access.log" "$work/nginx/logs/access-cut.log"
start_nginx
run_installer "$cut_home" "$base/cut/latest-mac.yml"
wait_installer
second_status=$installer_status
[[ $second_status == 0 ]] || fail "the installer's second run failed ($second_status): $(installer_log "$cut_home")"
# Every response for the component in the second run, headers included; the probe for the
# server's start asked for the feed, not for this.
read -r refetched responses < <(awk '$4 ~ /^\/cut\/payload\.7z/ { sum += $2; n++ } END { print sum + 0, n + 0 }' \
  "$work/nginx/logs/access.log")
refetch_percent=$(echo "scale=1; 100 * $refetched / $payload_size" | bc -l)
cut_at=$(echo "scale=1; 100 * $at_cut / $payload_size" | bc -l)
if [[ $after_cut == gone ]]; then
  kept="the partial file was gone after the failed run"
else
  kept="$(echo "scale=1; 100 * $after_cut / $payload_size" | bc -l) % of it on disk when that run ended"
fi
lines+=("Retry after a cut: server stopped at ${cut_at} % of the $mib MiB component (first run exited $first_status, $kept); the second run fetched $refetched bytes of it again in $responses responses, ${refetch_percent} % (goal <= 15 %)")
echo "${lines[-1]}"

# Each rule counts the packets it saw, then the ones it dropped.
dropped=$(ip netns exec "$ns" nft list table inet wan | grep -o 'packets [0-9]*' | awk '
  NR % 2 == 1 { seen += $2 } NR % 2 == 0 { lost += $2 } END { printf "%d of %d", lost, seen }')
lines+=("link: round trip ${rtt_ms} ms (delay line), loss ${loss_per_mille}/1000 per direction (nftables dropped $dropped TCP packets), nginx limit_rate $rate per connection, best of $runs runs")
echo "${lines[-1]}"

summary="summary: download + MD5 ${vs_curl}x curl ($(verdict "$vs_curl" '>=' 4.0)), ${vs_aria}x aria2c ($(verdict "$vs_aria" '>=' 1.15)); demo install ${install_share}x of sequential ($(verdict "$install_share" '<=' 0.5)); Retry re-fetched ${refetch_percent} % ($(verdict "$refetch_percent" '<=' 15))"
echo "$summary"
record_results wan.sh "${lines[@]}" "$summary"
