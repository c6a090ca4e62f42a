"""YAML loading for the harness: safe loading only.

    Loader(schema=SCHEMA).load('file.yaml')   # or .load(mapping)

`load` takes a file path or data already loaded, and returns the data
validated against the schema (when one is given).  A file that cannot be
read, is not valid YAML or holds no mapping raises YAMLFileError naming the
file; data that does not match the schema raises SchemaError.
"""

import os

from tarnis.utils.schemaengine import validate
from tarnis.utils.yaml.files import read_mapping

__all__ = ['Loader']


class Loader(object):

    def __init__(self, schema=None):
        self.schema = schema

    def load(self, source):
        if isinstance(source, (str, bytes, os.PathLike)):
            data = read_mapping(source)
        else:
            data = source
        if self.schema is not None:
            data = validate(self.schema, data)
        return data

