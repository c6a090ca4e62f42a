"""Loops, retries and callable parameters used from a script as a test
engineer writes one, run through the package's executer."""
import importlib
import sys
import types

import pytest

from tarnis import results
import tarnis.ombril as ombril
from tarnis.ombril import Testcase, loop, parametrize, retry
from tarnis.ombril.script import TestScript

P = importlib.import_module('tarnis.ombril.parameters')
R = importlib.import_module('tarnis.ombril.retry')
IMPL = importlib.import_module('tarnis.ombril.executer.implementation')


def build_script():
    """A script module: module-level parameters with a callable one, looped
    sections in each form, a section that loops a later one, a retried one."""
    calls = []
    counter = iter(range(100))

    @parametrize(step=10)
    def ticket(section, step):
        return '%s#%d' % (section.uid, step * next(counter))

    class Interfaces(Testcase):

        @loop(port=['Gi0/1', 'Gi 0/2'])
        @ombril.test
        def port_up(self, port, ticket):
            calls.append(('port_up', port, ticket))

        @ombril.test.loop(uids=['v10', 'v20'], args=['vlan'], argvs=[(10,), (20,)], mtu=[1500])
        def vlan(self, section, vlan, mtu):
            calls.append((section.uid, vlan, mtu))

        @ombril.test
        def plan(self):
            loop.mark(self.checked, uids=['c1', 'c2'], size=[64, 128])

        @ombril.test
        def checked(self, section, size):
            calls.append((section.uid, size))

        @retry(retries=2, retry_wait=0)
        @ombril.test
        def flaky(self, section):
            calls.append((section.uid, 'flaky'))
            section.failed('not yet')

    module = types.ModuleType('interfaces_script')
    module.parameters = {'mtu': 9000}
    module.ticket = ticket
    module.Interfaces = Interfaces
    return module, calls


@pytest.fixture
def executer(monkeypatch):
    ex = IMPL.Executer()
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', ex)
    return ex


def test_a_script_with_loops_retries_and_callable_parameters(executer):
    module, calls = build_script()
    # the items the executer runs, kept here: a container keeps none
    ran = []
    execute = executer.execute
    executer.execute = lambda item: ran.append(item) or execute(item)
    parameters = P.discover_parameters(module)
    assert parameters is module.parameters and set(parameters) == {'mtu', 'ticket'}
    script = TestScript(module, parameters=parameters)
    testcase = module.Interfaces(parent=script)

    assert executer.execute(testcase) == results.Failed  # the flaky section fails
    assert calls == [
        ('port_up', 'Gi0/1', 'port_up[port=Gi0/1]#0'),
        ('port_up', 'Gi 0/2', 'port_up[port=Gi_0/2]#10'),
        ('v10', 10, 1500),
        ('v20', 20, None),  # the keyword ran out: the filler, not the script's mtu
        ('c1', 64),
        ('c2', 128),
        # the container runs the retries the decision asks for
        ('flaky', 'flaky'),
        ('flaky [Retry 1]', 'flaky'),
        ('flaky [Retry 2]', 'flaky'),
    ]
    assert [str(s.uid) for s in ran][-3:] == [
        'flaky', 'flaky [Retry 1]', 'flaky [Retry 2]']
    # only the last attempt reached the testcase, and only it counts
    assert [s.result_rollup for s in ran[-3:]] == [False, False, True]
    assert testcase.section_results == {'passed': 7, 'failed': 1}


def test_retry_iterations_of_a_section_and_the_executer_decision(executer):
    module, calls = build_script()
    script = TestScript(module, parameters=P.discover_parameters(module))
    testcase = module.Interfaces(parent=script)
    [flaky] = [s for s in testcase if s.uid == 'flaky']

    # what a run driver finds on the retried method
    assert R.retryable(flaky.function)
    retries = list(R.get_retry_iterations(flaky.function))
    assert [i.uid for i in retries] == ['flaky [Retry 1]', 'flaky [Retry 2]']
    assert flaky.function.__retry__.get_retry_data() == {'retries': 2, 'retry_wait': 0}

    # the driver's bookkeeping on a first attempt: another attempt is due
    flaky.__retry_data__ = {'iteration': 0, 'retries': 2, 'retry_wait': 0, 'retry_cli_data': {}}
    executer.execute(flaky)
    assert flaky.result == results.Failed
    assert R.should_retry(obj=flaky, retry_data={}) is True
    flaky.__retry_data__['iteration'] = 2
    assert R.should_retry(obj=flaky, retry_data={}) is False
