import importlib
import sys

import pytest

from tarnis import results

signals = importlib.import_module('tarnis.ombril.signals')

CONCRETE = [
    ('OmbrilPassedSignal', results.Passed),
    ('OmbrilErroredSignal', results.Errored),
    ('OmbrilFailedSignal', results.Failed),
    ('OmbrilBlockedSignal', results.Blocked),
    ('OmbrilAbortedSignal', results.Aborted),
    ('OmbrilPassxSignal', results.Passx),
    ('OmbrilSkippedSignal', results.Skipped),
    ('OmbrilStepPassedSignal', results.Passed),
    ('OmbrilStepErroredSignal', results.Errored),
    ('OmbrilStepFailedSignal', results.Failed),
    ('OmbrilStepBlockedSignal', results.Blocked),
    ('OmbrilStepAbortedSignal', results.Aborted),
    ('OmbrilStepPassxSignal', results.Passx),
    ('OmbrilStepSkippedSignal', results.Skipped),
]

ORDER = ['OmbrilInternalSignals', 'ResultSignal'] + [n for n, _ in CONCRETE[:7]] + \
    ['StepSignal'] + [n for n, _ in CONCRETE[7:]] + ['TerminateStepSignal']


def test_module_defines_the_classes_in_order():
    classes = [n for n, v in vars(signals).items() if isinstance(v, type) and not n.startswith('__')]
    assert classes == ORDER
    assert signals.__ombril_infra__ is True
    for name in ORDER:
        cls = getattr(signals, name)
        assert cls.__module__ == 'tarnis.ombril.signals'
        assert cls.__qualname__ == name
        assert type(cls) is type


@pytest.mark.parametrize('name,constant', CONCRETE)
def test_concrete_signal_carries_a_clone(name, constant):
    cls = getattr(signals, name)
    base = signals.StepSignal if 'Step' in name else signals.ResultSignal
    assert issubclass(cls, base) and issubclass(cls, signals.ResultSignal)
    assert cls.result is constant
    assert cls.__doc__ is None
    one, two = cls(), cls()
    assert one.result == constant and one.result is not constant
    assert one.result is not two.result
    assert one.goto is None and one.from_exception == 'None'
    one.result.reason = 'mine'
    assert two.result.reason is None and constant.reason is None


@pytest.mark.parametrize('name', ORDER)
def test_signals_escape_except_exception(name):
    cls = getattr(signals, name)
    args = () if name in ('OmbrilInternalSignals', 'TerminateStepSignal') else ('r',)
    if name in ('ResultSignal', 'StepSignal'):
        return  # abstract, covered below
    with pytest.raises(BaseException) as info:
        try:
            raise cls(*args)
        except Exception:  # a script's catch-all must not stop a signal
            pytest.fail('signal caught by except Exception')
    assert type(info.value) is cls


@pytest.mark.parametrize('call', [
    lambda: signals.ResultSignal('reason'),
    lambda: signals.StepSignal(),
    lambda: type('NoResult', (signals.ResultSignal,), {})(),
])
def test_abstract_signals_raise_bare_not_implemented(call):
    with pytest.raises(NotImplementedError) as info:
        call()
    assert info.value.args == ()


def test_arguments_by_position_and_keyword():
    data = {'k': 1}
    sig = signals.OmbrilFailedSignal('why', ['cleanup'], None, data)
    assert sig.args == ('why', ['cleanup'], None, data)
    assert str(signals.OmbrilFailedSignal('why')) == 'why'
    assert sig.result.reason == 'why' and sig.result.data is data
    assert sig.goto == ['cleanup']
    by_kw = signals.OmbrilFailedSignal(reason='why', goto=['exit'])
    assert str(by_kw) == '' and by_kw.args == ()
    assert by_kw.result.reason == 'why' and by_kw.goto == ['exit']
    with pytest.raises(TypeError, match=r"__init__\(\) got an unexpected keyword argument 'why'"):
        signals.OmbrilFailedSignal(why=1)


def _caught():
    try:
        raise ValueError('bad value')
    except ValueError as e:
        return e


def test_reason_with_caught_exception():
    exc = _caught()
    sig = signals.OmbrilErroredSignal('it broke', from_exception=exc)
    assert sig.from_exception == 'bad value'
    head, _, stack = sig.result.reason.partition('\n\nException:\n')
    assert head == 'it broke'
    assert stack.startswith('Traceback (most recent call last):')
    assert stack.rstrip().endswith('ValueError: bad value')


@pytest.mark.parametrize('reason', [None, ''])
def test_caught_exception_without_reason(reason):
    sig = signals.OmbrilFailedSignal(reason, from_exception=_caught())
    assert sig.result.reason.startswith('\nException:\nTraceback')


def test_text_as_from_exception():
    sig = signals.OmbrilFailedSignal('r', from_exception='earlier error')
    assert sig.from_exception == 'earlier error'
    assert sig.result.reason == 'r\n\nException:\nearlier error'
    empty = signals.OmbrilFailedSignal('r', from_exception='')
    assert empty.from_exception == '' and empty.result.reason == 'r'


def test_formatter_is_read_at_call_time(monkeypatch):
    calls = []

    def fake(**kw):
        calls.append(kw)
        return 'TB'
    monkeypatch.setattr(signals, 'format_filter_exception', fake)
    exc = _caught()
    sig = signals.OmbrilFailedSignal(None, from_exception=exc)
    assert sig.result.reason == '\nException:\nTB'
    assert calls == [{'exc_type': ValueError, 'exc_value': exc, 'tb': exc.__traceback__}]


def test_formatter_errors(monkeypatch):
    def attr_error(**kw):
        raise AttributeError('nope')
    monkeypatch.setattr(signals, 'format_filter_exception', attr_error)
    sig = signals.OmbrilFailedSignal('r', from_exception=_caught())
    assert sig.result.reason == 'r\n\nException:\nbad value'

    def other_error(**kw):
        raise KeyError('boom')
    monkeypatch.setattr(signals, 'format_filter_exception', other_error)
    with pytest.raises(KeyError):
        signals.OmbrilFailedSignal('r', from_exception=_caught())


class FakePdb:
    log = []

    def __init__(self):
        self.stack, self.curindex = ['frame0', 'frame1'], 1
        FakePdb.log.append('new')

    def reset(self):
        self.log.append('reset')

    def setup(self, frame, tb):
        self.log.append(('setup', frame, tb))
        return False

    def print_stack_entry(self, entry):
        self.log.append(('print', entry))

    def onecmd(self, cmd):
        self.log.append(('cmd', cmd))

    def cmdloop(self):
        self.log.append('loop')

    def _cmdloop(self):
        # as pdb's own: the command loop, an interrupt cancelling a command
        self.allow_kbdint = True
        self.cmdloop()
        self.allow_kbdint = False

    def forget(self):
        self.log.append('forget')


@pytest.mark.parametrize('name,acts', [
    ('OmbrilFailedSignal', True), ('OmbrilErroredSignal', True),
    ('OmbrilStepFailedSignal', True), ('OmbrilStepErroredSignal', True),
    ('OmbrilPassedSignal', False), ('OmbrilBlockedSignal', False),
])
def test_post_mortem(monkeypatch, name, acts):
    fake_module = type(sys)('fakepdb')
    fake_module.Pdb = FakePdb
    monkeypatch.setattr(signals, 'pdb', fake_module)
    FakePdb.log = []
    try:
        raise getattr(signals, name)('r')
    except BaseException as sig:
        tb = sys.exc_info()[2]
        assert sig.post_mortem() is None
    if acts:
        assert FakePdb.log == ['new', 'reset', ('setup', None, tb), ('print', 'frame1'),
                               ('cmd', 'up'), 'loop', 'forget']
    else:
        assert FakePdb.log == []


def test_terminate_step_signal_is_plain():
    sig = signals.TerminateStepSignal('x')
    assert not isinstance(sig, signals.ResultSignal)
    assert isinstance(sig, signals.OmbrilInternalSignals)
    assert sig.args == ('x',) and not hasattr(sig, 'result')
