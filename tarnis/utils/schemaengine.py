"""A small schema engine: validate plain data against a schema.

    schema = {Optional('timeout'): int,
              'action': Default(Or('email', 'pdb'), 'email'),
              'patterns': Use(check)}
    validate(schema, data)  # the validated data, or SchemaError

A schema is one of:
- a mapping of keys to schemas: the data must be a mapping; a plain key must
  be present unless its schema is a `Default`, a key marked `Optional` may be
  absent, and a key the schema does not name is refused;
- a type: the value must be an instance of it;
- `Use(callable)`: the value is replaced by what the callable returns;
- `Or(*alternatives)`: the value must satisfy one of the alternatives;
- `Default(schema, default)`: the value must satisfy `schema`; an absent key
  takes `default`;
- any other value: the data must equal it.
"""

from tarnis.utils.exceptions import SchemaError

__all__ = ['Optional', 'Use', 'Or', 'Default', 'Schema', 'validate']


class Optional(object):
    """Marks a mapping key that may be absent."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return 'Optional(%r)' % (self.key,)


class Use(object):
    """A value is valid when the callable accepts it; it becomes the
    callable's result."""

    def __init__(self, callable_):
        self.callable = callable_

    def validate(self, value, where):
        try:
            return self.callable(value)
        except SchemaError as e:
            raise SchemaError('%s%s' % (where, e)) from None
        except Exception as e:
            raise SchemaError('%s%r is not valid: %s: %s'
                              % (where, value, type(e).__name__, e)) from None

    def __repr__(self):
        return 'Use(%s)' % getattr(self.callable, '__name__', self.callable)


class Or(object):
    """A value is valid when it satisfies one of the alternatives."""

    def __init__(self, *alternatives):
        self.alternatives = alternatives

    def validate(self, value, where):
        for alternative in self.alternatives:
            try:
                return validate(alternative, value, where)
            except SchemaError:
                continue
        raise SchemaError('%s%r is not one of %s'
                          % (where, value, ', '.join(_describe(a) for a in self.alternatives)))

    def __repr__(self):
        return 'Or(%s)' % ', '.join(repr(a) for a in self.alternatives)


class Default(object):
    """A value must satisfy `schema`; an absent key takes `default`."""

    def __init__(self, schema, default):
        self.schema = schema
        self.default = default

    def validate(self, value, where):
        return validate(self.schema, value, where)

    def __repr__(self):
        return 'Default(%r, %r)' % (self.schema, self.default)


class Schema(object):
    """A schema kept for repeated validation."""

    def __init__(self, schema):
        self.schema = schema

    def validate(self, data):
        return validate(self.schema, data)


def _describe(schema):
    if isinstance(schema, type):
        return schema.__name__
    return repr(schema)


def validate(schema, data, where=''):
    """`data` validated against `schema`; raises SchemaError naming the key
    and what is wrong."""
    if isinstance(schema, (Use, Or, Default)):
        return schema.validate(data, where)
    if isinstance(schema, type):
        if isinstance(data, schema):
            return data
        raise SchemaError('%sexpected %s, got %s %r'
                          % (where, schema.__name__, type(data).__name__, data))
    if isinstance(schema, dict):
        return _validate_mapping(schema, data, where)
    if data == schema:
        return data
    raise SchemaError('%sexpected %r, got %r' % (where, schema, data))


def _validate_mapping(schema, data, where):
    if not isinstance(data, dict):
        raise SchemaError('%sexpected a mapping, got %s %r'
                          % (where, type(data).__name__, data))
    out = {}
    known = set()
    for marker, value_schema in schema.items():
        optional = isinstance(marker, Optional)
        key = marker.key if optional else marker
        known.add(key)
        if key in data:
            out[key] = validate(value_schema, data[key], '%skey %r: ' % (where, key))
        elif isinstance(value_schema, Default):
            out[key] = value_schema.default
        elif not optional:
            raise SchemaError('%smissing key %r' % (where, key))
    unknown = [key for key in data if key not in known]
    if unknown:
        raise SchemaError('%sunknown key%s %s (known: %s)'
                          % (where, 's' if len(unknown) > 1 else '',
                             ', '.join(repr(k) for k in unknown),
                             ', '.join(repr(k) for k in sorted(known, key=str))))
    return out
