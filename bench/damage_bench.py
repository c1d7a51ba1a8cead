#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Damage survival: how many files come back byte-identical after seeded
damage to an archive, for ulvar (-t, -d, -r) beside tar | lzip.lzip and
tar | lzip.lzip with par2 recovery files at 1 % and 5 %; ulvar also with a
recovery record of 1 % (-c --recovery=1), whose record is damaged with the
rest of the file.

Builds a mixed tree (small texts, random binaries, compressible files,
empty files, nested directories) in a scratch directory, archives it once
per archiver, then for every case and seed damages a copy and counts the
regular files recovered byte-identical out of the total.

  usage: bench/damage_bench.py [--ulvar PATH] [--seeds N] [--files N]
                               [--cases NAME,...] [--keep]

Cases are the rows of CASES below: a name and a function that damages the
bytes of an archive, given a seeded random generator and the archive's
layout (which byte ranges are entry headers, paths and stored data; a peer
archive is all data).  Add a row to add a case.  Peers get the same kind of
damage: where a case aims at an ulvar structure (a header byte, a path
byte), the peer gets one byte at a random place, and the BER over data only
covers the whole peer file, which is all data.  The par2 files themselves
are left intact, which favours par2: ulvar's own redundancy lives inside
the damaged file.  Not run by CI; a default run takes a few minutes.
"""

import argparse
import filecmp
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

# ---------------------------------------------------------------------------
# The tree.


def build_tree(root, files, seed):
    rng = random.Random(seed)
    words = [b"photo", b"paper", b"backup", b"ulvar", b"archive", b"year", b"data",
             b"report", b"draft", b"final", b"notes", b"index"]
    os.makedirs(root, exist_ok=True)
    made = 0
    dirs = [root]
    while made < files:
        if rng.random() < 0.06:
            d = os.path.join(rng.choice(dirs), "d%03d" % len(dirs))
            os.makedirs(d, exist_ok=True)
            dirs.append(d)
            continue
        kind = rng.random()
        if kind < 0.55:  # small text
            n = rng.randint(200, 8000)
            data = b" ".join(rng.choice(words) for _ in range(n // 6))[:n]
        elif kind < 0.80:  # random binary (already compressed data)
            data = rng.randbytes(rng.randint(4000, 60000))
        elif kind < 0.97:  # compressible medium
            block = rng.randbytes(64)
            data = block * rng.randint(50, 1500)
        else:
            data = b""
        with open(os.path.join(rng.choice(dirs), "f%05d.bin" % made), "wb") as f:
            f.write(data)
        made += 1


def regular_files(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append(os.path.relpath(p, root))
    return sorted(out)


def identical(tree, out_root, files):
    """Files of the tree found byte-identical below out_root."""
    n = 0
    for rel in files:
        p = os.path.join(out_root, rel)
        if os.path.isfile(p) and filecmp.cmp(os.path.join(tree, rel), p, shallow=False):
            n += 1
    return n


# ---------------------------------------------------------------------------
# Layout of an ulvar archive: where headers, paths and data lie.


def ulvar_layout(b):
    lay = {"header": [], "path": [], "data": []}
    pos = 16
    while pos + 2 <= len(b):
        (plen,) = struct.unpack_from("<H", b, pos)
        if plen == 0:
            break
        (stored,) = struct.unpack_from("<Q", b, pos + 14)
        lay["header"].append((pos, pos + 80))
        lay["path"].append((pos + 80, pos + 80 + plen))
        lay["data"].append((pos + 80 + plen, pos + 80 + plen + stored))
        pos += 80 + plen + stored
    return lay


def whole(b):
    return {"header": [], "path": [], "data": [(0, len(b))]}


# ---------------------------------------------------------------------------
# Damage cases.


def flip_bits(b, ranges, ber, rng):
    """Flips round(bits * ber) bits (at least one) at seeded places in ranges."""
    ranges = [r for r in ranges if r[1] > r[0]]
    total = sum(e - s for s, e in ranges) * 8
    n = max(1, int(total * ber + 0.5))
    out = bytearray(b)
    for _ in range(n):
        k = rng.randrange(total)
        for s, e in ranges:
            if k < (e - s) * 8:
                out[s + k // 8] ^= 1 << (k % 8)
                break
            k -= (e - s) * 8
    return bytes(out)


def one_byte(b, ranges, rng):
    ranges = [r for r in ranges if r[1] > r[0]]
    s, e = rng.choice(ranges)
    i = rng.randrange(s, e)
    out = bytearray(b)
    out[i] ^= rng.randrange(1, 256)
    return bytes(out)


def zero_sector(b, rng):
    out = bytearray(b)
    s = rng.randrange(len(b) // 4096) * 4096 if len(b) >= 8192 else 0
    out[s:s + 4096] = bytes(min(4096, len(b) - s))
    return bytes(out)


def ten_sectors(b, rng):
    for _ in range(10):
        b = zero_sector(b, rng)
    return b


def burst(b, rng, n=512):
    out = bytearray(b)
    s = rng.randrange(max(1, len(b) - n))
    out[s:s + n] = rng.randbytes(min(n, len(b) - s))
    return bytes(out)


# name, damage(bytes, layout, rng) -> bytes
CASES = [
    ("ber-data-1e-6", lambda b, lay, rng: flip_bits(b, lay["data"], 1e-6, rng)),
    ("ber-file-1e-6", lambda b, lay, rng: flip_bits(b, [(0, len(b))], 1e-6, rng)),
    ("ber-file-1e-5", lambda b, lay, rng: flip_bits(b, [(0, len(b))], 1e-5, rng)),
    ("header-byte", lambda b, lay, rng: one_byte(b, lay["header"] or lay["data"], rng)),
    ("path-byte", lambda b, lay, rng: one_byte(b, lay["path"] or lay["data"], rng)),
    ("sector-4k-zeroed", lambda b, lay, rng: zero_sector(b, rng)),
    ("burst-512", lambda b, lay, rng: burst(b, rng)),
    ("ten-sectors-zeroed", lambda b, lay, rng: ten_sectors(b, rng)),
    ("tail-cut-1k", lambda b, lay, rng: b[:-1024]),
    ("trailing-junk-4k", lambda b, lay, rng: b + rng.randbytes(4096)),
    ("magic-bit", lambda b, lay, rng: flip_bits(b, [(0, 4)], 1e-9, rng)),
]

# ---------------------------------------------------------------------------
# Recovery by each archiver; each returns the files recovered identical.


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1800, **kw)


def fresh(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


class Ctx:
    def __init__(self, ulvar, work, tree, files):
        self.ulvar, self.work, self.tree, self.files = ulvar, work, tree, files


def ulvar_test(ctx, arc):
    r = run([ctx.ulvar, "-t", arc])
    ok = set()
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        for tail in (" OK", " OK (BCH corrected bit errors)"):
            if line.endswith(tail):
                ok.add(line[: -len(tail)])
    return sum(1 for f in ctx.files if ("tree/" + f) in ok)


def ulvar_extract(ctx, arc):
    out = fresh(os.path.join(ctx.work, "out"))
    run([ctx.ulvar, "-d", "-y", arc, out])
    return identical(ctx.tree, os.path.join(out, "tree"), ctx.files)


def ulvar_repair(ctx, arc):
    out = os.path.join(ctx.work, "rep")
    shutil.rmtree(out, ignore_errors=True)
    run([ctx.ulvar, "-r", "--time-budget", "10", arc, out])
    return identical(ctx.tree, os.path.join(out, "tree"), ctx.files)


def tar_lzip(ctx, arc):
    out = fresh(os.path.join(ctx.work, "tout"))
    lz = subprocess.Popen(["lzip.lzip", "-dc", arc], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    subprocess.run(["tar", "-xf", "-", "--ignore-zeros", "-C", out], stdin=lz.stdout,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
    lz.stdout.close()
    lz.wait()
    return identical(ctx.tree, os.path.join(out, "tree"), ctx.files)


def par2_then_tar(pct):
    def recover(ctx, arc):
        # par2 repairs the damaged file in place, from the intact recovery
        # files made beside the clean archive.  One thread (-t1): its thread
        # pool spun for minutes per file on a busy machine, for no gain at
        # these sizes.
        d = os.path.dirname(arc)
        for n in os.listdir(os.path.join(ctx.work, "par%d" % pct)):
            shutil.copy(os.path.join(ctx.work, "par%d" % pct, n), d)
        run(["par2", "repair", "-q", "-t1", os.path.join(d, "t.tar.lz.par2")], cwd=d)
        return tar_lzip(ctx, arc)
    return recover


# column name, archive key, recovery
COLUMNS = [
    ("ulvar -t", "ulvar", ulvar_test),
    ("ulvar -d", "ulvar", ulvar_extract),
    ("ulvar -r", "ulvar", ulvar_repair),
    ("-r no index", "plain", ulvar_repair),
    ("-r record 1%", "rec", ulvar_repair),
    ("tar|lzip", "tarlz", tar_lzip),
    ("+par2 1%", "tarlz", par2_then_tar(1)),
    ("+par2 5%", "tarlz", par2_then_tar(5)),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--ulvar", default=os.path.join(here, "..", "build", "ulvar"))
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    a = ap.parse_args()
    for tool in ("lzip.lzip", "par2", "tar"):
        if not shutil.which(tool):
            sys.exit("damage_bench: needs %s" % tool)
    cases = [c for c in CASES if not a.cases or c[0] in a.cases.split(",")]

    work = tempfile.mkdtemp(prefix="ulvar-damage-")
    try:
        tree = os.path.join(work, "tree")
        build_tree(tree, a.files, 1)
        files = regular_files(tree)
        ctx = Ctx(os.path.abspath(a.ulvar), work, tree, files)
        arcs = {"ulvar": os.path.join(work, "a.ulvar"), "plain": os.path.join(work, "p.ulvar"),
                "rec": os.path.join(work, "r.ulvar"), "tarlz": os.path.join(work, "t.tar.lz")}
        run([ctx.ulvar, "-c", "tree", arcs["ulvar"]], cwd=work, check=True)
        run([ctx.ulvar, "-c", "--no-index", "tree", arcs["plain"]], cwd=work, check=True)
        run([ctx.ulvar, "-c", "--recovery=1", "tree", arcs["rec"]], cwd=work, check=True)
        with open(arcs["tarlz"], "wb") as out:
            tar = subprocess.Popen(["tar", "-cf", "-", "tree"], cwd=work, stdout=subprocess.PIPE)
            subprocess.run(["lzip.lzip", "-6"], stdin=tar.stdout, stdout=out, check=True)
            tar.wait()
        sizes = {k: os.path.getsize(v) for k, v in arcs.items()}
        for pct in (1, 5):
            d = fresh(os.path.join(work, "par%d" % pct))
            shutil.copy(arcs["tarlz"], d)
            run(["par2", "create", "-q", "-t1", "-r%d" % pct, "t.tar.lz.par2", "t.tar.lz"], cwd=d, check=True)
            os.remove(os.path.join(d, "t.tar.lz"))
            sizes["par%d" % pct] = sizes["tarlz"] + sum(
                os.path.getsize(os.path.join(d, n)) for n in os.listdir(d))
        clean = {k: open(v, "rb").read() for k, v in arcs.items()}
        layouts = {"ulvar": ulvar_layout(clean["ulvar"]), "plain": ulvar_layout(clean["plain"]),
                   "rec": ulvar_layout(clean["rec"]), "tarlz": whole(clean["tarlz"])}

        print("tree: %d files; sizes: ulvar %d, ulvar --no-index %d, ulvar --recovery=1 %d, "
              "tar.lz %d, tar.lz+par2 1%% %d, 5%% %d bytes"
              % (len(files), sizes["ulvar"], sizes["plain"], sizes["rec"], sizes["tarlz"],
                 sizes["par1"], sizes["par5"]))
        print("files recovered byte-identical out of %d, summed over %d seed(s) (total %d)\n"
              % (len(files), a.seeds, len(files) * a.seeds))
        head = "%-18s" % "case" + "".join("%14s" % c[0] for c in COLUMNS)
        print(head)
        total = len(files) * a.seeds
        for name, hurt in cases:
            got = [0] * len(COLUMNS)
            for seed in range(a.seeds):
                damaged = {}
                for key in clean:
                    rng = random.Random("%s/%d/%s" % (name, seed, key))
                    damaged[key] = hurt(clean[key], layouts[key], rng)
                for i, (_, key, recover) in enumerate(COLUMNS):
                    d = fresh(os.path.join(work, "case"))
                    arc = os.path.join(d, os.path.basename(arcs[key]))
                    with open(arc, "wb") as f:
                        f.write(damaged[key])
                    got[i] += recover(ctx, arc)
            cells = "".join("%14s" % ("%d/%d" % (g, total)) for g in got)
            print("%-18s%s" % (name, cells), flush=True)
    finally:
        if a.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
