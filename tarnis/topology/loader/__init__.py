"""Loading a testbed from a YAML file.

    testbed:            # optional: the testbed's own attributes
      name: lab         # default: the file name without its extension
    devices:
      R1:               # the device's name
        alias: r1       # optional: another name for it
        os: ios         # any further keys: the device's attributes

The file is read with the safe loader.  Values are kept as written: a
reference markup in them is resolved where the testbed is referred to
(a datafile), relative to the testbed.
"""

import os

from tarnis.topology.testbed import Device, Testbed
from tarnis.utils.yaml.files import YAMLFileError, mapping_of, read_mapping

__all__ = ['load']


def load(path):
    """The testbed that the YAML file `path` describes; YAMLFileError, naming
    the file, when it cannot be read or does not describe one."""
    raw = read_mapping(path)
    info = mapping_of(raw.get('testbed'), path, 'testbed')
    devices = []
    default_name = os.path.splitext(os.path.basename(path))[0]
    try:
        for name, attributes in mapping_of(raw.get('devices'), path, 'devices').items():
            devices.append(Device(name, mapping_of(attributes, path, 'devices.%s' % name)))
        return Testbed(info.get('name') or default_name, devices, raw_config=raw, attributes=info)
    except ValueError as e:
        # YAMLFileError (a ValueError itself) already names the file
        if isinstance(e, YAMLFileError):
            raise
        raise YAMLFileError('%s: %s' % (path, e)) from None
