"""What one item's result means for the rest of the run: must-pass, the
failure limit, the testcase a cleanup jump found without cleanup, and the
retry bookkeeping."""

import pytest

from tarnis import results
from tarnis.ombril import CommonCleanup

from .conftest import CleanupSection, TestSection, messages
from . import flow_script as script

MUST_PASS = 'Testcase marked must-pass: aborting script execution'
MAX_FAILURES = 'Max failure reached: aborting script execution'
TO_COMMON_CLEANUP = [('common_cleanup', CommonCleanup)]
SCRIPT = 'common_setup cs_one cs_two TcA a_setup a_t1 a_t2 a_cleanup TcB common_cleanup cc_one cc_two'


def signal(kind, *goto):
    def action(section):
        getattr(section, kind)('%s here' % kind, goto=list(goto) or None)
    return action


def must_pass(kind, *goto):
    def action(section):
        section.must_pass = True
        signal(kind, *goto)(section)
    return action


@pytest.mark.parametrize('kind, aborts', [
    ('passed', False), ('passx', False),
    ('failed', True), ('errored', True), ('skipped', True), ('blocked', True), ('aborted', True),
])
def test_must_pass_section(executer, run, actions, log, kind, aborts):
    actions['a_t1'] = must_pass(kind)
    run(*script.containers())
    assert (MUST_PASS in messages(log, 'ERROR')) is aborts
    # the item keeps its own result
    assert run.results['a_t1'] == kind
    if aborts:
        assert run.pending['a_t1'] == TO_COMMON_CLEANUP
        assert run.results['a_t2'] == run.results['a_cleanup'] == run.results['TcB'] == 'blocked'
        assert run.reason('TcB') == 'Skipping/blocking due to goto: common_cleanup'
        assert [uid for uid in run.results if uid.startswith('b_')] == []
        assert run.results['cc_two'] == 'passed'
    else:
        assert run.results['a_cleanup'] == run.results['b_t1'] == 'passed'


def test_must_pass_testcase(executer, run, actions, log):
    actions['a_t1'] = signal('failed')
    run(*script.containers(TcA={'must_pass': True}))
    assert MUST_PASS in messages(log, 'ERROR')
    assert run.results['a_t2'] == run.results['a_cleanup'] == 'passed'
    assert run.results['TcA'] == 'failed'
    assert run.pending['TcA'] == TO_COMMON_CLEANUP
    assert run.results['TcB'] == 'blocked' and run.results['cc_two'] == 'passed'


def test_must_pass_section_blocks_the_rest_of_its_testcase(run, actions, executer):
    actions['a_setup'] = must_pass('failed')
    run(*script.containers())
    assert run.results == {'common_setup': 'passed', 'cs_one': 'passed', 'cs_two': 'passed',
                           'TcA': 'failed', 'a_setup': 'failed', 'a_t1': 'blocked', 'a_t2': 'blocked',
                           'a_cleanup': 'blocked', 'TcB': 'blocked',
                           'common_cleanup': 'passed', 'cc_one': 'passed', 'cc_two': 'passed'}
    assert executer.goto == [] and executer.goto_result is results.Blocked


def test_must_pass_section_with_a_pending_cleanup_jump(run, actions, executer, log):
    # The must-pass jump replaces the cleanup jump: the cleanup section is
    # blocked, the testcase keeps its result and the jump to the common
    # cleanup survives it.
    actions['a_t1'] = must_pass('failed', 'cleanup')
    run(*script.containers())
    assert run.pending['a_t1'] == TO_COMMON_CLEANUP
    assert run.results == dict.fromkeys(SCRIPT.split(), 'passed') | {
        'TcA': 'failed', 'a_t1': 'failed', 'a_t2': 'blocked', 'a_cleanup': 'blocked', 'TcB': 'blocked'}
    assert not any('does not have a cleanup section' in m for m in messages(log))


def test_must_pass_testcase_without_cleanup_after_a_cleanup_jump(run, actions, log):
    actions['c_t1'] = signal('failed', 'cleanup')
    run(*script.containers(script.TcC, script.TcB, script.common_cleanup, TcC={'must_pass': True}))
    assert run.results['TcC'] == 'failed'
    assert run.pending['TcC'] == TO_COMMON_CLEANUP
    assert run.results['TcB'] == 'blocked' and run.results['cc_one'] == 'passed'
    assert not any('does not have a cleanup section' in m for m in messages(log))


def test_missing_cleanup_keeps_a_later_pending_jump(run, actions, log):
    actions['c_t1'] = signal('failed', 'cleanup', 'common_cleanup')
    run(*script.containers(script.TcC, script.TcB, script.common_cleanup))
    assert run.results['TcC'] == 'errored'
    assert run.pending['TcC'] == TO_COMMON_CLEANUP
    assert run.results['TcB'] == 'blocked' and run.results['cc_two'] == 'passed'


@pytest.mark.parametrize('limit, first, left, jumps_at', [
    (None, 'failed', None, None),
    (0, 'passed', 0, 'TcA'),         # whatever the first testcase ends with
    (1, 'passed', 1, None),
    (1, 'failed', 0, 'TcA'),
    (1, 'errored', 0, 'TcA'),
    (1, 'blocked', 1, None),
    (2, 'failed', 1, None),
])
def test_failure_limit(executer, run, actions, log, limit, first, left, jumps_at):
    executer.max_failures = limit
    if first != 'passed':
        actions['a_t1'] = signal(first)
    run(*script.containers())
    assert executer.max_failures == left
    assert (MAX_FAILURES in messages(log, 'ERROR')) is (jumps_at is not None)
    if jumps_at:
        assert run.pending[jumps_at] == TO_COMMON_CLEANUP
        assert run.results['TcB'] == 'blocked' and run.results['cc_one'] == 'passed'
    else:
        assert run.results['b_t1'] == 'passed'


def test_failure_limit_counts_testcases_only(executer, run, actions):
    executer.max_failures = 2
    actions['a_t1'] = signal('failed')
    actions['a_t2'] = signal('errored')
    actions['cc_one'] = signal('failed')
    run(*script.containers())
    assert executer.max_failures == 1
    assert run.results['common_cleanup'] == 'failed'


def test_missing_cleanup_counts_against_the_limit_and_its_jump_survives(executer, run, actions, log):
    executer.max_failures = 1
    actions['c_t1'] = signal('passed', 'cleanup')
    run(*script.containers(script.TcC, script.TcB, script.common_cleanup))
    assert run.results['TcC'] == 'errored'
    assert MAX_FAILURES in messages(log, 'ERROR')
    assert run.pending['TcC'] == TO_COMMON_CLEANUP
    assert run.results['TcB'] == 'blocked'


# -- retry bookkeeping -------------------------------------------------------

@pytest.fixture
def retry_answers(impl, monkeypatch):
    """should_retry patched: answers from the list in turn, records its
    keyword arguments."""
    calls = []
    answers = []

    def should_retry(**kwargs):
        calls.append(kwargs)
        return answers.pop(0) if answers else False

    monkeypatch.setattr(impl, 'should_retry', should_retry)
    return calls, answers


def lone_section(fn, retry_data=None, rollup=True, parent=None):
    kwargs = {'parent': parent} if parent is not None else {}
    section = TestSection(fn, **kwargs)
    if retry_data is not None:
        section.__retry_data__ = retry_data
    section.result_rollup = rollup
    return section


def ok():
    pass


def bad():
    assert False, 'not yet'


@pytest.mark.parametrize('retries, expected', [(2, 'passx'), (0, 'passed'), ('', 'passed'), (None, 'passed')])
def test_retried_item_that_passed(executer, retry_answers, retries, expected):
    data = {'retry_cli_data': {}} if retries is None else {'retries': retries}
    section = lone_section(ok, data)
    result = executer.execute(section)
    assert str(result) == expected and result is section.result
    assert result is not results.Passx


def test_result_of_a_run_to_be_repeated(executer, retry_answers):
    calls, answers = retry_answers
    answers.extend([True, True])
    cli = {'section_results': ['failed', 'errored']}
    section = lone_section(bad, {'retry_cli_data': cli, 'retries': 2}, rollup=False)
    result = executer.execute(section)
    assert str(result) == 'failed' and result.reason == 'Ignoring the result because of retry'
    assert section.result_rollup is False
    assert calls == [{'obj': section, 'retry_data': cli}] * 2


def test_last_run_of_a_retried_item_rolls_up(executer, retry_answers):
    calls, answers = retry_answers
    answers.extend([False, False])
    parent = script.TcA()
    section = lone_section(bad, {'retry_cli_data': {}, 'retries': 2}, rollup=False, parent=parent)
    result = executer.execute(section)
    assert str(result) == 'failed'
    assert section.result_rollup is True
    # rolled into the parent once roll-up was on
    assert str(parent.result) == 'failed'
    assert len(calls) == 2


def test_result_not_among_the_retried_results_is_left_alone(executer, retry_answers):
    calls, answers = retry_answers
    answers.append(True)
    section = lone_section(bad, {'retry_cli_data': {'section_results': ['errored']}}, rollup=False)
    executer.execute(section)
    assert section.result.reason == 'Caught an assertion failure while executing section bad'
    assert section.result_rollup is False and len(calls) == 1


def test_every_settled_item_asks_once_without_retry_data(executer, run, retry_answers):
    calls, _ = retry_answers
    run(*script.containers(script.TcB))
    assert [str(c['obj'].uid) for c in calls] == ['b_setup', 'b_t1', 'b_cleanup', 'TcB']
    assert all(c['retry_data'] == {} for c in calls)
    assert all(item.result_rollup is True for item in run.items)


def test_should_retry_errors_reach_the_caller(executer, impl, monkeypatch):
    def broken(**kwargs):
        raise KeyError('retry_data')
    monkeypatch.setattr(impl, 'should_retry', broken)
    with pytest.raises(KeyError):
        executer.execute(lone_section(ok))
    assert executer.stack == []


def test_missing_cleanup_removes_the_cleanup_jump_wherever_it_stands(executer, run, actions):
    from tarnis.ombril import Testcase

    def reorder(section):
        executer.goto = [('next_tc', Testcase), ('cleanup', CleanupSection)]
        executer.goto_tc_cleanup = section.parent

    actions['c_t1'] = reorder
    run(*script.containers(script.TcC))
    assert run.results['c_t2'] == 'skipped'
    assert run.results['TcC'] == 'errored'
    assert run.pending['TcC'] == [('next_tc', Testcase)]
