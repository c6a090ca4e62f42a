"""Interactions in a script run by the run command, as a person meets them:
a real browser answers the logged link, a real mail server receives the
notification, the configuration comes from --config."""

import os
import queue
import re
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import pytest

from .conftest import post

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable
CHROMEDRIVER = '/usr/bin/chromedriver'
CHROMIUM = '/usr/bin/chromium'

SCRIPT = '''
    from tarnis.ombril import Testcase, test
    from tarnis.ombril.utils.interaction import WebInteraction

    class Display(Testcase):
        @test
        def logo_is_sharp(self, section):
            WebInteraction('Is the logo <sharp> & centred?',
                           'Look at the display of r1.\\nIs the logo sharp?', section).interact()
'''


class Run(object):
    """The run command on a script, its output read as it comes."""

    def __init__(self, *args):
        env = dict(os.environ, PYTHONPATH=ROOT, PYTHONIOENCODING='utf-8')
        self.proc = subprocess.Popen([PYTHON, '-m', 'tarnis.ombril'] + list(args), cwd=ROOT, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     universal_newlines=True, encoding='utf-8')
        self.output = []
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.output.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def link(self, timeout=30):
        """The link of the page, once logged."""
        end = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(end - time.monotonic(), 0.01))
            if line is None:
                raise AssertionError('the run ended without a link:\n' + ''.join(self.output))
            found = re.search(r'Webpage hosted at (\S+)', line)
            if found:
                return found.group(1)

    def finish(self, timeout=30):
        self.proc.wait(timeout)
        self.reader.join(5)
        return ''.join(self.output)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def run(tmp_path):
    """run(config_text, script=SCRIPT) starts the run command on the script
    with the configuration file given."""
    started = []

    def start(config, script=SCRIPT):
        path = tmp_path / 'display_check.py'
        path.write_text(textwrap.dedent(script))
        args = [str(path)]
        if config is not None:
            cfg = tmp_path / 'interaction.yaml'
            cfg.write_text(textwrap.dedent(config))
            args += ['--config', str(cfg)]
        started.append(Run(*args))
        return started[-1]
    yield start
    for r in started:
        r.stop()


def result_line(output, name):
    """The result of the item `name` in the run's detailed results."""
    found = re.search(r'^[|`\- ]*%s\s{2,}([A-Z]+)\s*$' % re.escape(name), output, re.M)
    return found and found.group(1)


@pytest.fixture
def browser():
    if not (os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
        pytest.skip('chromium and chromium-driver are not installed (./dev installs them)')
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    profile = tempfile.mkdtemp(prefix='interaction-chromium-')
    for flag in ('--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--user-data-dir=' + profile):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()
    subprocess.run(['rm', '-rf', profile])


QUIET = textwrap.dedent('''
    interaction.server.host: 127.0.0.1
    interaction.email.disable: true
    interaction.timeout.time: 60
''')


@pytest.mark.foreign
def test_a_person_answers_in_a_browser(run, browser):
    from selenium.webdriver.common.by import By
    r = run(QUIET)
    link = r.link()
    # a phone-sized window first: the page fits without sideways scrolling
    browser.set_window_size(390, 844)
    browser.get(link)
    assert browser.find_element(By.TAG_NAME, 'h1').text == 'Is the logo <sharp> & centred?'
    assert 'Look at the display of r1.\nIs the logo sharp?' in browser.find_element(By.CLASS_NAME, 'message').text
    assert 'display_check.py - testcase Display - section logo_is_sharp' in browser.page_source
    choices = browser.find_elements(By.CSS_SELECTOR, 'input[type=radio][name=choice]')
    assert [c.get_attribute('value') for c in choices] == [
        'aborted', 'blocked', 'errored', 'failed', 'passed', 'passx', 'skipped']
    assert browser.execute_script('return document.documentElement.scrollWidth <= window.innerWidth')
    browser.set_window_size(1280, 900)
    assert browser.execute_script('return document.documentElement.scrollWidth <= window.innerWidth')

    browser.find_element(By.CSS_SELECTOR, 'input[value=failed]').click()
    browser.find_element(By.NAME, 'reason').send_keys('logo is blurred \u00e9')
    browser.find_element(By.NAME, 'comments').send_keys('left edge\ncut off')
    browser.find_element(By.CSS_SELECTOR, 'button[type=submit]').click()
    # the answer page replaces the form: the body read may still be the
    # form's, gone stale as the new page arrives
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support.ui import WebDriverWait
    thanks = 'Thank you, you may now close the browser.'
    WebDriverWait(browser, 20, ignored_exceptions=(StaleElementReferenceException,)).until(
        lambda b: thanks in b.find_element(By.TAG_NAME, 'body').text)

    output = r.finish()
    assert result_line(output, 'logo_is_sharp') == 'FAILED', output
    assert 'Failed reason: logo is blurred \u00e9' in output
    comments = output.split('Comments from interaction:\n', 1)[1]
    assert re.match(r'.*INFO\s+left edge\r?\ncut off\n', comments)
    assert r.proc.returncode == 1


def test_the_mail_reaches_a_real_server_and_its_link_answers(run, smtp):
    host, port, mailbox = smtp
    r = run('''
        email.smtp.host: %s
        email.smtp.port: %d
        interaction:
          server: {host: 127.0.0.1}
          email: {from: rig@lab.example, to: tester@lab.example}
    ''' % (host, port))
    logged = r.link()
    assert mailbox.arrived.wait(20), r.output
    mail = mailbox.messages[0]
    assert mail['Subject'].strip() == '<Tarnis> section logo_is_sharp: Is the logo &lt;sharp&gt; &amp; centred?'
    assert (mail['From'], mail.envelope_to) == ('rig@lab.example', ['tester@lab.example'])
    body = mail.get_content().strip().splitlines()
    assert body[0] == 'display_check.py - testcase Display - section logo_is_sharp:'
    assert body[-1] == logged
    assert post(body[-1], {'choice': 'passed', 'reason': 'sharp enough'})[0] == 200
    output = r.finish()
    assert result_line(output, 'logo_is_sharp') == 'PASSED', output
    assert r.proc.returncode == 0


def test_nobody_answers_and_the_configured_result_is_given(run):
    r = run(QUIET.replace('60', '1') + 'interaction.timeout.result: Skipped\n')
    r.link()
    output = r.finish()
    assert result_line(output, 'logo_is_sharp') == 'SKIPPED', output
    assert 'Skipped reason: Timed out waiting for human interaction.' in output


def test_the_example_waits_for_a_verdict(run):
    r = Run('examples/web_verdict.py', '--config', 'examples/interaction.yaml')
    try:
        link = r.link()
        assert post(link, {'choice': 'passx', 'reason': 'known flicker',
                           'comments': 'seen twice'})[0] == 200
        output = r.finish()
    finally:
        r.stop()
    assert result_line(output, 'logo_is_shown') == 'PASSX', output
    assert 'Passx reason: known flicker' in output and 'seen twice' in output


def test_a_reason_given_for_a_step_is_logged(run):
    r = run(QUIET, script='''
        from tarnis.ombril import Testcase, test
        from tarnis.ombril.utils.interaction import WebInteraction

        class Display(Testcase):
            @test
            def logo_is_sharp(self, steps):
                with steps.start('look at r1') as step:
                    WebInteraction('Is the logo sharp?', 'Look at r1.', step).interact()
    ''')
    assert post(r.link(), {'choice': 'failed', 'reason': 'logo is blurred'})[0] == 200
    output = r.finish()
    assert re.search(r'ERROR\s+Failed reason: logo is blurred\n', output), output
    assert result_line(output, 'Step 1: look at r1') == 'FAILED', output
    assert result_line(output, 'logo_is_sharp') == 'FAILED', output
