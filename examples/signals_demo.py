"""How a section ends early with a result: the result signals at work.

A plain Python program, not a test script (the run command would find no
testcase in it).  Run, from the top of the tree once it is built:

    PYTHONPATH=$PWD /usr/bin/python3 examples/signals_demo.py
"""
import logging

from tarnis.ombril.signals import (OmbrilFailedSignal, OmbrilPassxSignal,
                                   ResultSignal, TerminateStepSignal)

logging.basicConfig(level=logging.INFO, format='%(levelname)s %(message)s')
log = logging.getLogger('signals_demo')


def check_link(state):
    try:
        if state != 'up':
            raise ConnectionError('link is %s' % state)
    except Exception as e:  # a script's catch-all does not stop a signal
        raise OmbrilFailedSignal('link check failed', goto=['cleanup'],
                                 from_exception=e)


def known_issue():
    raise OmbrilPassxSignal('known issue 1234, passing anyway')


for action in (lambda: check_link('down'), known_issue):
    try:
        action()
    except ResultSignal as signal:
        log.info('result: %s, goto: %s', str(signal.result).upper(), signal.goto)
        log.info('reason: %s', signal.result.reason)

try:
    raise TerminateStepSignal()
except TerminateStepSignal:
    log.info('steps terminated')
