"""Hashes and git information for report records.

    source_hash(path_or_item_or_data) -> hash text, "" when nothing to hash
    get_git_info(path, hash=None)     -> {} or the file's git information
    git_info_kept()                   -> context: git asked once per file
"""

import contextlib
import hashlib
import inspect
import os
import subprocess
import sys
import types

from tarnis.utils.source import source_text

__all__ = ['source_hash', 'get_git_info', 'git_info_kept']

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
            return source_text(code).encode('utf-8', 'surrogatepass')
        except (TypeError, OSError):
            return b''
    return _canonical(obj).encode('utf-8', 'surrogatepass')


# what inspect.isfunction, ismethod, isclass and ismodule tell in one
_CODE_TYPES = (types.FunctionType, types.MethodType, type, types.ModuleType)


def _code_of(obj):
    """The code object (function or class) an item or code object stands
    for, or None for plain data."""
    if isinstance(obj, _CODE_TYPES):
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
    # no optional locks: a status that wrote the index back would change
    # the stamp its answer is kept by
    env = dict(os.environ, GIT_TERMINAL_PROMPT='0', LC_ALL='C', GIT_OPTIONAL_LOCKS='0')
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
    tells by itself whether the file changed, so it is not needed here.

    Inside `git_info_kept()` each answer is git's first for that path
    (each folder's repository, or that it has none, found once); outside,
    what the repository says now."""
    kept = _kept[-1] if _kept else None
    # an absolute path names the same file wherever the run has gone
    key = path if kept is not None and type(path) is str and os.path.isabs(path) else None
    if key is not None:
        info = kept.files.get(key)
        if info is not None:
            return dict(info)
    info = _git_info(path, kept)
    if key is not None:
        kept.files[key] = info
    return dict(info)


def _git_info(path, kept):
    if not path:
        return {}
    try:
        path = os.path.abspath(os.fspath(path))
    except TypeError:
        return {}
    folder = path if os.path.isdir(path) else os.path.dirname(path)
    if not os.path.isdir(folder):
        return {}
    repo = _repository(folder, kept)
    if repo is None:
        return {}
    top, git_dir = repo
    # Asked again, the answer is kept while the file and the repository's
    # state (index, HEAD, configuration) stay as they were.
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
    return info


class _Kept(object):
    """The answers of one `git_info_kept()`: by path, and each folder's
    repository (None for none)."""

    __slots__ = ('files', 'folders')

    def __init__(self):
        self.files = {}
        self.folders = {}


@contextlib.contextmanager
def git_info_kept():
    """While entered, git is asked once for each file and once for each
    folder's repository, "in none" (or no git) included: a run reports
    every item of the same few files and does not wait on git for each.
    What was asked inside is forgotten on leaving."""
    kept = _Kept()
    _kept.append(kept)
    try:
        yield
    finally:
        _kept.remove(kept)


_ANSWERS_KEPT = 256
_answers = {}
_repositories = {}
# the entered git_info_kept() answers, innermost last
_kept = []


def _repository(folder, kept=None):
    """(top folder, git folder) of the repository holding `folder`, or
    None; a folder's repository is asked of git once, and inside
    `git_info_kept()` that it has none too."""
    if folder in _repositories:
        return _repositories[folder]
    if kept is not None and folder in kept.folders:
        return kept.folders[folder]
    out = _git(folder, 'rev-parse', '--show-toplevel', '--absolute-git-dir')
    lines = out.splitlines() if out else []
    repo = (lines[0], lines[1]) if len(lines) == 2 else None
    if repo is not None:
        # outside a run, no git or a folder in no repository is asked
        # again next time
        _repositories[folder] = repo
    elif kept is not None:
        kept.folders[folder] = None
    return repo


def _stamp(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_mtime_ns, st.st_size, st.st_ino
