"""Errors of the YAML loaders."""

__all__ = ['MarkupError']


class MarkupError(Exception):
    """A reference markup in loaded data that cannot be resolved."""
