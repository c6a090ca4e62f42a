"""Errors raised by the support packages."""

__all__ = ['SchemaError']


class SchemaError(Exception):
    """Data that does not match its schema."""
