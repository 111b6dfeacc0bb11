#!/usr/bin/env bash
# The release tool on the demo release (about 130 MiB of archives): `feed` (reads and hashes every
# archive, writes the feed) and `verify` (checks the signature, then every archive's size and
# SHA-512) against `sha512sum` over the same files, the least any such tool must do. Ratios are
# ours / sha512sum, medians of runs taken in turn (farm-bench --vs); near 1 means the tool adds
# nothing to hashing the archives once.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/record.sh
runs=${BENCH_RUNS:-5}

scripts/bootstrap >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target test_product online-installer-release >/dev/null
tool="$PWD/build/default/online-installer-release"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
archives=$(build/default/tests/test_product demo-archives "$work/feed")
mapfile -t args < <(scripts/demo-release-args "$archives")
# The archives themselves: the bundle and the file of each component.
files=""
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --bundle) files+=" ${args[i + 1]}" ;;
    --component) files+=" ${args[i + 1]#*=}" ;;
  esac
done
"$tool" keygen "$work/key.pem" >/dev/null
"$tool" feed "${args[@]}" --out "$work/feed" >/dev/null
"$tool" sign --key "$work/key.pem" "$work/feed/latest-mac.yml" >/dev/null
"$tool" verify --public-key "$work/key.pem.pub" "$work/feed/latest-mac.yml" >/dev/null
cat $files >/dev/null  # page cache for both sides

median_ratio() {  # "wall Rx, cpu Rx": the median A/B ratios of farm-bench's report
  farm-bench -n "$runs" --timeout 600 --vs "sh -c 'sha512sum $files >/dev/null'" -- "$@" 2>&1 |
    awk '/^A\/B wall/ {w = $4} /^A\/B cpu/ {c = $4} END {printf "wall %.2fx, cpu %.2fx", w, c}'
}
feed_line=$(median_ratio "$tool" feed "${args[@]}" --out "$work/feed")
verify_line=$(median_ratio "$tool" verify --public-key "$work/key.pem.pub" "$work/feed/latest-mac.yml")
size_mib=$(du -cm $files | tail -1 | cut -f1)
lines=("demo release, ${size_mib} MiB of archives; feed vs sha512sum: $feed_line"
       "verify vs sha512sum: $verify_line")
printf '%s\n' "${lines[@]}"
record_results release.sh "${lines[@]}"
