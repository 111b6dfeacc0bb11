#!/usr/bin/env bash
# Builds the two TrueType files the page asks for under /font/ out of the
# WOFF2 subsets shipped by @fontsource/nunito-sans. The results are build
# outputs (see page/.gitignore): they are regenerated, never committed.
#
# Needs: woff2_decompress (Debian package woff2) and fontTools for the
# system Python (Debian package python3-fonttools).
set -euo pipefail

page_dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
src="$page_dir/node_modules/@fontsource/nunito-sans/files"
licence="$page_dir/node_modules/@fontsource/nunito-sans/LICENSE"
out="$page_dir/public/font"
script="$page_dir/scripts/make_fonts.sh"
# Latin first: where subsets overlap (space, digits, punctuation) the first
# font's glyph wins the character map, and Latin carries the kerning for it.
subsets=(latin latin-ext cyrillic cyrillic-ext vietnamese)
weights=(600 700)

# fontTools comes from Debian, so prefer the interpreter it was installed for
# over whatever python3 a version manager puts first on PATH.
python=${PYTHON:-}
if [[ -z $python ]]; then
    if [[ -x /usr/bin/python3 ]]; then python=/usr/bin/python3; else python=python3; fi
fi

die() { echo "make_fonts.sh: $*" >&2; exit 1; }

[[ -d $src ]] || die "$src is missing; install the page's node modules first"
command -v woff2_decompress >/dev/null || die "woff2_decompress not found (Debian package woff2)"

# Rebuilds only when an input or this script is newer than the output, so a
# build that runs it every time pays nothing once the fonts exist.
stale() {
    local target=$1; shift
    [[ -s $target ]] || return 0
    local f
    for f in "$@" "$script"; do
        [[ $f -nt $target ]] && return 0
    done
    return 1
}

mkdir -p "$out"

if [[ -f $licence ]] && stale "$out/OFL.txt" "$licence"; then
    cp -- "$licence" "$out/OFL.txt.tmp"
    mv -f -- "$out/OFL.txt.tmp" "$out/OFL.txt"
fi

work=
cleanup() { if [[ -n $work ]]; then rm -rf -- "$work"; fi; }
trap cleanup EXIT

for w in "${weights[@]}"; do
    target="$out/Nunito Sans-Bold$w.ttf"
    inputs=()
    for s in "${subsets[@]}"; do
        f="$src/nunito-sans-$s-$w-normal.woff2"
        [[ -f $f ]] || die "missing $f"
        inputs+=("$f")
    done
    stale "$target" "${inputs[@]}" || continue

    [[ -n $work ]] || work=$(mktemp -d)
    ttfs=()
    for f in "${inputs[@]}"; do
        # woff2_decompress writes next to its input, so work on a copy.
        cp -- "$f" "$work/"
        woff2_decompress "$work/$(basename -- "$f")" >/dev/null
        ttfs+=("$work/$(basename -- "$f" .woff2).ttf")
    done

    "$python" - "$w" "$target.tmp" "${ttfs[@]}" <<'PY'
import sys
from fontTools.merge import Merger
from fontTools.ttLib import TTFont

weight = int(sys.argv[1])
dest = sys.argv[2]
parts = sys.argv[3:]

first = TTFont(parts[0])
font = Merger().merge(parts)

# The merger stamps the current time; keep the source's dates so that the
# same inputs give the same bytes.
font["head"].created = first["head"].created
font["head"].modified = first["head"].modified
font.recalcTimestamp = False

# The subsets were cut from the variable font and carry its instancer's
# leftover names ("12pt ExtraLight 12pt"); give the merged file plain ones.
style = {600: "SemiBold", 700: "Bold"}[weight]
ps = "NunitoSans-" + style
if weight == 700:
    legacy_family, legacy_style = "Nunito Sans", "Bold"
else:
    legacy_family, legacy_style = "Nunito Sans " + style, "Regular"
version = font["head"].fontRevision
names = {
    1: legacy_family,
    2: legacy_style,
    3: "%.3f;%s" % (version, ps),
    4: "Nunito Sans " + style,
    6: ps,
    16: "Nunito Sans",
    17: style,
}
table = font["name"]
for nid, text in names.items():
    table.removeNames(nameID=nid)
    table.setName(text, nid, 3, 1, 0x409)

# Fail the build rather than ship a font that silently lacks a script.
cmap = font.getBestCmap()
samples = ["Größe Ł ą ž ő", "Привет Ґ ї Ӑ", "Tiếng Việt ạ ổ ự"]
missing = sorted({c for s in samples for c in s if not c.isspace() and ord(c) not in cmap})
if missing:
    sys.exit("merged font lacks: " + " ".join(missing))
if font["OS/2"].usWeightClass != weight:
    sys.exit("merged font has weight %d, expected %d" % (font["OS/2"].usWeightClass, weight))

font.save(dest)
PY
    mv -f -- "$target.tmp" "$target"
    echo "wrote $target"
done
