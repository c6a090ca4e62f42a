"""Test results: seven shared constants, clones carrying a reason, roll-up.

Results compare by kind only; a reason and data go on a clone, never on the
shared constants.  `a + b` rolls two results up into the dominant kind.
"""

__all__ = ['TestResult', 'Passed', 'Failed', 'Errored', 'Aborted', 'Blocked',
           'Skipped', 'Passx', 'ResultCounter']

# Roll-up dominance, weakest first: the sum of results is the strongest one.
_RANK = {
    'skipped': 0,
    'passed': 1,
    'passx': 2,
    'blocked': 3,
    'failed': 4,
    'errored': 5,
    'aborted': 6,
}


class TestResult(object):
    """One result kind, optionally with a reason and data."""

    __slots__ = ('value', 'reason', 'data')
    __test__ = False  # not a pytest test class

    def __init__(self, value, reason=None, data=None):
        if value not in _RANK:
            raise ValueError('unknown result %r' % (value,))
        self.value = value
        self.reason = reason
        self.data = data

    def clone(self, reason=None, data=None):
        """A new result of this kind; None keeps this result's reason/data."""
        return TestResult(self.value, self.reason if reason is None else reason,
                          self.data if data is None else data)

    @property
    def name(self):
        return self.value

    def __repr__(self):
        if self.reason:
            return '<TestResult %s: %r>' % (self.value, self.reason)
        return '<TestResult %s>' % self.value

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self.value == other.value
        return NotImplemented

    def __ne__(self, other):
        if isinstance(other, TestResult):
            return self.value != other.value
        return NotImplemented

    def __hash__(self):
        return hash(self.value)

    def __str__(self):
        return self.value

    def __add__(self, other):
        """Roll-up: a copy of the dominant of the two by `_RANK`; 0 or
        None gives a copy."""
        if isinstance(other, TestResult):
            winner = self if _RANK[self.value] >= _RANK[other.value] else other
            return TestResult(winner.value, winner.reason, winner.data)
        if other == 0 or other is None:
            return self.clone()
        return NotImplemented

    def __radd__(self, other):
        # sum() over results starts from 0
        if other == 0 or other is None:
            return self.clone()
        return NotImplemented

    def __reduce__(self):
        return (TestResult, (self.value, self.reason, self.data))


Passed = TestResult('passed')
Failed = TestResult('failed')
Errored = TestResult('errored')
Aborted = TestResult('aborted')
Blocked = TestResult('blocked')
Skipped = TestResult('skipped')
Passx = TestResult('passx')

RESULTS = (Passed, Failed, Errored, Aborted, Blocked, Skipped, Passx)


class ResultCounter(object):
    """Counts results by name; unknown names read 0."""

    def __init__(self):
        self._counts = {str(r): 0 for r in RESULTS}

    def __getitem__(self, name):
        return self._counts.get(str(name), 0)

    def __setitem__(self, name, value):
        self._counts[str(name)] = value

    def keys(self):
        return list(self._counts)

    def items(self):
        return list(self._counts.items())

    @property
    def total(self):
        return sum(self._counts.values())

    @property
    def success_rate(self):
        """Percentage of passed and passx among all counted."""
        if not self.total:
            return 0.0
        good = self._counts.get('passed', 0) + self._counts.get('passx', 0)
        return 100.0 * good / self.total
