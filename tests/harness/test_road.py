"""The README's road of one item, and the comments that say which C++ a
harness member is, name files and functions that exist: a rename or a move
that leaves them behind fails here."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# the sanitizer and public-API passes run from a copy of the Python tree alone
pytestmark = pytest.mark.skipif(not os.path.isfile(os.path.join(ROOT, 'README.md'))
                                or not os.path.isdir(os.path.join(ROOT, 'cpp')),
                                reason='the README and the C++ sources are not in this tree')

# the section and the container the road follows: the script's names, not the code's
EXAMPLE_NAMES = {'test_one', 'tc'}


def read(path):
    with open(os.path.join(ROOT, path), encoding='utf-8') as f:
        return f.read()


def has_word(text, name):
    return re.search(r'(?<![\w])%s(?![\w])' % re.escape(name), text) is not None


def road():
    readme = read('README.md')
    start = readme.index('## The road of one item\n')
    end = readme.index('\n## ', start + 1)
    return readme[start:end]


def source_path(name):
    """A file the road names, relative to the Python or the C++ tree."""
    for base in ('tarnis/ombril', 'cpp/ombril', ''):
        path = os.path.join(base, name)
        if os.path.isfile(os.path.join(ROOT, path)):
            return path
    return None


def test_the_road_names_files_and_functions_that_exist():
    quoted = re.findall(r'`([^`]+)`', road())
    files = [name for name in quoted if re.fullmatch(r'[\w/]+\.(py|cpp|hpp)', name)]
    missing = [name for name in files if source_path(name) is None]
    assert not missing, missing
    sources = '\n'.join(read(source_path(name)) for name in files)
    names = [name for name in quoted if re.fullmatch(r'[A-Za-z_][\w.:]*', name) and name not in files]
    assert names
    # `Class.member`, `namespace::function`: the last part is what is defined
    unknown = [name for name in names if name not in EXAMPLE_NAMES
               and not has_word(sources, re.split(r'\.|::', name)[-1])]
    assert not unknown, unknown


# "C++: cpp/ombril/x.cpp, function" (or "C++ of cpp/ombril/x.cpp") in a comment
CPP_NOTE = re.compile(r'C\+\+(?::| of) (cpp/ombril/[\w/]+\.[ch]pp)(?:, (\w+))?')


def comments(path):
    """The comment blocks of a Python file, each joined into one line."""
    blocks, block = [], []
    for line in read(path).splitlines():
        stripped = line.strip()
        if stripped.startswith('#'):
            block.append(stripped.lstrip('#').strip())
        elif block:
            blocks.append(' '.join(block))
            block = []
    if block:
        blocks.append(' '.join(block))
    return blocks


def test_members_bound_to_cpp_name_what_they_are():
    notes = []
    for folder, _, names in os.walk(os.path.join(ROOT, 'tarnis', 'ombril')):
        for name in names:
            if name.endswith('.py'):
                path = os.path.relpath(os.path.join(folder, name), ROOT)
                notes += [(path,) + found for block in comments(path) for found in CPP_NOTE.findall(block)]
    assert notes
    wrong = [(path, cpp, function) for path, cpp, function in notes
             if not os.path.isfile(os.path.join(ROOT, cpp)) or (function and not has_word(read(cpp), function))]
    assert not wrong, wrong
