"""The execution engine: `implementation` holds `Executer` and `ExecuterStack`."""
