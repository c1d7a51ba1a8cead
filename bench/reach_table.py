#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Tables of repair reach from the output of bench_reach.

Reads one or more files of `bench_reach` output (Google Benchmark's console
format) and prints, per file and per layout and number of errors, the share of entries recovered and the median
repair time for every code, in a table with a row per field degree m and a
column per t, then one summary row per t:

    | m | t = 1 | t = 2 | ...
    | 15 | 3/3 3.35 s | 3/3 14.73 s | ...

A cell reads "recovered/entries median"; "(max S)" follows when the slowest
entry took a minute or more (near the default budget of 120 s, an entry may
have run out of it).  Timing figures depend on the machine's load: say so.

usage: bench/reach_table.py FILE...
"""
import re
import statistics
import sys

LINE = re.compile(r'Reach/id:(\d+)/m:(\d+)/t:(\d+)/(\w+)/t\+(\d)\S*.*?entries=(\d+) '
                  r'max_s=(\S+) median_s=(\S+) recovered=(\S+)(?: trials_per_s=\S+)? wrong=(\d+)')
TS = (1, 2, 4, 8, 16, 32)


def num(x):
    scale = {'m': 1e-3, 'u': 1e-6, 'n': 1e-9, 'k': 1e3, 'M': 1e6, 'G': 1e9}
    return float(x[:-1]) * scale[x[-1]] if x[-1] in scale else float(x)


def tables(path):
    """One table per layout and number of errors found in the file."""
    groups = {}
    with open(path) as f:
        for line in f:
            g = LINE.search(line)
            if g:
                n = int(g[6])
                groups.setdefault(f'{g[4]}/t+{g[5]}', {})[(int(g[2]), int(g[3]))] = dict(
                    n=n, mx=num(g[7]), med=num(g[8]), ok=round(num(g[9]) * n), wrong=int(g[10]))
    for name, rows in groups.items():
        table(f'{path} {name}', rows)


def table(title, rows):
    v = rows.values()
    print(f"{title}: {len(rows)} codes, {sum(r['n'] for r in v)} entries, "
          f"{sum(r['ok'] for r in v)} recovered, {sum(r['wrong'] for r in v)} wrong")
    print('| m | ' + ' | '.join(f't = {t}' for t in TS) + ' |')
    print('|---|' + '---|' * len(TS))
    for m in sorted({k[0] for k in rows}):
        cells = []
        for t in TS:
            r = rows.get((m, t))
            cell = '' if not r else f"{r['ok']}/{r['n']} {r['med']:.2f} s"
            if r and r['mx'] >= 60:
                cell += f" (max {r['mx']:.0f})"
            cells.append(cell)
        print(f'| {m} | ' + ' | '.join(cells) + ' |')
    print()
    print('| t | codes | recovered | wrong | median of medians (s) | slowest entry (s) |')
    print('|---|---|---|---|---|---|')
    for t in TS:
        rs = [r for (m, tt), r in rows.items() if tt == t]
        if rs:
            print(f"| {t} | {len(rs)} | {sum(r['ok'] for r in rs)}/{sum(r['n'] for r in rs)} | "
                  f"{sum(r['wrong'] for r in rs)} | {statistics.median(r['med'] for r in rs):.3f} | "
                  f"{max(r['mx'] for r in rs):.3f} |")
    print()


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for p in sys.argv[1:]:
        tables(p)
