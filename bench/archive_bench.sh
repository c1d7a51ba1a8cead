#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Speed and memory of the archiver against the lzip programs, side by side
# in one run, on three trees:
#   mixed  a ~256 MiB tree (text, binaries, already-compressed data)
#   small  100,000 files of 0-4 KiB (text and binary pieces)
#   big    one 1 GiB file (text and binaries, so it compresses)
# each at N = 1 worker and at N = every core:
#   ulvar -c -6 -T N        vs  tar cf - TREE | lzip.lzip -6   (N = 1)
#                           vs  tar cf - TREE | plzip -6 -n N  (N > 1)
#   ulvar -t -T N           vs  lzip.lzip -t / plzip -t -n N
#   ulvar -d -T N           vs  lzip.lzip -dc / plzip -dc -n N | tar xf -
# (the peers are named exactly: on Debian `lzip` is plzip), then
#   ulvar -r -T N of the big tree's archive (its peak memory)
#   ulvar -c -0 -e 4 of the cached big file vs cp FILE copy && sync
#   lzlib alone (bench_lzlib: the mixed tree's files compressed one by one
#   in memory by one restarted encoder, as ulvar -c -T 1 does)
# Every row gives wall time, peak resident memory (/usr/bin/time -v) and cpu
# time; every comparison the ratio ulvar / peer (below 1: ulvar is faster).
#
# usage: bench/archive_bench.sh [build-dir]     (default: build-bench)
# Environment: BENCH_MB (mixed tree, default 256), BENCH_SMALL (number of
# small files, default 100000), BENCH_BIG_MB (big file, default 1024),
# BENCH_THREADS (the "all cores" N, default nproc), BENCH_KEEP=1 keeps the
# scratch directory, BENCH_PERF=0 skips the perf sampling.  A quick run:
#   BENCH_MB=32 BENCH_SMALL=5000 BENCH_BIG_MB=64 bench/archive_bench.sh
# Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
mb=${BENCH_MB:-256}
small_n=${BENCH_SMALL:-100000}
big_mb=${BENCH_BIG_MB:-1024}
all=${BENCH_THREADS:-$(nproc)}

need() { command -v "$1" >/dev/null 2>&1; }
for p in lzip.lzip plzip tar python3; do
    need "$p" || { echo "archive_bench: needs $p (apt-get install lzip plzip tar python3)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "archive_bench: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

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

# --- The trees -------------------------------------------------------------

# Mixed: 3/8 text, 3/8 binaries, 1/4 already compressed.
mixed=$work/mixed/tree
mkdir -p "$mixed/text" "$mixed/bin" "$mixed/packed"
text_mb=$((mb * 3 / 8)); bin_mb=$((mb * 3 / 8)); packed_mb=$((mb - text_mb - bin_mb))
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
text_sources=$(find /usr/include /usr/share/doc /usr/share/common-licenses -type f \
    \( -name '*.h' -o -name '*.txt' -o -name 'copyright' -o -name '*.md' \) -size +4k 2>/dev/null | head -4000)
bin_sources=$(find /usr/bin /usr/lib/x86_64-linux-gnu -type f -size +64k 2>/dev/null | head -2000)
# shellcheck disable=SC2086
fill_from "$mixed/text" "$text_mb" $text_sources
# shellcheck disable=SC2086
fill_from "$mixed/bin" "$bin_mb" $bin_sources
big=$((packed_mb / 2))
head -c $((big * 1048576)) /dev/urandom >"$mixed/packed/big.bin"
n=0
while [ $((n * 4)) -lt $((packed_mb - big)) ]; do
    head -c 4194304 /dev/urandom >"$mixed/packed/p$n.gz"; n=$((n + 1))
done

# A corpus of text and binaries the other two trees are cut from.
corpus=$work/corpus
# shellcheck disable=SC2086
cat $text_sources $bin_sources 2>/dev/null | head -c 268435456 >"$corpus"

# Small: files of 0 to 4096 bytes cut from the corpus, 1000 per directory.
python3 - "$corpus" "$work/small/tree" "$small_n" <<'PY'
import os, random, sys
corpus, root, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(corpus, 'rb').read()
rng = random.Random(13)
for i in range(n):
    d = os.path.join(root, 'd%03d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    size = rng.randint(0, 4096)
    at = rng.randint(0, max(0, len(data) - size))
    with open(os.path.join(d, 'f%05d' % i), 'wb') as f:
        f.write(data[at:at + size])
PY

# Big: one file of the corpus repeated (with a random piece in between, so
# the repeats are not within one dictionary of each other).
mkdir -p "$work/big/tree"
python3 - "$corpus" "$work/big/tree/big.bin" "$big_mb" <<'PY'
import os, sys
corpus, out, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(corpus, 'rb').read()
want = mb * 1048576
with open(out, 'wb') as f:
    done = 0
    while done < want:
        piece = data[:want - done] + os.urandom(min(1 << 20, max(0, want - done - len(data))))
        f.write(piece)
        done += len(piece)
PY

# --- Measuring -------------------------------------------------------------

# Runs a command under /usr/bin/time -v; prints "wall_s peak_kib cpu_s".
# Each run starts with nothing dirty in the page cache, so that the writeback
# of an earlier run's output is not charged to this one.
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
    printf '%-44s %8.2f s %8.1f MB/s %8.1f MiB %8.2f s\n' "$1" "$2" "$(mbps "$5" "$2")" \
        "$(awk -v k="$3" 'BEGIN { print k / 1024 }')" "$4"
}
ratio() {  # label "ulvar wall ..." "peer wall ..." target
    set -- "$1" $2 $3 "$4"
    awk -v l="$1" -v u="$2" -v p="$5" -v t="$8" 'BEGIN {
        r = p > 0 ? u / p : 0
        if (t == "-") printf "  ratio %-36s %6.2f\n", l, r
        else printf "  ratio %-36s %6.2f  (target <= %s: %s)\n", l, r, t, r <= t + 0 ? "met" : "NOT met" }'
}
peak() {  # label "wall kib cpu" limit_mib
    set -- "$1" $2 "$3"
    awk -v l="$1" -v k="$3" -v lim="$5" 'BEGIN {
        m = k / 1024; printf "  peak  %-36s %6.1f MiB (target <= %.0f MiB: %s)\n", l, m, lim,
                              m <= lim ? "met" : "NOT met" }'
}

cat /proc/loadavg >"$work/load.before"
echo "machine: $(nproc) cpus, $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo), N = 1 and N = $all"
echo "(a shared machine: figures move with the load of other work; peers and ulvar run side by side)"
echo

# One tree: create, test, extract at N = 1 and N = all against the peers.
bench_tree() {  # name
    name=$1; dir=$work/$1
    cd "$dir"
    find tree -type f -exec cat {} + >/dev/null  # warm the page cache alike
    bytes=$(du -sb tree | cut -f1)
    files=$(find tree -type f | wc -l)
    echo "== $name tree: $files files, $bytes bytes"
    printf '%-44s %10s %13s %12s %10s\n' "run" "wall" "throughput" "peak RSS" "cpu"
    for n in 1 "$all"; do
        if [ "$n" = 1 ]; then
            peer_c="tar cf - tree | lzip.lzip -6 >tree.tar.lz"; peer_name="lzip.lzip"
            peer_t="lzip.lzip -t tree.tar.lz"
            peer_d="lzip.lzip -dc tree.tar.lz | tar xf - -C peer_out"
        else
            peer_c="tar cf - tree | plzip -6 -n $n >tree.tar.lz"; peer_name="plzip -n $n"
            peer_t="plzip -t -n $n tree.tar.lz"
            peer_d="plzip -dc -n $n tree.tar.lz | tar xf - -C peer_out"
        fi
        rm -rf out peer_out; mkdir out peer_out
        c=$(measure "$ulvar" -c -y -6 -T "$n" tree a.ulvar)
        pc=$(measure sh -c "$peer_c")
        t=$(measure "$ulvar" -t -T "$n" a.ulvar)
        pt=$(measure sh -c "$peer_t")
        d=$(measure "$ulvar" -d -y -T "$n" a.ulvar out)
        pd=$(measure sh -c "$peer_d")
        row "ulvar -c -6 -T $n" "$c" "$bytes"
        row "tar | $peer_name -6" "$pc" "$bytes"
        row "ulvar -t -T $n" "$t" "$bytes"
        row "$peer_name -t" "$pt" "$bytes"
        row "ulvar -d -T $n" "$d" "$bytes"
        row "$peer_name -dc | tar x" "$pd" "$bytes"
        echo "  sizes: a.ulvar $(stat -c %s a.ulvar), tree.tar.lz $(stat -c %s tree.tar.lz)"
        if [ "$n" = 1 ]; then
            case $name in
                mixed) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" 0.9 ;;
                small) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" 1.05 ;;
                *) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" "-" ;;
            esac
            ratio "-t vs lzip.lzip -t" "$t" "$pt" 1.0
            ratio "-d vs lzip.lzip -dc | tar x" "$d" "$pd" "-"
        else
            ratio "-c vs tar | plzip -6 -n $n" "$c" "$pc" 1.0
            ratio "-t vs plzip -t -n $n" "$t" "$pt" 1.0
            ratio "-d vs plzip -dc -n $n | tar x" "$d" "$pd" 1.0
        fi
        if [ "$name" = big ]; then
            blob=$(awk -v s="$(stat -c %s a.ulvar)" 'BEGIN { print s / 1048576 }')
            # One entry: whatever N, one worker holds a blob.
            peak "-c -T $n (100 MiB + one blob)" "$c" "$(awk -v b="$blob" 'BEGIN { print 100 + b }')"
            peak "-t -T $n (64 MiB + 8 MiB/worker)" "$t" $((64 + 8 * n))
            peak "-d -T $n (64 MiB + 8 MiB/worker)" "$d" $((64 + 8 * n))
            r=$(measure "$ulvar" -r -T "$n" a.ulvar repaired)
            row "ulvar -r -T $n" "$r" "$bytes"
            peak "-r -T $n (64 MiB + 8 MiB/worker)" "$r" $((64 + 8 * n))
            rm -rf repaired
        fi
        rm -rf out peer_out
    done
    echo
}

bench_tree mixed
bench_tree small
bench_tree big

# -c -0 -e 4 of the cached big file against copying it and syncing.
cd "$work/big"
cat tree/big.bin >/dev/null
bigbytes=$(stat -c %s tree/big.bin)
s0=$(measure "$ulvar" -c -y -0 -e 4 tree/big.bin stored.ulvar)
cp0=$(measure sh -c 'cp tree/big.bin copy.bin && sync')
echo "== -c -0 -e 4 of the cached big file ($bigbytes bytes)"
row "ulvar -c -0 -e 4" "$s0" "$bigbytes"
row "cp FILE copy && sync" "$cp0" "$bigbytes"
ratio "-c -0 -e 4 vs cp && sync" "$s0" "$cp0" 1.2
rm -f stored.ulvar copy.bin
echo

# lzlib alone on the mixed tree, against ulvar -c -T 1 of the same files.
cd "$work/mixed"
lz_line=$("$lzlib_bench" 6 tree)
lz_fresh=$("$lzlib_bench" --fresh 6 tree)
c1=$(measure "$ulvar" -c -y -6 -T 1 tree like.ulvar)
lz_s=$(echo "$lz_line" | awk '{ print $8 }'); lz_c=$(echo "$lz_line" | awk '{ print $12 }')
lzf_s=$(echo "$lz_fresh" | awk '{ print $8 }')
set -- $c1; c1_s=$1; c1_c=$3
echo "== lzlib alone (mixed tree, one thread)"
awk -v c="$c1_s" -v cc="$c1_c" -v l="$lz_s" -v lc="$lz_c" -v f="$lzf_s" 'BEGIN {
    printf "  lzlib, one restarted encoder: %.2f s (cpu %.2f s); a fresh encoder per file: %.2f s\n", l, lc, f
    printf "  ulvar -c -6 -T 1: %.2f s (cpu %.2f s); beyond lzlib: wall %.1f%%, cpu %.1f%%\n",
           c, cc, (c - l) * 100 / c, (cc - lc) * 100 / cc }'
echo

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
set -- $s0; cs_s=$1
awk -v b="$bch_r" -v s="$sha_r" -v c="$crc_r" -v t="$cs_s" -v n="$bigbytes" 'BEGIN {
    if (b <= 0 || s <= 0 || c <= 0 || t <= 0) exit
    main = 1 / (1 / b + 1 / c); floor = main < s ? main : s; got = n / 1e6 / t
    printf "-c -0 -e 4 compute ceiling now: BCH %.0f, SHA-256 %.0f, CRC-16 %.0f MB/s -> %.0f MB/s; the big file reached %.0f MB/s (%.0f%% of it)\n",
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
    su=$(lz_share "$ulvar" -c -6 -y -T 1 tree c6p.ulvar)
    sb=$(lz_share "$lzlib_bench" 6 tree)
    awk -v u="$su" -v b="$sb" 'BEGIN {
        printf "samples in liblz: ulvar -c -6 -T 1 %.2f%%, lzlib alone %.2f%% -> overhead %.1f%% (target <= 5%%)\n",
               u, b, (b > 0 ? (1 - u / b) * 100 : 0) }'
fi
