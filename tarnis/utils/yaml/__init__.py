"""YAML loading for the harness: safe loading only."""
