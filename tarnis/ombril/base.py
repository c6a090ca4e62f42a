"""Test items: what every script, container, section and processor item has
in common -- uid, parent, chained parameters, a result that rolls up into
the parent, argument binding, the result methods and the report entry
hooks."""

import inspect
import types
import functools
import weakref
from collections import ChainMap

from tarnis.results import Passed
from tarnis.ombril import signals
from tarnis.ombril.parameters import ParameterDict, ParameterMap, Parameter
from tarnis.ombril.reporter.default import __ombril_harness__ as _driver

__ombril_infra__ = True

__all__ = ['TestItem', 'TestableMeta', 'Source', 'Uid', 'item_uid']

_MISSING = object()


class Uid(str):
    """An item's uid: plain text to print, compare and join, plus `full`
    (the uids of the item's containers from its top container down, then
    its own, joined by "/": "TcA/setup") and an assignable `list` (the uid's
    id path, kept for reporters)."""

    list = None
    # the uid of the enclosing item, below the script
    _up = None

    @property
    def full(self):
        up = self._up
        if up is None:
            return str.__str__(self)
        return '%s/%s' % (getattr(up, 'full', up), str.__str__(self))


def item_uid(value, parent):
    """`value` as the uid of an item below `parent`: a new `Uid`, whose full
    uid goes on from the parent's unless the parent is the script."""
    if value is None:
        return None
    uid = Uid(value)
    if getattr(parent, '_uid_in_full', False):
        up = parent.uid
        if up is not None:
            uid._up = up
    return uid


class _UidAttr(object):
    """The `uid` attribute: an assigned text is stored as a `Uid` (None as
    it is) while reads come straight from the instance dict: having no
    __get__, reading it costs no Python call.  The owner's __init__ must
    store the first value."""

    __slots__ = ()

    def __set__(self, item, value):
        item.__dict__['uid'] = item_uid(value, item.__dict__.get('parent'))


# the item base's own uid attribute: its constructor stores through it
# without a call while a class keeps it
_UID = _UidAttr()


class RolledResult(object):
    """The `result` attribute of items and steps: reads come straight from
    the instance dict (no __get__, no Python call); an assignment stores the
    result and, while roll-up is on, folds it into the parent's.

    A parent that has not been given a result yet (it still reads the shared
    `Passed`) takes the child's kind as it is, so that a container of only
    skipped sections reads skipped rather than passed.  The owner's __init__
    must store the first value."""

    __slots__ = ()

    def __set__(self, item, value):
        item.__dict__['result'] = value
        if value is None or not item.result_rollup:
            return
        parent = item.parent
        if parent is None:
            return
        current = getattr(parent, 'result', None)
        # a parent whose result the script deleted reads this descriptor
        if current is None or current is Passed or type(current) is RolledResult:
            parent.result = value.clone()
        else:
            parent.result = current + value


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


# Argument names by code object and count of positional arguments already
# given: what a code object says of its parameters never changes.  Keyed on
# the id (hashing a code object walks its contents at every lookup); an
# entry holds its code object weakly and goes when it goes, so that code
# made at run time is not kept, and a live id is always its own code's.
_CODE_NAMES = {}


def _code_names(code, skip):
    """Names that a function of `code` accepts by keyword beyond its first
    `skip` positional arguments."""
    key = id(code)
    entry = _CODE_NAMES.get(key)
    if entry is None:
        entry = _CODE_NAMES[key] = (weakref.ref(code, lambda _, key=key: _CODE_NAMES.pop(key, None)), {})
    names = entry[1].get(skip)
    if names is None:
        argcount = code.co_argcount
        varnames = code.co_varnames
        start = max(skip, code.co_posonlyargcount)
        names = entry[1][skip] = varnames[start:argcount] + \
            varnames[argcount:argcount + code.co_kwonlyargcount]
    return names


def _chain_get(chain, name):
    """`chain.get(name, _MISSING)`.  The chains that items keep (their
    parameters and the internal part) are read here straight from their
    dicts, as their mapping methods would read them through several Python
    calls; any other mapping, or a chain holding one, through its get."""
    if type(chain) is ParameterMap or type(chain) is ChainMap:
        for mapping in chain.maps:
            if type(mapping) is ParameterDict:
                mapping = mapping.data
            if type(mapping) is not dict:
                break
            if name in mapping:
                return mapping[name]
        else:
            return _MISSING
    return chain.get(name, _MISSING)


def _signature_names(function, skip):
    """Names that `function` accepts by keyword beyond its first `skip`
    positional arguments, as inspect tells them (for callables whose code
    object does not tell their parameters)."""
    try:
        sig = inspect.signature(function)
    except (TypeError, ValueError):
        return ()
    out = []
    seen = 0
    for param in sig.parameters.values():
        if param.kind in (param.POSITIONAL_ONLY, param.POSITIONAL_OR_KEYWORD):
            seen += 1
            if seen <= skip or param.kind is param.POSITIONAL_ONLY:
                continue
            out.append(param.name)
        elif param.kind is param.KEYWORD_ONLY:
            out.append(param.name)
    return tuple(out)


def _check_missing(func, skip, kwargs):
    """Raise, as the interpreter would at the call (in its 3.9 wording, which
    names the function by its __name__), when the bound call would lack a
    required argument."""
    code = func.__code__
    argcount = code.co_argcount
    names = code.co_varnames
    missing = [n for n in names[skip:argcount - len(func.__defaults__ or ())] if n not in kwargs]
    kind = 'positional'
    if not missing:
        kwdefaults = func.__kwdefaults__ or {}
        missing = [n for n in names[argcount:argcount + code.co_kwonlyargcount]
                   if n not in kwargs and n not in kwdefaults]
        kind = 'keyword-only'
    if not missing:
        return
    quoted = ["'%s'" % n for n in missing]
    if len(quoted) == 1:
        listed = quoted[0]
    elif len(quoted) == 2:
        listed = '%s and %s' % tuple(quoted)
    else:
        listed = '%s, and %s' % (', '.join(quoted[:-1]), quoted[-1])
    raise TypeError('%s() missing %d required %s argument%s: %s' % (
        func.__name__, len(missing), kind, 's' if len(missing) > 1 else '', listed))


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
        try:
            location = inspect.getsourcelines(obj)[1]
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

    def __init__(self, parent=None, uid=None, parameters=None, description=None,
                 name=None, report=None):
        self.parent = parent
        if type(self).uid is _UID:
            # what the setter stores, without its call
            self.__dict__['uid'] = item_uid(uid, parent)
        else:
            # a class of its own uid (the common containers keep a fixed one)
            self.uid = uid
        local = ParameterDict() if parameters is None else ParameterDict(parameters)
        chain = getattr(parent, 'parameters', None)
        if isinstance(chain, ParameterMap):
            # what new_child(local) builds, without its extra call
            self.parameters = type(chain)(local, *chain.maps)
        else:
            self.parameters = ParameterMap(local)
        self.__dict__['result'] = Passed
        if description is not None:
            self.description = description
        # without one, a name set before this constructor ran stays
        if name is not None:
            self.name = name
        # set only when given: an item that has no `report` falls back to
        # its own default
        if report is not None:
            self.report = report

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

    __enter__ = _driver.enter
    __exit__ = _driver.exit

    def apply_parameters(self, function, parameters, pargs=()):
        """A callable of no arguments that calls `function` with `pargs`,
        then by name with every further argument found in `parameters` or
        in their `internal` part.  A `Parameter` found there is evaluated
        for this item.  A required argument found nowhere is a TypeError."""
        skip = len(pargs)
        func = function
        if type(func) is types.MethodType:
            func = func.__func__
            skip += 1
        if type(func) is types.FunctionType and '__wrapped__' not in func.__dict__ \
                and '__signature__' not in func.__dict__:
            # a plain function: its code object tells its parameters; most
            # sections take none beyond the instance
            code = func.__code__
            if code.co_argcount <= skip and not code.co_kwonlyargcount:
                names = ()
            else:
                names = _code_names(code, skip)
        else:
            func = None
            names = _signature_names(function, len(pargs))
        kwargs = {}
        if names:
            internal = getattr(parameters, 'internal', None)
            for name in names:
                value = _chain_get(parameters, name)
                if value is _MISSING:
                    if internal is None:
                        continue
                    value = _chain_get(internal, name)
                    if value is _MISSING:
                        continue
                if isinstance(value, Parameter):
                    value = value(section=self)
                kwargs[name] = value
        # every name found leaves nothing missing, unless positional-only
        # arguments beyond the given ones can never be found by name
        if func is not None and (len(kwargs) != len(names) or code.co_posonlyargcount > skip):
            _check_missing(func, skip, kwargs)
        return functools.partial(function, *pargs, **kwargs)

    # -- result methods: each ends the running item with its result
    aborted = result_method('TestItem', 'aborted', 'Ombril%sSignal')
    blocked = result_method('TestItem', 'blocked', 'Ombril%sSignal')
    errored = result_method('TestItem', 'errored', 'Ombril%sSignal')
    failed = result_method('TestItem', 'failed', 'Ombril%sSignal')
    passed = result_method('TestItem', 'passed', 'Ombril%sSignal')
    passx = result_method('TestItem', 'passx', 'Ombril%sSignal')
    skipped = result_method('TestItem', 'skipped', 'Ombril%sSignal')
