#!/usr/bin/env bash
# Digest throughput of the installer against `openssl dgst` on the same 1 GiB file, in one run.
# A ratio above 1 means the installer is faster. The file is read once first so both read it
# from the page cache; each figure is the best of several runs, which tames a noisy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-3}

scripts/bootstrap >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target digest_bench >/dev/null
tool=build/default/digest_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/payload.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
cat "$file" >/dev/null

best_seconds() {  # best wall time of "$@" over $runs runs
  local best="" start end t
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [[ -z "$best" ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  echo "$best"
}

# Both tools must agree before their speed means anything.
[[ "$($tool md5 "$file")" == "$(openssl dgst -md5 -r "$file" | cut -d' ' -f1)" ]] || { echo "md5 mismatch" >&2; exit 1; }
[[ "$($tool sha512 "$file")" == "$(openssl dgst -sha512 -binary "$file" | base64 -w0)" ]] || { echo "sha512 mismatch" >&2; exit 1; }

lines=()
summary=()
for algorithm in md5 sha512; do
  ours=$(best_seconds "$tool" "$algorithm" "$file")
  theirs=$(best_seconds openssl dgst "-$algorithm" "$file")
  ratio=$(echo "scale=3; $theirs / $ours" | bc -l)
  lines+=("$(printf '%s %d MiB: ours %.0f MiB/s, openssl dgst %.0f MiB/s, ratio %.2fx (target >= 0.95x)' \
    "$algorithm" "$size_mib" "$(echo "$size_mib / $ours" | bc -l)" "$(echo "$size_mib / $theirs" | bc -l)" "$ratio")")
  echo "${lines[-1]}"
  summary+=("$algorithm ${ratio}x")
done
summary_line="summary: digest throughput vs openssl dgst: ${summary[*]}"
echo "$summary_line"
record_results digest.sh "${lines[@]}" "$summary_line"
