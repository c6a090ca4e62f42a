"""Run-time services around the core: finding a container's sections."""

from tarnis.ombril.runtime import discoverer

__ombril_infra__ = True
