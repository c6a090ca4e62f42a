"""A script as a test engineer writes it.  Every section first does what
the running test put in ACTIONS under the section's uid."""

from tarnis.ombril import (CommonCleanup, CommonSetup, Testcase, cleanup,
                           setup, subsection, test)

ACTIONS = {}


def act(section):
    action = ACTIONS.get(str(section.uid))
    if action is not None:
        action(section)


class common_setup(CommonSetup):
    @subsection
    def cs_one(self, section):
        act(section)

    @subsection
    def cs_two(self, section):
        act(section)


class TcA(Testcase):
    @setup
    def a_setup(self, section):
        act(section)

    @test
    def a_t1(self, section):
        act(section)

    @test
    def a_t2(self, section):
        act(section)

    @cleanup
    def a_cleanup(self, section):
        act(section)


class TcB(Testcase):
    @setup
    def b_setup(self, section):
        act(section)

    @test
    def b_t1(self, section):
        act(section)

    @cleanup
    def b_cleanup(self, section):
        act(section)


class TcC(Testcase):
    """A testcase without a cleanup section."""

    @test
    def c_t1(self, section):
        act(section)

    @test
    def c_t2(self, section):
        act(section)


class common_cleanup(CommonCleanup):
    @subsection
    def cc_one(self, section):
        act(section)

    @subsection
    def cc_two(self, section):
        act(section)


SCRIPT = (common_setup, TcA, TcB, common_cleanup)


def containers(*classes, **attrs):
    """Fresh instances, by default of the whole script in run order; `attrs`
    maps a class name to class attributes of a derived class of the same
    name (so of the same uid)."""
    out = []
    for cls in classes or SCRIPT:
        extra = attrs.get(cls.__name__)
        if extra:
            cls = type(cls.__name__, (cls,), dict(extra))
        out.append(cls())
    return out
