"""Reporters: trees of reporters that mirror a run's items.

`default` holds the standalone tree, which keeps every result in memory and
logs a results summary at the end of the run; `omreport` the tree that sends
task and section records to a report client.  Both derive from `base`, which
also drives them: the item base's report entry hooks open and close an
item's reporter.
"""
