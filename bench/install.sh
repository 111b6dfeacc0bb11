#!/usr/bin/env bash
# The whole demo install (feed, concurrent ranged downloads, digests, extraction, bundle) against
# doing the same downloads and extractions one after another with curl and 7zz, from the same
# loopback server in the same run. A ratio above 1 means the installer is faster.
# BENCH_RECORD=1 appends the result lines to bench/RESULTS.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh
runs=${BENCH_RUNS:-3}

scripts/bootstrap >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target online-installer demo_server >/dev/null

work=$(mktemp -d)
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
seven="$PWD/build/default/7z"
scripts/make-demo-feed "$seven" "$work/feed"
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

coproc SERVER { exec build/default/tests/demo_server "$work/feed"; }
server_pid=$SERVER_PID
read -r _ port <&"${SERVER[0]}"
base="http://127.0.0.1:$port"
archives=(core-3.2.0.7z media-3.2.0.7z node_modules-3.2.0.zip harbor-3.2.0-mac.zip)

now() { date +%s.%N; }
ours_once() {
  rm -rf "$work/home" && mkdir -p "$work/home"
  local start end
  start=$(now)
  HOME="$work/home" PATH="$work/bin:$PATH" build/default/online-installer --headless --feed-url "$base/latest-mac.yml" \
    >/dev/null 2>&1
  end=$(now)
  echo "$end - $start" | bc -l
}
# Fetches and unpacks every archive one after another; with "verify" it also checks each digest
# as the installer does (SHA-512 for the bundle, MD5 for the rest).
sequential_once() {
  rm -rf "$work/seq" && mkdir -p "$work/seq/cache" "$work/seq/out"
  local start end
  start=$(now)
  curl -s -o "$work/seq/latest-mac.yml" "$base/latest-mac.yml"
  for archive in "${archives[@]}"; do
    curl -s -o "$work/seq/cache/$archive" "$base/$archive"
    if [[ ${1:-} == verify && $archive == *-mac.zip ]]; then
      openssl dgst -sha512 -binary "$work/seq/cache/$archive" >/dev/null
    elif [[ ${1:-} == verify ]]; then
      md5sum "$work/seq/cache/$archive" >/dev/null
    fi
    "$seven" x -y -bso0 -bsp0 "$work/seq/cache/$archive" "-o$work/seq/out"
  done
  end=$(now)
  echo "$end - $start" | bc -l
}
best() {  # best of $runs runs of "$@"
  local b="" t
  for ((i = 0; i < runs; i++)); do
    t=$("$@")
    if [[ -z "$b" ]] || (($(echo "$t < $b" | bc -l))); then b=$t; fi
  done
  echo "$b"
}

ours=$(best ours_once)
theirs=$(best sequential_once)
verified=$(best sequential_once verify)
ratio=$(echo "scale=2; $theirs / $ours" | bc -l)
ratio_verified=$(echo "scale=2; $verified / $ours" | bc -l)
line="demo install (4 archives, $(du -sm "$work/feed" | cut -f1) MiB): ours $(printf '%.2f' "$ours") s, curl + 7zz one after another $(printf '%.2f' "$theirs") s, ratio ${ratio}x"
line2="the same with the digests checked (curl + md5sum/openssl + 7zz): $(printf '%.2f' "$verified") s, ratio ${ratio_verified}x"
echo "$line"
echo "$line2"
summary="summary: demo install vs sequential curl + 7zz: ${ratio}x; vs the same with digests: ${ratio_verified}x"
echo "$summary"
record_results install.sh "$line" "$line2" "$summary"
