#!/usr/bin/env python3
"""Runs the replay driver, linked with a target that fails on any input that
begins with "fail" (replay_driver_probe.cpp), over inputs written to a
temporary folder: inputs that pass exit 0, any that fails exits 1 and is
named, and the inputs after a failing one still run.

usage: check_replay_driver.py PROBE
"""
import os
import subprocess
import sys
import tempfile

# (name, {file: bytes}, exit status, failing files)
CASES = [
    ('every input passes', {'a': b'ok', 'b': b'also ok', 'c': b''}, 0, []),
    ('one fails among others', {'a': b'ok', 'b': b'fail here', 'c': b'ok'}, 1, ['b']),
    ('the last fails', {'a': b'ok', 'b': b'fail'}, 1, ['b']),
    ('two fail, the run goes on', {'a': b'fail first', 'b': b'ok', 'c': b'fail again', 'd': b'ok'}, 1, ['a', 'c']),
]


def run(probe, paths):
    # A guard only: each input ends at once.
    return subprocess.run([probe, *paths], capture_output=True, text=True, timeout=240)


def check(probe, name, files, status, failing):
    """The problems of one case, as text; empty when it holds."""
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        for file, data in files.items():
            with open(os.path.join(folder, file), 'wb') as f:
                f.write(data)
        # The folder as a whole, and the same inputs named one by one.
        for paths in ([folder], [os.path.join(folder, file) for file in sorted(files)]):
            result = run(probe, paths)
            told = result.stdout + result.stderr
            if result.returncode != status:
                problems.append(f'exit {result.returncode}, not {status}')
            summary = f'replay: {len(files)} inputs, {len(failing)} failed'
            if summary not in result.stdout:
                problems.append(f'no "{summary}"')
            for file in files:
                path = os.path.join(folder, file)
                listed = f'  failed: {path}\n' in result.stdout
                told_why = f'): {path}\n' in result.stderr
                if listed != (file in failing) or told_why != (file in failing):
                    problems.append(f'{file} {"not " if file in failing else ""}named as failing')
            if problems:
                return [f'{name}: ' + '; '.join(problems) + '\n' + told]
    return []


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    problems = []
    for case in CASES:
        problems += check(argv[1], *case)
    if problems:
        sys.exit('\n'.join(problems))
    print(f'{len(CASES)} cases hold')


if __name__ == '__main__':
    main(sys.argv)
