"""Coulomb, sine and Ewald sum matrices: compute_coulomb_matrix and compute_matrix."""

import math
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers import batch_of, raises, run_in_thread

SINE, EWALD, COULOMB = 0, 1, 2
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]

PERMUTATION_MESSAGE = "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"
MATRIX_PARAMETERS = "invalid matrix descriptor parameters"
COULOMB_PARAMETERS = "invalid Coulomb matrix parameters"
N_ATOMS_MAX = "n_atoms_max must be a positive value"
ACCURACY = "accuracy must be between zero and one"
CUTOFFS = "r_cut and g_cut must be provided together"
EXCEEDS = "structure exceeds n_atoms_max"
EMPTY = "matrix descriptors do not accept empty structures"

ROCK_SALT = -1.747565  # per ion pair, over the nearest-neighbour distance
CAESIUM_CHLORIDE = -1.762675
SIMPLE_CUBIC_JELLIUM = -1.4186487  # one unit charge per cube of side L, over L


# --------------------------------------------------------------------------- helpers


def random_structure(rng, n, cell, zmax=20):
    cell = np.asarray(cell, dtype=float)
    frac = rng.uniform(0.0, 1.0, (n, 3))
    return rng.integers(1, zmax, n), frac @ cell, cell


TRICLINIC = np.array([[5.1, 0.0, 0.0], [0.9, 4.7, 0.0], [-0.6, 1.1, 5.4]])


def matrix_block(row, n, n_max):
    return np.asarray(row).reshape(n_max, n_max)[:n, :n]


def ewald(structure, n_max=None, **kw):
    """The n x n Ewald sum matrix of one structure."""
    n = len(structure[0])
    out = dc.compute_matrix(**batch_of(structure), n_atoms_max=n_max or n, permutation="none", kind=EWALD, **kw)
    return matrix_block(out[0], n, n_max or n)


def electrostatic_energy(matrix, numbers, charges):
    """Energy of arbitrary charges from the matrix: every entry is Z_j Z_k times
    the interaction of unit charges, the diagonal already halved, so the energy
    is the bilinear form over the upper triangle with the diagonal."""
    z = np.asarray(numbers, dtype=float)
    unit = matrix / np.outer(z, z)
    q = np.asarray(charges, dtype=float)
    return 0.5 * (q @ unit @ q + np.sum(q * q * np.diag(unit)))


def coulomb_reference(numbers, positions, exponent=2.4):
    z = np.asarray(numbers, dtype=float)
    r = np.asarray(positions, dtype=float)
    with np.errstate(divide="ignore"):
        m = np.outer(z, z) / np.linalg.norm(r[:, None, :] - r[None, :, :], axis=-1)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def sine_reference(numbers, positions, cell, exponent=2.4):
    z = np.asarray(numbers, dtype=float)
    r = np.asarray(positions, dtype=float)
    d = r[:, None, :] - r[None, :, :]
    frac = d @ np.linalg.inv(cell)
    v = np.sin(np.pi * frac) ** 2 @ cell
    length = np.linalg.norm(v, axis=-1)
    m = np.where(length > 1e-14, np.outer(z, z) / np.where(length > 1e-14, length, 1.0), 0.0)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def eigen_reference(matrix):
    values = np.linalg.eigvalsh(matrix)
    return values[np.lexsort((-values, -np.abs(values)))]


def compute(kind, structures, n_max, permutation, **kw):
    batch = batch_of(*structures)
    if kind == "coulomb_matrix":
        return dc.compute_coulomb_matrix(**batch, n_atoms_max=n_max, permutation=permutation, **kw)
    return dc.compute_matrix(**batch, n_atoms_max=n_max, permutation=permutation, kind=kind, **kw)


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.fixture
def water_like():
    return ([8, 1, 1], [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]], np.eye(3) * 6.0)


# --------------------------------------------------------------------------- surface


def test_signatures_take_the_documented_defaults(water_like):
    batch = batch_of(water_like)
    positional = dc.compute_matrix(*batch.values(), 3, "none")
    explicit = dc.compute_matrix(**batch, n_atoms_max=3, permutation="none", exponent=2.4, kind=SINE,
                                 accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0, control=None)
    np.testing.assert_array_equal(positional, explicit)
    np.testing.assert_array_equal(
        dc.compute_coulomb_matrix(*batch.values(), 3, "none"),
        dc.compute_coulomb_matrix(**batch, n_atoms_max=3, permutation="none", exponent=2.4, control=None))
    np.testing.assert_array_equal(
        dc.compute_matrix(*batch.values(), 3, "none", 2.4, EWALD, 1e-5, 1.0, 0.0, 0.0, 0.0, None),
        dc.compute_matrix(**batch, n_atoms_max=3, permutation="none", kind=EWALD))


def test_arguments_are_converted_or_refused(water_like):
    numbers, positions, cell = water_like
    listed = dc.compute_coulomb_matrix(list(numbers), [list(p) for p in positions], [cell.tolist()],
                                       [[1, 1, 1]], [0, 3], 3, "none")
    np.testing.assert_array_equal(listed, dc.compute_coulomb_matrix(**batch_of(water_like), n_atoms_max=3,
                                                                    permutation="none"))
    with pytest.raises(TypeError):
        dc.compute_matrix(**batch_of(water_like), n_atoms_max=3, permutation="none", control=object())
    with pytest.raises(TypeError):
        dc.compute_coulomb_matrix(**batch_of(water_like), n_atoms_max=3.0, permutation="none")
    with pytest.raises(TypeError):
        dc.compute_matrix(**batch_of(water_like), n_atoms_max=3, permutation="none", kind=1.0)


# --------------------------------------------------------------------------- check order


def bad_shapes(b):
    b["offsets"] = np.zeros((1, 2), np.int64)


def not_periodic(b):
    b["pbc"] = np.array([[1, 0, 1]], np.int32)


def nan_position(b):
    b["positions"] = b["positions"].copy()
    b["positions"][1, 2] = np.nan


def zero_number(b):
    b["numbers"] = b["numbers"].copy()
    b["numbers"][0] = 0


def good(b):
    pass


@pytest.mark.parametrize(
    "spoil, n_max, permutation, exponent, exc, message",
    [
        # Shapes first, then n_atoms_max with the interpreter lock held, then
        # the batch contents, then exponent and permutation.
        (bad_shapes, 0, "none", np.nan, ValueError, "invalid StructureBatch array shapes"),
        (not_periodic, 0, "none", np.nan, ValueError, N_ATOMS_MAX),
        (good, -1, "none", 2.4, ValueError, N_ATOMS_MAX),
        (good, 2**32, "none", 2.4, ValueError, N_ATOMS_MAX),
        (good, 3037000500, "eigenspectrum", 2.4, ValueError, N_ATOMS_MAX),
        (good, 3037000499, "none", 2.4, MemoryError, None),
        (not_periodic, 3, "NONE", np.nan, ValueError, "only fully periodic structures are supported"),
        (nan_position, 3, "bad", 2.4, ValueError, "positions must be finite"),
        (zero_number, 3, "bad", 2.4, ValueError, "atomic numbers must be positive"),
        (good, 3, "none", np.nan, ValueError, COULOMB_PARAMETERS),
        (good, 3, "none", np.inf, ValueError, COULOMB_PARAMETERS),
        (good, 3, "None", 2.4, ValueError, COULOMB_PARAMETERS),
        (good, 3, "eigenspectrum ", 2.4, ValueError, COULOMB_PARAMETERS),
        (good, 2, "none", 2.4, ValueError, EXCEEDS),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_coulomb_matrix_check_order(water_like, spoil, n_max, permutation, exponent, exc, message):
    b = batch_of(water_like)
    spoil(b)
    with pytest.raises(exc) as info:
        dc.compute_coulomb_matrix(**b, n_atoms_max=n_max, permutation=permutation, exponent=exponent)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("exponent", [0.0, -1.0, 1e-300, 7.5])
def test_coulomb_matrix_accepts_any_finite_exponent(water_like, exponent):
    out = dc.compute_coulomb_matrix(**batch_of(water_like), n_atoms_max=3, permutation="none", exponent=exponent)
    np.testing.assert_allclose(np.diag(matrix_block(out[0], 3, 3)), 0.5 * np.array([8.0, 1, 1]) ** exponent)


@pytest.mark.parametrize(
    "spoil, n_max, permutation, exponent, kind, accuracy, exc, message",
    [
        # Shapes, then the batch contents, then the parameters: the result is
        # sized first, but never from an n_atoms_max that is refused later.
        (bad_shapes, 0, "none", np.nan, EWALD, 0.0, ValueError, "invalid StructureBatch array shapes"),
        (not_periodic, 0, "none", np.nan, EWALD, 0.0, ValueError, "only fully periodic structures are supported"),
        (not_periodic, -1, "eigenspectrum", 2.4, SINE, 0.5, ValueError,
         "only fully periodic structures are supported"),
        (not_periodic, 2**40, "eigenspectrum", 2.4, SINE, 0.5, ValueError,
         "only fully periodic structures are supported"),
        (nan_position, 0, "none", 0.0, SINE, 0.5, ValueError, "positions must be finite"),
        (good, 0, "none", 2.4, SINE, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, -1, "none", 2.4, COULOMB, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, -1, "eigenspectrum", 2.4, COULOMB, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 2**32, "none", 2.4, SINE, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 3037000500, "eigenspectrum", 2.4, SINE, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 3037000499, "none", 2.4, SINE, 0.5, MemoryError, None),
        (good, 3, "none", 0.0, EWALD, 0.0, ValueError, MATRIX_PARAMETERS),
        (good, 3, "none", -1.0, COULOMB, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 3, "none", np.nan, SINE, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 3, "none", np.inf, SINE, 0.5, ValueError, MATRIX_PARAMETERS),
        (good, 3, "none", 2.4, EWALD, 0.0, ValueError, ACCURACY),
        (good, 3, "none", 2.4, EWALD, 1.0, ValueError, ACCURACY),
        (good, 3, "none", 2.4, 3, -0.5, ValueError, ACCURACY),
        (good, 3, "none", 2.4, -1, np.nan, ValueError, ACCURACY),
        (good, 3, "none", 2.4, 99, np.inf, ValueError, ACCURACY),
        (good, 3, "Sorted_l2", 2.4, SINE, 0.5, ValueError, PERMUTATION_MESSAGE),
        (good, 2, "bad", 2.4, COULOMB, 0.5, ValueError, EXCEEDS),
        (good, 2, "bad", 2.4, EWALD, 0.5, ValueError, EXCEEDS),
    ],
    ids=lambda v: v.__name__ if callable(v) else None,
)
def test_matrix_check_order(water_like, spoil, n_max, permutation, exponent, kind, accuracy, exc, message):
    b = batch_of(water_like)
    spoil(b)
    with pytest.raises(exc) as info:
        dc.compute_matrix(**b, n_atoms_max=n_max, permutation=permutation, exponent=exponent, kind=kind,
                          accuracy=accuracy)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("kind", [SINE, COULOMB])
@pytest.mark.parametrize("accuracy", [0.0, 1.0, np.nan])
def test_accuracy_is_only_checked_for_the_ewald_kind(water_like, kind, accuracy):
    out = dc.compute_matrix(**batch_of(water_like), n_atoms_max=3, permutation="none", kind=kind, accuracy=accuracy)
    assert out.shape == (1, 9)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
def test_unknown_permutation_fails_at_the_first_structure_after_the_reset(water_like, kind):
    # An empty first structure is a structure too: it meets the permutation first.
    empty = ([], np.zeros((0, 3)), np.eye(3) * 5.0)
    for structures in [(water_like, water_like), (empty, water_like)]:
        control = dc.ComputeControl()
        control.reset(9)
        with raises(ValueError, PERMUTATION_MESSAGE):
            dc.compute_matrix(**batch_of(*structures), n_atoms_max=3, permutation="NONE", kind=kind,
                              control=control)
        assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 2)


@pytest.mark.parametrize(
    "ewald_args, message",
    [
        (dict(r_cut=5.0, g_cut=0.0), CUTOFFS),
        (dict(r_cut=5.0, g_cut=-1.0), CUTOFFS),
        (dict(r_cut=0.0, g_cut=3.0), CUTOFFS),
        (dict(r_cut=-2.0, g_cut=3.0), CUTOFFS),
        # A zero screening parameter gives a zero derived g_cut ...
        (dict(w=0.0), CUTOFFS),
        (dict(w=-1.0), CUTOFFS),
        (dict(a=np.inf), CUTOFFS),
        # ... and with explicit cut-offs it would turn every entry into NaN.
        (dict(w=0.0, r_cut=5.0, g_cut=3.0), MATRIX_PARAMETERS),
        (dict(w=-1.0, r_cut=5.0, g_cut=3.0), MATRIX_PARAMETERS),
        (dict(w=np.nan, r_cut=5.0, g_cut=3.0), MATRIX_PARAMETERS),
        (dict(a=np.inf, r_cut=5.0, g_cut=3.0), MATRIX_PARAMETERS),
    ],
)
def test_ewald_parameter_errors(water_like, ewald_args, message):
    with raises(ValueError, message):
        ewald(water_like, **ewald_args)


# The address sanitizer's allocator ends the process on a request of
# petabytes instead of failing it: such cases run only without it.
requests_petabytes = pytest.mark.skipif(
    os.environ.get("ZV_SANITIZED") == "1", reason="requests petabytes, which the sanitizer's allocator cannot refuse"
)


@pytest.mark.parametrize(
    "ewald_args",
    [
        dict(r_cut=1e12, g_cut=1.0),
        dict(r_cut=np.inf, g_cut=1.0),
        pytest.param(dict(r_cut=1e5, g_cut=1.0), marks=requests_petabytes),
        dict(r_cut=1.0, g_cut=1e12),
        pytest.param(dict(r_cut=1.0, g_cut=1e5), marks=requests_petabytes),
        dict(r_cut=1.0, g_cut=np.inf),
    ],
)
def test_ewald_ranges_that_cannot_be_held_raise_memory_error(water_like, ewald_args):
    with pytest.raises(MemoryError):
        ewald(water_like, a=0.5, **ewald_args)


@pytest.mark.parametrize(
    "ewald_args",
    [
        # eta^2 underflows to 0: the background term pi Z^2 / (V eta^2) is inf, and inf - inf NaN
        dict(a=1e-200, r_cut=5.0, g_cut=1.0),
        # the self term eta Z^2 / sqrt(pi) of oxygen is about 3.6e308
        dict(a=1e307, r_cut=5.0, g_cut=1.0),
    ],
)
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_ewald_parameters_whose_entries_leave_double_range_are_refused(water_like, ewald_args, permutation):
    # A screening parameter the checks accept whose entries a double cannot
    # hold: the call refuses the batch (not only the structure) instead of
    # returning inf or NaN, or failing in the eigensolver.
    lone = ([1], [[1.0, 1.0, 1.0]], np.eye(3) * 6.0)
    with raises(ValueError, "Ewald sum parameters give non-finite descriptors"):
        compute(EWALD, [lone, lone, water_like], 3, permutation, **ewald_args)


@pytest.fixture(scope="module")
def huge_structure():
    # Its n x n matrix alone would need 320 GB: building it before the size
    # test would end in MemoryError instead of the size message.
    rng = np.random.default_rng(11)
    return random_structure(rng, 200_000, np.eye(3) * 130.0)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
def test_structure_too_large_is_refused_without_building_its_matrix(rng, huge_structure, kind):
    small = random_structure(rng, 4, np.eye(3) * 5.0)
    with raises(ValueError, EXCEEDS):
        compute(kind, [small, huge_structure], 8, "none")


def test_ewald_checks_of_a_too_large_structure_still_come_first(huge_structure):
    with raises(ValueError, CUTOFFS):
        compute(EWALD, [huge_structure], 8, "none", r_cut=4.0)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
def test_structures_are_checked_in_batch_order(water_like, kind):
    empty = ([], np.zeros((0, 3)), np.eye(3) * 5.0)
    four = ([1, 1, 1, 1], np.eye(4, 3) * 2.0, np.eye(3) * 5.0)
    if kind == "coulomb_matrix":
        with raises(ValueError, EMPTY):
            compute(kind, [water_like, empty, four], 3, "none")
        with raises(ValueError, EXCEEDS):
            compute(kind, [water_like, four, empty], 3, "none")
        return
    control = dc.ComputeControl()
    with raises(ValueError, EXCEEDS):
        compute(kind, [water_like, empty, four, water_like], 3, "none", control=control)
    assert (control.completed(), control.total()) == (2, 4)


# --------------------------------------------------------------------------- progress and cancellation


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
def test_compute_matrix_refuses_a_cancelled_control_before_resetting_it(water_like, kind):
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        dc.compute_matrix(**batch_of(water_like), n_atoms_max=3, permutation="none", kind=kind, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)
    # Parameter errors still come before the cancel test.
    with raises(ValueError, MATRIX_PARAMETERS):
        dc.compute_matrix(**batch_of(water_like), n_atoms_max=0, permutation="none", kind=kind, control=control)


def test_coulomb_matrix_clears_an_earlier_cancel(water_like):
    control = dc.ComputeControl()
    control.cancel()
    out = dc.compute_coulomb_matrix(**batch_of(water_like, water_like), n_atoms_max=3, permutation="none",
                                    control=control)
    assert out.shape == (2, 9)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 2, 2)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_every_structure_is_counted(rng, kind, permutation):
    structures = [random_structure(rng, n, TRICLINIC) for n in (1, 3, 2, 4, 3)]
    control = dc.ComputeControl()
    out = compute(kind, structures, 4, permutation, control=control)
    assert out.shape == (5, 4 if permutation == "eigenspectrum" else 16)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert (control.cancelled(), control.completed(), control.total()) == (False, 5, 5)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
@pytest.mark.parametrize("permutation, width", [("none", 9), ("sorted_l2", 9), ("eigenspectrum", 3)])
def test_empty_batch(kind, permutation, width):
    control = dc.ComputeControl()
    control.reset(4)
    out = compute(kind, [], 3, permutation, control=control)
    assert out.shape == (0, width)
    assert (control.completed(), control.total()) == (0, 0)


def test_cancelling_the_ewald_region_from_another_thread(rng):
    structures = [random_structure(rng, 64, np.eye(3) * 9.0) for _ in range(400)]
    batch = batch_of(*structures)
    control = dc.ComputeControl()
    worker, outcome = run_in_thread(
        lambda: dc.compute_matrix(**batch, n_atoms_max=64, permutation="none", kind=EWALD, control=control))
    deadline = time.monotonic() + 30.0
    while control.total() != len(structures) and time.monotonic() < deadline:
        time.sleep(0.0005)
    control.cancel()
    worker.join()
    assert isinstance(outcome.get("error"), dc.CancelledError), outcome
    assert control.cancelled()
    assert control.completed() < control.total()


# --------------------------------------------------------------------------- layout


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
def test_padding_and_row_layout(rng, kind):
    structures = [random_structure(rng, n, TRICLINIC) for n in (2, 5, 4)]
    full = compute(kind, structures, 5, "none")
    eig = compute(kind, structures, 5, "eigenspectrum")
    for s, (z, _, _) in enumerate(structures):
        n = len(z)
        block = full[s].reshape(5, 5)
        assert np.all(block[n:, :] == 0) and np.all(block[:, n:] == 0)
        assert np.all(block[:n, :n] != 0)  # distinct atoms: n = N fills the whole row
        if kind != EWALD:
            np.testing.assert_array_equal(block[:n, :n], block[:n, :n].T)
        assert np.all(eig[s, n:] == 0)
    # Each structure's row equals its own one-structure computation.
    for s, structure in enumerate(structures):
        np.testing.assert_array_equal(full[s], compute(kind, [structure], 5, "none")[0])


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_empty_structures_leave_a_zero_row(rng, kind, permutation):
    empty = ([], np.zeros((0, 3)), np.eye(3) * 5.0)
    other = random_structure(rng, 3, TRICLINIC)
    out = dc.compute_matrix(**batch_of(empty, other, empty), n_atoms_max=3, permutation=permutation, kind=kind)
    assert np.all(out[0] == 0) and np.all(out[2] == 0)
    np.testing.assert_array_equal(out[1], compute(kind, [other], 3, permutation)[0])


# --------------------------------------------------------------------------- Coulomb and sine values


def test_coulomb_matrix_closed_form(rng):
    z, r, cell = random_structure(rng, 6, TRICLINIC)
    for exponent in (2.4, 1.0, -0.5):
        expected = coulomb_reference(z, r, exponent)
        got = compute("coulomb_matrix", [(z, r, cell)], 6, "none", exponent=exponent)
        np.testing.assert_allclose(matrix_block(got[0], 6, 6), expected, rtol=1e-14)
        if exponent > 0:
            np.testing.assert_array_equal(compute(COULOMB, [(z, r, cell)], 6, "none", exponent=exponent), got)
    # The cell plays no part, and positions are not wrapped.
    moved = compute("coulomb_matrix", [(z, r, np.eye(3) * 2.0)], 6, "none")
    np.testing.assert_array_equal(moved, compute("coulomb_matrix", [(z, r, cell)], 6, "none"))
    shifted = compute("coulomb_matrix", [(z, r + np.array([[0, 0, 0]] * 5 + [list(cell[0])]), cell)], 6, "none")
    assert not np.allclose(shifted, moved)


def coulomb_entrywise(numbers, positions, exponent):
    """The Coulomb matrix entry by entry, each one formed as (Z_i Z_k) / sqrt((dx dx + dy dy) + dz dz) with
    d = r_i - r_k for every ordered pair (entry (k, i) from -d); the diagonal 0.5 Z_i^exponent from the C
    library's pow (NumPy's power may round differently)."""
    z = np.asarray(numbers, dtype=float)
    r = np.asarray(positions, dtype=float)
    dx, dy, dz = (r[:, None, c] - r[None, :, c] for c in range(3))
    with np.errstate(divide="ignore"):
        m = (z[:, None] * z[None, :]) / np.sqrt((dx * dx + dy * dy) + dz * dz)
    np.fill_diagonal(m, [0.5 * math.pow(v, exponent) for v in z])
    return m


def coulomb_row_reference(numbers, positions, exponent, permutation, n_max):
    m = coulomb_entrywise(numbers, positions, exponent)
    if permutation == "sorted_l2":
        norms = np.sqrt(np.add.accumulate(m * m, axis=1)[:, -1])  # each row summed in column order
        order = np.argsort(-norms, kind="stable")
        m = m[np.ix_(order, order)]
    row = np.zeros((n_max, n_max))
    row[: len(m), : len(m)] = m
    return row.ravel()


def on_reused_memory(nbytes, call):
    """call() right after nbytes of NaN were freed, so that a result of about that size which is not written in
    full shows NaN in the entries left out."""
    junk = np.full(nbytes // 8, np.nan)
    del junk
    return call()


# Sizes around the lane widths (two and four) and their tails.
COULOMB_SIZES = (1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 31)


@pytest.mark.parametrize("kind", ["coulomb_matrix", COULOMB])
@pytest.mark.parametrize("permutation", ["none", "sorted_l2"])
@pytest.mark.parametrize("exponent, padding", [(2.4, 0), (0.7, 3)])
def test_coulomb_matrix_is_bit_identical_to_the_entrywise_reference(rng, kind, permutation, exponent, padding):
    structures = [random_structure(rng, n, TRICLINIC * (1 + n / 8), zmax=90) for n in COULOMB_SIZES]
    structures[-2][1][5] = structures[-2][1][2]  # two atoms at one place: infinite entries and norms
    # Rings of equal atoms: the row norms differ only by the rounding of their sums, so the order shows
    # whether each row is summed in column order.
    for n in (9, 13):
        angle = 2 * np.pi * np.arange(n) / n
        ring = np.stack([3 * np.cos(angle), 3 * np.sin(angle), np.zeros(n)], axis=1) + 1.0
        structures.append(([6] * n, ring, TRICLINIC))
    n_max = max(COULOMB_SIZES) + padding
    out = on_reused_memory(len(structures) * n_max * n_max * 8,
                           lambda: compute(kind, structures, n_max, permutation, exponent=exponent))
    for s, (z, r, _) in enumerate(structures):
        expected = coulomb_row_reference(z, r, exponent, permutation, n_max)
        assert np.array_equal(out[s], expected), f"structure of {len(z)} atoms"


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
@pytest.mark.parametrize("permutation", PERMUTATIONS)
def test_padding_is_zero_on_reused_memory(rng, kind, permutation):
    structures = [random_structure(rng, n, TRICLINIC) for n in (3, 5, 1)]
    if kind != "coulomb_matrix":
        structures.insert(1, ([], np.zeros((0, 3)), np.eye(3) * 5.0))
    n_max = 6
    width = n_max if permutation == "eigenspectrum" else n_max * n_max

    def call():
        return compute(kind, structures, n_max, permutation)

    first = on_reused_memory(len(structures) * width * 8, call)
    for s, (z, _, _) in enumerate(structures):
        n = len(z)
        if permutation == "eigenspectrum":
            assert np.all(first[s, n:] == 0)
        else:
            block = first[s].reshape(n_max, n_max)
            assert np.all(block[n:, :] == 0) and np.all(block[:, n:] == 0)
    assert np.array_equal(on_reused_memory(len(structures) * width * 8, call), first)


def test_coulomb_hand_computed():
    out = dc.compute_coulomb_matrix(**batch_of(([1, 8], [[0, 0, 0], [1.0, 0, 0]], np.eye(3) * 5)),
                                    n_atoms_max=3, permutation="none")
    np.testing.assert_allclose(out[0], [0.5, 8.0, 0, 8.0, 0.5 * 8**2.4, 0, 0, 0, 0], rtol=1e-15)


def test_sine_matrix_matches_reference(rng):
    z, r, cell = random_structure(rng, 7, TRICLINIC)
    for exponent in (2.4, 1.5):
        got = compute(SINE, [(z, r, cell)], 7, "none", exponent=exponent)
        np.testing.assert_allclose(matrix_block(got[0], 7, 7), sine_reference(z, r, cell, exponent), rtol=1e-12)


def test_sine_matrix_invariances(rng):
    z, r, cell = random_structure(rng, 6, TRICLINIC)
    base = matrix_block(compute(SINE, [(z, r, cell)], 6, "none")[0], 6, 6)
    translated = r + np.array([0.37, -1.2, 2.9])
    lattice_moves = r + rng.integers(-3, 4, (6, 3)) @ cell
    for positions in (translated, lattice_moves):
        got = matrix_block(compute(SINE, [(z, positions, cell)], 6, "none")[0], 6, 6)
        np.testing.assert_allclose(got, base, rtol=1e-9)
    order = rng.permutation(6)
    got = matrix_block(compute(SINE, [(z[order], r[order], cell)], 6, "none")[0], 6, 6)
    np.testing.assert_allclose(got, base[np.ix_(order, order)], rtol=1e-13)


@pytest.mark.parametrize(
    "kind, expected",
    [(COULOMB, np.inf), (SINE, 0.0)],
)
def test_coincident_atoms(kind, expected):
    structure = ([6, 6, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [2.0, 1.0, 1.0]], np.eye(3) * 4.0)
    block = matrix_block(compute(kind, [structure], 3, "none")[0], 3, 3)
    assert block[0, 1] == expected and block[1, 0] == expected
    assert np.isfinite(block[0, 2])


SMALLEST_NORMAL = np.finfo(float).tiny  # 2.2e-308


def close_pairs(d, z):
    """Five atoms: 0 and 1 a distance d apart along x, 3 and 4 along (3, 4, 0) / 5 (both 1e-100 above the first
    two), atom 2 far from all; with four lanes, entry (0, 1) is formed in a vector of columns and (3, 4) in the
    scalar tail."""
    positions = np.array([[0.0, 0.0, 0.0], [d, 0.0, 0.0], [2.0, 2.0, 2.0], [0.0, 0.0, 1e-100],
                          [0.6 * d, 0.8 * d, 1e-100]])
    return (z, positions, np.eye(3) * 5.0)


@pytest.mark.parametrize("kind", ["coulomb_matrix", COULOMB])
@pytest.mark.parametrize("d, z", [(1e-160, [1, 8, 6, 1, 8]), (1e-200, [1, 8, 6, 1, 8]), (1e-300, [8, 8, 6, 8, 8]),
                                  (SMALLEST_NORMAL, [1, 1, 6, 1, 1])])
def test_atoms_close_but_apart_give_z_i_z_j_over_their_distance(kind, d, z):
    """Squared distances below the smallest normal double once underflowed to give inf (or, from about 1e-154,
    entries wrong in the 6th digit); every distance down to it gives Z_i Z_j / d, along an axis to the last bit.
    The permutations and the eigenspectrum follow from that matrix."""
    structure = close_pairs(d, z)
    q = float(z[0] * z[1])
    block = matrix_block(compute(kind, [structure], 5, "none")[0], 5, 5)
    assert block[0, 1] == q / d and block[1, 0] == q / d
    np.testing.assert_allclose([block[3, 4], block[4, 3]], q / d, rtol=1e-15)
    # The other entries are ordinary: those of the plain reference.
    expected = coulomb_reference(z, structure[1])
    expected[0, 1] = expected[1, 0] = block[0, 1]
    expected[3, 4] = expected[4, 3] = block[3, 4]
    np.testing.assert_allclose(block, expected, rtol=1e-15)
    sorted_block = matrix_block(compute(kind, [structure], 5, "sorted_l2")[0], 5, 5)
    with np.errstate(over="ignore"):  # rows of the close atoms: their squares sum beyond double range
        order = np.argsort(-np.sqrt(np.sum(expected**2, axis=1)), kind="stable")
    np.testing.assert_array_equal(sorted_block, block[np.ix_(order, order)])
    values = compute(kind, [structure], 5, "eigenspectrum")[0]
    # Two near-opposite eigenvalue pairs +-q/d dominate; the rest are of an ordinary matrix's size.
    np.testing.assert_allclose(np.sort(np.abs(values))[-4:], q / d, rtol=1e-12)


@pytest.mark.parametrize("kind", ["coulomb_matrix", COULOMB])
def test_atoms_closer_than_their_entry_can_hold_are_refused(kind):
    # 64 / 1e-307 is beyond double range: refused, while atoms at one position keep their infinite entry.
    with raises(ValueError, "Coulomb matrix parameters give non-finite descriptors"):
        compute(kind, [close_pairs(1e-307, [8, 8, 6, 1, 1])], 5, "none")
    block = matrix_block(compute(kind, [close_pairs(0.0, [8, 8, 6, 1, 1])], 5, "none")[0], 5, 5)
    assert np.isinf(block[0, 1]) and np.isinf(block[3, 4])


def test_coincident_atoms_ewald_skips_the_zero_distance_image():
    pair = ([6, 6], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], np.eye(3) * 4.0)
    m = ewald(pair, accuracy=1e-10)
    assert np.all(np.isfinite(m))
    np.testing.assert_allclose(m[1, 1], m[0, 0], rtol=1e-12)
    np.testing.assert_allclose(m[1, 0], m[0, 1], rtol=1e-12)


# --------------------------------------------------------------------------- permutations


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
def test_eigenspectrum_matches_numpy(rng, kind):
    structures = [random_structure(rng, n, TRICLINIC) for n in (1, 2, 6, 9)]
    full = compute(kind, structures, 9, "none")
    eig = compute(kind, structures, 9, "eigenspectrum")
    for s, (z, _, _) in enumerate(structures):
        n = len(z)
        block = matrix_block(full[s], n, 9)
        block = 0.5 * (block + block.T)
        expected = eigen_reference(block)
        scale = np.max(np.abs(expected))
        np.testing.assert_allclose(eig[s, :n], expected, atol=1e-12 * scale, rtol=0)
        assert np.all(np.diff(np.abs(eig[s, :n])) <= 0)


def test_eigenspectrum_of_non_finite_matrix_fails():
    # Coincident atoms give infinite Coulomb entries.
    pair = ([1, 1], [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], np.eye(3) * 4.0)
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        compute(COULOMB, [pair], 2, "eigenspectrum")


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB, "coulomb_matrix"])
def test_sorted_l2_matches_a_stable_argsort_of_row_norms(rng, kind):
    structures = [random_structure(rng, n, TRICLINIC) for n in (1, 4, 7)]
    full = compute(kind, structures, 7, "none")
    ordered = compute(kind, structures, 7, "sorted_l2")
    for s, (z, _, _) in enumerate(structures):
        n = len(z)
        block = matrix_block(full[s], n, 7)
        order = np.argsort(-np.sqrt(np.sum(block**2, axis=1)), kind="stable")
        expected = np.zeros((7, 7))
        expected[:n, :n] = block[np.ix_(order, order)]
        np.testing.assert_array_equal(ordered[s].reshape(7, 7), expected)


def sequential_row_norms(block):
    norms = []
    for row in block:
        total = 0.0
        for value in row:
            total += value * value
        norms.append(np.sqrt(total))
    return norms


@pytest.mark.parametrize(
    "kind, numbers, x, side, order",
    [
        # Rows 0 and 2 tie exactly (each sum of squares rounds to the same
        # double), and their order shows in the result: 1, 0, 2, never 1, 2, 0.
        (COULOMB, [1, 1, 2], [0.0, 1.0, 5.0], 10.0, [1, 0, 2]),
        ("coulomb_matrix", [1, 1, 2], [0.0, 1.0, 5.0], 10.0, [1, 0, 2]),
        (SINE, [1, 1, 1], [0.0, 4.0, 6.0], 8.0, [2, 0, 1]),
    ],
)
def test_sorted_l2_keeps_rows_of_equal_norm_in_index_order(kind, numbers, x, side, order):
    positions = np.zeros((3, 3))
    positions[:, 0] = x
    structure = (numbers, positions, np.eye(3) * side)
    none = matrix_block(compute(kind, [structure], 3, "none", exponent=1.0)[0], 3, 3)
    norms = sequential_row_norms(none)
    tied = [i for i in range(3) if i != order[0]]
    assert norms[tied[0]] == norms[tied[1]] < norms[order[0]]
    swapped = [order[0], order[2], order[1]]
    assert not np.array_equal(none[np.ix_(order, order)], none[np.ix_(swapped, swapped)])
    ordered = compute(kind, [structure], 3, "sorted_l2", exponent=1.0)[0].reshape(3, 3)
    np.testing.assert_array_equal(ordered, none[np.ix_(order, order)])


@pytest.mark.parametrize("kind", [SINE, COULOMB, "coulomb_matrix"])
def test_sorted_l2_leaves_rows_of_one_norm_unchanged(kind):
    pair = ([7, 7], [[1.0, 1.0, 1.0], [2.5, 1.0, 1.0]], np.eye(3) * 10.0)
    np.testing.assert_array_equal(compute(kind, [pair], 2, "sorted_l2"), compute(kind, [pair], 2, "none"))


# --------------------------------------------------------------------------- Ewald sum matrix


def rock_salt(a0):
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    positions = np.vstack([fcc, fcc + [0.5, 0, 0]]) * a0
    return [11] * 4 + [17] * 4, positions, np.eye(3) * a0, [1] * 4 + [-1] * 4


@pytest.mark.parametrize(
    "name, structure_and_charges, pairs, expected",
    [
        ("rock salt", rock_salt(2.0), 4, ROCK_SALT / 1.0),
        ("rock salt, 5.64", rock_salt(5.64), 4, ROCK_SALT / 2.82),
        ("caesium chloride", ([55, 17], [[0, 0, 0], [1.5, 1.5, 1.5]], np.eye(3) * 3.0, [1, -1]), 1,
         CAESIUM_CHLORIDE / (1.5 * np.sqrt(3))),
        ("simple cubic jellium", ([1], [[0.3, 0.2, 0.1]], np.eye(3) * 3.0, [1]), 1, SIMPLE_CUBIC_JELLIUM / 3.0),
        ("simple cubic jellium, Z=6", ([6], [[0.0, 0.0, 0.0]], np.eye(3) * 7.0, [1]), 1,
         SIMPLE_CUBIC_JELLIUM / 7.0),
    ],
)
def test_ewald_matrix_reproduces_madelung_energies(name, structure_and_charges, pairs, expected):
    numbers, positions, cell, charges = structure_and_charges
    m = ewald((numbers, positions, cell), accuracy=1e-10)
    energy = electrostatic_energy(m, numbers, charges)
    np.testing.assert_allclose(energy / pairs, expected, rtol=2e-6)


def test_ewald_jellium_entry_is_the_atomic_number_squared_times_the_madelung_energy():
    m = ewald(([6], [[0.0, 0.0, 0.0]], np.eye(3) * 7.0), accuracy=1e-10)
    np.testing.assert_allclose(m[0, 0], 36 * SIMPLE_CUBIC_JELLIUM / 7.0, rtol=2e-6)


def test_ewald_matrix_is_independent_of_the_screening_parameter(rng):
    structure = random_structure(rng, 5, TRICLINIC)
    reference = ewald(structure, accuracy=1e-12)
    scale = np.max(np.abs(reference))
    for a in (0.35, 0.6, 1.1):
        np.testing.assert_allclose(ewald(structure, accuracy=1e-12, a=a), reference, atol=1e-8 * scale, rtol=0)
    # Explicit cut-offs are used as given: wide ones reach the same values.
    np.testing.assert_allclose(ewald(structure, a=0.6, r_cut=9.0, g_cut=9.0), reference, atol=1e-8 * scale, rtol=0)
    # A short explicit real-space cut-off is really used.
    assert not np.allclose(ewald(structure, a=0.6, r_cut=2.0, g_cut=9.0), reference, atol=1e-4 * scale)


def test_ewald_matrix_is_symmetric(rng):
    m = ewald(random_structure(rng, 8, TRICLINIC))
    np.testing.assert_allclose(m, m.T, rtol=1e-12, atol=1e-12 * np.max(np.abs(m)))


def test_ewald_energy_is_extensive_over_a_supercell(rng):
    z, r, cell = random_structure(rng, 3, TRICLINIC)
    shifts = np.array([[i, j, k] for i in range(2) for j in range(2) for k in range(1)]) @ cell
    super_r = (r[None, :, :] + shifts[:, None, :]).reshape(-1, 3)
    super_z = np.tile(z, len(shifts))
    super_cell = cell * np.array([[2.0], [2.0], [1.0]])
    small = ewald((z, r, cell), accuracy=1e-10)
    big = ewald((super_z, super_r, super_cell), accuracy=1e-10)
    np.testing.assert_allclose(electrostatic_energy(big, super_z, super_z),
                               len(shifts) * electrostatic_energy(small, z, z), rtol=1e-8)


def test_ewald_matrix_does_not_depend_on_positions_being_wrapped(rng):
    z, r, cell = random_structure(rng, 5, TRICLINIC)
    base = ewald((z, r, cell))
    moved = r + rng.integers(-4, 5, (5, 3)) @ cell
    np.testing.assert_allclose(ewald((z, moved, cell)), base, rtol=1e-9, atol=1e-12 * np.max(np.abs(base)))


def test_ewald_matrix_follows_atom_order(rng):
    z, r, cell = random_structure(rng, 6, TRICLINIC)
    base = ewald((z, r, cell))
    order = rng.permutation(6)
    np.testing.assert_allclose(ewald((z[order], r[order], cell)), base[np.ix_(order, order)], rtol=1e-12)


@pytest.mark.parametrize(
    "basis",
    [
        [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
        [[1, 0, 0], [1, 1, 0], [2, 0, 1]],
        # Strongly oblique: the range g_cut / |b_k| alone misses most vectors.
        [[1, 0, 0], [3, 1, 0], [0, 3, 1]],
    ],
)
def test_ewald_matrix_does_not_depend_on_the_choice_of_lattice_basis(rng, basis):
    cell = np.eye(3) * 4.0
    z, r, _ = random_structure(rng, 3, cell)
    reference = ewald((z, r, cell), a=0.7, r_cut=6.0, g_cut=6.0)
    skewed = np.asarray(basis, dtype=float) @ cell
    got = ewald((z, r, skewed), a=0.7, r_cut=6.0, g_cut=6.0)
    np.testing.assert_allclose(got, reference, rtol=1e-9, atol=1e-12 * np.max(np.abs(reference)))


@pytest.mark.parametrize("kind", [3, -1, 99, 2**31 - 1])
def test_every_other_kind_is_the_ewald_matrix(water_like, kind):
    b = batch_of(water_like)
    np.testing.assert_array_equal(dc.compute_matrix(**b, n_atoms_max=3, permutation="none", kind=kind),
                                  dc.compute_matrix(**b, n_atoms_max=3, permutation="none", kind=EWALD))


@pytest.mark.parametrize("kind", [EWALD, COULOMB, "coulomb_matrix"])
def test_results_are_identical_for_every_thread_count(tmp_path, rng, kind):
    structures = [random_structure(rng, n, TRICLINIC) for n in (5, 1, 7, 3, 6, 2, 4)]
    np.savez(tmp_path / "batch.npz", **batch_of(*structures))
    call = ("dc.compute_coulomb_matrix(**b, n_atoms_max=7, permutation='sorted_l2')" if kind == "coulomb_matrix"
            else f"dc.compute_matrix(**b, n_atoms_max=7, permutation='sorted_l2', kind={kind})")
    script = (
        "import sys, numpy as np, _descriptor_cpp as dc\n"
        "b = dict(np.load(sys.argv[1]))\n"
        f"out = {call}\n"
        "sys.stdout.buffer.write(out.tobytes())\n"
    )
    outputs = []
    for threads in ("1", "3", "8"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "batch.npz")], env=env,
                             capture_output=True, check=True, timeout=120)
        outputs.append(run.stdout)
    assert outputs[0] == outputs[1] == outputs[2]
    here = compute(kind, structures, 7, "sorted_l2")
    assert here.tobytes() == outputs[0]
