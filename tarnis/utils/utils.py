"""Small helpers shared by the harness."""

__all__ = []
