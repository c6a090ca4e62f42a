"""Logging support of the harness."""
