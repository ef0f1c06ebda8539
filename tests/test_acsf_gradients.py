"""ACSF position and strain gradients: against central differences of compute, the layout's invariants, the two
layouts against each other, the same bits over threads and batch shapes, errors, refusals and NaN columns."""

import itertools
import time

import numpy as np
import pytest

import _descriptor_cpp as zv
from helpers import cancel_after_first_structure, make_batch, run_in_thread
from test_acsf import BIG, ORDER_CASES, make_options

# Every function kind, with integer, large and fractional zetas and both signs of lambda.
G2 = [(0.5, 0.0), (1.2, 1.5), (0.2, 2.5)]
G3 = [1.3, 0.4]
G4 = [(0.1, 1.0, 1.0), (0.3, 4.0, -1.0), (0.1, 2.5, 1.0), (0.05, 1.0, -1.0)]
G5 = [(0.2, 1.0, -1.0), (0.05, 4.0, 1.0), (0.2, 1.5, 1.0)]
ALL = dict(g2=G2, g3=G3, g4=G4, g5=G5)
R_CUT = 4.0
H = 1e-5


def triclinic_structure(seed, n_atoms, species, lengths=(3.1, 3.4, 3.7), min_distance=0.8):
    """A skewed cell smaller than the cut-off (images in reach) with atoms no closer than min_distance."""
    rng = np.random.default_rng(seed)
    lengths = np.asarray(lengths, dtype=float)
    cell = np.diag(lengths) + 0.3 * rng.uniform(-1, 1, (3, 3)) * lengths[:, None]
    shifts = np.array(list(itertools.product((-1, 0, 1), repeat=3))) @ cell
    positions = []
    while len(positions) < n_atoms:
        p = rng.uniform(0, 1, 3) @ cell
        if all(np.min(np.linalg.norm(q + shifts - p, axis=1)) >= min_distance for q in positions):
            positions.append(p)
    numbers = np.array([species[k % len(species)] for k in range(n_atoms)], dtype=np.int32)
    return numbers, np.array(positions), cell


def dense(pairs, gradients, n_rows, n_atoms):
    out = np.zeros((n_rows, n_atoms) + gradients.shape[1:])
    out[pairs[:, 0], pairs[:, 1]] = gradients
    return out


def differences(calc, structure):
    """Central differences of compute: (A, 3, R, F) for the positions and (3, 3, R, F) for the strain, all
    displaced copies in one batch."""
    numbers, positions, cell = structure
    copies = []
    for a, x in itertools.product(range(len(numbers)), range(3)):
        for sign in (1, -1):
            p = positions.copy()
            p[a, x] += sign * H
            copies.append((numbers, p, cell))
    for a, b in itertools.product(range(3), range(3)):
        for sign in (1, -1):
            m = np.eye(3)
            m[a, b] += sign * H
            copies.append((numbers, positions @ m.T, cell @ m.T))
    rows = calc.compute(*make_batch(copies)).reshape(len(copies) // 2, 2, len(numbers), -1)
    fd = (rows[:, 0] - rows[:, 1]) / (2 * H)
    n_pos = 3 * len(numbers)
    return fd[:n_pos].reshape(len(numbers), 3, len(numbers), -1), fd[n_pos:].reshape(3, 3, len(numbers), -1)


def image_atoms(structure, r_cut):
    """Per atom, the sorted atoms with an image within r_cut of it (itself included), by brute force."""
    numbers, positions, cell = structure
    reach = int(np.ceil(r_cut * np.max(np.linalg.norm(np.linalg.inv(cell), axis=0)))) + 1
    shifts = np.array(list(itertools.product(range(-reach, reach + 1), repeat=3))) @ cell
    out = []
    for i in range(len(numbers)):
        d = np.linalg.norm(positions[None, :, :] + shifts[:, None, :] - positions[i], axis=2)
        out.append(sorted(set(np.nonzero((d <= r_cut).any(axis=0))[0]) | {i}))
    return out


def assert_close(analytic, fd):
    scale = max(1.0, float(np.max(np.abs(fd))))
    np.testing.assert_allclose(analytic, fd, rtol=1e-5, atol=2e-6 * scale)


FD_CASES = [
    # (id, species, atoms, seed, functions)
    ("one_species", [8], 4, 1, ALL),
    ("two_species", [8, 1], 5, 2, ALL),
    ("three_species", [26, 8, 1], 5, 3, ALL),
    ("radial_only", [8, 1], 4, 4, dict(g2=G2, g3=G3)),
    ("g4_only", [1], 4, 5, dict(g4=G4)),
    ("g5_only", [8, 1], 4, 6, dict(g5=G5)),
]


@pytest.fixture(scope="module", params=FD_CASES, ids=[c[0] for c in FD_CASES])
def fd_case(request):
    _, species, n_atoms, seed, functions = request.param
    calc = zv.AcsfCalculator(make_options(species, R_CUT, **functions))
    structure = triclinic_structure(seed, n_atoms, species)
    return calc, structure, calc.compute_gradients(*make_batch([structure]))


def test_position_gradients_match_central_differences(fd_case):
    calc, structure, (rows, pairs, gradients, strain) = fd_case
    n = len(structure[0])
    fd_pos, _ = differences(calc, structure)
    # fd_pos[atom, a, row, f] against gradients[row, atom, a, f]
    assert_close(dense(pairs, gradients, n, n), fd_pos.transpose(2, 0, 1, 3))
    assert np.max(np.abs(gradients)) > 0.1


def test_strain_gradients_match_central_differences(fd_case):
    calc, structure, (rows, pairs, gradients, strain) = fd_case
    _, fd_strain = differences(calc, structure)
    assert_close(strain, fd_strain.transpose(2, 0, 1, 3))


def test_rows_are_the_bits_of_compute(fd_case):
    calc, structure, (rows, _, _, _) = fd_case
    assert np.array_equal(rows, calc.compute(*make_batch([structure])))
    summed_rows = calc.compute_gradients(*make_batch([structure]), summed=True)[0]
    assert np.array_equal(summed_rows, rows)


def test_pairs_are_each_rows_atoms_in_reach_sorted(fd_case):
    calc, structure, (rows, pairs, gradients, strain) = fd_case
    assert pairs.dtype == np.int64 and pairs.shape == (len(pairs), 2)
    expected = [(i, a) for i, atoms in enumerate(image_atoms(structure, R_CUT)) for a in atoms]
    assert [tuple(p) for p in pairs] == expected
    assert gradients.shape == (len(pairs), 3, calc.feature_count)
    assert strain.shape == (len(rows), 3, 3, calc.feature_count)


def test_translation_sums_every_rows_gradients_to_zero(fd_case):
    _, _, (rows, pairs, gradients, _) = fd_case
    sums = np.zeros((len(rows),) + gradients.shape[1:])
    np.add.at(sums, pairs[:, 0], gradients)
    assert np.max(np.abs(sums)) <= 1e-12 * max(1.0, np.max(np.abs(gradients)))


def test_rotation_turns_the_gradients_and_strain_with_it(fd_case):
    # Rows do not change under a rotation Q of positions and cell; their position gradients turn with it,
    # Q g, the strain gradients as Q S Q^T; and the strain's antisymmetric part is a rotation: S is symmetric.
    calc, (numbers, positions, cell), (rows, pairs, gradients, strain) = fd_case
    q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
    turned = calc.compute_gradients(*make_batch([(numbers, positions @ q.T, cell @ q.T)]))
    scale = max(1.0, np.max(np.abs(gradients)), np.max(np.abs(strain)))
    np.testing.assert_allclose(turned[0], rows, rtol=0, atol=1e-12 * max(1.0, np.max(np.abs(rows))))
    assert np.array_equal(turned[1], pairs)
    np.testing.assert_allclose(turned[2], np.einsum("ab,pbf->paf", q, gradients), rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(turned[3], np.einsum("ac,rcdf,bd->rabf", q, strain, q), rtol=0, atol=1e-11 * scale)
    np.testing.assert_allclose(strain, strain.transpose(0, 2, 1, 3), rtol=0, atol=1e-11 * scale)


def test_summed_layout_is_the_sparse_layout_summed(fd_case):
    calc, structure, (rows, pairs, gradients, strain) = fd_case
    s_rows, s_gradients, s_strain = calc.compute_gradients(*make_batch([structure]), summed=True)
    atoms = np.zeros((len(rows),) + gradients.shape[1:])
    np.add.at(atoms, pairs[:, 1], gradients)
    scale = max(1.0, np.max(np.abs(gradients)))
    np.testing.assert_allclose(s_gradients, atoms, rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(s_strain, strain.sum(axis=0)[None], rtol=0, atol=1e-12 * max(1.0, np.abs(strain).max()))


def test_atom_that_sees_only_its_own_images():
    # One atom in a cell smaller than the cut-off: its row moves with it, so its position gradient is exactly
    # zero, but stretching the cell moves its images.
    calc = zv.AcsfCalculator(make_options([8], R_CUT, **ALL))
    structure = triclinic_structure(7, 1, [8], lengths=(2.6, 2.9, 3.2))
    rows, pairs, gradients, strain = calc.compute_gradients(*make_batch([structure]))
    assert pairs.tolist() == [[0, 0]]
    assert np.all(gradients == 0.0)
    _, fd_strain = differences(calc, structure)
    assert np.max(np.abs(strain)) > 0.1
    assert_close(strain, fd_strain.transpose(2, 0, 1, 3))
    _, s_gradients, s_strain = calc.compute_gradients(*make_batch([structure]), summed=True)
    assert np.all(s_gradients == 0.0) and np.array_equal(s_strain[0], strain[0])


def test_empty_structure_gives_no_pairs_and_a_zero_strain_block():
    calc = zv.AcsfCalculator(make_options([8, 1], R_CUT, **ALL))
    F = calc.feature_count
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), BIG)
    rows, pairs, gradients, strain = calc.compute_gradients(*make_batch([empty]))
    assert (rows.shape, pairs.shape, gradients.shape, strain.shape) == ((0, F), (0, 2), (0, 3, F), (0, 3, 3, F))
    rows, gradients, strain = calc.compute_gradients(*make_batch([empty]), summed=True)
    assert (rows.shape, gradients.shape, strain.shape) == ((0, F), (0, 3, F), (1, 3, 3, F))
    assert np.all(strain == 0.0)
    other = triclinic_structure(8, 3, [8, 1])
    rows, pairs, gradients, strain = calc.compute_gradients(*make_batch([empty, other, empty]))
    assert pairs[:, 1].min() >= 0 and pairs[:, 1].max() < 3
    rows, gradients, strain = calc.compute_gradients(*make_batch([empty, other, empty]), summed=True)
    assert strain.shape == (3, 3, 3, F) and np.all(strain[[0, 2]] == 0.0) and np.any(strain[1] != 0.0)


# ---------------------------------------------------------------------------
# The same bits over threads and batch shapes
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def mixed_structures():
    return [triclinic_structure(20 + k, n, [8, 1, 6], lengths=(3.3 + 0.2 * k, 3.6, 3.9))
            for k, n in enumerate([3, 1, 6, 4, 2])]


def run_all(structures, threads, summed):
    calc = zv.AcsfCalculator(make_options([8, 1, 6], R_CUT, num_threads=threads, **ALL))
    return calc.compute_gradients(*make_batch(structures), summed=summed)


@pytest.mark.parametrize("summed", [False, True], ids=["sparse", "summed"])
def test_same_bits_for_every_thread_count_and_batch_shape(mixed_structures, summed):
    batch = {threads: run_all(mixed_structures, threads, summed) for threads in (1, 2, 3, 0)}
    alone = {threads: [run_all([s], threads, summed) for s in mixed_structures] for threads in (1, 2, 0)}
    for out in list(batch.values())[1:]:
        assert all(np.array_equal(x, y) for x, y in zip(batch[1], out))
    for runs in list(alone.values())[1:]:
        assert all(np.array_equal(x, y) for a, b in zip(alone[1], runs) for x, y in zip(a, b))
    # A batch gives each structure what it gets alone.
    first = np.cumsum([0] + [len(s[0]) for s in mixed_structures])
    whole = batch[1]
    for s, one in enumerate(alone[1]):
        atoms = slice(first[s], first[s + 1])
        assert np.array_equal(whole[0][atoms], one[0])
        if summed:
            assert np.array_equal(whole[1][atoms], one[1]) and np.array_equal(whole[2][s], one[2][0])
        else:
            mine = (whole[1][:, 0] >= first[s]) & (whole[1][:, 0] < first[s + 1])
            assert np.array_equal(whole[1][mine] - first[s], one[1])
            assert np.array_equal(whole[2][mine], one[2]) and np.array_equal(whole[3][atoms], one[3])


def test_one_large_structure_same_bits_over_threads():
    # Enough centres for several blocks of the summed layout and a split over threads.
    rng = np.random.default_rng(5)
    cell = np.array([[7.0, 0.0, 0.0], [1.0, 6.5, 0.0], [-0.5, 0.8, 6.8]])
    structure = (rng.choice([8, 1], 70).astype(np.int32), rng.uniform(0, 1, (70, 3)) @ cell, cell)
    for summed in (False, True):
        outs = [zv.AcsfCalculator(make_options([8, 1], 3.0, num_threads=t, g2=G2[:1], g4=G4[:2], g5=G5[:1]))
                .compute_gradients(*make_batch([structure]), summed=summed) for t in (1, 2, 3, 0)]
        for out in outs[1:]:
            assert all(np.array_equal(x, y) for x, y in zip(outs[0], out))


# ---------------------------------------------------------------------------
# NaN columns, overflow, size
# ---------------------------------------------------------------------------


def test_nan_of_a_fractional_power_of_a_negative_base_gives_nan_gradients():
    # lambda -3 makes the base (1 + lambda cos) / 2 negative for cos above 1/3; zeta 1.5 takes no power of it.
    calc = zv.AcsfCalculator(make_options([8, 1], R_CUT, g2=G2[:1], g4=[(0.1, 1.5, -3.0)], g5=[(0.1, 2.0, 1.0)]))
    structure = triclinic_structure(9, 4, [8, 1])
    rows, pairs, gradients, strain = calc.compute_gradients(*make_batch([structure]))
    nan_rows = np.isnan(rows)
    assert nan_rows.any()
    own = pairs[:, 0] == pairs[:, 1]
    assert np.array_equal(np.isnan(gradients[own]).any(axis=1), nan_rows)
    assert np.array_equal(np.isnan(strain).any(axis=(1, 2)), nan_rows)
    clean = ~nan_rows.any(axis=0)
    assert np.all(np.isfinite(gradients[:, :, clean])) and np.all(np.isfinite(strain[..., clean]))
    rows_s, gradients_s, strain_s = calc.compute_gradients(*make_batch([structure]), summed=True)
    assert np.all(np.isfinite(gradients_s[:, :, clean])) and np.isnan(gradients_s[:, :, ~clean]).any()


def test_gradient_beyond_double_range_is_refused():
    # A huge lambda at close to a right angle: the rows stay finite, dT/dcos over r_j r_k does not.
    calc = zv.AcsfCalculator(make_options([8], R_CUT, g5=[(1e-3, 1.0, 1e307)]))
    structure = ([8, 8, 8], [[5.0, 5.0, 5.0], [5.1, 5.0, 5.0], [5.0, 5.1, 5.0]], BIG)
    assert np.all(np.isfinite(calc.compute(*make_batch([structure]))))
    for summed in (False, True):
        with pytest.raises(ValueError) as info:
            calc.compute_gradients(*make_batch([structure]), summed=summed)
        assert type(info.value) is ValueError and str(info.value) == "ACSF parameters give non-finite gradients"


def test_layout_that_cannot_be_held_is_refused_at_once():
    # 100 species x 1000 G2 functions (100 100 columns) on 512 atoms within each other's cut-off: 262 144 pairs,
    # about 6e11 bytes of gradients.
    species = list(range(1, 101))
    opts = make_options(species, 11.0, g2=[(0.1 + 0.001 * k, 0.0) for k in range(1000)])
    grid = np.array(list(itertools.product(range(8), repeat=3)), dtype=float) * 0.9
    numbers = np.array([species[k % 100] for k in range(512)], dtype=np.int32)
    with pytest.raises(MemoryError, match="^gradients too large to hold: "):
        zv.AcsfCalculator(opts).compute_gradients(*make_batch([(numbers, grid + 2.0, 30.0 * np.eye(3))]))


# ---------------------------------------------------------------------------
# The call: errors, progress, cancel
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("summed", [False, True], ids=["sparse", "summed"])
@pytest.mark.parametrize(
    "options, batch, pbc, closed, exception, message",
    [c[1:] for c in ORDER_CASES],
    ids=[c[0].replace(" ", "_") for c in ORDER_CASES],
)
def test_errors_are_those_of_compute_in_the_same_order(options, batch, pbc, closed, exception, message, summed):
    calc = zv.AcsfCalculator(options)
    if closed:
        calc.close()
    arrays = list(make_batch(batch))
    if pbc is not None:
        arrays[3] = np.asarray(pbc, dtype=np.int32)
    with pytest.raises(exception) as info:
        calc.compute_gradients(*arrays, summed=summed)
    assert type(info.value) is exception and str(info.value) == message


def test_arguments_convert_as_in_compute():
    calc = zv.AcsfCalculator(make_options([8], R_CUT, g2=G2))
    structure = triclinic_structure(11, 2, [8])
    numbers, positions, cells, pbc, offsets = make_batch([structure])
    as_lists = calc.compute_gradients(numbers.tolist(), positions.tolist(), cells.tolist(), pbc.tolist(),
                                      offsets.tolist(), None, True)
    expected = calc.compute_gradients(numbers, positions, cells, pbc, offsets, summed=True)
    assert all(np.array_equal(x, y) for x, y in zip(as_lists, expected))
    with pytest.raises(TypeError):
        calc.compute_gradients(numbers, positions, cells, pbc, offsets, summed="yes")


def test_control_counts_structures_and_a_pre_cancel_is_cleared():
    calc = zv.AcsfCalculator(make_options([8, 1], R_CUT, g2=G2, g5=G5))
    structures = [triclinic_structure(30 + k, 2, [8, 1]) for k in range(3)]
    control = zv.ComputeControl()
    control.cancel()
    out = calc.compute_gradients(*make_batch(structures), control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)
    assert np.array_equal(out[0], calc.compute(*make_batch(structures)))


@pytest.mark.parametrize("summed", [False, True], ids=["sparse", "summed"])
def test_cancel_from_another_thread(summed):
    structure = triclinic_structure(40, 12, [8, 1], lengths=(4.5, 4.5, 4.5))
    batch = make_batch([structure] * 400)
    calc = zv.AcsfCalculator(make_options([8, 1], 5.0, num_threads=1, **ALL))
    control = zv.ComputeControl()
    out = cancel_after_first_structure(lambda: calc.compute_gradients(*batch, control, summed), control)
    assert "result" not in out and isinstance(out["error"], zv.CancelledError)
    assert str(out["error"]) == "descriptor computation cancelled"
    assert control.cancelled() and 1 <= control.completed() < control.total() == 400
    assert calc.compute_gradients(*make_batch([structure]), summed=summed)[0].shape == (12, calc.feature_count)


# One atom in a cell far smaller than its cut-off, so that one centre is all the work: for the gradients, rows
# some 100 000 columns wide (50 species x 2 000 G2) over about 380 images; for compute, 20 000 G2 over about
# 2 400 images, where the flag was polled only every 4096 images.
WIDE_CENTRES = {
    "sparse": (50, 2000, 9.0, 2.0, lambda calc, b, c: calc.compute_gradients(*b, c)),
    "summed": (50, 2000, 9.0, 2.0, lambda calc, b, c: calc.compute_gradients(*b, c, True)),
    "compute, many images": (1, 20000, 10.0, 1.2, lambda calc, b, c: calc.compute(*b, c)),
}


@pytest.mark.parametrize("n_species, n_g2, r_cut, side, call", WIDE_CENTRES.values(), ids=WIDE_CENTRES.keys())
def test_cancel_lands_inside_the_work_of_a_wide_centre(n_species, n_g2, r_cut, side, call):
    species = list(range(1, n_species + 1))
    calc = zv.AcsfCalculator(make_options(species, r_cut, g2=[(0.1 + 1e-4 * k, 0.0) for k in range(n_g2)],
                                          num_threads=1))
    batch = make_batch([([1], [[0.1, 0.2, 0.3]], side * np.eye(3))])
    start = time.perf_counter()
    call(calc, batch, None)
    whole = time.perf_counter() - start
    control = zv.ComputeControl()
    start = time.perf_counter()
    thread, out = run_in_thread(lambda: call(calc, batch, control))
    while control.total() == 0:  # the call has not yet taken the control (and cleared its flag)
        time.sleep(0.0005)
    time.sleep(whole / 10)
    control.cancel()
    thread.join()
    cancelled = time.perf_counter() - start
    assert "result" not in out and isinstance(out["error"], zv.CancelledError)
    # Cancelled a tenth of the way in, the call stops long before the centre's end.
    assert cancelled < whole / 2, (cancelled, whole)
