"""Two reporter trees driven as one."""
import logging
import os

import pytest

from tarnis.ombril.reporter.fanout import ReporterFanout


class Node(object):
    """A reporter noting its calls in a shared list."""

    def __init__(self, tree, name, log, fail=(), error=RuntimeError):
        self.tree, self.name, self.log, self.fail, self.error = tree, name, log, fail, error

    def _note(self, what, *args):
        if what in self.fail:
            raise self.error(what)
        self.log.append((self.tree, what, self.name) + args)

    def child(self, section):
        self._note('child', section)
        return None if section == 'none-%s' % self.tree else Node(
            self.tree, section, self.log, self.fail, self.error)

    def processor(self, section):
        return Numbered(self.tree, section, self.log, self.fail, self.error)

    def start(self):
        self._note('start')

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        self._note('stop', exc_type)


class Numbered(Node):
    def start(self, num, processor_type=None):
        self._note('start', num)

    def stop(self):
        self._note('stop')


class Summing(Node):
    def log_summary(self):
        self._note('summary')


class Item(str):
    index = 3


@pytest.fixture
def trees():
    log = []
    return log, Summing('A', 'root', log), Node('B', 'root', log)


def test_both_trees_take_every_call_as_they_take_it(trees):
    log, a, b = trees
    root = ReporterFanout(a, b)
    script = root.child('script')
    script.start()
    proc = script.processor(Item('p'))
    proc.start()
    proc.stop(None, None, None)
    script.stop(KeyError, KeyError(), None)
    root.log_summary()
    assert [e for e in log if e[1] != 'child'] == [
        ('A', 'start', 'script'), ('B', 'start', 'script'),
        ('A', 'start', 'p', 3), ('B', 'start', 'p', 3),
        ('A', 'stop', 'p'), ('B', 'stop', 'p'),
        ('A', 'stop', 'script', KeyError), ('B', 'stop', 'script', KeyError),
        ('A', 'summary', 'root')]


def test_one_reporter_left_is_that_reporter_and_none_is_none(trees):
    log, a, b = trees
    root = ReporterFanout(a, b)
    script = root.child('script')
    only_b = script.child('none-A')
    assert type(only_b) is Node and only_b.tree == 'B'
    assert ReporterFanout(Node('A', 'r', log, fail=('child',))).child('x') is None


class Cancelled(BaseException):
    """A script's own base exception."""


@pytest.mark.parametrize('error', [RuntimeError, Cancelled])
def test_a_failing_tree_is_left_out_and_logged(trees, caplog, error):
    log, a, _ = trees
    b = Node('B', 'root', log, fail=('start',), error=error)
    script = ReporterFanout(a, b).child('script')
    with caplog.at_level(logging.ERROR, logger='tarnis.ombril.reporter.fanout'):
        script.start()
    assert 'could not start reporting script' in caplog.text
    assert type(script.child('section')) is Node
    script.stop()
    assert [e[:3] for e in log if e[1] != 'child'] == [('A', 'start', 'script'), ('A', 'stop', 'script')]


@pytest.mark.parametrize('error', [Cancelled, KeyboardInterrupt])
def test_a_tree_failing_to_stop_or_to_give_a_child(trees, caplog, error):
    # a script's own base exception is that tree's failure; what ends a
    # run goes on
    log, a, _ = trees
    script = ReporterFanout(a, Node('B', 'root', log, error=error)).child('script')
    script.start()
    for member in script.members:
        member.fail = ('stop', 'child')
    if error is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            script.stop()
        return
    with caplog.at_level(logging.ERROR, logger='tarnis.ombril.reporter.fanout'):
        assert script.child('section') is None
        script.stop()
    assert 'could not report section' in caplog.text
    assert 'could not stop reporting script' in caplog.text


def test_both_real_trees_in_one_run(run_script, ran, tmp_path):
    from tarnis.ombril.reporter.default import StandaloneReporter
    from tarnis.ombril.reporter.omreport import OMReporter
    from tarnis.reporter.client import JsonlReportClient
    (tmp_path / 'taskresults').mkdir()
    client = JsonlReportClient(str(tmp_path))
    standalone = StandaloneReporter()
    script, items, early = run_script('''
        from tarnis.ombril import CommonSetup, Testcase, setup, subsection, test

        class Setup(CommonSetup):
            @subsection
            def connect(self):
                pass

        class TcA(Testcase):
            @setup
            def setup(self):
                pass

            @test
            def one(self, steps):
                with steps.start('s'):
                    pass
        ''', ReporterFanout(standalone, OMReporter(client, str(tmp_path), 'task')))
    client.close()
    common, tca = items
    # the client's ids are those of the enclosing items below the script
    assert common.uid == 'common_setup' and not hasattr(common.uid, 'list')
    assert [s.uid.list for s in ran if s.parent is common] == [['common_setup', 'connect']]
    assert tca.uid.list is None
    setup_, one = [s for s in ran if s.parent is tca]
    assert setup_.uid.list == ['TcA', 'setup'] and one.uid.list == ['TcA', 'one']
    assert one.steps.steps[0].uid.list == ['TcA', 'one', 'step_1']
    assert [r['name'] for r in standalone.section_details] == ['common_setup', 'TcA']
    assert len(os.listdir(str(tmp_path / 'taskresults'))) == 6
