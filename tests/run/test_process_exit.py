"""Every module imported and used in one process, which must then exit
cleanly: no Python object may outlive the interpreter in a native static."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable

MODULES = [
    'signals', 'function', 'sections', 'testcase', 'commons', 'parameters', 'loop', 'retry',
    'executer.implementation', 'processors.decorator', 'processors.skips',
    'processors.bases', 'processors.wrappers', 'processors.handler',
]

CODE = r'''
import importlib, logging, sys
logging.disable(logging.CRITICAL)
mods = [importlib.import_module('tarnis.ombril.' + m) for m in %r]
for m in mods:
    assert m.__file__.endswith('.so'), m.__file__
    assert m.__ombril_infra__ is True
from tarnis.ombril.run import load_script, run_script
script, items, early = run_script(load_script(sys.argv[1]))
assert items and not early
print('ok', len(items))
''' % (MODULES,)


def test_interpreter_exits_cleanly_after_using_every_module():
    proc = subprocess.run([PYTHON, '-X', 'dev', '-c', CODE, 'examples/processors_and_retries.py'],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith('ok ')
    assert proc.stderr == ''
