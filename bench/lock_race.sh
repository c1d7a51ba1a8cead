#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# A heal and an append racing on one archive, with real delays: how many
# runs keep every entry of every append.
#
#   bench/lock_race.sh [ulvar binary] [runs per order]
#
# The archive (LOCK_RACE_MB megabytes of incompressible data, default 143,
# with a 5 % recovery record) is made once with the program itself.  Each
# run starts from a fresh copy:
#   heal first:   ulvar -r --in-place race.ulvar &  sleep D;  ulvar -a race.ulvar sm
#                 (on a copy with 64 KiB of its record zeroed, so the heal
#                 has work to do and renames a healed copy over the archive)
#   append first: ulvar -a race.ulvar sm &  sleep D;  ulvar -r --in-place race.ulvar
# with D going through LOCK_RACE_DELAYS (seconds).  A run keeps the append
# when the append ended with status 0 and the final archive lists all five
# appended files; a run in which an append failed is counted apart (it
# lost nothing it had promised).  For the append-first order it also counts
# the heals that waited for the append instead of answering at once.
set -u

ULVAR=${1:-build/ulvar}
RUNS=${2:-20}
MB=${LOCK_RACE_MB:-143}
DELAYS=${LOCK_RACE_DELAYS:-"0.01 0.05 0.1 0.15"}

case $ULVAR in /*) ;; *) ULVAR=$(pwd)/$ULVAR ;; esac
[ -x "$ULVAR" ] || { echo "lock_race.sh: no program at $ULVAR" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/lock-race-XXXXXX") || exit 2
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work" || exit 2
mkdir src sm
head -c "$((MB * 1024 * 1024))" /dev/urandom > src/big
for i in 1 2 3 4 5; do echo "small $i" > "sm/f$i"; done
"$ULVAR" -c --recovery=5 src clean.ulvar > /dev/null || exit 2
cp clean.ulvar damaged.ulvar
# 64 KiB of zeros in the record's parity, 1 MiB before the end: the heal
# rebuilds it, and an append takes such an archive (it writes a new record).
size=$(wc -c < clean.ulvar)
dd if=/dev/zero of=damaged.ulvar bs=65536 count=1 seek="$(( (size - 1048576) / 65536 ))" \
   conv=notrunc 2> /dev/null

# The delay of run n (1-based), cycling through DELAYS.
delay_of() {
    n=$1
    set -- $DELAYS
    k=$(( (n - 1) % $# + 1 ))
    eval "echo \${$k}"
}

all_listed() {
    list=$("$ULVAR" -l race.ulvar 2> /dev/null) || return 1
    for i in 1 2 3 4 5; do
        case $list in *"sm/f$i "*) ;; *) return 1 ;; esac
    done
}

race() {  # $1: heal or append (which starts first)
    kept=0 failed=0 waited=0 n=1
    while [ "$n" -le "$RUNS" ]; do
        d=$(delay_of "$n")
        if [ "$1" = heal ]; then
            cp damaged.ulvar race.ulvar
            "$ULVAR" -r --in-place race.ulvar > heal.out 2> heal.err &
            bg=$!
            sleep "$d"
            "$ULVAR" -a race.ulvar sm > append.out 2> append.err
            a=$?
            wait "$bg"
        else
            cp clean.ulvar race.ulvar
            "$ULVAR" -a race.ulvar sm > append.out 2> append.err &
            bg=$!
            sleep "$d"
            "$ULVAR" -r --in-place race.ulvar > heal.out 2> heal.err
            wait "$bg"
            a=$?
            grep -q "waiting for it to finish" heal.err && waited=$((waited + 1))
        fi
        if [ "$a" -ne 0 ]; then
            failed=$((failed + 1))
        elif all_listed; then
            kept=$((kept + 1))
        else
            echo "  run $n (delay $d s): the append said \"$(tail -n 1 append.out)\", its entries are gone" >&2
        fi
        rm -f race.ulvar .ulvar-tmp-*
        n=$((n + 1))
    done
    if [ "$1" = heal ]; then
        echo "heal first:   $kept of $RUNS runs kept every appended entry ($failed appends failed)"
    else
        echo "append first: $kept of $RUNS runs kept every appended entry ($failed appends failed," \
             "$waited heals waited for the append)"
    fi
}

echo "archive: $(wc -c < clean.ulvar) bytes with a 5 % record; delays: $DELAYS s"
race heal
race append
