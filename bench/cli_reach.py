#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Repair reach of the command itself, as a user meets it.

Stores one random file of SIZE bytes with `ulvar -c -0 -e LEVEL` (a single
BCH block when SIZE fits one), flips t + EXTRA bits of the first block at
seeded random positions, runs `ulvar -r ... --time-budget BUDGET` and checks
the recovered file byte for byte.  One line per seed, then a summary:

    t=4 errors=5 seed=3 RECOVERED at L1 in 0.012s ...
    summary: level 3 (t 4), 6/6 recovered, wrong 0, median 0.010s, max 0.02s

A recovered file that differs from the original counts as "wrong" (it must
never happen).  Timing figures depend on the machine's load: say so.

usage: bench/cli_reach.py ULVAR [--level 3] [--size 60000] [--extra 1]
                          [--seeds 6] [--budget 20] [--first-seed 1]
"""
import argparse
import os
import random
import re
import statistics
import struct
import subprocess
import sys
import tempfile

T_OF_LEVEL = {1: 1, 2: 2, 3: 4, 4: 8, 5: 16, 6: 32, 7: 32}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ulvar")
    ap.add_argument("--level", type=int, default=3)
    ap.add_argument("--size", type=int, default=60000)
    ap.add_argument("--extra", type=int, default=1)
    ap.add_argument("--seeds", type=int, default=6)
    ap.add_argument("--first-seed", type=int, default=1)
    ap.add_argument("--budget", type=float, default=20)
    a = ap.parse_args()
    a.ulvar = os.path.abspath(a.ulvar)
    t = T_OF_LEVEL[a.level]
    errors = t + a.extra
    times, ok, wrong = [], 0, 0
    with tempfile.TemporaryDirectory(prefix="ulvar-reach-") as tmp:
        for seed in range(a.first_seed, a.first_seed + a.seeds):
            rng = random.Random(seed * 7919 + a.level * 101 + a.extra)
            data = bytes(rng.getrandbits(8) for _ in range(a.size))
            src = os.path.join(tmp, "f")
            arc = os.path.join(tmp, "a.ulvar")
            out = os.path.join(tmp, "out")
            subprocess.run(["rm", "-rf", out, arc], check=True)
            with open(src, "wb") as f:
                f.write(data)
            subprocess.run([a.ulvar, "-c", "-0", "-e", str(a.level), src, arc],
                           check=True, stdout=subprocess.DEVNULL, cwd=tmp)
            buf = bytearray(open(arc, "rb").read())
            # Entry header at 16: path length, level, poly id, flags, sizes.
            plen = struct.unpack_from("<H", buf, 16)[0]
            poly_id = buf[16 + 3] | (buf[16 + 5] << 8)
            stored = struct.unpack_from("<Q", buf, 16 + 14)[0]
            blob = struct.unpack_from("<Q", buf, 16 + 22)[0]
            data_off = 16 + 80 + plen
            # A single block stores its parity after the data: the stored
            # size adds P = ceil(m t / 8) bytes.  The pad bits of the last
            # parity byte are no positions of the block, so the flips go to
            # the data and the first P - 1 parity bytes.
            P = stored - blob
            if P <= 0 or P > 88:
                sys.exit("cli_reach: the entry is not one BCH block; lower --size")
            N = 8 * blob + 8 * (P - 1)
            pos = rng.sample(range(N), errors)
            for p in pos:
                buf[data_off + p // 8] ^= 0x80 >> (p % 8)
            open(arc, "wb").write(buf)
            r = subprocess.run([a.ulvar, "-r", arc, out, "--time-budget", str(a.budget), "-v"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               cwd=tmp)
            line = next((l for l in r.stdout.splitlines()
                         if "RECOVERED" in l or "FAILED" in l), r.stdout.strip())
            m = re.search(r"(?:in|after) ([0-9.]+)s", line)
            secs = float(m.group(1)) if m else float("nan")
            times.append(secs)
            got = None
            for root, _, files in os.walk(out):
                for name in files:
                    got = open(os.path.join(root, name), "rb").read()
            verdict = ""
            if "RECOVERED" in line:
                if got == data:
                    ok += 1
                else:
                    wrong += 1
                    verdict = "  WRONG DATA"
            blocks = re.search(r"blocks \d+/\d+ failed[^\n]*", r.stdout)
            print(f"t={t} errors={errors} seed={seed} poly={poly_id} {line.split(': ', 1)[-1]}"
                  f"{' | ' + blocks.group(0) if blocks else ''}{verdict}", flush=True)
    print(f"summary: level {a.level} (t {t}), errors t+{a.extra}, {ok}/{a.seeds} recovered, "
          f"wrong {wrong}, median {statistics.median(times):.3f}s, max {max(times):.3f}s")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
