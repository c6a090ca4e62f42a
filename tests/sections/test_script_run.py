"""The fixture script iterated and run as a harness would: section order,
classes, uids, text forms, the arguments every method receives, and the
results that roll up from sections to the script."""

import importlib
import weakref

import pytest

from tarnis import results
from tests.sections import script_fixture as fx

sections = importlib.import_module('tarnis.ombril.sections')
signals = importlib.import_module('tarnis.ombril.signals')
steps_module = importlib.import_module('tarnis.ombril.steps')

EXPECTED = {
    fx.common_setup: [('connect', sections.Subsection), ('load_a', sections.Subsection),
                      ('load_b', sections.Subsection)],
    fx.tc_one: [('prepare', sections.SetupSection), ('first', sections.TestSection),
                ('looped[value=1]', sections.TestSection), ('looped[value=2]', sections.TestSection),
                ('restore', sections.CleanupSection)],
    fx.tc_two: [('prepare', sections.SetupSection), ('x', sections.TestSection),
                ('y', sections.TestSection), ('fails', sections.TestSection),
                ('restore', sections.CleanupSection)],
    fx.common_cleanup: [('disconnect', sections.Subsection)],
}


@pytest.mark.parametrize('container_class', fx.CONTAINERS, ids=lambda c: c.__name__)
def test_sections_come_in_definition_order_once_per_iteration(script, container_class):
    container = container_class(parent=script)
    found = [(str(s.uid), type(s)) for s in container]
    assert found == EXPECTED[container_class]
    for section in container:
        assert section.parent is container
        assert section.function.__func__ is getattr(container_class, section.function.__name__)
        assert section.function.__self__ is container


def test_text_forms_and_uids_of_the_items(script):
    cs, tc, cc = fx.common_setup(parent=script), fx.tc_one(parent=script), fx.common_cleanup(parent=script)
    assert (str(cs), cs.uid) == ('common setup', 'common_setup')
    assert (str(cc), cc.uid) == ('common cleanup', 'common_cleanup')
    assert (str(tc), tc.uid) == ('testcase tc_one', 'tc_one')
    texts = [str(s) for s in tc]
    assert texts == ['section prepare', 'section first', 'section looped[value=1]',
                     'section looped[value=2]', 'section restore']
    assert [str(s) for s in cs] == ['subsection connect', 'subsection load_a', 'subsection load_b']


def test_sections_called_directly_receive_parameters_and_proxies(script):
    """Without any executer: each section called as the executer calls it."""
    cs = fx.common_setup(parent=script)
    kept = []
    for section in cs:
        assert section() is None
        assert section.result is results.Passed
        kept.append(section)
    connect, load_a, load_b = kept
    uid, received = fx.CALLS[0]
    assert uid == 'connect' and received['mtu'] == 1500
    assert isinstance(received['steps'], weakref.ProxyTypes)
    assert received['steps'].__class__ is steps_module.Steps
    assert fx.CALLS[1:] == [('load_a', {'name': 'a'}), ('load_b', {'name': 'b'})]


def test_values_set_by_a_setup_reach_later_sections_of_its_testcase(script):
    tc = fx.tc_one(parent=script)
    for section in tc:
        section()
    assert fx.CALLS[1] == ('first', {'prepared': True, 'mtu': 1500})
    assert tc.parameters['prepared'] is True
    assert 'prepared' not in script.parameters


def test_a_container_call_runs_its_sections_through_the_package_executer(script, fake_executer):
    tc = fx.tc_two(parent=script)
    assert tc() is None
    assert [str(s.uid) for s in fake_executer.executed] == ['prepare', 'x', 'y', 'fails', 'restore']
    assert fx.CALLS[1:3] == [('x', {'a': 1, 'b': 2}), ('y', {'a': 3, 'b': 4})]


def test_the_executer_is_looked_up_at_each_section(script, fake_executer, monkeypatch):
    import sys
    package = sys.modules['tarnis.ombril']
    later = type(fake_executer)()
    tc = fx.tc_one(parent=script)

    original = fake_executer.execute

    def swap_after_first(item):
        monkeypatch.setattr(package, 'executer', later)
        return original(item)

    monkeypatch.setattr(fake_executer, 'execute', swap_after_first)
    tc()
    assert [str(s.uid) for s in fake_executer.executed] == ['prepare']
    assert [str(s.uid) for s in later.executed] == ['first', 'looped[value=1]', 'looped[value=2]', 'restore']


def test_results_roll_up_from_sections_to_the_script(script, fake_executer):
    tc_one = fx.tc_one(parent=script)
    fake_executer.execute(tc_one)
    # nothing assigned a result: the testcase and its sections read passed
    assert tc_one.result == results.Passed
    assert script.result == results.Passed

    tc_two = fx.tc_two(parent=script)
    fake_executer.execute(tc_two)
    fails = fake_executer.executed[-2]
    assert (str(fails.uid), fails.result, fails.result.reason) == ('fails', results.Failed, 'on purpose')
    assert fake_executer.executed[-1].result is results.Passed
    assert tc_two.result == results.Failed
    assert script.result == results.Failed
