"""Helpers shared by the core modules: traceback filtering, debugger start,
signature inspection, and finding the function behind an item."""

import functools
import importlib
import inspect
import re
import sys
import traceback
import types

__ombril_infra__ = True

__all__ = ['format_filter_exception', 'filter_exception', 'start_pdb',
           'hasarg', 'unwrap', 'getname', 'getfullargspec',
           'HarnessMember', 'harness_names']


# the column markers under a traceback line; compiled when first needed
# (only an error's traceback reads them), not at every start
_MARKERS = r'^\s+[\^~]+\s*$'
_markers = None


def _is_infra(frame):
    return bool(frame.f_globals.get('__ombril_infra__', False))


def filter_exception(tb):
    """The traceback without the harness's own frames.

    A traceback made only of harness frames comes back unchanged, so that an
    error inside the harness still shows where it happened."""
    frames = []
    node = tb
    while node is not None:
        if not _is_infra(node.tb_frame):
            frames.append(node)
        node = node.tb_next
    if not frames or len(frames) == _length(tb):
        return tb
    new = None
    for node in reversed(frames):
        new = types.TracebackType(new, node.tb_frame, node.tb_lasti, node.tb_lineno)
    return new


def _length(tb):
    n = 0
    while tb is not None:
        n += 1
        tb = tb.tb_next
    return n


def format_filter_exception(exc_type, exc_value, tb):
    """The text of an exception, with its filtered traceback."""
    if tb is not None:
        tb = filter_exception(tb)
    global _markers
    if _markers is None:
        _markers = re.compile(_MARKERS)
    markers = _markers
    text = ''.join(traceback.format_exception(exc_type, exc_value, tb))
    # tracebacks read as the interpreters the scripts were written for show
    # them: without the column markers that newer ones add under a line
    return '\n'.join(line for line in text.rstrip('\n').split('\n')
                     if not markers.match(line))


def start_pdb(pdb_option=True):
    """Open the debugger on the exception being handled."""
    if not pdb_option:
        return
    import pdb
    tb = sys.exc_info()[2]
    debugger = pdb.Pdb()
    debugger.reset()
    if tb is None:
        debugger.set_trace(inspect.currentframe().f_back)
    else:
        debugger.interaction(None, tb)


def getfullargspec(func):
    """inspect.getfullargspec that sees through partials, proxies and
    callables carrying a __signature__."""
    try:
        return inspect.getfullargspec(func)
    except TypeError:
        sig = inspect.signature(func)
    args, varargs, kwonly, varkw, defaults, kwdefaults = [], None, [], None, [], {}
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            args.append(p.name)
            if p.default is not p.empty:
                defaults.append(p.default)
        elif p.kind is p.VAR_POSITIONAL:
            varargs = p.name
        elif p.kind is p.KEYWORD_ONLY:
            kwonly.append(p.name)
            if p.default is not p.empty:
                kwdefaults[p.name] = p.default
        else:
            varkw = p.name
    return inspect.FullArgSpec(args, varargs, varkw, tuple(defaults) or None,
                               kwonly, kwdefaults or None, {})


def hasarg(func, name):
    """Whether `func` takes an argument called `name` (by that name)."""
    try:
        sig = inspect.signature(func)
    except (TypeError, ValueError):
        return False
    param = sig.parameters.get(name)
    return param is not None and param.kind in (
        param.POSITIONAL_OR_KEYWORD, param.KEYWORD_ONLY)


def getname(func):
    """Display name of a function, partial or callable object."""
    if isinstance(func, functools.partial):
        return getname(func.func)
    # read for every processor item that has no name of its own
    name = getattr(func, '__name__', None)
    if isinstance(name, str) and name:
        return name
    name = getattr(func, '__qualname__', None)
    if isinstance(name, str) and name:
        return name
    return type(func).__name__


# -- members that are C++ of a core module
#
# Where an item's hot operation is done by C++, the core module offers it in
# its `__ombril_harness__` namespace and the harness module binds it.  A core
# module that imports the harness module when it loads cannot be imported by
# it then: such members are taken from the core module when first used.


def _harness(module):
    return importlib.import_module(module).__ombril_harness__


class HarnessMember(object):
    """A class member that is `name` of the core module `module`'s harness
    namespace: looked up there when the member is first read (or assigned,
    or deleted) and put in the class in place of this stand-in, so that
    every later use finds it directly."""

    __slots__ = ('module', 'name', 'owner', 'attr')

    def __init__(self, module, name):
        self.module = module
        self.name = name

    def __set_name__(self, owner, attr):
        self.owner = owner
        self.attr = attr

    def _bind(self):
        member = getattr(_harness(self.module), self.name)
        setattr(self.owner, self.attr, member)
        return member

    def __get__(self, obj, cls=None):
        member = self._bind()
        get = getattr(type(member), '__get__', None)
        return member if get is None else get(member, obj, cls)

    def __set__(self, obj, value):
        self._bind()
        setattr(obj, self.attr, value)

    def __delete__(self, obj):
        self._bind()
        delattr(obj, self.attr)


def harness_names(namespace, module, names):
    """A module `__getattr__` for the module whose globals are `namespace`:
    the functions `names`, of the core module `module`'s harness namespace,
    are bound into it when one of them is first asked for."""
    def __getattr__(name):
        if name in names:
            harness = _harness(module)
            for each in names:
                namespace[each] = getattr(harness, each)
            return namespace[name]
        raise AttributeError('module %r has no attribute %r' % (namespace['__name__'], name))
    return __getattr__


# unwrap(obj): what processors and markers are attached to, for a section
# item the method it runs, anything else unchanged.  Read for every item:
# C++ of the processor decorator module (which imports this module when it
# loads), bound when first asked for.  C++: cpp/ombril/processors/decorator.cpp,
# unwrap_item
__getattr__ = harness_names(globals(), 'tarnis.ombril.processors.decorator', ('unwrap',))
