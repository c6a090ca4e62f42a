"""An example script run end to end as a user runs it: its Detailed Results
tree and Summary, as logged, against the golden text character by
character (the formatter's time stamp and level aside)."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'golden', 'basic_script.txt')

# what the run's formatter puts before each message: the time, the level
# name in seven characters, a space
PREFIX = re.compile(r'^\d\d:\d\d:\d\d (INFO   |WARNING|ERROR  |DEBUG  ) ')


def run(*options):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([PYTHON, '-m', 'tarnis.ombril', 'examples/basic_script.py'] + list(options),
                          cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)


def golden():
    with open(GOLDEN) as f:
        return f.read().splitlines()


def messages_from_summary(stdout):
    """The output from the Detailed Results banner on, each line without
    its time stamp and level; the levels seen."""
    lines = stdout.splitlines()
    start = next(n for n in range(len(lines) - 1)
                 if PREFIX.match(lines[n]) and 'Detailed Results' in lines[n + 1])
    levels = set()
    out = []
    for line in lines[start:]:
        m = PREFIX.match(line)
        if m:
            levels.add(m.group(1).strip())
            line = line[m.end():]
        out.append(line)
    return out, levels


@pytest.mark.parametrize('options', [[], ['--log-level', 'ERROR']], ids=['INFO', 'ERROR'])
def test_the_summary_of_the_basic_example(options):
    proc = run(*options)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    found, levels = messages_from_summary(proc.stdout)
    assert found == golden()
    assert levels == {'INFO'}
    if options:
        # the summary shows whatever the terminal's level; nothing else does
        assert not any('Starting' in line for line in proc.stdout.splitlines())


def test_the_golden_text_keeps_the_columns():
    lines = golden()
    heading = next(line for line in lines if 'SECTIONS/TESTCASES' in line)
    assert len(heading) == 82 and heading.index('RESULT') == 73
    tree = lines[lines.index('.') + 1:lines.index('.') + 19]
    assert len(tree) == 18 and all(len(line) == 80 for line in tree)
    rate = next(line for line in lines if line.startswith(' Success Rate'))
    assert rate.index('%') == 78 and len(rate) == 80
