"""Reading YAML files with the safe loader: tags that build objects or call
code are refused, whoever wrote the file.

Files are read through the library's C loader where it is built in, several
times faster than its pure-Python one on a large datafile; its safe loader
builds values with the same constructor and resolver, so they are the same.
Its C composer recurses once per level of nesting without a bound (a file
nested deeply enough ends the process), and takes files nested far deeper
than the pure loader can read: it is stopped at FAST_DEPTH levels.  Whatever
the C loader does not read, that file included, is read again by the pure
loader, which then decides as it always has: the same value, or the same
error, with the same message."""

import yaml

__all__ = ['YAMLFileError', 'read_mapping', 'mapping_of']

# Collections nested deeper than this are left to the pure loader, which
# reads some hundreds of levels before its own recursion ends with "nested too
# deeply"; real files nest a few levels.
FAST_DEPTH = 100


class YAMLFileError(ValueError):
    """A YAML file that cannot be read, is not valid YAML, or does not hold
    what its reader needs.  The text names the file."""


def read_mapping(path):
    """The mapping a YAML file holds, its keys texts; an empty file is an
    empty mapping."""
    try:
        data = _load(path)
    except OSError as e:
        raise YAMLFileError('cannot read %s: %s' % (path, e.strerror or e))
    except (yaml.YAMLError, UnicodeDecodeError) as e:
        raise YAMLFileError('%s is not valid YAML: %s' % (path, e))
    except RecursionError:
        # the reader recurses once per level of nesting
        raise YAMLFileError('%s cannot be read: it is nested too deeply' % path) from None
    return mapping_of(data, path)


def _load(path):
    loader = fast_loader()
    if loader is not None:
        try:
            with open(path, encoding='utf-8') as f:
                return _single(loader(f))
        except Exception:
            # the pure loader reports what is wrong, as it always has
            pass
    with open(path, encoding='utf-8') as f:
        return yaml.safe_load(f)


def _single(loader):
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


class _TooDeep(Exception):
    """Nesting past FAST_DEPTH: the pure loader reads the file instead."""


class _Bounded(object):
    """The resolver's hooks around each node the composer builds (the C
    composer calls them too), counting how deep it is: the C composer
    recurses once per level and never goes past `limit`."""

    depth = 0
    limit = FAST_DEPTH

    def descend_resolver(self, parent, index):
        if self.depth >= self.limit:
            raise _TooDeep()
        self.depth += 1
        if self.yaml_path_resolvers:
            super().descend_resolver(parent, index)

    def ascend_resolver(self):
        self.depth -= 1
        if self.yaml_path_resolvers:
            super().ascend_resolver()


# the fast loader class (or None) built on the C loader last seen, by that loader
_built = {}


def fast_loader():
    """The library's C loader with its nesting bounded, or None where the
    library has none."""
    c_loader = getattr(yaml, 'CSafeLoader', None)
    if c_loader is None:
        return None
    if c_loader not in _built:
        _built.clear()
        _built[c_loader] = _bounded(c_loader)
    return _built[c_loader]


def _bounded(c_loader):
    loader = type('BoundedCSafeLoader', (_Bounded, c_loader), {})
    # a composer that does not call the hooks is not bounded by them: such a
    # loader is not used
    probe = loader('[[0]]')
    probe.limit = 1
    try:
        _single(probe)
    except _TooDeep:
        return loader
    except Exception:
        pass
    return None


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
