"""Reference markups in loaded YAML data.

A reference markup is a percent sign and a dotted path in braces,
`%{parameters.vlan}`, standing for the value found along that path.  The
processor walks loaded data and replaces every reference met in its texts
by the text of the value it names; a value that itself holds references is
resolved in turn, and a reference that leads back to itself is an error.

What a file makes of itself is bounded: a resolved text holds at most
16 MiB (a YAML alias can stand for a structure whose text form takes
gigabytes, and each step of a chain of references can double the text),
and resolving one text meets at most 131072 references.
"""

import re

from tarnis.utils import utils
from tarnis.utils.utils import TEXT_LIMIT, TextTooLarge, text_of
from tarnis.utils.yaml.exceptions import MarkupError

__all__ = ['TestbedMarkupProcessor']

# group 0 the whole markup, group 1 its opening, group 2 the dotted path;
# a path step is anything but blanks, dots, braces and percent signs, so
# that interface names such as Gi0/0/1 can be named
REFERENCE_MARKUP = re.compile(r'(%\{)([^\s.{}%]+(?:\.[^\s.{}%]+)*)\}')

# how many references resolving one text may meet, at every depth
STEP_LIMIT = 1 << 17
# how much text resolving all the texts of one `process` call may make
TOTAL_LIMIT = 4 * TEXT_LIMIT


class TestbedMarkupProcessor(object):
    """Resolves reference markups against the data being processed (or
    against `locations` when a handler call is given one).

    `p_reference_markup` is the handler of one reference; subclasses replace
    it to answer some references from elsewhere."""

    def __init__(self):
        # the data `process` works on: what references are resolved against
        self.data = None

    def match_reference_markup(self, text, pos=0):
        """The match of the first reference markup in `text` from `pos` on
        (its spans count from the start of `text`), or None."""
        if not isinstance(text, str):
            return None
        return REFERENCE_MARKUP.search(text, pos)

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
        text = text_of(value)
        markup = match.group(0)
        if len(text) > len(markup) and len(data) + data.count(markup) * (len(text) - len(markup)) > TEXT_LIMIT:
            raise TextTooLarge(_TOO_LONG)
        return data.replace(markup, text)

    def process(self, data, locations=None):
        """Resolve every reference in the texts of `data` (mappings and
        lists are walked and changed in place); returns the data."""
        self.data = data
        try:
            return self._walk(data, [], locations, {}, _Resolution())
        except RecursionError:
            raise MarkupError('Caught error while processing markups: \n'
                              'The data is nested too deeply to resolve\n') from None

    def _walk(self, node, index, locations, seen, run):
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
                node[key] = self._walk(node[key], index + [str(key)], locations, seen, run)
        elif isinstance(node, list):
            for i, value in enumerate(node):
                node[i] = self._walk(value, index + [str(i)], locations, seen, run)
        elif isinstance(node, str):
            node = self.resolve_text(node, index, locations, _run=run)
        return node

    def resolve_text(self, text, index, locations=None, chain=(), _run=None):
        """`text` with each of its reference markups replaced by what the
        handler gives for it, itself resolved the same way.  `chain` holds
        the (path, markup) of the references being resolved around it."""
        if _run is None:
            _run = _Resolution()
        if not chain:
            _run.steps = 0
            try:
                return self._resolve_text(text, index, locations, chain, _run)
            except RecursionError:
                # each reference in a chain is resolved one level deeper
                match = self.match_reference_markup(text)
                raise MarkupError(_message(index, match.group(0) if match else text)
                                  + 'The references are chained too deeply to resolve\n') from None
        return self._resolve_text(text, index, locations, chain, _run)

    def _markups(self, text):
        # (start, end, markup, path) of each reference markup in `text`
        own = getattr(self.match_reference_markup, '__func__', None) is TestbedMarkupProcessor.match_reference_markup
        pos = 0
        while True:
            if own:
                match = REFERENCE_MARKUP.search(text, pos)
                at = 0
            else:
                # a subclass's search sees what is left of the text
                match = self.match_reference_markup(text[pos:])
                at = pos
            if not match or at + match.end(0) <= pos:
                return
            yield at + match.start(0), at + match.end(0), match.group(0), match.group(2)
            pos = at + match.end(0)

    def _resolve_text(self, text, index, locations, chain, run):
        out = []
        size = 0
        pos = 0
        markup = None
        try:
            for start, end, markup, path in self._markups(text):
                resolved = self._resolve_markup(markup, path, index, locations, chain, run)
                size += start - pos + len(resolved)
                if size > TEXT_LIMIT:
                    raise TextTooLarge(_TOO_LONG)
                out.append(text[pos:start])
                out.append(resolved)
                pos = end
            if not out:
                return text
            if len(out) == 2 and not out[0] and pos == len(text):
                # the text is one reference: its resolved text as it is
                return out[1]
            size += len(text) - pos
            if size > TEXT_LIMIT:
                raise TextTooLarge(_TOO_LONG)
            run.made += size
            if run.made > TOTAL_LIMIT:
                raise TextTooLarge(_TOO_MUCH)
        except TextTooLarge as e:
            if chain:
                raise
            # said of the reference of the text being resolved that it was at
            raise MarkupError('Cannot resolve %s at %s: %s' % (markup, '.'.join(index), e)) from None
        out.append(text[pos:])
        return ''.join(out)

    def _resolve_markup(self, markup, path, index, locations, chain, run):
        """The resolved text of one reference met in a text."""
        if any(path == seen for seen, _ in chain):
            loop = ' -> '.join([m for _, m in chain] + [markup])
            raise MarkupError(_message(index, chain[0][1])
                              + 'The reference leads back to itself: %s\n' % loop)
        run.steps += 1
        if run.steps > STEP_LIMIT:
            raise TextTooLarge('it leads to more than %d references' % STEP_LIMIT)
        # the handler sees the markup on its own: what it gives back is
        # that reference's value, whatever text stands around it
        answer = self.p_reference_markup(self.match_reference_markup(markup), markup,
                                         index, locations)
        if answer is None:
            # not answered: the markup stays as written
            return markup
        answer = text_of(answer)
        # an answer met again is resolved as it was the first time: a chain
        # of references that each name the next twice is walked once
        key = path, answer
        resolved = run.done.get(key)
        if resolved is None:
            resolved = self.resolve_text(answer, index, locations, chain + ((path, markup),), run)
            run.done[key] = resolved
        return resolved


class _Resolution(object):
    """What the texts of one `process` call share as they are resolved:
    the resolved text of each (path, answer) met, how many references
    resolving the current text has met, and how much resolved text the
    call has made (a file of many references to one large text would
    otherwise make many copies of it)."""

    __slots__ = ('done', 'steps', 'made')

    def __init__(self):
        self.done = {}
        self.steps = 0
        self.made = 0


_TOO_MUCH = "the file's resolved texts would hold more than %d MiB" % (TOTAL_LIMIT >> 20)
_TOO_LONG = 'its text would hold more than %d MiB' % (TEXT_LIMIT >> 20)


def _message(index, markup):
    return 'Caught error while processing markups: \nIndex: %s\nMarkup: %s\n' % (
        '.'.join(index), markup)
