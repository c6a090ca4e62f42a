"""Test items: what every script, container, section and processor item has
in common -- uid, parent, chained parameters, a result that rolls up into
the parent, argument binding, the result methods and the report entry
hooks."""

import inspect
import types

from tarnis.ombril import signals
from tarnis.ombril.utils import HarnessMember, harness_names
from tarnis.ombril.signals import __ombril_harness__ as _results
from tarnis.ombril.parameters import __ombril_harness__ as _parameters
from tarnis.ombril.reporter.default import __ombril_harness__ as _driver

__ombril_infra__ = True

__all__ = ['TestItem', 'TestableMeta', 'Source', 'Uid', 'item_uid']


class Uid(str):
    """An item's uid: plain text to print, compare and join, plus `full`
    (the uids of the item's containers from its top container down, then
    its own, joined by "/": "TcA/setup") and an assignable `list` (the uid's
    id path, kept for reporters)."""

    # `_up`: the uid of the enclosing item, below the script, kept in a slot
    # (every item's uid has one: a slot costs no dict of its own)
    __slots__ = ('_up', '__dict__')

    list = None

    @property
    def full(self):
        try:
            up = self._up
        except AttributeError:
            # a Uid made by hand
            up = None
        if up is None:
            return str.__str__(self)
        return '%s/%s' % (getattr(up, 'full', up), str.__str__(self))


# The item base's hot members (its constructor, the uid attribute's
# assignment, `item_uid`) are C++ of the function module, where sections are
# built, which builds on this module: each is bound at its first use.
_ITEMS = 'tarnis.ombril.function'

# item_uid(value, parent): `value` as the uid of an item below `parent`, a new
# `Uid` whose full uid goes on from the parent's unless the parent is the
# script (None stays None).  C++: cpp/ombril/function.cpp, item_uid
__getattr__ = harness_names(globals(), _ITEMS, ('item_uid',))


class _UidAttr(object):
    """The `uid` attribute: an assigned text is stored as a `Uid` (None as
    it is) while reads come straight from the instance dict: having no
    __get__, reading it costs no call.  The owner's __init__ must store the
    first value."""

    __slots__ = ()

    # item.__dict__['uid'] = item_uid(value, item.__dict__.get('parent')).
    # C++: cpp/ombril/function.cpp, set_uid
    __set__ = HarnessMember(_ITEMS, 'set_uid')


# the item base's own uid attribute: its constructor stores through it
# without a call while a class keeps it
_UID = _UidAttr()


# the `result` attribute of items and steps: an assigned result rolls into
# the parent's while `result_rollup` is true.  C++: cpp/ombril/signals.cpp,
# define_rolled_result (its __set__ is roll_up)
RolledResult = _results.RolledResult


def result_method(owner, kind, signal_pattern, signals_module=None, goto=True,
                  what='item', module=None):
    """The result method `kind` of class `owner`: it raises the signal named
    by `signal_pattern` filled with the capitalised kind, a class of
    `signals_module` (the result signals by default), looked up at each
    call.  Without `goto` it is a static method's function that takes no
    jump targets and carries no docstring (a processor ends only itself).
    `module` is the defining module's name, when it is not this one."""
    signal_name = signal_pattern % kind.capitalize()
    source = signals if signals_module is None else signals_module

    if goto:
        def method(self, reason=None, goto=None, from_exception=None, data=None):
            signal_class = getattr(source, signal_name)
            # a reason given by position is the signal's text form
            if reason is None:
                raise signal_class(goto=goto, from_exception=from_exception, data=data)
            raise signal_class(reason, goto=goto, from_exception=from_exception, data=data)
        method.__doc__ = 'End the running %s with the result %s.' % (what, kind)
    else:
        def method(reason=None, *, data=None, from_exception=None):
            raise getattr(source, signal_name)(reason, data=data, from_exception=from_exception)
        method.__doc__ = None

    method.__name__ = kind
    method.__qualname__ = '%s.%s' % (owner, kind)
    if module is not None:
        method.__module__ = module
    return method


class Source(object):
    """Where an object is defined: `name` (the file) and `location` (the
    first line), worked out when first read.  `source_hash` is set by
    whoever hashes it."""

    def __init__(self, obj, objcls=None):
        self._obj = obj
        self._objcls = objcls

    def __getattr__(self, attr):
        if attr not in ('name', 'location'):
            raise AttributeError(attr)
        name, location = self._locate()
        self.name = name
        self.location = location
        return name if attr == 'name' else location

    def _locate(self):
        obj = getattr(self._obj, '__func__', self._obj)
        try:
            obj = inspect.unwrap(obj)
        except ValueError:
            pass
        code = getattr(obj, '__code__', None)
        if isinstance(code, types.CodeType):
            return code.co_filename, code.co_firstlineno
        try:
            name = inspect.getsourcefile(obj) or inspect.getfile(obj)
        except (TypeError, OSError):
            return None, None
        from tarnis.utils.source import first_line
        try:
            location = first_line(obj)
        except (TypeError, OSError):
            location = None
        return name, location

    def __repr__(self):
        return '<Source %s:%s>' % (self.name, self.location)


class TestableMeta(type):
    """Metaclass of the test items.  A section method marked in a class body
    gets its `Source` here, where the defining class is known; sections and
    reporters read it as `function.source`."""

    def __init__(cls, name, bases, namespace, **kwargs):
        super().__init__(name, bases, namespace, **kwargs)
        for value in namespace.values():
            attrs = getattr(value, '__dict__', None)
            if type(attrs) is dict and '__testcls__' in attrs and 'source' not in attrs:
                value.source = Source(value, cls)


class TestItem(object, metaclass=TestableMeta):
    """One item of a run: a script, a container, a section or a processor.

    `parameters` chains the item's own mapping (used by reference) to its
    parent's parameters; `result` reads `Passed` until it is assigned and,
    while `result_rollup` is true, every assignment is rolled into the
    parent's result."""

    __test__ = False  # not a pytest test class

    description = None
    result_rollup = True
    # whether the uids of the items below begin with this item's uid (the
    # script's is left out of full uids)
    _uid_in_full = True

    uid = _UID
    result = RolledResult()

    # __init__(self, parent=None, uid=None, parameters=None,
    # description=None, name=None, report=None): `parent`, the uid (stored as
    # `uid` assigns it, unless the class keeps a uid attribute of its own),
    # the parameters chained to the parent's, a result reading `Passed`;
    # `description`, `name` and `report` only when given (without a name, one
    # set before the constructor ran stays; an item without `report` falls
    # back to its own default).  C++: cpp/ombril/function.cpp, item_init
    __init__ = HarnessMember(_ITEMS, 'item_init')

    def __str__(self):
        return str(self.uid)

    def __repr__(self):
        return '<%s %r>' % (type(self).__name__, self.uid)

    def __eq__(self, other):
        if not isinstance(other, TestItem):
            return NotImplemented
        return self.uid == other.uid

    def __hash__(self):
        return hash(self.uid)

    # -- report entry hooks: the run enters an item's entry around its run
    # (``with item: executer.execute(item)``); a processor item's report
    # start and stop call them.  The entry asks the parent's reporter for
    # the item's own, keeps it as `reporter` while the item runs and drops
    # it at the end, so that no item and reporter outlive the run together.
    # Without a reporter above, an item runs unreported at the cost of one
    # lookup.  The hooks are the report driver's (C++ of the standalone
    # reporter module).
    reporter = None

    # C++: cpp/ombril/reporter/default_driver.hpp, define_driver's "enter" (open_entry)
    __enter__ = _driver.enter
    # C++: cpp/ombril/reporter/default_driver.hpp, define_driver's "exit" (close_entry)
    __exit__ = _driver.exit

    # the argument binder (`apply_parameters(function, parameters,
    # pargs=())`) is the parameters module's.  C++: cpp/ombril/parameters.cpp,
    # apply_parameters
    apply_parameters = _parameters.apply_parameters

    # -- result methods: each ends the running item with its result
    aborted = result_method('TestItem', 'aborted', 'Ombril%sSignal')
    blocked = result_method('TestItem', 'blocked', 'Ombril%sSignal')
    errored = result_method('TestItem', 'errored', 'Ombril%sSignal')
    failed = result_method('TestItem', 'failed', 'Ombril%sSignal')
    passed = result_method('TestItem', 'passed', 'Ombril%sSignal')
    passx = result_method('TestItem', 'passx', 'Ombril%sSignal')
    skipped = result_method('TestItem', 'skipped', 'Ombril%sSignal')
