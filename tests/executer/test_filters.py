"""The identifier and group filters: what they are called with, and what
an item turned away, or a filter that raises, ends with."""

import pytest

from tarnis.ombril import Testcase

from .conftest import messages
from . import flow_script as script


class Filter(object):
    """A filter that records its calls and answers from a table (uids or
    groups -> answer; else `default`).  An exception as the answer is
    raised."""

    def __init__(self, default=True, **answers):
        self.calls = []
        self.default = default
        self.answers = answers

    def __call__(self, *args):
        self.calls.append(args)
        answer = self.answers.get(args[-1] if args else '', self.default)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def __str__(self):
        return '<uid filter>'


def grouped(groups):
    return type('TcB', (script.TcB,), {'groups': groups})()


def test_no_filters(executer, run, log):
    run(*script.containers(script.TcB))
    assert set(run.results.values()) == {'passed'}
    assert executer.bouncer(run.item('TcB')) is False
    assert messages(log, 'WARNING') == messages(log, 'ERROR') == []


def test_uid_filter_sees_the_uids_of_the_running_items(executer, run):
    executer.uids = uids = Filter()
    run(*script.containers(script.common_setup, script.TcB))
    assert uids.calls == [('common_setup',), ('common_setup', 'cs_one'), ('common_setup', 'cs_two'),
                          ('TcB',), ('TcB', 'b_setup'), ('TcB', 'b_t1'), ('TcB', 'b_cleanup')]


def test_uid_filter_turns_a_section_away(executer, run, log):
    executer.uids = Filter(b_t1=None)
    run(*script.containers(script.TcB))
    assert run.results == {'TcB': 'passed', 'b_setup': 'passed', 'b_t1': 'skipped', 'b_cleanup': 'passed'}
    reason = "Section 'b_t1' does not match up to: <uid filter>"
    assert run.reason('b_t1') == reason
    assert ('WARNING', reason + '\nSkipping section...') in log


def test_testcase_turned_away_runs_none_of_its_sections(executer, run):
    executer.uids = Filter(TcB=False)
    run(*script.containers(script.TcB, script.TcA))
    assert run.results['TcB'] == 'skipped'
    assert not any(uid.startswith('b_') for uid in run.results)
    assert run.results['a_t1'] == 'passed'


@pytest.mark.parametrize('answer, turned_away', [
    (None, True), (0, True), ('', True), ([], True), (False, True),
    (1, False), ('yes', False), ([0], False),
])
def test_only_the_truth_of_the_answer_counts(executer, answer, turned_away, stages):
    executer.uids = Filter(default=answer)
    section = next(iter(script.TcB()))
    executer.stack.append(section)
    assert executer.bouncer(section) is turned_away


def test_uid_filter_that_raises(executer, run, log):
    executer.uids = Filter(b_t1=ValueError('bad pattern'))
    executer.groups = groups = Filter()
    run(*script.containers(script.TcB))
    item = run.item('b_t1')
    assert str(item.result) == 'errored'
    reason = 'Caught error while checking section uids'
    assert item.result.reason == reason
    assert 'ValueError: bad pattern' in item.result.data['traceback']
    assert ('ERROR', reason + ':\n' + item.result.data['traceback']) in log
    # the group filter was asked for the testcase only, never for b_t1
    assert groups.calls == [()]
    assert run.results['b_cleanup'] == 'passed'


def test_group_filter_decides_testcases_only(executer, run, log):
    executer.groups = groups = Filter(default=False, sanity=True)
    tcs = [grouped(['regression', 'sanity']), script.common_cleanup()]
    run(*tcs)
    # a common container has no groups: the filter is not asked
    assert groups.calls == [('regression', 'sanity')]
    assert set(run.results.values()) == {'passed'}


def test_group_mismatch(executer, run, log):
    executer.groups = Filter(default=False)
    run(grouped(['regression']))
    reason = "Testcase 'TcB' is not executed due to group mismatch."
    assert run.results == {'TcB': 'skipped'}
    assert run.reason('TcB') == reason
    assert ('WARNING', reason) in log


def test_testcase_without_groups_calls_the_group_filter_with_nothing(executer, run):
    executer.groups = groups = Filter()
    run(*script.containers(script.TcB))
    assert isinstance(run.item('TcB'), Testcase) and groups.calls == [()]


def test_groups_none_errors_the_testcase(executer, run, log):
    executer.groups = Filter()
    run(grouped(None))
    reason = 'Caught error while checking testcase groups'
    assert run.results == {'TcB': 'errored'}
    assert run.reason('TcB') == reason
    assert 'TypeError' in run.item('TcB').result.data['traceback']
    assert messages(log, 'ERROR')[0].startswith(reason + ':\n')


def test_unreadable_groups_count_as_none(executer, run):
    executer.groups = groups = Filter(default=False)

    class Tc(script.TcB):
        # none while the testcase is built, an error once it is
        @property
        def groups(self):
            if self.__dict__.get('built'):
                raise RuntimeError('no groups today')
            raise AttributeError('groups')

        @groups.setter
        def groups(self, value):
            self.__dict__['built'] = True

    run(Tc())
    assert groups.calls == [] and run.results['Tc'] == 'passed'


def test_a_signal_from_a_filter_is_not_caught(executer, stages):
    class Stop(BaseException):
        pass

    executer.uids = Filter(default=Stop())
    section = next(iter(script.TcB()))
    before = section.result
    with pytest.raises(Stop):
        executer.execute(section)
    assert section.result is before
    assert executer.stack == []
