#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# What -a --update of an unchanged tree costs next to the -c that made the
# archive: the tree's files are only compared (size and mtime against the
# archive's headers, read through its index), nothing is compressed, and
# the archive must come out byte for byte as it went in.  The target: the
# update adds nothing and takes less than a tenth of the -c.
#
#   BENCH_FILES small files (default 100000, 200 .. 4000 bytes of system
#   text each, 100 to a directory)
#
# Each command is timed once, wall clock, warm page cache (the tree is
# read once before the -c).  Prints both times, their ratio, and PASS or
# FAIL for the target; exits 1 on FAIL.
#
# usage: bench/update_bench.sh [build-dir]     (default: build-bench)
# BENCH_KEEP=1 keeps the scratch directory.  Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
files=${BENCH_FILES:-100000}

if [ ! -x "$build/ulvar" ] || [ "${BENCH_REBUILD:-1}" = 1 ]; then
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DULVAR_TESTS=OFF >/dev/null
    cmake --build "$build" -j4 --target ulvar >/dev/null
fi
ulvar=$build/ulvar

work=$(mktemp -d /tmp/ulvar-update-bench-XXXXXX)
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"

# Small files cut from real text, so they compress as real ones do.
python3 "$src/bench/small_text_tree.py" "$files" tree
find tree -type f -exec cat {} + > /dev/null

now() { python3 -c 'import time; print(time.monotonic())'; }

t0=$(now)
"$ulvar" -c -q tree tree.ulvar
t1=$(now)
cp tree.ulvar before.ulvar
t2=$(now)
line=$("$ulvar" -a --update tree.ulvar tree)
t3=$(now)

python3 - "$t0" "$t1" "$t2" "$t3" "$files" "$line" <<'PY'
import sys
t0, t1, t2, t3 = map(float, sys.argv[1:5])
files, line = sys.argv[5], sys.argv[6]
create, update = t1 - t0, t3 - t2
print("files:            %s" % files)
print("-c:               %.2f s" % create)
print("-a --update:      %.2f s  (%s)" % (update, line))
print("update / create:  %.3f" % (update / create))
PY
status=0
cmp -s before.ulvar tree.ulvar || { echo "FAIL: the archive changed"; status=1; }
case $line in
    *"nothing to add to tree.ulvar ($files unchanged)"*) ;;
    *) echo "FAIL: the update added something"; status=1 ;;
esac
python3 -c "import sys; sys.exit(0 if ($t3 - $t2) < ($t1 - $t0) / 10 else 1)" || { echo "FAIL: not under a tenth"; status=1; }
[ $status = 0 ] && echo PASS
exit $status
