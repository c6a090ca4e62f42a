"""The reporter base: lookup up the parent chain, a root whose base
constructor never ran, the defaults a tree falls back on, and how the
driver calls reporters of each shape."""

import copy
import importlib

import pytest

from tarnis.ombril.reporter import base


class Root(base.BaseRootReporter):
    # no call of the base's constructor, as the real roots do
    def __init__(self):
        self.shared = 'root value'
        self.section_details = []

    def method(self):
        return self


class ForwardingRoot(base.BaseRootReporter):
    """A root that answers what it lacks from a client."""

    def __init__(self, client):
        self.client = client

    def __getattr__(self, name):
        return getattr(self.client, name)


class Client(object):
    def greet(self, who):
        return 'hello %s' % who


class Section(base.BaseSectionReporter):
    pass


def chain(root, depth=3):
    reporter = root
    for n in range(depth):
        reporter = Section('item %d' % n, parent=reporter)
    return reporter


def test_a_reporter_keeps_its_item_and_parent():
    root = Root()
    reporter = Section('the item', parent=root)
    assert (reporter.section, reporter.parent) == ('the item', root)


def test_lookup_finds_the_nearest_holder_up_to_the_root():
    root = Root()
    leaf = chain(root)
    assert leaf.shared == 'root value'
    # bound methods come bound to their holder
    assert leaf.method() is root
    # the list itself, not a copy
    assert leaf.section_details is root.section_details
    middle = leaf.parent
    middle.shared = 'middle value'
    assert leaf.shared == 'middle value' and leaf.parent.parent.shared == 'root value'
    leaf.shared = 'own'
    assert leaf.shared == 'own'


def test_a_missing_name_raises_attribute_error():
    leaf = chain(Root())
    with pytest.raises(AttributeError, match="has no attribute 'nowhere'"):
        leaf.nowhere
    assert getattr(leaf, 'nowhere', 42) == 42 and not hasattr(leaf, 'nowhere')


def test_a_root_that_forwards_answers_through_the_chain_with_its_own_errors():
    leaf = chain(ForwardingRoot(Client()))
    assert leaf.greet('you') == 'hello you'
    with pytest.raises(AttributeError, match="'Client' object has no attribute 'absent'"):
        leaf.absent


def test_a_reporter_without_parent_raises_instead_of_recursing():
    never_built = Section.__new__(Section)
    emptied = Section('item', parent=Root())
    del emptied.__dict__['parent']
    for reporter in (never_built, emptied):
        with pytest.raises(AttributeError):
            reporter.parent
        with pytest.raises(AttributeError):
            reporter.anything


def test_copies_keep_working():
    leaf = chain(Root())
    twin = copy.copy(leaf)
    assert twin.shared == 'root value' and twin.section == leaf.section
    assert copy.deepcopy(Section('item', parent=None)).section == 'item'


def test_a_chain_that_loops_raises_attribute_error():
    first = Section('a', parent=None)
    second = Section('b', parent=first)
    first.parent = second
    with pytest.raises(AttributeError):
        first.missing


def test_defaults_of_the_base():
    root = Root()
    reporter = Section('item', parent=root)
    assert reporter.start() is None
    assert reporter.stop() is None and reporter.stop(ValueError, ValueError('x'), None) is None
    # a tree reports only what its classes give reporters for
    assert reporter.child('child item') is None
    assert reporter.processor('processor item') is None

    class Giving(base.BaseSectionReporter):
        def child(self, section):
            return Section(section, parent=self)
    made = Giving('item', parent=root).processor('processor item')
    assert isinstance(made, Section) and made.section == 'processor item'


class Item(object):
    index = 7


@pytest.mark.parametrize('reporter_class,started,stopped', [
    ('Plain', (), (KeyError, 'v', 'tb')),
    ('Numbered', (7,), ()),
    ('Varargs', (), (KeyError, 'v', 'tb')),
    ('OptionalNumber', (), (KeyError, 'v', 'tb')),
])
def test_each_reporter_is_called_as_it_takes_its_calls(reporter_class, started, stopped):
    calls = []

    class Plain(base.BaseSectionReporter):
        def start(self):
            calls.append(('start',))

        def stop(self, exc_type=None, exc_value=None, traceback=None):
            calls.append(('stop', exc_type, exc_value, traceback))

    class Numbered(base.BaseSectionReporter):
        def start(self, num, processor_type=None):
            calls.append(('start', num))

        def stop(self):
            calls.append(('stop',))

    class Varargs(base.BaseSectionReporter):
        def start(self, *args):
            calls.append(('start',) + args)

        def stop(self, *args):
            calls.append(('stop',) + args)

    class OptionalNumber(Plain):
        def start(self, num=None):
            calls.append(('start',) if num is None else ('start', num))

    reporter = locals()[reporter_class](Item(), parent=None)
    base.start_reporter(reporter, Item())
    base.stop_reporter(reporter, KeyError, 'v', 'tb')
    assert calls == [('start',) + started, ('stop',) + stopped]


def test_a_replaced_constructor_makes_the_standalone_reporters(monkeypatch):
    default = importlib.import_module('tarnis.ombril.reporter.default')
    made = []
    original = base.BaseSectionReporter.__init__

    def spy(self, section, parent=None):
        made.append(type(self).__name__)
        original(self, section, parent=parent)

    default.StandaloneReporter().child('made with the own constructor first')
    monkeypatch.setattr(base.BaseSectionReporter, '__init__', spy)
    root = default.StandaloneReporter()
    script = root.child('the script')
    assert made == ['SATestscriptReporter']
    assert (script.section, script.parent) == ('the script', root)
