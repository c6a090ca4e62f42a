"""Run configuration: a flat store read with dotted keys.

    from tarnis.configuration import configuration
    configuration.get('ombril.processors.report', False)

Nested mappings are reachable by dotted keys too: after
``configuration.load({'a': {'b': 1}})`` the key ``'a.b'`` reads 1.
"""

__all__ = ['Configuration', 'configuration']

_MISSING = object()


class Configuration(dict):
    """A dict whose `get` also walks nested mappings along a dotted key."""

    def get(self, key, default=None):
        """The value stored for `key`, else the one reached along its dotted
        parts through nested mappings, else `default`."""
        value = dict.get(self, key, _MISSING)
        if value is not _MISSING:
            return value
        text = str(key)
        if not self:
            return default
        node = self
        for part in text.split('.'):
            if isinstance(node, dict) and part in node:
                node = dict.__getitem__(node, part)
            else:
                return default
        return node

    def load(self, mapping):
        """Merge a (possibly nested) mapping into the configuration: nested
        mappings are merged key by key, anything else replaces what was
        there."""
        _merge(self, mapping)


def _merge(target, mapping):
    for key, value in mapping.items():
        current = dict.get(target, key, _MISSING)
        if isinstance(value, dict) and isinstance(current, dict):
            current = dict(current)
            _merge(current, value)
            dict.__setitem__(target, key, current)
        else:
            dict.__setitem__(target, key, value)


configuration = Configuration()
