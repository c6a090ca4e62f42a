"""YAML loading for the harness: safe loading only.

    Loader(schema=SCHEMA).load('file.yaml')   # or .load(mapping)

`load` takes a file path or data already loaded, and returns the data
validated against the schema (when one is given).  A file that cannot be
read raises OSError, YAML that cannot be parsed yaml.YAMLError, data that
does not match the schema SchemaError.
"""

import os

import yaml

from tarnis.utils.schemaengine import validate

__all__ = ['Loader']


class Loader(object):

    def __init__(self, schema=None):
        self.schema = schema

    def load(self, source):
        if isinstance(source, (str, bytes, os.PathLike)):
            data = self.read(source)
        else:
            data = source
        if self.schema is not None:
            data = validate(self.schema, data)
        return data

    @staticmethod
    def read(path):
        # the safe loader builds plain data only: no object of a tag is made
        with open(path, encoding='utf-8') as f:
            return yaml.safe_load(f)
