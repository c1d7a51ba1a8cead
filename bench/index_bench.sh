#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# What the index after the end marker costs: its size on a tree of many
# small files and on a tree of big files, and -c / -l time with it and
# without it (--no-index), side by side in the same run.
#
#   small tree: BENCH_FILES small files (default 100000, 200 .. 4000
#               bytes of system text each, 100 to a directory)
#   big tree:   BENCH_BIG files of 100 MiB (default 3; random data, made
#               with -0 since its size does not depend on the level)
#
# Timings are hyperfine's (warm page cache, BENCH_RUNS runs each, default
# 3; 0 measures sizes only), the two commands in one hyperfine call so they
# share the machine's state.  The size overhead is exact:
# (indexed - plain) / plain.
#
# usage: bench/index_bench.sh [build-dir]     (default: build-bench)
# BENCH_KEEP=1 keeps the scratch directory.  Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
files=${BENCH_FILES:-100000}
bigs=${BENCH_BIG:-3}
runs=${BENCH_RUNS:-3}

command -v hyperfine >/dev/null || { echo "index_bench: needs hyperfine" >&2; exit 1; }
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULVAR_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target ulvar >/dev/null
ulvar=$build/ulvar

work=$(mktemp -d /tmp/ulvar-index-bench-XXXXXX)
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"

# Small files cut from real text, so they compress as real ones do.
python3 "$src/bench/small_text_tree.py" "$files" small
mkdir big
i=0
while [ "$i" -lt "$bigs" ]; do
    head -c 104857600 /dev/urandom >"big/part$i.bin"; i=$((i + 1))
done
find small big -type f -exec cat {} + >/dev/null

size() { stat -c %s "$1"; }
overhead() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f %%", (a - b) * 100 / b }'; }
# Bytes of the archive's headers and paths (80 per entry plus the path).
headers() { "$ulvar" -l "$1" | awk 'NR > 1 && !/^[0-9]+ entries$/ { n++; p += length($1) } END { print 80 * n + p }'; }

echo "machine: $(nproc) cpus, load $(cut -d' ' -f1-3 /proc/loadavg) (shared with other work)"
for t in small big; do
    lvl=-6; [ "$t" = big ] && lvl=-0
    "$ulvar" -c $lvl -y "$t" "$t.ulvar" >/dev/null
    "$ulvar" -c $lvl --no-index -y "$t" "$t-plain.ulvar" >/dev/null
    a=$(size "$t.ulvar"); b=$(size "$t-plain.ulvar")
    echo "$t tree: $(find "$t" -type f | wc -l) files, $(du -sb "$t" | cut -f1) bytes; -c $lvl"
    echo "  archive without index $b bytes, with index $a bytes: index $((a - b)) bytes, overhead $(overhead "$a" "$b")"
    [ "$t" = small ] && echo "  headers and paths: $(headers "$t-plain.ulvar") bytes ($(overhead "$(( $(headers "$t-plain.ulvar") + b ))" "$b") of the archive)"
done
[ "$runs" -gt 0 ] || exit 0
echo
for t in small big; do
    lvl=-6; [ "$t" = big ] && lvl=-0
    hyperfine -N -r "$runs" -w 1 --export-markdown "$work/c-$t.md" \
        -n "ulvar -c $lvl $t (with index)" "$ulvar -c $lvl -y $t $t.ulvar" \
        -n "ulvar -c $lvl --no-index $t" "$ulvar -c $lvl --no-index -y $t $t-plain.ulvar" >/dev/null
    cat "$work/c-$t.md"; echo
    hyperfine -N -r $((runs * 5)) -w 2 --export-markdown "$work/l-$t.md" \
        -n "ulvar -l $t.ulvar (from the index)" "$ulvar -l $t.ulvar" \
        -n "ulvar -l $t-plain.ulvar (headers)" "$ulvar -l $t-plain.ulvar" >/dev/null
    cat "$work/l-$t.md"; echo
done
