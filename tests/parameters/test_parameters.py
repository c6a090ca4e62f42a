"""Parameter maps (ParameterDict, ParameterMap) and callable parameters."""
import collections
import gc
import importlib
import logging
import types

import pytest

from tarnis.ombril.signals import OmbrilFailedSignal

P = importlib.import_module('tarnis.ombril.parameters')
ParameterDict = P.ParameterDict
ParameterMap = P.ParameterMap
Parameter = P.Parameter


def test_module_top_level():
    names = [n for n in vars(P) if not n.startswith('__')]
    defined = ['parametrize', 'parametrized', 'discover_parameters', 'Parameter', 'ParameterDict', 'ParameterMap']
    assert [n for n in names if n in defined] == defined
    assert P.__ombril_infra__ is True
    assert P.logger.name == 'tarnis.ombril.parameters'
    assert ParameterDict.__bases__ == (collections.UserDict,)
    assert ParameterMap.__bases__ == (collections.ChainMap,)
    assert Parameter.__bases__ == (object,)
    for cls in (ParameterDict, ParameterMap, Parameter):
        assert cls.__module__ == 'tarnis.ombril.parameters'
        assert cls.__qualname__ == cls.__name__
    assert type(ParameterDict) is type(collections.UserDict)


# ------------------------------------------------------------ ParameterDict

def test_a_lone_dict_is_used_by_reference():
    given = {'a': 1}
    pd = ParameterDict(given)
    assert pd.data is given
    pd['b'] = 2
    given['c'] = 3
    assert given == {'a': 1, 'b': 2, 'c': 3}
    assert pd['c'] == 3
    assert pd.internal == {}


@pytest.mark.parametrize('make', [
    lambda: ParameterDict(a=1),
    lambda: collections.ChainMap({'a': 1}),
    lambda: collections.OrderedDict(a=1),
])
def test_any_lone_mutable_mapping_is_shared(make):
    given = make()
    pd = ParameterDict(given)
    assert pd.data is given
    assert pd.internal == {}
    assert pd.internal is not getattr(given, 'internal', None)


@pytest.mark.parametrize('args, kwargs, expected', [
    (({'a': 1},), {'b': 2}, {'a': 1, 'b': 2}),
    (([('a', 1), ('b', 2)],), {}, {'a': 1, 'b': 2}),
    ((types.MappingProxyType({'a': 1}),), {}, {'a': 1}),
    ((), {}, {}),
    ((), {'x': 0}, {'x': 0}),
])
def test_anything_else_is_copied_into_a_new_dict(args, kwargs, expected):
    pd = ParameterDict(*args, **kwargs)
    assert type(pd.data) is dict
    assert pd.data == expected
    for arg in args:
        assert pd.data is not arg
    if args and isinstance(args[0], dict):
        assert args[0] == {'a': 1}


@pytest.mark.parametrize('args', [(1,), ({}, {})])
def test_constructor_raises_what_dict_raises(args):
    with pytest.raises(TypeError):
        ParameterDict(*args)


def test_every_dict_gets_its_own_internal():
    first, second = ParameterDict(), ParameterDict()
    assert first.internal == {} and first.internal is not second.internal


def test_update_merges_internal_of_a_parameter_dict_only():
    source = ParameterDict(a=1)
    marker = object()
    source.internal['section'] = marker
    target = ParameterDict(b=2)
    target.internal['section'] = 'old'
    target.internal['steps'] = 'kept'
    assert target.update(source) is None
    assert target.data == {'b': 2, 'a': 1}
    assert target.internal == {'section': marker, 'steps': 'kept'}
    assert target.internal['section'] is marker

    plain = ParameterDict()
    plain.update({'a': 1}, b=2)
    plain.update(c=3)
    plain.update(ParameterMap(source))  # a map is not a ParameterDict
    assert plain.data == {'a': 1, 'b': 2, 'c': 3}
    assert plain.internal == {}


def test_update_with_two_positionals_stores_nothing():
    source = ParameterDict(a=1)
    source.internal['x'] = 1
    target = ParameterDict()
    with pytest.raises(TypeError):
        target.update(source, {'b': 2})
    assert target.data == {} and target.internal == {}


def test_copy_keeps_the_class_and_shares_no_dict():
    class Sub(ParameterDict):
        pass

    original = Sub({'a': [1]})
    original.internal['steps'] = 's'
    copied = original.copy()
    assert type(copied) is Sub
    assert copied.data == {'a': [1]} and copied.internal == {'steps': 's'}
    assert copied['a'] is original['a']  # values are shared
    copied['b'] = 2
    copied.internal['section'] = 1
    original['c'] = 3
    original.internal['processor'] = 2
    assert 'b' not in original and 'section' not in original.internal
    assert 'c' not in copied and 'processor' not in copied.internal


# ------------------------------------------------------------- ParameterMap

def test_empty_map_holds_one_new_parameter_dict():
    pm = ParameterMap()
    assert len(pm.maps) == 1
    assert type(pm.local) is ParameterDict and pm.local.data == {}
    assert pm.local is pm.maps[0]
    assert type(pm.internal) is collections.ChainMap
    assert pm.internal.maps[0] is pm.local.internal
    assert ParameterMap().local is not pm.local


@pytest.fixture
def chain():
    """A section's map over its testcase's and the script's dictionaries."""
    own, testcase, script = ParameterDict(a=1), ParameterDict(b=2), ParameterDict(a=0, c=3)
    testcase.internal['steps'] = 'testcase steps'
    script.internal['steps'] = 'script steps'
    script.internal['testbed'] = 'tb'
    return ParameterMap(own, testcase, script), own, testcase, script


def test_lookups_go_outwards_and_writes_stay_local(chain):
    pm, own, testcase, script = chain
    assert (pm['a'], pm['b'], pm['c']) == (1, 2, 3)
    assert dict(pm.items()) == {'a': 1, 'b': 2, 'c': 3}
    pm['c'] = 30
    assert own.data == {'a': 1, 'c': 30} and script['c'] == 3
    assert pm.internal['steps'] == 'testcase steps'
    assert pm.internal.get('testbed') == 'tb'
    assert pm.internal.get('missing') is None
    assert [m for m in pm.internal.maps] == [own.internal, testcase.internal, script.internal]
    # how items bind their infrastructure parameters: into their own internal
    pm.internal.update(section='me', steps='my steps')
    assert own.internal == {'section': 'me', 'steps': 'my steps'}
    assert testcase.internal == {'steps': 'testcase steps'}
    # a parent's later writes are seen through the chain
    script['late'] = 1
    script.internal['late'] = 2
    assert pm['late'] == 1 and pm.internal['late'] == 2


def test_map_update_from_a_parameter_dict_reaches_internal(chain):
    pm, own, _, _ = chain
    extra = ParameterDict(x=1)
    extra.internal['processor'] = 'p'
    assert pm.update(extra, y=2) is None
    assert own.data == {'a': 1, 'x': 1, 'y': 2}
    assert own.internal == {'processor': 'p'}
    assert pm.internal['processor'] == 'p'


def test_map_update_from_another_map_copies_values_only(chain):
    other, _, _, _ = chain
    target = ParameterMap()
    target.update(other)
    assert target.local.data == {'a': 1, 'b': 2, 'c': 3}
    assert dict(target.internal) == {}


def test_new_child_chains_a_new_dict_in_front(chain):
    pm, own, testcase, script = chain
    before = pm.maps
    child = pm.new_child()
    assert type(child) is ParameterMap
    assert type(child.local) is ParameterDict and child.local.data == {}
    assert child.maps[1:] == [own, testcase, script]
    assert all(a is b for a, b in zip(child.maps[1:], pm.maps))
    assert child.internal.maps[0] is child.local.internal
    assert all(a is b.internal for a, b in zip(child.internal.maps[1:], pm.maps))
    child['a'] = 'child'
    assert pm['a'] == 1
    assert pm.maps is before and len(pm.maps) == 3

    given = ParameterDict(z=1)
    assert ParameterMap().new_child(given).local is given


class OwnInit(collections.ChainMap):
    def __init__(self, *maps):
        super().__init__(*maps)
        self.given = maps


class BaseInit(collections.ChainMap):
    pass


@pytest.mark.parametrize('chain_class', [OwnInit, BaseInit])
def test_the_internal_chain_is_built_by_the_modules_chain_class(chain, chain_class, monkeypatch):
    """The chain of `internal` is whatever the module's ChainMap builds,
    initialiser included, a list of its own in any case."""
    _, own, testcase, script = chain
    monkeypatch.setattr(P, 'ChainMap', chain_class)
    pm = ParameterMap(own, testcase, script)
    assert type(pm.internal) is chain_class
    internals = [own.internal, testcase.internal, script.internal]
    assert type(pm.internal.maps) is list and pm.internal.maps == internals
    assert all(a is b for a, b in zip(pm.internal.maps, internals))
    if chain_class is OwnInit:
        assert pm.internal.given == tuple(internals)
    assert ParameterMap(own, testcase).internal.maps is not pm.internal.maps


def test_entries_without_internal_are_refused():
    with pytest.raises(AttributeError):
        ParameterMap({'a': 1})
    with pytest.raises(AttributeError):
        ParameterMap().new_child({'a': 1})


def test_assigning_local():
    pm = ParameterMap()
    first = pm.local
    first.internal['section'] = 's'
    maps = pm.maps
    given = {'a': 1}
    pm.local = given
    assert type(pm.local) is ParameterDict and pm.local.data is given
    assert pm.maps is maps
    # internal still chains the dictionary that was local before
    assert pm.internal.maps[0] is first.internal
    assert pm.internal['section'] == 's'
    pm.local.internal['other'] = 1
    assert 'other' not in pm.internal

    pd = ParameterDict(b=2)
    pm.local = pd
    assert pm.local is pd
    pm.local = [('c', 3)]
    assert pm.local.data == {'c': 3}


def test_local_of_an_emptied_map_raises_index_error():
    pm = ParameterMap()
    pm.maps.clear()
    with pytest.raises(IndexError):
        pm.local
    with pytest.raises(IndexError):
        pm.local = {}


def test_chain_copy_rebuilds_internal(chain):
    pm, own, testcase, _ = chain
    own.internal['section'] = 's'
    copied = pm.copy()
    assert type(copied) is ParameterMap
    assert copied.local is not own and copied.local.data == own.data
    assert copied.local.internal == {'section': 's'}
    assert copied.internal.maps[0] is copied.local.internal
    assert copied.maps[1] is testcase


# ------------------------------------------------------ callable parameters

def test_parametrize_bare_and_called():
    def bare():
        return 1
    assert P.parametrize(bare) is bare
    assert type(bare.__parameter__) is Parameter and bare.__parameter__.kwargs == {}

    def called():
        return 1
    assert P.parametrize()(called) is called
    assert called.__parameter__.kwargs == {}

    def with_keywords(a, b):
        return a + b
    assert P.parametrize(a=1, b=2)(with_keywords) is with_keywords
    assert with_keywords.__parameter__(section=None) == 3

    deferred = P.parametrize(target=None, a=1)
    assert deferred.func is P.parametrize and deferred.keywords == {'a': 1}

    # marking again replaces the Parameter
    first = with_keywords.__parameter__
    P.parametrize(a=10, b=20)(with_keywords)
    assert with_keywords.__parameter__ is not first
    assert with_keywords.__parameter__(section=None) == 30


def test_a_falsy_target_is_still_a_target():
    class Falsy:
        def __bool__(self):
            return False

        def __call__(self):
            return 'called'

    target = Falsy()
    assert P.parametrize(target) is target
    assert target.__parameter__(section=None) == 'called'


def test_section_is_passed_only_to_callables_that_take_it():
    seen = []

    @P.parametrize
    def takes(section):
        seen.append(section)
        return 'with'

    @P.parametrize
    def ignores(**kwargs):
        seen.append(kwargs)
        return 'without'

    item = object()
    assert takes.__parameter__(section=item) == 'with'
    assert ignores.__parameter__(section=item) == 'without'
    assert seen == [item, {}]
    with pytest.raises(TypeError):
        takes.__parameter__(item)  # section is keyword-only


def test_a_stored_section_keyword_clashes():
    @P.parametrize(section='stored')
    def takes(section):
        return section

    with pytest.raises(TypeError):
        takes.__parameter__(section='running')


def test_every_call_evaluates_again():
    counter = iter(range(10))

    @P.parametrize
    def value():
        return next(counter)

    assert [value.__parameter__(section=None) for _ in range(3)] == [0, 1, 2]
    assert value() == 3  # still the plain function


def test_parametrized_class_and_instance():
    @P.parametrize(size=2)
    class Resource:
        def __init__(self, size):
            self.size = size

    assert Resource.__parameter__(section=None).size == 2
    assert P.parametrized(Resource) is True
    assert P.parametrized(Resource(1)) is True


def test_failing_callable_logs_and_reraises_the_same_object(caplog):
    raised = ValueError('no value')

    @P.parametrize
    def broken():
        raise raised

    with caplog.at_level(logging.DEBUG, logger='tarnis.ombril.parameters'):
        with pytest.raises(ValueError) as info:
            broken.__parameter__(section=None)
    assert info.value is raised
    [record] = caplog.records
    assert record.levelno == logging.ERROR
    assert record.name == 'tarnis.ombril.parameters'
    assert record.getMessage() == "Caught error while evaluating parameter 'broken'"
    assert record.exc_info[1] is raised
    # still usable
    with pytest.raises(ValueError):
        broken.__parameter__(section=None)


def test_signals_pass_without_a_log_line(caplog):
    @P.parametrize
    def signalling():
        raise OmbrilFailedSignal('stop')

    with caplog.at_level(logging.DEBUG, logger='tarnis.ombril.parameters'):
        with pytest.raises(OmbrilFailedSignal):
            signalling.__parameter__(section=None)
    assert caplog.records == []


def test_parameter_holds_its_callable_weakly():
    def make():
        return 'made'

    parameter = Parameter(make, x=1)
    assert parameter.kwargs == {'x': 1}
    assert parameter.function() == 'made'
    assert parameter.function.__name__ == 'make'
    del make
    gc.collect()
    with pytest.raises(ReferenceError):
        parameter(section=None)


def test_marked_function_and_parameter_make_no_cycle():
    def marked():
        return 1
    P.parametrize(marked)
    parameter = marked.__parameter__
    del marked
    # freed by reference counting alone
    with pytest.raises(ReferenceError):
        parameter.function.__name__


@pytest.mark.parametrize('value', [3, 'text', None])
def test_non_callables_are_refused(value):
    with pytest.raises(TypeError) as info:
        Parameter(value)
    assert str(info.value) == "variable parameters must be callable. Got: '%s'" % (value,)


def test_parametrize_sets_nothing_on_a_refused_target():
    class NotCallable:
        pass
    target = NotCallable()
    with pytest.raises(TypeError):
        P.parametrize(target)
    assert not hasattr(target, '__parameter__')


def test_parametrized():
    class Attr:
        __parameter__ = 'something else'

    class Broken:
        @property
        def __parameter__(self):
            raise KeyError('boom')

    assert P.parametrized(object()) is False
    assert P.parametrized(Attr()) is False
    with pytest.raises(KeyError):
        P.parametrized(Broken())


def _module(**attrs):
    module = types.ModuleType('script')
    for name, value in attrs.items():
        setattr(module, name, value)
    return module


def test_discover_fills_the_module_dict_in_place():
    @P.parametrize
    def b():
        return 2

    params = {'a': 1}
    module = _module(parameters=params, b=b, c=b, plain=lambda: 0)
    found = P.discover_parameters(module)
    assert found is params
    assert found == {'a': 1, 'b': b.__parameter__, 'c': b.__parameter__}

    @P.parametrize
    def a():
        return 'new'
    found = P.discover_parameters(_module(parameters={'a': 1}, a=a))
    assert found == {'a': a.__parameter__}


@pytest.mark.parametrize('parameters', [None, ParameterDict(a=1), 'x'])
def test_discover_without_a_dict_returns_a_new_one(parameters):
    @P.parametrize
    def b():
        return 2
    attrs = {'b': b}
    if parameters is not None:
        attrs['parameters'] = parameters
    module = _module(**attrs)
    found = P.discover_parameters(module)
    assert type(found) is dict and found == {'b': b.__parameter__}
    assert getattr(module, 'parameters', None) is parameters


def test_discover_with_an_unreadable_attribute():
    class Script:
        parameters = {}

        @property
        def broken(self):
            raise RuntimeError('unreadable')

    with pytest.raises(RuntimeError):
        P.discover_parameters(Script())
