"""A script's namespace is freed once the script is dropped, whatever
decorators it uses: every object the C++ modules make for it (processor
factories, skip conditions, loop passes, retry loopers) lets the cyclic
collector see what it holds."""
import gc
import types
import weakref

import pytest

from tarnis.ombril import run
from tarnis.ombril.executer.implementation import Executer

HEAD = '''
from tarnis.ombril import (BaseContextProcessor, Testcase, loop, processors, retry, skip, skipIf,
                           skipUnless, test)

class Flag:
    """A condition whose class, like any the script defines, reaches the
    script's namespace through its methods."""
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value
'''

SCRIPTS = {
    'context': '''
def gen(section):
    yield

class Holder:
    proc = processors.context(gen)

class Guard(BaseContextProcessor):
    pass

@processors(Holder.proc, Guard)
class Case(Testcase):
    @test
    def one(self):
        pass
''',
    'pre': '''
def ready(section):
    pass

@processors.pre(ready)
class Case(Testcase):
    @test
    def one(self):
        pass
''',
    'post': '''
def done(section):
    pass

class Case(Testcase):
    @processors.post(done)
    @test
    def one(self):
        pass
''',
    'exception': '''
def handle(section, exc_type, exc_value, exc_traceback):
    return True

@processors.exception(handle)
class Case(Testcase):
    @test
    def one(self):
        raise ValueError('handled')
''',
    'skips': '''
@skipIf(Flag(False), 'not now')
class Case(Testcase):
    @skip('never')
    @test
    def one(self):
        pass

    @skipUnless(Flag(True), 'not now')
    @test
    def two(self):
        pass
''',
    'loops': '''
def values():
    return [1, 2]

@loop(n=values)
class Case(Testcase):
    @test.loop(v=values)
    def one(self, n, v):
        pass

# a pass left half-way, kept in the namespace
PASS = iter(Case.__loop__)
next(PASS)
''',
    'retries': '''
class Case(Testcase):
    @retry(retries=1, retry_wait=0, filler=Flag(True))
    @test
    def one(self):
        pass

PASS = iter(Case.one.__retry__)
next(PASS)
''',
}


def script(kind):
    """A module made from source text, as a script is, holding an object
    that only its namespace keeps."""
    module = types.ModuleType('namespace_' + kind)
    exec(compile(HEAD + SCRIPTS[kind], '<%s>' % kind, 'exec'), module.__dict__)
    module.marker = module.Flag(True)
    return module, weakref.ref(module.marker)


@pytest.mark.parametrize('kind', sorted(SCRIPTS))
def test_a_defined_script_is_freed(kind):
    module, marker = script(kind)
    # the section items a run would build
    list(module.Case())
    del module
    gc.collect()
    assert marker() is None


@pytest.mark.parametrize('kind', sorted(SCRIPTS))
def test_a_run_script_is_freed(kind):
    module, marker = script(kind)
    _, items, _ = run.run_script(module, Executer())
    assert items and all(i.uid.startswith('Case') for i in items)
    del module, items
    gc.collect()
    assert marker() is None
