# SPDX-License-Identifier: BSD-2-Clause
"""Walks the entry headers of an intact archive's bytes, for the damage
scripts that need to know where each header and path lies."""


def entries(b):
    """(offset, path length, path) of every entry, from the global header to the end marker."""
    pos, out = 16, []
    while True:
        plen = int.from_bytes(b[pos:pos + 2], "little")
        if plen == 0:
            return out
        stored = int.from_bytes(b[pos + 14:pos + 22], "little")
        out.append((pos, plen, b[pos + 80:pos + 80 + plen].decode(errors="replace")))
        pos += 80 + plen + stored
