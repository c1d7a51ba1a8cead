#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# Damage against the index: the same tree archived with the index and with
# --no-index, the same seeded damage applied to both, then `ulvar -r`; prints
# per case and seed the files recovered byte-identical, missing, and
# misnamed or wrong (a file under a name the tree does not have, or with
# other bytes: the silent loss the index exists to prevent).
#
#   header byte   one byte of one entry header (chosen by the seed) replaced
#                 so that at least 3 bits differ: beyond header correction
#   path byte     one byte of one stored path changed
#   BER 1e-6      every bit of the whole file flipped with probability 1e-6
#
# usage: bench/index_damage.py ULVAR_BINARY [files, default 2000] [seeds, default 3]
import os, random, shutil, subprocess, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from archive_walk import entries  # noqa: E402

ulvar = os.path.abspath(sys.argv[1])
nfiles = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
seeds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
work = tempfile.mkdtemp(prefix="ulvar-index-damage-")

corpus = b""
for root in ("/usr/share/common-licenses", "/usr/include"):
    for dp, _, names in os.walk(root):
        for n in sorted(names):
            try:
                corpus += open(os.path.join(dp, n), "rb").read(100000)
            except OSError:
                pass
        if len(corpus) > 8_000_000:
            break
rng = random.Random(1)
tree = {}
for i in range(nfiles):
    rel = "t/d%03d/f%05d%s" % (i // 50, i, ".bin" if i % 10 == 0 else ".txt")
    size = rng.randint(100, 60000 if i % 10 else 200000)
    if i % 10 == 0:
        data = rng.randbytes(size)
    else:
        at = rng.randrange(0, len(corpus) - size)
        data = corpus[at:at + size]
    os.makedirs(os.path.dirname(f"{work}/{rel}"), exist_ok=True)
    open(f"{work}/{rel}", "wb").write(data)
    tree[rel] = data


def ulv(*args):
    return subprocess.run([ulvar, *args], cwd=work, capture_output=True)


ulv("-c", "t", "idx.ulvar")
ulv("-c", "--no-index", "t", "plain.ulvar")

def score(name):
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    ulv("-r", name, "out")
    got, same, wrong = {}, 0, 0
    for dp, _, fn in os.walk(f"{work}/out"):
        for f in fn:
            p = os.path.join(dp, f)
            got[os.path.relpath(p, f"{work}/out")] = open(p, "rb").read()
    for rel, data in got.items():
        if tree.get(rel) == data:
            same += 1
        else:
            wrong += 1
    return same, nfiles - same - 0, wrong


def damage(kind, b, seed):
    r = random.Random(seed)
    b = bytearray(b)
    hs = [(off, plen) for off, plen, _ in entries(bytes(b))]
    if kind == "header byte":
        pos, _ = hs[r.randrange(len(hs))]
        at = pos + r.randrange(80)
        while True:
            x = r.randrange(1, 256)
            if bin(x).count("1") >= 3:
                break
        b[at] ^= x
    elif kind == "path byte":
        pos, plen = hs[r.randrange(len(hs))]
        b[pos + 80 + r.randrange(plen)] ^= 1 << r.randrange(8)
    else:
        nbits = len(b) * 8
        at = 0
        while True:
            at += int(r.expovariate(1e-6)) + 1
            if at >= nbits:
                break
            b[at // 8] ^= 0x80 >> (at % 8)
    return bytes(b)


good = {"index": open(f"{work}/idx.ulvar", "rb").read(), "no index": open(f"{work}/plain.ulvar", "rb").read()}
print(f"tree: {nfiles} files, {sum(map(len, tree.values()))} bytes; archives: with index "
      f"{len(good['index'])} bytes, --no-index {len(good['no index'])} bytes")
print(f"{'case':12} {'seed':>4}  {'with index: back / not back / WRONG':>36}  {'--no-index: back / not back / WRONG':>36}")
for kind in ("header byte", "path byte", "BER 1e-6"):
    for seed in range(1, seeds + 1):
        row = []
        for label in ("index", "no index"):
            open(f"{work}/d.ulvar", "wb").write(damage(kind, good[label], seed))
            same, missing, wrong = score("d.ulvar")
            row.append(f"{same:>6} / {nfiles - same:>5} / {wrong:>3}")
        print(f"{kind:12} {seed:>4}  {row[0]:>36}  {row[1]:>36}")
shutil.rmtree(work)
