"""Running the run command as a user does: a subprocess of
`python3 -m tarnis.ombril`, its summary table read back per item."""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable


def run(script, *options, cwd=ROOT, env=None, input=None, timeout=120):
    """(completed process, table): the table maps each uid of the summary
    to the list of its results, in run order; an attempt a retry replaced
    is listed as 'uid (retried)'."""
    env = dict(os.environ, PYTHONPATH=ROOT, **(env or {}))
    proc = subprocess.run([PYTHON, '-m', 'tarnis.ombril', script] + list(options),
                          cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, input=input,
                          timeout=timeout)
    return proc, table_of(proc.stdout)


def table_of(stdout):
    table = {}
    tail = stdout.rpartition('\n\n')[0].rpartition('\n\n')[2]
    for line in tail.splitlines():
        m = re.match(r'^(\s*)(\S.*?)\s{2,}([A-Z]+)(  \(retried\))?$', line)
        if m:
            key = m.group(2) + (' (retried)' if m.group(4) else '')
            table.setdefault(key, []).append(m.group(3))
    return table


def flat(table):
    return {k: v[0] if len(v) == 1 else v for k, v in table.items()}
