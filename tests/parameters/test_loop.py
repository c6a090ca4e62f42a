"""Loop protocol: Iteration, DefaultLooper, LoopDecorator and friends."""
import gc
import importlib
import itertools
import sys
import weakref

import pytest

L = importlib.import_module('tarnis.ombril.loop')
DefaultLooper = L.DefaultLooper
Iteration = L.Iteration


def run(looper):
    return [(i.uid, i.parameters) for i in looper]


def test_module_top_level():
    names = [n for n in vars(L) if not n.startswith('__')]
    defined = ['Iteration', 'DefaultLooper', 'LoopDecorator', 'loopable', 'get_iterations', 'loop']
    assert [n for n in names if n in defined] == defined
    assert L.__ombril_infra__ is True
    assert L.logger.name == 'tarnis.ombril.loop'
    assert L.loop is L.LoopDecorator
    assert Iteration.__name__ == 'Iteration' and Iteration._fields == ('uid', 'parameters')
    assert Iteration.__module__ == 'tarnis.ombril.loop'
    uid, parameters = Iteration(uid='u', parameters={'a': 1})
    assert (uid, parameters) == ('u', {'a': 1})


def test_package_binds_the_decorator_class():
    import tarnis.ombril
    assert tarnis.ombril.loop is L.LoopDecorator
    assert sys.modules['tarnis.ombril.loop'] is L


@pytest.mark.parametrize('kwargs, expected', [
    (dict(a=[1, 2]), [('iteration[a=1]', {'a': 1}), ('iteration[a=2]', {'a': 2})]),
    (dict(args=('a', 'b'), argvs=((1, 2), (2, 3))),
     [('iteration[a=1,b=2]', {'a': 1, 'b': 2}), ('iteration[a=2,b=3]', {'a': 2, 'b': 3})]),
    (dict(uids=['a', 'b', 'c']), [('a', {}), ('b', {}), ('c', {})]),
    (dict(uids=['x', 'y', 'z'], a=[1]), [('x', {'a': 1}), ('y', {'a': None}), ('z', {'a': None})]),
    (dict(uids=['x'], a=[1, 2, 3]), [('x', {'a': 1})]),
    (dict(a=[1, 2, 3], b=[4], filler=0),
     [('iteration[a=1,b=4]', {'a': 1, 'b': 4}), ('iteration[a=2,b=0]', {'a': 2, 'b': 0}),
      ('iteration[a=3,b=0]', {'a': 3, 'b': 0})]),
    (dict(args=['x'], argvs=[(1,)], a=[5, 6]),
     [('iteration[a=5,x=1]', {'x': 1, 'a': 5}), ('iteration[a=6,x=None]', {'x': None, 'a': 6})]),
    (dict(uids=[None, 'b'], a=[1, 2]), [('iteration[a=1]', {'a': 1}), ('b', {'a': 2})]),
    (dict(argvs=[(1,), (2,)]), [('iteration[]', {}), ('iteration[]', {})]),
    (dict(uids=[]), []),
    (dict(args=['a']), []),
    (dict(uids=0, a=[1]), [('iteration[a=1]', {'a': 1})]),
    (dict(uids='', a=[1]), [('iteration[a=1]', {'a': 1})]),
    (dict(uids=[1, 1], args=['a'], argvs=[[7]]), [(1, {'a': 7}), (1, {'a': None})]),
    # a name in both args and the keywords keeps its place, takes the keyword's value
    (dict(args=['a', 'b'], argvs=[(1, 2)], a=[9]), [('iteration[a=9,b=2]', {'a': 9, 'b': 2})]),
    # with the default uids an empty row ends the pass once keyword values ran out
    (dict(args=['a'], argvs=[(1,), (), (3,)]), [('iteration[a=1]', {'a': 1})]),
    (dict(args=['a'], argvs=[(1,), ()], b=[1, 2, 3]),
     [('iteration[a=1,b=1]', {'a': 1, 'b': 1}), ('iteration[a=None,b=2]', {'a': None, 'b': 2}),
      ('iteration[a=None,b=3]', {'a': None, 'b': 3})]),
    # a given uid equal to the empty tuple ends the pass
    (dict(uids=['a', (), 'c']), [('a', {})]),
    # rows may be any iterable
    (dict(args=['a', 'b'], argvs=['xy']), [('iteration[a=x,b=y]', {'a': 'x', 'b': 'y'})]),
])
def test_iterations(kwargs, expected):
    assert run(DefaultLooper(**kwargs)) == expected


def test_parameters_keep_the_argument_order():
    [iteration] = DefaultLooper(b=[2], a=[1])
    assert list(iteration.parameters) == ['b', 'a']
    assert iteration.uid == 'iteration[a=1,b=2]'
    [iteration] = DefaultLooper(args=['z', 'y'], argvs=[(1, 2)])
    assert list(iteration.parameters) == ['z', 'y']
    assert type(iteration) is Iteration and type(iteration.parameters) is dict


def test_a_row_longer_than_the_names_is_refused_when_it_is_reached():
    looper = DefaultLooper(args=['x'], argvs=[(1,), (1, 2)], a=[5, 6])
    passing = iter(looper)
    assert next(passing).parameters == {'x': 1, 'a': 5}
    with pytest.raises(ValueError) as info:
        next(passing)
    assert '(1, 2)' in str(info.value) and '1 argument names' in str(info.value)
    assert list(passing) == []


def test_a_longer_row_without_keywords_drops_its_surplus():
    assert run(DefaultLooper(args=['x'], argvs=[(1, 2)])) == [('iteration[x=1]', {'x': 1})]


@pytest.mark.parametrize('kwargs', [{}, {'loopee': len}, {'filler': 0}, {'loopee': len, 'filler': 0}])
def test_nothing_to_loop_on(kwargs):
    with pytest.raises(TypeError) as info:
        DefaultLooper(**kwargs)
    assert str(info.value) == 'Must provide an argument to loop on.'


def test_constructor_attributes():
    looper = DefaultLooper(None, args=None, a=[1])
    assert type(looper.uids) is itertools.repeat
    assert looper.args == () and looper.argvs == () and looper.filler is None
    assert looper.kwargs == {'a': [1]} and looper.prefix == 'iteration'
    uids = ['u']
    looper = DefaultLooper(uids, args=['a'], argvs=[[1]], filler='-', b=[2], c=[3])
    assert looper.uids is uids and looper.filler == '-'
    assert list(looper.kwargs) == ['b', 'c']
    with pytest.raises(TypeError):
        DefaultLooper(['u'], None)  # only uids is positional


class Named:
    pass


def test_loopee_gives_the_prefix():
    def test_one():
        pass
    assert DefaultLooper(loopee=test_one, a=[1]).prefix == 'test_one'
    assert run(DefaultLooper(loopee=test_one, a=[1]))[0][0] == 'test_one[a=1]'
    assert DefaultLooper(loopee=Named, a=[1]).prefix == 'Named'
    assert DefaultLooper(loopee=Named(), a=[1]).prefix == 'Named'
    assert DefaultLooper(loopee=3, a=[1]).prefix == 'int'


def test_nothing_is_evaluated_before_the_first_request():
    calls = []

    def source(name, value):
        def make():
            calls.append(name)
            return value
        return make

    looper = DefaultLooper(uids=source('uids', [None, None]), args=source('args', ['x']),
                           argvs=source('argvs', [(1,), (2,)]), a=source('a', [3, 4]))
    assert calls == []
    first = iter(looper)
    second = L.get_iterations(type('T', (), {'__loop__': looper}))
    assert calls == []
    assert next(first).parameters == {'x': 1, 'a': 3}
    assert calls == ['uids', 'args', 'argvs', 'a']
    rest = list(first)
    assert calls == ['uids', 'args', 'argvs', 'a']  # once per pass
    assert [i.uid for i in rest] == ['iteration[a=4,x=2]']
    assert len(list(second)) == 2
    assert calls == ['uids', 'args', 'argvs', 'a'] * 2


def test_an_endless_stream_is_read_only_as_far_as_asked():
    counter = itertools.count()
    passing = iter(DefaultLooper(uids=counter, a=[1]))
    assert next(passing) == Iteration(uid=0, parameters={'a': 1})
    assert next(passing) == Iteration(uid=1, parameters={'a': None})
    assert next(counter) == 2


def test_a_failing_source_ends_the_pass_only():
    state = {'fail': True}

    def values():
        if state['fail']:
            raise KeyError('source')
        return [1]

    looper = DefaultLooper(a=values)
    passing = iter(looper)
    with pytest.raises(KeyError):
        next(passing)
    assert list(passing) == []
    state['fail'] = False
    assert run(looper) == [('iteration[a=1]', {'a': 1})]


def test_an_error_mid_pass_ends_it():
    def values():
        yield 1
        raise RuntimeError('mid')

    passing = iter(DefaultLooper(a=values))
    assert next(passing).parameters == {'a': 1}
    with pytest.raises(RuntimeError):
        next(passing)
    assert list(passing) == []


def test_a_one_shot_iterator_is_used_up_by_the_first_pass():
    looper = DefaultLooper(a=iter([1, 2]))
    assert len(list(looper)) == 2
    assert list(looper) == []


def test_sources_are_read_from_the_looper_at_the_start_of_each_pass():
    looper = DefaultLooper(a=[1])
    looper.kwargs['a'] = [5, 6]
    looper.prefix = 'renamed'
    assert [i.uid for i in looper] == ['renamed[a=5]', 'renamed[a=6]']


@pytest.mark.parametrize('prefix, parameters, uid', [
    ('test_one', {'b': 'x y', 'a': 1}, 'test_one[a=1,b=x_y]'),
    ('iteration', {}, 'iteration[]'),
    ('tc', {'f': len}, 'tc[f=len()]'),
    ('tc', {'a': None}, 'tc[a=None]'),
    ('tc', {'a': [1, 2]}, 'tc[a=[1,_2]]'),
    ('tc', {'a': ''}, 'tc[a=]'),
    ('tc', {'a': ' one  two\tthree '}, 'tc[a=one_two_three]'),
    ('tc', {'b': 1, 'B': 2, 'a': 3}, 'tc[B=2,a=3,b=1]'),
    ('tc', {'a': 'x\u2003y'}, 'tc[a=x_y]'),
    ('tc', {'cls': Named}, 'tc[cls=Named()]'),
])
def test_uid_generator(prefix, parameters, uid):
    assert DefaultLooper.uid_generator(prefix, parameters) == uid
    assert DefaultLooper(a=[1]).uid_generator(prefix, parameters) == uid


@pytest.mark.parametrize('prefix, parameters', [
    (1, {}),  # the prefix must be text
    ('tc', {1: 1, 'a': 2}),  # names that cannot be sorted
])
def test_uid_generator_errors(prefix, parameters):
    with pytest.raises(TypeError):
        DefaultLooper.uid_generator(prefix, parameters)


def test_uid_generator_is_looked_up_on_the_looper():
    class Custom(DefaultLooper):
        @staticmethod
        def uid_generator(prefix, parameters):
            return '%s-%s' % (prefix, parameters['a'])

    assert [i.uid for i in Custom(uids=[None, 'given'], a=[1, 2])] == ['iteration-1', 'given']


# ------------------------------------------------------------ the decorator

def test_loop_sets_a_looper_and_returns_the_target():
    def test_one():
        pass
    decorator = L.loop(uids=[1, 2])
    assert decorator.args == () and decorator.kwargs == {'uids': [1, 2]}
    assert decorator.generator is DefaultLooper
    assert decorator(test_one) is test_one
    looper = test_one.__loop__
    assert type(looper) is DefaultLooper and looper.prefix == 'test_one'
    assert run(L.get_iterations(test_one)) == [(1, {}), (2, {})]

    # every application makes a looper of its own over the same arguments
    def test_two():
        pass
    decorator(test_two)
    assert test_two.__loop__ is not looper
    assert test_two.__loop__.uids is looper.uids


def test_loop_with_a_generator():
    made = []

    def generator(*args, **kwargs):
        made.append((args, kwargs))
        return ['looper']

    class Target:
        pass

    L.loop('p', generator=generator, x=1)(Target)
    assert made == [(('p',), {'loopee': Target, 'x': 1})]
    assert Target.__loop__ == ['looper']
    assert L.loopable(Target()) is True  # seen through instances


def test_loop_has_no_bare_form():
    def test_one():
        pass
    decorated = L.loop(test_one)
    assert type(decorated) is L.LoopDecorator
    assert decorated.args == (test_one,)
    assert not hasattr(test_one, '__loop__')


def test_a_loopee_keyword_clashes_and_sets_nothing():
    def test_one():
        pass
    with pytest.raises(TypeError):
        L.loop(loopee=1, a=[1])(test_one)
    assert not hasattr(test_one, '__loop__')


def test_a_failing_looper_sets_nothing():
    def test_one():
        pass
    with pytest.raises(TypeError):
        L.loop()(test_one)
    assert not hasattr(test_one, '__loop__')


def test_mark():
    class Container:
        def section(self):
            pass

    assert L.loop.mark(Container().section, uids=[1]) is None
    assert Container.section.__loop__.uids == [1]
    assert Container.section.__loop__.prefix == 'section'

    L.loop.mark(Container, a=[1, 2])
    assert Container.__loop__.prefix == 'Container'
    assert [i.uid for i in L.get_iterations(Container)] == ['Container[a=1]', 'Container[a=2]']

    def generator(**kwargs):
        return ('custom', kwargs['loopee'])
    L.loop.mark(Container, generator=generator)
    assert Container.__loop__ == ('custom', Container)


class WithLoop:
    def __init__(self, value):
        self.__loop__ = value


@pytest.mark.parametrize('obj, expected', [
    (object(), False),
    (WithLoop(None), False),
    (WithLoop(1), False),
    (WithLoop([]), True),
    (WithLoop(DefaultLooper(a=[1])), True),
])
def test_loopable(obj, expected):
    assert L.loopable(obj) is expected


def test_get_iterations():
    with pytest.raises(TypeError) as info:
        L.get_iterations(WithLoop(None))
    assert str(info.value).startswith("object '<") and str(info.value).endswith("' is not loopable")
    with pytest.raises(TypeError) as info:
        L.get_iterations(3)
    assert str(info.value) == "object '3' is not loopable"
    assert list(L.get_iterations(WithLoop([1, 2]))) == [1, 2]


def test_get_iterations_reads_loopable_from_the_module(monkeypatch):
    monkeypatch.setattr(L, 'loopable', lambda obj: False)
    with pytest.raises(TypeError):
        L.get_iterations(WithLoop([1]))


class Feeding:
    """A value source whose next() asks the very pass it feeds; it swallows
    what that gives after `swallow` values."""

    def __init__(self, swallow=None):
        self.seen = []
        self.swallow = swallow

    def __iter__(self):
        return self

    def __next__(self):
        if self.swallow is None:
            return next(self.pass_)
        try:
            next(self.pass_)
        except ValueError as e:
            self.seen.append(str(e))
        if len(self.seen) > self.swallow:
            raise StopIteration
        return len(self.seen)


@pytest.mark.parametrize('place', ['uids', 'a'])
def test_a_pass_refuses_to_be_reentered_by_its_source(place):
    source = Feeding()
    passing = source.pass_ = iter(DefaultLooper(**{place: source, 'b': [1]}))
    with pytest.raises(ValueError, match='^generator already executing$'):
        next(passing)
    # as a generator that raised, the pass is over
    assert list(passing) == []


def test_a_refused_reentry_leaves_the_running_pass_whole():
    source = Feeding(swallow=2)
    source.pass_ = iter(DefaultLooper(a=source))
    assert [i.parameters for i in source.pass_] == [{'a': 1}, {'a': 2}]
    assert source.seen == ['generator already executing'] * 3


def test_a_pass_and_its_source_in_a_cycle_are_collected():
    source = Feeding()
    source.pass_ = iter(DefaultLooper(a=source, b=[1]))
    ref = weakref.ref(source)
    del source
    gc.collect()
    assert ref() is None


def test_a_source_that_changes_the_loopers_own_arguments_meanwhile():
    looper = DefaultLooper(a=[1])

    def values():
        looper.kwargs.clear()          # drops the entry the pass is reading
        return [1, 2]
    # a key with no other reference than the mapping's
    looper.kwargs = {''.join(['k', 'ey']): values}
    assert [dict(i.parameters) for i in looper] == [{'key': 1}, {'key': 2}]


@pytest.mark.parametrize('values', [[1], 'broken'], ids=['end', 'error'])
def test_a_finished_pass_lets_go_of_its_looper(values):
    def source():
        if values == 'broken':
            raise KeyError('no values')
        return values
    looper = DefaultLooper(a=source)
    passing = iter(looper)
    ref = weakref.ref(looper)
    del looper
    assert ref() is not None
    try:
        list(passing)
    except KeyError:
        pass
    assert ref() is None and list(passing) == []
