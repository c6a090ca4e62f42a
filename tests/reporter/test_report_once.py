"""What a run with a report folder works out once, not for every item: the
git information of a file and of a folder in no repository, a script's
source read and parsed once per file, all giving what was given before."""
import ast
import hashlib
import importlib
import inspect
import os
import sys
import textwrap

import pytest

from tarnis.reporter import utils
from tarnis.reporter.client import JsonlReportClient
from tarnis.utils import source

from .gitrepo import make_repo

run_module = importlib.import_module('tarnis.ombril.run')
StandaloneReporter = importlib.import_module('tarnis.ombril.reporter.default').StandaloneReporter

SCRIPT = '''
from tarnis.ombril import Testcase, test
''' + ''.join('''

class Tc%d(Testcase):
    @test
    def one(self):
        pass

    @test
    def two(self):
        return 2
        # kept with two

    @test.loop(value=[1, 2])
    def three(self, value):
        pass
''' % n for n in range(3))


@pytest.fixture
def counted(monkeypatch):
    """The git commands started and the texts parsed, as they happen."""
    seen = {'git': [], 'parsed': []}
    git, parse = utils._git, ast.parse

    def counting_git(folder, *args):
        seen['git'].append(args[0])
        return git(folder, *args)

    def counting_parse(text, *args, **kwargs):
        seen['parsed'].append(text)
        return parse(text, *args, **kwargs)
    monkeypatch.setattr(utils, '_git', counting_git)
    monkeypatch.setattr(ast, 'parse', counting_parse)
    return seen


def reported_run(folder, fresh_run):
    """Run SCRIPT from `folder` as the run command does with a report
    folder; (records, loaded module)."""
    path = folder / 'once_script.py'
    path.write_text(SCRIPT)
    module = run_module.load_script(str(path))
    report = folder / 'report'
    reporter = run_module.report_dir_reporter(str(report), str(path), StandaloneReporter())
    try:
        run_module.run_script(module, fresh_run, reporter=reporter)
    finally:
        reporter.close()
    import json
    with open(str(report / 'records.jsonl')) as f:
        return [json.loads(line) for line in f], module


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.mark.parametrize('in_repository', [False, True])
def test_a_run_asks_git_once_and_parses_its_script_once(tmp_path, fresh_run, counted, in_repository):
    folder = tmp_path / 'scripts'
    if in_repository:
        make_repo(folder, {'once_script.py': SCRIPT})
    else:
        folder.mkdir()
    try:
        records, module = reported_run(folder, fresh_run)
        starts = [r['record'] for r in records if r['kind'] == 'start_section']
        assert len(starts) == 3 * (1 + 4)
        # one question for the folder, and in a repository one set of
        # questions for the file, however many items it holds
        assert counted['git'] == (['rev-parse', 'status', 'config', 'symbolic-ref', 'log']
                                  if in_repository else ['rev-parse'])
        assert counted['parsed'] == [SCRIPT]
        # the hashes and lines are those inspect gives
        cls = None
        for record in starts:
            if record['type'] == 'Testcase':
                cls = code = getattr(module, record['id'])
            else:
                code = getattr(cls, record['id'].partition('[')[0])
            assert record['xref']['source_hash'] == sha(inspect.getsource(code))
            assert record['xref']['line'] == inspect.getsourcelines(code)[1]
            assert ('commit' in record['xref']) is in_repository
    finally:
        sys.modules.pop('once_script', None)


def test_git_answers_kept_inside_and_asked_again_outside(tmp_path, counted):
    loose = tmp_path / 'loose'
    loose.mkdir()
    repo = tmp_path / 'repo'
    make_repo(repo, {'a.py': '', 'b.py': ''})
    paths = [str(loose / 'x.py'), str(loose / 'y.py'), str(repo / 'a.py'), str(repo / 'b.py')]
    outside = [utils.get_git_info(p) for p in paths]
    del counted['git'][:]
    with utils.git_info_kept():
        assert [utils.get_git_info(p, 'h') for p in paths] == outside
        # the loose folder asked once for both its files
        assert counted['git'].count('rev-parse') == 1
        asked = len(counted['git'])
        for _ in range(2):
            assert [utils.get_git_info(p, 'h') for p in paths] == outside
        assert len(counted['git']) == asked
        # what a caller does with its answer stays its own
        utils.get_git_info(paths[2])['branch'] = 'changed'
        assert utils.get_git_info(paths[2]) == outside[2]
    # outside, a folder in no repository is asked again, and a file is
    # asked again when the repository changed
    del counted['git'][:]
    (repo / 'b.py').write_text('new')
    assert utils.get_git_info(paths[0]) == {}
    assert utils.get_git_info(paths[3])['modified'] is True
    assert counted['git'].count('rev-parse') == 1 and counted['git'].count('status') == 1


# -- the source of functions and classes

TRICKY = '''
def deco(*args, **kwargs):
    return args[0] if args and callable(args[0]) else (lambda f: f)


class A:  # a comment
    x = 1
    def one_line(self): return 1
    def body(self):
        pass
        # indented as the body: kept
    # less indented: left out
        # after one that is left out, still the block's
# column zero

    @deco
    def decorated(self,
                  a=lambda: 1):
        if a:
            return (1,
  2)
        else:
            pass
      # between the body and the def: left out

    @deco(
        1,
        2)
    @deco
    async def stacked(self):
        """doc"""
    class Inner: pass
    class Nested:
        def method(self): pass  # trailing
        # after method


def outer():
    class Local:
        def method(self):
            return 2
            # in method
    return Local


class Semi: y = 2; z = 3
def continued(a,
              b):
    return a + \\
        b
def strings():
    x = """
not code
# not a comment
"""
    return x
\t# tab comment
def tabbed():
\treturn 5
\t# tab indented
lam = lambda: 0
@deco
class Decorated:
    @deco
    def method(self): pass
# end
    # indented end
'''


@pytest.fixture
def tricky(tmp_path):
    path = tmp_path / 'tricky_source.py'
    path.write_text(TRICKY)
    module = run_module.load_script(str(path))
    yield module, path
    sys.modules.pop('tricky_source', None)


def test_source_as_inspect_gives_it(tricky):
    m, _ = tricky
    local = m.outer()
    for obj in (m.A, m.A.one_line, m.A.body, m.A.decorated, m.A.stacked, m.A.Inner, m.A.Nested,
                m.A.Nested.method, m.outer, local, local.method, m.Semi, m.continued, m.strings,
                m.tabbed, m.lam, m.Decorated, m.Decorated.method, m.deco):
        assert source.source_text(obj) == inspect.getsource(obj), obj
        assert source.first_line(obj) == inspect.getsourcelines(obj)[1], obj
    with pytest.raises(TypeError):
        source.source_text(len)


def test_source_is_what_was_loaded_while_the_module_lives(tricky, counted):
    m, path = tricky
    before = source.source_text(m.A.body)
    source.source_text(m.Decorated)
    path.write_text('\n' * 3 + TRICKY)
    assert source.source_text(m.A.body) == before
    # one parse for the file, whatever was asked
    assert len(counted['parsed']) == 1
    # loaded again, it is read again
    reloaded = run_module.load_script(str(path))
    assert source.first_line(reloaded.A.body) == inspect.getsourcelines(reloaded.A.body)[1] == 12
    assert len(counted['parsed']) == 2
