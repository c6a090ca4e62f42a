"""Small helpers shared by the harness."""

import importlib
from collections.abc import Mapping, Sequence

__all__ = ['chainattrget', 'repr_data', 'HarnessMember', 'harness_names']


def chainattrget(obj, path):
    """The value reached from `obj` along the dotted `path`: each step reads a
    key of a mapping, a position of a list (`ports.0`) or an attribute of
    any other object.  A None path gives `obj` itself.  A step that finds
    nothing raises KeyError naming that step."""
    if path is None:
        return obj
    for name in path.split('.'):
        if isinstance(obj, Mapping):
            # keys only: a path naming `items` must not reach the method
            try:
                obj = obj[name]
            except KeyError:
                raise KeyError(name) from None
            continue
        if isinstance(obj, Sequence) and not isinstance(obj, (str, bytes)):
            try:
                obj = obj[int(name)]
            except (ValueError, IndexError):
                raise KeyError(name) from None
            continue
        try:
            obj = getattr(obj, name)
        except AttributeError:
            raise KeyError(name) from None
    return obj


_PLAIN = (int, float, type(None))


def repr_data(data):
    """The reportable form of a value: plain data (text, numbers, booleans,
    None, and lists and mappings of them) as it is, mappings with their keys
    as text, tuples and sets as lists; any other object as its repr text."""
    if isinstance(data, str):
        # a text of a derived class (a uid) as the plain text
        return str.__str__(data)
    if isinstance(data, _PLAIN):
        return data
    if isinstance(data, dict):
        return {key if isinstance(key, str) else repr(key): repr_data(value)
                for key, value in data.items()}
    if isinstance(data, (list, tuple)):
        return [repr_data(value) for value in data]
    if isinstance(data, (set, frozenset)):
        # in a stable order, whatever the hashing of this process
        return sorted((repr_data(value) for value in data), key=repr)
    return repr(data)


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
