"""A script whose parameters come from a testbed and a datafile.

Run:  python3 -m tarnis.ombril examples/datafile_script.py \\
          --testbed examples/lab_testbed.yaml --datafile examples/lab_datafile.yaml

The testbed reaches the sections as the parameter `testbed`; the
datafile's `parameters` reach them by name, their references resolved.
"""
import logging

from tarnis.ombril import CommonSetup, Testcase, subsection, test

log = logging.getLogger(__name__)


class Setup(CommonSetup):

    @subsection
    def inventory(self, testbed):
        for name, device in testbed.devices.items():
            log.info('%s (%s): %s %s at %s', name, device.alias, device.type,
                     device.os, device.mgmt_ip)


class DatafileValues(Testcase):

    @test
    def testbed_references(self, r1_os, r1_cli, r1_peer, site):
        log.info('r1 runs %s, reached by %s, peers with %s on site %s',
                 r1_os, r1_cli, r1_peer, site)
        assert r1_os == 'ios'
        assert r1_cli == 'ssh://10.0.0.1:22'
        assert r1_peer == '10.0.0.2'

    @test
    def datafile_references(self, banner, mtu):
        log.info('banner: %s', banner)
        assert banner == 'site east-3, mtu 9000' and mtu == 9000

    @test
    def whole_testbed(self, lab_description):
        # the peers' references are resolved inside the text too
        assert 'core-switch-1' in lab_description and '%{' not in lab_description
        log.info('testbed description: %d characters', len(lab_description))

    @test.loop(device=['r1', 'r2'])
    def per_device(self, testbed, device):
        # a device is found by its alias as well as by its name
        log.info('%s is %s', device, testbed.devices[device].name)
