#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Random zeroed sectors against the real program: the end-to-end check of
what bench/recovery_coverage predicts from the layout.

Makes an archive of SIZE random bytes (stored with -0) with --recovery=PCT,
then per trial zeroes K distinct random 4 KiB-aligned sectors anywhere in
the file and asks `ulvar -t` for the record's verdict ("all repairable" or
"not repairable"); with --heal it also runs `ulvar -r --in-place` on a copy
and compares the result with the undamaged archive (sha256).  Prints the
share of trials whose damage the record can rebuild.

usage: recovery_sectors.py --ulvar PATH [--size MIB] [--pct P] [--sectors K]
                           [--trials N] [--seed S] [--heal] [--dir DIR]
"""
import argparse
import hashlib
import os
import random
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ulvar", required=True)
    ap.add_argument("--size", type=float, default=10)
    ap.add_argument("--pct", type=int, default=1)
    ap.add_argument("--sectors", type=int, default=10)
    ap.add_argument("--trials", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--heal", action="store_true")
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    work = a.dir or tempfile.mkdtemp(prefix="ulvar-sectors-")
    os.makedirs(work, exist_ok=True)
    rng = random.Random(a.seed)
    data = os.path.join(work, "data.bin")
    with open(data, "wb") as f:
        f.write(rng.randbytes(int(a.size * (1 << 20))))
    base = os.path.join(work, "base.ulvar")
    subprocess.run([a.ulvar, "-c", "-y", "-0", f"--recovery={a.pct}", data, base],
                   check=True, stdout=subprocess.DEVNULL)
    orig = open(base, "rb").read()
    want = hashlib.sha256(orig).hexdigest()
    sectors = len(orig) // 4096
    work_arc = os.path.join(work, "w.ulvar")
    repairable = healed = 0
    for _ in range(a.trials):
        b = bytearray(orig)
        for s in rng.sample(range(sectors), a.sectors):
            b[s * 4096:(s + 1) * 4096] = bytes(4096)
        with open(work_arc, "wb") as f:
            f.write(b)
        t = subprocess.run([a.ulvar, "-t", work_arc], capture_output=True, text=True)
        if "all repairable" in t.stdout:
            repairable += 1
        elif "not repairable" not in t.stdout:
            print("unexpected -t verdict:", t.stdout[-400:], file=sys.stderr)
        if a.heal:
            subprocess.run([a.ulvar, "-r", "--in-place", work_arc], capture_output=True)
            if hashlib.sha256(open(work_arc, "rb").read()).hexdigest() == want:
                healed += 1
    print(f"archive {len(orig)} B, --recovery={a.pct}, {a.sectors} zeroed sectors, "
          f"{a.trials} trials: -t all repairable {repairable} ({100.0 * repairable / a.trials:.1f} %)"
          + (f", -r --in-place exact {healed} ({100.0 * healed / a.trials:.1f} %)" if a.heal else ""))


if __name__ == "__main__":
    main()
