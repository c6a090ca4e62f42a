"""Testbeds: the devices a run works with, loaded from a YAML file
(`tarnis.topology.loader.load`)."""

from tarnis.topology.testbed import Device, DeviceMap, Testbed

__all__ = ['Testbed', 'Device', 'DeviceMap']
