"""Goto jumps raised by a section: where the run goes on, what the items
passed over end with, and the jumps refused."""

import pytest

from tarnis import results
from tarnis.ombril import CommonCleanup, Testcase

from .conftest import CleanupSection, messages
from . import flow_script as script

ORDER = ('common_setup cs_one cs_two TcA a_setup a_t1 a_t2 a_cleanup '
         'TcB b_setup b_t1 b_cleanup common_cleanup cc_one cc_two').split()

TARGETS = {'cleanup': CleanupSection, 'next_tc': Testcase,
           'common_cleanup': CommonCleanup, 'exit': SystemExit}


def expect(ran='', **kinds):
    """uid -> result text for the items named under each result, every
    other item of `ran` (default: all of the script) passed."""
    table = {uid: kind for kind, uids in kinds.items() for uid in uids.split()}
    for uid in (ran.split() or ORDER):
        table.setdefault(uid, 'passed')
    return table


def up_to(last, skip=''):
    """The items of the script up to `last`, without those of `skip`."""
    left = set(skip.split())
    return ' '.join(uid for uid in ORDER[:ORDER.index(last) + 1] if uid not in left)


def fail(*goto, kind='failed'):
    def action(section):
        getattr(section, kind)('bad', goto=list(goto))
    return action


WALKS = [
    # (raised by, goto, items executed, results, exit)
    ('a_t1', ['cleanup'], '', dict(failed='TcA a_t1', blocked='a_t2'), False),
    ('a_t1', ['next_tc'], '', dict(failed='TcA a_t1', blocked='a_t2 a_cleanup'), False),
    ('a_t1', ['common_cleanup'], up_to('cc_two', 'b_setup b_t1 b_cleanup'),
     dict(failed='TcA a_t1', blocked='a_t2 a_cleanup TcB'), False),
    ('a_t1', ['exit'], up_to('a_t2'), dict(failed='a_t1', aborted='TcA a_t2'), True),
    ('a_t1', ['cleanup', 'common_cleanup'], up_to('cc_two', 'b_setup b_t1 b_cleanup'),
     dict(failed='TcA a_t1', blocked='a_t2 TcB'), False),
    ('a_t1', ['cleanup', 'exit'], up_to('TcB'), dict(failed='TcA a_t1', blocked='a_t2', aborted='TcB'), True),
    ('a_t1', ['common_cleanup', 'exit'], up_to('cc_one', 'b_setup b_t1 b_cleanup'),
     dict(failed='TcA a_t1', blocked='a_t2 a_cleanup TcB', aborted='common_cleanup cc_one'), True),
    ('a_t1', ['cleanup', 'cleanup'], up_to('cc_two', 'b_setup b_t1 b_cleanup'),
     dict(failed='TcA a_t1', blocked='a_t2 TcB'), False),
    # from the last section of a testcase: the next item is the testcase after it
    ('a_cleanup', ['exit'], up_to('TcB'), dict(failed='TcA a_cleanup', aborted='TcB'), True),
    ('a_cleanup', ['next_tc'], '', dict(failed='TcA a_cleanup'), False),
    # a pending next_tc after the last testcase ends at the common cleanup
    ('b_t1', ['next_tc'], '', dict(failed='TcB b_t1', blocked='b_cleanup'), False),
    ('cs_one', ['common_cleanup'], up_to('cc_two', 'a_setup a_t1 a_t2 a_cleanup b_setup b_t1 b_cleanup'),
     dict(failed='common_setup cs_one', blocked='cs_two TcA TcB'), False),
    ('cs_one', ['exit'], up_to('cs_two'), dict(failed='cs_one', aborted='common_setup cs_two'), True),
    ('cc_one', ['exit'], '', dict(failed='cc_one', aborted='common_cleanup cc_two'), True),
]


@pytest.mark.parametrize('raiser, goto, ran, kinds, exits', WALKS,
                         ids=['%s-%s' % (w[0], '+'.join(w[1])) for w in WALKS])
def test_goto_walk(executer, run, actions, raiser, goto, ran, kinds, exits):
    actions[raiser] = fail(*goto)
    run(*script.containers())
    assert run.results == expect(ran, **kinds)
    assert run.pending[raiser] == [(name, TARGETS[name]) for name in goto]
    assert (run.exit is not None) == exits
    if exits:
        assert run.exit.args == ()
        assert executer.goto[0] == ('exit', SystemExit)
    else:
        assert executer.goto == [] and executer.goto_tc_cleanup is None


def test_items_passed_over_get_their_own_clone_naming_the_active_jump(run, actions):
    actions['a_t1'] = fail('cleanup', 'common_cleanup')
    run(*script.containers())
    a_t2, tcb = run.item('a_t2').result, run.item('TcB').result
    assert a_t2.reason == 'Skipping/blocking due to goto: cleanup'
    assert tcb.reason == 'Skipping/blocking due to goto: common_cleanup'
    assert a_t2 is not results.Blocked and tcb is not results.Blocked


def test_jump_after_a_passed_signal_skips(executer, run, actions, log):
    actions['a_t1'] = fail('next_tc', kind='passed')
    run(*script.containers())
    assert run.results == expect(skipped='a_t2 a_cleanup')
    assert ('INFO', 'Skipping/blocking due to goto: next_tc') in log
    assert ('INFO', 'Passed reason: bad') in log


@pytest.mark.parametrize('kind', ['passx', 'skipped', 'errored', 'blocked'])
def test_jump_after_any_other_signal_blocks(run, actions, kind):
    actions['a_t1'] = fail('cleanup', kind=kind)
    run(*script.containers(script.TcA))
    assert run.results['a_t2'] == 'blocked'


def test_exit_aborts_with_the_shared_constant(executer, run, actions, log):
    actions['a_t1'] = fail('exit')
    run(*script.containers())
    assert run.item('a_t2').result is results.Aborted
    assert ('WARNING', "Goto 'exit': aborting script run immediately.") in log
    assert messages(log)[-2:] == ['The result of section a_t2 is => ABORTED',
                                  'The result of testcase TcA is => ABORTED']
    # every later item that gets past the filters is aborted too
    with pytest.raises(SystemExit):
        executer.execute(script.common_cleanup())
    assert executer.stack == []


def test_pending_exit_aborts_the_common_cleanup(executer, run):
    executer.goto = [('exit', SystemExit)]
    run(*script.containers(script.common_cleanup))
    assert run.results == {'common_cleanup': 'aborted'}


def test_testcase_without_cleanup_section(executer, run, actions, log):
    actions['c_t1'] = fail('cleanup')
    run(*script.containers(script.TcC, script.TcB))
    reason = 'Testcase TcC does not have a cleanup section, and goto cleanup was called.'
    assert run.results == expect('TcC c_t1 c_t2 TcB b_setup b_t1 b_cleanup',
                                 errored='TcC', failed='c_t1', blocked='c_t2')
    assert run.reason('TcC') == reason
    assert ('ERROR', reason) in log
    assert run.pending['TcC'] == []


@pytest.mark.parametrize('goto, reason', [
    (['nowhere'], "'nowhere' is not a valid goto target."),
    ('cleanup', "'c' is not a valid goto target."),
    (['next_tc', 'bogus', 'cleanup'], "'bogus' is not a valid goto target."),
    (['next_tc', 'cleanup'], "Goto 'next_tc' cannot be used before goto 'cleanup'."),
    (['exit', 'common_cleanup'], "Goto 'exit' cannot be used before goto 'common_cleanup'."),
])
def test_refused_targets(executer, run, actions, log, goto, reason):
    actions['a_t1'] = lambda section: section.failed('bad', goto=goto)
    run(*script.containers(script.TcA, script.TcB))
    assert run.results == expect('TcA a_setup a_t1 a_t2 a_cleanup TcB b_setup b_t1 b_cleanup',
                                 errored='TcA a_t1')
    assert run.reason('a_t1') == reason
    assert ('ERROR', 'Failed reason: bad') in log and ('ERROR', reason) in log
    assert run.pending['a_t1'] == []
    # chosen before the targets were checked, and kept
    assert executer.goto_result is results.Blocked


PLACES = [
    # (raised by, goto, refused)
    ('cs_one', 'cleanup', True),
    ('cs_one', 'next_tc', True),
    ('cc_one', 'cleanup', True),
    ('cc_one', 'next_tc', True),
    ('cc_one', 'common_cleanup', True),
    ('a_cleanup', 'cleanup', True),
    ('cs_one', 'common_cleanup', False),
    ('a_cleanup', 'next_tc', False),
    ('cs_one', 'exit', False),
    ('cc_one', 'exit', False),
    ('a_cleanup', 'exit', False),
]


@pytest.mark.parametrize('raiser, goto, refused', PLACES)
def test_where_a_jump_may_be_raised(executer, run, actions, raiser, goto, refused):
    actions[raiser] = fail(goto)
    run(*script.containers())
    if refused:
        assert str(run.item(raiser).result) == 'errored'
        assert run.reason(raiser) == 'goto %s cannot be called in %s' % (goto, raiser)
        assert run.pending[raiser] == []
    else:
        assert str(run.item(raiser).result) == 'failed'
        assert run.pending[raiser] == [(goto, TARGETS[goto])]


@pytest.mark.parametrize('goto', [None, []])
def test_signal_without_targets_changes_nothing(executer, log, goto):
    from tarnis.ombril.signals import OmbrilFailedSignal
    signal = OmbrilFailedSignal('why', goto=goto)
    executer.goto_tc_cleanup = marker = object()
    assert executer.signal_processor(signal) is signal.result
    assert (executer.goto, executer.goto_result, executer.goto_tc_cleanup) == ([], results.Skipped, marker)
    assert log == [('ERROR', 'Failed reason: why')]


def test_cleanup_jump_remembers_its_testcase_until_reached(run, actions, executer):
    seen = []
    actions['a_t1'] = fail('cleanup')
    actions['a_t2'] = lambda s: seen.append('a_t2 ran')
    actions['a_cleanup'] = lambda s: seen.append(executer.goto_tc_cleanup)
    run(*script.containers(script.TcA))
    # cleared when the cleanup section was admitted
    assert seen == [None]
    assert run.pending['a_t1'] and executer.goto_tc_cleanup is None
