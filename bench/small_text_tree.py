#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# Writes N small files (200 to 4,000 bytes) cut from real text under DIR, a
# hundred to a directory, so that they compress as real ones do.  The same
# seed gives the same tree, run after run.
# usage: small_text_tree.py N DIR
import os, random, sys

n = int(sys.argv[1])
top = sys.argv[2]
corpus = b""
for root in ("/usr/share/common-licenses", "/usr/include"):
    for dirpath, _, names in os.walk(root):
        for name in sorted(names):
            try:
                with open(os.path.join(dirpath, name), "rb") as f:
                    corpus += f.read(200000)
            except OSError:
                pass
        if len(corpus) > 20_000_000:
            break
rng = random.Random(14)
for i in range(n):
    d = "%s/dir%04d" % (top, i // 100)
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = rng.randint(200, 4000)
    at = rng.randrange(0, len(corpus) - size)
    with open("%s/file%06d.txt" % (d, i), "wb") as f:
        f.write(corpus[at:at + size])
