"""The item base: chained parameters, result roll-up, uids, argument
binding, result methods, sources, steps and container discovery."""

import collections.abc
import contextlib
import gc
import importlib
import pathlib
import weakref

import pytest

from tarnis import results
from tarnis.ombril.base import Source, TestItem, Uid
from tarnis.ombril.function import TestFunction
from tarnis.ombril.container import TestContainer
from tarnis.ombril.script import TestScript
from tarnis.ombril.steps import Step, Steps
from tests.sections import script_fixture as fx

signals = importlib.import_module('tarnis.ombril.signals')
parameters_module = importlib.import_module('tarnis.ombril.parameters')
sections = importlib.import_module('tarnis.ombril.sections')


# -- parameters

def test_parameters_chain_to_the_parent_and_hold_the_given_mapping_by_reference():
    own = {'a': 1}
    parent = TestItem(uid='p', parameters={'a': 0, 'b': 2})
    child = TestItem(parent=parent, uid='c', parameters=own)
    assert isinstance(child.parameters, parameters_module.ParameterMap)
    assert child.parameters.local.data is own
    assert (child.parameters['a'], child.parameters['b']) == (1, 2)
    parent.parameters['late'] = 3
    assert child.parameters['late'] == 3
    parent.parameters.internal.update(shared='x')
    assert child.parameters.internal['shared'] == 'x'
    child.parameters['b'] = 5
    assert parent.parameters['b'] == 2


def test_a_parent_without_parameters_gives_a_chain_of_one():
    assert len(TestItem(parent=object()).parameters.maps) == 1


def test_parameter_classes_replaced_or_derived_are_called_as_they_are(monkeypatch):
    made = []

    class Chain(parameters_module.ParameterMap):
        def __init__(self, *maps):
            made.append(len(maps))
            super().__init__(*maps)
    parent = TestItem(uid='p')
    parent.parameters = Chain(*parent.parameters.maps)
    child = TestItem(parent=parent, parameters={'a': 1})
    assert type(child.parameters) is Chain and made == [1, 2]
    assert child.parameters.internal.maps[0] is child.parameters.local.internal

    original = parameters_module.ParameterDict.__init__

    def counted(self, *args, **kwargs):
        made.append(args)
        original(self, *args, **kwargs)
    monkeypatch.setattr(parameters_module.ParameterDict, '__init__', counted)
    own = {'b': 2}
    assert TestItem(parameters=own).parameters.local.data is own
    assert made[-1] == (own,)


def _internal_property(cls, reads):
    def get(self):
        reads.append(('get', type(self).__name__))
        return self.__dict__['_internal']

    def put(self, value):
        reads.append(('set', type(self).__name__))
        self.__dict__['_internal'] = value
    return property(get, put)


@pytest.mark.parametrize('patched, expected', [
    # the child's own part assigned, then every map's read back
    ('ParameterDict', ['set', 'get', 'get']),
    ('ParameterMap', ['set']),
])
def test_an_internal_attribute_patched_on_the_parameter_classes_is_asked(monkeypatch, patched, expected):
    parent = TestItem(uid='p', parameters={'a': 1})
    TestItem(parent=parent)  # the classes checked once as plain ones
    reads = []
    cls = getattr(parameters_module, patched)
    monkeypatch.setattr(cls, 'internal', _internal_property(cls, reads), raising=False)
    parent = TestItem(uid='p', parameters={'a': 1})
    parent.parameters.internal['shared'] = 'x'
    del reads[:]
    child = TestItem(parent=parent)
    assert reads == [(e, patched) for e in expected]
    assert child.parameters.internal['shared'] == 'x'
    assert child.parameters.internal.maps[0] is child.parameters.local.internal


def test_a_parent_chain_whose_maps_is_a_property_is_asked():
    class Chain(parameters_module.ParameterMap):
        asked = 0

        @property
        def maps(self):
            Chain.asked += 1
            return self.__dict__['_maps']

        @maps.setter
        def maps(self, value):
            self.__dict__['_maps'] = value
    parent = TestItem(uid='p')
    parent.parameters = Chain(*parent.parameters.maps)
    Chain.asked = 0
    child = TestItem(parent=parent, parameters={'a': 1})
    assert Chain.asked >= 1 and len(child.parameters.maps) == 2


# -- results

def test_result_reads_passed_until_assigned_and_rolls_up():
    script = TestItem(uid='s')
    tc = TestItem(parent=script, uid='tc')
    one, two = TestItem(parent=tc, uid='one'), TestItem(parent=tc, uid='two')
    assert one.result is results.Passed
    one.result = results.Skipped.clone(reason='why')
    # a parent with no result of its own takes the child's kind
    assert tc.result == results.Skipped and tc.result is not one.result
    assert script.result == results.Skipped
    two.result = results.Failed.clone()
    assert tc.result == results.Failed and script.result == results.Failed
    two.result = results.Passed.clone()
    assert tc.result == results.Failed


def test_a_roll_up_sums_with_the_results_own_add_and_clone_as_they_are_now(monkeypatch):
    tc = TestItem(uid='tc')
    one, two = TestItem(parent=tc, uid='one'), TestItem(parent=tc, uid='two')
    one.result = results.Passed.clone()
    two.result = results.Passed.clone()
    summed, cloned = results.Failed.clone(reason='summed'), results.Failed.clone(reason='cloned')
    sums, clones = [], []
    add, clone = results.TestResult.__add__, results.TestResult.clone

    def counted_add(self, other):
        sums.append(other.reason)
        return add(self, other)

    def counted_clone(self, reason=None, data=None):
        clones.append(self.reason)
        return clone(self, reason, data)
    monkeypatch.setattr(results.TestResult, '__add__', counted_add)
    monkeypatch.setattr(results.TestResult, 'clone', counted_clone)
    two.result = summed
    fresh = TestItem(parent=TestItem(uid='other'), uid='three')
    fresh.result = cloned
    assert sums == ['summed'] and clones == ['cloned'] and tc.result == results.Failed


def test_a_parent_takes_its_rolled_result_as_its_class_assigns_it_now(monkeypatch):
    class Parent(TestItem):
        pass
    tc = Parent(parent=TestItem(uid='script'), uid='tc')
    section = TestItem(parent=tc, uid='s')
    section.result = results.Failed.clone()
    rolled_result = type(TestItem.__dict__['result'])
    own_set = rolled_result.__set__
    assigned = []

    def spy(self, item, value):
        assigned.append(str(item.uid))
        own_set(self, item, value)
    monkeypatch.setattr(rolled_result, '__set__', spy)
    section.result = results.Errored.clone()
    assert assigned == ['s', 'tc', 'script']
    monkeypatch.undo()

    class Taking(object):
        def __get__(self, obj, cls=None):
            return self if obj is None else results.Passed

        def __set__(self, obj, value):
            assigned.append(value.reason)
    monkeypatch.setattr(Parent, 'result', Taking())
    section.result = results.Errored.clone(reason='late')
    assert assigned[3:] == ['late']


def test_a_parent_with_a_lookup_of_its_own_still_takes_the_rolled_result():
    """A parent class that reads attributes its own way is assigned its
    result the standard way, through the same roll-up."""
    seen = []

    class Watched(TestItem):
        def __getattribute__(self, name):
            if name == 'result':
                seen.append(name)
            return TestItem.__getattribute__(self, name)

    script = TestItem(uid='script')
    tc = Watched(parent=script, uid='tc')
    section = TestItem(parent=tc, uid='s')
    section.result = results.Failed.clone()
    assert tc.result == results.Failed and script.result == results.Failed
    assert seen


def test_a_parent_without_a_result_of_its_own_takes_the_childs_kind():
    """A parent whose stored result was removed reads the attribute of its
    class; like a parent still reading Passed, it takes a clone."""
    tc = TestItem(uid='tc')
    section = TestItem(parent=tc, uid='s')
    del tc.__dict__['result']
    failed = results.Failed.clone(reason='why')
    section.result = failed
    assert tc.result == results.Failed and tc.result is not failed and tc.result.reason == 'why'
    with pytest.raises(AttributeError):
        del section.result


def test_rollup_off_and_none_stay_with_the_item():
    tc = TestItem(uid='tc')
    section = TestItem(parent=tc, uid='s')
    section.result_rollup = False
    section.result = results.Errored
    assert tc.result is results.Passed
    section.result_rollup = True
    section.result = None
    assert section.result is None and tc.result is results.Passed
    section.result = section.result or results.Errored
    assert tc.result == results.Errored


def test_roll_up_reads_parent_and_flag_as_the_items_class_gives_them():
    """An item class that gives `parent` or `result_rollup` its own way (a
    property, a lookup of its own, a class changed after a first roll-up)
    is read that way."""
    other = TestItem(uid='other')

    class Redirected(TestItem):
        # the given parent is kept in the dict, where the property hides it
        parent = property(lambda self: other, lambda self, value: vars(self).__setitem__('parent', value))

    class Quiet(TestItem):
        def __getattribute__(self, name):
            return False if name == 'result_rollup' else TestItem.__getattribute__(self, name)

    for cls, rolled_into in ((Redirected, other), (Quiet, None)):
        tc = TestItem(uid='tc')
        section = cls(parent=tc, uid='s')
        section.result = results.Failed.clone()
        assert tc.result is results.Passed
        if rolled_into is not None:
            assert rolled_into.result == results.Failed

    class Later(TestItem):
        pass
    tc = TestItem(uid='tc')
    section = Later(parent=tc, uid='s')
    section.result = results.Passx.clone()
    assert tc.result == results.Passx
    Later.result_rollup = property(lambda self: False)
    section.result = results.Errored.clone()
    assert tc.result == results.Passx and section.result == results.Errored


# -- uids, names, equality

def test_uids_are_text_with_full_and_an_assignable_list():
    item = TestItem(uid='a/b')
    assert type(item.uid) is Uid and item.uid == 'a/b' and item.uid.full == 'a/b'
    item.uid.list = ['1', 'a/b']
    assert item.uid.list == ['1', 'a/b']
    item.uid = 3
    assert item.uid == '3' and 'x.%s' % item.uid == 'x.3'
    item.uid = None
    assert item.uid is None


def test_items_compare_and_hash_by_uid():
    one, two = TestItem(uid='same'), TestItem(uid='same')
    assert one == two and hash(one) == hash(two)
    assert one != TestItem(uid='other')
    assert (one == 'same') is False


def test_name_description_and_report_only_when_given():
    class Named(TestItem):
        def __init__(self, **kwargs):
            self.name = 'kept'
            super().__init__(**kwargs)
    assert Named().name == 'kept'
    assert Named(name='given').name == 'given'
    item = TestItem()
    assert item.description is None
    assert not hasattr(item, 'name') and not hasattr(item, 'report')
    item = TestItem(description='d', report=True)
    assert (item.description, item.report) == ('d', True)


# -- argument binding

def test_apply_parameters_binds_by_name_from_parameters_then_internal():
    item = TestItem(uid='i', parameters={'a': 1, 'steps': 'user'})
    item.parameters.internal.update(section='internal section', steps='internal steps')

    def f(p, a, section, steps, missing='default', *rest, kw=None, **extra):
        return p, a, section, steps, missing, rest, kw, extra

    assert item.apply_parameters(f, item.parameters, pargs=('P',))() == \
        ('P', 1, 'internal section', 'user', 'default', (), None, {})


class Caseless(collections.abc.MutableMapping):
    """A mapping of its own, whose keys match whatever their case."""

    def __init__(self, **entries):
        self.entries = {k.lower(): v for k, v in entries.items()}

    def __getitem__(self, key):
        return self.entries[key.lower()]

    def __setitem__(self, key, value):
        self.entries[key.lower()] = value

    def __delitem__(self, key):
        del self.entries[key.lower()]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


class Prefixed(parameters_module.ParameterDict):
    """Parameters of its own kind, stored under prefixed keys."""

    def __contains__(self, key):
        return super().__contains__('my_' + key)

    def __getitem__(self, key):
        return super().__getitem__('my_' + key)


@pytest.mark.parametrize('middle', [
    parameters_module.ParameterDict(Caseless(A='middle')),
    Prefixed({'my_a': 'middle'}),
])
def test_apply_parameters_reads_every_kind_of_mapping_in_the_chain(middle):
    outer = TestItem(uid='outer', parameters={'a': 'outer', 'b': 'outer b'})
    outer.parameters.internal.update(c='internal c')
    tc = TestItem(uid='tc', parent=outer)
    tc.parameters.maps.insert(1, middle)
    item = TestItem(uid='i', parent=tc)

    def f(a, b, c, d=None):
        return a, b, c, d
    assert item.apply_parameters(f, item.parameters)() == ('middle', 'outer b', 'internal c', None)
    item.parameters.internal.maps.insert(0, Caseless(C='own c'))
    assert item.apply_parameters(f, item.parameters)() == ('middle', 'outer b', 'own c', None)


def test_apply_parameters_evaluates_callable_parameters_for_the_item():
    item = TestItem(uid='i')
    seen = []

    def value(section):
        seen.append(section)
        return 42
    item.parameters['x'] = parameters_module.Parameter(value)
    assert item.apply_parameters(lambda x: x, item.parameters)() == 42
    assert seen == [item]


def test_apply_parameters_skips_self_and_sees_through_wrappers():
    class Owner(object):
        def method(self, a):
            return a
    item = TestItem(parameters={'a': 1, 'self': 'no'})
    assert item.apply_parameters(Owner().method, item.parameters)() == 1

    @contextlib.contextmanager
    def generator(a):
        yield a
    with item.apply_parameters(generator, item.parameters)() as value:
        assert value == 1


class Needs(object):
    def two(self, a, b, c=0):
        pass

    def three(self, a, b, c):
        pass

    def keyword(self, *, x, k, d=1):
        pass

    # `a` can never be given by name: every name found still leaves it out
    def positional_only(self, a, /, x):
        pass


@pytest.mark.parametrize('method, message', [
    (Needs().two, "two() missing 2 required positional arguments: 'a' and 'b'"),
    (Needs().three, "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (Needs().keyword, "keyword() missing 1 required keyword-only argument: 'k'"),
    (Needs().positional_only, "positional_only() missing 1 required positional argument: 'a'"),
])
def test_an_argument_the_parameters_lack_is_named_by_the_functions_name(method, message):
    item = TestItem(parameters={'x': 1})
    with pytest.raises(TypeError) as caught:
        item.apply_parameters(method, item.parameters)
    assert str(caught.value) == message


def test_one_function_bound_in_turn_as_method_plain_and_with_pargs():
    """What is known of a function's arguments is kept apart per count of
    arguments already given, and its defaults are read at each binding."""
    class Owner(object):
        def method(self, a, b=2):
            return self, a, b
    owner = Owner()
    function = Owner.method
    item = TestItem(parameters={'self': 'named', 'a': 1})
    assert item.apply_parameters(owner.method, item.parameters)() == (owner, 1, 2)
    assert item.apply_parameters(function, item.parameters)() == ('named', 1, 2)
    assert item.apply_parameters(function, item.parameters, pargs=('given',))() == ('given', 1, 2)
    assert item.apply_parameters(function, item.parameters, pargs=('given', 'A'))() == ('given', 'A', 2)
    function.__defaults__ = None
    del item.parameters['a']
    item.parameters['b'] = 3
    with pytest.raises(TypeError, match=r"method\(\) missing 1 required positional argument: 'a'"):
        item.apply_parameters(owner.method, item.parameters)
    assert item.apply_parameters(owner.method, item.parameters, pargs=('A',))() == (owner, 'A', 3)


# -- result methods

RESULT_METHODS = [
    ('aborted', 'OmbrilAbortedSignal', 'OmbrilStepAbortedSignal', results.Aborted),
    ('blocked', 'OmbrilBlockedSignal', 'OmbrilStepBlockedSignal', results.Blocked),
    ('errored', 'OmbrilErroredSignal', 'OmbrilStepErroredSignal', results.Errored),
    ('failed', 'OmbrilFailedSignal', 'OmbrilStepFailedSignal', results.Failed),
    ('passed', 'OmbrilPassedSignal', 'OmbrilStepPassedSignal', results.Passed),
    ('passx', 'OmbrilPassxSignal', 'OmbrilStepPassxSignal', results.Passx),
    ('skipped', 'OmbrilSkippedSignal', 'OmbrilStepSkippedSignal', results.Skipped),
]


@pytest.mark.parametrize('method, item_signal, step_signal, result', RESULT_METHODS)
def test_result_methods_raise_their_signals(method, item_signal, step_signal, result):
    for owner, signal in ((TestItem(), item_signal), (Step(1, 's'), step_signal)):
        with pytest.raises(getattr(signals, signal)) as caught:
            getattr(owner, method)('why', goto=['cleanup'], data={'k': 1})
        assert caught.value.result == result and caught.value.result.reason == 'why'
        assert caught.value.goto == ['cleanup'] and caught.value.result.data == {'k': 1}
        assert str(caught.value) == 'why'
        with pytest.raises(getattr(signals, signal)) as caught:
            getattr(owner, method)()
        assert str(caught.value) == ''


# -- sources

def test_marked_methods_get_their_source_when_the_class_is_made():
    source = fx.tc_one.first.source
    assert isinstance(source, Source)
    assert source.name == fx.__file__.replace('.pyc', '.py')
    assert source.location == fx.tc_one.first.__code__.co_firstlineno
    assert not hasattr(source, 'source_hash')
    source.source_hash = 'h'
    section = next(s for s in fx.tc_one() if s.uid == 'first')
    assert section.source is source and section.source.source_hash == 'h'
    # unmarked methods are left alone
    assert not hasattr(fx.tc_one.__init__, 'source')


def test_containers_have_the_source_of_their_class():
    one, two = fx.tc_one(), fx.tc_one()
    assert one.source is two.source
    lines = pathlib.Path(fx.__file__).read_text().splitlines()
    source_line = lines.index('class tc_one(Testcase):') + 1
    assert (one.source.name, one.source.location) == (fx.tc_one.first.source.name, source_line)
    assert fx.common_setup().source is not one.source
    one.source.source_hash = 'h'
    assert fx.tc_one().source.source_hash == 'h'


def test_source_of_a_class_and_of_a_builtin():
    assert Source(TestItem).name.endswith('base.py') and Source(TestItem).location > 0
    assert (Source(len).name, Source(len).location) == (None, None)


# -- steps

def test_steps_roll_into_the_section_and_continue():
    section = TestItem(uid='s')
    steps = Steps(parent=section)
    with steps.start('one') as step:
        pass
    with steps.start('two') as step:
        step.failed('bad')
        raise AssertionError('not reached')
    with steps.start('three'):
        pass
    assert [(s.index, s.name, str(s.result)) for s in steps.steps] == \
        [(1, 'one', 'passed'), (2, 'two', 'failed'), (3, 'three', 'passed')]
    assert steps.result == results.Failed
    assert section.result == results.Failed
    assert isinstance(steps.parent, weakref.ProxyTypes)


def test_a_failed_step_that_may_not_continue_ends_the_section():
    section = TestItem(uid='s')
    steps = Steps(parent=section)
    with steps.start('kept', continue_=False) as step:
        step.passx('fine')
    with pytest.raises(signals.TerminateStepSignal):
        with steps.start('outer', continue_=True) as outer:
            with outer.start('inner', continue_=False) as inner:
                inner.blocked('stop')
    assert str(outer.result) == 'blocked' and steps.result == results.Blocked


def test_sub_steps_and_exceptions():
    section = TestItem(uid='s')
    steps = Steps(parent=section)
    with steps.start('outer') as outer:
        assert outer.steps is None
        with outer.start('inner') as inner:
            inner.skipped()
        assert outer.steps == [inner] and inner.parent.name == 'outer'
    assert outer.result == results.Skipped
    with pytest.raises(ValueError):
        with steps.start('broken'):
            raise ValueError('boom')
    assert steps.steps[-1].result == results.Errored
    with pytest.raises(signals.OmbrilFailedSignal):
        with steps.start('section signal'):
            TestItem().failed('x')
    assert steps.steps[-1].result == results.Failed


class _Own(BaseException):
    pass


class _Unprintable(object):
    def __str__(self):
        raise ValueError('cannot print me')


def _failed_step(step):
    step.failed('Gi0/0/2 is down')


def _passx_step(step):
    step.passx('known')


def _asserting_step(step):
    raise AssertionError('counters differ')


def _erroring_step(step):
    raise ValueError('boom')


def _own_step(step):
    raise _Own('stop here')


def _interrupted_step(step):
    raise KeyboardInterrupt


def _exiting_step(step):
    raise SystemExit(0)


def _section_signal_step(step):
    TestItem().failed('the section says so')


def _plain_step(step):
    step.passed()


# how the step ends: its result, the reason line logged (level, text) or
# None, and what leaves the step's block
STEP_ENDINGS = [
    (_failed_step, 'failed', ('ERROR', 'Failed reason: Gi0/0/2 is down'), None),
    (_passx_step, 'passx', ('INFO', 'Passx reason: known'), None),
    (_asserting_step, 'failed', ('ERROR', 'Failed reason: counters differ'), AssertionError),
    (_erroring_step, 'errored', ('ERROR', 'Errored reason: boom'), ValueError),
    (_own_step, 'errored', ('ERROR', 'Errored reason: stop here'), _Own),
    (_interrupted_step, 'aborted', None, KeyboardInterrupt),
    (_exiting_step, 'aborted', None, SystemExit),
    # the section's own result: its executer logs the reason
    (_section_signal_step, 'failed', None, signals.ResultSignal),
    (_plain_step, 'passed', None, None),
]


@pytest.mark.parametrize('body, result, line, leaves', STEP_ENDINGS)
def test_how_a_step_ends_and_the_reason_it_logs(caplog, body, result, line, leaves):
    section = TestItem(uid='s')
    steps = Steps(parent=section)
    with caplog.at_level('DEBUG', logger='tarnis.ombril.steps'):
        with contextlib.ExitStack() as stack:
            if leaves is not None:
                stack.enter_context(pytest.raises(leaves))
            with steps.start('one') as step:
                body(step)
    assert str(step.result) == result
    logged = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert logged == ([] if line is None else [line])


def test_a_step_reason_that_cannot_be_printed_fails_the_block():
    section = TestItem(uid='s')
    steps = Steps(parent=section)
    with pytest.raises(ValueError, match='cannot print me'):
        with steps.start('one') as step:
            step.failed(_Unprintable())
    assert str(step.result) == 'failed'


def test_steps_details_and_report(caplog):
    section = TestItem()
    steps = Steps(parent=section)
    assert not steps.details
    with steps.start('one') as one:
        with one.start('sub'):
            pass
    assert steps.details
    with caplog.at_level('INFO', logger='tarnis.ombril.steps'):
        steps.report()
    assert 'STEP 1 - one => PASSED' in caplog.text and 'STEP 1.1 - sub => PASSED' in caplog.text
    steps.report = False
    assert not steps.details


# -- containers and the script item

def test_discovery_takes_base_methods_first_and_honours_overrides():
    class Base(TestContainer):
        @sections.test
        def a(self):
            pass

        @sections.test
        def b(self):
            pass

    class Derived(Base):
        @sections.test
        def c(self):
            pass

        def b(self):  # no longer a section
            pass

        @sections.setup
        def a(self):
            pass

    found = [(str(s.uid), type(s)) for s in Derived()]
    assert found == [('a', sections.SetupSection), ('c', sections.TestSection)]
    assert Derived().uid == 'Derived' and Derived(uid='x').uid == 'x'


def _sections_container():
    class Box(TestContainer):
        @sections.test
        def a(self):
            pass

        @sections.test
        def b(self):
            pass
    return Box


@sections.test
def _replacement(self=None):
    pass


def _shadowed_on_the_instance(box):
    box.b = _replacement  # the instance's own attribute hides the method


def _replaced_on_the_class(box):
    type(box).b = _replacement


def _replaced_on_a_base(box):
    type(box).__bases__[0].extra = 1  # any change of a base is a change of the class
    type(box).b = _replacement


@pytest.mark.parametrize('change, bound', [
    (_shadowed_on_the_instance, False),
    (_replaced_on_the_class, True),
    (_replaced_on_a_base, True),
])
def test_a_section_wraps_what_the_containers_lookup_finds_when_it_is_built(change, bound):
    box = _sections_container()()
    built = iter(box)
    first = next(built)
    assert first.function.__func__ is type(box).a
    change(box)
    second = next(built)
    assert str(second.uid) == '_replacement'  # the uid is the function's name
    if bound:
        assert second.function.__func__ is _replacement and second.function.__self__ is box
    else:
        assert second.function is _replacement


def test_marks_are_read_from_what_the_container_gives_however_it_holds_them():
    class Marked(object):
        """A callable whose marks come from its own lookup."""
        __name__ = 'callable_section'

        def __call__(self):
            pass

        def __getattr__(self, name):
            if name == '__testcls__':
                return sections.TestSection
            raise AttributeError(name)

    def looked(self):
        pass
    looked.__dict__ = type('OwnDict', (dict,), {})(__testcls__=sections.SetupSection)

    class Box(TestContainer):
        callable_section = Marked()
        own_dict_section = looked
    found = {str(s.uid): type(s) for s in Box() if s.uid in ('callable_section', 'looked')}
    assert found == {'looked': sections.SetupSection, 'callable_section': sections.TestSection}


def _section_class_with_init(seen):
    class Own(sections.TestSection):
        def __init__(self, *args, **kwargs):
            seen.append('__init__')
            super().__init__(*args, **kwargs)
    return Own


def _section_class_with_new(seen):
    class Own(sections.TestSection):
        def __new__(cls, *args, **kwargs):
            seen.append('__new__')
            return super().__new__(cls)
    return Own


def _section_class_with_a_metaclass_call(seen):
    class Meta(type(sections.TestSection)):
        def __call__(cls, *args, **kwargs):
            seen.append('__call__')
            return super().__call__(*args, **kwargs)

    class Own(sections.TestSection, metaclass=Meta):
        pass
    return Own


@pytest.mark.parametrize('make', [_section_class_with_init, _section_class_with_new,
                                  _section_class_with_a_metaclass_call])
def test_a_section_class_that_makes_its_instances_its_own_way_is_called(make):
    seen = []
    own = make(seen)

    class Box(TestContainer):
        @sections.test
        def plain(self):
            pass

        @sections.test(class_=own)
        def custom(self):
            pass
    built = list(Box())
    assert [type(s) for s in built] == [sections.TestSection, own] and len(seen) == 1
    assert built[1].function.__func__ is Box.custom and built[1].parent is not None


def test_a_replaced_section_constructor_is_called(monkeypatch):
    class Box(TestContainer):
        @sections.test
        def a(self):
            pass
    assert [str(s.uid) for s in Box()] == ['a']  # the section class checked once
    calls = []
    original = TestFunction.__init__

    def spy(self, *args, **kwargs):
        calls.append(args)
        original(self, *args, **kwargs)
    monkeypatch.setattr(TestFunction, '__init__', spy)
    assert [str(s.uid) for s in Box()] == ['a'] and len(calls) == 1


def test_a_container_that_looks_its_attributes_up_its_own_way_is_asked():
    asked = []

    class Box(_sections_container()):
        def __getattribute__(self, name):
            if name in ('a', 'b'):
                asked.append(name)
            return object.__getattribute__(self, name)
    assert [str(s.uid) for s in Box()] == ['a', 'b'] and asked[:2] == ['a', 'b']


def test_looped_iterations_are_built_lazily_with_their_parameters():
    produced = []

    def values():
        produced.append(True)
        return [1, 2]

    class Looped(TestContainer):
        @sections.test.loop(v=values)
        def check(self, v):
            return v

    iterator = iter(Looped())
    assert produced == []
    first = next(iterator)
    assert (first.uid, dict(first.parameters.local), first()) == ('check[v=1]', {'v': 1}, 1)


def test_script_item():
    script = TestScript(fx, parameters={'p': 1}, datafile='data.yaml')
    assert (script.uid, script.module, script.source) == (fx.__name__, fx, fx.__file__)
    assert script.datafile == 'data.yaml' and not hasattr(script, 'script_type')
    assert fx.tc_one(parent=script).parameters['p'] == 1


def test_argument_names_kept_per_code_object_go_with_it():
    """Functions a script makes at run time leave nothing behind once
    they are dropped."""
    namespace = {}
    exec(compile('def made(a, b=2):\n    return a, b\n', '<run time>', 'exec'), namespace)
    made = namespace.pop('made')
    code = made.__code__
    item = TestItem(parameters={'a': 1})
    assert item.apply_parameters(made, item.parameters)() == (1, 2)
    refs = weakref.ref(made), weakref.ref(code)
    del made, code
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


# -- counting a finished item's result

def _counted_item(**members):
    cls = type('Counted', (TestItem,), members)
    return cls, cls(uid='c')


def test_the_counted_result_reads_the_item_as_its_class_has_it_now():
    from tarnis.ombril.runtime import guard
    cls, item = _counted_item()
    item.result = results.Failed
    assert guard.counted_result(item) == 'failed'  # its class now remembered
    # a retried attempt with its roll-up turned off on the class, then on
    # the instance, counts for nothing
    item.__retry_data__ = {}
    cls.result_rollup = False
    assert guard.counted_result(item) is None
    cls.result_rollup = True
    item.result_rollup = False
    assert guard.counted_result(item) is None
    del item.result_rollup
    assert guard.counted_result(item) == 'failed'
    # a result read through a property of a subclass
    sub = type('Sub', (cls,), {'result': property(lambda self: results.Blocked)})(uid='s')
    assert guard.counted_result(sub) == 'blocked'


def test_the_counted_result_of_an_item_that_reads_its_own_way():
    from tarnis.ombril.runtime import guard
    asked = []

    def getattribute(self, name):
        asked.append(name)
        return object.__getattribute__(self, name)
    _, item = _counted_item(__getattribute__=getattribute)
    assert guard.counted_result(item) == 'passed'
    assert 'result' in asked and 'result_rollup' in asked
