"""A section whose result a person decides: the run waits while someone
looks at the device and answers on a web page.

Run:  ./dev run examples/web_verdict.py --config examples/interaction.yaml

The log shows "Webpage hosted at http://ADDRESS:PORT/SECRET".  Open that
link in a browser, choose a result, give a reason (and comments, which go to
the log) and submit: the section ends with that result.  Nobody answering
within the configured time gives the configured timeout result.
"""
import logging

from tarnis.ombril import CommonSetup, Testcase, subsection, test
from tarnis.ombril.utils.interaction import WebInteraction

log = logging.getLogger(__name__)


class Setup(CommonSetup):

    @subsection
    def power_on_display(self):
        log.info('display of r1 powered on, showing the boot logo')


class DisplayCheck(Testcase):

    @test
    def logo_is_shown(self, section):
        # the section ends inside interact(), with the result chosen
        WebInteraction(
            'Is the boot logo shown correctly?',
            'Look at the display of r1.\n'
            'passed: the logo is centred and sharp\n'
            'failed: it is missing, cut off or blurred',
            section).interact()
