"""TestFunction: uid and description rules, parameters merged into the
caller's mapping, the weak section and steps proxies, calling, source,
defining_class, equality and hashing."""

import collections
import gc
import importlib
import weakref

import pytest

from tarnis import results
from tarnis.ombril.base import Source, TestItem

function_module = importlib.import_module('tarnis.ombril.function')
sections = importlib.import_module('tarnis.ombril.sections')
TestFunction = function_module.TestFunction


def plain(x=None):
    """Documented."""
    return x


def test_module_and_class_shape():
    assert function_module.__ombril_infra__ is True
    assert TestFunction.__bases__ == (TestItem,)
    assert type(TestFunction) is type(TestItem)
    assert TestFunction.__module__ == 'tarnis.ombril.function'
    members = [n for n in vars(TestFunction) if n in
               ('__init__', 'source', 'defining_class', '__eq__', '__call__', '__hash__')]
    assert members == ['__init__', 'source', 'defining_class', '__eq__', '__call__', '__hash__']


def make(uid_attr=None):
    def f():
        pass
    if uid_attr is not None:
        f.uid = uid_attr
    return f


@pytest.mark.parametrize('given, attr, expected', [
    ((), None, 'f'),
    (('',), None, 'f'),
    ((None,), None, 'f'),
    (('mine',), None, 'mine'),
    (('mine',), 'from_attr', 'mine'),
    ((), 'from_attr', 'from_attr'),
    ((None,), 'from_attr', 'from_attr'),
])
def test_uid_rules(given, attr, expected):
    item = TestFunction(make(attr), *given)
    assert item.uid == expected
    assert item.uid.full == expected


def test_a_function_without_name_needs_a_uid():
    class Callable(object):
        def __call__(self):
            pass
    anonymous = Callable()
    anonymous.uid = 'ignored'  # its name is read before its uid
    with pytest.raises(AttributeError):
        TestFunction(anonymous)
    assert TestFunction(anonymous, 'given').uid == 'given'


class _OwnDict(dict):
    pass


def _bound(f):
    class Holder(object):
        pass
    Holder.m = f
    return Holder().m


def _with_dict_subclass(f):
    f.__dict__ = _OwnDict(f.__dict__)
    return f


@pytest.mark.parametrize('wrap', [lambda f: f, _bound, _with_dict_subclass],
                         ids=['function', 'bound method', 'dict subclass'])
def test_a_functions_own_attributes_are_read_however_it_is_held(wrap):
    def f():
        """Doc."""
    assert (TestFunction(wrap(f)).uid, TestFunction(wrap(f)).description) == ('f', 'Doc.')
    f.uid, f.description, f.parameters = 'u', 'd', {'p': 1}
    item = TestFunction(wrap(f))
    assert (item.uid, item.description, item.parameters['p']) == ('u', 'd', 1)


def test_a_callables_name_and_doc_are_read_before_its_own_attributes():
    reads = []

    class Callable(object):
        __name__ = 'name'
        uid = 'own uid'
        description = 'own description'

        def __call__(self):
            pass

        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

    item = TestFunction(Callable())
    assert (item.uid, item.description) == ('own uid', 'own description')
    assert [n for n in reads if n in ('uid', '__name__', 'description', '__doc__')] == [
        '__name__', 'uid', '__doc__', 'description']


@pytest.mark.parametrize('description, doc, expected', [
    ('from attribute', 'doc', 'from attribute'),
    (None, 'doc', 'doc'),
    (None, None, None),
])
def test_description_rules(description, doc, expected):
    f = make()
    f.__doc__ = doc
    if description is not None:
        f.description = description
    assert TestFunction(f).description == expected


def test_function_parameters_win_and_the_callers_mapping_is_changed_in_place():
    f = make()
    f.parameters = {'a': 1}
    callers = {'a': 0, 'b': 2}
    item = TestFunction(f, parameters=callers)
    assert callers == {'a': 1, 'b': 2}
    assert item.parameters.local.data is callers
    assert dict(item.parameters.local) == {'a': 1, 'b': 2}


def test_without_callers_parameters_the_item_gets_a_copy_of_the_functions():
    def f(a):
        return a
    f.parameters = {'a': 1}
    item = TestFunction(f)
    assert item.parameters.local.data is not f.parameters
    assert item(a=5) == 5
    assert f.parameters == {'a': 1}


class Recording(collections.UserDict):
    """A mapping that is not a dict, recording what its update is given."""

    def __init__(self, data):
        super().__init__()
        self.data.update(data)
        self.updates = []

    def update(self, *args, **kwargs):
        self.updates.append(args)
        super().update(*args, **kwargs)


@pytest.mark.parametrize('callers, own, expected', [
    (Recording({'a': 0, 'b': 2}), {'a': 1}, {'a': 1, 'b': 2}),
    (Recording({'b': 2}), None, {'b': 2}),
    ({'a': 0, 'b': 2}, Recording({'a': 1}), {'a': 1, 'b': 2}),
])
def test_mappings_other_than_dicts_merge_through_update(callers, own, expected):
    f = make()
    if own is not None:
        f.parameters = own
    item = TestFunction(f, parameters=callers)
    assert item.parameters.local.data is callers and dict(callers) == expected
    if isinstance(callers, Recording):
        # a function without parameters still has an empty mapping merged
        assert callers.updates == [(own if own is not None else {},)]


@pytest.mark.parametrize('args, kwargs, uid', [
    ((), {'function': plain}, 'plain'),
    ((plain,), {'uid': 'by keyword', 'name': 'n'}, 'by keyword'),
    ((), {'uid': 'by keyword', 'function': plain}, 'by keyword'),
])
def test_function_and_uid_given_by_keyword(args, kwargs, uid):
    item = TestFunction(*args, **kwargs)
    assert item.uid == uid and item.function is plain and item(x=3) == 3
    assert list(item.parameters.internal.maps[0]) == ['section', 'steps']
    assert 'uid' not in item.parameters and 'function' not in item.parameters


def test_keyword_names_made_at_run_time_are_the_same_keywords():
    # names built at run time are equal to the usual ones, not the same objects
    parameters, description = ''.join(['param', 'eters']), ''.join(['descr', 'iption'])
    callers = {'b': 2}
    item = TestFunction(plain, **{parameters: callers})
    assert item.parameters.local.data is callers
    with pytest.raises(TypeError, match="multiple values for keyword argument 'description'"):
        TestFunction(plain, **{description: 'twice'})


@pytest.mark.parametrize('args, kwargs, message', [
    ((plain, 'u'), {'uid': 'v'}, "__init__() got multiple values for argument 'uid'"),
    ((plain,), {'self': 1}, "__init__() got multiple values for argument 'self'"),
    ((plain,), {'function': plain}, "__init__() got multiple values for argument 'function'"),
])
def test_arguments_given_twice(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        TestFunction(*args, **kwargs)
    assert str(caught.value) == message


def test_an_internal_chain_of_another_class_gets_its_own_update(monkeypatch):
    class Chain(collections.ChainMap):
        updates = []

        def update(self, *args, **kwargs):
            Chain.updates.append(list(kwargs))
            super().update(*args, **kwargs)

    monkeypatch.setattr(importlib.import_module('tarnis.ombril.parameters'), 'ChainMap', Chain)
    item = TestFunction(plain)
    assert type(item.parameters.internal) is Chain
    assert Chain.updates == [['section', 'steps']]
    assert item.parameters.internal['section'].uid == 'plain'


def test_keywords_of_a_call_stay_for_later_calls():
    item = TestFunction(plain)
    assert item(x=1) == 1
    assert item() == 1
    assert item.parameters.local['x'] == 1


def test_the_method_receives_the_section_and_steps_proxies():
    seen = {}

    def method(section, steps):
        seen.update(section=section, steps=steps)

    item = TestFunction(method)
    item()
    assert isinstance(seen['section'], weakref.ProxyTypes)
    assert isinstance(seen['steps'], weakref.ProxyTypes)
    assert seen['section'].uid == 'method'
    assert seen['steps'].steps is item.steps.steps
    assert list(item.parameters.internal.maps[0]) == ['section', 'steps']


def test_the_proxies_do_not_keep_the_item_or_its_steps_alive():
    item = TestFunction(plain)
    section, steps = item.parameters.internal['section'], item.parameters.internal['steps']
    witness = weakref.ref(item)
    steps_witness = weakref.ref(item.steps)
    del item
    # no reference cycle: gone at once, without the collector
    assert witness() is None and steps_witness() is None
    with pytest.raises(ReferenceError):
        section.uid
    with pytest.raises(ReferenceError):
        steps.steps
    gc.collect()


def test_extra_positional_arguments_reach_the_base_constructor_first(monkeypatch):
    received = {}
    original = TestItem.__init__

    def spy(self, *args, **kwargs):
        received.update(args=args, kwargs=kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(TestItem, '__init__', spy)
    TestFunction(plain, 'u', 'third', name='n')
    assert received['args'] == ('third',)
    assert list(received['kwargs']) == ['uid', 'description', 'name', 'parameters']
    assert received['kwargs']['uid'] == 'u'


@pytest.mark.parametrize('keywords, order', [
    # as a container builds a section, and a loop iteration's
    ({}, ['uid', 'description', 'parent', 'parameters']),
    ({'uid': 'u', 'parameters': True}, ['uid', 'description', 'parameters', 'parent']),
    # the same keywords in another order
    ({'parameters': True, 'uid': 'u'}, ['uid', 'description', 'parameters', 'parent']),
])
def test_the_base_constructor_gets_the_callers_keywords_in_order(monkeypatch, keywords, order):
    received = []
    original = TestItem.__init__

    def spy(self, **kwargs):
        received.append(kwargs)
        original(self, **kwargs)

    monkeypatch.setattr(TestItem, '__init__', spy)
    f = make()
    f.parameters = {'a': 1}
    parent, mapping = TestItem(uid='p'), {'b': 2}
    if keywords.get('parameters'):
        keywords['parameters'] = mapping
    keywords['parent'] = parent
    section = TestFunction(f, **keywords)
    kwargs = received[-1]
    assert list(kwargs) == order and kwargs['parent'] is parent
    if 'uid' in keywords:
        assert kwargs['parameters'] is mapping and mapping == {'a': 1, 'b': 2}
    assert section.parameters['a'] == 1 and section.uid == keywords.get('uid', f.__name__)


def test_constructor_errors():
    with pytest.raises(TypeError, match="multiple values for keyword argument 'description'"):
        TestFunction(plain, description='twice')
    with pytest.raises(TypeError):
        TestFunction()
    with pytest.raises(TypeError):
        TestFunction(plain, function=plain)

    # the function's mapping is merged before the base runs
    f = make()
    f.parameters = {'a': 1}
    callers = {}
    with pytest.raises(TypeError):
        TestFunction(f, parameters=callers, description='twice')
    assert callers == {'a': 1}

    # a parameters value that cannot be updated fails before the base runs
    with pytest.raises(AttributeError):
        TestFunction(plain, parameters=())


def test_source_is_the_functions_own_record():
    f = make()
    f.source = Source(f)
    item = TestFunction(f)
    assert item.source is f.source
    assert item.source.name == __file__ and item.source.location == f.__code__.co_firstlineno
    with pytest.raises(AttributeError):
        TestFunction(plain).source


class Base(object):
    @classmethod
    def shared(cls):
        pass

    def method(self):
        pass


class Derived(Base):
    pass


def test_defining_class():
    assert TestFunction(plain).defining_class is None
    assert TestFunction(Derived.shared).defining_class is Base
    # an instance has no method resolution order of its own
    with pytest.raises(AttributeError):
        TestFunction(Derived().method).defining_class


class Holder(object):
    def method(self):
        pass


def test_equality_and_hash():
    holder = Holder()
    one = sections.TestSection(holder.method)
    two = sections.TestSection(holder.method)
    assert one == two and hash(one) == hash(two)
    assert {one, two} == {one}
    assert hash(one) == TestItem.__hash__(one)
    assert one != sections.SetupSection(holder.method)
    assert one != sections.TestSection(Holder().method)
    assert one != sections.TestSection(holder.method, 'other')
    assert (one == object()) is False

    class Sub(sections.TestSection):
        pass
    assert one != Sub(holder.method)


def test_a_false_function_comparison_is_returned_as_it_is():
    class Odd(object):
        __name__ = 'odd'

        def __call__(self):
            pass

        def __eq__(self, other):
            return 0

        __hash__ = object.__hash__

    one, two = TestFunction(Odd()), TestFunction(Odd())
    assert one.__eq__(two) == 0 and one.__eq__(two) is not False


def test_a_replaced_steps_class_or_constructor_makes_the_steps(monkeypatch):
    steps_module = importlib.import_module('tarnis.ombril.steps')
    calls = []
    original = steps_module.Steps.__init__

    def spy(self, parent=None):
        calls.append(parent)
        original(self, parent=parent)

    monkeypatch.setattr(steps_module.Steps, '__init__', spy)
    section = TestFunction(plain)
    assert calls[-1] is section and section.steps.parent.uid == 'plain'

    class Mine(steps_module.Steps):
        pass
    monkeypatch.setattr(function_module, 'Steps', Mine)
    assert type(TestFunction(plain).steps) is Mine and len(calls) == 2


@pytest.mark.parametrize('shape', ['own parent', 'two in a ring', 'chain past the limit'])
def test_a_result_rolled_through_a_parent_cycle_or_endless_chain_is_a_recursion_error(shape):
    # the roll-up runs in C++ from item to parent: it must end as Python's
    # own recursion would, not overflow the C stack
    items = [TestFunction(make(), uid='s%d' % i) for i in range(2 if shape != 'chain past the limit' else 5000)]
    if shape == 'own parent':
        items[0].parent = items[0]
    elif shape == 'two in a ring':
        items[0].parent, items[1].parent = items[1], items[0]
    else:
        for child, parent in zip(items, items[1:]):
            child.parent = parent
    with pytest.raises(RecursionError):
        items[0].result = results.Failed.clone(reason='through the chain')
    # the interpreter is as usable as before, and a short chain rolls up
    child, parent = TestFunction(make(), uid='child'), TestFunction(make(), uid='parent')
    child.parent = parent
    child.result = results.Failed
    assert str(parent.result) == 'failed'


class _Seen(dict):
    """An instance dict put in place by hand, recording its own item writes."""

    def __setitem__(self, key, value):
        self.setdefault('_items_set', []).append(key)
        dict.__setitem__(self, key, value)


def _recording_setattr():
    class Sub(TestFunction):
        def __setattr__(self, name, value):
            Sub.seen.append(name)
            object.__setattr__(self, name, value)
    return Sub, lambda item: Sub.seen


def _recording_getattribute():
    class Sub(TestFunction):
        def __getattribute__(self, name):
            Sub.seen.append(name)
            return object.__getattribute__(self, name)
    return Sub, lambda item: [n for n in Sub.seen if n in ('parameters', 'steps')]


def _property_description():
    class Sub(TestFunction):
        description = property(lambda self: self.__dict__['d'],
                               lambda self, value: (Sub.seen.append(value), self.__dict__.update(d=value)))
    return Sub, lambda item: (Sub.seen, item.description)


def _patched_after_use():
    class Sub(TestFunction):
        pass
    Sub(plain)  # its class checked once as a plain one
    Sub.function = property(lambda self: self.__dict__['f'],
                            lambda self, value: (Sub.seen.append('function'), self.__dict__.update(f=value)))
    return Sub, lambda item: (Sub.seen, item.function is plain)


def _replaced_dict():
    class Sub(TestFunction):
        def __init__(self, *args, **kwargs):
            self.__dict__ = _Seen()
            super().__init__(*args, **kwargs)
    return Sub, lambda item: (type(item.__dict__).__name__, item.__dict__['_items_set'],
                              item.function is plain, item.uid)


@pytest.mark.parametrize('make, expected', [
    (_recording_setattr, ['parent', 'uid', 'parameters', 'description', 'function', 'steps']),
    (_recording_getattribute, ['parameters', 'steps']),
    (_property_description, (['Documented.'], 'Documented.')),
    (_patched_after_use, (['function'], True)),
    # the uid and the first result go in as item.__dict__[...] = ... does,
    # the other attributes as an assignment stores them
    (_replaced_dict, ('_Seen', ['uid', 'result'], True, 'plain')),
], ids=['__setattr__', '__getattribute__', 'property', 'patched class', 'replaced __dict__'])
def test_a_class_that_stands_in_front_of_its_attributes_is_asked(make, expected):
    cls, observed = make()
    cls.seen = []
    item = cls(plain)
    assert observed(item) == expected
    assert item.uid == 'plain' and item.parameters.internal['section'].uid == 'plain'
    assert item.steps.steps == []
