"""Small helpers shared by the harness."""

from collections.abc import Mapping, Sequence

__all__ = ['chainattrget', 'repr_data']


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
