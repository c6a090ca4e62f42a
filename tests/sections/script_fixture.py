"""A small test script, written as a user writes one: a common setup, two
testcases (setup, plain and looped tests, cleanup) and a common cleanup.
Every section records what it received in CALLS."""

from tarnis.ombril import (CommonCleanup, CommonSetup, Testcase, cleanup,
                           setup, subsection, test)

CALLS = []

parameters = {'mtu': 1500}


def record(section, **received):
    CALLS.append((section.uid, received))


class common_setup(CommonSetup):

    @subsection
    def connect(self, section, steps, mtu):
        record(section, steps=steps, mtu=mtu)

    @subsection.loop(uids=['load_a', 'load_b'], name=['a', 'b'])
    def load(self, section, name):
        record(section, name=name)


class tc_one(Testcase):

    groups = ['sanity']

    @setup
    def prepare(self, section):
        # visible to the later sections through the chained parameters
        self.parameters['prepared'] = True
        record(section)

    @test
    def first(self, section, prepared, mtu):
        record(section, prepared=prepared, mtu=mtu)

    @test.loop(value=[1, 2])
    def looped(self, section, value):
        record(section, value=value)

    @cleanup
    def restore(self, section):
        record(section)


class tc_two(Testcase):

    @setup
    def prepare(self, section):
        record(section)

    @test.loop(uids=['x', 'y'], args=('a', 'b'), argvs=((1, 2), (3, 4)))
    def pairs(self, section, a, b):
        record(section, a=a, b=b)

    @test
    def fails(self, section):
        section.failed('on purpose')

    @cleanup
    def restore(self, section):
        record(section)


class common_cleanup(CommonCleanup):

    @subsection
    def disconnect(self, section):
        record(section)


CONTAINERS = (common_setup, tc_one, tc_two, common_cleanup)
