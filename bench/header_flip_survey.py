#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
# Flips every bit of every entry header and path of a small archive, one at
# a time, and sorts what each mode makes of it:
#   silent-harmless  status 0, output and written files exactly as for the intact
#             archive (the flip did no harm and nobody said so: only
#             possible where the flipped field is not used, or corrected)
#   wrong     status 0 but a file missing, misnamed or different: the
#             worst outcome, a silent loss or rename
#   reported  a message on stderr or a nonzero status
# for the archive with its index and the same archive written --no-index.
#
# usage: bench/header_flip_survey.py ULVAR_BINARY
import os, shutil, subprocess, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from archive_walk import entries  # noqa: E402

ulvar = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix="ulvar-flip-survey-")
os.makedirs(f"{work}/p")
open(f"{work}/p/a.txt", "w").write("first file\n")
open(f"{work}/p/c.txt", "w").write("second file\n")


def run(*args):
    return subprocess.run([ulvar, *args], cwd=work, capture_output=True)


def tree(root):
    out = {}
    for dp, dn, fn in os.walk(root):
        for f in fn:
            p = os.path.join(dp, f)
            out[os.path.relpath(p, root)] = open(p, "rb").read()
    return out


def mode(m, name):
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    if m == "-d":
        r = run("-d", "-y", name, "out")
    elif m == "-r":
        r = run("-r", name, "out")
    else:
        r = run(m, name)
    out = r.stdout.decode(errors="replace")
    if m == "-r":  # timings
        out = "\n".join(l.split(" in ")[0].split(" directories,")[0] for l in out.splitlines())
    return r.returncode, out, r.stderr, tree(f"{work}/out")

modes = ["-t", "-d", "-r", "-l", "-i", "-tr"]
for label, opts in (("with index", []), ("--no-index", ["--no-index"])):
    run("-c", *opts, "-y", "p", "x.ulvar")
    good = open(f"{work}/x.ulvar", "rb").read()
    shutil.copy(f"{work}/x.ulvar", f"{work}/y.ulvar")
    want = {m: mode(m, "y.ulvar") for m in modes}
    counts = {m: {"silent": 0, "wrong": 0, "reported": 0} for m in modes}
    bits = {"header": 0, "path": 0}
    wrong_where = {m: {"header": 0, "path": 0} for m in modes}
    for off, _, path in entries(good):
        for bit in range((80 + len(path)) * 8):
            part = "header" if bit < 640 else "path"
            bits[part] += 1
            b = bytearray(good)
            b[off + bit // 8] ^= 0x80 >> (bit % 8)
            open(f"{work}/y.ulvar", "wb").write(b)
            for m in modes:
                st, out, err, t = mode(m, "y.ulvar")
                w = want[m]
                if st != 0 or err:
                    counts[m]["reported"] += 1
                elif out == w[1] and t == w[3]:
                    counts[m]["silent"] += 1
                else:
                    counts[m]["wrong"] += 1
                    wrong_where[m][part] += 1
    print(f"{label}: {bits['header']} header bits, {bits['path']} path bits flipped one at a time")
    for m in modes:
        c = counts[m]
        print(f"  {m:3} reported {c['reported']:5}  silent-harmless {c['silent']:5}  "
              f"silent-WRONG {c['wrong']:5} (header {wrong_where[m]['header']}, path {wrong_where[m]['path']})")
shutil.rmtree(work)
