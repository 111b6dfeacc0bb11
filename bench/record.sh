# Sourced by the benchmarks. `record_results NAME LINE...` appends LINE... under a heading
# "### NAME, <date>" to bench/RESULTS.md when BENCH_RECORD=1, and does nothing otherwise.
record_results() {
  [[ "${BENCH_RECORD:-0}" == 1 ]] || return 0
  local name=$1
  shift
  {
    echo
    echo "### $name, $(date -u +%Y-%m-%d)"
    printf -- '- %s\n' "$@"
  } >>bench/RESULTS.md
}
