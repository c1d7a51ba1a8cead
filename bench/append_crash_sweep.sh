#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Kills an append of an archive with a recovery record at every one of its
# writes: every step of the in-place phase, every 64 KiB of the copy of the
# new entries and every STEP bytes (default 16 KiB) of the new trailer.
# After each kill, the next run (-t) must put the protection back: -t shows
# the recovery record, a zeroed 4 KiB sector inside the entries heals with
# -r --in-place, and -t then passes.  Prints one line per kill point and a
# count of the points that passed.
#
# Usage: bench/append_crash_sweep.sh [ULVAR] [STEP]
set -u
ulvar=$(realpath "${1:-build/ulvar}")
step=${2:-16384}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir src
for i in 1 2 3 4; do head -c 1000000 /dev/urandom > "src/f$i"; done
head -c 1000000 /dev/urandom > new.bin
"$ulvar" -c --recovery=10 src a.ulvar > /dev/null || { echo "cannot create the archive" >&2; exit 2; }

pass=0 total=0
check() {  # $1 = kill point; the append must have been killed by it
    local p=$1 killed
    cp a.ulvar w.ulvar
    # In a subshell of its own, so that the shell does not tell each kill.
    ULVAR_TEST_KILL_AT=$p "$ulvar" -a w.ulvar new.bin > /dev/null 2>&1 &
    wait $! 2> /dev/null
    killed=$?
    [ "$killed" -eq 137 ] || return 2   # the point was not reached
    total=$((total + 1))
    local t heal t2 why=""
    t=$("$ulvar" -t w.ulvar 2>&1)
    grep -q "recovery record" <<<"$t" || why="$why no-record-line"
    dd if=/dev/zero of=w.ulvar bs=4096 seek=256 count=1 conv=notrunc status=none
    "$ulvar" -r --in-place w.ulvar > /dev/null 2>&1 || why="$why heal-failed"
    "$ulvar" -t w.ulvar > /dev/null 2>&1 || why="$why test-after-heal-failed"
    if [ -z "$why" ]; then pass=$((pass + 1)); echo "$p ok"; else echo "$p FAILED:$why"; fi
    return 0
}

for p in 1 journal 2; do check "$p"; done
k=1
while check "copy:$k"; do k=$((k + 1)); done
for p in 3 4 join 5; do check "$p"; done
k=1
while check "trailer:$k"; do k=$((k + step)); done
for p in 6 synced; do check "$p"; done
echo "$pass of $total kill points: the record was back and healed a zeroed sector"
[ "$pass" -eq "$total" ]
