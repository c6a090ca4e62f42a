"""Report support of the harness: hashes and git information for report
records, and the report client of a run that reports to a folder."""
