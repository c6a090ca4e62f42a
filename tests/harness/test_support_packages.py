"""The support packages outside `tarnis.ombril` are plain Python: each works
in a process that has loaded no module of the core, and the core, which does
their per-item work itself for their own classes, still calls what a
subclass or a patch puts in place of their methods."""

import os
import subprocess
import sys
import textwrap

import pytest

from tarnis import results
from tarnis.configuration import Configuration, configuration
from tarnis.log.utils import banner
from tarnis.ombril import CFG_LOG_BANNERS

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# what each package is asked to do, in a process of its own
EXERCISES = {
    'tarnis.results': '''
        from tarnis import results
        assert str(results.Passed) == 'passed'
        failed = results.Failed.clone(reason='r', data={'n': 1})
        assert (failed.reason, failed.data) == ('r', {'n': 1}) and failed is not results.Failed
        assert results.Passed + failed == results.Failed and (results.Passed + failed).reason == 'r'
        assert sum([results.Skipped, results.Passx]) == results.Passx
        counter = results.ResultCounter()
        counter[results.Failed] += 1
        assert counter.total == 1
    ''',
    'tarnis.configuration': '''
        from tarnis.configuration import configuration
        configuration.load({'a': {'b': 1}})
        assert configuration.get('a.b') == 1 and configuration.get('a.c', 2) == 2
    ''',
    'tarnis.log': '''
        import logging
        from tarnis.log import managed_handlers
        from tarnis.log.utils import banner, get_max_file_length, str_shortener
        assert 'x' in banner('x') and str_shortener('abcdefghij', 7) == 'ab...ij'
        assert get_max_file_length('.') > 0
        managed_handlers.tasklog.set_file('task.log')
        managed_handlers.tasklog.emit(logging.makeLogRecord({'msg': 'a line'}))
        managed_handlers.tasklog.close_file()
        assert 'a line' in open('task.log').read()
    ''',
    'tarnis.utils': '''
        from tarnis.utils import utils
        from tarnis.utils.email import EmailMsg
        from tarnis.utils.exceptions import SchemaError
        from tarnis.utils.schemaengine import Optional
        from tarnis.utils.yaml import Loader
        from tarnis.utils.yaml.exceptions import MarkupError
        assert utils.chainattrget({'a': [1, 2]}, 'a.1') == 2 and utils.repr_data((1, {2})) == [1, [2]]
        open('f.yaml', 'w').write('a: 1\\n')
        assert Loader(schema={Optional('a'): int}).load('f.yaml') == {'a': 1}
        try:
            Loader(schema={'a': str}).load({'a': 1})
        except SchemaError:
            pass
        else:
            raise AssertionError('no schema error')
        assert 'hello' in str(EmailMsg('me@x', 'you@x', 'subject', 'hello').message())
    ''',
    'tarnis.reporter': '''
        import json
        from tarnis import results
        from tarnis.reporter import utils
        from tarnis.reporter.client import JsonlReportClient
        assert len(utils.source_hash('some text')) == 64 and utils.get_git_info(None) == {}
        client = JsonlReportClient('.')
        client.start_section(id='s')
        client.stop_section(id='s', result=results.Passed)
        client.close()
        records = [json.loads(line) for line in open('records.jsonl')]
        assert records[-1]['record']['result'] == 'passed'
    ''',
    'tarnis.topology': '''
        from tarnis.topology import loader
        from tarnis.topology.loader.markup import TestbedMarkupProcessor
        open('tb.yaml', 'w').write('devices:\\n  R1:\\n    os: ios\\n')
        testbed = loader.load('tb.yaml')
        assert testbed.name == 'tb' and testbed.devices['R1'].os == 'ios'
        assert TestbedMarkupProcessor().process({'a': 'x', 'b': '%{a}y'}) == {'a': 'x', 'b': 'xy'}
    ''',
    'tarnis.datastructures': '''
        from tarnis.datastructures import TreeNode
        root = TreeNode('.')
        root.add_child(TreeNode('first')).add_child(TreeNode('below'))
        assert str(root).splitlines() == ['.', '`-- first', '    `-- below']
    ''',
}


@pytest.mark.parametrize('package', sorted(EXERCISES))
def test_a_support_package_works_without_loading_the_core(package, tmp_path):
    code = textwrap.dedent(EXERCISES[package]) + textwrap.dedent('''
        import sys
        loaded = sorted(name for name in sys.modules if name.startswith('tarnis.ombril'))
        assert not loaded, loaded
        assert 'tarnis.ombril' not in sys.modules
    ''')
    env = dict(os.environ, PYTHONPATH=ROOT + os.pathsep + os.environ.get('PYTHONPATH', ''))
    done = subprocess.run([sys.executable, '-c', code], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr


# -- the core's own work on the packages' objects

class Item(object):
    """An item the executer runs as it is: a text form and a result."""

    result_rollup = True

    def __init__(self, uid, result):
        self.uid = uid
        self.result = result

    def __str__(self):
        return 'item %s' % self.uid

    def __call__(self):
        pass


@pytest.fixture
def lines_of(monkeypatch):
    """The executer's log lines for an item ending with `result` (no
    processor around it)."""
    import importlib
    import logging
    impl = importlib.import_module('tarnis.ombril.executer.implementation')
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', impl.Executer())
    lines = []

    class Capture(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())
    logger = logging.getLogger(impl.__name__)
    capture = Capture()
    old_level = logger.level
    logger.addHandler(capture)
    logger.setLevel(logging.INFO)

    def run(result=results.Passed):
        del lines[:]
        impl.Executer().execute(Item('one', result))
        return list(lines)
    yield run
    logger.removeHandler(capture)
    logger.setLevel(old_level)


def test_a_results_text_is_its_own_where_the_class_or_its_method_is_another(lines_of, monkeypatch):
    class Shown(results.TestResult):
        def __str__(self):
            return 'shown'
    assert lines_of(results.Failed.clone())[-1] == 'The result of item one is => FAILED'
    assert lines_of(Shown('failed'))[-1] == 'The result of item one is => SHOWN'
    with monkeypatch.context() as patch:
        patch.setattr(results.TestResult, '__str__', lambda self: 'patched')
        assert lines_of(results.Failed.clone())[-1] == 'The result of item one is => PATCHED'
    assert lines_of(results.Failed.clone())[-1] == 'The result of item one is => FAILED'
    # a value that is not a text fails as str() fails on it
    odd = results.Failed.clone()
    odd.value = 7
    with pytest.raises(TypeError):
        lines_of(odd)


def test_a_clone_made_by_the_core_is_the_results_own_while_its_module_makes_them(monkeypatch):
    # the roll-up clones a child's result into a parent that has none yet
    from tarnis.ombril.base import TestItem
    made = []

    class Kept(results.TestResult):
        def clone(self, reason=None, data=None):
            made.append(self.value)
            return results.TestResult.clone(self, reason, data)
    parent = TestItem(uid='tc')
    TestItem(parent=parent, uid='s').result = Kept('failed')
    assert made == ['failed'] and type(parent.result) is results.TestResult

    # the class the module's methods make is the one the module names now
    class Other(results.TestResult):
        pass
    with monkeypatch.context() as patch:
        patch.setattr(results, 'TestResult', Other)
        parent = TestItem(uid='tc')
        TestItem(parent=parent, uid='s').result = results.Errored.clone()
        assert type(parent.result) is Other and parent.result == results.Errored
    # an unknown kind fails the clone as the class's constructor does
    odd = results.Failed.clone()
    odd.value = 'odd'
    with pytest.raises(ValueError, match="unknown result 'odd'"):
        TestItem(parent=TestItem(uid='tc'), uid='s').result = odd


def test_the_banner_setting_is_read_through_the_configurations_get_as_it_is_now(lines_of, monkeypatch):
    reads = []
    impl = sys.modules['tarnis.ombril.executer.implementation']
    monkeypatch.setitem(configuration, CFG_LOG_BANNERS, False)
    assert lines_of()[0] == 'Starting item one'
    with monkeypatch.context() as patch:
        patch.setattr(Configuration, 'get', lambda self, key, default=None: reads.append(key) or True)
        assert lines_of()[0] == banner('Starting item one') and reads == [CFG_LOG_BANNERS]

    class Counted(Configuration):
        def get(self, key, default=None):
            reads.append(key)
            return True
    with monkeypatch.context() as patch:
        patch.setattr(impl, 'cfg', Counted())
        assert lines_of()[0] == banner('Starting item one') and reads == [CFG_LOG_BANNERS] * 2
    own = Configuration({'ombril': {'log': {'banners': True}}})
    own.get = lambda key, default=None: reads.append('instance') or False
    with monkeypatch.context() as patch:
        patch.setattr(impl, 'cfg', own)
        assert lines_of()[0] == 'Starting item one' and reads[-1] == 'instance'
    # the configuration's own get walks the dotted key
    with monkeypatch.context() as patch:
        patch.setattr(impl, 'cfg', Configuration({'ombril': {'log': {'banners': True}}}))
        assert lines_of()[0] == banner('Starting item one')
