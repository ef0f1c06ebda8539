"""SoapCalculator.compute_gradients: rows bit-identical to compute, position
and strain gradients against central differences of compute on small cells
kept clear of the neighbour reach (both radial bases, every harmonic road,
weightings, compressions and averages), the polar axis, an atom alone with
its images, translation, the two layouts, a linear model's forces and
virial, and the same bits over thread counts and batch shapes."""

import numpy as np
import pytest

import _descriptor_cpp as d
import soap_reference as ref
from helpers import batch, cancel_after_first_structure

R_CUT = 2.5
SIGMA = 0.6
REACH = R_CUT + 3.7169221888498383 * SIGMA
STEP = 1e-5

# Three atoms (H, O, H) in a triclinic cell: every neighbour distance differs.
TRI = (
    np.array([1, 8, 1], np.int32),
    np.array([[0.31, 0.52, 0.17], [1.43, 1.12, 0.94], [2.65, 0.37, 1.88]]),
    np.array([[3.6, 0.2, 0.1], [0.3, 3.9, 0.0], [-0.2, 0.4, 4.1]]),
)
# The second atom straight above the first (x and y differences exactly 0);
# the third breaks the mirror symmetries that would make the gradient across
# the axis vanish.
POLAR = (
    np.array([8, 8, 8], np.int32),
    np.array([[0.5, 0.5, 0.5], [0.5, 0.5, 1.7], [1.9, 0.8, 2.6]]),
    np.diag([4.3, 4.6, 4.9]),
)
# One atom whose only neighbours are its own images.
ALONE = (np.array([8], np.int32), np.array([[0.3, 0.2, 0.1]]), np.array([[2.4, 0.1, 0.0], [0.0, 2.2, 0.2], [0.1, 0.0, 2.6]]))
# Four atoms for the batch and thread tests.
FOUR = (
    np.array([8, 1, 1, 8], np.int32),
    np.array([[0.2, 0.1, 0.4], [1.1, 0.9, 0.3], [2.3, 2.2, 1.5], [0.8, 2.6, 2.9]]),
    np.array([[3.4, 0.0, 0.3], [0.5, 3.2, 0.0], [0.2, -0.3, 3.6]]),
)
EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 3.0)


def options(basis="gto", species=(1, 8), n_max=3, l_max=4, compression=0, inner=False, outer=False, **fields):
    o = d.SoapOptions()
    o.species = list(species)
    o.species_weights = [0.8, 1.3][: len(species)]
    o.r_cut, o.sigma, o.n_max, o.l_max = R_CUT, SIGMA, n_max, l_max
    o.compression = compression
    o.inner_average, o.outer_average = inner, outer
    if basis == "gto":
        alphas, betas = ref.gto_basis(n_max, l_max, R_CUT)
        o.radial_basis = 0
        o.alphas, o.betas = alphas.ravel().tolist(), betas.ravel().tolist()
    else:
        r, w, v = ref.grid_basis(n_max, R_CUT, points=40)
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), v.ravel().tolist()
    for key, value in fields.items():
        setattr(o, key, value)
    return o


def feature_degrees(o):
    """The degree l of every feature column, in the layout's loop order."""
    S, N, L = len(o.species), o.n_max, o.l_max + 1
    out = []
    if o.compression == 1:
        for l in range(L):
            out += [l] * (N * (N + 1) // 2)
    elif o.compression == 2:
        for _ in range(S):
            for l in range(L):
                out += [l] * (N * N)
    elif o.compression == 3:
        for _ in range(S):
            for l in range(L):
                out += [l] * (N * (N + 1) // 2)
    else:
        for z1 in range(S):
            for z2 in range(z1, S):
                for l in range(L):
                    out += [l] * (N * (N + 1) // 2 if z1 == z2 else N * N)
    return np.array(out)


def compute(calc, o, *structures):
    return calc.compute(*batch(*structures), inner_average=o.inner_average, outer_average=o.outer_average)


def strained(structure, eps):
    numbers, positions, cell = structure
    m = np.eye(3) + eps
    return numbers, positions @ m.T, cell @ m.T


def differences(calc, o, structure):
    """Central differences of compute: (rows, atoms, 3, F) and (rows, 3, 3, F)."""
    numbers, positions, cell = structure
    rows = compute(calc, o, structure)
    position = np.zeros((rows.shape[0], len(numbers), 3, rows.shape[1]))
    for a in range(len(numbers)):
        for k in range(3):
            plus, minus = positions.copy(), positions.copy()
            plus[a, k] += STEP
            minus[a, k] -= STEP
            position[:, a, k] = (
                compute(calc, o, (numbers, plus, cell)) - compute(calc, o, (numbers, minus, cell))
            ) / (2 * STEP)
    strain = np.zeros((rows.shape[0], 3, 3, rows.shape[1]))
    for a in range(3):
        for b in range(3):
            eps = np.zeros((3, 3))
            eps[a, b] = STEP
            strain[:, a, b] = (
                compute(calc, o, strained(structure, eps)) - compute(calc, o, strained(structure, -eps))
            ) / (2 * STEP)
    return position, strain


def dense(pairs, gradients, n_rows, n_atoms):
    out = np.zeros((n_rows, n_atoms, 3, gradients.shape[-1]))
    out[pairs[:, 0], pairs[:, 1]] = gradients
    return out


def assert_close_by_degree(actual, expected, degrees, rtol=2e-6):
    """Each degree's columns against that degree's own scale: high degrees are
    orders of magnitude smaller than l = 0."""
    for l in np.unique(degrees):
        cols = degrees == l
        scale = np.abs(expected[..., cols]).max()
        err = np.abs(actual[..., cols] - expected[..., cols]).max()
        assert err <= rtol * scale + 1e-13, (l, err, scale)


def assert_clear_of_reach(structure, cutoffs):
    """No image distance lies within a few steps of a cut-off, where the rows
    jump (the reach) or change form (weighting function 1's r0)."""
    numbers, positions, cell = structure
    for centre in range(len(numbers)):
        vectors, _, _ = ref.environment(positions, cell, centre, REACH + 0.5)
        r = np.linalg.norm(vectors, axis=1)
        for cutoff in cutoffs:
            assert np.abs(r - cutoff).min() > 1e-3


# basis, l_max (every harmonic road: 0-2 and 6 polynomials, 3-4 literal, 5
# Cartesian, 7+ spherical), compression, averaging, weighting.
W1 = dict(weighting_has_function=True, weighting_function=1, weighting_r0=2.9, weighting_c=1.3, weighting_m=2.5)
W2 = dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.4, weighting_c=1.1, weighting_d=0.4,
          weighting_m=1.7, weighting_has_w0=True, weighting_w0=0.6)
W3 = dict(weighting_has_function=True, weighting_function=3, weighting_r0=1.2, weighting_c=0.9, weighting_d=0.7)
CASES = [
    ("gto", 0, 0, "", {}),
    ("gto", 1, 1, "", W3),
    ("gto", 2, 2, "", {}),
    ("gto", 3, 3, "", W2),
    ("gto", 4, 0, "", W1),
    ("gto", 5, 0, "outer", W2),
    ("gto", 6, 2, "inner", {}),
    ("gto", 7, 1, "", {}),
    ("gto", 12, 0, "inner", W3),
    ("gto", 20, 3, "", {}),
    ("grid", 0, 0, "inner", {}),
    ("grid", 1, 3, "", W1),
    ("grid", 2, 0, "", W3),
    ("grid", 3, 2, "outer", {}),
    ("grid", 4, 1, "", W2),
    ("grid", 5, 0, "", {}),
    ("grid", 6, 3, "inner", W2),
    ("grid", 9, 2, "", W1),
    ("grid", 16, 0, "", {}),
]


@pytest.mark.parametrize("basis, l_max, compression, average, weighting", CASES)
def test_gradients_match_differences_of_compute(basis, l_max, compression, average, weighting):
    o = options(basis, l_max=l_max, n_max=2 if l_max > 9 else 3, compression=compression,
                inner=average == "inner", outer=average == "outer", **weighting)
    assert_clear_of_reach(TRI, [REACH] + ([o.weighting_r0] if weighting is W1 else []))
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(TRI))
    assert np.array_equal(rows, compute(calc, o, TRI))
    position, strain_fd = differences(calc, o, TRI)
    degrees = feature_degrees(o)
    assert_close_by_degree(dense(pairs, gradients, len(rows), 3), position, degrees)
    assert_close_by_degree(strain, strain_fd, degrees)


# Eight radial functions take the widest vector roads; both layouts and every
# averaging against differences of compute.
@pytest.mark.parametrize("average", ["", "inner", "outer"])
@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_eight_radial_functions_in_both_layouts(basis, average):
    o = options(basis, n_max=8, l_max=4, inner=average == "inner", outer=average == "outer", **W2)
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(TRI))
    _, summed_gradients, summed_strain = calc.compute_gradients(*batch(TRI), summed=True)
    position, strain_fd = differences(calc, o, TRI)
    degrees = feature_degrees(o)
    assert_close_by_degree(dense(pairs, gradients, len(rows), 3), position, degrees)
    assert_close_by_degree(strain, strain_fd, degrees)
    assert_close_by_degree(summed_gradients, position.sum(axis=0), degrees)
    assert_close_by_degree(summed_strain[0], strain_fd.sum(axis=0), degrees)


# Rows wide enough (a centre's own contractions beyond 4 M multiply-adds) to
# poll the control within a centre, zero in pieces and hand the entries to the
# sink one by one: the same gradients, in both layouts and every averaging.
@pytest.mark.parametrize("average", ["", "inner", "outer"])
@pytest.mark.parametrize("compression, n_max", [(0, 11), (2, 10)])
def test_wide_rows_in_both_layouts(compression, n_max, average):
    o = options("grid", species=(1, 6, 8), n_max=n_max, l_max=20, compression=compression,
                inner=average == "inner", outer=average == "outer", species_weights=[0.8, 1.1, 1.3])
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(TRI))
    _, summed_gradients, summed_strain = calc.compute_gradients(*batch(TRI), summed=True)
    position, strain_fd = differences(calc, o, TRI)
    degrees = feature_degrees(o)
    assert_close_by_degree(dense(pairs, gradients, len(rows), 3), position, degrees)
    assert_close_by_degree(strain, strain_fd, degrees)
    assert_close_by_degree(summed_gradients, position.sum(axis=0), degrees)
    assert_close_by_degree(summed_strain[0], strain_fd.sum(axis=0), degrees)


@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_neighbour_on_the_polar_axis(basis):
    o = options(basis, species=(8,), l_max=9)
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(POLAR))
    assert np.all(np.isfinite(gradients)) and np.all(np.isfinite(strain))
    position, strain_fd = differences(calc, o, POLAR)
    degrees = feature_degrees(o)
    assert_close_by_degree(dense(pairs, gradients, 3, 3), position, degrees)
    assert_close_by_degree(strain, strain_fd, degrees)
    # Across the axis: row 0 against atom 1, in x and y.
    across = gradients[(pairs[:, 0] == 0) & (pairs[:, 1] == 1)][0, :2]
    assert np.abs(across).max() > 1e-3 * np.abs(gradients).max()


def coincident(separation):
    """Atoms 0 and 1 at one place (or `separation` apart in z), atom 2 beside them."""
    positions = np.array([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0 + separation], [2.2, 1.4, 0.6]])
    return np.array([1, 8, 1], np.int32), positions, np.eye(3) * 7.0


# A neighbour on the centre: its l = 1 coefficients grow linearly from it,
# and their derivative there is the limit of the radial factors (the grid
# basis's tables have only g_0 at distance 0); atoms 1e-7 A apart are the
# ordinary case beside it. Weightings 2 and 3 are not smooth at distance 0
# (a power 1.7 and a cone): their terms there have no derivative and add
# nothing, as the symmetric differences see; the cone's l = 1 terms leave
# a difference error of the order of the step.
@pytest.mark.parametrize("separation, basis, l_max, compression, average, weighting", [
    (0.0, "grid", 1, 0, "", {}),
    (0.0, "gto", 1, 0, "", {}),
    (0.0, "grid", 2, 1, "", W1),
    (0.0, "grid", 3, 2, "inner", {}),
    (0.0, "grid", 4, 3, "outer", W1),
    (0.0, "gto", 4, 2, "inner", W1),
    (0.0, "gto", 3, 3, "outer", {}),
    (0.0, "grid", 7, 0, "", {}),
    (0.0, "grid", 2, 0, "", W2),
    (0.0, "gto", 2, 1, "outer", W2),
    (0.0, "grid", 1, 0, "inner", W3),
    (0.0, "gto", 1, 2, "", W3),
    (1e-7, "grid", 1, 0, "", {}),
    (1e-7, "gto", 1, 0, "", {}),
    (1e-7, "grid", 2, 1, "", W1),
    (1e-7, "grid", 3, 2, "inner", {}),
    (1e-7, "grid", 4, 3, "outer", W1),
    (1e-7, "gto", 4, 2, "inner", W1),
])
def test_atoms_at_one_place(separation, basis, l_max, compression, average, weighting):
    structure = coincident(separation)
    o = options(basis, l_max=l_max, n_max=2, compression=compression, inner=average == "inner",
                outer=average == "outer", **weighting)
    assert_clear_of_reach(structure, [REACH] + ([o.weighting_r0] if weighting is W1 else []))
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(structure))
    _, summed_gradients, summed_strain = calc.compute_gradients(*batch(structure), summed=True)
    assert np.array_equal(rows, compute(calc, o, structure))
    position, strain_fd = differences(calc, o, structure)
    degrees = feature_degrees(o)
    rtol = 1e-4 if weighting is W3 else 2e-6
    assert_close_by_degree(dense(pairs, gradients, len(rows), 3), position, degrees, rtol)
    assert_close_by_degree(strain, strain_fd, degrees, rtol)
    assert_close_by_degree(summed_gradients, position.sum(axis=0), degrees, rtol)
    assert_close_by_degree(summed_strain[0], strain_fd.sum(axis=0), degrees, rtol)


@pytest.mark.parametrize("average", ["", "inner", "outer"])
@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_atom_with_only_its_own_images(basis, average):
    o = options(basis, species=(8,), inner=average == "inner", outer=average == "outer")
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(ALONE))
    assert pairs.tolist() == [[0, 0]]
    assert np.all(gradients == 0.0)
    assert np.abs(strain).max() > 1e-3
    _, summed_gradients, summed_strain = calc.compute_gradients(*batch(ALONE), summed=True)
    assert np.all(summed_gradients == 0.0)
    _, strain_fd = differences(calc, o, ALONE)
    assert_close_by_degree(strain, strain_fd, feature_degrees(o))


@pytest.mark.parametrize("average", ["", "inner", "outer"])
def test_translation_and_pairs(average):
    o = options("gto", inner=average == "inner", outer=average == "outer", l_max=5)
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(TRI, FOUR))
    # Sorted by row, then by atom; an averaged row has every atom of its structure.
    order = np.lexsort((pairs[:, 1], pairs[:, 0]))
    assert np.array_equal(order, np.arange(len(pairs)))
    if average:
        assert pairs.tolist() == [[0, 0], [0, 1], [0, 2], [1, 3], [1, 4], [1, 5], [1, 6]]
    else:
        # Every atom of the structure has an image within the reach here.
        assert len(pairs) == 3 * 3 + 4 * 4
    total = np.zeros((len(rows), 3, rows.shape[1]))
    np.add.at(total, pairs[:, 0], gradients)
    assert np.abs(total).max() <= 1e-12 * np.abs(gradients).max()


# Radial counts of 4 and 8 fill whole vectors of four; 3 and 5 leave remainders.
@pytest.mark.parametrize("average, compression, basis, n_max", [
    ("", 0, "grid", 3), ("", 1, "gto", 3), ("", 2, "grid", 3), ("", 3, "gto", 3), ("inner", 2, "grid", 3),
    ("outer", 3, "gto", 3), ("", 0, "gto", 8), ("", 2, "gto", 4), ("outer", 0, "grid", 5), ("", 3, "grid", 8),
])
def test_summed_layout_is_the_sparse_one_summed(average, compression, basis, n_max):
    o = options(basis, inner=average == "inner", outer=average == "outer", l_max=3, compression=compression,
                n_max=n_max, **W1)
    calc = d.SoapCalculator(o)
    structures = (TRI, EMPTY, FOUR)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(*structures))
    rows_s, gradients_s, strain_s = calc.compute_gradients(*batch(*structures), summed=True)
    assert np.array_equal(rows, rows_s)
    assert gradients_s.shape == (7, 3, rows.shape[1]) and strain_s.shape == (3, 3, 3, rows.shape[1])
    by_atom = np.zeros_like(gradients_s)
    np.add.at(by_atom, pairs[:, 1], gradients)
    np.testing.assert_allclose(gradients_s, by_atom, rtol=1e-12, atol=1e-14 * np.abs(by_atom).max())
    if average:
        row_structure = np.arange(3)
    else:
        row_structure = np.repeat(np.arange(3), [3, 0, 4])
    by_structure = np.zeros_like(strain_s)
    np.add.at(by_structure, row_structure, strain)
    np.testing.assert_allclose(strain_s, by_structure, rtol=1e-12, atol=1e-14 * np.abs(by_structure).max())
    assert np.all(strain_s[1] == 0.0)


@pytest.mark.parametrize("average", ["", "inner", "outer"])
def test_linear_model_forces_and_virial(average):
    o = options("gto", inner=average == "inner", outer=average == "outer", l_max=4, **W2)
    calc = d.SoapCalculator(o)
    weights = np.random.default_rng(3).normal(size=calc.feature_count)

    def energy(structure):
        return compute(calc, o, structure).sum(axis=0) @ weights

    rows, gradients, strain = calc.compute_gradients(*batch(TRI), summed=True)
    forces = -gradients @ weights
    virial = strain[0] @ weights
    numbers, positions, cell = TRI
    for a in range(3):
        for k in range(3):
            plus, minus = positions.copy(), positions.copy()
            plus[a, k] += STEP
            minus[a, k] -= STEP
            fd = -(energy((numbers, plus, cell)) - energy((numbers, minus, cell))) / (2 * STEP)
            assert forces[a, k] == pytest.approx(fd, rel=1e-6, abs=1e-8 * np.abs(forces).max())
    for a in range(3):
        for b in range(3):
            eps = np.zeros((3, 3))
            eps[a, b] = STEP
            fd = (energy(strained(TRI, eps)) - energy(strained(TRI, -eps))) / (2 * STEP)
            assert virial[a, b] == pytest.approx(fd, rel=1e-6, abs=1e-8 * np.abs(virial).max())


def gradients_at(o, threads, structures, summed):
    o.num_threads = threads
    return d.SoapCalculator(o).compute_gradients(*batch(*structures), summed=summed)


@pytest.mark.parametrize("basis, average", [("gto", ""), ("grid", ""), ("gto", "inner"), ("grid", "outer")])
def test_same_bits_for_every_thread_count_and_batch(basis, average):
    o = options(basis, inner=average == "inner", outer=average == "outer", l_max=3)
    big = (np.tile(FOUR[0], 8), np.concatenate([FOUR[1] + [0, 0, 3.6 * k] for k in range(8)]),
           FOUR[2] @ np.diag([1.0, 1.0, 8.0]))
    many = (TRI, EMPTY, big, FOUR)
    for summed in (False, True):
        alone = [gradients_at(o, 1, (s,), summed) for s in many]
        for structures in ((big,), many):
            reference = gradients_at(o, 1, structures, summed)
            for threads in (2, 3, 0):
                result = gradients_at(o, threads, structures, summed)
                for x, y in zip(result, reference):
                    assert np.array_equal(x, y)
        # A batch gives each structure the gradients it gets alone.
        together = gradients_at(o, 0, many, summed)
        offsets = np.cumsum([0] + [len(s[0]) for s in many])
        g = together[-2]
        for s, (single, structure) in enumerate(zip(alone, many)):
            if summed:
                assert np.array_equal(g[offsets[s]:offsets[s + 1]], single[1])
                assert np.array_equal(together[2][s], single[2][0])
            elif not average:
                rows = slice(offsets[s], offsets[s + 1])
                keep = (together[1][:, 0] >= offsets[s]) & (together[1][:, 0] < offsets[s + 1])
                assert np.array_equal(g[keep], single[2])
                assert np.array_equal(together[1][keep] - offsets[s], single[1])
                assert np.array_equal(together[-1][rows], single[3])
                assert np.array_equal(together[0][rows], single[0])
            else:
                assert np.array_equal(g[offsets[s]:offsets[s + 1]], single[2])
                assert np.array_equal(together[-1][s], single[3][0])


@pytest.mark.parametrize("average", ["", "inner", "outer"])
def test_rows_are_compute_rows_in_every_road(average):
    o = options("gto", inner=average == "inner", outer=average == "outer", l_max=6, num_threads=3)
    calc = d.SoapCalculator(o)
    for structures in ((FOUR,), (TRI, FOUR, EMPTY)):
        for summed in (False, True):
            rows = calc.compute_gradients(*batch(*structures), summed=summed)[0]
            assert np.array_equal(rows, compute(calc, o, *structures))


def test_empty_batches_and_structures():
    o = options("gto")
    calc = d.SoapCalculator(o)
    rows, pairs, gradients, strain = calc.compute_gradients(*batch(EMPTY))
    assert rows.shape == (0, calc.feature_count) and pairs.shape == (0, 2)
    assert gradients.shape == (0, 3, calc.feature_count) and strain.shape == (0, 3, 3, calc.feature_count)
    o.inner_average = True
    rows, gradients, strain = d.SoapCalculator(o).compute_gradients(*batch(EMPTY), summed=True)
    assert rows.shape == (1, calc.feature_count) and np.all(rows == 0.0)
    assert gradients.shape == (0, 3, calc.feature_count) and np.all(strain == 0.0)


def test_errors_are_those_of_compute():
    o = options("gto")
    calc = d.SoapCalculator(o)
    calc.close()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute_gradients(*batch(TRI))
    bad = options("gto")
    bad.sigma = -1.0
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        d.SoapCalculator(bad).compute_gradients(*batch(TRI))
    stranger = (np.array([1, 6, 1], np.int32), TRI[1], TRI[2])
    with pytest.raises(ValueError) as compute_error:
        d.SoapCalculator(o).compute(*batch(stranger), inner_average=False)
    with pytest.raises(ValueError) as gradient_error:
        d.SoapCalculator(o).compute_gradients(*batch(stranger))
    assert str(gradient_error.value) == str(compute_error.value)


# A dimer 0.8 A apart, its centres' own weights 0: the position gradients
# are larger than the rows and the strain (whose vectors are short).
DIMER = (np.array([1, 8], np.int32), np.array([[1.0, 1.0, 1.0], [1.48, 1.64, 1.0]]), np.eye(3) * 12.0)
NO_OWN_WEIGHT = dict(weighting_has_function=True, weighting_function=2, weighting_r0=1.4, weighting_c=1.0,
                     weighting_d=1.0, weighting_m=1.0, weighting_has_w0=True, weighting_w0=0.0)


# (Not the outer average: its rows are means of the atoms' spectra, which
# overflow before its gradients do.)
@pytest.mark.parametrize("average", ["none", "inner"])
@pytest.mark.parametrize("summed", [False, True])
@pytest.mark.parametrize("threads", [1, 3])
def test_gradients_beyond_double_range_are_refused(average, summed, threads):
    # The species weights and the weighting's scale c, each times sqrt(k),
    # scale every value by k^2 (each alone may not be that large): chosen so
    # that the rows and the strain stay finite and only the position
    # gradients overflow.
    o = options("gto", inner=average == "inner", outer=average == "outer", num_threads=threads, **NO_OWN_WEIGHT)
    rows, gradients, strain = d.SoapCalculator(o).compute_gradients(*batch(DIMER, DIMER), summed=True)
    largest_rest = max(np.abs(rows).max(), np.abs(strain).max())
    assert np.abs(gradients).max() > 1.4 * largest_rest
    k2 = np.finfo(float).max / ((np.abs(gradients).max() + largest_rest) / 2.0)
    o.weighting_c = o.weighting_c * k2**0.25
    o.species_weights = [w * k2**0.25 for w in o.species_weights]
    calc = d.SoapCalculator(o)
    big_rows = compute(calc, o, DIMER, DIMER)
    assert np.all(np.isfinite(big_rows)) and np.abs(big_rows).max() > 1e307
    with pytest.raises(ValueError) as info:
        calc.compute_gradients(*batch(DIMER, DIMER), summed=summed)
    assert type(info.value) is ValueError and str(info.value) == "SOAP parameters give non-finite gradients"
    with pytest.raises(ValueError, match="^SOAP parameters give non-finite gradients$"):
        calc.compute_gradients(*batch(DIMER), summed=summed)


def test_progress_counts_structures():
    o = options("gto", l_max=2)
    control = d.ComputeControl()
    d.SoapCalculator(o).compute_gradients(*batch(TRI, FOUR, EMPTY), control=control)
    assert control.completed() == 3 and control.total() == 3


def test_cancel_before_the_call_is_cleared_and_during_it_ends_the_call():
    o = options("gto", l_max=4, num_threads=1)
    calc = d.SoapCalculator(o)
    control = d.ComputeControl()
    control.cancel()
    rows = calc.compute_gradients(*batch(TRI, FOUR), control=control, summed=True)[0]
    assert control.cancelled() is False and control.completed() == 2
    assert np.array_equal(rows, compute(calc, o, TRI, FOUR))

    structures = [FOUR] * 2000
    arrays = batch(*structures)
    control = d.ComputeControl()
    out = cancel_after_first_structure(
        lambda: calc.compute_gradients(*arrays, control=control, summed=True), control)
    assert type(out.get("error")) is d.CancelledError, out
    assert str(out["error"]) == "descriptor computation cancelled"
    assert 1 <= control.completed() < control.total() == len(structures)
