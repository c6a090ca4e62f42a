"""Reading YAML files with the safe loader: tags that build objects or call
code are refused, whoever wrote the file."""

import yaml

__all__ = ['YAMLFileError', 'read_mapping', 'mapping_of']


class YAMLFileError(ValueError):
    """A YAML file that cannot be read, is not valid YAML, or does not hold
    what its reader needs.  The text names the file."""


def read_mapping(path):
    """The mapping a YAML file holds, its keys texts; an empty file is an
    empty mapping."""
    try:
        with open(path, encoding='utf-8') as f:
            data = yaml.safe_load(f)
    except OSError as e:
        raise YAMLFileError('cannot read %s: %s' % (path, e.strerror or e))
    except (yaml.YAMLError, UnicodeDecodeError) as e:
        raise YAMLFileError('%s is not valid YAML: %s' % (path, e))
    except RecursionError:
        # the reader recurses once per level of nesting
        raise YAMLFileError('%s cannot be read: it is nested too deeply' % path) from None
    return mapping_of(data, path)


def mapping_of(value, path, where=None):
    """`value`, checked to be a mapping whose keys are texts (None is an empty
    mapping); `where` names the part of the file `path` it comes from."""
    at = path if where is None else '%s: %s' % (path, where)
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise YAMLFileError('%s must hold a mapping of keys, not %s' % (at, type(value).__name__))
    for key in value:
        if not isinstance(key, str):
            raise YAMLFileError('%s: key %r is not a text' % (at, key))
    return value
