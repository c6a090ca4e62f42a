"""Section discoverers: each takes a container and returns its sections."""

from tarnis.ombril.container import sections

__ombril_infra__ = True


def common(container):
    """The subsections of a common setup or cleanup container."""
    return sections(container)
