"""Ordinary mistakes on the command line or in a script get one clear line,
not a traceback of the run command."""
import os
import subprocess

import pytest

from .command import PYTHON, ROOT, run

SCRIPT = '''
from tarnis.ombril import Testcase, test

class tc(Testcase):
    @test
    def t(self):
        print('T-RAN')
'''


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


@pytest.mark.parametrize('name', ['notes.txt', 'script.PY', 'script'])
def test_a_script_that_is_not_python_source_is_named(tmp_path, name):
    path = write(tmp_path, name, SCRIPT)
    proc, _ = run(path, cwd=str(tmp_path))
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.splitlines()[-1] == 'python3 -m tarnis.ombril: error: %s is not a Python source file (.py)' % path
    assert 'Traceback' not in proc.stderr and 'T-RAN' not in proc.stdout


def test_a_syntax_error_shows_the_scripts_own_lines(tmp_path):
    path = write(tmp_path, 'broken.py', 'x = 1\ndef f(:\n    pass\n')
    proc, _ = run(path)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    logged = proc.stdout.split('The script could not be loaded:\n', 1)[1].splitlines()
    assert logged == ['  File "%s", line 2' % path, '    def f(:', '          ^',
                      'SyntaxError: invalid syntax']
    output = proc.stdout + proc.stderr
    assert 'Traceback' not in output and 'importlib' not in output and 'run.py' not in output
    assert proc.stderr.splitlines()[-1].endswith('the script could not be loaded: SyntaxError: invalid syntax '
                                                 '(broken.py, line 2)')


def test_an_error_raised_as_the_script_loads_shows_its_frames_only(tmp_path):
    path = write(tmp_path, 'raising.py', 'def f():\n    return 1 / 0\n\nf()\n')
    proc, _ = run(path)
    assert proc.returncode == 2
    logged = proc.stdout.split('The script could not be loaded:\n', 1)[1]
    assert logged.startswith('Traceback (most recent call last):\n  File "%s", line 4, in <module>' % path)
    assert 'line 2, in f' in logged and 'ZeroDivisionError: division by zero' in logged
    assert 'importlib' not in logged and 'run.py' not in logged


@pytest.mark.parametrize('level, shown', [('debug', True), ('Info', True), ('warning', False)])
def test_log_level_in_any_case(tmp_path, level, shown):
    proc, table = run(write(tmp_path, 'ok.py', SCRIPT), '--log-level', level)
    assert proc.returncode == 0, proc.stderr
    assert ('Starting section t' in proc.stdout) == shown
    assert table == {'tc': ['PASSED'], 't': ['PASSED']}


def test_pause_on_a_yaml_name_that_is_no_file_warns_and_goes_on(tmp_path):
    script = write(tmp_path, 'ok.py', SCRIPT)
    proc, table = run(script, '--pause-on', 'missing/pause.yaml')
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == '--pause-on: no file missing/pause.yaml; matching it as a phrase\n'
    assert table == {'tc': ['PASSED'], 't': ['PASSED']}
    # a file that is there is read as the configuration, without the warning
    pause = write(tmp_path, 'pause.yml', 'timeout: 1\npatterns:\n  - pattern: NEVER-LOGGED\n')
    proc, _ = run(script, '--pause-on', pause)
    assert proc.returncode == 0, proc.stderr
    assert 'matching it as a phrase' not in proc.stderr


# Started before the package, by every interpreter of the test: a SIGINT to
# itself when the package's first module is imported, as a user's Ctrl-C
# would arrive while the package loads.
INTERRUPTER = '''
import os, signal, sys

class Interrupter(object):
    def find_spec(self, name, path=None, target=None):
        if name == os.environ.get('INTERRUPT_AT'):
            sys.meta_path.remove(self)
            # a suite started in the background inherits SIGINT ignored
            signal.signal(signal.SIGINT, signal.default_int_handler)
            os.kill(os.getpid(), signal.SIGINT)
        return None

sys.meta_path.insert(0, Interrupter())
'''


@pytest.mark.parametrize('module', ['tarnis.ombril.loop', 'tarnis.ombril.executer.implementation',
                                    'tarnis.ombril.run'])
def test_an_interrupt_while_the_package_loads_ends_with_130(tmp_path, module):
    hooks = tmp_path / 'hooks'
    hooks.mkdir()
    (hooks / 'sitecustomize.py').write_text(INTERRUPTER)
    script = write(tmp_path, 'ok.py', SCRIPT)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(hooks), ROOT]), INTERRUPT_AT=module)
    proc = subprocess.run([PYTHON, '-m', 'tarnis.ombril', script], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 130, proc.stdout + proc.stderr
    assert proc.stderr == 'python3 -m tarnis.ombril: interrupted\n'
    assert 'T-RAN' not in proc.stdout


def test_an_interrupt_as_another_program_imports_the_package_goes_on():
    env = dict(os.environ, PYTHONPATH=ROOT)
    code = ('import os, signal, sys\n'
            'class I(object):\n'
            '    def find_spec(self, name, path=None, target=None):\n'
            '        if name == "tarnis.ombril.loop":\n'
            '            sys.meta_path.remove(self)\n'
            '            signal.signal(signal.SIGINT, signal.default_int_handler)\n'
            '            os.kill(os.getpid(), signal.SIGINT)\n'
            'sys.meta_path.insert(0, I())\n'
            'try:\n'
            '    import tarnis.ombril\n'
            'except KeyboardInterrupt:\n'
            '    print("CAUGHT")\n')
    proc = subprocess.run([PYTHON, '-c', code], env=env, capture_output=True, text=True, timeout=60)
    assert proc.stdout == 'CAUGHT\n', proc.stderr


FILTERED = '''
from tarnis.ombril import CommonSetup, CommonCleanup, Testcase, subsection, test

class setup_(CommonSetup):
    @subsection
    def s(self):
        print('SETUP-RAN')

class tc(Testcase):
    groups = ['sanity']
    @test
    def t(self):
        print('T-RAN')

class cleanup_(CommonCleanup):
    @subsection
    def c(self):
        print('CLEANUP-RAN')
'''


@pytest.mark.parametrize('options, named, ran', [
    (['--groups', 'nightly'], '--groups', ('SETUP-RAN', 'CLEANUP-RAN')),
    (['--uids', 'nothing'], '--uids', ()),
    (['--uids', 'tc', '--groups', 'nightly'], '--uids/--groups', ()),
    # a section's uid: the filter is asked of the testcase first
    (['--uids', 't'], '--uids', ()),
])
def test_filters_that_select_no_testcase_run_as_ever_and_end_with_1(tmp_path, options, named, ran):
    proc, table = run(write(tmp_path, 'filtered.py', FILTERED), *options)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    line = 'Nothing ran: no testcase matched %s.' % named
    assert proc.stderr == 'python3 -m tarnis.ombril: %s\n' % line
    assert 'WARNING ' + line in proc.stdout and 'Total Number' in proc.stdout
    assert table['tc'] == ['SKIPPED'] and 'T-RAN' not in proc.stdout
    for text in ('SETUP-RAN', 'CLEANUP-RAN'):
        assert (text in proc.stdout) == (text in ran)


@pytest.mark.parametrize('options', [['--groups', 'sanity'], ['--uids', 'tc'], ['--uids', 'tc|other']])
def test_filters_that_select_a_testcase_pass(tmp_path, options):
    proc, table = run(write(tmp_path, 'filtered.py', FILTERED), *options)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'Nothing ran' not in proc.stdout + proc.stderr and table['tc'] == ['PASSED']
