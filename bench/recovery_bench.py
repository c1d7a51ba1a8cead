#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Recovery record beside par2, on the same machine in the same run.

Speed: building and checking the record of an archive (bench_recovery, one
core, bytes from memory as from the page cache) against `par2 create -r1` and
`par2 verify` of the same file (page cache warm).

Damage: an archive of a tree with --recovery=1 (and, for the bit-error case,
one without) is damaged the way media fail, then `ulvar -r` recovers what it
can; par2 1 % protects `tar | lzip -6` of the same tree, damaged the same way
(par2's own files are left intact, ulvar's record is damaged with the rest).
Per case and seed: files recovered byte-exact / files, and whether
`ulvar -r --in-place` restored the exact bytes; for par2, whether it repaired.

usage: bench/recovery_bench.py [--tree DIR] [--seeds N] [--first-seed S] [--ulvar BUILD/ulvar]
       [--bench BUILD/bench_recovery] [--variant OPTIONS ...] [--cases LIST|none]
       [--skip-speed]
"""
import argparse
import filecmp
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def best_time(cmd, runs=3, before=None, **kw):
    best = None
    for _ in range(runs):
        if before:
            before()
        t = time.perf_counter()
        r = run(cmd, **kw)
        dt = time.perf_counter() - t
        if r.returncode != 0:
            raise SystemExit(f"{cmd}: status {r.returncode}: {r.stderr.decode()[-300:]}")
        best = dt if best is None else min(best, dt)
    return best


def damage(path, kind, seed):
    data = bytearray(open(path, "rb").read())
    rng = random.Random(seed)
    n = len(data)
    if kind == "burst512":
        at = rng.randrange(0, n - 512)
        for i in range(at, at + 512):
            data[i] = rng.randrange(256)
    elif kind in ("sector", "ten_sectors"):
        for _ in range(1 if kind == "sector" else 10):
            at = rng.randrange(0, n // 4096) * 4096
            data[at:at + 4096] = bytes(min(4096, n - at))
    elif kind == "ber1e-5":
        bits = n * 8
        pos = 0
        while True:
            pos += int(rng.expovariate(1e-5)) + 1
            if pos >= bits:
                break
            data[pos // 8] ^= 1 << (pos % 8)
    open(path, "wb").write(data)


def files_of(tree):
    out = []
    for d, _, fs in os.walk(tree):
        for f in fs:
            p = os.path.join(d, f)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(os.path.relpath(p, os.path.dirname(tree)))
    return sorted(out)


def count_recovered(tree, out_dir, names):
    base = os.path.dirname(tree)
    good = 0
    for rel in names:
        got = os.path.join(out_dir, rel)
        if os.path.isfile(got) and filecmp.cmp(got, os.path.join(base, rel), shallow=False):
            good += 1
    return good


def poly_mt(pid):
    """(m, t) of a catalogue code id: m = 7..11 hold fewer capabilities."""
    short = {7: 2, 8: 2, 9: 3, 10: 4, 11: 5}
    i = pid - 1
    for m in range(7, 23):
        width = short.get(m, 6)
        if i < width:
            return m, (1, 2, 4, 8, 16, 32)[i]
        i -= width
    return None


def codes_used(U, archive):
    """The distinct BCH codes of the file entries, as 'm=.. t=.. xN'."""
    r = run([U, "-i", archive])
    seen = {}
    for line in r.stdout.decode().splitlines():
        cols = line.split()
        if "BCH" in cols:
            pid = int(cols[cols.index("BCH") + 1], 16)
            seen[pid] = seen.get(pid, 0) + 1
    out = []
    for pid, n in sorted(seen.items(), key=lambda kv: -kv[1]):
        mt = poly_mt(pid)
        out.append(f"m={mt[0]} t={mt[1]} x{n}" if mt else f"id {pid} x{n}")
    return ", ".join(out[:3]) + (" ..." if len(out) > 3 else "")


def sha(path):
    return hashlib.sha256(open(path, "rb").read()).hexdigest()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", default="/usr/include/linux")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--first-seed", type=int, default=1,
                    help="seeds run from this one (more trials of a case without repeating)")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--ulvar", default=os.path.join(here, "..", "build", "ulvar"))
    ap.add_argument("--bench", default=os.path.join(here, "..", "build", "bench_recovery"))
    ap.add_argument("--variant", action="append", default=[],
                    help="also measure BER 1e-5 on an archive made with these options, "
                         "e.g. '--block=8K' or '-e 6' (repeatable)")
    ap.add_argument("--cases", default="burst512,sector,ten_sectors,ber1e-5",
                    help="damage cases of the record table; 'none' skips that table")
    ap.add_argument("--skip-speed", action="store_true")
    a = ap.parse_args()
    U = os.path.abspath(a.ulvar)
    tree = os.path.abspath(a.tree)
    names = files_of(tree)
    cases = [] if a.cases == "none" else a.cases.split(",")
    work = tempfile.mkdtemp(prefix="ulvar-recbench-")
    try:
        arc = os.path.join(work, "rec.ulvar")
        plain = os.path.join(work, "plain.ulvar")
        tlz = os.path.join(work, "t.tar.lz")
        for args, out in ((["--recovery=1"], arc), ([], plain)):
            if out == arc and not cases:
                continue
            r = run([U, "-c", "-y"] + args + [tree, out])
            if r.returncode != 0:
                raise SystemExit(r.stderr.decode())
        if cases:
            with open(tlz, "wb") as f:
                tar = subprocess.Popen(["tar", "cf", "-", "-C", os.path.dirname(tree),
                                        os.path.basename(tree)], stdout=subprocess.PIPE)
                subprocess.run(["lzip", "-6"], stdin=tar.stdout, stdout=f, check=True)
                tar.wait()
            print(f"tree {tree}: {len(names)} files; archive {os.path.getsize(plain)} B, "
                  f"with --recovery=1 {os.path.getsize(arc)} B "
                  f"(+{100.0 * (os.path.getsize(arc) / os.path.getsize(plain) - 1):.2f} %); "
                  f"tar | lzip -6 {os.path.getsize(tlz)} B")
        else:
            print(f"tree {tree}: {len(names)} files; archive {os.path.getsize(plain)} B")
        print("machine: 15 cores shared with 7 other engineers building and testing")

        if not a.skip_speed:
            # Speed on the same file: the record over the archive's bytes
            # (one core) against par2 on that file.
            # A big file for the speed figures: the tree stored (-0).
            big = os.path.join(work, "stored.ulvar")
            run([U, "-c", "-y", "-0", "--no-index", tree, big])
            env = dict(os.environ, ULVAR_BENCH_FILE=big)
            r = run(["taskset", "-c", "2", a.bench, "--benchmark_filter=Build/1|Check/1",
                     "--benchmark_format=csv", "--benchmark_repetitions=3",
                     "--benchmark_report_aggregates_only=true"], env=env)
            rates = {}
            for line in r.stdout.decode().splitlines():
                if "_median" in line:
                    cols = line.split(",")
                    name = cols[0].strip('"')
                    rates["build" if "Build" in name else "check"] = float(cols[5])
            size = os.path.getsize(big)
            pdir = os.path.join(work, "p2")
            os.mkdir(pdir)
            shutil.move(big, pdir)
            target = os.path.join(pdir, "stored.ulvar")
            run(["cat", target])  # into the page cache
            def clear():
                for f in os.listdir(pdir):
                    if f.endswith(".par2"):
                        os.remove(os.path.join(pdir, f))
            # par2 on one thread too: its default threads spin on a loaded
            # machine (a 6 MB create took 58 s of wall time, 4.5 min of CPU,
            # here, against 0.13 s with -t1).
            t_create = best_time(["par2", "create", "-t1", "-q", "-r1", target], before=clear)
            t_verify = best_time(["par2", "verify", "-t1", "-q", target + ".par2"])
            for what, t in (("create", t_create), ("check", t_verify)):
                mine = rates.get("build" if what == "create" else "check", 0.0)
                peer = size / t
                print(f"speed {what}: ulvar record {mine / 1e9:.2f} GB/s (one core), "
                      f"par2 {'create -r1' if what == 'create' else 'verify'} {peer / 1e9:.3f} GB/s "
                      f"(-t1), ratio {mine / peer:.1f}x; {size} bytes")

        if a.variant:
            print()
            print("| options | codes (m, t) | size vs default | BER 1e-5 files recovered per seed |")
            print("|---|---|---|---|")
            for variant in a.variant:
                b = os.path.join(work, "variant.ulvar")
                run([U, "-c", "-y"] + variant.split() + [tree, b])
                overhead = 100.0 * (os.path.getsize(b) / os.path.getsize(plain) - 1)
                codes = codes_used(U, b)
                got = []
                for seed in range(a.first_seed, a.first_seed + a.seeds):
                    d = b + ".dmg"
                    shutil.copy(b, d)
                    damage(d, "ber1e-5", seed)
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    run([U, "-r", "--time-budget", "5", "-o", out, d])
                    got.append(f"{count_recovered(tree, out, names)}/{len(names)}")
                print(f"| {variant or '(default)'} | {codes} | {overhead:+.2f} % | {' '.join(got)} |",
                      flush=True)
        print()
        print("| damage | seed | ulvar -r --recovery=1 | -r --in-place exact | ulvar -r without record | par2 1 % |")
        print("|---|---|---|---|---|---|")
        for kind in cases:
            for seed in range(a.first_seed, a.first_seed + a.seeds):
                row = [kind, str(seed)]
                for src in (arc, plain):
                    d = src + ".dmg"
                    shutil.copy(src, d)
                    damage(d, kind, seed)
                    out = os.path.join(work, "out")
                    shutil.rmtree(out, ignore_errors=True)
                    run([U, "-r", "--time-budget", "5", "-o", out, d])
                    got = f"{count_recovered(tree, out, names)}/{len(names)}"
                    if src == arc:
                        row.append(got)
                        r = run([U, "-r", "--in-place", d])
                        row.append("yes" if r.returncode == 0 and sha(d) == sha(src) else "no")
                    else:
                        row.append(got)
                    os.remove(d)
                # par2 on tar | lzip -6.
                pd = os.path.join(work, "pp")
                shutil.rmtree(pd, ignore_errors=True)
                os.mkdir(pd)
                shutil.copy(tlz, pd)
                t = os.path.join(pd, "t.tar.lz")
                run(["par2", "create", "-t1", "-q", "-r1", t])
                damage(t, kind, seed)
                r = run(["par2", "repair", "-t1", "-q", t + ".par2"])
                ok = r.returncode == 0 and sha(t) == sha(tlz)
                row.append("repaired" if ok else "not repaired")
                print("| " + " | ".join(row) + " |", flush=True)

    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
