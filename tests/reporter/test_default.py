"""The standalone reporter tree: its classes, the reporters each factory
gives, the detail records the stops file and the counts of the
containers."""

import importlib
import sys
from types import SimpleNamespace as Item

import pytest

from tarnis import results
from tarnis.ombril import CommonCleanup, CommonSetup, Testcase
from tarnis.ombril.reporter import base

default = importlib.import_module('tarnis.ombril.reporter.default')


def test_module_names_and_class_layout():
    assert default.RESULT_ROW == '{name:<{max_len}s}{result:>10s}'
    assert default.logger.name == 'tarnis.ombril.reporter.default'
    assert default.__ombril_infra__ is True
    layout = {
        'StandaloneReporter': (base.BaseRootReporter, ['__init__', 'log_summary', 'child']),
        'SATestscriptReporter': (base.BaseSectionReporter, ['start', 'stop', 'child']),
        'SACommonSetupReporter': (base.BaseSectionReporter, ['start', 'stop', 'processor', 'child']),
        'SACommonCleanupReporter': (base.BaseSectionReporter, ['start', 'stop', 'processor', 'child']),
        'SATestcaseReporter': (base.BaseSectionReporter, ['start', 'stop', 'processor', 'child']),
        'SASectionReporter': (base.BaseSectionReporter, ['start', 'stop', 'processor', 'child']),
        'SASubsectionReporter': (base.BaseSectionReporter, ['start', 'stop', 'processor', 'child']),
        'SAProcessorReporter': (base.BaseSectionReporter, ['start', 'stop']),
        'SAStepReporter': (base.BaseSectionReporter, ['start', 'stop', 'child']),
    }
    classes = [name for name, value in vars(default).items() if isinstance(value, type)
               and value.__module__ == default.__name__ and not name.startswith('__')]
    assert classes == list(layout)
    for name, (parent, methods) in layout.items():
        cls = getattr(default, name)
        assert cls.__bases__ == (parent,) and cls.__qualname__ == name
        assert [m for m in vars(cls) if not m.startswith('__') or m == '__init__'] == methods


def test_the_root_builds_its_own_state_without_the_base_constructor():
    root = default.StandaloneReporter()
    assert isinstance(root.summary, results.ResultCounter) and root.section_details == []
    assert not hasattr(root, 'section') and not hasattr(root, 'parent')
    other = default.StandaloneReporter()
    assert other.section_details is not root.section_details


class Special(Testcase):
    pass


@pytest.mark.parametrize('item,expected', [
    (Testcase(uid='tc'), 'SATestcaseReporter'),
    (Special(uid='derived'), 'SATestcaseReporter'),
    (CommonSetup(), 'SACommonSetupReporter'),
    (CommonCleanup(), 'SACommonCleanupReporter'),
    (Item(uid='other'), None),
], ids=['testcase', 'derived testcase', 'common setup', 'common cleanup', 'anything else'])
def test_the_script_reporter_gives_a_reporter_by_the_items_class(item, expected):
    root = default.StandaloneReporter()
    script_reporter = root.child('the script')
    assert type(script_reporter) is default.SATestscriptReporter
    assert (script_reporter.section, script_reporter.parent) == ('the script', root)
    reporter = script_reporter.child(item)
    if expected is None:
        assert reporter is None
    else:
        assert type(reporter).__name__ == expected
        assert reporter.section is item and reporter.parent is script_reporter


@pytest.mark.parametrize('cls,child,processor', [
    ('SACommonSetupReporter', 'SASubsectionReporter', 'SAProcessorReporter'),
    ('SACommonCleanupReporter', 'SASubsectionReporter', 'SAProcessorReporter'),
    ('SATestcaseReporter', 'SASectionReporter', 'SAProcessorReporter'),
    ('SASectionReporter', 'SAStepReporter', 'SAProcessorReporter'),
    ('SASubsectionReporter', 'SAStepReporter', 'SAProcessorReporter'),
    ('SAStepReporter', 'SAStepReporter', 'SAStepReporter'),
    ('SAProcessorReporter', None, None),
])
def test_factories(cls, child, processor):
    reporter = getattr(default, cls)('item', parent=default.StandaloneReporter())
    for factory, expected in (('child', child), ('processor', processor)):
        made = getattr(reporter, factory)('inner')
        if expected is None:
            assert made is None
        else:
            assert type(made).__name__ == expected
            assert (made.section, made.parent) == ('inner', reporter)


def started(cls, item, parent):
    reporter = getattr(default, cls)(item, parent=parent)
    reporter.start()
    return reporter


def test_records_nest_as_the_reporters_stop():
    root = default.StandaloneReporter()
    script = root.child('script')
    script.start()
    testcase = started('SATestcaseReporter', Item(uid='tc', result=results.Failed), script)
    section = started('SASectionReporter', Item(uid='sec', result=results.Passed), testcase)
    outer = started('SAStepReporter', Item(index=1, name='outer', result=results.Passed), section)
    inner = started('SAStepReporter', Item(index=1, name='inner', result=results.Failed), outer)
    inner.stop()
    outer.stop()
    section.stop()
    second = started('SASectionReporter', Item(uid='other', result=results.Skipped), testcase)
    second.stop(ValueError, ValueError('boom'), None)
    testcase.stop()
    script.stop()

    [tc_record] = root.section_details
    assert list(tc_record) == ['name', 'result', 'sections']
    assert tc_record['name'] == 'tc' and tc_record['result'] is results.Failed
    # the very list that the testcase reporter filled
    assert tc_record['sections'] is testcase.section_details
    sec_record, other_record = tc_record['sections']
    assert (sec_record['name'], other_record['name']) == ('sec', 'other')
    [outer_record] = sec_record['sections']
    assert outer_record['name'] == 'Step 1: outer'
    assert outer_record['sections'] == [{'name': 'Step 1: inner', 'result': results.Failed,
                                         'sections': []}]
    # only the containers count; the script itself has no record
    assert root.summary['failed'] == 1 and root.summary.total == 1
    assert 'section_details' not in vars(script)


def test_items_and_reporters_are_read_as_their_classes_give_them():
    """What a stop reads of its item (uid, result) and of its parent
    reporter (section_details) is read as their classes give it, also when
    a property hides what the instance holds."""
    class Plain(object):
        def __init__(self, uid, result):
            self.uid, self.result = uid, result

    class Shown(Plain):
        uid = property(lambda self: 'shown', lambda self, value: vars(self).__setitem__('uid', value))
        result = property(lambda self: results.Errored, lambda self, value: vars(self).__setitem__('result', value))

    elsewhere = []

    class Diverting(default.SATestcaseReporter):
        section_details = property(lambda self: elsewhere, lambda self, value: None)
    root = default.StandaloneReporter()
    script = root.child('script')
    script.start()
    testcase = started('SATestcaseReporter', Plain('tc', results.Passed), script)
    for item in (Plain('plain', results.Passed), Shown('hidden', results.Passed)):
        started('SASectionReporter', item, testcase).stop()
    started('SASectionReporter', Plain('diverted', results.Failed), Diverting(Plain('d', None), parent=script)).stop()
    assert [(r['name'], r['result']) for r in testcase.section_details] == \
        [('plain', results.Passed), ('shown', results.Errored)]
    assert [r['name'] for r in elsewhere] == ['diverted']


def test_a_reporter_whose_start_never_ran_files_no_records_of_its_parent():
    # a start that failed (say at the recursion limit) left no list of its
    # own: the parent's list, found up the chain, must not be filed inside
    # itself
    root = default.StandaloneReporter()
    script = root.child('script')
    script.start()
    testcase = started('SATestcaseReporter', Item(uid='tc', result=results.Failed), script)
    section = default.SASectionReporter(Item(uid='sec', result=results.Failed), parent=testcase)
    section.stop()
    testcase.stop()
    [tc_record] = root.section_details
    assert tc_record['sections'] == [{'name': 'sec', 'result': results.Failed, 'sections': []}]


def test_a_stop_with_an_exception_files_the_same_record():
    records = []
    for exc in ((), (KeyError, KeyError('k'), None)):
        root = default.StandaloneReporter()
        reporter = started('SATestcaseReporter', Item(uid='tc', result=results.Passed), root.child('s'))
        reporter.stop(*exc)
        records.append((root.section_details, root.summary.items()))
    assert records[0] == records[1]


def test_the_parts_example_counts_containers_only():
    root = default.StandaloneReporter()
    script = root.child('script')
    containers = [('SACommonSetupReporter', 'common_setup', results.Passed),
                  ('SATestcaseReporter', 'a', results.Passed),
                  ('SATestcaseReporter', 'b', results.Failed),
                  ('SATestcaseReporter', 'c', results.Passed),
                  ('SACommonCleanupReporter', 'common_cleanup', results.Passed)]
    for cls, uid, result in containers:
        reporter = started(cls, Item(uid=uid, result=result), script)
        for n, section_result in enumerate([results.Errored, results.Blocked]):
            section = started('SASectionReporter', Item(uid='s%d' % n, result=section_result), reporter)
            processor = default.SAProcessorReporter(
                Item(processor_type='Processor', name='p', result=results.Aborted), parent=section)
            processor.start(1)
            processor.stop()
            section.stop()
        reporter.stop()
    assert [r['name'] for r in root.section_details] == ['common_setup', 'a', 'b', 'c', 'common_cleanup']
    counted = {k: root.summary[k] for k in root.summary.keys() if root.summary[k]}
    assert counted == {'passed': 4, 'failed': 1}


def test_a_container_without_result_is_counted_under_none():
    root = default.StandaloneReporter()
    reporter = started('SATestcaseReporter', Item(uid='tc', result=None), root.child('s'))
    reporter.stop()
    assert root.section_details[0]['result'] is None and root.summary['None'] == 1


def test_an_attempt_a_retry_discarded_is_recorded_but_not_counted():
    root = default.StandaloneReporter()
    script = root.child('s')
    first = Item(uid='flaky', result=results.Failed, result_rollup=False)
    last = Item(uid='flaky [Retry 1]', result=results.Passx, result_rollup=True)
    for item in (first, last):
        reporter = started('SATestcaseReporter', item, script)
        reporter.stop()
    assert [(r['name'], r['result']) for r in root.section_details] == [
        ('flaky', results.Failed), ('flaky [Retry 1]', results.Passx)]
    assert root.summary['failed'] == 0 and root.summary['passx'] == 1 and root.summary.total == 1


def test_common_containers_report_their_plain_text_uid():
    root = default.StandaloneReporter()
    script = root.child('s')
    for container in (CommonSetup(), CommonCleanup()):
        reporter = script.child(container)
        reporter.start()
        reporter.stop()
    assert [r['name'] for r in root.section_details] == ['common_setup', 'common_cleanup']
    assert root.summary['passed'] == 2


class ClassBased(object):
    """A class-based context processor: a kind, no processor_type."""
    __context_type__ = 'PreContextProcessor'

    def __init__(self, result):
        self.name = 'Timer'
        self.result = result


class Falsy(object):
    def __bool__(self):
        return False


@pytest.mark.parametrize('item,num,name,result', [
    (Item(processor_type='Processor', name='check_links', result=None), 2,
     'Processor-2 check_links', results.Passed),
    (Item(processor_type='Processor', name='check', result=results.Skipped), 1,
     'Processor-1 check', results.Skipped),
    (Item(processor_type='Processor', name='check', result=results.Failed), 2.9,
     'Processor-2 check', results.Failed),
    (ClassBased(None), 3, 'PreContextProcessor-3 Timer', results.Passed),
], ids=['no result', 'a result', 'float number', 'class-based context'])
def test_processor_records(item, num, name, result):
    root = default.StandaloneReporter()
    section = started('SASectionReporter', Item(uid='sec', result=results.Passed),
                      started('SATestcaseReporter', Item(uid='tc', result=results.Passed), root.child('s')))
    reporter = section.processor(item)
    reporter.start(num, processor_type='ignored')
    assert reporter.num == num
    reporter.stop()
    assert section.section_details == [{'name': name, 'result': result, 'sections': []}]
    assert root.summary.total == 0


def test_a_falsy_processor_result_is_kept():
    falsy = Falsy()
    reporter = default.SAProcessorReporter(Item(processor_type='P', name='n', result=falsy),
                                           parent=Item(section_details=[]))
    reporter.start(1)
    reporter.stop()
    assert reporter.parent.section_details[0]['result'] is falsy


@pytest.mark.parametrize('cls,item,start', [
    ('SATestcaseReporter', Item(result=results.Passed), ()),
    ('SAStepReporter', Item(index=1, result=results.Passed), ()),
    ('SAProcessorReporter', Item(processor_type='P', name='n', result=None), ('x',)),
    ('SAProcessorReporter', Item(name='n', result=None), (1,)),
], ids=['no uid', 'no step name', 'number not an integer', 'no kind at all'])
def test_a_stop_that_fails_files_nothing(cls, item, start):
    parent = Item(section_details=[], summary=results.ResultCounter())
    reporter = getattr(default, cls)(item, parent=parent)
    reporter.start(*start)
    with pytest.raises((AttributeError, TypeError)):
        reporter.stop()
    assert parent.section_details == []


def test_a_count_that_fails_leaves_the_record_filed():
    class Unreadable(object):
        def __str__(self):
            raise RuntimeError('no text')
    parent = Item(section_details=[], summary=results.ResultCounter())
    reporter = default.SATestcaseReporter(Item(uid='tc', result=Unreadable()), parent=parent)
    reporter.start()
    with pytest.raises(RuntimeError):
        reporter.stop()
    assert len(parent.section_details) == 1 and parent.summary.total == 0


def test_a_record_arriving_before_its_parent_started_goes_to_the_nearest_list():
    root = default.StandaloneReporter()
    testcase = default.SATestcaseReporter(Item(uid='tc', result=results.Passed), parent=root.child('s'))
    section = started('SASectionReporter', Item(uid='early', result=results.Passed), testcase)
    section.stop()
    assert [r['name'] for r in root.section_details] == ['early']


def test_globals_are_read_at_call_time(monkeypatch):
    marker = object()
    monkeypatch.setattr(default, 'Passed', marker)
    reporter = default.SAProcessorReporter(Item(processor_type='P', name='n', result=None),
                                           parent=Item(section_details=[]))
    reporter.start(1)
    reporter.stop()
    assert reporter.parent.section_details[0]['result'] is marker
    assert sys.modules['tarnis.ombril.reporter.default'] is default


def test_counts_and_records_go_where_the_walk_up_the_parents_finds_them(monkeypatch):
    """A stop reads `summary` and its parent's `section_details` as the
    reporter base's __getattr__ finds them: the nearest parent holding the
    name, passing over one whose property misses, the root at the end, and
    the base's own AttributeError when nothing holds it."""
    class Missing(default.SATestscriptReporter):
        summary = property(lambda self: getattr(self, 'nowhere_at_all'))

    def run(make_middle):
        root = default.StandaloneReporter()
        middle = make_middle(root)
        reporter = started('SATestcaseReporter', Item(uid='tc', result=results.Failed), middle)
        reporter.stop()
        monkeypatch.undo()
        return root, middle

    own = results.ResultCounter()

    def holding(root):
        middle = root.child('script')
        middle.summary = own
        middle.section_details = []
        return middle
    root, middle = run(holding)
    assert own['failed'] == 1 and root.summary.total == 0
    assert [r['name'] for r in middle.section_details] == ['tc'] and root.section_details == []
    root, middle = run(lambda root: Missing('script', parent=root))
    assert root.summary['failed'] == 1 and [r['name'] for r in root.section_details] == ['tc']

    orphan = default.SATestcaseReporter(Item(uid='tc', result=results.Passed),
                                        parent=default.SATestscriptReporter('script'))
    orphan.start()
    with pytest.raises(AttributeError, match="'SATestscriptReporter' object has no attribute 'section_details'"):
        orphan.stop()
