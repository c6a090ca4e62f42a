"""Support packages of the harness: YAML loading, schemas, e-mail, helpers."""
