"""Running one item: the processor stages around it, what it raises, and
the blocking after a failed setup."""

import importlib
import logging
import sys

import pytest

from tarnis import results
from tarnis.ombril import signals

from .conftest import messages
from . import flow_script as script

A_ITEMS = 'TcA a_setup a_t1 a_t2 a_cleanup'.split()


def raising(exc):
    def action(section):
        raise exc
    return action


def run_a(run, **attrs):
    return run(*script.containers(script.TcA, **attrs))


def test_passing_run_never_assigns_passed(run, stages):
    run_a(run)
    # the item base's own Passed, never a result of the executer's making
    assert run.item('a_t1').result is results.Passed
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start', 'stop']


def test_pre_stage_result_settles_the_item(run, actions, stages, log):
    skipped = results.Skipped.clone(reason='PreProcessor-1 \'check\' - returned False')
    stages.answers[('start', 'a_t1')] = skipped
    actions['a_t1'] = lambda s: pytest.fail('must not run')
    run_a(run)
    assert run.item('a_t1').result is skipped
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start']
    assert ('INFO', "Skipped reason: PreProcessor-1 'check' - returned False") in log


def test_pre_stage_that_fails(run, actions, stages, log):
    stages.answers[('start', 'a_t1')] = RuntimeError('pre broke')
    actions['a_t1'] = lambda s: pytest.fail('must not run')
    run_a(run)
    result = run.item('a_t1').result
    assert str(result) == 'errored'
    assert result.reason == 'Caught an exception while executing section a_t1'
    assert 'RuntimeError: pre broke' in result.data['traceback']
    assert ('ERROR', result.reason + ':\n' + result.data['traceback']) in log
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start']


class Cancelled(BaseException):
    """A script's own exception, which the executer lets through."""


@pytest.mark.parametrize('formatter_works', [True, False])
def test_an_escaped_section_is_errored_as_the_executer_errors_one(run, actions, log, caplog, monkeypatch,
                                                                  formatter_works):
    # a_t1's exception is settled by the executer, a_t2's by the run's guard
    actions['a_t1'] = raising(RuntimeError('executed'))
    actions['a_t2'] = raising(Cancelled('escaped'))
    if not formatter_works:
        def broken(*args):
            raise ValueError('no traceback today')
        # the guard's text of the traceback cannot fail
        monkeypatch.setattr('tarnis.ombril.utils.format_filter_exception', broken)
    with caplog.at_level(logging.ERROR, logger='tarnis.ombril.runtime.guard'):
        run_a(run)
    executed, escaped = run.item('a_t1').result, run.item('a_t2').result
    assert (str(executed), str(escaped)) == ('errored', 'errored')
    assert executed.reason == 'Caught an exception while executing section a_t1'
    assert escaped.reason == 'Caught an exception while executing section a_t2'
    assert 'RuntimeError: executed' in executed.data['traceback']
    if formatter_works:
        assert escaped.data['traceback'].startswith('Traceback')
        assert escaped.data['traceback'].endswith('Cancelled: escaped')
    else:
        assert escaped.data['traceback'] == 'Cancelled: escaped'
    assert ('ERROR', executed.reason + ':\n' + executed.data['traceback']) in log
    assert escaped.reason + ':\n' + escaped.data['traceback'] in [r.getMessage() for r in caplog.records]
    # the rest of the testcase runs on
    assert run.results['a_cleanup'] == 'passed'


def test_exception_stage_sees_the_exception(run, actions, stages):
    error = ValueError('boom')
    seen = []
    stages.answers['exception'] = lambda t, v, tb: seen.append((t, v, tb, sys.exc_info()[1]))
    actions['a_t1'] = raising(error)
    run_a(run)
    assert seen == [(ValueError, error, error.__traceback__, error)]
    assert str(run.item('a_t1').result) == 'errored'


def test_assertion_not_settled_fails_and_the_post_stage_replaces_it(run, actions, stages, log):
    stages.answers['exception'] = False
    replaced = results.Passx.clone(reason='post says so')
    stages.answers[('stop', 'a_t1')] = replaced
    actions['a_t1'] = raising(AssertionError('wrong'))
    run_a(run)
    assert run.item('a_t1').result is replaced
    # the failure was set and logged before the post stage replaced it
    tb = [m for m in messages(log, 'WARNING') if m.startswith('Caught an assertion failure while executing section a_t1:\n')]
    assert len(tb) == 1 and 'AssertionError: wrong' in tb[0]
    assert ('INFO', 'Passx reason: post says so') in log
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start', 'exception', 'stop']


@pytest.mark.parametrize('answer, expected', [
    (True, 'passed'),            # settled without a result: the item keeps its own
    (1, 'errored'),              # only the object True settles
    ('yes', 'errored'),
    (False, 'errored'),
    (None, 'errored'),
    (results.Blocked.clone(reason='by the exception stage'), 'blocked'),
])
def test_answers_of_the_exception_stage(run, actions, stages, answer, expected):
    stages.answers['exception'] = answer
    actions['a_t1'] = raising(KeyError('k'))
    run_a(run)
    result = run.item('a_t1').result
    assert str(result) == expected
    if isinstance(answer, results.TestResult):
        assert result is answer
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start', 'exception', 'stop']


def test_exception_stage_that_fails(run, actions, stages):
    stages.answers['exception'] = RuntimeError('handler broke')
    actions['a_t1'] = raising(KeyError('k'))
    run_a(run)
    result = run.item('a_t1').result
    assert str(result) == 'errored' and 'RuntimeError: handler broke' in result.data['traceback']


def test_signal_never_reaches_the_exception_stage(run, actions, stages, monkeypatch, executer):
    seen = []
    monkeypatch.setattr(signals.ResultSignal, 'post_mortem',
                        lambda self: seen.append((str(run.item('a_t1').result), sys.exc_info()[1] is self)))
    executer.pdb = True
    actions['a_t1'] = lambda s: s.failed('nope')
    run_a(run)
    assert [c[0] for c in stages.calls if c[1] == 'a_t1'] == ['start', 'stop']
    # the debugger comes after the assignment, inside the handling
    assert seen == [('failed', True)]


def test_signal_is_logged_at_debug(run, actions, log):
    actions['a_t1'] = lambda s: s.passx('fine enough')
    run_a(run)
    assert ('DEBUG', 'internal signal: fine enough') in log
    assert ('INFO', 'Passx reason: fine enough') in log
    assert run.item('a_t1').result.reason == 'fine enough'


@pytest.mark.parametrize('exc, kind, level, text', [
    (AssertionError('x'), 'failed', 'WARNING', 'Caught an assertion failure while executing section a_t1'),
    (ZeroDivisionError('y'), 'errored', 'ERROR', 'Caught an exception while executing section a_t1'),
])
def test_exceptions_with_the_debugger_option(run, actions, executer, impl, monkeypatch, log,
                                             exc, kind, level, text):
    started = []
    monkeypatch.setattr(impl, 'start_pdb', lambda option: started.append(
        (option, sys.exc_info()[1] is exc, str(run.item('a_t1').result))))
    executer.pdb = 'yes'
    actions['a_t1'] = raising(exc)
    run_a(run)
    result = run.item('a_t1').result
    assert (str(result), result.reason) == (kind, text)
    assert started == [('yes', True, kind)]
    assert (level, text + ':\n' + result.data['traceback']) in log


def test_keyboard_interrupt_ends_the_run(run, actions, stages, log, executer):
    actions['a_t1'] = raising(KeyboardInterrupt())
    run_a(run, TcA={'must_pass': True})
    assert isinstance(run.exit, SystemExit) and run.exit.args == ()
    assert isinstance(run.exit.__context__, KeyboardInterrupt)
    reason = 'Caught keyboard interrupt (ctrl+c): aborting script run immediately.'
    assert run.results == {'TcA': 'aborted', 'a_setup': 'passed', 'a_t1': 'aborted'}
    assert run.reason('a_t1') == reason
    assert ('WARNING', reason) in log
    # post stages run on the way out, for the section and the testcase
    assert [(c[0], c[1]) for c in stages.calls if c[0] == 'stop'] == [('stop', 'a_setup'), ('stop', 'a_t1'),
                                                                      ('stop', 'TcA')]
    # no settlement: the must-pass testcase set no jump
    assert executer.goto == []
    assert messages(log)[-2:] == ['The result of section a_t1 is => ABORTED',
                                  'The result of testcase TcA is => ABORTED']


def test_step_termination_takes_the_steps_result(run, actions):
    def steps_then_stop(section):
        with section.steps.start('first', continue_=False) as step:
            step.failed('broken')

    actions['a_t1'] = steps_then_stop
    run_a(run)
    assert str(run.item('a_t1').result) == 'failed'
    assert run.results['a_t2'] == 'passed'


def test_step_details_are_reported(run, actions, monkeypatch):
    reported = []
    from tarnis.ombril.steps import Steps
    monkeypatch.setattr(Steps, 'report', lambda self: reported.append(str(self.parent.uid)))

    def one_step(section):
        with section.steps.start('first'):
            pass

    actions['a_t1'] = one_step
    actions['a_t2'] = raising(ValueError('after a step'))
    run_a(run)
    assert reported == ['a_t1']


def test_unreadable_steps_are_not_reported(executer, stages):
    class Odd(object):
        result = None
        result_rollup = True
        uid = 'odd'

        @property
        def steps(self):
            raise RuntimeError('no steps')

        def __call__(self):
            pass

    assert executer.execute(Odd()) is None
    assert executer.stack == []


def test_failing_processor_handler_construction(impl, executer, run, monkeypatch, log):
    def broken(section):
        raise RuntimeError('no handler')
    monkeypatch.setattr(impl, 'ProcessorHandler', broken)
    with pytest.raises(RuntimeError):
        executer.execute(script.TcA())
    assert executer.stack == []
    assert messages(log) == ['Starting testcase TcA', 'The result of testcase TcA is => PASSED']


@pytest.mark.parametrize('stage', ['start', 'stop'])
def test_a_stage_replaced_on_the_handler_class_runs_for_every_item(run, monkeypatch, stage):
    cls = importlib.import_module('tarnis.ombril.processors.handler').ProcessorHandler
    own = getattr(cls, stage)
    seen = []
    run_a(run)  # with the class's own stages first

    def replaced(self):
        seen.append(str(self.section.uid))
        return own(self)
    monkeypatch.setattr(cls, stage, replaced)
    run_a(run)
    assert sorted(seen) == sorted(A_ITEMS)


@pytest.mark.parametrize('stage', ['__init__', 'exception'])
def test_the_handler_of_an_item_without_processors_is_made_as_its_class_makes_it(run, actions, monkeypatch, stage):
    # a raising item without processors still meets the handler's exception stage
    cls = importlib.import_module('tarnis.ombril.processors.handler').ProcessorHandler
    own = getattr(cls, stage)
    seen = []

    def replaced(self, *args):
        seen.append(str(args[0].uid) if stage == '__init__' else args[1])
        return own(self, *args)
    monkeypatch.setattr(cls, stage, replaced)
    error = ValueError('boom')
    actions['a_t1'] = raising(error)
    run_a(run)
    assert run.results['a_t1'] == 'errored'
    assert seen == (A_ITEMS if stage == '__init__' else [error])


def test_exception_processors_of_an_item_without_other_processors(run, actions, monkeypatch):
    error = ValueError('boom')
    seen = []

    def suppress(exc_type, exc_value, exc_traceback):
        seen.append(exc_value)
        return True
    store = importlib.import_module('tarnis.ombril.processors.store').ProcessorStore(exception=[suppress])
    monkeypatch.setattr(script.TcA.a_t1, '__processors__', store, raising=False)
    actions['a_t1'] = raising(error)
    run_a(run)
    assert seen == [error] and run.results['a_t1'] == 'passed'


def test_items_settled_at_admission_run_no_processors(executer, run, actions, stages):
    actions['a_setup'] = lambda s: s.failed('setup broke')
    actions['b_t1'] = lambda s: s.passed('jump', goto=['next_tc'])
    executer.uids = lambda *uids: uids[-1] != 'b_setup'
    run(*script.containers(script.TcA, script.TcB))
    assert run.results == {'TcA': 'failed', 'a_setup': 'failed', 'a_t1': 'blocked', 'a_t2': 'blocked',
                           'a_cleanup': 'passed', 'TcB': 'passed', 'b_setup': 'skipped',
                           'b_t1': 'passed', 'b_cleanup': 'skipped'}
    assert [str(s.uid) for s in stages.built] == ['TcA', 'a_setup', 'a_cleanup', 'TcB', 'b_t1']


def test_failed_setup_blocks_the_rest_of_its_testcase_only(run, actions, log, executer):
    actions['a_setup'] = raising(ValueError('no device'))
    run(*script.containers(script.TcA, script.TcB))
    assert run.results == {'TcA': 'errored', 'a_setup': 'errored', 'a_t1': 'blocked', 'a_t2': 'blocked',
                           'a_cleanup': 'passed', 'TcB': 'passed', 'b_setup': 'passed',
                           'b_t1': 'passed', 'b_cleanup': 'passed'}
    assert run.reason('a_t1') == 'testcase setup did not pass'
    assert ('INFO', 'Blocking a_t1 because testcase setup did not pass.') in log
    assert executer.setup_failed() is run.item('TcA')


SETUP_RESULTS = [
    ('passed', False), ('passx', False), ('skipped', False),
    ('failed', True), ('errored', True), ('blocked', True), ('aborted', True),
]


@pytest.mark.parametrize('kind, blocks', SETUP_RESULTS)
def test_which_setup_results_block_the_testcase(run, actions, executer, kind, blocks):
    actions['a_setup'] = lambda s: getattr(s, kind)('setup says %s' % kind)
    run(*script.containers(script.TcA, script.TcB))
    assert run.results['a_t1'] == run.results['a_t2'] == ('blocked' if blocks else 'passed')
    assert bool(executer.setup_failed) is blocks
    assert run.results['a_cleanup'] == run.results['b_t1'] == 'passed'


@pytest.mark.parametrize('kind, blocks', SETUP_RESULTS)
def test_which_common_setup_results_block_the_run(run, actions, executer, log, kind, blocks):
    actions['cs_two'] = lambda s: getattr(s, kind)('common setup says %s' % kind)
    run(*script.containers())
    assert executer.common_setup_failed is blocks
    if blocks:
        # every testcase blocked whole, the common cleanup runs
        assert run.results == {'common_setup': kind, 'cs_one': 'passed', 'cs_two': kind,
                               'TcA': 'blocked', 'TcB': 'blocked',
                               'common_cleanup': 'passed', 'cc_one': 'passed', 'cc_two': 'passed'}
        assert run.reason('TcA') == 'common_setup did not pass'
        assert ('INFO', 'Blocking TcB because common_setup did not pass.') in log
    else:
        assert run.results['b_t1'] == 'passed'


def test_setup_flag_follows_the_last_failed_setup(run, actions, executer):
    actions['a_setup'] = lambda s: s.failed('one')
    actions['b_setup'] = lambda s: s.failed('two')
    run(*script.containers(script.TcA, script.TcB))
    assert executer.setup_failed() is run.item('TcB')
    assert run.results['b_t1'] == 'blocked' and run.results['b_cleanup'] == 'passed'


def test_inner_system_exit_skips_every_settlement(run, actions, executer, stages):
    actions['a_t1'] = raising(SystemExit(3))
    run_a(run, TcA={'must_pass': True})
    assert run.exit.args == (3,)
    # no settlement: no jump after the section, no must-pass jump after TcA;
    # the run command's container loop leaves only the exit jump and shows
    # the section aborted
    assert run.pending['a_t1'] == []
    assert run.pending['TcA'] == executer.goto == [('exit', SystemExit)]
    assert run.results['a_t1'] == 'aborted'
    assert [c[0] for c in stages.calls if c[1] in ('a_t1', 'TcA')] == ['start', 'start', 'stop', 'stop']
