"""Result signals of processors.

A processor's own result methods raise these; the processor handler gives
their result to the processor item alone, never to the processed section.
"""

from tarnis.ombril.signals import ResultSignal
from tarnis.results import Aborted, Blocked, Errored, Failed, Passed, Passx, Skipped

__ombril_infra__ = True

__all__ = ['ProcessorResultSignal', 'ProcessorAbortedSignal', 'ProcessorBlockedSignal',
           'ProcessorErroredSignal', 'ProcessorFailedSignal', 'ProcessorPassedSignal',
           'ProcessorPassxSignal', 'ProcessorSkippedSignal']


class ProcessorResultSignal(ResultSignal):
    """Signals an immediate result of the running processor."""


class ProcessorAbortedSignal(ProcessorResultSignal):
    result = Aborted


class ProcessorBlockedSignal(ProcessorResultSignal):
    result = Blocked


class ProcessorErroredSignal(ProcessorResultSignal):
    result = Errored


class ProcessorFailedSignal(ProcessorResultSignal):
    result = Failed


class ProcessorPassedSignal(ProcessorResultSignal):
    result = Passed


class ProcessorPassxSignal(ProcessorResultSignal):
    result = Passx


class ProcessorSkippedSignal(ProcessorResultSignal):
    result = Skipped
