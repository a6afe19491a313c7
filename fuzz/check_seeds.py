#!/usr/bin/env python3
"""Runs seeds.py over kept findings written to a temporary folder: a folder
named for a target adds its files to that target's seeds; a folder that names
no target, or a file beside the folders, is refused by name, whichever targets
are asked for.

usage: check_seeds.py
"""
import os
import subprocess
import sys
import tempfile

SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'seeds.py')

# (name, {path under the findings folder: bytes}, target asked for, refused entry or None)
CASES = [
    ('a folder of a target', {'README.md': b'notes', 'fuzz_chat_stream/crash-1': b'\xff{}'}, 'fuzz_chat_stream', None),
    ('a misnamed folder', {'fuzz_chatstream/crash-1': b'\xff{}'}, 'fuzz_chat_stream', 'fuzz_chatstream'),
    ('a misnamed folder, another target asked', {'fuzz_chat_stream/crash-1': b'\xff{}', 'share_link/crash-2': b'x'},
     'fuzz_share_link', 'share_link'),
    ('a finding beside the folders', {'crash-3': b'x'}, 'fuzz_redaction', 'crash-3'),
]


def check(name, entries, target, refused):
    with tempfile.TemporaryDirectory() as folder:
        findings = os.path.join(folder, 'findings')
        out = os.path.join(folder, 'seeds')
        for path, data in entries.items():
            os.makedirs(os.path.dirname(os.path.join(findings, path)), exist_ok=True)
            with open(os.path.join(findings, path), 'wb') as f:
                f.write(data)
        # A guard only.
        result = subprocess.run([sys.executable, SEEDS, '--findings', findings, out, target],
                                capture_output=True, text=True, timeout=240)
        told = result.stdout + result.stderr
        if refused is not None:
            if result.returncode == 0 or os.path.join(findings, refused) not in result.stderr:
                return [f'{name}: exit {result.returncode}, {refused} not refused by name\n{told}']
            return []
        if result.returncode != 0:
            return [f'{name}: exit {result.returncode}\n{told}']
        for path, data in entries.items():
            kept_for, _, file = path.partition('/')
            if kept_for != target:
                continue
            seed = os.path.join(out, target, 'finding-' + file)
            if not os.path.isfile(seed) or open(seed, 'rb').read() != data:
                return [f'{name}: {path} is not among the seeds of {target}\n{told}']
    return []


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    problems = []
    for case in CASES:
        problems += check(*case)
    if problems:
        sys.exit('\n'.join(problems))
    print(f'{len(CASES)} cases hold')


if __name__ == '__main__':
    main(sys.argv)
