#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The main job on the bundled example tree: create an archive, flip a few
# bits inside one entry's stored data, test it, extract it and compare the
# result with the original tree.
set -euo pipefail
cd "$(dirname "$0")/.."
ULVAR=${ULVAR:-$PWD/build/ulvar}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r examples/demo "$work/demo"
cd "$work"

echo "== create"
"$ULVAR" -c demo/ demo.ulvar

u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
u64() { od -An -tu8 -j "$2" -N8 "$1" | tr -d ' '; }

# Walk the entry headers to find the largest stored data.
off=16 best_off=0 best_len=0
while :; do
    plen=$(u16 demo.ulvar "$off")
    [ "$plen" -eq 0 ] && break
    stored=$(u64 demo.ulvar $((off + 14)))
    if [ "$stored" -gt "$best_len" ]; then best_len=$stored; best_off=$((off + 80 + plen)); fi
    off=$((off + 80 + plen + stored))
done

echo "== flip 3 bits in the stored data at offset $best_off ($best_len bytes)"
for k in 1 2 3; do
    pos=$((best_off + k * best_len / 4))
    byte=$(od -An -tu1 -j "$pos" -N1 demo.ulvar | tr -d ' ')
    printf "$(printf '\\%03o' $((byte ^ (1 << k))))" |
        dd of=demo.ulvar bs=1 seek="$pos" conv=notrunc status=none
done

echo "== test"
"$ULVAR" -t demo.ulvar

echo "== extract"
"$ULVAR" -d -y demo.ulvar out/
diff -r demo out/demo && echo "== extracted tree equals the original"
