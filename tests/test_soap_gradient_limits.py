"""SoapCalculator.compute_gradients at its limits: sizes beyond memory refused
before anything large is made, with the scratch of the call counted beside the
result, and with compute's own message wherever compute refuses the same
arrays; a cancel that lands within a centre of a very wide row."""

import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import _descriptor_cpp as d
from helpers import run_in_thread
from test_model_file_readers import module_env

# In a child whose address space is limited to 4 GiB (numpy and the module
# loaded, threads started): each case's error, and how far the process's
# peak resident memory rose during it.
LIMITED_CHILD = r"""
import json, resource, sys
import numpy as np
import _descriptor_cpp as d

LIMIT = 4 << 30
GRID = np.linspace(0.0, 3.0, 40)

def options(n_max, average="", species=3, compression=1):
    o = d.SoapOptions(species=list(range(1, species + 1)), species_weights=[1.0] * species, r_cut=3.0, sigma=0.5,
                      n_max=n_max, l_max=20, compression=compression, radial_basis=1, num_threads=1,
                      inner_average=average == "inner", outer_average=average == "outer")
    o.radial_grid, o.radial_weights = list(GRID), [3.0 / 39] * 40
    o.radial_values = list(np.concatenate([np.exp(-(GRID - 3.0 * (k + 0.5) / n_max) ** 2) for k in range(n_max)]))
    return d.SoapCalculator(o)

def structure(atoms, side, species=3):
    positions = np.random.default_rng(1).uniform(0.0, side, (atoms, 3))
    numbers = (np.arange(atoms) % species + 1).astype(np.int32)
    return numbers, positions, (np.eye(3) * side)[None], np.ones((1, 3), np.int32), np.array([0, atoms], np.int64)

# Eight atoms within each other's reach (4 A cell): P = 64 pairs.
EIGHT = structure(8, 4.0)
cases = {
    # The result alone fits (41 F values, 3.4e9 bytes), not with the scratch beside it.
    "summed": lambda: options(1000).compute_gradients(*EIGHT, summed=True),
    "sparse": lambda: options(420).compute_gradients(*EIGHT),
    "outer": lambda: options(1000, "outer").compute_gradients(*EIGHT, summed=True),
    "inner": lambda: options(1100, "inner").compute_gradients(*EIGHT, summed=True),
    # Rows beyond memory (150 x 3.8e6 values), compute's refusal and the gradients' alike.
    "rows compute": lambda: options(600).compute(*structure(150, 40.0), inner_average=False),
    "rows sparse": lambda: options(600).compute_gradients(*structure(150, 40.0)),
    "rows summed": lambda: options(600).compute_gradients(*structure(150, 40.0), summed=True),
    # The outer average's block sums of one structure (16 blocks of F = 4.2e7), beyond memory while its row fits.
    "sums compute": lambda: options(2000, "outer").compute(*structure(16, 9.0), inner_average=False,
                                                          outer_average=True),
    "sums gradients": lambda: options(2000, "outer").compute_gradients(*structure(16, 9.0), summed=True),
}
options(4).compute_gradients(*EIGHT, summed=True)
resource.setrlimit(resource.RLIMIT_AS, (LIMIT, resource.getrlimit(resource.RLIMIT_AS)[1]))
out = {}
for name, call in cases.items():
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    try:
        call()
        error = None
    except Exception as exc:
        error = [type(exc).__name__, str(exc)]
    rise = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    out[name] = {"error": error, "rise_kib": rise}
print(json.dumps(out))
"""

LIMIT = "limit 4.3e9 bytes"


@pytest.fixture(scope="module")
def limited():
    if os.environ.get("ZV_SANITIZED") is not None:
        pytest.skip("the sanitizer reserves the address space")
    run = subprocess.run([sys.executable, "-c", LIMITED_CHILD], env=module_env(), capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


def features(n_max):
    return n_max * (n_max + 1) // 2 * 21


# name: the layout's values (rows, pairs, gradients, strain) for the child's eight atoms.
RESULT_VALUES = {
    "summed": 41 * features(1000),
    "sparse": (10 * 8 + 3 * 64) * features(420) + 2 * 64,
    "outer": 34 * features(1000),
    "inner": 34 * features(1100),
}


@pytest.mark.parametrize("name", sorted(RESULT_VALUES))
def test_scratch_is_counted_with_the_result(limited, name):
    error = limited[name]["error"]
    assert error is not None and error[0] == "MemoryError", error
    prefix, _, rest = error[1].partition(": ")
    assert prefix == "gradients too large to hold", error
    count, values, size, unit, limit = rest.split(" ", 4)
    assert values == "values," and unit == "bytes," and limit == LIMIT, error
    # The result alone is within the limit; the count is beyond it, and holds the result and more.
    assert 8 * RESULT_VALUES[name] < 4 << 30 < 8 * float(count)
    assert float(count) > RESULT_VALUES[name]
    assert float(size) == pytest.approx(8 * float(count), rel=0.05)
    # Refused before anything large was made.
    assert limited[name]["rise_kib"] < 64 << 10


ROWS = f"result array too large to hold: 5.7e8 values, 4.5e9 bytes, {LIMIT}"
SUMS = f"SOAP averaging sums too large to hold: 6.7e8 values, 5.4e9 bytes, {LIMIT}"


# name, message, bytes made before the refusal: compute's zeroed row of 4.2e7 values before its block sums.
@pytest.mark.parametrize("name, message, made", [
    ("rows compute", ROWS, 0), ("rows sparse", ROWS, 0), ("rows summed", ROWS, 0),
    ("sums compute", SUMS, 8 * features(2000)), ("sums gradients", SUMS, 0),
])
def test_compute_and_gradients_refuse_alike(limited, name, message, made):
    assert limited[name]["error"] == ["MemoryError", message]
    assert limited[name]["rise_kib"] < (made >> 10) + (64 << 10)


def wide_calculator(average):
    """F = 237 600 (24 species, n_max 30, l_max 10, compression 2, grid basis): a centre's own row alone is some
    6e8 multiply-adds, a few tenths of a second on one thread."""
    grid = np.linspace(0.0, 3.0, 24)
    o = d.SoapOptions(species=list(range(1, 25)), species_weights=[1.0] * 24, r_cut=3.0, sigma=0.5, n_max=30,
                      l_max=10, compression=2, radial_basis=1, num_threads=1, inner_average=average == "inner",
                      outer_average=average == "outer")
    o.radial_grid, o.radial_weights = list(grid), [3.0 / 23] * 24
    o.radial_values = list(np.concatenate([np.exp(-(grid - 0.1 * (k + 0.5)) ** 2) for k in range(30)]))
    return d.SoapCalculator(o)


def alone(count):
    """`count` structures of one atom each, alone among its own images: each structure is one centre's work."""
    return (np.ones(count, np.int32), np.tile([[0.3, 0.2, 0.1]], (count, 1)), np.tile(np.eye(3) * 4.0, (count, 1, 1)),
            np.ones((count, 3), np.int32), np.arange(count + 1, dtype=np.int64))


@pytest.mark.parametrize("average, summed", [("", True), ("", False), ("outer", True), ("inner", False)])
def test_a_cancel_lands_within_a_wide_centre(average, summed):
    calc = wide_calculator(average)
    calc.compute_gradients(*alone(1), summed=summed)  # the thread's scratch grown, its pages touched
    control = d.ComputeControl()
    start = time.perf_counter()
    thread, out = run_in_thread(lambda: calc.compute_gradients(*alone(3), control=control, summed=summed))
    while control.completed() == 0 and thread.is_alive():
        time.sleep(0.0005)
    # The first structure is done; the second is cancelled a fifth of the way through, inside its centre's own
    # row, a few tenths of a second of contractions (its coefficients and entries take a few milliseconds).
    first = time.perf_counter() - start
    time.sleep(0.2 * first)
    cancelled = time.perf_counter()
    control.cancel()
    thread.join()
    waited = time.perf_counter() - cancelled
    assert type(out.get("error")) is d.CancelledError, out
    # Without polls inside the centre the call ended only with the second structure, some 0.8 of the first later.
    assert waited < 0.3 * first, (waited, first)
