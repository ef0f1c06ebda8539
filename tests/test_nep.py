"""NEP descriptors: values against a NumPy transcription of the formulas,
closed forms, invariances, thread counts, batch handling, progress and
cancellation."""

import math
import time

import numpy as np
import pytest

import _descriptor_cpp as zv
from nep_reference import basis_functions, make_nep_file, reference_rows
from helpers import close_once_started, make_batch, run_in_thread

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

MODELS = {
    # Per-type cutoffs, two species, the common angular configuration.
    "two_species_l4": dict(version=4, symbols=("Si", "O"), cutoffs=[(4.0, 3.5), (3.2, 2.8)], n_max=(3, 2),
                           basis=(5, 4), l_max=4, flags=(1, 1)),
    # Every degree and every coupling block; basis size 8.
    "all_flags_l8": dict(version=5, symbols=("O", "Si"), cutoffs=(3.6, 3.3), n_max=(2, 2), basis=(8, 8),
                         l_max=8, flags=(1, 1, 1, 1, 1, 1), ann=(3, 0)),
    # A coupling that needs degree 4 with l_max 2: its block stays zero.
    "nep3_flag5_l2": dict(version=3, symbols=("Si", "O"), cutoffs=(3.8, 3.8), n_max=(1, 1), basis=(2, 2),
                          l_max=2, flags=(0, 0, 0, 0, 0, 1), ann=(2, 0)),
    # Three species, two-layer network, coupling flags 0 to 3.
    "three_species_l3": dict(version=4, symbols=("Si", "O", "H"), cutoffs=[(3.5, 3.0), (3.0, 2.5), (2.5, 2.5)],
                             n_max=(2, 3), basis=(3, 6), l_max=3, flags=(1, 1, 1, 1), ann=(2, 3), zbl=True),
    # No angular sums at all: every angular block is zero.
    "l_max0_flags": dict(version=4, symbols=("Si", "O"), cutoffs=(3.5, 3.5), n_max=(2, 1), basis=(3, 3),
                         l_max=0, flags=(1, 1)),
}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("nep_models")
    out = {}
    for i, (name, kwargs) in enumerate(MODELS.items()):
        model = make_nep_file(np.random.default_rng(100 + i), **kwargs)
        path = root / f"{name}.txt"
        path.write_text(model.text)
        out[name] = (model, path)
    return out


def write_model(tmp_path, name="model.txt", **kwargs):
    model = make_nep_file(np.random.default_rng(5), **kwargs)
    path = tmp_path / name
    path.write_text(model.text)
    return model, path


def calculator(path, num_threads=0):
    opts = zv.NepOptions()
    opts.model_path = str(path)
    opts.num_threads = num_threads
    return zv.NepCalculator(opts)


def random_structure(rng, species, n_atoms, lengths, skew=0.25):
    lengths = np.asarray(lengths, float)
    cell = np.diag(lengths) + skew * rng.uniform(-1, 1, (3, 3)) * lengths[:, None]
    positions = rng.uniform(0, 1, (n_atoms, 3)) @ cell
    numbers = rng.choice(species, n_atoms)
    numbers[: len(species)] = species  # every species present
    return numbers, positions, cell


def structures_for(model, rng, count=3):
    return [random_structure(rng, model.species, n, lengths)
            for n, lengths in zip([5, 7, 4, 6], [[4.2, 4.6, 3.9], [5.0, 4.4, 4.8], [2.7, 3.1, 2.9], [4.4, 4.4, 4.4]])][:count]


def column_tolerance(ref):
    return 1e-11 * max(1.0, np.abs(ref).max())


def dimer(distance, direction=(1.0, 0.0, 0.0), number=14, side=20.0):
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    start = np.array([side / 2 - 1.0] * 3)
    return [number, number], np.array([start, start + distance * u]), side * np.eye(3)


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(MODELS))
def test_rows_match_the_numpy_reference(models, rng, name):
    model, path = models[name]
    structures = structures_for(model, rng)
    got = calculator(path).compute(*make_batch(structures))
    ref = np.concatenate([reference_rows(model, *s) for s in structures])
    assert got.shape == (sum(len(s[0]) for s in structures), model.dim)
    assert np.abs(ref).max() > 0.1
    np.testing.assert_allclose(got, ref, rtol=1e-10, atol=column_tolerance(ref))


def test_degree_blocks_match_the_addition_theorem(models, rng):
    # Each degree block equals (2l+1)/(4 pi) sum_jk g_j g_k P_l(cos theta_jk):
    # this checks the polynomials and their weights against Legendre functions.
    model, path = models["all_flags_l8"]
    structures = structures_for(model, rng, 2)
    got = calculator(path).compute(*make_batch(structures))
    ref = np.concatenate([reference_rows(model, *s, with_addition_theorem=True) for s in structures])
    width = model.n_max[0] + 1 + model.l_max * (model.n_max[1] + 1)
    np.testing.assert_allclose(got[:, :width], ref[:, :width], rtol=1e-10, atol=column_tolerance(ref))


def identity_coefficients(n_types, n_max, basis, dim):
    c_rad = np.zeros((n_types**2, n_max[0] + 1, basis[0] + 1))
    c_ang = np.zeros((n_types**2, n_max[1] + 1, basis[1] + 1))
    for n in range(min(n_max[0], basis[0]) + 1):
        c_rad[:, n, n] = 1.0
    for n in range(min(n_max[1], basis[1]) + 1):
        c_ang[:, n, n] = 1.0
    return c_rad, c_ang, np.ones(dim)


def test_radial_functions_at_half_the_cutoff(tmp_path):
    # At r = rho / 2: f_c = 0.5 and x = -0.5, so phi_0 .. phi_3 = 0.5, 0.125, 0.125, 0.5.
    _, path = write_model(tmp_path, cutoffs=(5.0, 1.0), n_max=(3, 0), basis=(3, 0), l_max=0,
                          coefficients=identity_coefficients(1, (3, 0), (3, 0), 4))
    rows = calculator(path).compute(*make_batch([dimer(2.5)]))
    np.testing.assert_allclose(rows, [[0.5, 0.125, 0.125, 0.5]] * 2, rtol=0, atol=1e-15)


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_one_neighbour_along_z_gives_closed_form_degree_blocks(tmp_path, sign):
    # A single neighbour on the z axis: only the (l, 0) components are set and
    # each degree block is (2l+1)/(4 pi) g^2 (Y_l0 at the pole squared).
    rng = np.random.default_rng(11)
    c_rad = np.zeros((1, 1, 1))
    c_ang = rng.uniform(-1, 1, (1, 2, 3))
    model, path = write_model(tmp_path, cutoffs=(1.0, 4.0), n_max=(0, 1), basis=(0, 2), l_max=8,
                              coefficients=(c_rad, c_ang, np.ones(1 + 8 * 2)))
    r = 2.3
    rows = calculator(path).compute(*make_batch([dimer(r, (0.0, 0.0, sign))]))
    g = c_ang[0] @ basis_functions(np.array([r]), np.array([4.0]), 2)[0]
    expected = np.concatenate([[0.0], [(2 * l + 1) / (4 * math.pi) * g[n] ** 2 for l in range(1, 9) for n in range(2)]])
    # The weight of degree 8 is known to 11 digits only.
    np.testing.assert_allclose(rows, [expected] * 2, rtol=1e-11, atol=0)


@pytest.mark.parametrize(
    "structure",
    [
        ([14], [[1.0, 2.0, 3.0]], 12.0 * np.eye(3)),  # alone; its own images are beyond the cutoff
        dimer(4.0),  # exactly at both pair cutoffs: the test is strict
        ([14, 14], [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], 12.0 * np.eye(3)),  # two atoms on one spot
    ],
    ids=["isolated", "at_cutoff", "coincident"],
)
def test_rows_without_contributing_neighbours_are_zero(tmp_path, structure):
    _, path = write_model(tmp_path, cutoffs=(4.0, 4.0), n_max=(2, 2), basis=(3, 3), l_max=4, flags=(1, 1))
    calc = calculator(path)
    rows = calc.compute(*make_batch([structure]))
    assert rows.shape == (len(structure[0]), calc.feature_count)
    assert not rows.any()
    # Just inside the cutoff, the pair contributes.
    assert calc.compute(*make_batch([dimer(3.999)])).all()


def test_coupling_blocks_beyond_l_max_are_zero(models, rng):
    model, path = models["nep3_flag5_l2"]
    rows = calculator(path).compute(*make_batch(structures_for(model, rng)))
    assert not rows[:, -2:].any() and rows[:, :-2].all()
    model, path = models["l_max0_flags"]
    rows = calculator(path).compute(*make_batch(structures_for(model, rng)))
    assert rows.shape[1] == 3 + 2 * 2
    assert not rows[:, 3:].any() and rows[:, :3].all()


# The common configuration (l_max 4 with couplings 0 and 1, basis sizes 8)
# runs on specialised code. Models that force the general code with the same
# coefficients must give the same bits in the columns they share.
COMMON = dict(version=4, symbols=("Si", "O"), cutoffs=(4.0, 3.6), n_max=(4, 4), basis=(8, 8), l_max=4, flags=(1, 1))


def common_variant(kind, c_rad, c_ang, scale):
    if kind == "extra_coupling":  # coupling 2 appended: general block code
        return dict(flags=(1, 1, 1)), (c_rad, c_ang, np.concatenate([scale, np.ones(5)])), list(range(35))
    if kind == "basis_9":  # a tenth basis function with zero weight: general recurrence
        pad = lambda c: np.concatenate([c, np.zeros(c.shape[:2] + (1,))], axis=2)
        return dict(basis=(9, 9)), (pad(c_rad), pad(c_ang), scale), list(range(35))
    # l_max 5: a fifth degree block before the couplings, general lengths
    columns = list(range(25)) + list(range(30, 40))
    return dict(l_max=5), (c_rad, c_ang, np.concatenate([scale[:25], np.ones(5), scale[25:]])), columns


@pytest.mark.parametrize("kind", ["extra_coupling", "basis_9", "l_max_5"])
def test_common_configuration_matches_the_general_path(tmp_path, rng, kind):
    common, common_path = write_model(tmp_path, "common.txt", **COMMON)
    changes, coefficients, columns = common_variant(kind, common.c_rad, common.c_ang, common.scale)
    _, variant_path = write_model(tmp_path, "variant.txt", **dict(COMMON, **changes), coefficients=coefficients)
    arrays = make_batch(structures_for(common, rng))
    rows = calculator(variant_path).compute(*arrays)
    expected = calculator(common_path).compute(*arrays)
    assert expected.shape[1] == 35 and np.abs(expected).min() > 0
    assert np.array_equal(rows[:, columns], expected)


# ---------------------------------------------------------------------------
# Invariances
# ---------------------------------------------------------------------------


def random_orthogonal(rng, reflect):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if (np.linalg.det(q) < 0) != reflect:
        q[:, 0] = -q[:, 0]
    return q


def transformed(structure, kind, rng):
    numbers, positions, cell = structure
    if kind in ("rotation", "reflection"):
        q = random_orthogonal(rng, kind == "reflection")
        return (numbers, positions @ q.T, cell @ q.T), np.arange(len(numbers))
    if kind == "translation":
        return (numbers, positions + rng.uniform(-7, 7, 3), cell), np.arange(len(numbers))
    if kind == "wrapping":
        return (numbers, positions + rng.integers(-2, 3, (len(numbers), 3)) @ cell, cell), np.arange(len(numbers))
    if kind == "permutation":
        order = rng.permutation(len(numbers))
        return (numbers[order], positions[order], cell), order
    # supercell 2 x 1 x 2: every image of an atom has its row
    shifts = np.array([[i, 0, k] for i in range(2) for k in range(2)]) @ cell
    big = (np.tile(numbers, 4), (positions[None] + shifts[:, None]).reshape(-1, 3), np.diag([2, 1, 2]) @ cell)
    return big, np.tile(np.arange(len(numbers)), 4)


@pytest.mark.parametrize("kind", ["rotation", "reflection", "translation", "wrapping", "permutation", "supercell"])
@pytest.mark.parametrize("name", ["all_flags_l8", "three_species_l3"])
def test_invariances(models, rng, kind, name):
    model, path = models[name]
    calc = calculator(path)
    structure = structures_for(model, rng, 1)[0]
    rows = calc.compute(*make_batch([structure]))
    moved, order = transformed(structure, kind, rng)
    np.testing.assert_allclose(calc.compute(*make_batch([moved])), rows[order], rtol=1e-10,
                               atol=column_tolerance(rows))


# ---------------------------------------------------------------------------
# Threads and batches
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def thread_batch(models):
    model, _ = models["two_species_l4"]
    rng = np.random.default_rng(21)
    structures = structures_for(model, rng, 4)
    structures.insert(2, ([], np.zeros((0, 3)), 5.0 * np.eye(3)))  # an empty structure in the middle
    return structures


@pytest.mark.parametrize("threads", [2, 3, 8, 0])
def test_rows_bit_identical_across_thread_counts(models, thread_batch, threads):
    _, path = models["two_species_l4"]
    serial = calculator(path, 1).compute(*make_batch(thread_batch))
    assert np.array_equal(calculator(path, threads).compute(*make_batch(thread_batch)), serial)


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_structure_alone_equals_structure_in_batch(models, thread_batch, threads):
    _, path = models["two_species_l4"]
    calc = calculator(path, threads)
    rows = calc.compute(*make_batch(thread_batch))
    start = 0
    for structure in thread_batch:
        n = len(structure[0])
        assert np.array_equal(calc.compute(*make_batch([structure])), rows[start : start + n])
        start += n


def test_pbc_flags_are_not_read(models, thread_batch):
    _, path = models["two_species_l4"]
    calc = calculator(path)
    numbers, positions, cells, pbc, offsets = make_batch(thread_batch)
    rows = calc.compute(numbers, positions, cells, pbc, offsets)
    for flags in ([0, 0, 0], [1, 0, 1], [7, -1, 0]):
        assert np.array_equal(calc.compute(numbers, positions, cells, np.tile(flags, (len(cells), 1)), offsets), rows)


def test_arguments_are_converted(models, thread_batch):
    _, path = models["two_species_l4"]
    calc = calculator(path)
    structure = thread_batch[0]
    numbers, positions, cells, pbc, offsets = make_batch([structure])
    rows = calc.compute(numbers, positions, cells, pbc, offsets)
    converted = calc.compute(numbers.astype(float).tolist(), np.asfortranarray(positions).tolist(),
                             cells.tolist(), pbc.astype(np.int8), offsets.tolist())
    assert np.array_equal(converted, rows)
    assert np.array_equal(calc.compute(numbers, np.asfortranarray(positions), cells, pbc, offsets), rows)
    assert np.array_equal(calc.compute(numbers, positions, cells, pbc, offsets, control=None), rows)
    for control in ("x", 0, zv.NepOptions()):
        with pytest.raises(TypeError):
            calc.compute(numbers, positions, cells, pbc, offsets, control)


# ---------------------------------------------------------------------------
# Errors and empty batches
# ---------------------------------------------------------------------------


def base_arrays():
    return make_batch([([14, 8], [[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]], 5.0 * np.eye(3)),
                       ([8], [[0.0, 0.0, 0.0]], 4.0 * np.eye(3))])


def with_change(index, value):
    arrays = list(base_arrays())
    arrays[index] = value
    return arrays


NAN_POSITIONS = np.array([[0.0, 0.0, 0.0], [np.nan, 0.0, 0.0], [0.0, 0.0, 0.0]])
BATCH_ERRORS = [
    ("atomic number 0", with_change(0, np.array([14, 0, 8], np.int32)), "structure contains an element not present in the NEP model: 0"),
    ("atomic number 99", with_change(0, np.array([14, 8, 99], np.int32)), "structure contains an element not present in the NEP model: 99"),
    ("negative number", with_change(0, np.array([-3, 8, 8], np.int32)), "structure contains an element not present in the NEP model: -3"),
    ("element outside the model", with_change(0, np.array([14, 8, 1], np.int32)), "structure contains an element not present in the NEP model: 1"),
    ("decreasing offsets", with_change(4, np.array([0, 3, 2])), "offsets must be monotonic"),
    ("offsets past the atoms", with_change(4, np.array([0, 2, 4])), "offsets do not describe the flattened arrays"),
    ("offsets short of the atoms", with_change(4, np.array([0, 1, 2])), "offsets do not describe the flattened arrays"),
    ("offsets not starting at 0", with_change(4, np.array([1, 2, 3])), "offsets do not describe the flattened arrays"),
    ("huge offsets", with_change(4, np.array([0, 2**62, 3])), "offsets must be monotonic"),
    ("nan position", with_change(1, NAN_POSITIONS), "positions must be finite"),
    ("infinite position", with_change(1, NAN_POSITIONS * 0 + np.array([0, 0, np.inf])), "positions must be finite"),
    ("singular cell", with_change(2, np.array([5.0 * np.eye(3), np.diag([4.0, 4.0, 0.0])])), "cell matrix is singular"),
    ("bad offsets before bad numbers", [np.array([0, 8, 8], np.int32)] + with_change(4, np.array([0, 2, 2]))[1:],
     "offsets do not describe the flattened arrays"),
    ("positions shape", with_change(1, np.zeros((3, 2))), "invalid StructureBatch array shapes"),
    ("cells length", with_change(2, np.zeros((1, 3, 3))), "StructureBatch arrays have inconsistent lengths"),
]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name, arrays, message", BATCH_ERRORS, ids=[e[0] for e in BATCH_ERRORS])
def test_batch_errors(models, name, arrays, message, threads):
    _, path = models["two_species_l4"]
    calc = calculator(path, threads)
    with pytest.raises(ValueError) as info:
        calc.compute(*arrays)
    assert type(info.value) is ValueError and str(info.value) == message
    assert calc.compute(*base_arrays()).shape == (3, calc.feature_count)


@pytest.mark.parametrize("threads", [1, 0])
def test_empty_batches(models, threads):
    _, path = models["two_species_l4"]
    calc = calculator(path, threads)
    control = zv.ComputeControl()
    rows = calc.compute(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                        np.zeros(1, np.int64), control)
    assert rows.shape == (0, calc.feature_count) and rows.dtype == np.float64
    assert (control.total(), control.completed()) == (0, 0)
    # Structures without atoms all count as finished.
    rows = calc.compute(*make_batch([([], np.zeros((0, 3)), np.eye(3))] * 3), control)
    assert rows.shape == (0, calc.feature_count)
    assert (control.total(), control.completed(), control.cancelled()) == (3, 3, False)


def test_atoms_outside_every_structure_get_zero_rows(models):
    # No structure claims these atoms: their rows are written as zeros.
    _, path = models["two_species_l4"]
    rows = calculator(path).compute([14, 8], [[0.0, 0, 0], [1.0, 0, 0]], np.zeros((0, 3, 3)), np.zeros((0, 3)), [0])
    assert rows.shape == (2, 4 + 6 * 3) and not rows.any()


# ---------------------------------------------------------------------------
# Progress, cancellation, closing, concurrency
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_progress_and_a_cleared_earlier_cancel(models, thread_batch, threads):
    _, path = models["two_species_l4"]
    calc = calculator(path, threads)
    control = zv.ComputeControl()
    control.cancel()
    rows = calc.compute(*make_batch(thread_batch), control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 5, 5)
    assert np.array_equal(rows, calc.compute(*make_batch(thread_batch)))


@pytest.fixture(scope="module")
def slow_batch(models):
    model, _ = models["all_flags_l8"]
    rng = np.random.default_rng(99)
    structure = random_structure(rng, model.species, 16, [4.0, 4.0, 4.0])
    return make_batch([structure] * 3000)


@pytest.mark.parametrize("threads", [1, 2])
def test_cancel_from_another_thread(models, slow_batch, threads):
    _, path = models["all_flags_l8"]
    calc = calculator(path, threads)
    control = zv.ComputeControl()
    thread, out = run_in_thread(lambda: calc.compute(*slow_batch, control))
    deadline = time.monotonic() + 30
    while control.total() != 3000 and time.monotonic() < deadline:
        time.sleep(0.0002)
    if threads == 1:
        while control.completed() < 1 and time.monotonic() < deadline:
            time.sleep(0.0002)
    control.cancel()
    thread.join()
    assert "result" not in out
    error = out["error"]
    assert type(error) is zv.CancelledError and str(error) == "descriptor computation cancelled"
    assert control.cancelled() and control.completed() < 3000
    if threads == 1:
        assert control.completed() >= 1
    # The calculator stays usable.
    assert calc.compute(*base_arrays()).shape == (3, calc.feature_count)


def test_close_while_computing_lets_the_running_call_finish(models, slow_batch):
    _, path = models["all_flags_l8"]
    calc = calculator(path, 2)
    control = zv.ComputeControl()
    out = close_once_started(calc, lambda: calc.compute(*slow_batch, control), control, 3000, poll=0.0002)
    assert out["result"].shape == (len(slow_batch[0]), calc.feature_count)
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
        calc.compute(*base_arrays())


def test_two_threads_on_one_calculator(models, thread_batch):
    _, path = models["two_species_l4"]
    calc = calculator(path, 2)
    arrays = make_batch(thread_batch)
    expected = calc.compute(*arrays)
    runs = [run_in_thread(lambda: calc.compute(*arrays)) for _ in range(2)]
    for thread, out in runs:
        thread.join()
        assert np.array_equal(out["result"], expected)


# A cell this small needs more periodic images than the neighbour search can
# hold: it fails with an allocation error.
TINY_CELL = ([14], [[0.0, 0.0, 0.0]], 0.002 * np.eye(3))


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_error_in_the_neighbour_search_reaches_python(models, thread_batch, threads):
    _, path = models["two_species_l4"]
    calc = calculator(path, threads)
    control = zv.ComputeControl()
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([thread_batch[0], TINY_CELL, thread_batch[1]]), control)
    assert control.completed() < 3
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([TINY_CELL]))
    assert np.array_equal(calc.compute(*make_batch(thread_batch[:2]))[: len(thread_batch[0][0])],
                          calc.compute(*make_batch(thread_batch[:1])))


@pytest.mark.parametrize("threads", [1, 2])
def test_many_unused_angular_channels(tmp_path, rng, threads):
    # Without angular blocks the angular channels add no column: a model that
    # lists many of them gives the rows of one that lists none.
    c_rad = np.random.default_rng(3).uniform(-1, 1, (4, 3, 4))
    kwargs = dict(symbols=("Si", "O"), cutoffs=(3.8, 3.0), basis=(3, 0), l_max=0)
    wide, wide_path = write_model(tmp_path, "wide.txt", n_max=(2, 40000), **kwargs,
                                  coefficients=(c_rad, np.ones((4, 40001, 1)), np.full(3, 0.75)))
    _, narrow_path = write_model(tmp_path, "narrow.txt", n_max=(2, 0), **kwargs,
                                 coefficients=(c_rad, np.ones((4, 1, 1)), np.full(3, 0.75)))
    structures = structures_for(wide, rng)
    rows = calculator(wide_path, threads).compute(*make_batch(structures))
    assert rows.shape[1] == 3 and np.abs(rows).max() > 0.1
    assert np.array_equal(rows, calculator(narrow_path, threads).compute(*make_batch(structures)))
    ref = np.concatenate([reference_rows(wide, *s) for s in structures])
    np.testing.assert_allclose(rows, ref, rtol=1e-10, atol=column_tolerance(ref))


@pytest.mark.parametrize("threads", [1, 2, 0])
@pytest.mark.parametrize("cell", [np.zeros((3, 3)), np.full((3, 3), np.nan), np.diag([4.0, 4.0, 1e-20])],
                         ids=["zero", "nan", "flat"])
def test_singular_cell_of_an_empty_structure_is_refused_on_every_road(models, threads, cell):
    # The same batch is refused whatever the thread count, before any row is
    # computed, also when the structure with the singular cell has no atoms.
    _, path = models["two_species_l4"]
    numbers, positions, cells, pbc, offsets = base_arrays()
    arrays = (numbers, positions, np.array([cells[0], cell, cells[1]]), np.ones((3, 3), np.int32),
              np.array([0, 2, 2, 3]))
    calc = calculator(path, threads)
    control = zv.ComputeControl()
    with pytest.raises(ValueError) as info:
        calc.compute(*arrays, control)
    assert type(info.value) is ValueError and str(info.value) == "cell matrix is singular"
    assert (control.total(), control.completed()) == (3, 0)
    assert calc.compute(*base_arrays()).shape == (3, calc.feature_count)


# ---------------------------------------------------------------------------
# Values beyond double range
# ---------------------------------------------------------------------------

NON_FINITE = "NEP model gives non-finite descriptors"
LONELY = ([14], [[1.0, 1.0, 1.0]], 20.0 * np.eye(3))  # no neighbour: a row of zeros


def overflow_coefficients(kind):
    """(c_rad, c_ang, scale) of a one-species model (n_max 1 / 1, basis 2 / 2,
    l_max 4, flags 0 and 1: 2 radial and 6 x 2 angular columns) whose numbers
    the reader takes but whose descriptor leaves double range."""
    c_rad, c_ang, scale = np.ones((1, 2, 3)), np.ones((1, 2, 3)), np.ones(14)
    if kind == "angular":  # the degree blocks square sums of about 1e160
        c_ang[:] = 1e160
    elif kind == "coupling":  # degree blocks near 1e180 fit; the fourth-order coupling does not
        c_ang[:] = 1e90
    elif kind == "scale":  # the first radial column, a sum of about 3 times 1e308
        c_rad[:] = 3.0
        scale[0] = 1e308
    elif kind == "nan":  # degree blocks fit; the third-order coupling is inf - inf
        c_ang[:] = 1e110
    return c_rad, c_ang, scale


@pytest.mark.parametrize("threads", [1, 0, 3])
@pytest.mark.parametrize("kind", ["angular", "coupling", "scale", "nan"])
def test_model_whose_values_leave_double_range_is_refused(tmp_path, kind, threads):
    # One close pair in the last of several structures: two rows of many are
    # not finite, and the call refuses the whole batch on either road rather
    # than return them.
    _, path = write_model(tmp_path, cutoffs=(4.0, 4.0), n_max=(1, 1), basis=(2, 2), l_max=4, flags=(1, 1),
                          coefficients=overflow_coefficients(kind))
    calc = calculator(path, threads)
    pair = ([14, 14], [[1.0, 1.0, 1.0], [2.2, 1.9, 1.4]], 20.0 * np.eye(3))
    with pytest.raises(ValueError) as info:
        calc.compute(*make_batch([LONELY] * 5 + [pair]))
    assert type(info.value) is ValueError and str(info.value) == NON_FINITE
    # The calculator stays usable, and rows that fit come back as they are.
    assert np.array_equal(calc.compute(*make_batch([LONELY] * 3)), np.zeros((3, 14)))
