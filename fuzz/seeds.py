#!/usr/bin/env python3
"""Writes a fuzz target's seed inputs: the string literals of test sources
(adjacent literals joined, escapes decoded) and whole fixture files.

usage: seeds.py OUT_DIR [--utf16] [--prefix-byte N] FILE...
"""
import hashlib
import os
import re
import sys

LITERAL = re.compile(r'R"([^()\\ ]{0,16})\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
SIMPLE_ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '0': '\0', '\\': '\\', '"': '"', "'": "'", '?': '?',
                  'a': '\a', 'b': '\b', 'f': '\f', 'v': '\v'}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != '\\' or i + 1 == len(text):
            out.append(c)
            i += 1
            continue
        e = text[i + 1]
        if e in 'uU':
            width = 4 if e == 'u' else 8
            digits = text[i + 2:i + 2 + width]
            try:
                out.append(chr(int(digits, 16)))
            except ValueError:
                out.append(digits)
            i += 2 + width
        elif e == 'x':
            m = re.match(r'[0-9a-fA-F]{1,2}', text[i + 2:])
            out.append(chr(int(m.group(0), 16)) if m else 'x')
            i += 2 + (len(m.group(0)) if m else 0)
        elif e in '01234567':
            m = re.match(r'[0-7]{1,3}', text[i + 1:])
            out.append(chr(int(m.group(0), 8)))
            i += 1 + len(m.group(0))
        else:
            out.append(SIMPLE_ESCAPES.get(e, e))
            i += 2
    return ''.join(out)


def literals(source):
    """Each run of adjacent literals (only blanks between them) as one text."""
    runs, current, last_end = [], None, None
    for m in LITERAL.finditer(source):
        text = m.group(2) if m.group(2) is not None else unescape(m.group(3))
        if current is not None and source[last_end:m.start()].strip() == '':
            current += text
        else:
            if current is not None:
                runs.append(current)
            current = text
        last_end = m.end()
    if current is not None:
        runs.append(current)
    return runs


def main(argv):
    out_dir, files, utf16, prefix = argv[1], [], False, b''
    args = iter(argv[2:])
    for arg in args:
        if arg == '--utf16':
            utf16 = True
        elif arg == '--prefix-byte':
            prefix = bytes([int(next(args))])
        else:
            files.append(arg)
    os.makedirs(out_dir, exist_ok=True)
    seeds = set()
    for path in files:
        with open(path, 'rb') as f:
            raw = f.read()
        if path.endswith(('.cpp', '.h')):
            for text in literals(raw.decode('utf-8', 'replace')):
                if len(text) >= 3:
                    seeds.add(text.encode('utf-16-le', 'surrogatepass') if utf16 else text.encode('utf-8', 'surrogatepass'))
        else:
            seeds.add(raw.decode('utf-8', 'replace').encode('utf-16-le') if utf16 else raw)
    for seed in seeds:
        data = prefix + seed
        with open(os.path.join(out_dir, hashlib.sha1(data).hexdigest()), 'wb') as f:
            f.write(data)
    print(f'{out_dir}: {len(seeds)} seeds')


if __name__ == '__main__':
    main(sys.argv)
