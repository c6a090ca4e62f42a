"""The pieces around the datafile processor: the dotted lookup, the testbed
loader, and loading a datafile whose references resolve in turn."""
import importlib
import textwrap

import pytest

from tarnis.topology import loader as testbed_loader
from tarnis.utils.utils import chainattrget
from tarnis.utils.yaml import datafile
from tarnis.utils.yaml.exceptions import MarkupError
from tarnis.utils.yaml.files import YAMLFileError

DatafileMarkupProcessor = importlib.import_module('tarnis.ombril.datafile.markup').DatafileMarkupProcessor

TESTBED = '''
testbed:
  name: lab
  site: east
devices:
  edge-1:
    alias: r1
    os: ios
    ip: 10.0.0.1
    peer: "%{devices.r2.ip}"
    connections:
      cli: {ip: 10.0.0.1, port: 22}
  core-1:
    alias: r2
    ip: 10.0.0.2
    peer: "%{devices.r1.peer}"
  plain:
'''


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


@pytest.fixture
def testbed(tmp_path):
    return testbed_loader.load(write(tmp_path, 'tb.yaml', TESTBED))


class Obj(object):
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize('obj, path, expected', [
    ({'a': {'b': 1}}, 'a.b', 1),
    (Obj(a=Obj(b={'c': 'x'})), 'a.b.c', 'x'),
    ({'ports': [10, 20]}, 'ports.1', 20),
    ({'a': 1}, None, {'a': 1}),
    # a mapping is read by its keys only: no method comes out of it
    ({'items': 'key'}, 'items', 'key'),
])
def test_chainattrget_walks_keys_positions_and_attributes(obj, path, expected):
    assert chainattrget(obj, path) == expected


@pytest.mark.parametrize('obj, path, missing', [
    ({'a': {}}, 'a.b', 'b'),
    ({'a': 1}, 'keys', 'keys'),
    (Obj(a=Obj()), 'a.b', 'b'),
    ({'ports': [10]}, 'ports.3', '3'),
    ({'ports': [10]}, 'ports.x', 'x'),
    ('text', 'a', 'a'),
])
def test_chainattrget_step_that_finds_nothing_is_a_key_error(obj, path, missing):
    with pytest.raises(KeyError) as info:
        chainattrget(obj, path)
    assert info.value.args == (missing,)


def test_a_testbed_from_yaml(testbed, tmp_path):
    assert testbed.name == 'lab' and testbed.site == 'east'
    assert list(testbed.devices) == ['edge-1', 'core-1', 'plain']
    r1 = testbed.devices['r1']
    assert r1 is testbed.devices['edge-1'] and 'r1' in testbed.devices
    assert (r1.name, r1.alias, r1.os, r1.connections['cli']['port']) == ('edge-1', 'r1', 'ios', 22)
    assert testbed.devices['plain'].alias == 'plain'
    assert testbed.raw_config['devices']['edge-1']['os'] == 'ios'
    # values are kept as written
    assert r1.peer == '%{devices.r2.ip}'
    assert testbed_loader.load(write(tmp_path, 'nameless.yaml', 'devices: {}')).name == 'nameless'


@pytest.mark.parametrize('text, message', [
    (None, 'cannot read'),
    ('devices: [unclosed\n', 'not valid YAML'),
    ('!!python/object/apply:os.system ["echo PWNED"]\n', 'not valid YAML'),
    ('- a list\n', 'must hold a mapping'),
    ('devices: [r1, r2]\n', 'devices must hold a mapping'),
    ('devices:\n  r1: 5\n', 'devices.r1 must hold a mapping'),
    ('devices:\n  a: {alias: b}\n  b: {}\n', "two devices are named or aliased 'b'"),
    ('testbed: {__init__: 1}\n', "testbed: key '__init__' cannot be an attribute"),
    ('devices:\n  r1: {__class__: str}\n', "devices.r1: key '__class__' cannot be an attribute"),
])
def test_a_bad_testbed_file_is_an_error_naming_it(tmp_path, text, message):
    path = tmp_path / 'bad.yaml'
    if text is not None:
        path.write_text(text)
    with pytest.raises(YAMLFileError) as info:
        testbed_loader.load(str(path))
    assert message in str(info.value) and str(path) in str(info.value)


def test_a_key_whose_attribute_cannot_be_set_is_named(monkeypatch, tmp_path):
    from tarnis.topology import testbed as module

    class Locked(module.Device):
        @property
        def os(self):
            return 'fixed'

    monkeypatch.setattr(testbed_loader, 'Device', Locked)
    path = write(tmp_path, 'tb.yaml', 'devices:\n  r1: {os: ios}\n')
    with pytest.raises(YAMLFileError, match=r"tb\.yaml: devices\.r1: key 'os' cannot be an attribute: "
                                            r"AttributeError: "):
        testbed_loader.load(path)


def load(tmp_path, text, testbed=None):
    return datafile.load(write(tmp_path, 'data.yaml', text), DatafileMarkupProcessor(testbed=testbed))


def test_a_datafile_resolves_testbed_and_own_references(tmp_path, testbed):
    data = load(tmp_path, '''
        parameters:
          os: "%{testbed.devices.r1.os}"
          by_name: "%{testbed.devices.edge-1.ip}"
          port: "%{testbed.devices.r1.connections.cli.port}"
          site: "%{testbed.site}"
          list: ["%{testbed.devices.r2.ip}", {deep: "%{parameters.os}"}]
          mine: "%{parameters.list.0} via %{other.first}"
          number: 5
        other:
          first: "%{parameters.site}"
        ''', testbed)
    assert data['parameters'] == {
        'os': 'ios', 'by_name': '10.0.0.1', 'port': '22', 'site': 'east',
        'list': ['10.0.0.2', {'deep': 'ios'}], 'mine': '10.0.0.2 via east', 'number': 5}


def test_nested_testbed_references_resolve_in_turn(tmp_path, testbed):
    data = load(tmp_path, '''
        parameters:
          one_step: "%{testbed.devices.r1.peer}"
          two_steps: "%{testbed.devices.r2.peer}"
          whole: "%{testbed}"
        ''', testbed)
    params = data['parameters']
    assert params['one_step'] == '10.0.0.2' and params['two_steps'] == '10.0.0.2'
    # the references inside the testbed's description are resolved as well
    assert params['whole'].count("'peer': '10.0.0.2'") == 2 and '%{' not in params['whole']


LOOPS = '''
devices:
  r1:
    self: "x %{devices.r1.self}"
    ring: "%{devices.r2.ring}"
  r2:
    ring: "%{testbed.devices.r1.ring}"
'''


@pytest.mark.parametrize('text, loop', [
    ('a: "%{a}"', '%{a} -> %{a}'),
    ('a: "%{b}"\nb: "x %{c}"\nc: "%{a}"', '%{b} -> %{c} -> %{a} -> %{b}'),
    ('a: "%{testbed.devices.r1.self}"', '%{testbed.devices.r1.self} -> %{testbed.devices.r1.self}'),
    ('a: "%{testbed.devices.r1.ring}"',
     '%{testbed.devices.r1.ring} -> %{testbed.devices.r2.ring} -> %{testbed.devices.r1.ring}'),
    ('a: "%{testbed}"', '%{testbed} -> %{testbed.devices.r1.self} -> %{testbed.devices.r1.self}'),
])
def test_a_reference_that_leads_back_to_itself_is_a_markup_error(tmp_path, text, loop):
    testbed = testbed_loader.load(write(tmp_path, 'loops.yaml', LOOPS))
    with pytest.raises(MarkupError) as info:
        load(tmp_path, text, testbed)
    assert 'The reference leads back to itself: %s\n' % loop in str(info.value)
    assert 'Index: a\n' in str(info.value)


def test_data_deeper_than_the_walk_can_go_is_a_markup_error():
    deep = ['x']
    for _ in range(5000):
        deep = [deep]
    with pytest.raises(MarkupError, match='The data is nested too deeply to resolve'):
        DatafileMarkupProcessor().process({'parameters': {'d': deep}})


def test_unresolvable_references_name_where_they_stand(tmp_path, testbed):
    with pytest.raises(MarkupError) as info:
        load(tmp_path, 'parameters:\n  vlans: [1, "%{testbed.devices.r9.os}"]\n', testbed)
    assert str(info.value) == ('Caught error while processing testbed markups: \n'
                               'Index: parameters.vlans.1\nMarkup: %{testbed.devices.r9.os}\n')
    assert isinstance(info.value.__cause__, KeyError)
    # a nested reference that fails is named as rooted at the testbed
    testbed.devices['r1'].peer = '%{devices.r7.ip}'
    with pytest.raises(MarkupError, match=r'Index: parameters.x\nMarkup: %\{testbed.devices.r7.ip\}'):
        load(tmp_path, 'parameters:\n  x: "%{testbed.devices.r1.peer}"\n', testbed)
    # without a testbed, a testbed reference is the datafile's own, and missing
    with pytest.raises(MarkupError) as info:
        load(tmp_path, 'parameters:\n  x: "%{testbed.devices.r1.os}"\n')
    assert str(info.value).startswith('Caught error while processing markups: \nIndex: parameters.x\n')
    assert info.value.__cause__.args == ('testbed',)


def test_the_handler_is_called_for_every_reference(tmp_path):
    calls = []

    class Counting(DatafileMarkupProcessor):
        def p_reference_markup(self, match, data, index, locations=None):
            calls.append((match.group(0), list(index)))
            return super().p_reference_markup(match, data, index, locations)

    path = write(tmp_path, 'data.yaml', 'a: 1\nb: "%{a}-%{a}"\nc: ["%{b}"]\n')
    assert datafile.load(path, Counting()) == {'a': 1, 'b': '1-1', 'c': ['1-1']}
    # b is resolved in place before c refers to it
    assert calls == [('%{a}', ['b']), ('%{a}', ['b']), ('%{b}', ['c', '0'])]


def test_shared_and_self_nesting_aliases_are_walked_once(tmp_path):
    # a few hundred bytes whose aliases unfold to 4**30 texts
    calls = []

    class Counting(DatafileMarkupProcessor):
        def p_reference_markup(self, match, data, index, locations=None):
            calls.append(list(index))
            assert len(calls) < 100, 'walked a shared node again'
            return super().p_reference_markup(match, data, index, locations)

    lines = ['z: zz', 'a0: &a0 ["%{z}", "lol"]', 'ring: &ring [x, *ring]']
    lines += ['a%d: &a%d [*a%d, *a%d, *a%d, *a%d]' % ((i, i) + (i - 1,) * 4) for i in range(1, 31)]
    data = datafile.load(write(tmp_path, 'laughs.yaml', '\n'.join(lines) + '\n'), Counting())
    assert calls == [['a0', '0']]
    assert data['a0'] == ['zz', 'lol'] and data['a30'][3][0][2] is data['a27']
    assert data['ring'][1] is data['ring'] and data['ring'][0] == 'x'


def test_a_datafile_needs_a_mapping_of_parameters(tmp_path):
    for text, message in [('parameters: [a]\n', 'parameters must hold a mapping'),
                          ('parameters:\n  1: a\n', 'key 1 is not a text')]:
        with pytest.raises(YAMLFileError, match=message):
            load(tmp_path, text)
    assert load(tmp_path, '') == {}
