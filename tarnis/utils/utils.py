"""Small helpers shared by the harness."""

from collections.abc import Mapping, Sequence

__all__ = ['chainattrget', 'repr_data', 'text_of', 'TextTooLarge', 'TEXT_LIMIT']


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


# -- text forms of loaded data
#
# YAML aliases let a few lines of a file stand for a structure whose text
# form takes gigabytes (nine lists of nine references to the one before,
# nine times over).  A text form made of loaded data is measured before it
# is made, each shared part once.

TEXT_LIMIT = 16 * 1024 * 1024


class TextTooLarge(ValueError):
    """A text form that would hold more characters than its bound."""


def text_of(value, limit=TEXT_LIMIT):
    """`value` when it is a text, else `str(value)`; TextTooLarge when that
    would hold more than `limit` characters."""
    if isinstance(value, str):
        text = value
    else:
        _TextSize(limit).of(value, top=True)
        text = str(value)
    if len(text) > limit:
        raise TextTooLarge(_too_long(limit))
    return text


def _too_long(limit):
    return 'its text would hold more than %s' % (
        '%d MiB' % (limit >> 20) if limit and not limit % (1 << 20) else '%d characters' % limit)


_ATOMS = (str, int, float, bool, type(None))
_CLOSE = {list: (1, 1), tuple: (1, 1), dict: (1, 1), set: (1, 1), frozenset: (11, 2)}


class _TextSize(object):
    """The length of the text form of plain data (mappings, lists, tuples,
    sets of texts and numbers), as repr makes it, added up without making
    it.  A part met again counts its measured size without being walked
    again, unless it lies on a loop (a part that holds itself, which repr
    shows as "[...]" where it meets it again): how much of such a part is
    shown depends on where it is met.  Past `limit` characters, or past
    `limit` / 64 mappings, lists and sets opened, TextTooLarge."""

    def __init__(self, limit):
        self.limit = limit
        self.opened = 0
        # id -> size of the parts that lie on no loop
        self.known = {}
        # ids of the parts being measured
        self.open = set()

    def of(self, value, top=False):
        return self._size(value, top)[0]

    def _count(self, size):
        if size > self.limit:
            raise TextTooLarge(_too_long(self.limit))

    def _size(self, value, top=False):
        # (size, whether a loop was met inside)
        kind = type(value)
        key = id(value)
        known = self.known.get(key)
        if known is not None:
            self._count(known)
            return known, False
        if kind in _ATOMS:
            size = len(value) if top and kind is str else len(repr(value))
            if kind is str:
                self.known[key] = size
            self._count(size)
            return size, False
        if kind not in _CLOSE:
            # another kind of object: its own text form, made
            size = len(str(value) if top else repr(value))
            self._count(size)
            return size, False
        if key in self.open:
            return 5, True
        self.opened += 1
        if self.opened > self.limit // 64:
            raise TextTooLarge('its text would take walking more than %d mappings and lists' % (
                self.limit // 64))
        self.open.add(key)
        try:
            size, looped = self._parts(kind, value)
        finally:
            self.open.discard(key)
        if not looped:
            self.known[key] = size
        return size, looped

    def _parts(self, kind, value):
        if kind is dict:
            parts = [part for pair in value.items() for part in pair]
            joints = 2 * len(value) + 2 * max(len(value) - 1, 0)  # ": " and ", "
        else:
            parts = list(value)
            joints = 2 * max(len(parts) - 1, 0)
            if kind is tuple and len(parts) == 1:
                joints = 1  # "(x,)"
        if not parts:
            size = {list: 2, tuple: 2, dict: 2, set: 5, frozenset: 11}[kind]
            self._count(size)
            return size, False
        opening, closing = _CLOSE[kind]
        size = opening + closing + joints
        looped = False
        for part in parts:
            each, inner = self._size(part)
            size += each
            self._count(size)
            looped = looped or inner
        return size, looped
