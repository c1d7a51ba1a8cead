#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Cost of keeping the recovery record current on -a: one small file appended
# to a large archive (incompressible data, stored with -0) that carries a
# record, for two or more builds side by side (e.g. before and after a
# change).  Prints hyperfine's timings and ratios, then per build the bytes
# the append read, wrote and copied in the kernel (system calls counted by
# strace) and its peak memory, and checks that every build wrote the same
# archive bytes.
#
# usage: bench/append_record_bench.sh [--size MIB] [--pct P] [--runs N]
#                                     [--dir DIR] ULVAR [ULVAR ...]
set -euo pipefail
size=2048 pct=1 runs=5 dir=${TMPDIR:-/tmp}/ulvar-append-bench
while [ $# -gt 0 ]; do
  case $1 in
    --size) size=$2; shift 2 ;;
    --pct) pct=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n 3,11p "$0"; exit 1; }
mkdir -p "$dir"
base=$dir/base.ulvar work=$dir/work.ulvar small=$dir/small.txt
if [ ! -s "$base" ] || [ "$(cat "$dir/base.spec" 2>/dev/null)" != "$size $pct" ]; then
  head -c $((size << 20)) /dev/urandom >"$dir/data.bin"
  "$1" -c -y -0 --recovery="$pct" "$dir/data.bin" "$base" >/dev/null
  rm -f "$dir/data.bin"
  echo "$size $pct" >"$dir/base.spec"
fi
echo "one more line" >"$small"
echo "archive: $(stat -c %s "$base") bytes, --recovery=$pct"
cmds=()
for u in "$@"; do cmds+=("$u -a $work $small"); done
hyperfine --runs "$runs" --prepare "cp $base $work" "${cmds[@]}"
first=""
for u in "$@"; do
  cp "$base" "$work"
  strace -f -qq -e trace=read,pread64,preadv,preadv2,write,pwrite64,pwritev,pwritev2,copy_file_range \
    -o "$dir/strace.log" "$u" -a "$work" "$small" >/dev/null
  awk -v u="$u" '
    /^[0-9]+ +(read|pread64|preadv|preadv2)\(/ { n = $NF; if (n > 0) r += n }
    /^[0-9]+ +(write|pwrite64|pwritev|pwritev2)\(/ { n = $NF; if (n > 0) w += n }
    /^[0-9]+ +copy_file_range\(/ { n = $NF; if (n > 0) c += n }
    END { printf "%s: read %.1f MiB, wrote %.1f MiB, copied in the kernel %.1f MiB\n",
                 u, r / 1048576, w / 1048576, c / 1048576 }' \
    "$dir/strace.log"
  cp "$base" "$work"
  /usr/bin/time -f "$u: peak memory %M KiB" -o "$dir/time.log" "$u" -a "$work" "$small" >/dev/null
  cat "$dir/time.log"
  sum=$(sha256sum <"$work")
  if [ -z "$first" ]; then first=$sum
  elif [ "$sum" != "$first" ]; then echo "$u: archive differs from the first build's" >&2; exit 1
  fi
done
echo "every build wrote the same archive bytes"
