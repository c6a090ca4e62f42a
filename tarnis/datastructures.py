"""Data structures of the harness."""

__all__ = ['TreeNode']


class TreeNode(object):
    """A node of a tree of texts, drawn as lines: each child below its
    parent, one level deeper, each level four characters wide::

        .
        |-- first
        |   `-- first's child
        `-- second
    """

    __slots__ = ('value', 'children')

    def __init__(self, value):
        self.value = value
        self.children = []

    def add_child(self, node):
        self.children.append(node)
        return node

    def __str__(self):
        lines = [str(self.value)]
        _draw(self.children, '', lines)
        return '\n'.join(lines)

    def __repr__(self):
        return '<TreeNode %r (%d children)>' % (self.value, len(self.children))


def _draw(children, prefix, lines):
    last = len(children) - 1
    for n, child in enumerate(children):
        lines.append('%s%s%s' % (prefix, '`-- ' if n == last else '|-- ', child.value))
        if child.children:
            _draw(child.children, prefix + ('    ' if n == last else '|   '), lines)
