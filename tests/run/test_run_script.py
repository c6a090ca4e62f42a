"""run_script in process: what it leaves behind."""
import gc
import importlib
import logging
import sys
import weakref

import pytest

from tarnis.ombril import Testcase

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


@pytest.fixture
def no_collector():
    """The cyclic collector off: what is freed is freed by its references
    alone."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_finished_items_are_freed_as_their_run_ends(module, no_collector, monkeypatch):
    executer = Executer()
    # containers run their sections through the package's executer
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', executer)
    sections, alive = [], []

    def execute(item):
        # what of the sections run before is still alive as this item starts
        alive.append([r() is not None for r in sections])
        if not isinstance(item, Testcase):
            sections.append(weakref.ref(item))
        return Executer.execute(executer, item)
    executer.execute = execute
    script, items, early = run.run_script(module, executer)
    assert [str(i.result) for i in items] == ['passed', 'passed'] and not early
    # one, a, two, b: as `two` starts, `a` is gone
    assert alive == [[], [], [False], [False]]
    assert [r() for r in sections] == [None, None]
    assert gc.get_freeze_count() == 0
    refs = [weakref.ref(script)] + [weakref.ref(i) for i in items]
    del script, items
    assert [r() for r in refs] == [None] * len(refs)


def test_a_run_leaves_no_garbage_for_the_collector(module, no_collector):
    reporter = importlib.import_module('tarnis.ombril.reporter.default').StandaloneReporter()
    run.run_script(module, Executer(), reporter=reporter)
    reporter.log_summary()
    del reporter
    gc.set_debug(gc.DEBUG_SAVEALL)
    try:
        assert gc.collect() == 0, gc.garbage[:20]
    finally:
        gc.set_debug(0)
        gc.garbage.clear()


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
