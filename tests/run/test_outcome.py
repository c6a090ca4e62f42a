"""What a run says about how each item ended, through the run command with
a report folder: every output (the end lines, the detailed results, the
report's records and markers) gives the result the item ended with, at
every log level."""
import json
import os
import re
import textwrap

import pytest

from .command import run, flat

# Items that leave the executer with what it does not settle; the run's
# guard errors each of them afterwards.
ESCAPES = '''
import os, signal, sys
from tarnis.ombril import Testcase, test, processors, BaseContextProcessor

class Cancelled(BaseException):
    pass

class Unprintable(object):
    def __str__(self):
        raise ValueError('cannot print me')

class Broken(BaseContextProcessor):
    def __init__(self, *args, **kwargs):
        raise RuntimeError('cannot construct')

class tc(Testcase):
    @test
    def before(self):
        pass
    @test
    def own_base_exception(self):
        raise Cancelled('stop here')
    @processors(Broken)
    @test
    def processor_constructor(self):
        print('NEVER-RAN')
    @test
    def unprintable_reason(self):
        self.failed(Unprintable())
    @test
    def invalid_goto(self):
        self.failed('jump', goto=42)
    @test
    def goto_from_signal_handler(self):
        signal.signal(signal.SIGUSR1, lambda *args: self.passed('jump', goto=42))
        os.kill(os.getpid(), signal.SIGUSR1)
    @test
    def after(self):
        pass

@processors(Broken)
class unbuildable(Testcase):
    @test
    def never(self):
        print('NEVER-RAN')

class Unnamed(Testcase):
    def __str__(self):
        raise ValueError('no name')
    @test
    def inside(self):
        print('NEVER-RAN')

class last(Testcase):
    @test
    def last_test(self):
        pass
'''

ESCAPED = ['own_base_exception', 'processor_constructor', 'unprintable_reason', 'invalid_goto',
           'goto_from_signal_handler']

ENDED = dict({name: 'ERRORED' for name in ESCAPED}, tc='ERRORED', before='PASSED', after='PASSED',
             unbuildable='ERRORED', Unnamed='ERRORED', last='PASSED', last_test='PASSED')

STEPS = '''
import os, signal
from tarnis.ombril import Testcase, test

class Cancelled(BaseException):
    pass

class tc(Testcase):
    @test
    def reasons(self, steps):
        with steps.start('link') as step:
            step.failed('Gi0/0/2 is down')
        with steps.start('known') as step:
            step.passx('a known flicker')
        with steps.start('quiet') as step:
            step.passed()
        with steps.start('plain'):
            pass
        with steps.start('nested') as step:
            with step.start('inner') as inner:
                inner.skipped('not on this image')
        with steps.start('checked'):
            assert 1 == 2, 'counters differ'

    @test
    def own_base_exception(self, steps):
        with steps.start('own'):
            raise Cancelled('stop here')

    @test
    def interrupted(self, steps):
        with steps.start('before'):
            pass
        with steps.start('stopped'):
            os.kill(os.getpid(), signal.SIGINT)
'''


def report_run(tmp_path, name, script, *options):
    path = tmp_path / (name + '.py')
    path.write_text(textwrap.dedent(script))
    folder = tmp_path / (name + '-report-' + '-'.join(o.strip('-') for o in options))
    proc, table = run(str(path), '--report-dir', str(folder), *options)
    with open(folder / 'records.jsonl') as f:
        records = [json.loads(line) for line in f]
    # the results of the stop records, by item id: [result, ...]
    stopped = {}
    for rec in records:
        if rec['kind'] == 'stop_section':
            stopped.setdefault(rec['record']['id'], []).append(rec['record']['result'])
    markers = sorted(os.listdir(folder / 'taskresults'))
    return proc, flat(table), stopped, markers


def end_lines(stdout, item):
    return re.findall(r'The result of %s is => (\S+)' % re.escape(item), stdout)


@pytest.fixture(scope='module')
def escapes(tmp_path_factory):
    tmp = tmp_path_factory.mktemp('outcome')
    return {level: report_run(tmp, 'escapes', ESCAPES, '--log-level', level) for level in ('INFO', 'WARNING')}


def test_an_escaped_item_ends_errored_in_every_output(escapes):
    proc, tree, records, markers = escapes['INFO']
    output = proc.stdout + proc.stderr
    assert proc.returncode == 1, output
    assert 'NEVER-RAN' not in proc.stdout
    for name in ESCAPED:
        # one end line, with the result the item ends with
        assert end_lines(proc.stdout, 'section ' + name) == ['ERRORED'], output
    assert end_lines(proc.stdout, 'testcase unbuildable') == ['ERRORED'], output
    assert end_lines(proc.stdout, 'testcase tc') == ['ERRORED'], output
    assert end_lines(proc.stdout, 'section after') == ['PASSED'], output
    assert {name: tree.get(name) for name in ENDED} == ENDED, output
    assert {name: records.get(name) for name in ENDED} == {name: [r.lower()] for name, r in ENDED.items()}
    # a marker names the item by its full uid
    full = dict({name: 'tc-' + name for name in ESCAPED + ['before', 'after']}, last_test='last-last_test')
    assert sorted('escapes.%s.%s' % (full.get(name, name), result.lower())
                  for name, result in ENDED.items()) == markers


def test_the_outcome_does_not_depend_on_the_log_level(escapes):
    info, warning = escapes['INFO'], escapes['WARNING']
    assert warning[0].returncode == info[0].returncode
    # the tree, the records and the markers are the same; no item's line is
    # written at WARNING, yet the one whose text fails is errored there too
    assert warning[1:] == info[1:]
    assert 'The result of' not in warning[0].stdout
    assert info[1]['Unnamed'] == 'ERRORED'


@pytest.fixture(scope='module')
def steps(tmp_path_factory):
    return report_run(tmp_path_factory.mktemp('steps'), 'steps', STEPS)


def test_a_step_reason_is_logged_as_a_section_reason(steps):
    proc, tree, records, markers = steps
    lines = [re.sub(r'^\S+ ', '', line) for line in proc.stdout.splitlines()]
    for line in ('ERROR   Failed reason: Gi0/0/2 is down', 'INFO    Passx reason: a known flicker',
                 'INFO    Skipped reason: not on this image', 'ERROR   Failed reason: counters differ',
                 'ERROR   Errored reason: stop here'):
        assert line in lines, proc.stdout
    # steps without a reason log none
    assert len([line for line in lines if ' reason: ' in line]) == 5, proc.stdout
    assert tree['Step 1: link'] == 'FAILED'
    assert tree['Step 1: own'] == 'ERRORED'
    assert tree['own_base_exception'] == 'ERRORED'


def test_a_step_ended_by_an_interrupt_is_aborted(steps):
    proc, tree, records, markers = steps
    assert proc.returncode == 130
    assert tree['Step 2: stopped'] == 'ABORTED'
    assert tree['Step 1: before'] == 'PASSED'
    assert tree['interrupted'] == 'ABORTED'
    # the last step_2 is the interrupted section's
    assert records['step_2'][-1] == 'aborted'
    assert 'steps.tc-interrupted-step_2.aborted' in markers
    assert 'steps.tc-interrupted-step_1.passed' in markers


def test_a_section_that_exits_the_run_ends_aborted_in_every_output(tmp_path):
    proc, tree, records, markers = report_run(tmp_path, 'leaves', '''
        import sys
        from tarnis.ombril import Testcase, test

        class tc(Testcase):
            @test
            def leaves(self):
                sys.exit(0)
            @test
            def never(self):
                pass
        ''')
    assert proc.returncode == 1
    assert end_lines(proc.stdout, 'section leaves') == ['ABORTED'], proc.stdout
    assert end_lines(proc.stdout, 'testcase tc') == ['ABORTED'], proc.stdout
    assert (tree, records) == ({'tc': 'ABORTED', 'leaves': 'ABORTED'},
                               {'tc': ['aborted'], 'leaves': ['aborted']})
    assert markers == ['leaves.tc-leaves.aborted', 'leaves.tc.aborted']
