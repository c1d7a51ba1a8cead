#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Speed and memory of the archiver against the lzip programs, side by side
# in one run, on four trees:
#   mixed  real files shaped like a user's tree: by default 264 MiB in
#          21,857 files (the tree the slowness was first measured on), drawn
#          at random (fixed seed) from /usr/include and /usr/share (headers,
#          documentation, man pages, locale catalogues, icons: text and
#          already-compressed data, each at most 1 MiB), then topped up to
#          the size with shared libraries from /usr/lib/x86_64-linux-gnu
#          (binaries); paths are kept below tree/include, tree/share, tree/lib
#   small  100,000 files of 0-4 KiB (text and binary pieces)
#   lognormal  100,000 files shaped like a home or mail folder: sizes
#          lognormal with a median of 1.2 KiB (sigma 0.745, about 159 MB in
#          all), 2 % empty, cut (fixed seed) from the mixed tree's files, a
#          fifth of them from its already-compressed ones (.gz, .xz, .bz2,
#          .png, .jpg, ...).  Every entry pays the per-entry costs here, and
#          the packed pieces do not shrink, which the uniform tree hides.
#   big    one 1 GiB file (text and binaries, so it compresses)
# each at N = 1 worker and at N = every core:
#   ulvar -c -6 -T N        vs  tar cf - TREE | lzip.lzip -6   (N = 1)
#                           vs  tar cf - TREE | plzip -6 -n N  (N > 1)
#   ulvar -t -T N           vs  lzip.lzip -t / plzip -t -n N
#   ulvar -d -T N           vs  lzip.lzip -dc / plzip -dc -n N | tar xf -
#   (at N = 1 -t and -d also vs plzip -n 1, which decodes with the same
#   library as ulvar, lzlib, where lzip.lzip has a decoder of its own)
#   ulvar -r -T N of the intact archive vs ulvar -d -T N of it
# (the peers are named exactly: on Debian `lzip` is plzip); the big file's
# peers take the file itself (lzip.lzip -6 FILE, plzip -6 -n N FILE, their
# -t and -dc), and its rows give both sizes; then
#   the peak memory of -c, -t, -d and -r on the big tree
#   ulvar -c -6 -T all of a 4 GiB file (BENCH_HUGE_MB; 0 skips it): its
#   peak memory, which must not grow with the file
#   ulvar -c -0 -e 4 of the cached big file vs cp FILE copy && sync
#   lzlib alone (bench_lzlib: the mixed tree's files compressed one by one
#   in memory by one restarted encoder, as ulvar -c -T 1 does)
# Every row gives wall time, peak resident memory (/usr/bin/time -v) and cpu
# time; every comparison the ratio ulvar / peer (below 1: ulvar is faster).
# -t, -d, -r and -c -0 -e 4 run three times each, in turn with the peer,
# and their median runs are compared; -c runs once.
#
# usage: bench/archive_bench.sh [build-dir]     (default: build-bench)
# Environment: BENCH_MB (mixed tree, default 264), BENCH_MIXED_FILES (its
# file count, default 21,857 scaled by BENCH_MB / 264), BENCH_SMALL (number
# of small files, default 100000), BENCH_LOGNORMAL (number of lognormal
# files, default 100000), BENCH_BIG_MB (big file, default 1024),
# BENCH_THREADS (the "all cores" N, default nproc), BENCH_TREES (which
# trees, default "mixed small lognormal big"), BENCH_KEEP=1 keeps the scratch
# directory, BENCH_PERF=0 skips the perf sampling.  A quick run:
#   BENCH_MB=32 BENCH_SMALL=5000 BENCH_LOGNORMAL=5000 BENCH_BIG_MB=64 bench/archive_bench.sh
# Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
mb=${BENCH_MB:-264}
mixed_files=${BENCH_MIXED_FILES:-$((21857 * mb / 264))}
trees=${BENCH_TREES:-mixed small lognormal big}
small_n=${BENCH_SMALL:-100000}
lognormal_n=${BENCH_LOGNORMAL:-100000}
big_mb=${BENCH_BIG_MB:-1024}
huge_mb=${BENCH_HUGE_MB:-4096}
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

# Mixed: real files, as said at the top.
mixed=$work/mixed/tree
python3 - "$mixed" "$mb" "$mixed_files" <<'PY'
import os, random, shutil, sys
root, mb, want_files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
want_bytes = mb * 1048576
def regular(path):
    try:
        return not os.path.islink(path) and os.path.isfile(path) and os.access(path, os.R_OK)
    except OSError:
        return False
def files_below(top, limit):
    out = []
    for dirpath, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(dirpath, n)
            if regular(p):
                size = os.path.getsize(p)
                if size <= limit:
                    out.append((p, size))
    return out
rng = random.Random(13)
pool = files_below('/usr/include', 1 << 20) + files_below('/usr/share', 1 << 20)
libs = [(p, s) for p, s in files_below('/usr/lib/x86_64-linux-gnu', 16 << 20)
        if '.so' in os.path.basename(p) and s >= 65536]
rng.shuffle(pool)
rng.shuffle(libs)
# Text and packed files for all but a few dozen places, libraries for the
# bytes still missing, then the count made exact with more or fewer of the
# small ones.
picked = pool[:max(0, want_files - 40)]
rest = pool[len(picked):]
total = sum(s for _, s in picked)
chosen_libs = []
for p, s in libs:
    if total >= want_bytes:
        break
    chosen_libs.append((p, s))
    total += s
while len(picked) + len(chosen_libs) < want_files and rest:
    picked.append(rest.pop())
while len(picked) + len(chosen_libs) > want_files and picked:
    picked.pop()
for p, _ in picked + chosen_libs:
    top = 'lib' if p.startswith('/usr/lib/') else p.split('/')[2]
    rel = os.path.relpath(p, '/usr/lib/x86_64-linux-gnu' if top == 'lib' else '/usr/' + top)
    dest = os.path.join(root, top, rel)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(p, dest)
print('mixed tree: %d files (%d from /usr/include and /usr/share, %d libraries), %d bytes' %
      (len(picked) + len(chosen_libs), len(picked), len(chosen_libs),
       sum(s for _, s in picked + chosen_libs)))
PY

# A corpus of text and binaries the other two trees are cut from: the
# mixed tree's files, in order.
corpus=$work/corpus
find "$mixed" -type f | sort | xargs cat 2>/dev/null | head -c 268435456 >"$corpus"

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

# Lognormal: as said at the top.  The packed corpus is the mixed tree's
# already-compressed files, in order (the whole corpus when it has none).
packed=$work/packed
find "$mixed" -type f \( -name '*.gz' -o -name '*.xz' -o -name '*.bz2' -o -name '*.lz' \
    -o -name '*.zst' -o -name '*.zip' -o -name '*.png' -o -name '*.jpg' -o -name '*.jpeg' \
    -o -name '*.gif' -o -name '*.webp' -o -name '*.svgz' \) | sort | xargs cat 2>/dev/null |
    head -c 134217728 >"$packed" || true
python3 - "$corpus" "$packed" "$work/lognormal/tree" "$lognormal_n" <<'PY'
import math, os, random, sys
corpus, packed, root, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
data = open(corpus, 'rb').read()
packed_data = open(packed, 'rb').read()
if len(packed_data) < 1 << 20:
    packed_data = data
rng = random.Random(13)
# Median 1.2 KiB; sigma 0.745 makes the mean of the non-empty files about
# 1.6 KB, 159 MB for 100,000 files.  The few far in the tail are capped.
mu, sigma = math.log(1.2 * 1024), 0.745
total = 0
for i in range(n):
    d = os.path.join(root, 'd%03d' % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    size = 0 if rng.random() < 0.02 else min(int(rng.lognormvariate(mu, sigma)), 16 << 20)
    src = packed_data if rng.random() < 0.2 else data
    at = rng.randint(0, max(0, len(src) - size))
    with open(os.path.join(d, 'f%05d' % i), 'wb') as f:
        f.write(src[at:at + size])
    total += size
print('lognormal tree: %d files, %d bytes' % (n, total))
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
# Runs an ulvar command and a peer's shell command in turn, three times
# each, and prints the median run of each ("wall kib cpu"), ulvar's line
# first; the shell command prep runs, untimed, before every run.  Single
# runs of a few seconds move by a few per cent with the machine, as much as
# the margin some targets leave.
median_pair() {  # prep, peer shell command, then the ulvar command's words
    pair_prep=$1; pair_peer=$2; shift 2
    : >"$work/pair_u.txt"; : >"$work/pair_p.txt"
    for pair_i in 1 2 3; do
        eval "$pair_prep"; measure "$@" >>"$work/pair_u.txt"
        eval "$pair_prep"; measure sh -c "$pair_peer" >>"$work/pair_p.txt"
    done
    sort -n "$work/pair_u.txt" | sed -n 2p
    sort -n "$work/pair_p.txt" | sed -n 2p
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
        # One big file: the peers compress the file itself (the output
        # keeps the name, so the rows below need no second form).
        if [ "$name" = big ]; then
            if [ "$n" = 1 ]; then lz="lzip.lzip"; else lz="plzip -n $n"; fi
            peer_c="$lz -6 -c tree/big.bin >tree.tar.lz"
            peer_d="$lz -dc tree.tar.lz >peer_out/big.bin"
        fi
        c=$(measure "$ulvar" -c -y -6 -T "$n" tree a.ulvar)
        pc=$(measure sh -c "$peer_c")
        # --solid beside it (not for the one big file, which no group takes).
        [ "$name" = big ] || cs=$(measure "$ulvar" -c -y -6 -T "$n" --solid tree s.ulvar)
        # -t and -d, the shorter runs, are timed three times each in turn.
        pair=$(median_pair : "$peer_t" "$ulvar" -t -T "$n" a.ulvar)
        t=$(echo "$pair" | sed -n 1p); pt=$(echo "$pair" | sed -n 2p)
        pair=$(median_pair "rm -rf out peer_out; mkdir out peer_out" "$peer_d" \
                           "$ulvar" -d -y -T "$n" a.ulvar out)
        d=$(echo "$pair" | sed -n 1p); pd=$(echo "$pair" | sed -n 2p)
        # -r of the intact archive beside -d of it, in turn.
        pair=$(median_pair "rm -rf repaired out_d; mkdir out_d" "$ulvar -d -y -T $n a.ulvar out_d" \
                           "$ulvar" -r -T "$n" a.ulvar repaired)
        r=$(echo "$pair" | sed -n 1p); rd=$(echo "$pair" | sed -n 2p)
        rm -rf repaired out_d
        if [ "$n" = 1 ]; then
            # The same decoder library as ulvar: plzip -n 1.
            pair=$(median_pair : "plzip -t -n 1 tree.tar.lz" "$ulvar" -t -T 1 a.ulvar)
            t1=$(echo "$pair" | sed -n 1p); pt1=$(echo "$pair" | sed -n 2p)
            peer1_d="plzip -dc -n 1 tree.tar.lz | tar xf - -C peer_out"
            [ "$name" = big ] && peer1_d="plzip -dc -n 1 tree.tar.lz >peer_out/big.bin"
            pair=$(median_pair "rm -rf out peer_out; mkdir out peer_out" "$peer1_d" \
                               "$ulvar" -d -y -T 1 a.ulvar out)
            d1=$(echo "$pair" | sed -n 1p); pd1=$(echo "$pair" | sed -n 2p)
        fi
        row "ulvar -c -6 -T $n" "$c" "$bytes"
        if [ "$name" = big ]; then row "$peer_name -6 FILE" "$pc" "$bytes"; else row "tar | $peer_name -6" "$pc" "$bytes"; fi
        row "ulvar -t -T $n" "$t" "$bytes"
        row "$peer_name -t" "$pt" "$bytes"
        row "ulvar -d -T $n" "$d" "$bytes"
        row "$peer_name -dc | tar x" "$pd" "$bytes"
        if [ "$n" = 1 ]; then
            row "ulvar -t -T 1 (again, beside plzip -n 1)" "$t1" "$bytes"
            row "plzip -n 1 -t" "$pt1" "$bytes"
            row "ulvar -d -T 1 (again, beside plzip -n 1)" "$d1" "$bytes"
            if [ "$name" = big ]; then row "plzip -n 1 -dc" "$pd1" "$bytes"; else row "plzip -n 1 -dc | tar x" "$pd1" "$bytes"; fi
        fi
        row "ulvar -r -T $n (intact archive)" "$r" "$bytes"
        row "ulvar -d -T $n (beside -r)" "$rd" "$bytes"
        echo "  sizes: a.ulvar $(stat -c %s a.ulvar), tree.tar.lz $(stat -c %s tree.tar.lz)"
        if [ "$name" != big ]; then
            # --solid: -c beside the per-file row and the peer, -t and -d
            # of it in turn with the peer; its size against the peer's.
            pair=$(median_pair : "$peer_t" "$ulvar" -t -T "$n" s.ulvar)
            ts=$(echo "$pair" | sed -n 1p)
            pair=$(median_pair "rm -rf out peer_out; mkdir out peer_out" "$peer_d" \
                               "$ulvar" -d -y -T "$n" s.ulvar out)
            ds=$(echo "$pair" | sed -n 1p)
            row "ulvar -c -6 -T $n --solid" "$cs" "$bytes"
            row "ulvar -t -T $n (solid archive)" "$ts" "$bytes"
            row "ulvar -d -T $n (solid archive)" "$ds" "$bytes"
            ratio "-c --solid vs -c (per file)" "$cs" "$c" 1.0
            ratio "-c --solid vs tar | $peer_name -6" "$cs" "$pc" "$( [ "$n" = 1 ] && echo - || echo 1.0)"
            ratio "-t --solid vs -t (per file)" "$ts" "$t" 1.0
            ratio "-d --solid vs -d (per file)" "$ds" "$d" 1.0
            case $name in mixed) st=1.03 ;; small) st=1.05 ;; *) st=- ;; esac
            awk -v u="$(stat -c %s s.ulvar)" -v p="$(stat -c %s tree.tar.lz)" -v t="$st" 'BEGIN {
                r = u / p
                if (t == "-") printf "  size  %-36s %6.4f\n", "s.ulvar / tar | lzip -6", r
                else printf "  size  %-36s %6.4f  (target <= %s: %s)\n", "s.ulvar / tar | lzip -6", r, t,
                            r <= t + 0 ? "met" : "NOT met" }'
        fi
        if [ "$name" = big ]; then
            # Members of a fixed size: every core on one file, and no
            # more than a restart per member costs.
            if [ "$n" = 1 ]; then
                ratio "-c vs lzip.lzip -6 FILE" "$c" "$pc" 1.0
                ratio "-t vs lzip.lzip -t" "$t" "$pt" 1.0
                ratio "-d vs lzip.lzip -dc" "$d" "$pd" "-"
            else
                ratio "-c vs plzip -6 -n $n FILE" "$c" "$pc" 1.0
                ratio "-t vs plzip -t -n $n" "$t" "$pt" 1.0
                ratio "-d vs plzip -dc -n $n" "$d" "$pd" 1.0
            fi
            # The size target is plzip's (members of the same size); beside
            # lzip.lzip's one member the ratio is only shown.
            awk -v u="$(stat -c %s a.ulvar)" -v p="$(stat -c %s tree.tar.lz)" -v l="$peer_name" -v n="$n" 'BEGIN {
                r = u / p
                if (n == 1) printf "  size  %-36s %6.4f\n", "a.ulvar / " l " -6", r
                else printf "  size  %-36s %6.4f  (target <= 1.005: %s)\n", "a.ulvar / " l " -6", r,
                            r <= 1.005 ? "met" : "NOT met" }'
        elif [ "$n" = 1 ]; then
            case $name in
                mixed) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" 0.9 ;;
                small) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" 1.05 ;;
                lognormal) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" 1.0 ;;
                *) ratio "-c vs tar | lzip.lzip -6" "$c" "$pc" "-" ;;
            esac
            ratio "-t vs lzip.lzip -t" "$t" "$pt" 1.0
            ratio "-d vs lzip.lzip -dc | tar x" "$d" "$pd" "-"
            ratio "-t vs plzip -n 1 -t" "$t1" "$pt1" "-"
            ratio "-d vs plzip -n 1 -dc | tar x" "$d1" "$pd1" "-"
        else
            ratio "-c vs tar | plzip -6 -n $n" "$c" "$pc" 1.0
            ratio "-t vs plzip -t -n $n" "$t" "$pt" 1.0
            ratio "-d vs plzip -dc -n $n | tar x" "$d" "$pd" 1.0
        fi
        ratio "-r vs -d -T $n (intact archive)" "$r" "$rd" 1.1
        if [ "$name" = big ]; then
            # -c holds, per thread, its encoder (11 dictionaries, 88 MiB
            # at -6) and a piece of 16 MiB with its member, one piece more
            # in the window, whatever the file's size; -t and -d the data
            # of a member per thread, half as many and four more (16 MiB
            # each, one member at N = 1), waiting to be hashed in order, and per
            # thread lzlib's decoder (8 MiB) and a step of 1 MiB stored
            # and decoded; -r, per thread and two more, a member's stored
            # bytes, its decoded blob and its data (at most 3 x 16 MiB).
            if [ "$n" = 1 ]; then members_mib=16; else members_mib=$((16 * (n + n / 2 + 4))); fi
            peak "-c -T $n (64 + N x 124 + 32 MiB)" "$c" $((64 + 124 * n + 32))
            [ "$n" = 1 ] || peak "-c -T $n (plzip -n $n's peak)" "$c" "$(echo "$pc" | awk '{ print $2 / 1024 }')"
            peak "-t -T $n (64 + $members_mib + N x 10 MiB)" "$t" $((64 + members_mib + 10 * n))
            peak "-d -T $n (64 + $members_mib + N x 10 MiB)" "$d" $((64 + members_mib + 10 * n))
            peak "-r -T $n (64 + (N + 2) x 48 MiB)" "$r" $((64 + 48 * (n + 2)))
        fi
        rm -rf out peer_out
    done
    echo
}

for t in $trees; do bench_tree "$t"; done

# The peak memory of -c of one file does not grow with the file: a file of
# huge_mb (the big file repeated) at N = all, beside the 1 GiB one above.
case " $trees " in *" big "*) [ "$huge_mb" -gt 0 ] && {
    cd "$work/big"
    mkdir -p huge
    i=0; while [ $((i * big_mb)) -lt "$huge_mb" ]; do cat tree/big.bin; i=$((i + 1)); done |
        head -c $((huge_mb * 1048576)) >huge/huge.bin
    hc=$(measure "$ulvar" -c -y -6 -T "$all" huge huge.ulvar)
    echo "== -c -6 -T $all of one $huge_mb MiB file"
    row "ulvar -c -6 -T $all" "$hc" $((huge_mb * 1048576))
    peak "-c -T $all (64 + N x 124 + 32 MiB)" "$hc" $((64 + 124 * all + 32))
    rm -rf huge huge.ulvar
    echo
} ;; esac

# -c -0 -e 4 of the cached big file against copying it and syncing, three
# times each in turn (neither finds an output of its own to replace); the
# median run of each is compared, as single runs of a second move by tens
# of percent on a shared machine.
cd "$work/big"
cat tree/big.bin >/dev/null
bigbytes=$(stat -c %s tree/big.bin)
median() { sort -n | sed -n 2p; }
: >s0.txt; : >cp0.txt
for i in 1 2 3; do
    rm -f stored.ulvar copy.bin; sync
    measure "$ulvar" -c -0 -e 4 tree/big.bin stored.ulvar >>s0.txt
    rm -f stored.ulvar copy.bin; sync
    measure sh -c 'cp tree/big.bin copy.bin && sync' >>cp0.txt
done
s0=$(median <s0.txt); cp0=$(median <cp0.txt)
echo "== -c -0 -e 4 of the cached big file ($bigbytes bytes; median of 3 runs each)"
echo "  runs (wall s, peak KiB, cpu s): ulvar $(tr '\n' ';' <s0.txt) cp $(tr '\n' ';' <cp0.txt)"
row "ulvar -c -0 -e 4" "$s0" "$bigbytes"
row "cp FILE copy && sync" "$cp0" "$bigbytes"
ratio "-c -0 -e 4 vs cp && sync" "$s0" "$cp0" 1.2
peak "-c -0 -e 4 (100 MiB)" "$s0" 100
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

# What -c -0 -e 4 of one file cannot beat: every byte goes through SHA-256,
# which cannot be split and runs on the writing thread, while workers read,
# give the parity (BCH code 0x50, t = 8, m = 22, the one a big file gets),
# take the CRC-16 of and write the pieces; the slower of SHA-256 alone and
# the workers' share sets the ceiling.  Their speeds, measured now, give it;
# the share of it that the run reached does not depend on the machine's
# load the way MB/s do.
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
    w = '"$(nproc)"'; if (w > 8) w = 8
    workers = w / (1 / b + 1 / c); floor = workers < s ? workers : s; got = n / 1e6 / t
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
