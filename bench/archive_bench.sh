#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Speed and memory of the archiver against tar + lzip on one mixed tree.
#
# Builds a ~256 MiB tree (text, binaries, already-compressed data) in a
# scratch directory and reports, in one table:
#   ulvar -c -6           vs  tar cf - tree | lzip -6, and lzlib alone
#                             (bench_lzlib: the same files compressed whole
#                             in memory, nothing else)
#   ulvar -c -0 -e 4      MB/s over the tree and over one cached big file
#   ulvar -t / ulvar -d   vs  lzip -t / lzip -d of the tar.lz
# with wall time and peak resident memory (/usr/bin/time -v) of each.
#
# usage: bench/archive_bench.sh [build-dir]     (default: build-bench)
# Environment: BENCH_MB (tree size, default 256), BENCH_KEEP=1 keeps the
# scratch directory.  Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
mb=${BENCH_MB:-256}

need() { command -v "$1" >/dev/null 2>&1; }
if ! need lzip || [ ! -x /usr/bin/time ]; then
    if [ "$(id -u)" = 0 ] && need apt-get; then
        apt-get install -y lzip time >/dev/null
    else
        echo "archive_bench: needs lzip and /usr/bin/time (apt-get install lzip time)" >&2
        exit 1
    fi
fi

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULVAR_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target ulvar bench_lzlib bench_bch bench_checksums >/dev/null
# Programs land at the top of the build tree (older trees: in subdirectories).
pick() { if [ -x "$build/$1" ]; then echo "$build/$1"; else echo "$build/$2/$1"; fi; }
ulvar=$(pick ulvar cli)
lzlib_bench=$(pick bench_lzlib bench)
bch_bench=$(pick bench_bch bench)
sums_bench=$(pick bench_checksums bench)

work=$(mktemp -d /tmp/ulvar-bench-XXXXXX)
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/text" "$tree/bin" "$tree/packed"

# Shares of the tree: 3/8 text, 3/8 binaries, 1/4 already compressed.
text_mb=$((mb * 3 / 8)); bin_mb=$((mb * 3 / 8)); packed_mb=$((mb - text_mb - bin_mb))

# Text: real prose and source from the system, cut into files of 4 KiB to
# 2 MiB so the tree also has many small entries.
fill_from() {  # dir budget_mb source-files...
    dir=$1; budget=$(($2 * 1048576)); shift 2
    i=0; total=0
    while [ "$total" -lt "$budget" ]; do
        for f in "$@"; do
            [ -f "$f" ] && [ -r "$f" ] || continue
            size=$(stat -c %s "$f")
            [ "$size" -gt 0 ] || continue
            cp "$f" "$dir/f$i"
            i=$((i + 1)); total=$((total + size))
            [ "$total" -lt "$budget" ] || break
        done
        [ "$i" -gt 0 ] || break
    done
}
# shellcheck disable=SC2046
fill_from "$tree/text" "$text_mb" $(find /usr/include /usr/share/doc /usr/share/common-licenses \
    -type f \( -name '*.h' -o -name '*.txt' -o -name 'copyright' -o -name '*.md' \) -size +4k 2>/dev/null | head -4000)
# shellcheck disable=SC2046
fill_from "$tree/bin" "$bin_mb" $(find /usr/bin /usr/lib/x86_64-linux-gnu -type f -size +64k 2>/dev/null | head -2000)
# Already compressed: one big file (the largest of the tree, which sets the
# memory target) and smaller ones, from the random source.
big=$((packed_mb / 2))
head -c $((big * 1048576)) /dev/urandom >"$tree/packed/big.bin"
n=0
while [ $((n * 4)) -lt $((packed_mb - big)) ]; do
    head -c 4194304 /dev/urandom >"$tree/packed/p$n.gz"; n=$((n + 1))
done

# Outside the tree: one 256 MiB file for the single-file throughput of -0.
head -c 268435456 /dev/urandom >"$work/single.bin"

tree_bytes=$(du -sb "$tree" | cut -f1)
largest=$(find "$tree" -type f -printf '%s\n' | sort -n | tail -1)
files=$(find "$tree" -type f | wc -l)

# Runs a command under /usr/bin/time -v; prints "wall_s peak_kib cpu_s"
# (cpu = user + system, steadier than wall time on a busy machine).
# Each run starts with nothing dirty in the page cache, so that the writeback
# of an earlier run's output is not charged to the fsync of this one.
measure() {
    sync
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || {
        echo "archive_bench: failed: $*" >&2; cat "$work/err.txt" >&2; exit 1; }
    awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                                           for (i = 1; i <= n; i++) s = s * 60 + t[i] }
                /User time|System time/ { c += $2 }
                /Maximum resident set size/ { m = $2 }
                END { printf "%.2f %d %.2f\n", s, m, c }' "$work/time.txt"
}
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", b / 1e6 / s; else print "-" }'; }
row() {  # label "wall kib cpu" bytes
    set -- "$1" $2 "$3"
    printf '%-34s %8.2f s %9.1f MB/s %8.1f MiB %8.2f s\n' "$1" "$2" "$(mbps "$5" "$2")" \
        "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$4"
}

cat /proc/loadavg >"$work/load.before"
cd "$work"
# Warm the page cache for everyone alike.
cat $(find tree -type f) single.bin >/dev/null

c6=$(measure "$ulvar" -c -6 tree c6.ulvar)
tl=$(measure sh -c 'tar cf - tree | lzip -6 >tree.tar.lz')
lz_line=$("$lzlib_bench" 6 tree)
lz_s=$(echo "$lz_line" | awk '{ print $8 }')
lz_c=$(echo "$lz_line" | awk '{ print $12 }')
c0=$(measure "$ulvar" -c -0 -e 4 tree c0.ulvar)
cb=$(measure "$ulvar" -c -0 -e 4 tree/packed/big.bin big.ulvar)
cs=$(measure "$ulvar" -c -0 -e 4 single.bin single.ulvar)
tt=$(measure "$ulvar" -t c6.ulvar)
lt=$(measure lzip -t tree.tar.lz)
mkdir out out2
dd=$(measure "$ulvar" -d c6.ulvar out)
ld=$(measure sh -c 'lzip -dc tree.tar.lz | tar xf - -C out2')

echo "machine: $(nproc) cpus, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo), load before $(cut -d' ' -f1-3 "$work/load.before"), after $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tree: $files files, $tree_bytes bytes, largest file $largest bytes, big.bin $(stat -c %s tree/packed/big.bin) bytes"
echo "sizes: c6.ulvar $(stat -c %s c6.ulvar)  tree.tar.lz $(stat -c %s tree.tar.lz)  c0.ulvar $(stat -c %s c0.ulvar)"
echo
printf '%-34s %10s %14s %12s %10s\n' "run" "wall" "throughput" "peak RSS" "cpu"
row "ulvar -c -6"                     "$c6" "$tree_bytes"
row "tar cf - | lzip -6"              "$tl" "$tree_bytes"
printf '%-34s %8.2f s %9.1f MB/s %12s %8.2f s\n' "lzlib alone, -6 (same files)" "$lz_s" \
    "$(mbps "$tree_bytes" "$lz_s")" "" "$lz_c"
row "ulvar -c -0 -e 4 (tree)"         "$c0" "$tree_bytes"
row "ulvar -c -0 -e 4 (big.bin)"      "$cb" "$(stat -c %s tree/packed/big.bin)"
row "ulvar -c -0 -e 4 (256 MiB file)" "$cs" 268435456
row "ulvar -t"                        "$tt" "$tree_bytes"
row "lzip -t"                         "$lt" "$tree_bytes"
row "ulvar -d"                        "$dd" "$tree_bytes"
row "lzip -d | tar x"                 "$ld" "$tree_bytes"
echo
set -- $c6; c6_s=$1; c6_m=$2; c6_c=$3
set -- $tt; t_s=$1
set -- $lt; lt_s=$1
awk -v c="$c6_s" -v l="$lz_s" -v cc="$c6_c" -v lc="$lz_c" -v t="$t_s" -v lt="$lt_s" -v m="$c6_m" \
    -v big="$largest" 'BEGIN {
    printf "create overhead beyond lzlib: wall %.1f%%, cpu %.1f%% of ulvar -c (target <= 5%%)\n",
           (c - l) * 100 / c, (cc - lc) * 100 / cc
    printf "ulvar -t / lzip -t: %.2fx (target <= 1.2x)\n", t / lt
    printf "ulvar -c peak: %.1f MiB; 2 x largest file + 100 MiB = %.1f MiB\n", m / 1024, (2 * big / 1048576) + 100
}'

# What -c -0 -e 4 of one file cannot beat: every byte goes through SHA-256
# (on its own thread), and through CRC-16 and the BCH encoder of code 0x50
# (t = 8, m = 22, the one a big file gets) on the main thread; the slower
# of the two threads sets the ceiling.  Their speeds, measured now, give
# it; the share of it that the run reached does not depend on the
# machine's load the way MB/s do.
rate() {  # benchmark program, filter -> MB/s
    "$1" --benchmark_filter="$2" 2>/dev/null |
        awk '/bytes_per_second=/ { v = $0; sub(/.*bytes_per_second=/, "", v); u = v;
                                   sub(/[kMGT]?\/s.*/, "", v); sub(/^[0-9.]+/, "", u);
                                   f = 1e-6; if (u ~ /^k/) f = 1.024e-3; if (u ~ /^M/) f = 1.048576;
                                   if (u ~ /^G/) f = 1073.741824; if (u ~ /^T/) f = 1099511.627776;
                                   print v * f; exit }'
}
bch_r=$(rate "$bch_bench" '^BM_encode/80$')
sha_r=$(rate "$sums_bench" '^BM_sha256_shani$')
[ -n "$sha_r" ] || sha_r=$(rate "$sums_bench" '^BM_sha256_portable$')
crc_r=$(rate "$sums_bench" '^BM_crc16$')
set -- $cs; cs_s=$1
awk -v b="$bch_r" -v s="$sha_r" -v c="$crc_r" -v t="$cs_s" 'BEGIN {
    if (b <= 0 || s <= 0 || c <= 0 || t <= 0) exit
    main = 1 / (1 / b + 1 / c); floor = main < s ? main : s; got = 268435456 / 1e6 / t
    printf "-c -0 -e 4 compute ceiling now: BCH %.0f, SHA-256 %.0f, CRC-16 %.0f MB/s -> %.0f MB/s; 256 MiB file reached %.0f MB/s (%.0f%% of it; target >= 500 MB/s)\n",
           b, s, c, floor, got, got * 100 / floor
}'

# Wall and cpu times above move by 10-20% with the load of a shared
# machine.  A load-independent figure: the share of the process's own cpu
# samples that fall inside liblz, for ulvar -c and for lzlib alone.  With
# the same lzlib work L in both, ulvar's time is L / share_ulvar and lzlib's
# L / share_alone, so the overhead is 1 - share_ulvar / share_alone.
if need perf && [ "${BENCH_PERF:-1}" = 1 ]; then
    lz_share() {  # command... -> percent of samples in liblz
        perf record -q -o "$work/perf.data" "$@" >/dev/null 2>&1 || { echo 0; return; }
        perf report -i "$work/perf.data" --sort dso --stdio 2>/dev/null |
            awk '/liblz/ { s += $1 } END { printf "%.2f\n", s }'
    }
    su=$(lz_share "$ulvar" -c -6 -y tree c6p.ulvar)
    sb=$(lz_share "$lzlib_bench" 6 tree)
    awk -v u="$su" -v b="$sb" 'BEGIN {
        printf "samples in liblz: ulvar -c -6 %.2f%%, lzlib alone %.2f%% -> overhead %.1f%% (target <= 5%%)\n",
               u, b, (b > 0 ? (1 - u / b) * 100 : 0) }'
fi
