"""Exceptions of the processor protocol."""

__ombril_infra__ = True

__all__ = ['InapplicableSection']


class InapplicableSection(Exception):
    """Raised while a processor is built to say that it does not apply to
    the section it was built for; the processor handler then leaves it out."""
