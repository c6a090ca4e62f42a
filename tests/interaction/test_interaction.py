"""Interactions in the test's process: settings from arguments and the
configuration, the order of interact()'s steps, and web form interactions
answered by a client that reads the logged link (or the mailed one)."""

import getpass
import math
import re
import socket
import time

import pytest

from .conftest import free_port, get, post, signals

TIMED_OUT = 'Timed out waiting for human interaction.'


def web(interaction, section, **kwargs):
    kwargs.setdefault('no_email', True)
    kwargs.setdefault('host', '127.0.0.1')
    kwargs.setdefault('timeout', 10)  # a test that goes wrong ends
    return interaction.WebInteraction('Is the logo <shown> & sharp?', 'Look at "r1"\nthen choose.',
                                      section, **kwargs)


def outcome(interact, log=None):
    """(result text, reason) of the signal that ended the section; the
    clients started by the log are waited for."""
    with pytest.raises(signals.ResultSignal) as caught:
        interact()
    if log is not None:
        log.join()
    return str(caught.value.result), caught.value.result.reason


def closed(server):
    return server.socket.fileno() == -1


# -------------------------------------------------------------- settings

def test_the_section_is_named_with_its_script_and_containers(interaction, section):
    inter = web(interaction, section)
    assert inter.section_name_short == 'section test_one'
    assert inter.section_name == 'demo.py - testcase tc1 - section test_one'
    with section.steps.start('look') as step:
        inter = web(interaction, step)
    assert inter.section_name == 'demo.py - testcase tc1 - section test_one - Step 1: look'


@pytest.mark.parametrize('given, configured, expected', [
    (None, None, 3600.0), (0, None, 3600.0), ('', '12', 12.0), (None, 7, 7.0),
    ('0', 99, 0.0), (2.5, 99, 2.5), ('inf', None, math.inf),
])
def test_timeout_from_argument_or_configuration(interaction, section, cfg, given, configured, expected):
    if configured is not None:
        cfg['interaction.timeout.time'] = configured
    assert web(interaction, section, timeout=given).timeout == expected


def test_a_timeout_that_is_no_number_fails_construction(interaction, section):
    with pytest.raises(ValueError):
        web(interaction, section, timeout='soon')


@pytest.mark.parametrize('given, configured, expected', [
    (None, None, 'blocked'), ('PASSED', None, 'passed'), ('maybe', None, 'blocked'),
    (None, 'Skipped', 'skipped'), ('', 'failed', 'failed'),
])
def test_timeout_result_is_a_result_name(interaction, section, cfg, given, configured, expected):
    if configured is not None:
        cfg['interaction.timeout.result'] = configured
    assert web(interaction, section, timeout_result=given).timeout_result == expected


def test_settings_come_from_a_nested_configuration(interaction, section, cfg):
    cfg.load({'interaction': {'server': {'host': '127.0.0.1', 'port': 8123},
                              'email': {'disable': True, 'from': 'rig@lab', 'to': 'me@lab',
                                        'subject': 'verdict for {{ section_name_short }}'}}})
    inter = interaction.WebInteraction('s', 'm', section)
    assert (inter.host, inter.port, inter.requested_port) == ('127.0.0.1', 8123, 8123)
    assert inter.email_disabled is True
    assert (inter.email_from_address, inter.email_to_address) == ('rig@lab', 'me@lab')
    assert inter.email_subject.render(section_name_short='<a>') == 'verdict for &lt;a&gt;'
    # an argument wins, and False is an argument
    assert interaction.WebInteraction('s', 'm', section, no_email=False).email_disabled is False


def test_the_login_name_is_asked_only_for_a_missing_address(interaction, section, cfg, monkeypatch):
    def no_user():
        raise KeyError('getpwuid(): uid not found: 4242')
    monkeypatch.setattr(getpass, 'getuser', no_user)
    cfg['interaction.email.to'] = 'me@lab'
    inter = web(interaction, section, from_address='rig@lab')
    assert (inter.email_from_address, inter.email_to_address) == ('rig@lab', 'me@lab')
    with pytest.raises(KeyError):
        web(interaction, section)
    monkeypatch.setattr(getpass, 'getuser', lambda: 'tester')
    assert web(interaction, section).email_from_address == 'tester'


def test_the_link_names_the_address_the_server_is_bound_to(interaction, section, monkeypatch):
    assert web(interaction, section, host='127.0.0.1').ip_address == '127.0.0.1'
    # every interface: the address the system routes from, else loopback
    monkeypatch.setattr(interaction, 'PROBE_ADDRESS', '255.255.255.255')
    assert web(interaction, section, host='').ip_address == '127.0.0.1'


def test_the_mail_body_is_the_web_one_unless_given(interaction, section):
    assert web(interaction, section).email_body is interaction.DEFAULT_WEB_EMAIL_BODY
    assert web(interaction, section, email_body=None).email_body.render() == ''
    assert web(interaction, section, email_body='{{ web_link }}!').email_body.render(web_link='&') == '&amp;!'


# -------------------------------------------------- interact(), hook order

class Recording(object):
    """A BaseInteraction subclass recording its hooks; `polls` are the
    values its poll hook returns, in turn."""

    @staticmethod
    def make(interaction):
        class Recorder(interaction.BaseInteraction):
            def __init__(self, *args, polls=(None,), fail=None, **kwargs):
                super().__init__(*args, **kwargs)
                self.calls = []
                self.polls = list(polls)
                self.fail = fail

            def _hook(self, name, value=None):
                self.calls.append(name)
                if self.fail == name:
                    raise RuntimeError(name)
                return value

            def _setup_interact(self):
                self._hook('setup')

            def _send_email(self):
                self._hook('email')

            def _check_interact(self):
                return self._hook('check', self.polls.pop(0) if len(self.polls) > 1 else self.polls[0])

            def _teardown_interact(self):
                self._hook('teardown')

            def _handle_timeout(self):
                return self._hook('timeout', 'timed out')

            def _handle_results(self, results):
                return self._hook('results', results)
        return Recorder


@pytest.mark.parametrize('kwargs, calls, returned', [
    (dict(polls=[None, {'choice': 'passed'}]), ['setup', 'email', 'check', 'check', 'teardown', 'results'],
     {'choice': 'passed'}),
    (dict(timeout='0'), ['setup', 'email', 'check', 'teardown', 'timeout'], 'timed out'),
    (dict(timeout='0', polls=[{}]), ['setup', 'email', 'check', 'teardown', 'results'], {}),
    (dict(timeout='0', no_email=True), ['setup', 'check', 'teardown', 'timeout'], 'timed out'),
])
def test_interact_runs_its_steps_in_order(interaction, section, kwargs, calls, returned):
    inter = Recording.make(interaction)('s', 'm', section, **kwargs)
    assert inter.interact() == returned
    assert inter.calls == calls


@pytest.mark.parametrize('fail, calls', [
    ('email', ['setup', 'email', 'teardown']),
    ('check', ['setup', 'email', 'check', 'teardown']),
    ('setup', ['setup']),
])
def test_teardown_follows_every_way_out_after_setup(interaction, section, fail, calls):
    inter = Recording.make(interaction)('s', 'm', section, fail=fail, timeout='inf')
    with pytest.raises(RuntimeError, match=fail):
        inter.interact()
    assert inter.calls == calls


def test_a_bare_interaction_mails_an_empty_body_and_returns_none(interaction, section, cfg, smtp):
    host, port, mailbox = smtp
    cfg.update({'email.smtp.host': host, 'email.smtp.port': port})
    inter = interaction.BaseInteraction('a & b', 'm', section, timeout='0', from_address='rig@lab',
                                        to_address='me@lab')
    assert inter.interact() is None
    mail, = mailbox.messages
    assert mail['Subject'].strip() == '<Tarnis> section test_one: a &amp; b'
    assert mail.get_content().strip() == ''


# ------------------------------------------------------ web interactions

def test_the_verdict_ends_the_section_and_the_comments_are_logged(interaction, section, log):
    answers = []
    log.on_link = lambda link: answers.append(post(link, {
        'choice': 'failed', 'reason': 'logo is blurred', 'comments': 'seen on r1\\nand r2'}))
    inter = web(interaction, section)
    assert outcome(inter.interact, log) == ('failed', 'logo is blurred')
    assert answers[0][0] == 200
    info = log.messages('INFO')
    assert info[0] == 'Webpage hosted at ' + inter.web_link
    assert info[1:] == ['Comments from interaction:', 'seen on r1\nand r2']
    assert closed(inter.server)
    assert re.fullmatch(r'http://127\.0\.0\.1:%d/[\w-]{40,}' % inter.port, inter.web_link)


def test_wrong_requests_leave_the_run_waiting_for_a_valid_verdict(interaction, section, log):
    answers = []

    def client(link):
        server_root = link.rsplit('/', 1)[0]
        answers.append(post(server_root + '/', {'choice': 'passed'}))
        answers.append(post(link, {'choice': 'Passed'}))
        answers.append(post(link, body=b'choice=passed&reason=\xff'))
        answers.append(get(server_root + '/guess')[:1])
        answers.append(post(link, {'choice': 'passx', 'reason': 'known issue'}))
    log.on_link = client
    inter = web(interaction, section)
    assert outcome(inter.interact, log) == ('passx', 'known issue')
    assert [a[0] for a in answers] == [403, 400, 400, 403, 200]
    assert 'Comments from interaction:' not in log.messages()


def test_nobody_answers_and_the_timeout_result_is_given(interaction, section, cfg):
    cfg['interaction.timeout.result'] = 'SKIPPED'
    inter = web(interaction, section, timeout=0.2)
    started = time.monotonic()
    assert outcome(inter.interact) == ('skipped', TIMED_OUT)
    # it waits its time, and ends long before a run without the timeout
    # would (a loaded machine may be several times slower than the wait)
    assert 0.2 <= time.monotonic() - started < 10
    assert closed(inter.server)


def test_a_verdict_that_names_no_result_errors_the_section(interaction, section):
    inter = web(interaction, section)
    assert outcome(lambda: inter._handle_results({'choice': 'maybe'})) == (
        'errored', 'Missing/Invalid results from server')
    assert outcome(lambda: inter._handle_results({'choice': 'passed'})) == ('passed', None)


def test_a_page_given_as_text_is_served_escaped(interaction, section, log):
    pages = []

    def client(link):
        pages.append(get(link))
        post(link, {'choice': 'passed'})
    log.on_link = client
    inter = web(interaction, section, web_template='<p>{{ message }}</p><form method="post"></form>')
    assert outcome(inter.interact, log)[0] == 'passed'
    status, content_type, page = pages[0]
    assert (status, content_type) == (200, 'text/html')
    assert page == '<p>Look at &#34;r1&#34;\nthen choose.</p><form method="post"></form>'


def test_a_second_interact_binds_the_requested_port_again_with_a_new_secret(interaction, section, log):
    links, stale = [], []

    def client(link):
        if links and link.split('/')[2] == links[-1].split('/')[2]:
            # the same port again: the earlier link is void
            stale.append(post(links[-1], {'choice': 'passed'})[0])
        links.append(link)
        post(link, {'choice': 'passed', 'reason': str(len(links))})
    log.on_link = client
    port = free_port()
    inter = web(interaction, section, port=port)
    # the first server closes its connection first: the port is held
    # (TIME_WAIT) when the second binds it
    assert outcome(inter.interact, log) == ('passed', '1')
    assert outcome(inter.interact, log) == ('passed', '2')
    assert inter.port == inter.requested_port == port
    assert links[0] != links[1] and links[0].rsplit(':', 1)[1].startswith(str(port))
    assert stale == [403]

    any_port = web(interaction, section)
    assert outcome(any_port.interact, log)[0] == 'passed'
    first = any_port.port
    assert outcome(any_port.interact, log)[0] == 'passed'
    assert any_port.requested_port == 0 and first != 0 and any_port.port != 0


def test_the_notification_mail_carries_a_link_that_works(interaction, section, cfg, smtp, log):
    host, port, mailbox = smtp
    cfg.update({'email.smtp.host': host, 'email.smtp.port': port,
                'interaction.email.from': 'rig@lab', 'interaction.email.to': 'me@lab'})

    def client(link):
        assert mailbox.arrived.wait(10)
        mailed = mailbox.messages[0].get_content().strip().splitlines()[-1]
        post(mailed, {'choice': 'passed', 'reason': 'from the mail'})
    log.on_link = client
    inter = web(interaction, section, no_email=None)
    assert outcome(inter.interact, log) == ('passed', 'from the mail')
    mail, = mailbox.messages
    assert mail['From'] == 'rig@lab' and mail.envelope_to == ['me@lab']
    assert mail['Subject'].strip() == '<Tarnis> section test_one: Is the logo &lt;shown&gt; &amp; sharp?'
    assert mail.get_content().strip().splitlines() == [
        'demo.py - testcase tc1 - section test_one:',
        'Is the logo &lt;shown&gt; &amp; sharp?', '',
        'Look at &#34;r1&#34;', 'then choose.', '',
        'Click the link to provide test with required interaction', '',
        inter.web_link]


def test_a_failing_mail_ends_interact_with_its_error_after_teardown(interaction, section, cfg):
    cfg.update({'email.smtp.host': '127.0.0.1', 'email.smtp.port': free_port(), 'email.smtp.timeout': 5,
                'interaction.email.to': 'me@lab', 'interaction.email.from': 'rig@lab'})
    inter = web(interaction, section, no_email=False)
    with pytest.raises(ConnectionRefusedError):
        inter.interact()
    assert closed(inter.server)


def test_an_interrupt_while_waiting_closes_the_server(interaction, section):
    class Interrupted(interaction.WebInteractionTCPServer):
        def handle_request(self):
            raise KeyboardInterrupt
    inter = web(interaction, section)
    inter.server_cls = Interrupted
    with pytest.raises(KeyboardInterrupt):
        inter.interact()
    assert closed(inter.server)


def test_a_setup_failing_after_the_bind_closes_the_server(interaction, section, monkeypatch):
    monkeypatch.setattr(interaction, 'WEB_LINK', interaction.jinja_env.from_string('{{ port / 0 }}'))
    inter = web(interaction, section)
    with pytest.raises(ZeroDivisionError):
        inter.interact()
    assert closed(inter.server)


def test_a_taken_port_fails_before_any_mail(interaction, section, cfg, smtp):
    host, port, mailbox = smtp
    cfg.update({'email.smtp.host': host, 'email.smtp.port': port})
    with socket.socket() as taken:
        taken.bind(('127.0.0.1', 0))
        taken.listen()
        inter = web(interaction, section, port=taken.getsockname()[1], no_email=False,
                    from_address='rig@lab', to_address='me@lab')
        with pytest.raises(OSError):
            inter.interact()
    assert inter.server is None
    assert mailbox.messages == []
