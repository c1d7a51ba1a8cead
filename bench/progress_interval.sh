#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# How often the status line's byte count moves during one big file: -c,
# -t and -d of a BENCH_MIB MiB file (default 200; half text, half random
# bytes, in 1 MiB runs, so it compresses as a mixed file does), each run
# with standard error on a pseudo-terminal and every byte that arrives
# there time-stamped.  For each mode it prints the run's wall time, how
# many status lines were drawn, and the longest time between two lines
# whose byte counts differ (from the first line to the last, while the
# entry count stands still, i.e. inside the file).
#
# The line is drawn by its timer (four times a second, the first after a
# second), as a user sees it: no test seam.  The target is a longest gap
# under a second.
#
# usage: bench/progress_interval.sh [build-dir]     (default: build)
# BENCH_THREADS sets ULVAR_THREADS (default: unset, all cores).
# BENCH_KEEP=1 keeps the scratch directory.  Not run by CI.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
mib=${BENCH_MIB:-200}
[ -x "$build/ulvar" ] || { echo "progress_interval: no $build/ulvar (build it first)" >&2; exit 1; }
build=$(cd "$build" && pwd)
ulvar=$build/ulvar

work=$(mktemp -d /tmp/ulvar-progress-bench-XXXXXX)
[ "${BENCH_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"
[ -n "${BENCH_THREADS:-}" ] && export ULVAR_THREADS="$BENCH_THREADS"

python3 - "$mib" <<'PY'
import os, random, sys
mib = int(sys.argv[1])
rng = random.Random(1)
words = b"the archive keeps its blocks safe from bit rot while the disk ages "
text = (words * (1 + (1 << 20) // len(words)))[: 1 << 20]
with open("big.bin", "wb") as f:
    for i in range(mib):
        f.write(text if i % 2 == 0 else rng.randbytes(1 << 20))
PY

python3 - "$ulvar" <<'PY'
import os, pty, re, sys, time
ulvar = sys.argv[1]
line_re = re.compile(rb"\r  (\d+)(?:/\d+)? entries, ([0-9.]+ [KMGT]?i?B)[^\r\033]*\033\[K")

def run(args):
    t0 = time.monotonic()
    pid, fd = pty.fork()
    if pid == 0:
        out = os.open("stdout.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.dup2(out, 1)
        os.dup2(os.open("/dev/null", os.O_RDONLY), 0)
        os.execv(ulvar, [ulvar] + args)
    chunks = []
    while True:
        try:
            b = os.read(fd, 65536)
        except OSError:
            break
        if not b:
            break
        chunks.append((time.monotonic() - t0, b))
    _, status = os.waitpid(pid, 0)
    if status != 0:
        sys.stdout.write(b"".join(c for _, c in chunks).decode(errors="replace"))
    wall = time.monotonic() - t0
    # Each line with the time its last byte arrived.
    buf, lines = b"", []
    for at, b in chunks:
        buf += b
        for m in line_re.finditer(buf):
            lines.append((at, int(m.group(1)), m.group(2).decode()))
        cut = buf.rfind(b"\r")
        buf = buf[cut:] if cut >= 0 else b""
    inside = [l for l in lines if lines and l[1] == lines[0][1]]
    gap, last_at, last_bytes = 0.0, None, None
    for at, _, b in inside:
        if b != last_bytes:
            if last_at is not None:
                gap = max(gap, at - last_at)
            last_at, last_bytes = at, b
    moves = len({b for _, _, b in inside})
    print(f"ulvar {' '.join(args):<26} {wall:7.1f} s wall, {len(lines):4d} lines, "
          f"{moves:4d} byte counts, longest between moves {gap:5.2f} s, status {status >> 8}")

run(["-c", "-y", "big.bin", "big.ulvar"])
run(["-t", "big.ulvar"])
run(["-d", "-y", "big.ulvar", "out"])
PY
