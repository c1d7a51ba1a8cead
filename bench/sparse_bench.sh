#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# -c, -d and -d from a pipe of a big sparse file holding 1 MiB of data:
# time, bytes read from disk, peak memory, archive size, and the blocks
# the restored file takes against its source (and, from a pipe, the most
# the destination held while it was written).
#
#   bench/sparse_bench.sh [-s GIB] [-d DIR] ULVAR...
#
# Every binary given is run in turn on the same file, so an old and a new
# one can be compared side by side.  Each -d is run only for a binary that
# restores a probe with its holes that way (from a pipe, under a memory
# limit smaller than the probe), so that a binary writing the holes out,
# or holding the data in memory, cannot fill the disk or the memory.
# Needs GNU time (/usr/bin/time) and GNU dd.
set -eu

gib=100
dir=${TMPDIR:-/tmp}
while getopts s:d: opt; do
    case $opt in
    s) gib=$OPTARG ;;
    d) dir=$OPTARG ;;
    *) echo "usage: $0 [-s GIB] [-d DIR] ULVAR..." >&2; exit 1 ;;
    esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || { echo "usage: $0 [-s GIB] [-d DIR] ULVAR..." >&2; exit 1; }

work=$(mktemp -d "$dir/ulvar-sparse-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
echo "load: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs; $gib GiB sparse file in $work"

# A sparse file of $2 GiB with 1 MiB of random data in its middle.
make_sparse() {
    truncate -s "${2}G" "$1"
    head -c 1048576 /dev/urandom | dd of="$1" bs=1M seek=$(($2 * 512)) conv=notrunc status=none
}

# Whether ulvar $1 restores a 2 GiB sparse probe with its holes, by -d of
# the archive ($2 = file) or of a pipe ($2 = pipe, under an address-space
# limit of 1 GiB).
keeps_holes() {
    make_sparse "$work/probe.img" 2
    "$1" -c "$work/probe.img" "$work/probe.ulvar" >/dev/null 2>&1
    if [ "$2" = pipe ]; then
        (ulimit -v 1048576 && cat "$work/probe.ulvar" | "$1" -T 2 -d - "$work/probe-out") >/dev/null 2>&1 ||
            { rm -rf "$work"/probe*; return 1; }
    else
        "$1" -d "$work/probe.ulvar" "$work/probe-out" >/dev/null 2>&1 || { rm -rf "$work"/probe*; return 1; }
    fi
    b=$(stat -c %b "$work/probe-out/probe.img")
    rm -rf "$work"/probe*
    [ "$b" -le 4096 ]
}

src="$work/s.img"
make_sparse "$src" "$gib"
src_blocks=$(stat -c %b "$src")
for u in "$@"; do
    echo "== $u"
    # The data must come from the disk, not from the page cache (pages not
    # yet written back cannot be dropped).
    sync "$src"
    dd if="$src" iflag=nocache count=0 status=none
    /usr/bin/time -f "  -c: %e s wall, %U s user, %M KiB peak RSS, %I blocks of 512 read" \
        "$u" -c "$src" "$work/s.ulvar" >/dev/null 2>"$work/err" || { cat "$work/err"; continue; }
    grep -- '-c:' "$work/err"
    echo "  archive: $(stat -c %s "$work/s.ulvar") bytes"
    if keeps_holes "$u" file; then
        /usr/bin/time -f "  -d: %e s wall, %U s user, %M KiB peak RSS" \
            "$u" -d "$work/s.ulvar" "$work/out" >/dev/null 2>"$work/err" || cat "$work/err"
        grep -- '-d:' "$work/err" || true
        echo "  -d blocks: $(stat -c %b "$work/out/s.img") restored, $src_blocks in the source"
        rm -rf "$work/out"
    else
        echo "  -d skipped: this binary does not keep a sparse file's holes"
    fi
    if keeps_holes "$u" pipe; then
        mkdir "$work/pipe"
        (while :; do du -sk "$work/pipe" | cut -f1; sleep 1; done >"$work/du") &
        watch=$!
        /usr/bin/time -f "  -d -: %e s wall, %U s user, %M KiB peak RSS" \
            sh -c 'cat "$1" | "$2" -d - "$3"' sh "$work/s.ulvar" "$u" "$work/pipe" >/dev/null 2>"$work/err" ||
            cat "$work/err"
        kill "$watch"
        grep -- '-d -:' "$work/err" || true
        echo "  -d - blocks: $(stat -c %b "$work/pipe/s.img") restored, $src_blocks in the source;" \
            "at most $(sort -n "$work/du" | tail -1) KiB while written"
        rm -rf "$work/pipe"
    else
        echo "  -d - skipped: from a pipe this binary holds the data in memory or writes the holes"
    fi
    rm -f "$work/s.ulvar"
done
