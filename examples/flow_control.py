"""Goto jumps, must-pass and a failing setup.

- `tc_broken_setup` fails in its setup: its tests are blocked, its cleanup runs.
- `tc_jump` fails a test with goto=['cleanup']: its remaining tests are
  blocked (the tree shows BLOCKED) and its cleanup runs.
- `tc_next` jumps to the next testcase: its remaining tests are blocked.
- `tc_must_pass` is marked must-pass and fails: everything up to the common
  cleanup is blocked.

Run:  python3 -m tarnis.ombril examples/flow_control.py
"""
from tarnis.ombril import (CommonCleanup, CommonSetup, Testcase, cleanup,
                           setup, subsection, test)


class Common(CommonSetup):

    @subsection
    def ready(self):
        pass


class tc_broken_setup(Testcase):

    @setup
    def bring_up(self):
        raise RuntimeError('device did not come up')

    @test
    def never_runs(self):
        pass

    @cleanup
    def tidy(self):
        pass


class tc_jump(Testcase):

    @test
    def first(self):
        self.failed('bad state, go to cleanup', goto=['cleanup'])

    @test
    def skipped_by_jump(self):
        pass

    @cleanup
    def tidy(self):
        pass


class tc_next(Testcase):

    @test
    def first(self):
        self.errored('nothing more to do here', goto=['next_tc'])

    @test
    def skipped_too(self):
        pass


class tc_must_pass(Testcase):

    must_pass = True

    @test
    def essential(self):
        assert 1 + 1 == 3, 'arithmetic is broken'


class tc_after(Testcase):

    @test
    def blocked(self):
        pass


class Cleanup(CommonCleanup):

    @subsection
    def always_runs(self):
        pass
