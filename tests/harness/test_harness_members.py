"""Members of the harness's classes and modules that are C++ of a core
module which imports them at load: taken from the core module's harness
namespace at their first use, and behaving from the start as the member
itself."""

import sys
import types

import pytest

from tarnis.ombril.utils import HarnessMember, harness_names


@pytest.fixture
def core(monkeypatch):
    """A stand-in core module `core_stand_in`, whose harness namespace offers
    a function, a property and a data descriptor; `loads` counts the
    lookups of the namespace."""
    loads = []

    class Module(types.ModuleType):
        @property
        def __ombril_harness__(self):
            loads.append(1)
            return self.names

    def twice(self, x):
        return 2 * x

    module = Module('core_stand_in')
    module.names = types.SimpleNamespace(
        twice=twice, size=property(lambda self: len(self.items)),
        greet=lambda who: 'hello %s' % who, bye=lambda: 'bye')
    module.loads = loads
    monkeypatch.setitem(sys.modules, 'core_stand_in', module)
    return module


def owner():
    class Owner(object):
        twice = HarnessMember('core_stand_in', 'twice')
        size = HarnessMember('core_stand_in', 'size')

        def __init__(self):
            self.items = [1, 2]
    return Owner


def test_a_member_is_put_in_its_class_when_first_read(core):
    Owner = owner()
    assert isinstance(vars(Owner)['twice'], HarnessMember)
    item = Owner()
    assert item.twice(4) == 8
    assert vars(Owner)['twice'] is core.names.twice
    item.twice(1)
    assert len(core.loads) == 1


def test_a_subclass_binds_the_member_of_its_base(core):
    Owner = owner()

    class Derived(Owner):
        pass
    assert Derived().size == 2
    assert vars(Owner)['size'] is core.names.size and 'size' not in vars(Derived)
    # read through the class, a member comes as the class would give it
    assert owner().twice is core.names.twice


@pytest.mark.parametrize('action', [
    lambda item: setattr(item, 'size', 3),
    lambda item: delattr(item, 'size'),
])
def test_assigning_or_deleting_first_acts_as_the_member_would(core, action):
    # a read-only property refuses both, before and after it is bound
    for _ in range(2):
        item = owner()()
        with pytest.raises(AttributeError):
            action(item)


def test_assigning_a_method_first_shadows_it_on_the_instance(core):
    Owner = owner()
    item = Owner()
    item.twice = 'mine'
    assert item.twice == 'mine' and Owner().twice(2) == 4


def test_module_names_are_bound_together_when_one_is_asked_for(core):
    namespace = {'__name__': 'harness_module'}
    getter = harness_names(namespace, 'core_stand_in', ('greet', 'bye'))
    assert getter('greet')('you') == 'hello you'
    assert namespace['bye']() == 'bye' and len(core.loads) == 1
    with pytest.raises(AttributeError, match="module 'harness_module' has no attribute 'other'"):
        getter('other')
