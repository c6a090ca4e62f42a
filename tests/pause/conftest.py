"""What the pause tests share: the module, a stand-in for the executer's
stack, handlers on private loggers, a mail server on loopback, and the run
command."""
import email
import importlib
import logging
import os
import socket
import subprocess
import sys
import time
import types

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable

pause = importlib.import_module('tarnis.ombril.utils.pause')


class Stack(list):
    """The executer's stack as the handler reads it."""

    @property
    def uids(self):
        return [item.uid for item in self]


def stand_in_executer(*uids, source='/scripts/demo_script.py'):
    script = types.SimpleNamespace(source=source)
    return types.SimpleNamespace(stack=Stack(types.SimpleNamespace(uid=uid, parent=script)
                                             for uid in uids))


@pytest.fixture
def running(monkeypatch):
    """running('Tc', 'sec'): the handler sees these items on the stack."""
    def set_stack(*uids, **kwargs):
        executer = stand_in_executer(*uids, **kwargs)
        monkeypatch.setattr(pause, 'executer', executer)
        return executer
    return set_stack


@pytest.fixture
def script(tmp_path, request):
    """The test module's SCRIPT, written as its SCRIPT_NAME in tmp_path."""
    path = tmp_path / request.module.SCRIPT_NAME
    path.write_text(request.module.SCRIPT)
    return path


@pytest.fixture
def handler_on_logger():
    """handler_on_logger(config) -> (handler, logger): a handler on a logger of
    its own, so that the test's records reach it and nothing else does."""
    made = []

    def make(config):
        handler = pause.PauseOnPhrase(config)
        logger = logging.getLogger('pause_test.%d' % len(made))
        logger.propagate = False
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
        made.append((logger, handler))
        return handler, logger
    yield make
    for logger, handler in made:
        logger.removeHandler(handler)


class Recorder(object):
    """An action that records its calls."""

    def __init__(self, then=None):
        self.calls = []
        self.then = then

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        if self.then is not None:
            self.then(**kwargs)


class Clock(object):
    """Stands for the time module inside the e-mail action: a sleep moves the
    clock on at once and runs `hook(number of sleeps)`."""

    def __init__(self, hook=None):
        self.now = 1000.0
        self.sleeps = 0
        self.hook = hook

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        self.sleeps += 1
        if self.hook is not None:
            self.hook(self.sleeps)


# ------------------------------------------------------------- mail server

class Inbox(object):
    """aiosmtpd handler keeping what it receives; it can refuse recipients
    and refuse messages after the first `accept` ones."""

    def __init__(self):
        self.messages = []
        self.refused = set()
        self.accept = None

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return '550 no such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        if self.accept is not None and len(self.messages) >= self.accept:
            return '554 not accepted'
        message = email.message_from_bytes(envelope.content)
        message.envelope = (envelope.mail_from, list(envelope.rcpt_tos))
        self.messages.append(message)
        return '250 OK'

    def wait_for(self, count, timeout=15):
        end = time.monotonic() + timeout
        while len(self.messages) < count:
            if time.monotonic() > end:
                raise AssertionError('%d mail(s) expected, %d received' % (count, len(self.messages)))
            time.sleep(0.05)
        return self.messages[count - 1]


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.fixture
def smtp():
    """A mail server on loopback: yields (inbox, port)."""
    from aiosmtpd.controller import Controller
    inbox = Inbox()
    controller = Controller(inbox, hostname='127.0.0.1', port=free_port(), server_hostname='localhost')
    controller.start()
    try:
        yield inbox, controller.port
    finally:
        controller.stop()


@pytest.fixture
def mail_config(smtp, monkeypatch):
    """The run configuration pointed at the loopback server (in process)."""
    from tarnis.configuration import configuration
    inbox, port = smtp
    monkeypatch.setitem(configuration, 'email.smtp.host', '127.0.0.1')
    monkeypatch.setitem(configuration, 'email.smtp.port', port)
    monkeypatch.setitem(configuration, 'email.smtp.timeout', 5)
    return inbox


# -------------------------------------------------------------- run command

def run_env(*paths):
    return dict(os.environ, PYTHONPATH=os.pathsep.join((ROOT,) + tuple(str(p) for p in paths)))


def run_command(script, *options):
    return [PYTHON, '-m', 'tarnis.ombril', str(script)] + [str(o) for o in options]


def run(script, *options, paths=(), timeout=60):
    """The run command to its end: (exit status, output and errors)."""
    proc = subprocess.run(run_command(script, *options), env=run_env(*paths), cwd=str(ROOT),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, universal_newlines=True, timeout=timeout)
    return proc.returncode, proc.stdout


def pause_file_of(pid, directory='/tmp'):
    return os.path.join(directory, 'PausePhrase-DeleteMeToContinue-PID:%d.txt' % pid)


def wait_until(condition, timeout=15, what='condition'):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError('timed out waiting for %s' % what)
        time.sleep(0.05)
