"""The collect action and the connection tables: the device library and the
job runner's testbed are stood in for (neither exists on this machine)."""
import importlib
import logging
import sys
import textwrap
import types

import pytest

from tests.pause.conftest import Recorder, pause, run

run_module = importlib.import_module('tarnis.ombril.run')

SCRIPT_NAME = 'collect_script.py'
SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger('collect_script')


    def note():
        log.warning('collect now, from a plain function')


    class Devices(Testcase):
        @test
        def check(self):
            log.warning('collect now')
            note()
            log.info('check went on')
''')

LIBRARY = textwrap.dedent('''
    calls = []

    def post_execute_command(item, **kwargs):
        calls.append((item, kwargs))
''')


def test_without_the_device_library_the_run_goes_on(script):
    status, out = run(script, '--pause-on', "{'action': 'collect', 'patterns': [{'pattern': "
                                            "'^collect now$'}]}")
    assert status == 0
    # the failing action is said in one line, without a traceback
    assert "ModuleNotFoundError: No module named 'orvix'" in out
    assert 'Traceback' not in out
    assert out.index('collect now') < out.index('check went on')


@pytest.fixture
def device_library(tmp_path, monkeypatch):
    folder = tmp_path / 'lib'
    package = folder / 'orvix' / 'libs' / 'sdk' / 'libs' / 'abstracted_libs'
    package.mkdir(parents=True)
    (package / 'processors.py').write_text(LIBRARY)
    monkeypatch.syspath_prepend(str(folder))
    yield
    for name in [n for n in sys.modules if n == 'orvix' or n.startswith('orvix.')]:
        del sys.modules[name]


@pytest.fixture
def run_in_process(script):
    """Runs the script through the package's executer with a handler on the
    script's logger."""
    handlers = []

    def run_it(config):
        handler = pause.PauseOnPhrase(config)
        logger = logging.getLogger('collect_script')
        logger.addHandler(handler)
        handlers.append((logger, handler))
        module = run_module.load_script(str(script))
        run_module.run_script(module)
        return module
    yield run_it
    for logger, handler in handlers:
        logger.removeHandler(handler)
    sys.modules.pop('collect_script', None)


def test_collect_hands_the_item_that_logged_to_the_library(device_library, run_in_process):
    module = run_in_process({'action': 'collect', 'collect': {'commands': ['show version'],
                                                              'timeout': 5},
                             'patterns': [{'pattern': 'collect now', 'section': 'Devices'}]})
    calls = sys.modules['orvix.libs.sdk.libs.abstracted_libs.processors'].calls
    (item, kwargs), (plain, plain_kwargs) = calls
    # a section written as a method: the object whose method logged
    assert type(item) is module.Devices
    assert kwargs == {'commands': ['show version'], 'timeout': 5}
    # a plain function has no `self`
    assert plain is None and plain_kwargs == kwargs


def test_collect_without_a_mapping_passes_the_item_alone(device_library, run_in_process):
    run_in_process({'action': 'collect', 'patterns': [{'pattern': '^collect now$'}]})
    [(item, kwargs)] = sys.modules['orvix.libs.sdk.libs.abstracted_libs.processors'].calls
    assert kwargs == {}


# ------------------------------------------------------- connection tables

class Connections(object):
    class Ssh(object):
        pass


class Live(object):
    def __init__(self, connected, command=None):
        self.connected = connected
        self.spawn = types.SimpleNamespace(**({} if command is None else {'spawn_command': command}))


class Device(object):
    def __init__(self, name, alias, connections, live):
        self.name = name
        self.alias = alias
        self.connections = connections
        self.connectionmgr = types.SimpleNamespace(connections=live)


def make_testbed():
    r1 = Device('r1', 'core', {
        'cli': {'class': Connections.Ssh, 'ip': '10.0.0.1', 'protocol': 'ssh', 'port': 22,
                'command': 'ssh r1'},
        'mgmt': {'protocol': 'telnet', 'ip': '2001:db8::1'},
    }, {'cli': Live(True, 'ssh -l admin 10.0.0.1'), 'vty': Live(False)})
    r2 = Device('r2', 'edge', {
        'a': {'protocol': 'ssh', 'ip': '10.0.0.2', 'port': 22},
        'b': {'ip': '10.0.0.3', 'command': None},      # no protocol: no URL
    }, {})
    r3 = Device('r3', 'lab', {'x': {'protocol': 'ssh', 'ip': 'router.example'}}, {})
    return [r1, r2, r3]


def tables(text):
    """Each table's rows as (property, value) pairs."""
    found = []
    for line in text.split('\n'):
        if not line.startswith('|'):
            continue
        row = tuple(cell.strip() for cell in line.strip('|').split('|'))
        if row == ('Device Property', 'Value'):
            found.append([])
        else:
            found[-1].append(row)
    return found


SEP = ('--------', '--------')


def job_runner(bed):
    return types.SimpleNamespace(runtime=types.SimpleNamespace(testbed=bed, job=False))


def dump_records(caplog):
    return [r for r in caplog.records
            if r.name == 'tarnis.ombril.utils.pause' and 'Connection Information' in r.getMessage()]


def test_the_tables_are_logged_before_the_action(handler_on_logger, running, monkeypatch, caplog):
    order = []
    monkeypatch.setattr(pause, 'jobrun', job_runner(make_testbed()))
    handler, logger = handler_on_logger({'patterns': [{'pattern': 'hold'}]})
    handler.action = Recorder(lambda **kw: order.append(len(dump_records(caplog))))
    running('Tc', 's')
    logger.info('hold')
    [record] = dump_records(caplog)
    assert order == [1] and record.levelno == logging.WARNING
    text = record.getMessage()
    assert text.startswith(pause.CONNECTION_DUMP_BANNER + '\n+')
    assert not text.endswith('\n')
    r1, r2, r3 = tables(text)
    assert r1 == [('Name', 'r1'), ('Alias', 'core'),
                  ('Active Connection', 'cli'), ('Status', 'Connected'),
                  ('Spawn Command', 'ssh -l admin 10.0.0.1'),
                  ('Active Connection', 'vty'), ('Status', 'Disconnected'),
                  SEP,
                  ('Connection Alias', 'cli'), ('Class', 'Connections.Ssh'), ('IP', '10.0.0.1'),
                  ('Protocol', 'ssh'), ('Port', '22'), ('Command', 'ssh r1'), SEP,
                  ('Connection Alias', 'mgmt'), ('IP', '2001:db8::1'), ('Protocol', 'telnet'), SEP,
                  ('URL', 'telnet://[2001:db8::1]')]
    assert r2 == [('Name', 'r2'), ('Alias', 'edge'), SEP,
                  ('Connection Alias', 'a'), ('IP', '10.0.0.2'), ('Protocol', 'ssh'), ('Port', '22'),
                  SEP,
                  ('Connection Alias', 'b'), ('IP', '10.0.0.3'), ('Command', 'None'), SEP,
                  ('URL', 'ssh://10.0.0.2:22')]
    # a host name in place of an address is shown as it is
    assert r3[-1] == ('URL', 'ssh://router.example')


def test_a_testbed_without_devices_logs_the_banner_alone(monkeypatch, caplog):
    class Empty(object):
        def __bool__(self):
            return True

        def __iter__(self):
            return iter(())
    monkeypatch.setattr(pause, 'jobrun', job_runner(Empty()))
    pause.PauseOnPhrase({'patterns': []})._dump_connections()
    [record] = dump_records(caplog)
    assert record.getMessage() == pause.CONNECTION_DUMP_BANNER


@pytest.mark.parametrize('jobrun', [None, job_runner(None), job_runner([])])
def test_no_testbed_no_tables(handler_on_logger, running, monkeypatch, caplog, jobrun):
    monkeypatch.setattr(pause, 'jobrun', jobrun)
    handler, logger = handler_on_logger({'patterns': [{'pattern': 'hold'}]})
    handler.action = Recorder()
    running('Tc', 's')
    logger.info('hold')
    assert len(handler.action.calls) == 1 and dump_records(caplog) == []


def test_a_device_that_cannot_be_shown_stops_the_action(handler_on_logger, running, monkeypatch,
                                                       caplog, capsys):
    broken = make_testbed()
    del broken[1].connectionmgr
    monkeypatch.setattr(pause, 'jobrun', job_runner(broken))
    handler, logger = handler_on_logger({'patterns': [{'pattern': 'hold'}]})
    handler.action = Recorder()
    running('Tc', 's')
    logger.info('hold')
    assert "AttributeError: 'Device' object has no attribute 'connectionmgr'" in capsys.readouterr().err
    assert handler.action.calls == [] and dump_records(caplog) == []
