import gc
import weakref

import pytest

from tarnis import results
from tarnis.ombril.signals import ResultSignal

from .conftest import bases

BaseProcessor = bases.BaseProcessor
BaseContextProcessor = bases.BaseContextProcessor
psignals = __import__('tarnis.ombril.processors.signals', fromlist=['x'])


class Check(BaseContextProcessor):
    def __enter__(self):
        return 'entered'

    def __exit__(self, exc_type, exc_value, exc_traceback):
        self.exited = (exc_type, exc_value, exc_traceback)
        return 'exited'


def test_module_top_level():
    assert bases.__ombril_infra__ is True
    assert BaseProcessor.__bases__ == (bases.TestItem,)
    assert type(BaseContextProcessor) is bases.TestableMeta
    assert BaseProcessor.__context_type__ == 'Processor'
    assert BaseContextProcessor.__context_type__ == 'PreContextProcessor'
    assert BaseProcessor.__doc__ == 'BaseProcessor'
    assert 'context' in BaseContextProcessor.__doc__
    assert '__call__' not in vars(BaseProcessor)


def test_context_processor_in_its_two_roles(section):
    p = Check(index=2, section=section)
    assert (p.name, p.uid, p._pre_call, p.returned) == ('Check', 'PreContextProcessor-2', True, None)
    assert p.section is section and p.parent is section and p.index == 2

    assert p('a', 'b', k='v') == 'entered'
    assert p.parameters['k'] == 'v'

    p.result = results.Failed.clone()
    assert p.post_context() is p
    assert (p.uid, p.result, p._pre_call) == ('PostContextProcessor-2', None, False)
    assert p.__context_type__ == 'PostContextProcessor' and Check.__context_type__ == 'PreContextProcessor'
    assert p(None, None, None, ignored=1) == 'exited'
    assert p.exited == (None, None, None)
    p.post_context()  # again: the same state
    assert p.uid == 'PostContextProcessor-2'


@pytest.mark.parametrize('name, expected', [(None, 'Check'), ('', 'Check'), ('mine', 'mine')])
def test_context_processor_name(section, name, expected):
    assert Check(1, section, name=name).name == expected


def test_base_exit_needs_three_arguments(section):
    p = BaseContextProcessor(1, section).post_context()
    assert p(None, None, None) is None
    with pytest.raises(TypeError):
        p(None, None)


@pytest.mark.parametrize('call', [
    lambda s: BaseProcessor(1, section=s),
    lambda s: BaseProcessor(index=1),
    lambda s: BaseProcessor(section=s),
    lambda s: BaseProcessor(index=1, section=s, uid='x'),
    lambda s: BaseProcessor(index=1, section=s, parent=s),
])
def test_base_initialiser_argument_errors(section, call):
    with pytest.raises(TypeError):
        call(section)


def test_repeated_keyword_is_worded_as_a_call(section):
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'uid'"):
        BaseProcessor(index=1, section=section, uid='x')


@pytest.mark.parametrize('index, uid', [(3, 'Processor-3'), (3.9, 'Processor-3'), (True, 'Processor-1')])
def test_uid_from_kind_and_index(section, index, uid):
    assert BaseProcessor(index=index, section=section).uid == uid


def test_text_index_is_a_type_error(section):
    with pytest.raises(TypeError):
        BaseProcessor(index='3', section=section)


def test_subclass_kind_names_the_uid(section):
    class Audit(BaseProcessor):
        __context_type__ = 'AuditProcessor'
    assert Audit(index=4, section=section).uid == 'AuditProcessor-4'


@pytest.mark.parametrize('configured, attrs, expected', [
    (None, {}, False),
    (True, {}, True),
    (True, {'__report__': False}, False),
    (True, {'__report__': None, 'report': True}, None),
    (False, {'report': True}, True),
    (False, {'report': 0, '__report__': 'yes'}, 'yes'),
])
def test_report_switch(section, config, configured, attrs, expected):
    if configured is not None:
        config('ombril.processors.report', configured)
    cls = type('P', (BaseProcessor,), attrs)
    p = cls(index=1, section=section)
    assert p.report == expected
    if expected:
        assert not hasattr(p.steps, 'report') or p.steps.report is not False
    else:
        assert p.steps.report is False


def test_infrastructure_parameters_are_weak_and_the_processors_own(section):
    section.parameters.internal.update(steps='the section steps')
    p = BaseProcessor(index=1, section=section)
    internal = p.parameters.internal
    assert isinstance(internal['steps'], weakref.ProxyTypes)
    assert internal['steps'].steps is p.steps.steps
    assert isinstance(internal['section'], weakref.ProxyTypes) and internal['section'].uid == section.uid
    assert isinstance(internal['processor'], weakref.ProxyTypes) and internal['processor'].uid == 'Processor-1'
    assert section.parameters.internal['steps'] == 'the section steps'

    ref = weakref.ref(p)
    del p, internal
    gc.collect()
    assert ref() is None


SIGNALS = [('aborted', 'ProcessorAbortedSignal', results.Aborted),
           ('blocked', 'ProcessorBlockedSignal', results.Blocked),
           ('errored', 'ProcessorErroredSignal', results.Errored),
           ('failed', 'ProcessorFailedSignal', results.Failed),
           ('passed', 'ProcessorPassedSignal', results.Passed),
           ('passx', 'ProcessorPassxSignal', results.Passx),
           ('skipped', 'ProcessorSkippedSignal', results.Skipped)]


@pytest.mark.parametrize('method, signal, result', SIGNALS)
def test_result_methods_raise_processor_signals(section, method, signal, result):
    cls = getattr(psignals, signal)
    with pytest.raises(cls) as info:
        getattr(BaseContextProcessor, method)('why')
    assert info.value.result == result and info.value.result.reason == 'why'
    assert isinstance(info.value, psignals.ProcessorResultSignal) and isinstance(info.value, ResultSignal)
    assert info.value.from_exception == 'None'

    with pytest.raises(cls) as info:
        getattr(Check(1, section), method)(data={'k': 1})
    assert info.value.result.reason is None and info.value.result.data == {'k': 1}


def test_result_methods_are_static_and_keyword_only_past_the_reason():
    assert isinstance(vars(BaseProcessor)['failed'], staticmethod)
    with pytest.raises(TypeError):
        BaseProcessor.failed('why', {'k': 1})
    with pytest.raises(psignals.ProcessorFailedSignal) as info:
        BaseProcessor.failed(reason='why', from_exception=ValueError('inner'))
    assert 'ValueError: inner' in info.value.result.reason


def test_signals_are_not_exceptions():
    with pytest.raises(NotImplementedError):
        psignals.ProcessorResultSignal('x')
    with pytest.raises(psignals.ProcessorSkippedSignal):
        try:
            BaseProcessor.skipped()
        except Exception:  # noqa: a script's broad except must not catch it
            pytest.fail('caught by except Exception')


def test_report_hooks_use_the_item_base_not_the_role_hooks(section, monkeypatch):
    seen = []
    monkeypatch.setattr(bases.TestItem, '__enter__', lambda self: seen.append('enter') or 'dropped')
    monkeypatch.setattr(bases.TestItem, '__exit__', lambda self, *a: seen.append(a) or True)
    p = Check(1, section)
    assert p.start_report() is None
    assert p.stop_report() is None
    assert p.stop_report(ValueError, 'v', 'tb') is None
    assert seen == ['enter', (None, None, None), (ValueError, 'v', 'tb')]
    assert not hasattr(p, 'exited')


def test_processor_result_does_not_roll_into_the_section(section):
    p = BaseProcessor(index=1, section=section)
    p.result = results.Failed.clone()
    assert section.result is results.Passed


def test_a_new_processor_item_has_no_result_yet(section):
    # reporters tell a processor that never gave a result from one that passed
    item = BaseProcessor(index=1, section=section)
    assert item.result is None and item.returned is None
    assert section.result is results.Passed
