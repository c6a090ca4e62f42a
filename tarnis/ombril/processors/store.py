"""The processors attached to one target, held per kind.

A store holds one list per kind ('context', 'pre', 'post', 'exception'),
readable as attributes of those names.  `get` hands out a copy: the caller
may extend it without touching the store.
"""

from tarnis.ombril.utils import HarnessMember

__ombril_infra__ = True

__all__ = ['ProcessorStore']

KINDS = ('context', 'pre', 'post', 'exception')


class ProcessorStore(object):
    """Processor entries of one target (or of the whole process), by kind."""

    __slots__ = KINDS

    def __init__(self, context=None, pre=None, post=None, exception=None):
        self.context = list(context or ())
        self.pre = list(pre or ())
        self.post = list(post or ())
        self.exception = list(exception or ())

    # get(self, kind, default=None): a new list of the entries of `kind`;
    # `default` for another key.  The processor handler reads it for every
    # item: C++ of the decorator module (which imports this module when it
    # loads), bound at its first use.  C++: cpp/ombril/processors/decorator.cpp,
    # store_get
    get = HarnessMember('tarnis.ombril.processors.decorator', 'store_get')

    def extend(self, context=(), pre=(), post=(), exception=()):
        """Add entries after those already held; returns the store."""
        self.context.extend(context or ())
        self.pre.extend(pre or ())
        self.post.extend(post or ())
        self.exception.extend(exception or ())
        return self

    def update(self, mapping):
        """Merge a mapping of kind to entries (a script's global_processors)
        into the store, after the entries already held."""
        return self.extend(**mapping)

    def copy(self):
        """A new store with the same entries, in lists of its own."""
        return ProcessorStore(self.context, self.pre, self.post, self.exception)

    def __repr__(self):
        return '<ProcessorStore %s>' % ', '.join(
            '%s=%r' % (kind, getattr(self, kind)) for kind in KINDS)
