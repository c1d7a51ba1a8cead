#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Several copies and rescue at full size.  A SIZE MiB archive of random data
# with --recovery=1, then:
#   - two copies, each with 3 % of its 4 KiB sectors zeroed (seeds 1 and 2),
#     and three copies with 10 % (seeds 3, 4, 5): -r --in-place --copy must
#     give back the exact archive (cmp), timed;
#   - an ext4 image (mke2fs -d) holding the archive written by debugfs into a
#     row of 64 KiB holes (so that it lies in hundreds of pieces) beside two
#     small archives, its superblocks and group descriptors zeroed: --rescue
#     must give every archive back exactly; its time beside cat IMAGE >
#     /dev/null, alternating, RUNS times each.
# Prints one line per step and exits 1 when an archive does not come back.
#
# usage: bench/copies_rescue_bench.sh [--size MIB] [--runs N] [--dir DIR] ULVAR
set -euo pipefail
size=100 runs=5 dir=${TMPDIR:-/tmp}/ulvar-copies-bench
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || { sed -n 3,16p "$0"; exit 1; }
ulvar=$(readlink -f "$1")
rm -rf "$dir" && mkdir -p "$dir/tree" "$dir/src" "$dir/small"
cd "$dir"
files=10
for i in $(seq 1 $files); do head -c $((size * 1000000 / files)) /dev/urandom >"tree/f$i"; done
"$ulvar" -c -y --recovery=1 tree big.ulvar >/dev/null
echo "archive: $(stat -c %s big.ulvar) bytes, --recovery=1"

# decay FILE SEED FRACTION: zeroes that share of FILE's 4 KiB sectors.
decay() {
  python3 - "$@" <<'EOF'
import random, sys
path, seed, frac = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
b = bytearray(open(path, 'rb').read())
n = (len(b) + 4095) // 4096
for s in random.Random(seed).sample(range(n), int(n * frac)):
    b[s * 4096:(s + 1) * 4096] = bytes(len(b[s * 4096:(s + 1) * 4096]))
open(path, 'wb').write(b)
EOF
}

status=0
# copies N FRACTION SEED...: N decayed copies, healed from each other.
copies() {
  local n=$1 frac=$2; shift 2
  local args=() k=0
  for seed in "$@"; do
    cp big.ulvar "c$k.ulvar"; decay "c$k.ulvar" "$seed" "$frac"
    [ $k -gt 0 ] && args+=(--copy "c$k.ulvar")
    k=$((k + 1))
  done
  local t0 t1
  t0=$(date +%s.%N)
  "$ulvar" -r --in-place c0.ulvar "${args[@]}" >copies.log 2>&1 || true
  t1=$(date +%s.%N)
  if cmp -s c0.ulvar big.ulvar; then verdict=exact; else verdict="NOT exact"; status=1; fi
  printf 'copies: %d x %s zeroed: %s in %.2f s (%s)\n' "$n" "$frac" "$verdict" \
    "$(echo "$t1 - $t0" | bc)" "$(head -1 copies.log)"
  rm -f c*.ulvar
}
copies 2 0.03 1 2
copies 3 0.10 3 4 5

# The image: filler files, every other one removed, the big archive written
# into the holes.
command -v mke2fs >/dev/null && command -v debugfs >/dev/null ||
  { echo "rescue: mke2fs or debugfs missing"; exit $status; }
for i in $(seq 1 2 30); do head -c 300000 /dev/urandom >"small/s$i"; done
"$ulvar" -c -y small src/small1.ulvar >/dev/null
"$ulvar" -c -y --recovery=5 tree/f1 src/small2.ulvar >/dev/null
holes=$(( (size * 1000000 / 65536) * 11 / 10 + 64 ))
for i in $(seq 1 $((2 * holes))); do head -c 65536 /dev/urandom >"src/fill$i"; done
mke2fs -q -F -t ext4 -b 4096 -d src disk.img $(( 3 * size + 100 ))M
{ for i in $(seq 1 2 $((2 * holes))); do echo "rm fill$i"; done; echo "write big.ulvar big.ulvar"; } >cmds
debugfs -w -f cmds disk.img >/dev/null 2>&1
pieces=$(debugfs -R "stat big.ulvar" disk.img 2>/dev/null | grep -o '([0-9-]*):' | wc -l)
# Superblocks and group descriptors: the first 16 blocks of the groups that
# hold a copy (0, 1 and the powers of 3, 5 and 7).
img_blocks=$(( $(stat -c %s disk.img) / 4096 ))
for g in 0 1 3 5 7 9 25 27 49; do
  [ $((g * 32768)) -lt "$img_blocks" ] || continue
  dd if=/dev/zero of=disk.img bs=4096 seek=$((g * 32768)) count=16 conv=notrunc status=none
done
listing=$(debugfs -R ls disk.img 2>&1 || true)
case $listing in
  *"Bad magic number in super-block"*) ;;
  *) echo "rescue: the image still lists"; status=1 ;;
esac
echo "image: $(stat -c %s disk.img) bytes, the archive in $pieces pieces"
for r in $(seq 1 "$runs"); do
  t0=$(date +%s.%N); cat disk.img >/dev/null; t1=$(date +%s.%N)
  rm -rf out
  "$ulvar" --rescue disk.img out >rescue.log 2>&1 || true
  t2=$(date +%s.%N)
  printf 'run %d: cat %.2f s, rescue %.2f s\n' "$r" "$(echo "$t1 - $t0" | bc)" "$(echo "$t2 - $t1" | bc)"
done
cat rescue.log
for want in big.ulvar src/small1.ulvar src/small2.ulvar; do
  found=no
  for f in out/*; do cmp -s "$f" "$want" && found=yes; done
  echo "rescue: $want back exactly: $found"
  [ $found = yes ] || status=1
done
exit $status
