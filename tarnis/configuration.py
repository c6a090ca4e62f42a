"""Run configuration: a flat store read with dotted keys.

    from tarnis.configuration import configuration
    configuration.get('ombril.processors.report', False)

Nested mappings are reachable by dotted keys too: after
``configuration.load({'a': {'b': 1}})`` the key ``'a.b'`` reads 1.
"""

from tarnis.utils.utils import HarnessMember

__all__ = ['Configuration', 'configuration']

_MISSING = object()


class Configuration(dict):
    """A dict whose `get` also walks nested mappings along a dotted key."""

    # get(key, default=None): the value stored for the key, else the one
    # reached along its dotted parts through nested dicts, else the default.
    # The executer reads a setting for every item: C++ of its module, which
    # imports this module when it loads, bound at the first use.
    get = HarnessMember('tarnis.ombril.executer.implementation', 'configuration_get')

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
