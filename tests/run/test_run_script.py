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
