"""Hashes and git information for report records.

    source_hash(path_or_item_or_data) -> hash text, "" when nothing to hash
    get_git_info(path, hash=None)     -> {} or the file's git information
"""

import hashlib
import inspect
import os
import subprocess
import sys

__all__ = ['source_hash', 'get_git_info']

# seconds one git command may take before it counts as no answer
GIT_TIMEOUT = 10


def source_hash(obj):
    """A stable hash text (SHA-256, hexadecimal) of what `obj` stands for:
    the content of the file a path names, the code of an item (a section's
    function, a processor's function, a container's class), the text of any
    other text, a canonical text form of other data.  "" when there is
    nothing to hash (None, an empty text, code whose source is not at
    hand)."""
    data = _hash_input(obj)
    if not data:
        return ''
    return hashlib.sha256(data).hexdigest()


def _hash_input(obj):
    if obj is None:
        return b''
    if isinstance(obj, bytes):
        return obj
    if isinstance(obj, (str, os.PathLike)):
        path = os.fspath(obj)
        if isinstance(path, str) and path and os.path.isfile(path):
            try:
                with open(path, 'rb') as f:
                    return f.read()
            except OSError:
                pass
        return path.encode('utf-8', 'surrogatepass') if isinstance(path, str) else path
    code = _code_of(obj)
    if code is not None:
        try:
            return inspect.getsource(code).encode('utf-8', 'surrogatepass')
        except (TypeError, OSError):
            return b''
    return _canonical(obj).encode('utf-8', 'surrogatepass')


def _code_of(obj):
    """The code object (function or class) an item or code object stands
    for, or None for plain data."""
    if inspect.isfunction(obj) or inspect.ismethod(obj) or inspect.isclass(obj) \
            or inspect.ismodule(obj):
        return inspect.unwrap(getattr(obj, '__func__', obj))
    steps = sys.modules.get('tarnis.ombril.steps.implementation')
    if steps is not None and isinstance(obj, steps.Step):
        # a step's code is its section's
        return _code_of(obj.parent)
    base = sys.modules.get('tarnis.ombril.base')
    if base is None or not isinstance(obj, base.TestItem):
        return None
    for name in ('function', 'processor'):
        code = getattr(obj, name, None)
        if code is not None and callable(code):
            return _code_of(code)
    return type(obj)


def _canonical(data):
    """A text form of data that does not depend on the order of mappings
    and sets nor on the process."""
    if isinstance(data, dict):
        items = sorted((_canonical(k), _canonical(v)) for k, v in data.items())
        return '{%s}' % ', '.join('%s: %s' % kv for kv in items)
    if isinstance(data, (list, tuple)):
        return '[%s]' % ', '.join(_canonical(v) for v in data)
    if isinstance(data, (set, frozenset)):
        return '{%s}' % ', '.join(sorted(_canonical(v) for v in data))
    return repr(data)


def _git(folder, *args):
    """The output of one git command run in `folder` (stripped), or None
    when git is missing, fails or takes too long.  Run with an argument
    list, never through a shell."""
    env = dict(os.environ, GIT_TERMINAL_PROMPT='0', LC_ALL='C')
    try:
        done = subprocess.run(['git', '-C', folder] + list(args), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=GIT_TIMEOUT, env=env)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode('utf-8', 'replace').strip()


def _remote(folder):
    """The fetch address of the remote "origin", else of the first remote."""
    listing = _git(folder, 'config', '--get-regexp', r'^remote\..*\.url$')
    if not listing:
        return None
    remotes = {}
    for line in listing.splitlines():
        key, _, url = line.partition(' ')
        remotes.setdefault(key[len('remote.'):-len('.url')], url)
    return remotes.get('origin', next(iter(remotes.values())))


def get_git_info(path, hash=None):
    """Git information of the repository holding the file `path`:

        repository  the repository's top folder
        remote      the address of its remote (origin first), or None
        branch      the branch checked out, or None (detached, none)
        commit      the last commit that changed the file, or None
        path        the file's path inside the repository
        modified    whether the file differs from what is committed

    {} when there is no path, the path is in no repository, or git is not
    installed.  `hash` is the caller's hash of the file's content; git
    tells by itself whether the file changed, so it is not needed here."""
    if not path:
        return {}
    try:
        path = os.path.abspath(os.fspath(path))
    except TypeError:
        return {}
    folder = path if os.path.isdir(path) else os.path.dirname(path)
    if not os.path.isdir(folder):
        return {}
    repo = _repository(folder)
    if repo is None:
        return {}
    top, git_dir = repo
    # A run asks for every section of a file: the answer is kept while the
    # file and the repository's state (index, HEAD, configuration) stay as
    # they were.
    key = (path, _stamp(path), _stamp(os.path.join(git_dir, 'index')),
           _stamp(os.path.join(git_dir, 'HEAD')), _stamp(os.path.join(git_dir, 'config')))
    info = _answers.get(key)
    if info is None:
        status = _git(folder, 'status', '--porcelain', '--', path)
        info = {
            'repository': top,
            'remote': _remote(folder),
            'branch': _git(folder, 'symbolic-ref', '--short', '-q', 'HEAD') or None,
            'commit': _git(folder, 'log', '-1', '--format=%H', '--', path) or None,
            'path': os.path.relpath(os.path.realpath(path), os.path.realpath(top)),
            'modified': bool(status),
        }
        if len(_answers) >= _ANSWERS_KEPT:
            _answers.clear()
        _answers[key] = info
    return dict(info)


_ANSWERS_KEPT = 256
_answers = {}
_repositories = {}


def _repository(folder):
    """(top folder, git folder) of the repository holding `folder`, or
    None; a folder's repository is asked of git once."""
    if folder in _repositories:
        return _repositories[folder]
    out = _git(folder, 'rev-parse', '--show-toplevel', '--absolute-git-dir')
    lines = out.splitlines() if out else []
    repo = (lines[0], lines[1]) if len(lines) == 2 else None
    if repo is not None:
        # no git, or a folder in no repository, is asked again next time
        _repositories[folder] = repo
    return repo


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_mtime_ns, st.st_size, st.st_ino
