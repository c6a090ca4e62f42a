"""The testbed object: a named set of devices with their attributes."""

from collections.abc import Mapping

__all__ = ['Testbed', 'Device', 'DeviceMap']


def _set_attributes(obj, attributes, where):
    """Each key of `attributes` as an attribute of `obj`; ValueError naming
    the key for one that cannot be: a special name (`__class__`,
    `__dict__`) would change what the object is, not describe it."""
    for key, value in attributes.items():
        if isinstance(key, str) and len(key) > 4 and key.startswith('__') and key.endswith('__'):
            raise ValueError('%skey %r cannot be an attribute: special names are refused' % (where, key))
        try:
            setattr(obj, key, value)
        except Exception as e:
            raise ValueError('%skey %r cannot be an attribute: %s: %s' % (
                where, key, type(e).__name__, e)) from None


class Device(object):
    """One device.  Every key of its description is an attribute; `name` is
    the name the testbed knows it by and `alias` another name for it (the
    name itself when none is given)."""

    def __init__(self, name, attributes=None):
        attributes = attributes or {}
        _set_attributes(self, attributes, 'devices.%s: ' % name)
        self.name = name
        self.alias = attributes.get('alias') or name

    def __repr__(self):
        return '<Device %r>' % self.name


class DeviceMap(Mapping):
    """The testbed's devices by name, in the order given; a device's alias
    finds it too.  Iterating gives the names."""

    def __init__(self, devices=()):
        self._by_name = {}
        self._by_alias = {}
        for device in devices:
            for key in {device.name, device.alias}:
                if key in self._by_name or key in self._by_alias:
                    raise ValueError('two devices are named or aliased %r' % key)
            self._by_name[device.name] = device
            self._by_alias[device.alias] = device

    def __getitem__(self, key):
        device = self._by_name.get(key)
        return device if device is not None else self._by_alias[key]

    def __iter__(self):
        return iter(self._by_name)

    def __len__(self):
        return len(self._by_name)


class Testbed(object):
    """A testbed: `name`, `devices` (a DeviceMap), `raw_config` (the mapping
    it was built from), and every key of its own description as an
    attribute."""

    def __init__(self, name, devices=(), raw_config=None, attributes=None):
        _set_attributes(self, attributes or {}, 'testbed: ')
        self.name = name
        self.devices = DeviceMap(devices)
        self.raw_config = raw_config

    def __repr__(self):
        return '<Testbed %r>' % self.name
