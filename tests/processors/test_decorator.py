import inspect
import types

import pytest

import tarnis.ombril
from .conftest import Section, decorator, handler, wrappers

ProcessorDecorator = decorator.ProcessorDecorator
get = ProcessorDecorator.get


def a():
    pass


def b():
    pass


def c():
    pass


def test_kind_keys_and_package_names():
    assert (decorator.PRE, decorator.POST, decorator.EXCEPTION, decorator.CONTEXT_PROCESSORS) == \
        ('pre', 'post', 'exception', 'context')
    assert tarnis.ombril.processors is ProcessorDecorator
    assert isinstance(__import__('sys').modules['tarnis.ombril.processors'], types.ModuleType)
    assert decorator.__ombril_infra__ is True


def test_decorator_object_attaches_one_shared_store():
    d = ProcessorDecorator(a, pre=[b], post=(c,))

    def f():
        pass

    def g():
        pass
    assert d(f) is f and d(g) is g
    assert f.__processors__ is d.store is g.__processors__
    assert (get(f), get(f, 'pre'), get(f, 'post'), get(f, 'exception')) == ([a], [b], [c], [])
    ProcessorDecorator.add(f, exception=[a])
    assert get(g, 'exception') == [a]


def test_upper_decorator_replaces_the_lower_one():
    @ProcessorDecorator.pre(a)
    @ProcessorDecorator.post(b)
    def f():
        pass
    assert (get(f, 'pre'), get(f, 'post')) == ([a], [])


@pytest.mark.parametrize('kind', ['pre', 'post', 'exception'])
def test_shortcuts_name_their_one_processor(kind):
    def p():
        pass
    shortcut = getattr(ProcessorDecorator, kind)
    d = shortcut(p, name='named')
    assert p.__processor_name__ == 'named'
    assert d.store.get(kind, None) == [p]
    with pytest.raises(TypeError, match='^Cannot apply a processor name to multiple processors$'):
        shortcut(a, b, name='x')
    with pytest.raises(TypeError, match='^Cannot apply a processor name to multiple processors$'):
        shortcut(name='x')
    shortcut(a, b, name='')
    assert not hasattr(a, '__processor_name__')


def test_get_returns_lists_the_caller_owns(monkeypatch):
    @ProcessorDecorator(a, pre=[b])
    def f():
        pass

    assert get(object()) == [] and get(object()) is not get(object())
    first = get(f, 'pre')
    first.append('mine')
    assert get(f, 'pre') == [b]
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore(context=[c], pre=[a]))
    assert get(f, 'pre', incl_globals=True) == [a, b]
    assert get(object(), incl_globals=True) == [c]
    assert decorator._global_processors.pre == [a]


def test_a_store_hands_out_copies_and_the_default_for_other_keys():
    store = decorator.ProcessorStore(pre=[a])
    first = store.get('pre')
    first.append(b)
    assert store.get('pre') == [a] and store.pre == [a]
    assert store.get('post') == [] and store.get('post') is not store.get('post')
    assert store.get('other') is None and store.get('other', 'x') == 'x' and store.get(kind='pre', default=1) == [a]


@pytest.mark.parametrize('kind', ['processors', 'Pre', None])
def test_get_refuses_unknown_kinds(kind):
    with pytest.raises(ValueError, match=r"^processors type must be either 'pre', 'post', 'exception' or "
                                         r"just 'processors'$"):
        get(a, kind)


class Container(object):
    def method(self):
        pass


def test_sections_share_only_their_containers_exception_processors():
    ProcessorDecorator(a, pre=[a], exception=[b])(Container)
    ProcessorDecorator.exception(c)(Container.method)
    try:
        instance = Container()
        section = Section(instance.method)
        assert get(section, 'exception') == [c, b]
        assert get(instance, 'exception') == [b]
        assert get(section, 'pre') == [] and get(section) == []

        ProcessorDecorator.add(Container.method, exception=[a])
        assert get(section, 'exception') == [c, a, b]
    finally:
        del Container.__processors__, Container.method.__processors__


def test_replaced_unwrap_and_get_are_honoured(monkeypatch):
    """get reads `utils.unwrap` and, for a container's exception entries,
    `cls.get` at each call, also from the processor handler."""
    utils = decorator.utils
    ProcessorDecorator(exception=[b])(Container)
    ProcessorDecorator(pre=[a])(Container.method)
    try:
        instance = Container()
        section = Section(instance.method)
        assert get(section, 'pre') == [a]

        seen = []

        def unwrap(obj):
            seen.append(obj)
            return obj
        monkeypatch.setattr(utils, 'unwrap', unwrap)
        assert get(section, 'pre') == [] and seen == [section]
        h = handler.ProcessorHandler(section)
        assert h.pre_processors == [] and seen == [section] * 5
        monkeypatch.undo()

        asked = []

        class Own(ProcessorDecorator):
            @classmethod
            def get(cls, section, type_='context', incl_globals=False):
                asked.append((section, type_, incl_globals))
                return super().get(section, type_, incl_globals)
        assert Own.get(section, 'exception') == [b]
        assert asked == [(section, 'exception', False), (instance, 'exception', False)]
        del asked[:]
        monkeypatch.setattr(handler, 'ProcessorDecorator', Own)
        h = handler.ProcessorHandler(section)
        assert [p.processor for p in h.pre_processors + h.exc_processors] == [a, b]
        assert asked == [(section, kind, True) for kind in ('context', 'pre', 'post', 'exception')] + \
            [(instance, 'exception', False)]
    finally:
        del Container.__processors__, Container.method.__processors__


def test_a_get_put_on_the_class_after_a_handler_was_made_is_asked(monkeypatch):
    section = Section(Container().method)
    handler.ProcessorHandler(section)
    own = ProcessorDecorator.__dict__['get'].__func__
    asked = []

    def get(cls, section, type_='context', incl_globals=False):
        asked.append(type_)
        return own(cls, section, type_, incl_globals)
    monkeypatch.setattr(ProcessorDecorator, 'get', classmethod(get))
    handler.ProcessorHandler(section)
    assert asked[:4] == ['context', 'pre', 'post', 'exception']


def test_a_store_of_a_class_of_its_own_is_asked():
    asked = []

    class Store(decorator.ProcessorStore):
        __slots__ = ()

        def get(self, kind, default=None):
            asked.append(kind)
            return [c] if kind == 'exception' else super().get(kind, default)
    Container.__processors__ = Store(pre=[a])
    try:
        instance = Container()
        section = Section(instance.method)
        h = handler.ProcessorHandler(instance)
        assert [p.processor for p in h.pre_processors + h.exc_processors] == [a, c]
        assert asked == ['context', 'pre', 'post', 'exception']
        h = handler.ProcessorHandler(section)
        assert [p.processor for p in h.exc_processors] == [c] and asked[4:] == ['exception']
    finally:
        del Container.__processors__


def test_items_targets_and_stores_of_their_own_are_read_their_way(monkeypatch):
    """What get reads of an item (`function`), of a target
    (`__processors__`) and of a store (its kind lists) is read as the
    object's class gives it, also once the class changed after a first
    read."""
    def body():
        pass

    def other():
        pass
    ProcessorDecorator(pre=[a])(body)
    ProcessorDecorator(pre=[b])(other)

    class Redirected(Section):
        # the given function is kept in the dict, where the property hides it
        function = property(lambda self: other, lambda self, value: vars(self).__setitem__('function', value))

    class Asking(object):
        def __getattr__(self, name):
            return decorator.ProcessorStore(pre=[c]) if name == '__processors__' else super().__getattr__(name)

    class Fixed(decorator.ProcessorStore):
        __slots__ = ()
        pre = property(lambda self: [c], lambda self, value: None)
    section = Section(body)
    assert get(section, 'pre', incl_globals=True) == [a]
    assert get(Redirected(body), 'pre') == [b] and get(Asking(), 'pre') == [c]
    monkeypatch.setattr(decorator, '_global_processors', Fixed())
    assert get(section, 'pre', incl_globals=True) == [c, a]
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore())
    monkeypatch.setattr(decorator.ProcessorStore, 'pre', property(lambda self: [b]))
    assert get(section, 'pre', incl_globals=True) == [b, b]
    monkeypatch.setattr(Section, 'function', property(lambda self: other), raising=False)
    assert get(section, 'pre') == [b]


def test_unwrap_gives_the_function_of_an_item_only():
    utils = decorator.utils

    def body():
        pass

    class Other(object):
        function = body
    item = Section(body)
    assert utils.unwrap(item) is body and get(item, 'pre') == []
    other = Other()
    assert utils.unwrap(other) is other
    item.function = None
    assert utils.unwrap(item) is item
    ProcessorDecorator(pre=[a])(item)
    assert get(item, 'pre') == [a]


def test_inheritance_copy_on_add():
    @ProcessorDecorator(pre=[a])
    class Base(object):
        pass

    class Derived(Base):
        pass
    assert get(Derived, 'pre') == [a]
    added = ProcessorDecorator.add(Derived, pre=[b])
    assert added is Derived.__processors__ and Derived.__processors__ is not Base.__processors__
    assert (get(Derived, 'pre'), get(Base, 'pre')) == ([a, b], [a])
    ProcessorDecorator.post(c)(Derived)
    assert (get(Derived, 'pre'), get(Base, 'pre')) == ([], [a])


def test_add_without_processors_affixes():
    def f():
        pass
    assert ProcessorDecorator.add(f, pre=[a]) is f
    assert get(f, 'pre') == [a]
    with pytest.raises(TypeError):
        ProcessorDecorator.add(lambda: None, unknown=[a])


def test_affix_attaches_to_the_function_of_a_bound_method():
    class Owner(object):
        def method(self):
            pass
    bound = Owner().method
    assert ProcessorDecorator.affix(bound, context=iter([a]), pre=[b]) is Owner.method
    assert get(Owner().method) == [a] and get(Owner.method, 'pre') == [b]


def test_context_factory(section):
    def gen(value=1):
        """A generator."""
        yield value

    factory = ProcessorDecorator.context(gen, name='guard')
    assert factory.__name__ == 'gen' and factory.__doc__ == 'A generator.' and factory.__wrapped__ is gen
    # shown to inspect as the generator function it wraps, as a def would be
    assert inspect.signature(factory) == inspect.signature(gen) and not hasattr(factory, '__signature__')
    assert ProcessorDecorator.context(gen) is not factory
    item = factory('first', index=1, section=section, extra=2)
    assert isinstance(item, wrappers.GeneratorContextProcessor)
    assert (item.processor, item.parent, item.name, item.index, item.pargs) == (gen, section, 'guard', 1, ('first',))
    assert item.parameters['extra'] == 2
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'section'"):
        factory(index=1)
    with pytest.raises(TypeError, match="'func'"):
        factory(index=1, section=section, func=gen)


def test_bare_context_decorator_names_nothing(section):
    @ProcessorDecorator.context
    def guard():
        yield
    assert guard(index=1, section=section).name.endswith('guard')


@pytest.mark.parametrize('order', ['report-first', 'context-first'])
def test_report_marks_the_factory_either_way(make_section, order, monkeypatch):
    seen = []

    def gen():
        yield
    if order == 'report-first':
        factory = ProcessorDecorator.context(ProcessorDecorator.report(gen))
    else:
        factory = ProcessorDecorator.report(ProcessorDecorator.context(gen))
    assert factory.__report__ is True

    def spy(**kwargs):
        seen.append(kwargs.get('report'))
        return factory(**kwargs)
    spy.__report__ = factory.__report__
    s = make_section(spy)
    h = handler.ProcessorHandler(s)
    assert seen == [True] and h.ctx_processors[0].report is True
    assert ProcessorDecorator.noreport(gen) is gen and gen.__report__ is False


def test_discover_global_processors_merges_into_one_store():
    first = types.SimpleNamespace(global_processors={'pre': [a]})
    second = types.SimpleNamespace(global_processors={'pre': [b], 'post': [c]})
    listed = types.SimpleNamespace(global_processors=[('pre', [c])])

    class Broken(object):
        @property
        def global_processors(self):
            raise RuntimeError('no')

    store = decorator.discover_global_processors(first)
    assert decorator.discover_global_processors(second) is store is decorator._global_processors
    for module in (listed, Broken(), types.SimpleNamespace()):
        assert decorator.discover_global_processors(module) is store
    assert (store.pre, store.post) == ([a, b], [c])
    assert get(a, 'pre', incl_globals=True) == [a, b]
