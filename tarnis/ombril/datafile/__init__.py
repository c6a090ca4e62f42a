"""Datafiles: `markup` holds `DatafileMarkupProcessor`, which answers a
datafile's references to the testbed."""
