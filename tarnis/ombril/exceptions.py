"""Errors of the section machinery."""

__ombril_infra__ = True


class MultiSectionError(Exception):
    """A container holds more sections of one kind than it may."""
