#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets, one folder a target: the string
literals of the tests that exercise its reader (adjacent literals joined,
escapes decoded), whole fixture files, and the target's kept findings in
fuzz/findings/<target>/ as they are. scripts/fuzz.sh seeds the fuzzer with
them, and the tests' build replays every target over them.

usage: seeds.py [--findings DIR] OUT_DIR [TARGET...]
    every target of fuzz/ when none is named; the kept findings are read from
    DIR (fuzz/findings) instead when given. A folder there that names no
    target, or a file beside the folders other than README.md, is refused:
    its findings would never be replayed.
"""
import glob
import hashlib
import os
import re
import shutil
import sys

import colliding_seeds

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FINDINGS = os.path.join(ROOT, 'fuzz', 'findings')

# Each target's sources of seeds (globs below the checkout) and how its input
# is made from a text: UTF-16 units, a first byte ahead of it.
TARGETS = {
    'fuzz_share_link': {'sources': ['tests/vardel_vless/tst_share_link_uri.cpp', 'tests/vardel_vless/tst_share_links.cpp',
                                    'tests/services/tst_proxy_links.cpp']},
    'fuzz_subscription_parser': {'sources': ['tests/vardel_vless/tst_subscription_*.cpp',
                                             'tests/vardel_vless/tst_vardel_vless_facade.cpp',
                                             'tests/vardel_vless/data/*.json']},
    'fuzz_clash_yaml': {'sources': ['tests/vardel_vless/tst_subscription_*.cpp']},
    # Bodies of names and hosts built to share one hash under a weak mixing, too.
    'fuzz_external_subscription': {'sources': ['tests/services/tst_external_connection_service.cpp',
                                               'tests/services/tst_subscription_links.cpp'],
                                   'colliding': True},
    'fuzz_vpn_subscription': {'sources': ['tests/services/tst_subscription_links.cpp',
                                          'tests/services/tst_proxy_links.cpp',
                                          'tests/services/tst_link_scoring.cpp']},
    'fuzz_engine_output': {'sources': ['tests/services/tst_sing_box_output.cpp',
                                       'tests/services/tst_engine_output_handling.cpp']},
    'fuzz_chat_stream': {'sources': ['tests/services/tst_chat_stream_reader.cpp'], 'prefix': 255},
    'fuzz_json_models': {'sources': ['tests/models/*.cpp', 'tests/services/tst_chat_storage.cpp',
                                     'tests/services/tst_api_account.cpp', 'tests/services/tst_auth_service.cpp',
                                     'tests/services/tst_external_connection_service.cpp',
                                     'tests/services/golden/*/*.json']},
    'fuzz_redaction': {'sources': ['tests/services/tst_diagnostic_log.cpp', 'tests/services/tst_diagnostic_export.cpp'],
                       'utf16': True},
}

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


def texts(files, utf16):
    """The seeds of the files: their literals, or each whole fixture."""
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
    return seeds


def write_target(out_dir, target, findings=FINDINGS):
    """Writes the target's seeds into out_dir, emptied first; their count."""
    spec = TARGETS[target]
    files = []
    for pattern in spec['sources']:
        matched = sorted(glob.glob(os.path.join(ROOT, pattern)))
        if not matched:
            sys.exit(f'seeds.py: {target}: nothing matches {pattern}')
        files += matched
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    prefix = bytes([spec['prefix']]) if 'prefix' in spec else b''
    count = 0
    for seed in texts(files, spec.get('utf16', False)):
        data = prefix + seed
        with open(os.path.join(out_dir, hashlib.sha1(data).hexdigest()), 'wb') as f:
            f.write(data)
        count += 1
    if spec.get('colliding'):
        count += colliding_seeds.write(out_dir)
    # Kept findings are inputs already, each under its own name.
    kept = os.path.join(findings, target)
    if os.path.isdir(kept):
        for name in sorted(os.listdir(kept)):
            path = os.path.join(kept, name)
            if os.path.isfile(path):
                shutil.copyfile(path, os.path.join(out_dir, 'finding-' + name))
                count += 1
    return count


def check_findings(findings):
    """Exits naming every entry of the findings folder that belongs to no target."""
    if not os.path.isdir(findings):
        return
    strays = []
    for name in sorted(os.listdir(findings)):
        path = os.path.join(findings, name)
        if os.path.isdir(path) and name not in TARGETS:
            strays.append(f'{path}/: no fuzz target is named {name}')
        elif not os.path.isdir(path) and name != 'README.md':
            strays.append(f'{path}: a finding belongs in the folder of its target')
    if strays:
        sys.exit('seeds.py: kept findings that no target replays:\n  ' + '\n  '.join(strays)
                 + f'\n  targets: {", ".join(sorted(TARGETS))}')


def main(argv):
    args = argv[1:]
    findings = FINDINGS
    if args[:1] == ['--findings']:
        if len(args) < 2:
            sys.exit(__doc__)
        findings, args = args[1], args[2:]
    if not args:
        sys.exit(__doc__)
    out_root, targets = args[0], args[1:] or sorted(TARGETS)
    sources = {os.path.basename(p)[:-len('.cpp')] for p in glob.glob(os.path.join(ROOT, 'fuzz', 'fuzz_*.cpp'))}
    if sources != set(TARGETS):
        sys.exit(f'seeds.py: the table names {sorted(set(TARGETS) ^ sources)} apart from fuzz/fuzz_*.cpp')
    check_findings(findings)
    for target in targets:
        if target not in TARGETS:
            sys.exit(f'seeds.py: no fuzz target {target}')
        out_dir = os.path.join(out_root, target)
        print(f'{out_dir}: {write_target(out_dir, target, findings)} seeds')


if __name__ == '__main__':
    main(sys.argv)
