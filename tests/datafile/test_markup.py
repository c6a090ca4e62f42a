"""DatafileMarkupProcessor: testbed references answered from the testbed,
everything else left to the topology loader's processor."""
import importlib
import inspect
import re

import pytest

from tarnis.utils.yaml.exceptions import MarkupError

M = importlib.import_module('tarnis.ombril.datafile.markup')
# the base, under a name pytest does not take for a test class
Base = importlib.import_module('tarnis.topology.loader.markup').TestbedMarkupProcessor
DatafileMarkupProcessor = M.DatafileMarkupProcessor


class Obj(object):
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def make_testbed(raw_config=None, **devices):
    if raw_config is None:
        raw_config = {'devices': {'R1': {'os': 'from-raw'}}}
    return Obj(raw_config=raw_config, devices=devices)


R1 = Obj(os='ios', port=22, links={'a': 1}, peer='%{devices.R2.ip}')
R2 = Obj(ip='10.0.0.2')


def handle(processor, data, index=('parameters', 'x'), **kw):
    match = processor.match_reference_markup(data)
    return processor.p_reference_markup(match, data, list(index), **kw)


class BaseCalls(object):
    """Stands in for the base class in the module's namespace and records
    how its handler is called."""
    calls = []

    def p_reference_markup(self, *args, **kwargs):
        BaseCalls.calls.append((self, args, kwargs))
        return 'from base'


@pytest.fixture
def base(monkeypatch):
    BaseCalls.calls = []
    monkeypatch.setattr(M, 'TestbedMarkupProcessor', BaseCalls)
    return BaseCalls.calls


def test_module_and_class():
    assert M.__doc__ == 'Markup processing for clean YAML files.'
    assert not hasattr(M, '__ombril_infra__')
    assert M.TestbedMarkupProcessor is Base
    assert M.utils is importlib.import_module('tarnis.utils.utils')
    assert M.MarkupError is MarkupError
    cls = DatafileMarkupProcessor
    assert cls.__bases__ == (Base,)
    assert (cls.__module__, cls.__qualname__) == ('tarnis.ombril.datafile.markup', 'DatafileMarkupProcessor')
    assert [n for n in vars(cls) if not n.startswith('__') or n == '__init__'] == ['__init__', 'p_reference_markup']
    assert str(inspect.signature(cls.__init__)) == '(self, *args, testbed=None, **argv)'
    assert str(inspect.signature(cls.p_reference_markup)) == '(self, match, data, index, locations=None)'
    assert cls.match_reference_markup is Base.match_reference_markup


def test_constructor_hands_the_rest_to_the_base_first():
    seen = []

    class Recorder(Base):
        def __init__(self, *args, **kwargs):
            seen.append((args, kwargs, hasattr(self, 'testbed')))

    class Probe(DatafileMarkupProcessor, Recorder):
        pass

    testbed = make_testbed()
    probe = Probe(1, 2, testbed=testbed, a=3, b=4)
    assert seen == [((1, 2), {'a': 3, 'b': 4}, False)]
    assert probe.testbed is testbed
    assert DatafileMarkupProcessor().testbed is None

    class Failing(Base):
        def __init__(self):
            raise RuntimeError('base broke')

    class Broken(DatafileMarkupProcessor, Failing):
        pass

    with pytest.raises(RuntimeError, match='base broke'):
        Broken(testbed=testbed)
    # the base takes no further argument: its error is the caller's
    with pytest.raises(TypeError):
        DatafileMarkupProcessor('extra', testbed=testbed)


@pytest.mark.parametrize('data, expected', [
    ('%{testbed.devices.R1.os}', 'ios'),
    ('os %{testbed.devices.R1.os}, again %{testbed.devices.R1.os}.', 'os ios, again ios.'),
    ('port %{testbed.devices.R1.port}', 'port 22'),
    ('%{testbed.devices.R1.links}', "{'a': 1}"),
    # looked up from the testbed object, not from its raw configuration
    ('%{testbed.name}', 'lab'),
])
def test_testbed_references_are_resolved_from_the_testbed(data, expected):
    testbed = make_testbed(R1=R1)
    testbed.name = 'lab'
    processor = DatafileMarkupProcessor(testbed=testbed)
    assert handle(processor, data) == expected


def test_only_the_matched_markup_is_replaced():
    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=R1, R2=R2))
    data = '%{testbed.devices.R1.os} %{testbed.devices.R2.ip} %{other.x}'
    assert handle(processor, data) == 'ios %{testbed.devices.R2.ip} %{other.x}'


def test_the_lookup_is_the_modules_chainattrget(monkeypatch):
    calls = []

    def chainattrget(obj, path):
        calls.append((obj, path))
        return 'value'

    monkeypatch.setattr(M, 'utils', Obj(chainattrget=chainattrget))
    testbed = make_testbed()
    processor = DatafileMarkupProcessor(testbed=testbed)
    assert handle(processor, '<%{testbed}>') == '<value>'
    assert handle(processor, '%{testbed.devices.R1.os}') == 'value'
    # a path that only begins with the letters "testbed" is looked up whole
    assert handle(processor, '%{testbeds.a}') == 'value'
    assert calls == [(testbed.raw_config, None), (testbed, 'devices.R1.os'), (testbed, 'testbeds.a')]


def test_the_bare_reference_gives_the_raw_configuration():
    raw = {'devices': {'R1': {'os': 'ios'}}}
    processor = DatafileMarkupProcessor(testbed=make_testbed(raw))
    assert handle(processor, 'all: %{testbed}') == 'all: %s' % raw


@pytest.mark.parametrize('testbed', [
    None,
    Obj(devices={'R1': R1}),                       # no raw_config
    make_testbed(raw_config={}, R1=R1),
    Obj(raw_config=None, devices={'R1': R1}),
    type('Empty', (), {'__bool__': lambda self: False, 'raw_config': {'a': 1}})(),
], ids=['none', 'no-raw-config', 'empty-raw-config', 'none-raw-config', 'false-testbed'])
def test_without_a_usable_testbed_references_go_to_the_base(base, testbed):
    processor = DatafileMarkupProcessor(testbed=testbed)
    for data in ('%{testbed.devices.R1.os}', '%{testbed}'):
        match = processor.match_reference_markup(data)
        assert processor.p_reference_markup(match, data, ['p'], 'where') == 'from base'
        assert base[-1] == (processor, (), {'match': match, 'data': data, 'index': ['p'],
                                            'locations': 'where'})


def test_other_references_go_to_the_base_testbed_or_not(base):
    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=R1))
    data = '%{config.a} and %{Testbed.x}'
    match = processor.match_reference_markup(data)
    assert processor.p_reference_markup(data=data, match=match, index=['a']) == 'from base'
    assert base == [(processor, (), {'match': match, 'data': data, 'index': ['a'], 'locations': None})]


def test_a_false_match_gives_none_and_calls_nothing(base):
    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=R1))
    assert processor.p_reference_markup(None, '%{testbed}', ['a']) is None
    assert processor.p_reference_markup(match=False, data='x', index=[], locations={}) is None
    assert base == []


def test_the_base_handler_resolves_against_the_data_it_is_given():
    processor = DatafileMarkupProcessor()
    assert handle(processor, 'vlan %{a.b}', locations={'a': {'b': 10}}) == 'vlan 10'


def test_a_failed_lookup_is_a_markup_error_caused_by_the_key_error():
    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=R1))
    with pytest.raises(MarkupError) as info:
        handle(processor, 'x %{testbed.devices.R9.os} y', index=('parameters', 'x'))
    error = info.value
    assert str(error) == ('Caught error while processing testbed markups: \n'
                          'Index: parameters.x\nMarkup: %{testbed.devices.R9.os}\n')
    assert isinstance(error.__cause__, KeyError) and error.__cause__.args == ('R9',)
    assert error.__suppress_context__
    # the processor stays usable
    assert handle(processor, '%{testbed.devices.R1.os}') == 'ios'


def test_other_errors_of_the_lookup_pass_unchanged():
    class Broken(object):
        @property
        def os(self):
            raise RuntimeError('device unreachable')

    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=Broken()))
    with pytest.raises(RuntimeError, match='device unreachable'):
        handle(processor, '%{testbed.devices.R1.os}')


@pytest.mark.parametrize('value, expected', [
    # a nested reference is relative to the testbed: rooted there in its place
    ('%{devices.R2.ip}', '%{testbed.devices.R2.ip}'),
    # every one of them, whatever their paths
    ('%{devices.R2.ip} / %{devices.R3.ip} / %{devices.R2.ip}',
     '%{testbed.devices.R2.ip} / %{testbed.devices.R3.ip} / %{testbed.devices.R2.ip}'),
    # text outside the markups is never changed, even when it reads like a path
    ('devices.R2.ip is %{devices.R2.ip}', 'devices.R2.ip is %{testbed.devices.R2.ip}'),
    # references already rooted at the testbed stay as they are
    ('%{testbed.devices.R2.ip} %{testbed} %{devices.R2.ip}',
     '%{testbed.devices.R2.ip} %{testbed} %{testbed.devices.R2.ip}'),
    # only "testbed." roots a path: testbeds.a is relative like any other
    ('%{testbeds.a}', '%{testbed.testbeds.a}'),
    ('no markup here', 'no markup here'),
])
def test_nested_references_are_rooted_at_the_testbed(value, expected):
    processor = DatafileMarkupProcessor(testbed=make_testbed(R1=Obj(peer=value)))
    assert handle(processor, 'peer: %{testbed.devices.R1.peer}!') == 'peer: %s!' % expected


def test_nested_references_are_found_by_the_processors_own_search():
    class Angle(DatafileMarkupProcessor):
        def match_reference_markup(self, text):
            return re.search(r'(<<)([\w.]+)>>', text)

    processor = Angle(testbed=make_testbed(R1=Obj(peer='<<devices.R2.ip>> %{devices.R2.ip}')))
    assert handle(processor, '<<testbed.devices.R1.peer>>') == '<<testbed.devices.R2.ip>> %{devices.R2.ip}'
