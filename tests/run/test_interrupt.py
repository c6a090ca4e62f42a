"""A real SIGINT sent to a running script at different moments: the run ends
at once with the results so far, the summary and exit status 130, without
running cleanups and without a traceback."""
import os
import signal
import subprocess
import textwrap

import pytest

from .command import PYTHON, ROOT, flat, table_of

SCRIPT = textwrap.dedent('''
    import os, time
    from tarnis.ombril import Testcase, CommonSetup, CommonCleanup, test, subsection, cleanup, loop

    MOMENT = os.environ['MOMENT']

    def ready(moment):
        # tell the test to send the signal, then wait for it
        if MOMENT == moment:
            print('READY', flush=True)
            time.sleep(30)

    ready('loading')

    class Setup(CommonSetup):
        @subsection
        def connect(self):
            pass

    class first(Testcase):
        @test
        def waits(self):
            ready('section')
        @cleanup
        def tidy_first(self):
            print('CLEANUP-RAN')

    def values():
        yield 1
        # asked for once the first container of the loop has run
        ready('between containers')
        yield 2

    @loop(x=values)
    class looped(Testcase):
        def __init__(self, *args, **kwargs):
            ready('building')
            super().__init__(*args, **kwargs)
        @test
        def check(self, x):
            pass

    def endless():
        n = 0
        while True:
            n += 1
            yield n

    @loop(n=endless)
    class forever(Testcase):
        @test
        def count(self, n):
            if n == 3:
                ready('endless loop')

    class Cleanup(CommonCleanup):
        @subsection
        def tidy(self):
            print('COMMON-CLEANUP-RAN')
''')


def interrupt(path, moment):
    proc = subprocess.Popen([PYTHON, '-m', 'tarnis.ombril', path], cwd=ROOT,
                            env=dict(os.environ, PYTHONPATH=ROOT, MOMENT=moment),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    try:
        seen = []
        for line in proc.stdout:
            seen.append(line)
            if line.strip() == 'READY':
                os.kill(proc.pid, signal.SIGINT)
                break
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, ''.join(seen) + out, err


@pytest.mark.parametrize('moment,expected', [
    ('section', {'common_setup': 'PASSED', 'first': 'ABORTED', 'waits': 'ABORTED'}),
    ('building', {'first': 'PASSED', 'tidy_first': 'PASSED'}),
    ('between containers', {'first': 'PASSED', 'looped[x=1]': 'PASSED'}),
    # testcase loops are produced one at a time: an endless one starts at once
    ('endless loop', {'looped[x=2]': 'PASSED', 'forever[n=2]': 'PASSED',
                      'forever[n=3]': 'ABORTED', 'count': ['PASSED', 'PASSED', 'ABORTED']}),
])
def test_sigint(tmp_path, moment, expected):
    path = tmp_path / 'interrupted.py'
    path.write_text(SCRIPT)
    status, out, err = interrupt(str(path), moment)
    assert status == 130, out + err
    assert 'Traceback' not in err, err
    assert 'The run was ended early by a keyboard interrupt.' in out
    assert 'COMMON-CLEANUP-RAN' not in out
    table = flat(table_of(out))
    assert {uid: table.get(uid) for uid in expected} == expected, out
    # nothing after the interrupted moment ran
    assert 'looped[x=3]' not in table and 'forever[n=4]' not in table


def test_sigint_while_the_script_loads(tmp_path):
    path = tmp_path / 'interrupted.py'
    path.write_text(SCRIPT)
    status, out, err = interrupt(str(path), 'loading')
    assert status == 130, out + err
    assert err == 'python3 -m tarnis.ombril: interrupted while loading the script\n'
