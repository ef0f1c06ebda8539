"""Hostile and concurrent input: arrays rewritten by another thread during a
call, cutoffs tiny against the cell, atoms far outside the cell, result sizes
whose strides cannot be addressed, and parameters whose products overflow."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as d
import soap_reference as ref

SINE, EWALD, COULOMB = 0, 1, 2

SKEWED = np.array([[5.0, 0.0, 0.0], [0.7, 4.8, 0.0], [-0.4, 0.9, 5.2]])
FRACTIONS = np.array([[0.1, 0.2, 0.3], [0.6, 0.55, 0.1], [0.35, 0.8, 0.7], [0.85, 0.15, 0.6]])
NUMBERS = np.array([1, 8, 8, 1], np.int32)


def soap_calculator(r_cut=3.0, species=(1, 8), weights=None, n_max=3, l_max=3, **fields):
    o = d.SoapOptions()
    o.species = list(species)
    o.species_weights = [1.0] * len(species) if weights is None else list(weights)
    o.r_cut, o.sigma, o.n_max, o.l_max = r_cut, 0.5, n_max, l_max
    alphas, betas = ref.gto_basis(n_max, l_max, r_cut)
    o.radial_basis = 0
    o.alphas, o.betas = alphas.ravel().tolist(), betas.ravel().tolist()
    o.inner_average = o.outer_average = False
    for name, value in fields.items():
        setattr(o, name, value)
    return d.SoapCalculator(o)


def acsf_calculator(r_cut=3.0, species=(1, 8), **counts):
    o = d.AcsfOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.g2_params = [1.0, 0.5, 2.0, 1.0]
    o.n_g2 = 2
    o.g4_params = [0.5, 1.0, 1.0]
    o.n_g4 = 1
    for name, value in counts.items():
        setattr(o, name, value)
    return d.AcsfCalculator(o)


def two_structures():
    """Two structures of four atoms each, as five arrays of the declared dtypes
    (used by the module without a conversion copy)."""
    second = (FRACTIONS[::-1] + 0.05) @ (SKEWED * 0.9)
    numbers = np.concatenate([NUMBERS, NUMBERS[::-1]]).astype(np.int32)
    positions = np.ascontiguousarray(np.concatenate([FRACTIONS @ SKEWED, second]), dtype=np.float64)
    cells = np.ascontiguousarray(np.array([SKEWED, SKEWED * 0.9]), dtype=np.float64)
    pbc = np.ones((2, 3), np.int32)
    offsets = np.array([0, 4, 8], np.int64)
    return dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets)


def graph_of(a):
    # One structure of all eight atoms in the first cell; the cell and pbc
    # handed over are views into the batch arrays, so their rewrites reach it.
    return d.build_neighbor_graph(a["numbers"], a["positions"], a["cells"][0], a["pbc"][0], 2.5)


def _soap(a, calc=soap_calculator()):
    return calc.compute(**a, inner_average=False, outer_average=False)


def _acsf(a, calc=acsf_calculator()):
    return calc.compute(**a)


FAMILIES = {
    "soap": _soap,
    "acsf": _acsf,
    "coulomb": lambda a: d.compute_coulomb_matrix(**a, n_atoms_max=4, permutation="sorted_l2"),
    "sine": lambda a: d.compute_matrix(**a, n_atoms_max=4, permutation="eigenspectrum", kind=SINE),
    "ewald": lambda a: d.compute_matrix(**a, n_atoms_max=4, permutation="none", kind=EWALD),
    "coulomb_kind": lambda a: d.compute_matrix(**a, n_atoms_max=4, permutation="none", kind=COULOMB),
    "graph": graph_of,
}

# What each array is flipped to, and the error a call that copied the
# hostile state must raise (None: the family never reads those values).
HOSTILE = {
    "numbers": (lambda x: np.zeros_like(x), "atomic numbers must be positive"),
    "positions": (lambda x: np.full_like(x, np.nan), "positions must be finite"),
    "cells": (lambda x: np.zeros_like(x), "cell matrix is singular"),
    "pbc": (lambda x: np.zeros_like(x), "only fully periodic structures are supported"),
    # Passes the ends test; a kernel reading it would run past the arrays.
    "offsets": (lambda x: np.array([0, 9, 8], np.int64), "offsets must be monotonic"),
}
IGNORED_BY_GRAPH = {"numbers", "pbc", "offsets"}


def same(result, expected):
    if isinstance(expected, tuple):
        return len(result) == len(expected) and all(np.array_equal(r, e) for r, e in zip(result, expected))
    return np.array_equal(result, expected)


@pytest.mark.parametrize("array", list(HOSTILE))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_arrays_rewritten_during_calls(family, array):
    """Another thread flips one input array between its valid and a hostile
    state while calls run without the interpreter lock: every call returns
    exactly the result of the valid arrays or raises the hostile state's
    own message; nothing is read past the arrays (the sanitizer run shows it)."""
    call = FAMILIES[family]
    arrays = two_structures()
    expected = call(arrays)
    target = arrays[array]
    good = target.copy()
    make_hostile, message = HOSTILE[array]
    hostile = make_hostile(target)
    if family == "graph" and array in IGNORED_BY_GRAPH:
        message = None
    if message is None:
        assert same(call({**arrays, array: hostile}), expected)
    else:
        with pytest.raises(ValueError) as refused:
            call({**arrays, array: hostile})
        assert str(refused.value) == message

    stop = threading.Event()

    def flip():
        while not stop.is_set():
            target[...] = hostile
            target[...] = good

    flipper = threading.Thread(target=flip, daemon=True)
    outcomes = {"same": 0, "refused": 0}
    flipper.start()
    try:
        deadline = time.monotonic() + 0.15
        while time.monotonic() < deadline or sum(outcomes.values()) < 3:
            try:
                result = call(arrays)
            except ValueError as error:
                assert message is not None and str(error) == message
                outcomes["refused"] += 1
            else:
                assert same(result, expected)
                outcomes["same"] += 1
    finally:
        stop.set()
        flipper.join()
    target[...] = good
    assert same(call(arrays), expected)


# ----------------------------------------------------------- tiny cutoffs


@pytest.mark.parametrize("cutoff", [1e-6, 1e-9, 1e-12, 1e-300])
@pytest.mark.parametrize("n_atoms", [1, 3])
def test_tiny_cutoff_gives_the_self_entries(cutoff, n_atoms):
    positions = np.array([[0.5, 1.0, 1.5], [2.0, 3.0, 0.25], [3.5, 0.5, 2.5]])[:n_atoms]
    offsets, neighbors, shifts, vectors, squared = d.build_neighbor_graph(
        np.ones(n_atoms, np.int32), positions, 4.0 * np.eye(3), np.ones(3, np.int32), cutoff
    )
    assert offsets.tolist() == list(range(n_atoms + 1))
    assert neighbors.tolist() == list(range(n_atoms))
    assert not shifts.any() and not vectors.any() and not squared.any()


def test_tiny_cutoff_in_a_calculator():
    calc = acsf_calculator(r_cut=1e-6, species=(1,))
    o = calc.compute(np.ones(1, np.int32), [[0.5, 1.0, 1.5]], [4.0 * np.eye(3)], [[1, 1, 1]], [0, 1])
    assert o.shape == (1, calc.feature_count) and not o.any()


# ------------------------------------------------- atoms far outside the cell

MOVES = [
    (0, 0, 0),
    (1000, 1000, 1000),
    (-3000, 20, 7),
    (3000, -3000, 3000),
    (10**6, 0, -(10**6)),
    (2**30, 0, 0),
]


def moved(k, atom=2):
    """The four atoms of SKEWED with one of them moved by k lattice vectors."""
    shift = np.zeros((4, 3), np.int64)
    shift[atom] = k
    return FRACTIONS @ SKEWED + shift @ SKEWED, shift


def sorted_rows(graph, n, atom_shift):
    """Rows as sorted lists of (neighbour, shift, vector), with every shift
    expressed for the atoms before they were moved."""
    offsets, neighbors, shifts, vectors, _ = graph
    rows = []
    for i in range(n):
        row = []
        for k in range(offsets[i], offsets[i + 1]):
            j = neighbors[k]
            s = shifts[k] - atom_shift[i] + atom_shift[j]
            row.append((int(j), tuple(int(x) for x in s), vectors[k]))
        row.sort(key=lambda e: (e[0], e[1]))
        rows.append(row)
    return rows


@pytest.mark.parametrize("k", MOVES)
def test_atom_moved_by_lattice_vectors_keeps_its_entries(k):
    base = d.build_neighbor_graph(NUMBERS, FRACTIONS @ SKEWED, SKEWED, np.ones(3, np.int32), 4.5)
    positions, atom_shift = moved(k)
    graph = d.build_neighbor_graph(NUMBERS, positions, SKEWED, np.ones(3, np.int32), 4.5)
    want = sorted_rows(base, 4, np.zeros((4, 3), np.int64))
    got = sorted_rows(graph, 4, atom_shift)
    scale = 1e-15 * max(1.0, np.abs(positions).max())
    for row_got, row_want in zip(got, want):
        assert [e[:2] for e in row_got] == [e[:2] for e in row_want]
        np.testing.assert_allclose([e[2] for e in row_got], [e[2] for e in row_want], rtol=0, atol=64 * scale)
    # The entry's vector is the image minus the centre, in the given frame.
    offsets, neighbors, shifts, vectors, squared = graph
    centres = np.repeat(np.arange(4), np.diff(offsets))
    direct = positions[neighbors] + shifts @ SKEWED - positions[centres]
    np.testing.assert_allclose(vectors, direct, rtol=0, atol=64 * scale)
    np.testing.assert_allclose(squared, (vectors**2).sum(axis=1), rtol=1e-12)


@pytest.mark.parametrize("k", MOVES[1:5])
@pytest.mark.parametrize("family", ["soap", "acsf"])
def test_descriptors_do_not_depend_on_moving_an_atom_by_lattice_vectors(family, k):
    call = FAMILIES[family]
    arrays = dict(numbers=NUMBERS, positions=FRACTIONS @ SKEWED, cells=[SKEWED], pbc=[[1, 1, 1]], offsets=[0, 4])
    expected = call(arrays)
    got = call({**arrays, "positions": moved(k)[0]})
    np.testing.assert_allclose(got, expected, rtol=1e-8, atol=1e-10)


def test_lattice_shift_beyond_32_bits_cannot_be_held():
    positions = FRACTIONS @ SKEWED
    positions[1] = 1e12
    with pytest.raises(MemoryError):
        d.build_neighbor_graph(NUMBERS, positions, SKEWED, np.ones(3, np.int32), 3.0)


# ------------------------------------------- int32 inputs that would wrap

# Integer arrays for `numbers` and `pbc` are cast to int32; a value the cast
# would change (2**32 + 1 becomes 1: hydrogen, or a periodic direction) is
# refused as an argument that cannot be converted, as the same value in a
# Python list already is.
WRAPPING = {
    "int64 beyond int32": np.array([2**32 + 1], np.int64),
    "int64 below int32": np.array([-(2**31) - 1], np.int64),
    "uint32 beyond int32": np.array([2**31], np.uint32),
    "uint64 beyond int32": np.array([2**63], np.uint64),
    "float beyond int32": np.array([2.0**31]),
    "float NaN": np.array([np.nan]),
    "list": [2**32 + 1],
}
ROADS = dict(FAMILIES, composition=lambda a: d.compute_atomic_composition(**a, species=[1, 8]))


@pytest.mark.parametrize("value", list(WRAPPING.values()), ids=list(WRAPPING))
@pytest.mark.parametrize("array", ["numbers", "pbc"])
@pytest.mark.parametrize("family", list(ROADS))
def test_int32_inputs_that_would_wrap_are_refused(family, array, value):
    a = two_structures()
    if isinstance(value, list):
        bad = a[array].tolist()
        if array == "pbc":
            bad[0][0] = value[0]
        else:
            bad[0] = value[0]
    else:
        bad = a[array].astype(value.dtype)
        bad.flat[0] = value[0]  # the first atom, the first structure's first direction
    a[array] = bad
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ROADS[family](a)


@pytest.mark.parametrize("dtype", [np.int64, np.uint64, np.uint32, np.int16, np.float64, np.float32])
def test_int32_inputs_of_other_dtypes_that_fit_keep_their_values(dtype):
    a = two_structures()
    expected = _acsf(a)
    extremes = dict(a)
    extremes["numbers"] = a["numbers"].astype(dtype) + (0.9 if np.dtype(dtype).kind == "f" else 0)
    extremes["pbc"] = a["pbc"].astype(dtype)
    assert np.array_equal(_acsf(extremes), expected)
    # The ends of the int32 range pass the conversion and meet the batch checks.
    extremes["numbers"] = np.array([-(2**31)] + [1] * 7, np.int64)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        _acsf(extremes)


# ------------------------------------------------------- result allocation


@pytest.mark.parametrize(
    "call",
    [
        lambda a: d.compute_coulomb_matrix(**a, n_atoms_max=2**31 - 1, permutation="none"),
        lambda a: d.compute_matrix(**a, n_atoms_max=2**31 - 1, permutation="sorted_l2", kind=SINE),
        lambda a: d.compute_matrix(**a, n_atoms_max=2**31 - 1, permutation="none", kind=EWALD),
    ],
    ids=["coulomb", "sine", "ewald"],
)
def test_empty_batch_whose_row_stride_overflows(call):
    empty = dict(numbers=np.zeros(0, np.int32), positions=np.zeros((0, 3)), cells=np.zeros((0, 3, 3)),
                 pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))
    with pytest.raises(MemoryError):
        call(empty)


@pytest.mark.parametrize("count", [-(2**62), -(2**40), -20])
@pytest.mark.parametrize("structures", [0, 1])
def test_negative_acsf_width_is_refused_before_the_result_is_made(count, structures):
    calc = acsf_calculator(n_g2=count, g2_params=[])
    arrays = dict(numbers=NUMBERS[:structures], positions=(FRACTIONS @ SKEWED)[:structures],
                  cells=np.array([SKEWED] * structures).reshape(-1, 3, 3), pbc=np.ones((structures, 3), np.int32),
                  offsets=np.array([0, 1][: structures + 1], np.int64))
    with pytest.raises(ValueError) as info:
        calc.compute(**arrays)
    assert type(info.value) is ValueError
    assert str(info.value) == "invalid ACSF parameters"


# ----------------------------------------------- products that cannot be finite


@pytest.mark.parametrize("weights", [[-1.0, 1e300], [1e155, 1.0], [1.0, -1.5e154]])
def test_soap_weights_whose_products_overflow(weights):
    calc = soap_calculator(weights=weights)
    with pytest.raises(ValueError) as info:
        calc.compute(NUMBERS, FRACTIONS @ SKEWED, [SKEWED], [[1, 1, 1]], [0, 4], inner_average=False)
    assert str(info.value) == "SOAP species weights must be finite"


@pytest.mark.parametrize("w0", [1e300, 1e155])
def test_soap_centre_weight_whose_square_overflows(w0):
    calc = soap_calculator(weights=[1.0, 1.0], weighting_has_w0=True, weighting_w0=w0)
    with pytest.raises(ValueError) as info:
        calc.compute(NUMBERS, FRACTIONS @ SKEWED, [SKEWED], [[1, 1, 1]], [0, 4], inner_average=False)
    assert str(info.value) == "invalid SOAP w0 weighting"


def test_soap_large_weights_with_a_finite_product_are_kept():
    plain = soap_calculator().compute(NUMBERS, FRACTIONS @ SKEWED, [SKEWED], [[1, 1, 1]], [0, 4],
                                      inner_average=False)
    scaled = soap_calculator(weights=[2.0**60, 2.0**60]).compute(
        NUMBERS, FRACTIONS @ SKEWED, [SKEWED], [[1, 1, 1]], [0, 4], inner_average=False)
    # Weights scale each density, and the spectrum multiplies two of them.
    np.testing.assert_allclose(scaled, plain * 2.0**120, rtol=1e-12, atol=0)


# A finite exponent the checks accept whose diagonal 0.5 Z^exponent overflows: the matrix's non-finite refusal.
COULOMB_MESSAGE = "Coulomb matrix parameters give non-finite descriptors"
SINE_MESSAGE = "sine matrix parameters give non-finite descriptors"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a, e: d.compute_coulomb_matrix(**a, n_atoms_max=4, permutation="none", exponent=e), COULOMB_MESSAGE),
        (lambda a, e: d.compute_matrix(**a, n_atoms_max=4, permutation="none", exponent=e, kind=SINE), SINE_MESSAGE),
        (lambda a, e: d.compute_matrix(**a, n_atoms_max=4, permutation="none", exponent=e, kind=COULOMB),
         COULOMB_MESSAGE),
    ],
    ids=["coulomb", "sine", "coulomb_kind"],
)
@pytest.mark.parametrize("exponent", [1e12, 1100.0, 400.0])
def test_exponent_whose_power_overflows(call, message, exponent):
    arrays = dict(numbers=NUMBERS, positions=FRACTIONS @ SKEWED, cells=[SKEWED], pbc=[[1, 1, 1]], offsets=[0, 4])
    with pytest.raises(ValueError) as info:
        call(arrays, exponent)
    assert str(info.value) == message
    # Hydrogen alone keeps 0.5 * 1^exponent finite: accepted.
    hydrogen = {**arrays, "numbers": np.ones(4, np.int32)}
    row = np.asarray(call(hydrogen, exponent)).reshape(4, 4)
    assert np.all(np.isfinite(row)) and np.allclose(np.diag(row), 0.5)


@pytest.mark.skipif(os.environ.get("ZV_SANITIZED") == "1", reason="the sanitizer runtime needs more address space")
def test_a_huge_thread_count_runs_on_the_threads_the_machine_can_have():
    # Under a 4 GB address-space limit the runtime cannot create thousands of
    # threads; it would end the whole process instead of raising.
    script = textwrap.dedent(
        """
        import resource
        import numpy as np
        import _descriptor_cpp as dc
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        n = 6000
        options = dc.VestraMlffOptions()
        options.species, options.r_cut, options.num_threads = [1], 2.0, 2**31 - 1
        rows = dc.VestraMlffCalculator(options).compute(
            np.ones(n, np.int32), np.zeros((n, 3)), np.tile(np.eye(3) * 5.0, (n, 1, 1)),
            np.ones((n, 3), np.int32), np.arange(n + 1, dtype=np.int64))
        options.num_threads = 1
        same = dc.VestraMlffCalculator(options).compute(
            np.ones(n, np.int32), np.zeros((n, 3)), np.tile(np.eye(3) * 5.0, (n, 1, 1)),
            np.ones((n, 3), np.int32), np.arange(n + 1, dtype=np.int64))
        print("same" if np.array_equal(rows, same) else "differ")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "same"


# ------------------------------------------------ cancel inside one structure

# Four atoms in a cell 5e-4 Angstrom thin: some 10^5 neighbours per atom, so
# one atom's pairs would take minutes. A cancel must still end the call
# promptly; the call runs in a child process so that a call that ignores it
# cannot hold up the rest of the suite. The batch holds one structure (its
# atoms split over threads) or two (one structure per thread, its own
# neighbour search on that thread).
THIN_CALLS = {
    "acsf": """
        o = dc.AcsfOptions(); o.species, o.r_cut = [14], 4.5
        o.g4_params, o.n_g4 = [0.005, 1.0, 1.0], 1
        calc = dc.AcsfCalculator(o)
        call = lambda: calc.compute(*batch, control=control)""",
    "vestra": """
        o = dc.VestraMlffOptions(); o.species, o.r_cut = [14], 4.5
        calc = dc.VestraMlffCalculator(o)
        call = lambda: calc.compute(*batch, control=control)""",
    "mbtr angles, local": """
        call = lambda: dc.compute_mbtr(*batch, species=[14], geometry=3, weighting=3, r_cut=4.5, local=True,
                                       control=control)""",
    "so3 power spectrum": """
        call = lambda: dc.compute_so_spectrum(*batch, kind=0, cutoff=4.5, n_max=8, l_max=20, control=control)""",
}


@pytest.mark.parametrize("structures", [1, 2])
@pytest.mark.parametrize("family", list(THIN_CALLS))
def test_a_cancel_ends_the_work_inside_one_structure(family, structures):
    script = textwrap.dedent(
        """
        import os, threading, time
        import numpy as np
        import _descriptor_cpp as dc
        S = %d
        cell = np.diag([5e-4, 5.0, 5.0])
        positions = np.random.default_rng(1).random((4, 3)) @ cell
        batch = (np.full(4 * S, 14, np.int32), np.tile(positions, (S, 1)), np.repeat(cell[None], S, 0),
                 np.ones((S, 3), np.int32), np.arange(S + 1, dtype=np.int64) * 4)
        control = dc.ComputeControl()
        """ % structures
    ) + textwrap.dedent(THIN_CALLS[family]) + textwrap.dedent(
        """
        out = []
        def work():
            try:
                call()
                out.append("finished")
            except dc.CancelledError:
                out.append("cancelled")
        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        while control.total() == 0:
            time.sleep(0.01)
        time.sleep(0.5)
        control.cancel()
        worker.join(60)
        print(out[0] if out else "still running", control.completed(), flush=True)
        os._exit(0)
        """
    )
    env = dict(os.environ, OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    # No structure was finished, and the call raised CancelledError.
    assert done.stdout.split() == ["cancelled", "0"]
