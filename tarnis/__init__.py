"""The tarnis harness packages: the ombril execution core and its support modules."""
