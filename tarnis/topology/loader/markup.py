"""Reference markups in loaded YAML data.

A reference markup is a percent sign and a dotted path in braces,
`%{parameters.vlan}`, standing for the value found along that path.  The
processor walks loaded data and replaces every reference met in its texts
by the text of the value it names; a value that itself holds references is
resolved in turn, and a reference that leads back to itself is an error.
"""

import re

from tarnis.utils import utils
from tarnis.utils.yaml.exceptions import MarkupError

__all__ = ['TestbedMarkupProcessor']

# group 0 the whole markup, group 1 its opening, group 2 the dotted path;
# a path step is anything but blanks, dots, braces and percent signs, so
# that interface names such as Gi0/0/1 can be named
REFERENCE_MARKUP = re.compile(r'(%\{)([^\s.{}%]+(?:\.[^\s.{}%]+)*)\}')


class TestbedMarkupProcessor(object):
    """Resolves reference markups against the data being processed (or
    against `locations` when a handler call is given one).

    `p_reference_markup` is the handler of one reference; subclasses replace
    it to answer some references from elsewhere."""

    def __init__(self):
        # the data `process` works on: what references are resolved against
        self.data = None

    def match_reference_markup(self, text):
        """The match of the first reference markup in `text`, or None."""
        if not isinstance(text, str):
            return None
        return REFERENCE_MARKUP.search(text)

    def p_reference_markup(self, match, data, index, locations=None):
        """`data` with every occurrence of the matched markup replaced by the
        text of the value its path names in `locations` (by default the
        processed data).  `index` names where `data` stands, for the error."""
        if not match:
            return None
        root = self.data if locations is None else locations
        try:
            value = utils.chainattrget(root, match.group(2))
        except KeyError as e:
            raise MarkupError(_message(index, match.group(0))) from e
        return data.replace(match.group(0), value if isinstance(value, str) else str(value))

    def process(self, data, locations=None):
        """Resolve every reference in the texts of `data` (mappings and
        lists are walked and changed in place); returns the data."""
        self.data = data
        try:
            return self._walk(data, [], locations, {})
        except RecursionError:
            raise MarkupError('Caught error while processing markups: \n'
                              'The data is nested too deeply to resolve\n') from None

    def _walk(self, node, index, locations, seen):
        # A mapping or list met again (YAML aliases share one object, and
        # may nest it in itself) was resolved in place the first time:
        # walking it once keeps an alias-heavy file linear.  `seen` keeps
        # each one by its id, and alive, for the walk.
        if isinstance(node, (dict, list)):
            if id(node) in seen:
                return node
            seen[id(node)] = node
        if isinstance(node, dict):
            for key in list(node):
                node[key] = self._walk(node[key], index + [str(key)], locations, seen)
        elif isinstance(node, list):
            for i, value in enumerate(node):
                node[i] = self._walk(value, index + [str(i)], locations, seen)
        elif isinstance(node, str):
            node = self.resolve_text(node, index, locations)
        return node

    def resolve_text(self, text, index, locations=None, chain=()):
        """`text` with each of its reference markups replaced by what the
        handler gives for it, itself resolved the same way.  `chain` holds
        the (path, markup) of the references being resolved around it."""
        if not chain:
            try:
                return self._resolve_text(text, index, locations, chain)
            except RecursionError:
                # each reference in a chain is resolved one level deeper
                match = self.match_reference_markup(text)
                raise MarkupError(_message(index, match.group(0) if match else text)
                                  + 'The references are chained too deeply to resolve\n') from None
        return self._resolve_text(text, index, locations, chain)

    def _resolve_text(self, text, index, locations, chain):
        out = []
        pos = 0
        while True:
            match = self.match_reference_markup(text[pos:])
            if not match or match.end(0) == 0:
                break
            markup, path = match.group(0), match.group(2)
            if any(path == seen for seen, _ in chain):
                loop = ' -> '.join([m for _, m in chain] + [markup])
                raise MarkupError(_message(index, chain[0][1])
                                  + 'The reference leads back to itself: %s\n' % loop)
            # the handler sees the markup on its own: what it gives back is
            # that reference's value, whatever text stands around it
            resolved = self.p_reference_markup(self.match_reference_markup(markup), markup,
                                               index, locations)
            if resolved is None:
                # not answered: the markup stays as written
                resolved = markup
            else:
                resolved = self.resolve_text(str(resolved), index, locations,
                                             chain + ((path, markup),))
            out.append(text[pos:pos + match.start(0)])
            out.append(resolved)
            pos += match.end(0)
        out.append(text[pos:])
        return ''.join(out)


def _message(index, markup):
    return 'Caught error while processing markups: \nIndex: %s\nMarkup: %s\n' % (
        '.'.join(index), markup)
