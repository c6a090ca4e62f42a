"""Small helpers shared by the harness."""

__all__ = ['repr_data']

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
