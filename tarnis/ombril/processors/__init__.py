"""Processors: callables that run before, after and around a section or
container, the decorators that attach them, and the handler that runs them."""
