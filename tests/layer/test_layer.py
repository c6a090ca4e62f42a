"""The shared C++ layer, seen from Python through a probe module."""
import builtins
import functools
import gc
import inspect
import logging
import pickle
import weakref

import pytest

from tests.layer import _layer_probe as probe  # noqa: E402


class Meta(type):
    seen = []

    def __new__(mcls, name, bases, ns, **kw):
        Meta.seen.append((name, list(ns)))
        return super().__new__(mcls, name, bases, ns)


class Base:
    subclasses = []

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        Base.subclasses.append(cls)


def test_class_built_through_its_metaclass():
    Meta.seen.clear()
    cls = probe.make_class(Meta, (Base,))
    assert type(cls) is Meta and cls in Base.subclasses
    name, keys = Meta.seen[-1]
    assert name == 'Probe'
    assert keys == ['__module__', '__qualname__', '__doc__', 'kind', '__init__',
                    'describe', 'twice', 'make', 'label', 'base_repr']
    assert cls.__module__ == 'tests.layer._layer_probe'
    assert cls.__qualname__ == 'Outer.Probe' and cls.__doc__ == 'A probe class.'


def test_defaults_are_what_python_makes_of_their_text():
    assert probe.defaults() == [3, -1, 'x, y', 'q', (), [], {}, len, 2, 2, "a'b", 0]
    # a mutable default is made once, as a def makes it
    assert probe.defaults()[5] is probe.defaults()[5]


def test_metaclass_derived_from_bases():
    class WithMeta(metaclass=Meta):
        pass
    cls = probe.make_class(None, (WithMeta,))
    assert type(cls) is Meta


def test_methods_bind_and_carry_attributes():
    cls = probe.make_class(None)
    obj = cls('box', size=3)
    assert obj.describe() == 'box x3'
    assert cls.describe(obj) == 'box x3'
    assert cls.twice(4) == 8 and obj.twice(5) == 10
    assert isinstance(cls.make('x'), cls)
    obj.label = 'crate'
    assert obj.label == 'crate' and obj.name == 'crate'
    method = cls.__dict__['describe']
    assert method.__name__ == 'describe'
    assert method.__qualname__ == 'Outer.Probe.describe'
    assert str(inspect.signature(cls.__init__)) == '(self, name, *, size=1)'
    assert str(inspect.signature(obj.describe)) == '()'
    # decorators made in C++ look like functions to functools.wraps
    method.custom = 1

    @functools.wraps(method)
    def wrapper(*a):
        return method(*a)
    assert wrapper.__wrapped__ is method and wrapper.__qualname__ == 'Outer.Probe.describe'
    assert wrapper.custom == 1


@pytest.mark.parametrize('call,message', [
    (lambda: probe.scale(1, 2), 'scale() takes 1 positional argument but 2 were given'),
    (lambda: probe.scale(1, size=2), "scale() got an unexpected keyword argument 'size'"),
    (lambda: probe.scale(), "scale() missing 1 required positional argument: 'value'"),
    (lambda: probe.spread(1), "spread() missing 1 required keyword-only argument: 'key'"),
    (lambda: probe.spread(1, 2, a=3, key=1), "spread() got multiple values for argument 'a'"),
    (lambda: probe.make_class(None)(), "__init__() missing 1 required positional argument: 'name'"),
])
def test_argument_errors_read_as_python(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_binding_of_every_kind():
    assert probe.spread(1, key=2) == (1, 1, (), 2, {})
    assert probe.spread(1, 2, 3, 4, key=5, z=6) == (1, 2, (3, 4), 5, {'z': 6})
    assert probe.spread(b=7, a=1, key=0) == (1, 7, (), 0, {})


def test_module_global_read_at_call_time(monkeypatch):
    assert probe.scale(3) == 6
    monkeypatch.setattr(probe, 'FACTOR', 10)
    assert probe.scale(3) == 30
    assert probe.scale(3, by=1) == 3
    # a global read before is read again once it is gone or back; missing
    # from the namespace, it is read from the builtins, else NameError as a
    # function body gives it
    monkeypatch.delattr(probe, 'FACTOR')
    with pytest.raises(NameError, match="^name 'FACTOR' is not defined$"):
        probe.scale(3)
    monkeypatch.setattr(builtins, 'FACTOR', 5, raising=False)
    assert probe.scale(3) == 15
    monkeypatch.delattr(builtins, 'FACTOR')
    monkeypatch.setattr(probe, 'FACTOR', 4, raising=False)
    assert probe.scale(3) == 12


def test_exception_being_handled():
    err = ValueError('x')
    seen = probe.handled_by(err, lambda: __import__('sys').exc_info())
    assert seen[0] is ValueError and seen[1] is err
    import sys
    assert sys.exc_info() == (None, None, None)


def test_reraise_keeps_the_object():
    err = KeyError('k')

    def boom():
        raise err
    with pytest.raises(KeyError) as info:
        probe.reraise_from(boom)
    assert info.value is err


def test_import_from():
    assert probe.import_from('os.path', 'join') is __import__('os').path.join
    with pytest.raises(ImportError, match="cannot import name 'nothing' from 'os'"):
        probe.import_from('os', 'nothing')


def test_import_names_binds_each_name():
    import os.path
    probe.import_names()
    assert (probe.join, probe.basename) == (os.path.join, os.path.basename)


def test_a_function_bound_with_its_parameters_deduced():
    assert probe.pair(1, 2) == (1, 2) and probe.pair(1) == (1, None) and probe.pair(second=2, first=1) == (1, 2)
    assert probe.truthful([1]) is True and probe.truthful(0) is False and probe.nothing() is None
    with pytest.raises(TypeError, match=r"^pair\(\) missing 1 required positional argument: 'first'$"):
        probe.pair()
    with pytest.raises(TypeError, match=r'^pair\(\) takes from 1 to 2 positional arguments but 3 were given$'):
        probe.pair(1, 2, 3)
    assert str(inspect.signature(probe.pair)) == '(first, second=None)'
    # a parameter list that is not the function's is refused when it is bound
    with pytest.raises(SystemError, match='the parameters are not the function'):
        probe.bind_mismatched()


def test_logging_is_lazy(caplog):
    class Costly:
        formatted = 0

        def __str__(self):
            Costly.formatted += 1
            return 'costly'
    logger = logging.getLogger('tests.layer._layer_probe')
    logger.setLevel(logging.WARNING)
    probe.log_lazy('value %s', Costly())
    assert Costly.formatted == 0
    logger.setLevel(logging.INFO)
    with caplog.at_level(logging.INFO, logger='tests.layer._layer_probe'):
        probe.log_lazy('value %s', Costly())
    assert caplog.messages == ['value costly']
    logger.setLevel(logging.NOTSET)


@pytest.fixture
def probe_log(caplog):
    """caplog, with the probe's logger at INFO."""
    with caplog.at_level(logging.INFO, logger='tests.layer._layer_probe'):
        yield caplog
    logging.getLogger('tests.layer._layer_probe').setLevel(logging.NOTSET)


def test_a_record_names_the_python_code_that_called_into_the_module(probe_log):
    expected = logging.getLogger('tests.layer._layer_probe').makeRecord(
        'tests.layer._layer_probe', logging.INFO, __file__, 0, 'value %s', (1,), None,
        'test_a_record_names_the_python_code_that_called_into_the_module')
    line = inspect.currentframe().f_lineno + 1
    probe.log_lazy('value %s', 1)
    record, = probe_log.records
    assert type(record) is logging.LogRecord and record.getMessage() == 'value 1'
    assert (record.pathname, record.lineno, record.funcName) == (__file__, line, expected.funcName)
    for name in ('name', 'levelno', 'levelname', 'filename', 'module', 'msg', 'args', 'exc_info',
                 'stack_info', 'thread', 'threadName', 'process', 'processName'):
        assert getattr(record, name) == getattr(expected, name), name


def test_records_go_through_levels_and_filters(probe_log):
    logger = logging.getLogger('tests.layer._layer_probe')
    logger.setLevel(logging.WARNING)
    probe.log_lazy('quiet %s', 1)
    logger.setLevel(logging.INFO)
    seen = []
    logger.addFilter(lambda record: seen.append(record.funcName) or False)
    try:
        probe.log_lazy('filtered %s', 1)
    finally:
        logger.filters.clear()
    assert probe_log.records == []
    assert seen == ['test_records_go_through_levels_and_filters']


@pytest.mark.parametrize('patch', ['findCaller', '_log', 'info', 'class', 'srcfile'])
def test_a_logger_made_to_log_otherwise_logs_otherwise(probe_log, monkeypatch, patch):
    logger = logging.getLogger('tests.layer._layer_probe')
    caller = ('somewhere.py', 7, 'elsewhere', None)
    if patch == 'findCaller':
        monkeypatch.setattr(logging.Logger, 'findCaller', lambda self, *a: caller)
    elif patch == '_log':
        monkeypatch.setattr(logger, '_log', lambda level, msg, args, **kw: logging.Logger._log(
            logger, level, 'via _log: ' + msg, args, **kw))
    elif patch == 'info':
        monkeypatch.setattr(logger, 'info', lambda msg, *args: logging.Logger.info(logger, 'via info: ' + msg, *args))
    elif patch == 'class':
        class Special(logging.Logger):
            def findCaller(self, *a):
                return caller
        monkeypatch.setattr(logger, '__class__', Special)
    else:
        monkeypatch.setattr(logging, '_srcfile', None)
    probe.log_lazy('value %s', 1)
    record, = probe_log.records
    where = record.pathname, record.lineno, record.funcName
    if patch in ('findCaller', 'class'):
        assert where == caller[:3]
    elif patch == 'srcfile':
        assert where == ('(unknown file)', 0, '(unknown function)')
    else:
        assert record.getMessage() == 'via %s: value 1' % patch


@pytest.mark.parametrize('call', [
    lambda f: f(1, 2, 3, 4, key=5, z=6),
    lambda f: f(*(1, 2, 3, 4), **{'key': 5, 'z': 6}),
    lambda f: functools.partial(f, 1, 2)(3, 4, z=6, key=5),
    lambda f: type(f).__call__(f, 1, 2, 3, 4, key=5, z=6),
])
def test_every_call_route_binds_alike(call):
    assert call(probe.spread) == (1, 2, (3, 4), 5, {'z': 6})


def test_function_objects_behave_as_objects():
    cls = probe.make_class(None)
    obj = cls('box', size=3)
    method = cls.__dict__['describe']
    bound = obj.describe
    assert bound.__self__ is obj and bound.__func__ is method and bound() == 'box x3'
    assert method.__get__(None, cls) is method
    assert repr(method).startswith('<function Outer.Probe.describe at 0x')
    with pytest.raises(TypeError):
        type(method)()
    # not picklable, with an error and not a crash, by any protocol
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises((TypeError, pickle.PicklingError)):
            pickle.dumps(method, protocol)
    ref = weakref.ref(method)
    assert ref() is method
    # a cycle through the function's attributes is collected
    probe_fn = probe.make_class(None).__dict__['describe']
    probe_fn.me = probe_fn
    ref = weakref.ref(probe_fn)
    del probe_fn
    gc.collect()
    assert ref() is None


def test_zero_argument_super_reads_the_defining_class():
    cls = probe.make_class(None)
    obj = cls('box')
    assert obj.base_repr() == repr(object.__repr__(obj))


def test_what_a_function_keeps_is_seen_by_the_collector():
    class Namespace:
        pass
    ns = Namespace()
    ns.kept = probe.keeper(ns)      # ns -> function -> ns
    assert ns.kept() is ns
    ref = weakref.ref(ns)
    del ns
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize('kind, error', [
    ('std', RuntimeError), ('alloc', MemoryError), ('python', KeyError), ('other', RuntimeError), ('none', None),
])
def test_finally_runs_for_every_exception(kind, error):
    ran = []
    if error is None:
        probe.finally_runs(kind, lambda: ran.append(1))
    else:
        with pytest.raises(error):
            probe.finally_runs(kind, lambda: ran.append(1))
    assert ran == [1]


def test_an_exception_of_the_cleanup_replaces_the_one_leaving():
    def closing():
        raise ValueError('from closing')
    with pytest.raises(ValueError) as info:
        probe.finally_runs('python', closing)
    assert isinstance(info.value.__context__, KeyError)


def test_native_iterators_refuse_reentry_and_are_collected():
    assert list(probe.countdown([1, 2, 3, 4], 3)) == [1, 2, 3]

    class Feeding:
        """A source whose next() asks the very iterator it feeds."""
        def __iter__(self):
            return self

        def __next__(self):
            return next(self.it)
    source = Feeding()
    source.it = probe.countdown(source, 5)   # also a cycle through the native object
    with pytest.raises(ValueError, match='generator already executing'):
        next(source.it)
    ref = weakref.ref(source)
    del source
    gc.collect()
    assert ref() is None


def test_objects_the_collector_cleared_no_longer_reach_the_module_state():
    # a cycle the collector frees may free the module before the last of its
    # functions and iterators: once cleared, they raise instead of using it
    fn = probe.keeper(None)
    it = probe.countdown([1, 2, 3], 3)
    assert next(it) == 1
    for obj in (fn, it):
        probe.gc_clear(obj)
    with pytest.raises(RuntimeError, match="the module's state is gone"):
        fn()
    with pytest.raises(RuntimeError, match="the module's state is gone"):
        next(it)


def test_a_function_that_wraps_another_shows_its_signature():
    def target(a, *, b=2):
        pass
    wrapper = functools.wraps(target)(probe.keeper(None))
    assert not hasattr(wrapper, '__signature__')
    assert inspect.signature(wrapper) == inspect.signature(target)
    wrapper.__signature__ = inspect.Signature()
    assert str(inspect.signature(wrapper)) == '()'


def test_attributes_of_a_bound_method_read_as_python_reads_them():
    class Owner:
        def method(self):
            """Doc."""
    owner = Owner()
    Owner.method.mark = 'on the function'
    bound = owner.method
    missing = object()
    for name in ('mark', '__self__', '__func__', '__doc__', '__name__', '__class__', '__processors__', 'nothing'):
        assert probe.attr_or(bound, name, missing) is getattr(bound, name, missing), name


def test_names_kept_by_a_module_pass_as_objects():
    assert probe.keys_everywhere() == (['name'], {'size': 'name'}, True, ('FACTOR',))


def test_a_class_member_is_own_while_a_lookup_on_the_class_finds_it():
    class Base:
        @classmethod
        def get(cls):
            return cls
    mine = vars(Base)['get']

    class Plain(Base):
        pass

    class Shadowing(Base):
        get = 1

    class DataMeta(type):
        get = property(lambda cls: 'meta')

    class PlainMeta(type):
        def get(cls):
            return 'meta'

    class LookingMeta(type):
        def __getattribute__(cls, name):
            return type.__getattribute__(cls, name)
    own = probe.is_own_class_member
    assert own(Base, 'get', mine) and own(Plain, 'get', mine)
    assert not own(Shadowing, 'get', mine) and not own(Base, 'other', mine)
    assert not own(Base(), 'get', mine)  # a class only
    assert not own(DataMeta('Meta', (Base,), {}), 'get', mine)
    assert own(PlainMeta('Meta', (Base,), {}), 'get', mine)
    assert not own(LookingMeta('Meta', (Base,), {}), 'get', mine)
    Base.get = classmethod(lambda cls: None)
    assert not own(Plain, 'get', mine)


class Marked(type):
    """A metaclass that keeps type's instance check."""


class Claiming(type):
    def __instancecheck__(cls, obj):
        return obj == 'claimed'


def test_isinstance_answers_as_the_builtin():
    A = Marked('A', (), {})
    B = Marked('B', (A,), {})
    C = Claiming('C', (), {})

    class Pretender:
        __class__ = property(lambda self: B)

    class Plain:
        pass

    class Claims:
        __class__ = property(lambda self: Plain)

    class Base:
        pass

    class Later(Base):
        pass
    cases = [(B(), A), (A(), B), (Plain(), A), (Pretender(), A), ('claimed', C), ('other', C), (C(), C),
             (1, int), (True, int), (Plain(), Plain), (Claims(), Plain), (Later(), Plain), (None, Plain)]
    for obj, cls in cases:
        assert probe.isinstance(obj, cls) is isinstance(obj, cls), (obj, cls)
    # a class that claims another only after it was asked
    Later.__bases__ = (Claims,)
    for cls in (Plain, A):
        assert probe.isinstance(Later(), cls) is isinstance(Later(), cls), cls
    # an instance check the metaclass is given after it was asked
    Marked.__instancecheck__ = lambda cls, obj: obj == 'late'
    try:
        for obj in ('late', B()):
            assert probe.isinstance(obj, A) is isinstance(obj, A), obj
    finally:
        del Marked.__instancecheck__
    assert probe.isinstance(B(), A) and not probe.isinstance('late', A)


def test_reads_from_an_instance_dict_answer_as_getattr():
    """The instance dict is read directly only where the lookup would find
    the same; every other case answers as getattr does, also once a class
    or a descriptor's class changes after a first read."""
    class Plain:
        b = 'class b'

        def a(self):
            pass

    class Prop(Plain):
        a = property(lambda self: 'property')

    class Looking(Plain):
        def __getattribute__(self, name):
            return 'looked ' + name

    class Fallback(Plain):
        def __getattr__(self, name):
            return 'fallback ' + name

    class SetOnly:
        def __set__(self, obj, value):
            pass

    class WithSetOnly(Plain):
        a = SetOnly()

    class FakeDict(Plain):
        __dict__ = property(lambda self: {'a': 'fake'})

    class Slots:
        __slots__ = ('a',)

    class Bare:
        pass

    def made(cls, **attrs):
        obj = cls()
        for k, v in attrs.items():
            object.__getattribute__(obj, "__dict__")[k] = v
        return obj

    cases = [made(Plain, a=1), made(Plain), made(Prop, a=1), made(Looking, a=1), made(Fallback),
             made(Fallback, a=2), made(WithSetOnly), made(FakeDict), made(Slots),
             made(Bare), made(Bare, b=3)]
    slotted = Slots()
    slotted.a = 'slot'
    cases.append(slotted)
    swapped = made(Plain, a=1)
    swapped.__dict__ = {'a': 'swapped'}
    cases.append(swapped)
    cases[6].__dict__['a'] = 'beside a set-only descriptor'

    def same(obj):
        for name in ('a', 'b'):
            try:
                expected = getattr(obj, name)
            except AttributeError:
                with pytest.raises(AttributeError):
                    probe.instance_read(obj, name)
                assert probe.instance_read(obj, name, 'missing') == 'missing'
                continue
            assert probe.instance_read(obj, name) == expected, (obj, name)
            assert probe.instance_read(obj, name, 'missing') == expected, (obj, name)
        held = probe.instance_dict(obj)
        assert held is None or held is obj.__dict__

    for obj in cases:
        same(obj)
    assert probe.instance_dict(made(FakeDict)) is None and probe.instance_dict(slotted) is None

    # changed after a first read: the class, the descriptor's class, the object's class
    Plain.b = property(lambda self: 'late property')
    SetOnly.__get__ = lambda self, obj, cls=None: 'late get'
    moved = made(Plain, a=1)
    moved.__class__ = Fallback
    for obj in cases + [moved]:
        same(obj)
    assert probe.instance_read(cases[0], 'b') == 'late property'
    assert probe.instance_read(cases[6], 'a') == 'late get'
