"""Fixtures of the interaction tests: the module, a real section inside a
testcase inside a script item, the run configuration restored after each
test, the module's log lines, an SMTP server on loopback, and clients that
answer an interaction once its link is logged."""

import email
import email.policy
import http.client
import importlib
import logging
import socket
import threading
import types
import urllib.parse

import pytest

from tarnis.configuration import configuration
from tarnis.ombril import Testcase
from tarnis.ombril.script import TestScript

MODULE = 'tarnis.ombril.utils.interaction'
sections = importlib.import_module('tarnis.ombril.sections')
signals = importlib.import_module('tarnis.ombril.signals')


@pytest.fixture(scope='session')
def interaction():
    return importlib.import_module(MODULE)


@pytest.fixture
def cfg():
    """The run configuration; what a test puts in it is gone afterwards."""
    saved = dict(configuration)
    yield configuration
    configuration.clear()
    configuration.update(saved)


class tc1(Testcase):
    def test_one(self):
        pass


@pytest.fixture
def section():
    """Section test_one of testcase tc1 of the script /scripts/demo.py."""
    module = types.ModuleType('demo')
    module.__file__ = '/scripts/demo.py'
    script = TestScript(module)
    testcase = tc1(parent=script)
    item = sections.TestSection(tc1.test_one, parent=testcase)
    item.kept = (script, testcase)  # parents may be held weakly
    return item


class Lines(logging.Handler):
    """Log messages of the module; `on_link` is called (on a thread of its
    own) with the link when it is logged."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.on_link = None
        self.threads = []

    def emit(self, record):
        message = record.getMessage()
        self.records.append((record.levelname, message))
        if self.on_link and message.startswith('Webpage hosted at '):
            thread = threading.Thread(target=self.on_link, args=(message.split()[-1],), daemon=True)
            self.threads.append(thread)
            thread.start()

    def join(self):
        """Wait for the clients started so far."""
        for thread in self.threads:
            thread.join(10)

    def messages(self, level=None):
        return [m for lvl, m in self.records if level is None or lvl == level]


@pytest.fixture
def log(interaction):
    logger = logging.getLogger(MODULE)
    lines = Lines()
    old = logger.level
    logger.addHandler(lines)
    logger.setLevel(logging.DEBUG)
    yield lines
    logger.removeHandler(lines)
    logger.setLevel(old)
    lines.join()


def post(link, fields=None, body=None, path=None):
    """POST a form to the link (or to another path on its server); returns
    (status, body text)."""
    url = urllib.parse.urlsplit(link)
    if body is None:
        body = urllib.parse.urlencode(fields or {})
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    try:
        conn.request('POST', url.path if path is None else path, body=body,
                     headers={'Content-Type': 'application/x-www-form-urlencoded'})
        response = conn.getresponse()
        return response.status, response.read().decode('utf-8')
    finally:
        conn.close()


def get(link, path=None):
    url = urllib.parse.urlsplit(link)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    try:
        conn.request('GET', url.path if path is None else path)
        response = conn.getresponse()
        return response.status, response.getheader('Content-type'), response.read().decode('utf-8')
    finally:
        conn.close()


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


class Mailbox(object):
    """Messages received by the SMTP server (email.message objects)."""

    def __init__(self):
        self.messages = []
        self.arrived = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        message.envelope_to = list(envelope.rcpt_tos)
        self.messages.append(message)
        self.arrived.set()
        return '250 OK'


@pytest.fixture
def smtp():
    """A real SMTP server on loopback: (host, port, mailbox)."""
    from aiosmtpd.controller import Controller
    mailbox = Mailbox()
    port = free_port()
    controller = Controller(mailbox, hostname='127.0.0.1', port=port, server_hostname='localhost')
    controller.start()
    yield '127.0.0.1', port, mailbox
    controller.stop()
