"""Tasks that the process-pool and cluster tests hand to their workers. A
worker imports this file by name, so it defines functions only: nothing runs
at import, and it needs nothing from the test suite."""


def rows(calculator, arrays):
    """The rows of one batch, computed in the worker by a calculator that came
    there pickled."""
    return calculator.compute(*arrays)
