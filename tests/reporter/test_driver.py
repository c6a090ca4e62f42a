"""The driver: items run inside report entries that ask the parent's
reporter for the item's reporter, start it, and stop it when the item
ends -- children after their parent started and before it stops, also when
an item ends by an exception, a signal or an interrupt."""

import gc
import sys
import importlib
import weakref

import pytest

from tarnis.ombril import Testcase
from tarnis.ombril.base import TestItem
from tarnis.ombril.reporter import base
from tarnis.ombril.steps import Step

default = importlib.import_module('tarnis.ombril.reporter.default')
bases = importlib.import_module('tarnis.ombril.processors.bases')


def label(item):
    if isinstance(item, bases.BaseProcessor):
        return item.name
    if isinstance(item, Step):
        return str(item)
    return str(item.uid)


class Root(base.BaseRootReporter):
    def __init__(self):
        self.events = []

    def child(self, section):
        return Recorder(section, parent=self)


class Recorder(base.BaseSectionReporter):
    def start(self):
        self.events.append(('start', label(self.section)))

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        self.events.append(('stop', label(self.section)) + ((exc_type.__name__,) if exc_type else ()))

    def child(self, section):
        return Recorder(section, parent=self)

    def processor(self, section):
        return Numbered(section, parent=self)


class Numbered(base.BaseSectionReporter):
    """Takes its calls as the standalone processor reporter does."""

    def start(self, num, processor_type=None):
        self.events.append(('start', label(self.section), num))

    def stop(self):
        self.events.append(('stop', label(self.section)))


def assert_nested(events):
    """Every stop closes the innermost open start; nothing stays open."""
    open_ = []
    for event in events:
        if event[0] == 'start':
            open_.append(event[1])
        else:
            assert open_ and open_[-1] == event[1], (event, open_)
            open_.pop()
    assert open_ == []


def assert_released(script, items):
    """No item keeps a reporter, and no entry stays open."""
    for item in [script] + list(items):
        assert 'reporter' not in vars(item), item
    assert base._open == []


FULL = '''
from tarnis.ombril import (CommonCleanup, CommonSetup, Testcase, cleanup, loop, processors,
                           retry, setup, subsection, test)

def ready(section):
    pass

def after(section):
    pass

@processors.context
def around(section):
    yield

class Setup(CommonSetup):
    @subsection
    def connect(self, steps):
        with steps.start('outer') as outer:
            with outer.start('inner'):
                pass

@processors(pre=[ready])
class first(Testcase):
    @setup
    def prepare(self):
        pass

    @processors(around, post=[after])
    @test.loop(value=[1, 2])
    def looped(self, value):
        pass

    @test
    def raises(self):
        raise ValueError('boom')

    @test
    def signals(self, steps):
        with steps.start('ends the section', continue_=False) as step:
            step.failed('stop here')

    @cleanup
    def restore(self):
        pass

@loop(uids=['vlan_10', 'vlan_20'])
class per_vlan(Testcase):
    @test
    def up(self):
        pass

attempts = []

@retry(retries=1, retry_wait=0)
class flaky_case(Testcase):
    @test
    def once(self):
        attempts.append(1)
        if len(attempts) == 1:
            self.failed('first attempt')

class tidy(Testcase):
    @retry(retries=1, retry_wait=0)
    @test
    def flaky(self):
        if len(attempts) == 2:
            attempts.append(1)
            self.failed('first attempt')

class Cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
'''


def test_every_item_is_reported_in_run_order(run_script, config):
    config('ombril.processors.report', True)
    root = Root()
    script, items, early = run_script(FULL, root)
    assert not early
    assert root.events == [
        ('start', script.uid),
        ('start', 'common_setup'),
        ('start', 'connect'),
        ('start', 'Step 1: outer'), ('start', 'Step 1: inner'),
        ('stop', 'Step 1: inner'), ('stop', 'Step 1: outer'),
        ('stop', 'connect'),
        ('stop', 'common_setup'),
        ('start', 'first'),
        ('start', 'ready', 1), ('stop', 'ready'),
        ('start', 'prepare'), ('stop', 'prepare'),
        ('start', 'looped[value=1]'),
        ('start', 'around', 1), ('stop', 'around'),
        ('start', 'around', 1), ('stop', 'around'),
        ('start', 'after', 1), ('stop', 'after'),
        ('stop', 'looped[value=1]'),
        ('start', 'looped[value=2]'),
        ('start', 'around', 1), ('stop', 'around'),
        ('start', 'around', 1), ('stop', 'around'),
        ('start', 'after', 1), ('stop', 'after'),
        ('stop', 'looped[value=2]'),
        ('start', 'raises'), ('stop', 'raises'),
        ('start', 'signals'),
        ('start', 'Step 1: ends the section'),
        ('stop', 'Step 1: ends the section', 'OmbrilStepFailedSignal'),
        ('stop', 'signals'),
        ('start', 'restore'), ('stop', 'restore'),
        ('stop', 'first'),
        ('start', 'vlan_10'), ('start', 'up'), ('stop', 'up'), ('stop', 'vlan_10'),
        ('start', 'vlan_20'), ('start', 'up'), ('stop', 'up'), ('stop', 'vlan_20'),
        ('start', 'flaky_case'), ('start', 'once'), ('stop', 'once'), ('stop', 'flaky_case'),
        ('start', 'flaky_case [Retry 1]'), ('start', 'once'), ('stop', 'once'),
        ('stop', 'flaky_case [Retry 1]'),
        ('start', 'tidy'),
        ('start', 'flaky'), ('stop', 'flaky'),
        ('start', 'flaky [Retry 1]'), ('stop', 'flaky [Retry 1]'),
        ('stop', 'tidy'),
        ('start', 'common_cleanup'), ('start', 'disconnect'), ('stop', 'disconnect'),
        ('stop', 'common_cleanup'),
        ('stop', script.uid),
    ]
    assert_released(script, items)


def test_without_a_reporter_nothing_is_reported(run_script):
    script, items, early = run_script(FULL, None)
    assert [str(i.result) for i in items][:2] == ['passed', 'errored']
    assert_released(script, items)


INTERRUPTED = '''
from tarnis.ombril import Testcase, CommonCleanup, processors, test, subsection

def interrupt(section):
    raise KeyboardInterrupt()

class first(Testcase):
    @test
    def fine(self, steps):
        with steps.start('a step'):
            pass

    @test
    def cut(self, steps):
        with steps.start('interrupted step'):
            %s

class second(Testcase):
    @test
    def never(self):
        pass

class Cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        pass
'''


def test_an_interrupt_stops_every_open_reporter_innermost_first(run_script):
    root = Root()
    script, items, early = run_script(INTERRUPTED % 'raise KeyboardInterrupt()', root)
    assert early and str(items[0].result) == 'aborted'
    assert root.events[-6:] == [
        ('start', 'cut'), ('start', 'Step 1: interrupted step'),
        ('stop', 'Step 1: interrupted step', 'KeyboardInterrupt'),
        ('stop', 'cut', 'SystemExit'),
        ('stop', 'first', 'SystemExit'),
        ('stop', script.uid, 'SystemExit')]
    assert_nested(root.events)
    assert_released(script, items)


def test_a_processor_cut_short_is_stopped_before_its_section(run_script, config):
    # an interrupt in a processor leaves its report stop uncalled: the
    # section's entry closes it
    config('ombril.processors.report', True)
    root = Root()
    body = INTERRUPTED.replace('    @test\n    def cut', '    @processors.pre(interrupt)\n    @test\n    def cut')
    script, items, early = run_script(body % 'pass', root)
    assert early
    assert root.events[-6:] == [
        ('start', 'cut'), ('start', 'interrupt', 1), ('stop', 'interrupt'),
        ('stop', 'cut', 'SystemExit'), ('stop', 'first', 'SystemExit'),
        ('stop', script.uid, 'SystemExit')]
    assert_nested(root.events)
    assert_released(script, items)


def test_the_exit_goto_closes_the_entries(run_script):
    root = Root()
    script, items, early = run_script('''
        from tarnis.ombril import Testcase, test

        class first(Testcase):
            @test
            def stop(self):
                self.passed('enough', goto=['exit'])

        class second(Testcase):
            @test
            def never(self):
                pass
    ''', root)
    assert early
    assert root.events[-3:] == [('start', 'second'), ('stop', 'second', 'SystemExit'),
                                ('stop', script.uid, 'SystemExit')]
    assert_nested(root.events)
    assert_released(script, items)


class Choosy(Recorder):
    """Gives no reporter for sections named 'quiet'."""

    def child(self, section):
        if str(getattr(section, 'uid', '')) == 'quiet':
            return None
        return Choosy(section, parent=self)


class Failing(Recorder):
    def child(self, section):
        return Failing(section, parent=self)

    def start(self):
        if label(self.section) == 'bad_start':
            raise RuntimeError('cannot start')
        super().start()

    def stop(self, *exc):
        if label(self.section) == 'bad_stop':
            raise RuntimeError('cannot stop')
        super().stop(*exc)


STEPPED = '''
from tarnis.ombril import Testcase, test

class tc(Testcase):
    @test
    def %s(self, steps):
        with steps.start('inside'):
            pass

    @test
    def %s(self, steps):
        with steps.start('inside'):
            pass
'''


def test_an_item_without_reporter_runs_unreported_with_its_steps(run_script):
    root = Root()
    root.child = lambda section: Choosy(section, parent=root)
    script, items, _ = run_script(STEPPED % ('quiet', 'loud'), root)
    assert root.events == [
        ('start', script.uid), ('start', 'tc'),
        ('start', 'loud'), ('start', 'Step 1: inside'), ('stop', 'Step 1: inside'), ('stop', 'loud'),
        ('stop', 'tc'), ('stop', script.uid)]
    assert str(items[0].result) == 'passed'


def test_a_failing_reporter_is_logged_and_the_run_goes_on(run_script, monkeypatch):
    logged = []

    class Logger(object):
        def exception(self, message, item):
            logged.append(message % item)
    monkeypatch.setattr(base, 'logger', Logger())
    root = Root()
    root.child = lambda section: Failing(section, parent=root)
    script, items, _ = run_script(STEPPED % ('bad_start', 'bad_stop'), root)
    assert logged == ['Could not start reporting section bad_start',
                      'Could not stop reporting section bad_stop']
    # the item whose reporter could not start runs unreported, children too
    assert root.events == [
        ('start', script.uid), ('start', 'tc'),
        ('start', 'bad_stop'), ('start', 'Step 1: inside'), ('stop', 'Step 1: inside'),
        ('stop', 'tc'), ('stop', script.uid)]
    assert items[0].section_results == {'passed': 2}
    assert_released(script, items)


def test_the_run_leaves_no_item_and_reporter_cycle(run_script, config):
    config('ombril.processors.report', True)
    root = default.StandaloneReporter()
    # freed by their references alone: no cycle is left to the collector
    gc.collect()
    gc.disable()
    try:
        script, items, _ = run_script(FULL, root)
        refs = [weakref.ref(script)] + [weakref.ref(i) for i in items]
        assert_released(script, items)
        del script, items
        assert [r() for r in refs] == [None] * len(refs)
    finally:
        gc.enable()
    # and the records outlive them
    assert [r['name'] for r in root.section_details][:2] == ['common_setup', 'first']


def test_processor_items_reach_the_hooks_through_their_report_calls(config):
    """start_report and stop_report, called by the processor handler."""
    config('ombril.processors.report', True)

    class Section(TestItem):
        pass
    root = Root()
    section = Section(uid='sec')
    section.reporter = Recorder(section, parent=root)

    class Check(bases.BaseContextProcessor):
        pass
    processor = Check(index=4, section=section)
    processor.start_report()
    assert isinstance(processor.reporter, Numbered)
    processor.stop_report()
    assert root.events == [('start', 'Check', 4), ('stop', 'Check')]
    assert 'reporter' not in vars(processor)


def test_a_retried_testcase_is_in_the_tree_at_each_attempt_and_counted_once(run_script):
    root = default.StandaloneReporter()
    run_script('''
        from tarnis.ombril import Testcase, retry, test

        attempts = []

        @retry(retries=2, retry_wait=0)
        class flaky(Testcase):
            @test
            def once(self):
                attempts.append(1)
                if len(attempts) < 3:
                    self.failed('not yet')
    ''', root)
    assert [(r['name'], str(r['result'])) for r in root.section_details] == [
        ('flaky', 'failed'), ('flaky [Retry 1]', 'failed'), ('flaky [Retry 2]', 'passx')]
    assert root.summary.total == 1 and root.summary['passx'] == 1


def test_a_class_based_context_processor_is_named_by_its_kind(run_script, config):
    config('ombril.processors.report', True)
    root = default.StandaloneReporter()
    run_script('''
        from tarnis.ombril import BaseContextProcessor, Testcase, processors, test

        class Timer(BaseContextProcessor):
            def __enter__(self):
                pass

            def __exit__(self, *exc):
                pass

        class tc(Testcase):
            @processors(Timer)
            @test
            def one(self):
                pass
    ''', root)
    [section] = root.section_details[0]['sections']
    assert [(r['name'], str(r['result'])) for r in section['sections']] == [
        ('PreContextProcessor-1 Timer', 'passed'), ('PostContextProcessor-1 Timer', 'passed')]


def test_a_summary_that_fails_leaves_the_exit_status(tmp_path, monkeypatch, caplog):
    run = importlib.import_module('tarnis.ombril.run')

    class Broken(default.StandaloneReporter):
        def log_summary(self):
            raise RuntimeError('cannot show')
    monkeypatch.setattr(run, 'make_reporter', lambda args: Broken())
    path = tmp_path / 'summary_fails.py'
    path.write_text('from tarnis.ombril import Testcase, test\n\n'
                    'class tc(Testcase):\n    @test\n    def one(self):\n        self.failed("no")\n')
    try:
        assert run.main([str(path)]) == 1
    finally:
        sys.modules.pop('summary_fails', None)
    assert 'Could not log the summary of the run' in caplog.text and 'cannot show' in caplog.text


def test_an_entry_takes_the_reporter_from_the_items_own_dict_also_after_its_class_changed():
    # the entry drops `item.__dict__['reporter']`: a data descriptor the
    # class is given later stands in front of it for reads and writes
    class Item(TestItem):
        pass

    class Elsewhere(object):
        def __get__(self, obj, cls=None):
            return self if obj is None else obj.__dict__.get('kept')

        def __set__(self, obj, value):
            obj.__dict__['kept'] = value

        def __delete__(self, obj):
            del obj.__dict__['kept']

    class Parent(TestItem):
        pass

    root = Root()
    parent = Parent(uid='parent')
    parent.reporter = Recorder(parent, parent=root)
    with Item(parent=parent, uid='first'):
        pass
    Item.reporter = Elsewhere()
    with Item(parent=parent, uid='second') as second:
        pass
    assert root.events == [('start', 'first'), ('stop', 'first'), ('start', 'second')]
    assert isinstance(second.kept, Recorder) and base._open == []


def _seen(calls, name):
    """A member that notes how it was called."""
    def member(*args):
        calls.append((name,) + args)
    return member


def _class_member(cls_name, name, params):
    def setup(monkeypatch, parent, item, calls):
        seen = _seen(calls, name)
        # the same parameters as the member it replaces, so the driver
        # calls it as it calls that one
        namespace = {'seen': seen}
        exec('def %s(%s):\n    seen(%s)' % (name, params, params.replace('=None', '')), namespace)
        monkeypatch.setattr(getattr(default, cls_name), name, namespace[name])
    return setup


def _instance_member(whose, name):
    def setup(monkeypatch, parent, item, calls):
        target = parent.reporter if whose == 'parent' else item.reporter
        monkeypatch.setattr(target, name, _seen(calls, name), raising=False)
    return setup


def _lookup_of_class(monkeypatch, parent, item, calls):
    def __getattribute__(self, name):
        if name in ('start', 'stop', 'child', 'processor'):
            calls.append(('read', name))
        return object.__getattribute__(self, name)
    monkeypatch.setattr(default.SASectionReporter, '__getattribute__', __getattribute__)


@pytest.mark.parametrize('replace,observed', [
    (_class_member('SASectionReporter', 'start', 'self'), [('start', 'third')]),
    (_class_member('SASectionReporter', 'stop', 'self, exc_type=None, exc_value=None, traceback=None'),
     [('stop', 'second', None, None, None), ('stop', 'third', None, None, None)]),
    (_class_member('SATestcaseReporter', 'child', 'self, section'), [('child', 'above', 'third')]),
    (_instance_member('parent', 'child'), [('child', 'third')]),
    (_instance_member('item', 'stop'), [('stop', None, None, None)]),
    (_lookup_of_class, [('read', 'stop'), ('read', 'start'), ('read', 'stop')]),
], ids=['class start', 'class stop', 'class child', 'instance child', 'instance stop', 'class lookup'])
def test_standalone_members_replaced_after_first_use_are_the_ones_called(monkeypatch, replace, observed):
    # the standalone reporters' own members are run without a method call
    # while they are their own: one replaced later, on the class or on an
    # instance, is called from then on as the driver calls any reporter
    monkeypatch.setattr(base, '_calls', {})

    class Item(TestItem):
        pass

    parent = Testcase(uid='tc')
    parent.reporter = default.SATestcaseReporter(parent, parent=default.StandaloneReporter().child('script'))
    parent.reporter.start()
    calls = []
    labels = {id(parent.reporter): 'above'}
    for uid in ('first', 'second', 'third'):
        with Item(parent=parent, uid=uid) as item:
            labels[id(item)] = uid
            if 'reporter' in vars(item):
                labels[id(item.reporter)] = uid
            if uid == 'second':
                replace(monkeypatch, parent, item, calls)
    assert [tuple(labels.get(id(v), v) for v in c) for c in calls] == observed
    monkeypatch.undo()
    with Item(parent=parent, uid='fourth'):
        pass
    # the first item's record, and the fourth's once the members are the
    # class's own again
    records = [r['name'] for r in parent.reporter.section_details]
    assert records[0] == 'first' and records[-1] == 'fourth'
