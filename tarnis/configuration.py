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
        if dict.__contains__(self, key):
            return dict.__getitem__(self, key)
        node = self
        for part in str(key).split('.'):
            if isinstance(node, dict) and part in node:
                node = dict.__getitem__(node, part)
            else:
                return default
        return node

    def load(self, mapping):
        """Merge a (possibly nested) mapping into the configuration."""
        self.update(mapping)


configuration = Configuration()
