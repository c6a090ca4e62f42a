"""Executer state and options, the stack of running items, the start and
end lines of every item, and the reason line of a result."""

import logging
import os
import subprocess
import sys
import textwrap

import pytest

from tarnis import results
from tarnis.configuration import configuration
from tarnis.log.utils import banner
import tarnis.ombril as om
from tarnis.ombril import CFG_LOG_BANNERS, Testcase

from .conftest import SetupSection, TestSection, messages
from . import flow_script as script

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_new_executer_holds_the_initial_state(impl):
    ex = impl.Executer()
    assert (ex.uids, ex.groups, ex.pdb, ex.max_failures) == (None, None, False, None)
    assert type(ex.stack) is impl.ExecuterStack and ex.stack == []
    assert ex.goto == []
    assert ex.goto_result is results.Skipped
    assert ex.common_setup_failed is False and ex.setup_failed is False
    assert ex.goto_tc_cleanup is None


def test_options_by_position(impl):
    uids, groups = (lambda *a: True), (lambda *a: True)
    ex = impl.Executer(uids, groups, True, 3)
    assert (ex.uids, ex.groups, ex.pdb, ex.max_failures) == (uids, groups, True, 3)


@pytest.mark.parametrize('kwargs, message', [
    ({'uids': 'tc_one'}, 'uids must be a callable object'),
    ({'groups': 5}, 'groups must be a callable object'),
    # uids is checked first
    ({'uids': 1, 'groups': 5}, 'uids must be a callable object'),
])
def test_filters_must_be_callable(impl, kwargs, message):
    with pytest.raises(TypeError) as info:
        impl.Executer(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize('option', ['uids', 'groups'])
def test_assigning_a_bad_filter_keeps_the_old_one(impl, option):
    ex = impl.Executer()
    keep = lambda *a: True  # noqa: E731
    setattr(ex, option, keep)
    with pytest.raises(TypeError):
        setattr(ex, option, ['x'])
    assert getattr(ex, option) is keep


@pytest.mark.parametrize('value', [0, '', [], None, int, len])
@pytest.mark.parametrize('option', ['uids', 'groups'])
def test_false_values_and_callables_are_stored_unchanged(impl, option, value):
    ex = impl.Executer()
    setattr(ex, option, value)
    assert getattr(ex, option) is value


def test_reset_renews_the_run_state_and_keeps_the_options(impl):
    ex = impl.Executer(max_failures=3)
    ex.max_failures -= 2
    old_stack, old_goto = ex.stack, ex.goto
    ex.goto.append(('next_tc', Testcase))
    ex.goto_result = results.Blocked
    ex.common_setup_failed = True
    ex.setup_failed = lambda: None
    ex.goto_tc_cleanup = object()
    assert ex.reset() is None
    assert ex.stack == [] and ex.stack is not old_stack
    assert ex.goto == [] and ex.goto is not old_goto
    assert ex.goto_result is results.Skipped
    assert (ex.common_setup_failed, ex.setup_failed, ex.goto_tc_cleanup) == (False, False, None)
    assert ex.max_failures == 1


def test_stack_uids_and_types(impl):
    class Tc(Testcase):
        @om.setup
        def prepare(self):
            pass

    tc = Tc()
    section = next(iter(tc))
    other = type('Other', (), {'uid': 'other'})()
    stack = impl.ExecuterStack([tc, section, other])
    assert stack.uids == ['Tc', 'prepare', 'other']
    # an element of none of the kinds adds nothing
    assert stack.types == [Testcase, SetupSection]
    empty = impl.ExecuterStack()
    assert empty.uids == [] and empty.types == []
    assert stack.uids is not stack.uids


def test_the_running_item_is_on_top_of_its_containers(executer, run, actions):
    seen = {}
    actions['a_t1'] = lambda s: seen.update(uids=executer.stack.uids, types=executer.stack.types)
    run(*script.containers(script.TcA))
    assert seen == {'uids': ['TcA', 'a_t1'], 'types': [Testcase, TestSection]}
    assert executer.stack == []


def test_execute_is_the_tracking_wrapper(impl):
    execute = impl.Executer.execute
    assert execute.__name__ == 'execute'
    assert execute.__qualname__ == 'Executer.execute'
    assert execute.__module__ == impl.__name__
    assert execute.__wrapped__.__qualname__ == 'Executer.execute'
    assert callable(impl.Executer.track_execution_stack)


class Item(object):
    """An item of its own making, of none of the section or container
    kinds: a text form and a result."""

    result_rollup = True

    def __init__(self, uid, run=None, result=None):
        self.uid = uid
        self.result = result
        self._run = run

    def __str__(self):
        return 'item %s' % self.uid

    def __call__(self):
        if self._run:
            self._run()


@pytest.fixture
def plain(stages):
    """Plain items, run with a processor handler that does nothing."""
    return Item


def test_start_and_end_lines_of_a_passing_run(run, log):
    run(*script.containers(script.TcB))
    assert log == [
        ('INFO', 'Starting testcase TcB'),
        ('INFO', 'Starting section b_setup'),
        ('INFO', 'The result of section b_setup is => PASSED'),
        ('INFO', 'Starting section b_t1'),
        ('INFO', 'The result of section b_t1 is => PASSED'),
        ('INFO', 'Starting section b_cleanup'),
        ('INFO', 'The result of section b_cleanup is => PASSED'),
        ('INFO', 'The result of testcase TcB is => PASSED'),
    ]


@pytest.mark.parametrize('setting, expected', [
    (None, 'Starting item one'),
    (False, 'Starting item one'),
    (True, banner('Starting item one')),
])
def test_banners_on_start_lines(executer, plain, log, monkeypatch, setting, expected):
    if setting is not None:
        monkeypatch.setitem(configuration, CFG_LOG_BANNERS, setting)
    executer.execute(plain('one'))
    assert messages(log)[0] == expected
    # the end line never carries a banner
    assert messages(log)[-1] == 'The result of item one is => NONE'


def test_banner_setting_is_read_for_every_item(executer, plain, log, monkeypatch):
    executer.execute(plain('one'))
    monkeypatch.setitem(configuration, CFG_LOG_BANNERS, True)
    executer.execute(plain('two'))
    assert messages(log)[0] == 'Starting item one'
    assert messages(log)[2] == banner('Starting item two')


def test_exception_of_the_run_still_ends_and_pops_the_item(executer, plain, log, stages):
    error = RuntimeError('start broke')
    stages.answers['start'] = KeyboardInterrupt()
    item = plain('one')
    with pytest.raises(SystemExit):
        executer.execute(item)
    assert executer.stack == []
    assert messages(log)[-1] == 'The result of item one is => ABORTED'

    # an exception the run does not handle reaches the caller as it is
    stages.answers['start'] = None
    stages.answers['stop'] = error
    with pytest.raises(RuntimeError) as info:
        executer.execute(plain('two'))
    assert info.value is error
    assert executer.stack == []
    assert messages(log)[-1] == 'The result of item two is => NONE'


def test_superfluous_argument(executer, plain, log):
    with pytest.raises(TypeError) as info:
        executer.execute(plain('one'), 'extra')
    assert str(info.value) == 'execute() takes 2 positional arguments but 3 were given'
    assert messages(log) == ['Starting item one', 'The result of item one is => NONE']
    assert executer.stack == []


def test_failing_end_line_still_pops_the_item(executer, plain, stages, log):
    class Broken(Item):
        calls = 0

        def __str__(self):
            # the start line works, the end line does not
            Broken.calls += 1
            if Broken.calls > 1:
                raise ValueError('no text')
            return 'broken'

    with pytest.raises(ValueError):
        executer.execute(Broken('one'))
    assert executer.stack == []


@pytest.fixture
def level(impl):
    """Sets the executer logger's level for the test."""
    before = impl.logger.level
    yield impl.logger.setLevel
    impl.logger.setLevel(before)


def test_lines_are_made_whatever_the_level(impl, executer, plain, stages, monkeypatch, level):
    # with info off nothing is written, yet both lines are made (the item
    # formatted twice) and the banner setting is read for every item
    class Counted(Item):
        formatted = 0

        def __str__(self):
            Counted.formatted += 1
            return 'counted'

    class Cfg(object):
        reads = []

        def get(self, key, default=None):
            self.reads.append(key)
            return default
    monkeypatch.setattr(impl, 'cfg', Cfg())
    level(logging.WARNING)
    written = []
    monkeypatch.setattr(impl.logger, 'handle', written.append)
    executer.execute(Counted('one'))
    assert Counted.formatted == 2
    assert Cfg.reads == [CFG_LOG_BANNERS]
    assert written == []


@pytest.mark.parametrize('logged', [logging.INFO, logging.WARNING])
@pytest.mark.parametrize('fails', ['start', 'end', 'run and end'])
def test_failing_lines_fail_the_same_at_every_level(executer, plain, stages, level, logged, fails):
    class Broken(Item):
        calls = 0

        def __str__(self):
            Broken.calls += 1
            if fails == 'start' or Broken.calls > 1:
                raise ZeroDivisionError()
            return 'broken'

    class InFlight(BaseException):
        pass

    def run():
        # what the executer does not settle: it leaves through the wrapper
        raise InFlight()

    level(logged)
    # the end line's failure replaces what was in flight
    with pytest.raises(ZeroDivisionError) as raised:
        executer.execute(Broken('one', run=run if fails == 'run and end' else None))
    assert isinstance(raised.value.__context__, InFlight) == (fails == 'run and end')
    # the start line's failure skips the run; the end line's comes after it
    assert len(stages.built) == (0 if fails == 'start' else 1)
    assert executer.stack == []


def test_failing_start_line_skips_the_run(executer, plain, stages, log):
    class NoText(Item):
        def __str__(self):
            raise ZeroDivisionError()

    with pytest.raises(ZeroDivisionError):
        executer.execute(NoText('one'))
    assert stages.built == []
    assert executer.stack == []


@pytest.mark.parametrize('where', ['instance', 'class', 'subclass', 'list'])
def test_the_stack_push_and_pop_are_what_the_stack_finds(executer, plain, stages, impl, monkeypatch, where):
    calls = []

    def append(self, item):
        calls.append(('append', str(item.uid)))
        list.append(self, item)

    def pop(self):
        calls.append(('pop',))
        return list.pop(self)

    if where == 'instance':
        executer.stack.append = lambda item: append(executer.stack, item)
        executer.stack.pop = lambda: pop(executer.stack)
    elif where == 'class':
        monkeypatch.setattr(impl.ExecuterStack, 'append', append, raising=False)
        monkeypatch.setattr(impl.ExecuterStack, 'pop', pop, raising=False)
    elif where == 'subclass':
        executer.stack = type('Stack', (impl.ExecuterStack,), {'append': append, 'pop': pop})()
    else:
        executer.stack = []
    executer.execute(plain('one'))
    assert executer.stack == []
    assert calls == ([] if where == 'list' else [('append', 'one'), ('pop',)])


def test_reset_during_a_run_pops_the_stack_that_was_pushed(executer, plain, stages):
    item = plain('one', run=executer.reset)
    old = executer.stack
    executer.execute(item)
    assert old == [] and executer.stack == []


@pytest.mark.parametrize('kind, level', [
    (results.Errored, 'ERROR'), (results.Failed, 'ERROR'), (results.Aborted, 'ERROR'),
    (results.Passed, 'INFO'), (results.Passx, 'INFO'), (results.Skipped, 'INFO'),
    (results.Blocked, 'INFO'),
])
def test_reason_line_level(executer, log, kind, level):
    assert executer.log_result_reason(kind.clone(reason='no route')) is None
    assert log == [(level, '%s reason: no route' % kind.value.capitalize())]


@pytest.mark.parametrize('reason', [None, ''])
def test_no_reason_no_line(executer, log, reason):
    executer.log_result_reason(results.Failed.clone(reason=reason))
    assert log == []


def test_module_loads_without_the_configuration_package():
    # The processor handler, which the executer loads first, needs the
    # configuration; from then on the package gives nothing away.
    code = textwrap.dedent('''
        import sys, types
        import tarnis.configuration as real

        class Gone(types.ModuleType):
            def __getattr__(self, name):
                if name == 'configuration' and \\
                        'tarnis.ombril.processors.handler' not in sys.modules:
                    return real.configuration
                raise AttributeError(name)

        sys.modules['tarnis.configuration'] = Gone('tarnis.configuration')
        import tarnis.ombril
        impl = sys.modules['tarnis.ombril.executer.implementation']
        assert impl.cfg == {}, impl.cfg
        print(impl.cfg.get(impl.CFG_LOG_BANNERS, impl.DEFAULT_LOG_BANNERS))
    ''')
    env = dict(os.environ, PYTHONPATH=ROOT)
    out = subprocess.run(['/usr/bin/python3', '-c', code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == 'False'


def test_replaced_members_are_used(impl, monkeypatch, actions):
    from .conftest import Runner
    calls = []

    class Mine(impl.Executer):
        uids = property(lambda self: lambda *uids: uids[-1] != 'b_setup', lambda self, value: None)

        def bouncer(self, section):
            calls.append('bouncer %s' % section.uid)
            return super().bouncer(section)

        def signal_processor(self, signal):
            calls.append('signal %s' % signal)
            return super().signal_processor(signal)

        def log_result_reason(self, result):
            calls.append('reason %s' % result.reason)

    ex = Mine()
    ex.goner = lambda section: calls.append('goner %s' % section.uid)
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', ex)
    actions['b_t1'] = lambda s: s.failed('broken')
    run = Runner(ex)(*script.containers(script.TcB))
    assert run.results == {'TcB': 'failed', 'b_setup': 'skipped', 'b_t1': 'failed', 'b_cleanup': 'passed'}
    assert calls == ['bouncer TcB', 'goner TcB', 'bouncer b_setup', 'bouncer b_t1', 'goner b_t1',
                     'signal broken', 'reason broken', 'bouncer b_cleanup', 'goner b_cleanup']


def test_module_names(impl):
    import functools
    import itertools
    import logging
    import pdb
    import weakref
    from tarnis.ombril import retry as retry_decorator, signals
    from tarnis.ombril.processors.handler import ProcessorHandler
    assert (impl.sys, impl.pdb, impl.logging, impl.weakref, impl.functools) == (sys, pdb, logging, weakref, functools)
    assert impl.product is itertools.product and impl.results is results
    assert (impl.ResultSignal, impl.TerminateStepSignal) == (signals.ResultSignal, signals.TerminateStepSignal)
    assert impl.ProcessorHandler is ProcessorHandler and impl.retry is retry_decorator
    assert impl.banner is banner and impl.cfg is configuration
    assert impl.__ombril_infra__ is True
    assert impl.logger is logging.getLogger('tarnis.ombril.executer.implementation')
    assert impl.ExecuterStack.__bases__ == (list,) and impl.Executer.__bases__ == (object,)


def test_wrapper_argument_errors_and_keyword_call(executer, plain):
    with pytest.raises(TypeError) as info:
        type(executer).execute(executer)
    assert str(info.value) == "wrapper() missing 1 required positional argument: 'section'"
    with pytest.raises(TypeError) as info:
        executer.execute(plain('one'), extra=1)
    assert str(info.value) == "execute() got an unexpected keyword argument 'extra'"
    item = plain('two')
    assert executer.execute(section=item) is None and executer.stack == []


@pytest.mark.parametrize('on_class', [True, False], ids=['on the class', 'on the object'])
def test_a_configuration_get_replaced_after_first_use_gives_the_banner_setting(executer, plain, log, monkeypatch,
                                                                               on_class):
    executer.execute(plain('one'))
    reads = []

    def get(*args):
        reads.append(args[-2:])
        return True
    if on_class:
        monkeypatch.setattr(type(configuration), 'get', lambda self, key, default=None: get(key, default))
    else:
        # in the object's own dict, and out of it again afterwards (a setattr
        # would be undone by storing the class's method there)
        monkeypatch.setitem(vars(configuration), 'get', get)
    executer.execute(plain('two'))
    monkeypatch.undo()
    executer.execute(plain('three'))
    # the replacement is asked as the configuration's own get was
    assert reads == [(CFG_LOG_BANNERS, om.DEFAULT_LOG_BANNERS)]
    assert messages(log)[0] == 'Starting item one'
    assert messages(log)[2] == banner('Starting item two')
    assert messages(log)[4] == 'Starting item three'


@pytest.mark.parametrize('name', ['bouncer', 'goner', 'uids'])
def test_a_member_replaced_on_the_class_after_a_run_is_used(executer, plain, impl, monkeypatch, name):
    executer.execute(plain('one'))
    calls = []
    if name == 'uids':
        replacement = property(lambda self: calls.append('uids') or None, lambda self, value: None)
    else:
        def replacement(self, section):
            calls.append('%s %s' % (name, section.uid))
            return False
    monkeypatch.setattr(impl.Executer, name, replacement)
    executer.execute(plain('two'))
    assert calls == (['uids'] if name == 'uids' else ['%s two' % name])


def test_run_state_kept_by_a_property_of_a_subclass_is_read_through_it(impl, plain):
    reads = []

    class Mine(impl.Executer):
        common_setup_failed = property(lambda self: reads.append('read') or True, lambda self, value: None)

    item = plain('one')
    Mine().execute(item)
    assert item.result == results.Blocked and reads


def test_run_state_made_a_property_after_a_run_is_read_through_it(impl, plain, monkeypatch):
    class Mine(impl.Executer):
        pass

    executer = Mine()
    executer.execute(plain('one'))
    reads = []
    monkeypatch.setattr(Mine, 'common_setup_failed',
                        property(lambda self: reads.append('read') or True, lambda self, value: None),
                        raising=False)
    item = plain('two')
    executer.execute(item)
    assert item.result == results.Blocked and reads
