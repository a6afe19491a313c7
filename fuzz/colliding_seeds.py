#!/usr/bin/env python3
"""Writes subscription bodies whose names or hosts are texts built to share
one hash under a weak keyed mixing (8 bytes a step as rotl((lane ^ word) * k,
31)): in each block of 16 UTF-16 units, units 3 and 9 flipped together by
0x8000 and 0x4000, and units 7 and 13 likewise. Seeds for the external
reader, each under the fuzzer's input limit.

seeds.py writes them for the external reader; alone:
usage: colliding_seeds.py OUT_DIR [MAX_BYTES]
"""
import os
import sys

UNITS = 128


def built_text(variant):
    units = [ord('a')] * UNITS
    for pair in range(16):
        if variant & (1 << pair):
            block = (pair // 2) * 16
            units[block + (3 if pair % 2 == 0 else 7)] ^= 0x8000
            units[block + (9 if pair % 2 == 0 else 13)] ^= 0x4000
    return ''.join(chr(u) for u in units)


def body(line, max_bytes):
    out, size, variant = [], 0, 0
    while True:
        text = (line % built_text(variant)).encode('utf-8')
        if size + len(text) > max_bytes:
            return b''.join(out)
        out.append(text)
        size += len(text)
        variant += 1


def write(out_dir, max_bytes=262144):
    """Writes the bodies into out_dir; their count."""
    os.makedirs(out_dir, exist_ok=True)
    # "vless://u@h:443#" is 16 units: the names start a block within the link too.
    seeds = {'colliding-names': 'vless://u@h:443#%s\n', 'colliding-hosts': 'vless://u@%s:443#n\n'}
    for name, line in seeds.items():
        with open(os.path.join(out_dir, name), 'wb') as f:
            f.write(body(line, max_bytes))
    return len(seeds)


def main(argv):
    write(argv[1], int(argv[2]) if len(argv) > 2 else 262144)


if __name__ == '__main__':
    main(sys.argv)
