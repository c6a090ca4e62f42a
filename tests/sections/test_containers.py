"""The testcase and common containers: groups, testcase type, fixed uids,
keyword-only construction and the discoverer of the common containers."""

import importlib
import sys

import pytest

from tarnis.ombril.container import TestContainer
from tests.sections import script_fixture as fx

testcase_module = importlib.import_module('tarnis.ombril.testcase')
commons = importlib.import_module('tarnis.ombril.commons')
runtime = importlib.import_module('tarnis.ombril.runtime')
sections = importlib.import_module('tarnis.ombril.sections')

Testcase = testcase_module.Testcase
CommonSetup, CommonCleanup = commons.CommonSetup, commons.CommonCleanup


def test_module_names_in_order():
    assert [n for n in vars(testcase_module) if not n.startswith('__')] == \
        ['logging', 'TestContainer', 'logger', 'Testcase']
    assert testcase_module.logger.name == 'tarnis.ombril.testcase'
    assert [n for n in vars(commons) if not n.startswith('__')] == \
        ['logging', 'runtime', 'TestContainer', 'logger', 'Common', 'CommonSetup', 'CommonCleanup']
    assert commons.runtime is sys.modules['tarnis.ombril.runtime']
    for module in (testcase_module, commons):
        assert module.__ombril_infra__ is True


# -- Testcase

def test_a_testcase_without_groups_gets_a_list_of_its_own():
    class Plain(Testcase):
        pass
    one, two = Plain(), Plain()
    assert one.groups == [] and two.groups == []
    assert one.groups is not two.groups


@pytest.mark.parametrize('groups', [['a', 'b'], ('a',), 'text', None])
def test_class_groups_are_kept_as_the_very_object(groups):
    class Grouped(Testcase):
        pass
    Grouped.groups = groups

    class Below(Grouped):
        pass
    assert Grouped().groups is groups
    assert Below().groups is groups


def test_testcase_type_and_kind():
    class Typed(Testcase):
        testcase_type = 'other'
    item = Typed(uid='t1')
    assert item.testcase_type == 'ombril'
    assert Testcase.__context_type__ == 'Testcase'
    assert str(item) == 'testcase t1'
    assert str(Typed(uid=('a', 'b'))) == "testcase ('a', 'b')"


def test_testcase_arguments_reach_the_container_base_unchanged(script, monkeypatch):
    received = []
    original = TestContainer.__init__

    def spy(self, *args, **kwargs):
        received.append((args, kwargs, hasattr(self, 'groups') and 'groups' in vars(self)))
        original(self, *args, **kwargs)

    monkeypatch.setattr(TestContainer, '__init__', spy)
    item = fx.tc_one(script, uid='renamed', parameters={'p': 1})
    assert received == [((script,), {'uid': 'renamed', 'parameters': {'p': 1}}, False)]
    assert item.parent is script and item.uid == 'renamed'
    assert item.parameters['p'] == 1 and item.parameters['mtu'] == 1500


# -- common containers

@pytest.mark.parametrize('base, uid, text, kind', [
    (CommonSetup, 'common_setup', 'common setup', 'CommonSetup'),
    (CommonCleanup, 'common_cleanup', 'common cleanup', 'CommonCleanup'),
])
def test_fixed_uid_text_and_kind(base, uid, text, kind):
    class Mine(base):
        pass
    item = Mine()
    assert (item.uid, str(item), item.__context_type__, item.__uid__) == (uid, text, kind, uid)
    assert type(item.uid) is str
    assert base.__bases__ == (commons.Common,)
    item.uid = 'renamed'
    assert item.uid == uid and 'uid' not in vars(item)

    class OtherUid(base):
        __uid__ = 'elsewhere'
    assert OtherUid().uid == uid

    with pytest.raises(TypeError, match="multiple values for keyword argument 'uid'"):
        Mine(uid='x')
    with pytest.raises(TypeError, match="multiple values for argument 'uid'"):
        Mine('positional')


def test_common_base_keeps_the_uid_it_is_given():
    assert commons.Common(uid='given').uid == 'given'
    assert commons.Common.__bases__ == (TestContainer,)
    assert '__context_type__' not in vars(commons.Common)


def test_own_discoverer_is_asked_at_every_iteration(monkeypatch):
    calls = []

    def discoverer(container):
        calls.append(container)
        return ['one', 'two']

    item = fx.common_cleanup()
    item.discoverer = discoverer
    assert list(item) == ['one', 'two']
    assert list(item) == ['one', 'two']
    assert calls == [item, item]


def test_without_discoverer_the_runtime_one_is_read_at_each_iteration(monkeypatch):
    item = fx.common_setup()
    assert [str(s.uid) for s in item] == ['connect', 'load_a', 'load_b']
    monkeypatch.setattr(runtime.discoverer, 'common', lambda container: iter([container]))
    assert list(item) == [item]


def test_discoverer_failures():
    item = fx.common_setup()
    item.discoverer = lambda container: None
    with pytest.raises(TypeError):
        iter(item)


def test_the_runtime_discoverer_is_needed_even_with_an_own_one(monkeypatch):
    item = fx.common_setup()
    item.discoverer = lambda container: []
    monkeypatch.delattr(runtime.discoverer, 'common')
    with pytest.raises(AttributeError):
        iter(item)


def test_an_error_reading_the_discoverer_propagates():
    class Broken(CommonSetup):
        @property
        def discoverer(self):
            raise KeyError('broken')
    with pytest.raises(KeyError):
        iter(Broken())


def test_common_containers_run_their_subsections_with_the_fake_executer(script, fake_executer):
    cs = fx.common_setup(parent=script)
    cs()
    assert [(str(s), type(s)) for s in fake_executer.executed] == [
        ('subsection connect', sections.Subsection), ('subsection load_a', sections.Subsection),
        ('subsection load_b', sections.Subsection)]
    assert [uid for uid, _ in fx.CALLS] == ['connect', 'load_a', 'load_b']


@pytest.mark.parametrize('hook', ['__enter__', '__exit__'])
def test_an_entry_hook_put_on_the_item_class_later_is_the_one_run(script, fake_executer, monkeypatch, hook):
    fx.common_setup(parent=script)()
    item_class = importlib.import_module('tarnis.ombril.base').TestItem
    own = getattr(item_class, hook)
    ran = []

    def replaced(self, *args):
        ran.append(str(self))
        return own(self, *args)
    monkeypatch.setattr(item_class, hook, replaced)
    fx.common_setup(parent=script)()
    assert ran == ['subsection connect', 'subsection load_a', 'subsection load_b']
