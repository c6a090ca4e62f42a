"""Processors around sections, skip conditions, loops and retries.

Run:  python3 -m tarnis.ombril examples/processors_and_retries.py
"""
import logging

from tarnis.ombril import (Testcase, loop, processors, retry, skip, skipIf,
                           test)

log = logging.getLogger(__name__)
attempts = {'flaky': 0}


def device_reachable(section):
    # a pre-processor returning False skips the section
    return section.uid != 'unreachable'


def collect_logs(section):
    log.info('collecting logs after %s', section.uid)


@processors.context
def timer(section):
    log.info('timer started for %s', section.uid)
    yield
    log.info('timer stopped for %s', section.uid)


def explain(section, exc_type, exc_value, exc_traceback):
    log.info('%s raised %s', section.uid, exc_type.__name__)


@processors(timer, pre=[device_reachable], post=[collect_logs])
class ProcessedCase(Testcase):

    @test
    def reachable(self):
        pass

    @processors.exception(explain)
    @test
    def raises(self):
        raise ValueError('unexpected reply')


class SkipCase(Testcase):

    @skip('feature not in this release')
    @test
    def new_feature(self):
        pass

    @skipIf(True, 'only on hardware')
    @test
    def hardware_only(self):
        pass


@loop(uids=['vlan_10', 'vlan_20'], vlan=[10, 20])
class PerVlan(Testcase):

    @test
    def vlan_up(self, vlan):
        log.info('vlan %s is up', vlan)


class Flaky(Testcase):

    @retry(retries=2, retry_wait=0)
    @test
    def eventually_passes(self):
        attempts['flaky'] += 1
        if attempts['flaky'] < 2:
            self.failed('not yet (attempt %d)' % attempts['flaky'])
