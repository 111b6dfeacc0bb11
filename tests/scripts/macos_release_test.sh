#!/usr/bin/env bash
# scripts/macos-release signs and notarizes on a Mac, so here only its edges can be run: it must
# parse, show its usage anywhere, and everywhere else refuse before it builds or writes anything
# (a release script that starts on the wrong system leaves half a release behind).
# Usage: macos_release_test.sh SCRIPT
set -uo pipefail
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
failures=0
fail() {
  printf 'FAIL: %s\n' "$@" >&2
  failures=$((failures + 1))
}

bash -n "$script" || fail "bash -n: the script does not parse"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A system that calls itself a Mac and has nothing else on PATH: what the script finds missing.
mkdir "$scratch/mac-without-tools"
printf '#!/bin/sh\necho Darwin\n' >"$scratch/mac-without-tools/uname"
chmod +x "$scratch/mac-without-tools/uname"

identity="Developer ID Application: Quillet Maker (AB12CD34EF)"
settings=(--identity "$identity" --team-id AB12CD34EF --keychain-profile notary)

# check NAME SYSTEM STATUS STREAM TEXTS -- ARGS...: runs a copy of the script in a tree of its own
# with ARGS, on this system ("here") or the Mac without tools ("mac"), and expects the exit STATUS,
# every line of TEXTS in STREAM (stdout or stderr), nothing on the other stream, and nothing
# written into the tree.
check() {
  local name=$1 system=$2 status=$3 stream=$4 texts=$5 failed_before=$failures
  shift 6
  local tree="$scratch/tree" path=$PATH
  rm -rf "$tree"
  mkdir -p "$tree/scripts"
  cp "$script" "$tree/scripts/macos-release"
  [[ $system == mac ]] && path="$scratch/mac-without-tools"
  PATH=$path "$BASH" "$tree/scripts/macos-release" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
  local got=$?
  ((got == status)) || fail "$name: exit status $got, expected $status"
  local other=stderr
  [[ $stream == stderr ]] && other=stdout
  local text
  while IFS= read -r text; do
    grep -qF -- "$text" "$scratch/$stream" || fail "$name: no \"$text\" on $stream"
  done <<<"$texts"
  [[ ! -s $scratch/$other ]] || fail "$name: unexpected $other: $(cat "$scratch/$other")"
  local written
  written=$(cd "$tree" && find . -mindepth 1 ! -path ./scripts ! -path ./scripts/macos-release)
  [[ -z $written ]] || fail "$name: wrote $written"
  if ((failures > failed_before)); then
    echo "--- $name: stdout" >&2 && cat "$scratch/stdout" >&2
    echo "--- $name: stderr" >&2 && cat "$scratch/stderr" >&2
  fi
}

usage_texts='Usage: scripts/macos-release [options]
--identity NAME
--team-id ID
--keychain-profile NAME
OI_MAC_SIGNING_IDENTITY
OI_MAC_TEAM_ID
OI_NOTARY_PROFILE
-h, --help'
refusal='this runs on macOS only (this system is'

check "--help" here 0 stdout "$usage_texts" -- --help
check "-h" here 0 stdout "Usage: scripts/macos-release" -- -h
check "--help after settings" here 0 stdout "Usage: scripts/macos-release" -- "${settings[@]}" --help
check "no arguments" here 1 stderr "$refusal" --
check "every setting" here 1 stderr "$refusal" -- "${settings[@]}" -DINSTALLER_SITE_URL=https://www.quillet.example
check "an unknown option" here 2 stderr "unknown option --sign" -- --sign "$identity"
check "an option without its value" here 2 stderr "--team-id needs a value" -- --identity "$identity" --team-id
check "a Mac without its tools" mac 1 stderr "missing tools:
xcrun: install Xcode
codesign: install Xcode
spctl:
ditto:
cmake: install CMake" -- "${settings[@]}"

# The usage is the header comment, which ends where the code starts.
if PATH=$PATH "$BASH" "$script" --help | grep -qE '^#|set -euo pipefail'; then
  fail "--help prints more than the header comment"
fi

if ((failures > 0)); then
  echo "$failures failed" >&2
  exit 1
fi
echo "scripts/macos-release: every case passed"
