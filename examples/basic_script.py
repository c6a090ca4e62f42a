"""A test script as a test engineer writes one: a common setup, two
testcases and a common cleanup.

Run:  python3 -m tarnis.ombril examples/basic_script.py
"""
import logging

from tarnis.ombril import (CommonCleanup, CommonSetup, Testcase, cleanup,
                           setup, subsection, test)

log = logging.getLogger(__name__)

# script-level parameters reach every section that asks for them by name
parameters = {
    'devices': ['r1', 'r2'],
    'mtu': 1500,
}


class CommonSetupSection(CommonSetup):

    @subsection
    def connect(self, devices):
        for name in devices:
            log.info('connecting to %s', name)

    @subsection
    def configure(self, section, mtu):
        log.info('%s: setting mtu %s', section.uid, mtu)


class InterfaceCheck(Testcase):

    @setup
    def prepare(self):
        self.parameters['counters'] = {'r1': 0, 'r2': 0}

    @test
    def counters_are_clean(self, counters):
        assert all(value == 0 for value in counters.values())

    @test.loop(device=['r1', 'r2'])
    def ping(self, device, steps):
        with steps.start('ping %s' % device) as step:
            log.info('ping %s: 5/5 replies', device)
        with steps.start('check latency') as step:
            if device == 'r2':
                step.passx('latency above budget, known issue')

    @cleanup
    def restore(self):
        log.info('restoring interfaces')


class RoutingCheck(Testcase):

    groups = ['routing', 'sanity']

    @test
    def routes_present(self):
        routes = ['10.0.0.0/8']
        if not routes:
            self.failed('no routes learned')

    @test
    def default_route(self):
        self.skipped('no default route in this topology')


class CommonCleanupSection(CommonCleanup):

    @subsection
    def disconnect(self, devices):
        for name in devices:
            log.info('disconnecting %s', name)
