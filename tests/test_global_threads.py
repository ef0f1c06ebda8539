"""compute_mbtr, compute_ead and compute_so_spectrum on several threads: the same bits for every OMP_NUM_THREADS
(one structure split over its atoms, a batch split over its structures), a structure's rows the same alone and
within a batch, and a cancel that ends the call of a single large structure."""

import os
import subprocess
import sys
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers import batch_of, outputs_by_thread_count, raises, run_in_thread

CANCELLED = "descriptor computation cancelled"

# The entries and parameter sets: per-atom rows (EAD, the SO spectra, local MBTR) and per-structure sums (global
# MBTR, whose structures of 128 atoms or more add their terms in blocks of atoms). The per-atom lists of the SO
# spectra go with their atoms (a weight from the atom's own position), so that a structure has the same lists
# alone and within a batch.
ENTRIES = """
SPECIES = [1, 6, 8]
ENTRIES = {
    "mbtr k1 global": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=0, grid_max=10.0, grid_sigma=0.3),
    "mbtr k2 global": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=1, weighting=3, r_cut=4.0),
    "mbtr k2 global normalized": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=2, weighting=2, r_cut=3.5,
                                                           grid_max=1.5, grid_sigma=0.03, normalization=3),
    "mbtr k3 global": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=3, weighting=3, r_cut=3.0,
                                                grid_max=180.0, grid_sigma=3.0, normalization=1),
    "mbtr k2 local": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=1, weighting=1, scale=1.0,
                                               threshold=1e-2, r_cut=3.5, local=True),
    "mbtr k3 local": lambda b: dc.compute_mbtr(**b, species=SPECIES, geometry=4, weighting=3, r_cut=3.0,
                                               grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, local=True),
    "ead": lambda b: dc.compute_ead(**b, max_degree=3, cutoff=4.0, eta=[0.5, 1.0], rs=[0.0, 1.5, 3.0]),
    "so kind 0": lambda b: dc.compute_so_spectrum(**b, kind=0, cutoff=3.5, n_max=4, l_max=4),
    "so kind 1": lambda b: dc.compute_so_spectrum(**b, kind=1, cutoff=3.0, l_max=2),
    "so kind 3 radii": lambda b: dc.compute_so_spectrum(
        **b, kind=3, twojmax=4, cutoff=3.0, rcutfac=0.9, neighbor_radii=[1.0 + 0.1 * (z % 5) for z in b["numbers"]],
        neighbor_weights=[0.5 + 0.05 * (x % 10.0) for x in b["positions"][:, 0]]),
}
"""


def structures_code(name):
    """Source of a function `name`(rng, n_atoms): a random cell of about 0.05 atoms per cubic angstrom."""
    return f"""
def {name}(rng, n_atoms):
    side = max(n_atoms / 0.05, 100.0) ** (1 / 3)
    cell = np.diag([side, 1.1 * side, 0.9 * side]) + 0.1 * side * rng.uniform(-1, 1, (3, 3))
    numbers = rng.choice(SPECIES, n_atoms).astype(np.int32)
    return numbers, rng.uniform(0, 1, (n_atoms, 3)) @ cell, cell
"""


# One structure large enough that its atoms (and MBTR's blocks of 64 atoms) are shared out over the threads, and
# a batch of structures of different sizes, an empty one and a large one among them.
THREADS_SCRIPT = (
    "import hashlib, numpy as np, _descriptor_cpp as dc\n"
    + ENTRIES
    + structures_code("structure")
    + """
def batch_of(*structures):
    return dict(numbers=np.concatenate([s[0] for s in structures]).astype(np.int32),
                positions=np.concatenate([s[1] for s in structures]).reshape(-1, 3),
                cells=np.array([s[2] for s in structures]), pbc=np.ones((len(structures), 3), np.int32),
                offsets=np.cumsum([0] + [len(s[0]) for s in structures]))

rng = np.random.default_rng(44)
alone = batch_of(structure(rng, 400))
many = batch_of(*[structure(rng, n) for n in (24, 200, 0, 40, 130, 7, 64)])
for name, entry in ENTRIES.items():
    for shape, b in (("one structure", alone), ("batch", many)):
        digest = hashlib.sha256(np.ascontiguousarray(entry(b)).tobytes()).hexdigest()
        print(name, "|", shape, "|", digest)
"""
)


def script_output(env):
    done = subprocess.run([sys.executable, "-c", THREADS_SCRIPT], env={**os.environ, **env}, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.fixture(scope="module")
def one_thread_output():
    return script_output({"OMP_NUM_THREADS": "1"})


def test_bit_identical_for_every_thread_count(one_thread_output):
    assert len(one_thread_output) == 2 * len(eval_entries())
    outputs = outputs_by_thread_count(THREADS_SCRIPT, ("2", "3", "8"))
    for threads, other in zip(("2", "3", "8"), outputs):
        assert other.splitlines() == one_thread_output, f"OMP_NUM_THREADS={threads}"


# A runtime that grants fewer threads than asked for, a different number in every region, or a nested list:
# the same bits again.
@pytest.mark.parametrize("env", [{"OMP_NUM_THREADS": "8", "OMP_THREAD_LIMIT": "3"},
                                 {"OMP_NUM_THREADS": "8", "OMP_DYNAMIC": "true"}, {"OMP_NUM_THREADS": "4,2"}],
                         ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()))
def test_bit_identical_when_the_runtime_limits_threads(one_thread_output, env):
    assert script_output(env) == one_thread_output


def eval_entries():
    scope = {"dc": dc, "np": np}
    exec(ENTRIES, scope)
    return scope["ENTRIES"]


def random_structure(rng, n_atoms):
    scope = {"np": np, "SPECIES": [1, 6, 8]}
    exec(structures_code("make"), scope)
    return scope["make"](rng, n_atoms)


@pytest.fixture(scope="module")
def mixed():
    rng = np.random.default_rng(7)
    return [random_structure(rng, n) for n in (30, 260, 0, 129, 5)]


@pytest.mark.parametrize("name", list(eval_entries()))
def test_a_structure_alone_gives_its_rows_within_a_batch(mixed, name):
    entry = eval_entries()[name]
    together = entry(batch_of(*mixed))
    per_atom = len(together) == sum(len(s[0]) for s in mixed)
    start = 0
    for k, s in enumerate(mixed):
        rows = entry(batch_of(s))
        count = len(s[0]) if per_atom else 1
        np.testing.assert_array_equal(rows, together[start:start + count], err_msg=f"structure {k}")
        start += count
    assert start == len(together) and np.abs(together).max() > 0


def rock_salt(reps, a=5.64, seed=3):
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    frac = np.concatenate([basis, basis + 0.5]) % 1.0
    grid = np.array([[i, j, k] for i in range(reps) for j in range(reps) for k in range(reps)], float)
    pos = (frac[None] + grid[:, None]).reshape(-1, 3) * a
    pos += np.random.default_rng(seed).normal(0.0, 0.05, pos.shape)
    return np.tile([11, 11, 11, 11, 17, 17, 17, 17], len(grid)).astype(np.int32), pos, np.eye(3) * a * reps


# Calls of a single structure of 4 096 atoms that take seconds on one thread, most of it after the neighbour
# search, so that the cancel reaches the work on the structure's atoms.
HEAVY = {
    "mbtr global": lambda b, c: dc.compute_mbtr(**b, species=[11, 17], geometry=3, weighting=3, r_cut=7.0,
                                                grid_max=180.0, grid_sigma=2.0, control=c),
    "mbtr local": lambda b, c: dc.compute_mbtr(**b, species=[11, 17], geometry=4, weighting=3, r_cut=6.0,
                                               grid_min=-1.0, grid_max=1.0, local=True, control=c),
    "ead": lambda b, c: dc.compute_ead(**b, max_degree=20, cutoff=7.0, eta=[0.5, 1.0, 2.0, 3.0, 4.0],
                                       rs=[0.0, 1.5, 3.0, 4.5, 6.0],
                                       control=c),
    "so kind 0": lambda b, c: dc.compute_so_spectrum(**b, kind=0, n_max=8, l_max=10, cutoff=7.0, control=c),
    "so kind 3": lambda b, c: dc.compute_so_spectrum(**b, kind=3, twojmax=16, cutoff=7.0, control=c),
}


@pytest.fixture(scope="module")
def large():
    return batch_of(rock_salt(8))


@pytest.mark.parametrize("name", list(HEAVY))
def test_cancel_ends_the_call_of_a_single_large_structure(large, name):
    control = dc.ComputeControl()
    thread, out = run_in_thread(lambda: HEAVY[name](large, control))
    while control.total() != 1 and thread.is_alive():
        time.sleep(0.0005)
    time.sleep(0.05)  # into the work on the atoms
    control.cancel()
    thread.join()
    with raises(dc.CancelledError, CANCELLED):
        raise out.get("error", AssertionError("the call returned a result"))
    assert (control.total(), control.completed(), control.cancelled()) == (1, 0, True)
    # the entry computes again after a cancel
    small = batch_of(rock_salt(1))
    assert np.abs(HEAVY[name](small, None)).max() > 0
