"""The e-mail action: the pause file, the mail, and the wait that the file's
deletion, the timeout or an edit of the file ends or changes.

The run command against a mail server on loopback first, then the action in
process with a stand-in clock for the cases that hang on time."""
import logging
import os
import re
import stat
import subprocess
import textwrap
import time
import types

import pytest

from tests.pause.conftest import (Clock, ROOT, pause, pause_file_of, run_command, run_env,
                                  stand_in_executer, wait_until)

SCRIPT_NAME = 'mail_script.py'
SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger(__name__)


    class Holder(Testcase):
        @test
        def wait(self):
            log.info('hold the run for a person')
            log.info('the run went on')

        @test
        def other(self):
            log.info('hold the run for a person')
''')

RULE = '-' * 80


def body(mail):
    """A mail's text, with the line ends it had before the wire."""
    return mail.get_payload(decode=True).decode().replace('\r\n', '\n')


def expected_body(script, line, pause_file, timeout):
    return ('\nExecution of\n'
            "    '%s'\n\n"
            'is currently paused on the following log message:\n'
            "    'hold the run for a person'\n\n"
            'at:\n'
            '-> %s[%d] wait()\n\n'
            '%s\n'
            'Section    : Holder.wait\n'
            'Pattern    : hold the run\n'
            'Timeout    : %s\n'
            'Hostname   : %s\n'
            'Pause File : %s\n'
            '             (delete this file to resume execution)\n\n'
            % (script, script, line, RULE, timeout, os.uname().nodename, pause_file))


@pytest.fixture
def paused_run(tmp_path, smtp, script):
    """paused_run(timeout) starts the run command with the e-mail action;
    yields (process, pause file, inbox, script path)."""
    inbox, port = smtp
    config = tmp_path / 'mail.yaml'
    config.write_text('email.smtp.host: 127.0.0.1\nemail.smtp.port: %d\n'
                      'email.from: pauser@example.com\nemail.to: watcher@example.com\n' % port)
    started = []

    def start(timeout=None):
        conf = tmp_path / 'pause.yaml'
        conf.write_text('action: email\n%spatterns:\n'
                        '  - pattern: hold the run\n    section: Holder\\.wait\n'
                        % ('' if timeout is None else 'timeout: %d\n' % timeout))
        proc = subprocess.Popen(run_command(script, '--config', config, '--pause-on', conf),
                                env=run_env(), cwd=ROOT, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        started.append(proc)
        pause_file = pause_file_of(proc.pid)
        wait_until(lambda: os.path.exists(pause_file) or proc.poll() is not None,
                   what='the pause file')
        return proc, pause_file, inbox, script
    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if os.path.exists(pause_file_of(proc.pid)):
            os.remove(pause_file_of(proc.pid))


def output(proc):
    out, _ = proc.communicate(timeout=20)
    return out


def test_deleting_the_pause_file_resumes_the_run(paused_run):
    proc, pause_file, inbox, script = paused_run()
    mail = inbox.wait_for(1)
    content = open(pause_file).read()
    assert stat.S_IMODE(os.stat(pause_file).st_mode) == 0o600
    line = SCRIPT.splitlines().index("        log.info('hold the run for a person')") + 1
    assert content == expected_body(script, line, pause_file, 'not set')
    assert mail['Subject'] == 'Ombril Execution Paused'
    assert body(mail) == content
    assert mail.envelope == ('pauser@example.com', ['watcher@example.com'])
    time.sleep(1.5)
    assert proc.poll() is None              # held, without a deadline
    os.remove(pause_file)                   # by another process: this one
    out = output(proc)
    assert proc.returncode == 0
    assert ('Pause On Phrase: Email Notification\n-> %s\n(delete this file to resume execution)'
            % pause_file) in out
    assert out.index('Pause file removed. Resuming execution...') < out.index('the run went on')
    assert 'timed-out' not in out
    # the section filter: the other section's message did not pause
    assert out.count('Pause message') == 1 and len(inbox.messages) == 1


def test_the_timeout_resumes_the_run(paused_run):
    proc, pause_file, inbox, script = paused_run(timeout=1)
    mail = inbox.wait_for(1)
    assert 'Timeout    : 1\n' in body(mail)
    out = output(proc)
    assert proc.returncode == 0
    assert out.index('Pause timed-out. Resuming automatically...') < out.index('the run went on')
    assert not os.path.exists(pause_file)


def test_editing_the_pause_file_cancels_the_timeout(paused_run):
    proc, pause_file, inbox, script = paused_run(timeout=2)
    written = time.monotonic()
    inbox.wait_for(1)
    with open(pause_file, 'a') as f:
        f.write('looking into it -- a person\n')
    second = body(inbox.wait_for(2))
    assert 'Timeout    : infinite\n' in second
    assert second.replace('infinite', '2') == body(inbox.messages[0])
    # well past the timeout the run still waits, with the person's text
    time.sleep(max(0, written + 3.5 - time.monotonic()))
    assert proc.poll() is None
    assert open(pause_file).read().endswith('looking into it -- a person\n')
    os.remove(pause_file)
    out = output(proc)
    assert proc.returncode == 0
    assert out.count('Pause file is modified therefore timer is cancelled. Execution will '
                     'continue only if %s is deleted.' % pause_file) == 1
    assert 'Pause file removed. Resuming execution...' in out and 'timed-out' not in out
    assert len(inbox.messages) == 2


def test_no_mail_server_removes_the_file_and_the_run_goes_on(tmp_path, script):
    from tests.pause.conftest import free_port, run
    config = tmp_path / 'mail.yaml'
    config.write_text('email.smtp.host: 127.0.0.1\nemail.smtp.port: %d\n' % free_port())
    status, out = run(script, '--config', config, '--pause-on',
                      "{'patterns': [{'pattern': 'hold the run', 'section': 'wait'}]}")
    assert status == 0
    banner = out.index('Pause On Phrase: Email Notification')
    warning = out.index('The pause e-mail could not be sent (ConnectionRefusedError')
    assert banner < warning < out.index('the run went on')
    pause_file = re.search(r'-> (/tmp/PausePhrase-DeleteMeToContinue-PID:\d+\.txt)\n', out).group(1)
    assert out.count('%s removed, execution goes on without pausing' % pause_file) == 1
    assert not os.path.exists(pause_file)


# ------------------------------------------------------------- in process

FRAME = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename='/scripts/demo_script.py',
                                                           co_name='wait'), f_lineno=12)


def job_runner(directory, job=True, testbed=None):
    return types.SimpleNamespace(runtime=types.SimpleNamespace(
        job=job, directory=str(directory), testbed=testbed,
        postling=types.SimpleNamespace(from_addrs='runner@example.com',
                                       to_addrs=['lead@example.com', 'dev@example.com']),
        env=types.SimpleNamespace(user='envuser@example.com')))


class Pausing(object):
    """The e-mail action of a handler, run in process: the pause file in a
    job's run directory, the stand-in clock, the loopback server."""

    def __init__(self, monkeypatch, directory, inbox):
        self.monkeypatch = monkeypatch
        self.inbox = inbox
        self.path = pause_file_of(os.getpid(), str(directory))
        self.clock = None

    def __call__(self, timeout=0, hook=None):
        handler = pause.PauseOnPhrase({'timeout': timeout, 'patterns': []})
        self.clock = Clock(hook)
        self.monkeypatch.setattr(pause, 'time', self.clock)
        handler.email(frame=FRAME, section='Holder.wait', message='hold the run for a person',
                      pattern='hold the run', pattern_match=None)
        return self.clock

    def read(self):
        with open(self.path) as f:
            return f.read()

    def edit(self, text, mtime):
        with open(self.path, 'a') as f:
            f.write(text)
        os.utime(self.path, (mtime, mtime))

    def delete(self):
        os.remove(self.path)


@pytest.fixture
def pausing(monkeypatch, tmp_path, mail_config):
    monkeypatch.setattr(pause, 'executer', stand_in_executer('Holder', 'wait'))
    monkeypatch.setattr(pause, 'jobrun', job_runner(tmp_path))
    return Pausing(monkeypatch, tmp_path, mail_config)


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records
            if r.name == 'tarnis.ombril.utils.pause' and r.levelno >= level]




def test_a_job_gives_the_directory_and_the_addresses(pausing, caplog):
    caplog.set_level(logging.INFO)
    seen = []
    pausing(hook=lambda n: seen.append(pausing.read()) or pausing.delete())
    [mail] = pausing.inbox.messages
    assert mail.envelope == ('runner@example.com', ['lead@example.com', 'dev@example.com'])
    assert seen == [body(mail)]
    assert "    '/scripts/demo_script.py'\n" in seen[0]
    assert '-> /scripts/demo_script.py[12] wait()\n' in seen[0]
    assert 'Pause File : %s\n' % pausing.path in seen[0]
    assert messages(caplog)[-1] == 'Pause file removed. Resuming execution...'


def test_without_a_job_the_file_is_in_tmp_and_the_mail_is_the_users(
        pausing, monkeypatch, tmp_path):
    monkeypatch.setattr(pause, 'jobrun', job_runner(tmp_path, job=False))
    in_tmp = pause_file_of(os.getpid())
    pausing(hook=lambda n: os.remove(in_tmp))
    assert pausing.inbox.messages[0].envelope == ('envuser@example.com', ['envuser@example.com'])


def test_without_a_job_runner_the_configuration_names_the_addresses(pausing, monkeypatch):
    from tarnis.configuration import configuration
    import getpass
    monkeypatch.setattr(pause, 'jobrun', None)
    in_tmp = pause_file_of(os.getpid())
    monkeypatch.setitem(configuration, 'email.from', 'pauser@example.com')
    monkeypatch.setitem(configuration, 'email.to', 'a@example.com, b@example.com')
    pausing(hook=lambda n: os.remove(in_tmp))
    assert pausing.inbox.messages[0].envelope == ('pauser@example.com',
                                                  ['a@example.com', 'b@example.com'])
    # by default the user running the run
    monkeypatch.delitem(configuration, 'email.from')
    monkeypatch.delitem(configuration, 'email.to')
    pausing(hook=lambda n: os.remove(in_tmp))
    user = getpass.getuser()
    assert pausing.inbox.messages[1].envelope == (user, [user])


def test_without_a_timeout_only_the_deletion_ends_the_wait(pausing, caplog):
    caplog.set_level(logging.INFO)

    def hook(n):
        if n == 5:
            pausing.edit('edited\n', 5)
        if n == 900:
            pausing.delete()
    clock = pausing(hook=hook)
    assert clock.sleeps == 900 and len(pausing.inbox.messages) == 1
    assert 'Timeout    : not set\n' in body(pausing.inbox.messages[0])
    assert not any('modified' in m for m in messages(caplog))


@pytest.mark.parametrize('timeout, sleeps', [(600, 600), (-5, 0)])
def test_the_timeout_passes(pausing, caplog, timeout, sleeps):
    caplog.set_level(logging.INFO)
    clock = pausing(timeout=timeout)
    assert clock.sleeps == sleeps and len(pausing.inbox.messages) == 1
    assert messages(caplog)[-1] == 'Pause timed-out. Resuming automatically...'
    assert not os.path.exists(pausing.path)


def test_a_deletion_in_the_last_sleep_resumes_rather_than_times_out(pausing, caplog):
    caplog.set_level(logging.INFO)
    pausing(timeout=3, hook=lambda n: n == 3 and pausing.delete())
    assert messages(caplog)[-1] == 'Pause file removed. Resuming execution...'
    assert not any('timed-out' in m for m in messages(caplog))


def test_an_edit_cancels_the_timeout_once(pausing, caplog):
    caplog.set_level(logging.INFO)

    def hook(n):
        if n in (2, 4):
            pausing.edit('edit %d\n' % n, n)
        if n == 1000:
            pausing.delete()
    clock = pausing(timeout=10, hook=hook)
    assert clock.sleeps == 1000 and len(pausing.inbox.messages) == 2
    assert 'Timeout    : infinite\n' in body(pausing.inbox.messages[1])
    assert sum('timer is cancelled' in m for m in messages(caplog)) == 1


def test_the_file_is_looked_at_once_per_pass(pausing, monkeypatch):
    looks = []
    real_stat = os.stat

    def counting(path, *args, **kwargs):
        if str(path) == pausing.path:
            looks.append(pausing.clock.sleeps)
        return real_stat(path, *args, **kwargs)
    monkeypatch.setattr(pause.os, 'stat', counting)
    pausing(timeout=10, hook=lambda n: n == 3 and pausing.delete())
    assert looks == [1, 2, 3]


def test_a_failure_inside_the_wait_removes_the_file(pausing, monkeypatch, capsys):
    def broken(path, *args, **kwargs):
        raise PermissionError(13, 'Permission denied', str(path))

    def hook(n):
        monkeypatch.setattr(pause.os, 'stat', broken)
    with pytest.raises(PermissionError):
        pausing(timeout=5, hook=hook)
    monkeypatch.setattr(pause.os, 'stat', os.lstat)
    assert not os.path.lexists(pausing.path)


# the pause file is made safely

def test_a_stale_file_of_ours_is_replaced(pausing):
    with open(pausing.path, 'w') as f:
        f.write('left over from an earlier run\n')
    os.chmod(pausing.path, 0o644)
    seen = []
    pausing(hook=lambda n: seen.append((pausing.read(), stat.S_IMODE(os.stat(pausing.path).st_mode)))
            or pausing.delete())
    assert seen[0][0].startswith('\nExecution of\n') and seen[0][1] == 0o600


@pytest.mark.parametrize('kind', ['link', 'dangling link', 'directory', "someone else's file"])
def test_anything_else_under_the_name_refuses_the_pause(pausing, tmp_path, monkeypatch, caplog, kind):
    path = pausing.path
    target = tmp_path / 'precious.txt'
    if kind == 'link':
        target.write_text('precious\n')
        os.symlink(str(target), path)
    elif kind == 'dangling link':
        os.symlink(str(target), path)
    elif kind == 'directory':
        os.mkdir(path)
    else:
        with open(path, 'w') as f:
            f.write('theirs\n')
        real = os.geteuid()
        monkeypatch.setattr(pause.os, 'geteuid', lambda: real + 1)
    clock = pausing(timeout=0)
    assert clock.sleeps == 0 and pausing.inbox.messages == []
    assert messages(caplog, logging.WARNING) == [
        'Pause file %s exists and is not a regular file of this user: not pausing' % path]
    if kind == 'link':
        assert target.read_text() == 'precious\n' and os.path.islink(path)
    elif kind == 'dangling link':
        assert not target.exists()
    elif kind == "someone else's file":
        assert pausing.read() == 'theirs\n'


# a failed mail never leaves a file telling a person to delete it

def test_a_refused_first_mail_removes_the_file(pausing, caplog):
    caplog.set_level(logging.INFO)
    pausing.inbox.refused.update(['lead@example.com', 'dev@example.com'])
    clock = pausing(timeout=0)
    assert clock.sleeps == 0 and not os.path.exists(pausing.path)
    log = messages(caplog)
    assert log[-2].startswith('\n' + RULE + '\nPause On Phrase: Email Notification')
    assert log[-1].startswith('The pause e-mail could not be sent (SMTPRecipientsRefused: ')
    assert log[-1].endswith(': %s removed, execution goes on without pausing' % pausing.path)


def test_a_refused_second_mail_removes_the_file(pausing, caplog):
    caplog.set_level(logging.INFO)
    pausing.inbox.accept = 1
    clock = pausing(timeout=100, hook=lambda n: n == 2 and pausing.edit('edit\n', 2))
    assert clock.sleeps == 2 and not os.path.exists(pausing.path)
    assert messages(caplog)[-1].startswith('The pause e-mail could not be sent (SMTPDataError: ')
    assert len(pausing.inbox.messages) == 1
