"""Small helpers shared by the harness."""

from collections.abc import Mapping, Sequence

__all__ = ['chainattrget']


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
