"""Processors attached the way a script attaches them, on real sections of a
testcase, run by the handler and through the executer."""
import importlib
import logging

import pytest

from tarnis import results
from tarnis.ombril import BaseContextProcessor, Testcase, processors, skipIf, skipUnless
from tarnis.ombril import test as section  # not a test of this file

from .conftest import HANDLER_LOGGER, decorator, handler

ProcessorHandler = handler.ProcessorHandler
calls = []


def check(section):
    calls.append(('check', section.uid))
    return section.uid != 'refused'


def refuse_all():
    return False, 'maintenance window'


def audit(section, steps):
    calls.append(('audit', section.uid))


@processors.context
def bracket(section):
    calls.append(('bracket in', section.uid))
    yield
    calls.append(('bracket out', section.uid))


class HealthCheck(BaseContextProcessor):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, name='Tarnis Health Check', **kwargs)

    def __enter__(self):
        calls.append(('health in', self.parent.uid))

    def __exit__(self, exc_type, exc_value, exc_traceback):
        calls.append(('health out', exc_type))


def swallow(section, exc_type, exc_value, exc_traceback):
    calls.append(('swallow', exc_type.__name__))
    return True


def case_handler(section, exc_type, exc_value, exc_traceback):
    calls.append(('case handler', section.uid))


@processors(exception=[case_handler])
class Case(Testcase):

    @processors(HealthCheck, bracket, pre=[check], post=[audit])
    @section
    def accepted(self):
        calls.append('body')

    @processors.pre(check)
    @section
    def refused(self):
        pass

    @processors.exception(swallow)
    @section
    def raises(self):
        raise ValueError('bad reply')

    @skipIf(True, 'only on hardware')
    @section
    def hardware(self):
        pass

    @skipUnless(0)
    @section
    def zero_is_not_false(self):
        pass


@pytest.fixture
def sections():
    del calls[:]
    return {s.uid: s for s in Case()}


def test_full_section_lifecycle(sections, caplog):
    caplog.set_level(logging.DEBUG, logger=HANDLER_LOGGER)
    s = sections['accepted']
    h = ProcessorHandler(s)
    assert [p.uid for p in h.ctx_processors] == ['PreContextProcessor-1', 'PreContextProcessor-2']
    assert h.start() is None
    s()
    assert h.stop() is None
    assert calls == [('health in', 'accepted'), ('bracket in', 'accepted'), ('check', 'accepted'), 'body',
                     ('bracket out', 'accepted'), ('audit', 'accepted'), ('health out', None)]
    assert [p.uid for p in h.ctx_processors] == ['PostContextProcessor-1', 'PostContextProcessor-2']
    assert caplog.records == []


def test_refused_section_reason(sections):
    result = ProcessorHandler(sections['refused']).start()
    assert result == results.Skipped
    assert result.reason == "PreProcessor-1 'check' - returned False"


def test_section_exception_processors_then_the_containers(sections):
    s = sections['raises']
    h = ProcessorHandler(s)
    assert [p.name for p in h.exc_processors] == ['swallow', 'case_handler']
    h.start()
    with pytest.raises(ValueError) as info:
        s()
    assert h.exception(info.type, info.value, info.tb) is True
    assert calls == [('swallow', 'ValueError'), ('case handler', 'raises')]


@pytest.mark.parametrize('uid, outcome', [
    ('hardware', "PreProcessor-1 'skipIf' - only on hardware"),
    ('zero_is_not_false', None),
])
def test_skip_decorators_on_sections(sections, uid, outcome):
    result = ProcessorHandler(sections[uid]).start()
    assert (result.reason if result else None) == outcome


def test_global_processors_come_first(sections, monkeypatch):
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore())
    module = type('script', (), {'global_processors': {'pre': [refuse_all], 'context': [bracket]}})
    decorator.discover_global_processors(module)
    h = ProcessorHandler(sections['accepted'])
    assert [(p.uid, p.name) for p in h.pre_processors] == [('PreProcessor-1', 'refuse_all'),
                                                           ('PreProcessor-2', 'check')]
    assert [p.uid for p in h.ctx_processors] == ['PreContextProcessor-1', 'PreContextProcessor-2',
                                                 'PreContextProcessor-3']
    result = h.start()
    assert result.reason == "PreProcessor-1 'refuse_all' - maintenance window"


def test_through_the_executer(sections):
    executer = importlib.import_module('tarnis.ombril.executer.implementation').Executer()
    assert executer.execute(sections['refused']) == results.Skipped
    assert executer.execute(sections['raises']) == results.Passed  # suppressed
    assert executer.execute(sections['hardware']).reason == \
        "PreProcessor-1 'skipIf' - only on hardware"
    assert executer.execute(sections['accepted']) == results.Passed
    assert calls[-1] == ('health out', None)
