#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Damage survival: how many files come back byte-identical after seeded
damage to an archive, for ulvar (-t, -d, -r) beside tar | lzip.lzip and
tar | lzip.lzip with par2 recovery files at 1 %, 5 % and the default
record's share; ulvar with its default recovery record, without one
(--recovery=0, also --no-index), and with records of 1 % and 5 %, whose
record is damaged with the rest of the file.

Builds a mixed tree (small texts, random binaries, compressible files,
empty files, nested directories) in a scratch directory, archives it once
per archiver, then for every case and seed damages a copy and counts the
regular files recovered byte-identical out of the total.

  usage: bench/damage_bench.py [--ulvar PATH] [--seeds N] [--files N]
                               [--cases NAME,...] [--columns NAME,...] [--keep]
                               [--solid SIZE]   (every ulvar archive --solid=SIZE)
                               [--create-opts "OPT ..."]

--create-opts adds options to every ulvar -c (--block=64K to compare BCH
block sizes, for instance).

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
    lay = {"header": [], "path": [], "data": [], "index": [], "record": []}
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
    # The trailer's sections, from its lead copy after the end marker: the
    # section table at the offset the lead gives (32 bytes a section).
    lead = pos + 2
    if lead + 48 <= len(b) and b[lead:lead + 4] == b"ULTR":
        (n,) = struct.unpack_from("<H", b, lead + 6)
        (table,) = struct.unpack_from("<Q", b, lead + 24)
        for i in range(n):
            typ, _, off, length = struct.unpack_from("<IIQQ", b, table + 32 * i)
            if typ in (1, 2):
                lay["index" if typ == 1 else "record"].append((off, off + length))
    return lay


def whole(b):
    return {"header": [], "path": [], "data": [(0, len(b))], "index": [], "record": []}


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


def zero_run(b, rng, n):
    """Zeroes n bytes from a random 4 KiB boundary."""
    out = bytearray(b)
    s = rng.randrange(max(1, (len(b) - n) // 4096)) * 4096
    out[s:s + n] = bytes(min(n, len(b) - s))
    return bytes(out)


def random_sectors(b, rng, share):
    """Zeroes a share of the file's 4 KiB sectors, chosen at random."""
    out = bytearray(b)
    sectors = (len(b) + 4095) // 4096
    for s in rng.sample(range(sectors), max(1, round(sectors * share))):
        out[s * 4096:s * 4096 + 4096] = bytes(min(4096, len(b) - s * 4096))
    return bytes(out)


def in_section(b, ranges, rng, n=4096):
    """Zeroes n bytes inside the first of ranges (a trailer section); a peer
    without one gets the same run at a random place."""
    if not ranges:
        return zero_run(b, rng, n)
    s, e = ranges[0]
    out = bytearray(b)
    at = s + rng.randrange(max(1, e - s - n))
    out[at:at + n] = bytes(min(n, len(b) - at))
    return bytes(out)


def index_sector_and_path_byte(b, lay, rng):
    """One path byte flipped and a 4 KiB run of the index zeroed (or, for an
    archive without an index, one byte and one 4 KiB run anywhere)."""
    b = one_byte(b, lay["path"] or lay["data"], rng)
    return in_section(b, lay["index"], rng)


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
    ("header-zeroed", lambda b, lay, rng: bytes(16) + b[16:]),
    ("idx-sector+path", index_sector_and_path_byte),
    ("zeroed-run-1%", lambda b, lay, rng: zero_run(b, rng, len(b) // 100)),
    ("zeroed-64k", lambda b, lay, rng: zero_run(b, rng, 64 << 10)),
    ("zeroed-256k", lambda b, lay, rng: zero_run(b, rng, 256 << 10)),
    ("sectors-1%-random", lambda b, lay, rng: random_sectors(b, rng, 0.01)),
    ("record-4k-zeroed", lambda b, lay, rng: in_section(b, lay["record"], rng)),
    # Both at once: scattered bit rot and lost sectors (the record rebuilds
    # the sectors once BCH has restored the entries that rot touched).
    ("ber-1e-5+sectors-1%", lambda b, lay, rng: random_sectors(flip_bits(b, [(0, len(b))], 1e-5, rng), rng, 0.01)),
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
        for n in os.listdir(os.path.join(ctx.work, "par%s" % pct)):
            shutil.copy(os.path.join(ctx.work, "par%s" % pct, n), d)
        run(["par2", "repair", "-q", "-t1", os.path.join(d, "t.tar.lz.par2")], cwd=d)
        return tar_lzip(ctx, arc)
    return recover


# column name, archive key, recovery.  "ulvar" is a default archive (its
# record included), "norec" the same with --recovery=0, "plain" with
# --no-index --recovery=0, "rec1"/"rec5" with --recovery=1/5; par2 runs at
# 1 %, 5 % and at the share the default record costs ("pardef").
COLUMNS = [
    ("ulvar -t", "ulvar", ulvar_test),
    ("ulvar -d", "ulvar", ulvar_extract),
    ("ulvar -r", "ulvar", ulvar_repair),
    ("-d no record", "norec", ulvar_extract),
    ("-r no record", "norec", ulvar_repair),
    ("-r no index", "plain", ulvar_repair),
    ("-r record 1%", "rec1", ulvar_repair),
    ("-r record 5%", "rec5", ulvar_repair),
    ("tar|lzip", "tarlz", tar_lzip),
    ("+par2 1%", "tarlz", par2_then_tar(1)),
    ("+par2 5%", "tarlz", par2_then_tar(5)),
    ("+par2 =def", "tarlz", par2_then_tar("def")),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--ulvar", default=os.path.join(here, "..", "build", "ulvar"))
    ap.add_argument("--seeds", type=int, default=2)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--cases", default="", help="comma-separated case names (default: all)")
    ap.add_argument("--columns", default="", help="comma-separated column names (default: all)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--create-opts", default="", help="more options for every ulvar -c")
    ap.add_argument("--solid", default="", help="make every ulvar archive with --solid=SIZE")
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
        arcs = {"ulvar": os.path.join(work, "a.ulvar"), "norec": os.path.join(work, "n.ulvar"),
                "plain": os.path.join(work, "p.ulvar"), "rec1": os.path.join(work, "r.ulvar"),
                "rec5": os.path.join(work, "r5.ulvar"), "tarlz": os.path.join(work, "t.tar.lz")}
        create = [ctx.ulvar, "-c"] + (["--solid=" + a.solid] if a.solid else []) + a.create_opts.split()
        run(create + ["tree", arcs["ulvar"]], cwd=work, check=True)
        run(create + ["--recovery=0", "tree", arcs["norec"]], cwd=work, check=True)
        run(create + ["--no-index", "--recovery=0", "tree", arcs["plain"]], cwd=work, check=True)
        run(create + ["--recovery=1", "tree", arcs["rec1"]], cwd=work, check=True)
        run(create + ["--recovery=5", "tree", arcs["rec5"]], cwd=work, check=True)
        with open(arcs["tarlz"], "wb") as out:
            tar = subprocess.Popen(["tar", "-cf", "-", "tree"], cwd=work, stdout=subprocess.PIPE)
            subprocess.run(["lzip.lzip", "-6"], stdin=tar.stdout, stdout=out, check=True)
            tar.wait()
        sizes = {k: os.path.getsize(v) for k, v in arcs.items()}
        # par2 at the share the default record costs over the same archive
        # made without one (rounded up to par2's whole percents).
        default_pct = max(1, -(-(sizes["ulvar"] - sizes["norec"]) * 100 // sizes["norec"]))
        for pct in (1, 5, "def"):
            d = fresh(os.path.join(work, "par%s" % pct))
            shutil.copy(arcs["tarlz"], d)
            r = default_pct if pct == "def" else pct
            run(["par2", "create", "-q", "-t1", "-r%d" % r, "t.tar.lz.par2", "t.tar.lz"], cwd=d, check=True)
            os.remove(os.path.join(d, "t.tar.lz"))
            sizes["par%s" % pct] = sizes["tarlz"] + sum(
                os.path.getsize(os.path.join(d, n)) for n in os.listdir(d))
        clean = {k: open(v, "rb").read() for k, v in arcs.items()}
        layouts = {k: (whole(v) if k == "tarlz" else ulvar_layout(v)) for k, v in clean.items()}

        print("tree: %d files; sizes: ulvar (default record) %d, --recovery=0 %d (record +%.2f %%), "
              "--no-index --recovery=0 %d, --recovery=1 %d, --recovery=5 %d, "
              "tar.lz %d, tar.lz+par2 1%% %d, 5%% %d, %d%% %d bytes"
              % (len(files), sizes["ulvar"], sizes["norec"],
                 100.0 * (sizes["ulvar"] - sizes["norec"]) / sizes["norec"], sizes["plain"],
                 sizes["rec1"], sizes["rec5"], sizes["tarlz"], sizes["par1"], sizes["par5"],
                 default_pct, sizes["pardef"]))
        print("files recovered byte-identical out of %d, summed over %d seed(s) (total %d)\n"
              % (len(files), a.seeds, len(files) * a.seeds))
        cols = [c for c in COLUMNS if not a.columns or c[0] in a.columns.split(",")]
        head = "%-18s" % "case" + "".join("%14s" % c[0] for c in cols)
        print(head)
        total = len(files) * a.seeds
        for name, hurt in cases:
            got = [0] * len(cols)
            for seed in range(a.seeds):
                damaged = {}
                for key in clean:
                    rng = random.Random("%s/%d/%s" % (name, seed, key))
                    damaged[key] = hurt(clean[key], layouts[key], rng)
                for i, (_, key, recover) in enumerate(cols):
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
