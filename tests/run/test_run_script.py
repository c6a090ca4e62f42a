"""run_script in process: what it leaves behind."""
import gc
import importlib
import logging
import weakref

import pytest

run = importlib.import_module('tarnis.ombril.run')
Executer = importlib.import_module('tarnis.ombril.executer.implementation').Executer

SCRIPT = '''
from tarnis.ombril import Testcase, test

class one(Testcase):
    @test
    def a(self):
        pass

class two(Testcase):
    @test
    def b(self):
        pass
'''


@pytest.fixture
def module(tmp_path):
    path = tmp_path / 'gc_script.py'
    path.write_text(SCRIPT)
    return run.load_script(str(path))


@pytest.fixture(autouse=True)
def quiet():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def test_the_run_unfreezes_and_its_items_can_be_freed(module):
    script, items, early = run.run_script(module, Executer())
    assert [str(i.result) for i in items] == ['passed', 'passed'] and not early
    assert gc.get_freeze_count() == 0
    refs = [weakref.ref(i) for i in items] + [weakref.ref(s) for i in items for s in i.children]
    del script, items
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


def test_objects_frozen_by_someone_else_stay_frozen(module):
    gc.freeze()
    try:
        frozen = gc.get_freeze_count()
        run.run_script(module, Executer())
        assert gc.get_freeze_count() == frozen
    finally:
        gc.unfreeze()


def test_nothing_is_frozen_while_the_collector_is_off(module):
    gc.disable()
    try:
        run.run_script(module, Executer())
        assert gc.get_freeze_count() == 0
    finally:
        gc.enable()


# -- one run leaves nothing for the next in the same process

GLOBAL_SCRIPT = '''
from tarnis.ombril import Testcase, test

def count(section):
    print('GLOBAL PRE %s' % section.uid)

global_processors = {'pre': [count]}

class one(Testcase):
    @test
    def a(self):
        pass
'''

EXIT_SCRIPT = '''
from tarnis.ombril import Testcase, test

class fails(Testcase):
    @test
    def a(self):
        self.failed('counted against the failure limit')

class leaves(Testcase):
    @test
    def a(self):
        self.errored('enough', goto=['exit'])

    @test
    def b(self):
        pass
'''


@pytest.fixture
def write(tmp_path):
    def write(name, body):
        path = tmp_path / name
        path.write_text(body)
        return str(path)
    return write


def test_global_processors_serve_their_own_run_only(write, capsys):
    counting = write('counting.py', GLOBAL_SCRIPT)
    plain = write('plain.py', SCRIPT)
    for _ in range(10):
        assert run.main([counting]) == 0
        # once per run, for the testcase and its section
        assert capsys.readouterr().out.count('GLOBAL PRE') == 2
    assert run.main([plain]) == 0
    assert 'GLOBAL PRE' not in capsys.readouterr().out


def test_a_run_ended_by_the_exit_jump_leaves_nothing_pending(write, capsys):
    package = importlib.import_module('tarnis.ombril')
    package.executer.max_failures = None
    assert run.main([write('leaves.py', EXIT_SCRIPT), '--max-failures', '5', '--banners']) == 1
    executer = package.executer
    # the failure limit the run counted down is the option again
    assert executer.goto == [] and not executer.stack and executer.max_failures == 5
    configuration = importlib.import_module('tarnis.configuration').configuration
    assert not configuration.get(package.CFG_LOG_BANNERS, False)
    script, items, early = run.run_script(run.load_script(write('next.py', SCRIPT)))
    assert [str(i.result) for i in items] == ['passed', 'passed'] and early is False
    capsys.readouterr()


def test_the_interrupt_handler_is_given_back(module):
    import signal
    before = signal.getsignal(signal.SIGINT)
    run.run_script(module, Executer())
    assert signal.getsignal(signal.SIGINT) is before
