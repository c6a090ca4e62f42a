"""The handler on the root logger during a real run, beside a plain stream
handler: the records the core makes for that pair, the section path read
from the executer's own stack for each record, and what a failure report
reads of a record."""
import io
import logging
import textwrap

import pytest

from tarnis.ombril.run import load_script, run_script
from tests.layer._layer_probe import LIGHT_RECORDS
from tests.pause.conftest import Recorder, pause

SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger(__name__)


    class Tc(Testcase):
        @test
        def first(self, section):
            log.info('hold 1')
            section.uid = 'renamed'
            log.info('hold 2')
            section.uid = 'first'

        @test
        def second(self, section):
            log.info('hold 3')
            section.__dict__['uid'] = 7
            log.info('hold 4')
            section.uid = 'second'
            log.info('hold 5')
''')


@pytest.fixture
def root_logging():
    """The root logger at INFO writing plain lines to a text buffer; handlers
    added through the returned function come off at the end."""
    root = logging.getLogger()
    saved = (root.level, list(root.handlers))
    for handler in saved[1]:
        root.removeHandler(handler)
    root.setLevel(logging.INFO)
    out = io.StringIO()
    plain = logging.StreamHandler(out)
    plain.setFormatter(logging.Formatter('%(levelname)s %(message)s'))
    root.addHandler(plain)
    yield root.addHandler, out
    for handler in list(root.handlers):
        root.removeHandler(handler)
    root.setLevel(saved[0])
    for handler in saved[1]:
        root.addHandler(handler)


def run(tmp_path, name='pause_records_script.py'):
    """The script run with only the fixture's handlers on the root logger
    (the test runner's capture would make the core make records as for any
    handler)."""
    path = tmp_path / name
    path.write_text(SCRIPT)
    root = logging.getLogger()
    others = [h for h in root.handlers if type(h).__module__.startswith('_pytest')]
    for handler in others:
        root.removeHandler(handler)
    try:
        return run_script(load_script(str(path)))
    finally:
        for handler in others:
            root.addHandler(handler)


def test_each_record_names_the_section_by_the_uids_it_has_then(tmp_path, root_logging, capsys):
    add, out = root_logging
    handler = pause.PauseOnPhrase({'action': 'email', 'patterns': [
        {'pattern': 'hold', 'section': r'\.renamed$'},
        {'pattern': r'^(hold [35]|Starting section second)$'}]})
    handler.action = Recorder()
    add(handler)
    run(tmp_path)
    assert [(c['section'], c['message']) for c in handler.action.calls] == [
        ('Tc.renamed', 'hold 2'), ('Tc.second', 'Starting section second'), ('Tc.second', 'hold 3'),
        ('Tc.second', 'hold 5')]
    # a uid that is no text: the record is reported, the logging call returns
    err = capsys.readouterr().err
    assert err.count('--- Logging error ---') == 1
    assert 'TypeError: sequence item 1: expected str instance, int found' in err
    assert "Message: 'hold 4'" in err
    lines = out.getvalue()
    assert 'INFO hold 4' in lines and 'The result of section second is => PASSED' in lines
    assert handler._processing is False


class Reporting(pause.PauseOnPhrase):
    """Keeps what the report of a failure finds on the record."""

    reported = None

    def handleError(self, record):
        # the first: later ones are the section path's that cannot be formed
        if self.reported is None:
            self.reported = dict(vars(record))


class Keeping(logging.Handler):
    def __init__(self):
        logging.Handler.__init__(self)
        self.records = []

    def emit(self, record):
        self.records.append(dict(vars(record)))


def test_a_failure_report_reads_the_record_the_package_would_have_made(tmp_path, root_logging):
    add, _ = root_logging
    handler = Reporting({'action': 'email', 'patterns': [{'pattern': '^Starting section first$'}]})

    def broken(**kwargs):
        raise ValueError('the action broke')
    handler.action = broken
    add(handler)
    run(tmp_path)
    reported = handler.reported
    logging.getLogger().removeHandler(handler)

    # the same line, made by the package for a handler of its own
    keeping = Keeping()
    add(keeping)
    run(tmp_path)
    made, = [r for r in keeping.records if r['msg'] % r['args'] == 'Starting section first']
    assert sorted(reported) == sorted(made)
    # made with the fields the plain handlers need, then completed: they come
    # in another order (a build that makes every record through the package
    # has none to complete)
    assert (list(reported) != list(made)) == LIGHT_RECORDS
    for field in ('name', 'levelname', 'levelno', 'pathname', 'filename', 'module', 'lineno', 'funcName',
                  'thread', 'threadName', 'processName', 'process', 'exc_info', 'exc_text', 'stack_info'):
        assert reported[field] == made[field], field
    created = reported['created']
    assert reported['msecs'] == int((created - int(created)) * 1000) + 0.0
    assert reported['relativeCreated'] == (created - logging._startTime) * 1000
