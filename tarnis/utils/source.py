"""The source of functions and classes as `inspect` gives it, with each
file read and parsed once.

    source_text(obj) -> inspect.getsource(obj)
    first_line(obj)  -> inspect.getsourcelines(obj)[1]

`inspect` parses a class's whole file at every question and tokenizes from
a function's first line to find where it ends: asked for every item of a
run, that grows with the square of the script.  Here a file's lines and
the blocks its syntax tree shows are kept while the module loaded from it
lives, so a file edited during the run is not read again (the code that
runs is the code loaded).  What this cannot answer as `inspect` would (a
lambda, a file that does not parse, a block whose end only the tokenizer
can tell) is asked of `inspect`.
"""

import ast
import inspect
import linecache
import re
import sys
import types
import weakref

__all__ = ['source_text', 'first_line']

# inspect's search, from a code object's first line back, for the line its
# block starts on
_BLOCK_START = re.compile(r'^(\s*def\s)|(\s*async\s+def\s)|(.*(?<!\w)lambda(:|\s))|^(\s*@)')
_DECORATOR = re.compile(r'^\s*@')
# what the tokenizer takes for indentation
_BLANKS = ' \t\f'
# what holds statements besides statements
_HOLDERS = (ast.stmt, ast.excepthandler) + ((ast.match_case,) if hasattr(ast, 'match_case') else ())

# files kept at most: one for each script a process loads, as a rule
_KEPT = 64
_files = {}


def source_text(obj):
    """inspect.getsource(obj)."""
    found = _find(obj)
    if found is None:
        return inspect.getsource(obj)
    kept, start = found
    last = kept.ends.get(start)
    if last is None:
        return ''.join(inspect.getblock(kept.lines[start:]))
    return ''.join(kept.lines[start:last])


def first_line(obj):
    """inspect.getsourcelines(obj)[1]: the first line (counted from 1) of
    the block that defines `obj`."""
    found = _find(obj)
    if found is None:
        return inspect.getsourcelines(obj)[1]
    return found[1] + 1


class _File(object):
    """A file's lines, as linecache gives them for its module, with where
    its def and class blocks end (by the line index they start on) and
    where the first class of each qualified name starts."""

    __slots__ = ('module', 'lines', 'ends', 'classes')

    def __init__(self, module, lines):
        self.module = weakref.ref(module)
        self.lines = lines
        self.ends = {}
        self.classes = {}
        try:
            tree = ast.parse(''.join(lines))
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            return
        self._walk(tree, [])

    def _walk(self, node, stack):
        # the order and the names of inspect's search for a class by its
        # qualified name: a function adds its name and "<locals>"; only
        # statements can hold a def or a class
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ClassDef):
                stack.append(child.name)
                self.classes.setdefault('.'.join(stack), _start(child))
                self._block(child)
                self._walk(child, stack)
                stack.pop()
            elif isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                self._block(child)
                stack += (child.name, '<locals>')
                self._walk(child, stack)
                del stack[-2:]
            elif isinstance(child, _HOLDERS):
                self._walk(child, stack)

    def _block(self, node):
        """Where inspect.getblock ends the block of `node` read from its
        first line: after the last line of its last statement and the
        comments that follow it indented at least as its body; not kept
        where a decorator or a line continued by a backslash leaves that in
        doubt."""
        lines = self.lines
        start = _start(node)
        end = node.end_lineno
        if not _plain_start(node, lines[start]) or _continued(lines[end - 1]):
            return
        body = node.body[0]
        row = _start(body)
        if not _plain_start(body, lines[row]) or (row > 0 and _continued(lines[row - 1])):
            return
        line = lines[row]
        indent = len(line) - len(line.lstrip(_BLANKS))
        # a body on lines of its own begins with an indent, and a comment
        # after it belongs to the block when indented as much; a body on
        # the header's line has none
        own_line = bool(getattr(body, 'decorator_list', None)) or body.col_offset == indent
        last = end
        for index in range(end, len(lines)):
            text = lines[index]
            rest = text.lstrip(_BLANKS)
            if not rest or rest[0] in '\r\n':
                continue
            if rest[0] != '#':
                if rest[0] == '\\':
                    return
                break
            if own_line and len(text) - len(rest) >= indent:
                last = index + 1
        self.ends[start] = last


def _start(node):
    """Index of the line a statement starts on: its first decorator's."""
    decorators = getattr(node, 'decorator_list', None)
    return (decorators[0].lineno if decorators else node.lineno) - 1


def _plain_start(node, line):
    """Whether the statement's first line is where its first decorator's
    "@" stands, for a decorated one."""
    return not getattr(node, 'decorator_list', None) or _DECORATOR.match(line) is not None


def _continued(line):
    return line.rstrip('\r\n').endswith('\\')


def _find(obj):
    """(kept file, index of the block's first line) of a function or class
    whose file is known here, or None: ask inspect."""
    if hasattr(obj, '__wrapped__'):
        obj = inspect.unwrap(obj)
    module = sys.modules.get(getattr(obj, '__module__', None))
    if type(module) is not types.ModuleType:
        return None
    if isinstance(obj, types.FunctionType):
        code = obj.__code__
        file = code.co_filename
    elif isinstance(obj, type):
        code = None
        file = getattr(module, '__file__', None)
    else:
        return None
    if not isinstance(file, str):
        return None
    kept = _files.get(file)
    if kept is None or kept.module() is not module:
        kept = _read(obj, module, file)
        if kept is None:
            return None
    lines = kept.lines
    if code is None:
        start = kept.classes.get(obj.__qualname__)
        return None if start is None else (kept, start)
    # inspect's search back from the code's first line
    start = code.co_firstlineno - 1
    while start > 0:
        if start >= len(lines):
            return None
        if _BLOCK_START.match(lines[start]):
            break
        start -= 1
    return kept, start


def _read(obj, module, file):
    """The file kept for `module`, read as inspect reads it: None where
    inspect would take another file, or none."""
    try:
        if inspect.getsourcefile(obj) != file:
            return None
    except TypeError:
        return None
    linecache.checkcache(file)
    lines = linecache.getlines(file, module.__dict__)
    if not lines:
        return None
    kept = _File(module, lines)
    if len(_files) >= _KEPT:
        _files.clear()
    _files[file] = kept
    return kept
