"""Running the run command as a user does: a subprocess of
`python3 -m tarnis.ombril`, its detailed results read back per item."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable

# a row of the detailed results tree: branches, the name, the result
ROW = re.compile(r'^(?:[|` ]   )*[|`]-- (\S.*?)\s+([A-Z]+)$')
COUNT = re.compile(r'^\S+ INFO\s+ Number of ([A-Z]+)\s+(\d+) $')


def run(script, *options, cwd=ROOT, env=None, input=None, timeout=120):
    """The process, and its detailed results as {name: [results]}."""
    env = dict(os.environ, PYTHONPATH=ROOT, **(env or {}))
    proc = subprocess.run([PYTHON, '-m', 'tarnis.ombril', script] + list(options),
                          cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, input=input,
                          timeout=timeout)
    return proc, table_of(proc.stdout)


def table_of(stdout):
    table = {}
    for line in stdout.splitlines():
        m = ROW.match(line)
        if m:
            table.setdefault(m.group(1), []).append(m.group(2))
    return table


def counts(proc):
    """The summary's counts that are not zero."""
    found = (COUNT.match(line) for line in proc.stdout.splitlines())
    return {m.group(1): int(m.group(2)) for m in found if m and int(m.group(2))}


def flat(table):
    return {k: v[0] if len(v) == 1 else v for k, v in table.items()}
