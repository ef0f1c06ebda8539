"""ACSF symmetry functions: options record, calculator surface, checks, kernel values."""

import itertools
import math

import numpy as np
import pytest

import _descriptor_cpp as zv
from helpers import (cancel_after_first_structure, close_once_started, make_batch, public_members, random_structure,
                     run_in_thread)

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def make_options(species, r_cut=6.0, g2=(), g3=(), g4=(), g5=(), num_threads=0):
    """AcsfOptions with counts that agree with the parameter lists."""
    opts = zv.AcsfOptions()
    opts.species = list(species)
    opts.r_cut = r_cut
    opts.g2_params = [v for p in g2 for v in p]
    opts.g3_params = list(g3)
    opts.g4_params = [v for p in g4 for v in p]
    opts.g5_params = [v for p in g5 for v in p]
    opts.n_g2 = len(g2)
    opts.n_g3 = len(g3)
    opts.n_g4 = len(g4)
    opts.n_g5 = len(g5)
    opts.num_threads = num_threads
    return opts


def compute(opts, structures, control=None):
    return zv.AcsfCalculator(opts).compute(*make_batch(structures), control)


def fc_of(r, r_cut):
    return 0.5 * (math.cos(math.pi * r / r_cut) + 1.0)


BIG = 30.0 * np.eye(3)  # a cell in which nothing sees its own images at r_cut 6


# ---------------------------------------------------------------------------
# Independent reference: the formulas with brute-force periodic images
# ---------------------------------------------------------------------------


def reference_acsf(numbers, positions, cell, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    numbers = np.asarray(numbers)
    cell = np.asarray(cell, dtype=float)
    n = len(numbers)
    S = len(species)
    R = 1 + len(g2) + len(g3)
    A = len(g4) + len(g5)
    out = np.zeros((n, S * R + S * (S + 1) // 2 * A))
    if n == 0:
        return out
    index = {z: k for k, z in enumerate(species)}
    sp = np.array([index[z] for z in numbers])
    inv = np.linalg.inv(cell)
    frac = np.asarray(positions, dtype=float) @ inv
    wrapped = (frac - np.floor(frac)) @ cell  # the set of image vectors does not change
    ranges = np.ceil(r_cut * np.linalg.norm(inv, axis=0)).astype(int) + 1
    grid = np.array(list(itertools.product(*[range(-m, m + 1) for m in ranges])))
    translations = grid @ cell
    atom_of = np.tile(np.arange(n), len(grid))
    zero_shift = np.repeat(np.all(grid == 0, axis=1), n)
    images = (translations[:, None, :] + wrapped[None, :, :]).reshape(-1, 3)
    for i in range(n):
        vec = images - wrapped[i]
        d2 = np.einsum("ij,ij->i", vec, vec)
        keep = (d2 <= r_cut * r_cut) & ~((atom_of == i) & zero_shift)
        v, r, s = vec[keep], np.sqrt(d2[keep]), sp[atom_of[keep]]
        fc = 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)
        row = out[i]
        for b in range(S):
            m = s == b
            row[b * R] = fc[m].sum()
            for k, (eta, rs) in enumerate(g2):
                row[b * R + 1 + k] = (np.exp(-eta * (r[m] - rs) ** 2) * fc[m]).sum()
            for k, kappa in enumerate(g3):
                row[b * R + 1 + len(g2) + k] = (np.cos(kappa * r[m]) * fc[m]).sum()
        if A == 0:
            continue
        nz = r > 0
        v, r, s, fc = v[nz], r[nz], s[nz], fc[nz]
        k_idx, j_idx = np.triu_indices(len(r), 1)
        cos = np.clip(np.einsum("ij,ij->i", v[k_idx], v[j_idx]) / (r[k_idx] * r[j_idx]), -1.0, 1.0)
        rjk = np.linalg.norm(v[j_idx] - v[k_idx], axis=1)
        a = np.minimum(s[k_idx], s[j_idx])
        b = np.maximum(s[k_idx], s[j_idx])
        block = S * R + (a + b * (b + 1) // 2) * A
        rsq = r[k_idx] ** 2 + r[j_idx] ** 2
        pair_fc = fc[k_idx] * fc[j_idx]
        close = rjk <= r_cut
        fcjk = np.where(close, 0.5 * (np.cos(np.pi * rjk / r_cut) + 1.0), 0.0)
        for l, (eta, zeta, lam) in enumerate(g4):
            term = 2 * ((1 + lam * cos) / 2) ** zeta * np.exp(-eta * (rsq + rjk**2)) * pair_fc * fcjk
            np.add.at(row, block + l, np.where(close, term, 0.0))
        for l, (eta, zeta, lam) in enumerate(g5):
            term = 2 * ((1 + lam * cos) / 2) ** zeta * np.exp(-eta * rsq) * pair_fc
            np.add.at(row, block + len(g4) + l, term)
    return out


G2 = [(0.5, 0.0), (1.0, 1.5), (0.2, 3.0), (2.0, 2.5)]
G3 = [0.7, 1.9]
# Repeated etas and repeated (zeta, lambda) pairs: the kernel's tables are used.
G4 = [(0.05, 1.0, 1.0), (0.05, 2.0, -1.0), (0.3, 1.0, 1.0), (0.3, 2.0, -1.0), (0.05, 4.0, 1.0), (0.3, 1.5, -1.0)]
G5 = [(0.02, 1.0, -1.0), (0.1, 2.0, 1.0), (0.4, 3.5, 1.0)]

REFERENCE_CASES = {
    # name: (seed, species, atoms, cell lengths, r_cut, skew)
    "two_species_triclinic": (1, [8, 1], 7, [5.5, 6.0, 6.5], 4.5, 0.3),
    "three_species_triclinic": (2, [6, 1, 8], 8, [6.0, 5.0, 7.0], 4.0, 0.35),
    "cell_shorter_than_cutoff": (3, [1, 8], 3, [2.6, 3.1, 2.8], 4.2, 0.25),
    "three_species_short_flat_cell": (4, [14, 8, 3], 4, [2.2, 5.0, 3.3], 3.9, 0.4),
    "one_atom_tiny_cell": (5, [29, 1], 1, [1.7, 2.1, 1.9], 3.6, 0.2),
}


@pytest.mark.parametrize("case", list(REFERENCE_CASES), ids=list(REFERENCE_CASES))
@pytest.mark.parametrize("functions", ["radial", "all"])
def test_matches_numpy_reference(case, functions):
    seed, species, n_atoms, lengths, r_cut, skew = REFERENCE_CASES[case]
    rng = np.random.default_rng(seed)
    numbers, positions, cell = random_structure(rng, n_atoms, species, lengths, skew)
    params = dict(g2=G2, g3=G3) if functions == "radial" else dict(g2=G2, g3=G3, g4=G4, g5=G5)
    expected = reference_acsf(numbers, positions, cell, species, r_cut, **params)
    got = compute(make_options(species, r_cut, **params), [(numbers, positions, cell)])
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)
    assert np.abs(got).max() > 0


def test_batch_of_random_structures_matches_reference():
    rng = np.random.default_rng(11)
    species = [8, 1, 6]
    structures = [
        random_structure(rng, 5, species, [4.0, 4.5, 5.0]),
        random_structure(rng, 2, species[:2], [2.5, 2.7, 3.0]),
        (np.zeros(0, np.int32), np.zeros((0, 3)), 4.0 * np.eye(3)),
        random_structure(rng, 6, species, [6.0, 3.0, 4.0], 0.4),
    ]
    params = dict(g2=G2, g3=G3, g4=G4, g5=G5)
    got = compute(make_options(species, 3.8, **params), structures)
    expected = np.concatenate([reference_acsf(*s, species, 3.8, **params) for s in structures])
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)


# ---------------------------------------------------------------------------
# Invariances
# ---------------------------------------------------------------------------

FULL = dict(g2=G2, g3=G3, g4=G4, g5=G5)


@pytest.fixture(scope="module")
def crystal():
    rng = np.random.default_rng(7)
    return random_structure(rng, 9, [8, 1], [4.5, 5.0, 5.5], 0.3)


@pytest.fixture(scope="module")
def crystal_rows(crystal):
    return compute(make_options([8, 1], 5.0, **FULL), [crystal])


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if np.linalg.det(q) < 0:
        q[:, 0] = -q[:, 0]
    return q


def test_rotation_of_positions_and_cell(crystal, crystal_rows):
    numbers, positions, cell = crystal
    rot = random_rotation(np.random.default_rng(3))
    rotated = compute(make_options([8, 1], 5.0, **FULL), [(numbers, positions @ rot.T, cell @ rot.T)])
    np.testing.assert_allclose(rotated, crystal_rows, rtol=1e-11, atol=1e-12)


def test_translation(crystal, crystal_rows):
    numbers, positions, cell = crystal
    moved = compute(make_options([8, 1], 5.0, **FULL), [(numbers, positions + [1.3, -7.2, 0.45], cell)])
    np.testing.assert_allclose(moved, crystal_rows, rtol=1e-11, atol=1e-12)


def test_wrapping_atoms_by_lattice_vectors(crystal, crystal_rows):
    numbers, positions, cell = crystal
    shifts = np.random.default_rng(5).integers(-3, 4, (len(numbers), 3))
    wrapped = compute(make_options([8, 1], 5.0, **FULL), [(numbers, positions + shifts @ cell, cell)])
    np.testing.assert_allclose(wrapped, crystal_rows, rtol=1e-11, atol=1e-12)


def test_atom_permutation(crystal, crystal_rows):
    numbers, positions, cell = crystal
    perm = np.random.default_rng(9).permutation(len(numbers))
    permuted = compute(make_options([8, 1], 5.0, **FULL), [(numbers[perm], positions[perm], cell)])
    np.testing.assert_allclose(permuted, crystal_rows[perm], rtol=1e-11, atol=1e-12)


def test_supercell_repeats_rows(crystal, crystal_rows):
    numbers, positions, cell = crystal
    reps = [(i, j, k) for i in range(2) for j in range(2) for k in range(2)]
    super_positions = np.concatenate([positions + np.array(t) @ cell for t in reps])
    super_numbers = np.tile(numbers, len(reps))
    rows = compute(make_options([8, 1], 5.0, **FULL), [(super_numbers, super_positions, 2 * cell)])
    np.testing.assert_allclose(rows, np.tile(crystal_rows, (len(reps), 1)), rtol=1e-11, atol=1e-12)


# ---------------------------------------------------------------------------
# Bit-identical results across thread counts and roads
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def thread_structures():
    rng = np.random.default_rng(21)
    return [
        random_structure(rng, 40, [8, 1, 6], [7.0, 7.5, 8.0], 0.3),
        random_structure(rng, 3, [8, 1], [3.0, 3.5, 3.2], 0.2),
        random_structure(rng, 17, [8, 1, 6], [5.0, 6.0, 5.5], 0.3),
        (np.zeros(0, np.int32), np.zeros((0, 3)), 4.0 * np.eye(3)),
        random_structure(rng, 11, [6, 1], [4.0, 4.0, 6.0], 0.3),
    ]


@pytest.mark.parametrize("threads", [2, 8, 0])
def test_single_structure_bit_identical_across_threads(thread_structures, threads):
    structure = thread_structures[0]
    one = compute(make_options([8, 1, 6], 5.0, num_threads=1, **FULL), [structure])
    many = compute(make_options([8, 1, 6], 5.0, num_threads=threads, **FULL), [structure])
    assert np.array_equal(one, many)


@pytest.mark.parametrize("threads", [2, 8, 0])
def test_batch_bit_identical_across_threads(thread_structures, threads):
    one = compute(make_options([8, 1, 6], 5.0, num_threads=1, **FULL), thread_structures)
    many = compute(make_options([8, 1, 6], 5.0, num_threads=threads, **FULL), thread_structures)
    assert np.array_equal(one, many)


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_structure_alone_equals_structure_in_batch(thread_structures, threads):
    opts = make_options([8, 1, 6], 5.0, num_threads=threads, **FULL)
    batch_rows = compute(opts, thread_structures)
    start = 0
    for structure in thread_structures:
        alone = compute(opts, [structure])
        assert np.array_equal(alone, batch_rows[start : start + len(structure[0])])
        start += len(structure[0])


def test_two_copies_give_the_rows_of_one(crystal, crystal_rows):
    rows = compute(make_options([8, 1], 5.0, **FULL), [crystal, crystal])
    n = len(crystal[0])
    assert np.array_equal(rows[:n], crystal_rows)
    assert np.array_equal(rows[n:], crystal_rows)


# ---------------------------------------------------------------------------
# G4 tables: the eta and power tables change nothing
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "g4",
    [
        pytest.param([(0.1, 1.0, 1.0), (0.1, 2.0, 1.0)], id="eta_table_only"),
        pytest.param([(0.1, 2.0, -1.0), (0.4, 2.0, -1.0)], id="power_table_only"),
        pytest.param(
            [(e, z, l) for e in (0.05, 0.3) for z, l in ((1.0, 1.0), (1.0, -1.0), (2.0, 1.0), (4.0, -1.0))],
            id="both_tables",
        ),
    ],
)
def test_g4_tables_are_bit_identical_to_direct_evaluation(crystal, g4):
    numbers, positions, cell = crystal
    together = compute(make_options([8, 1], 5.0, g4=g4), [crystal])
    n_radial = 2  # one G1 column per species
    A = len(g4)
    for l, params in enumerate(g4):
        alone = compute(make_options([8, 1], 5.0, g4=[params]), [crystal])  # no table: one function
        for block in range(3):
            assert np.array_equal(together[:, n_radial + block * A + l], alone[:, n_radial + block])
    assert np.abs(together[:, n_radial:]).max() > 0


# ---------------------------------------------------------------------------
# Closed forms and the kernel's edge cases
# ---------------------------------------------------------------------------


def test_centre_without_neighbours_gets_zeros():
    rows = compute(make_options([1, 8], 6.0, g2=G2, g3=G3, g4=G4, g5=G5), [([1, 8], [[0, 0, 0], [10, 10, 10]], BIG)])
    assert np.array_equal(rows, np.zeros_like(rows))


@pytest.mark.parametrize("distance, zero", [(6.0, True), (5.999, False)])
def test_neighbour_exactly_at_cutoff_contributes_nothing(distance, zero):
    rows = compute(make_options([1], 6.0, g2=[(0.01, 0.0)], g3=[0.1]), [([1, 1], [[0, 0, 0], [distance, 0, 0]], BIG)])
    assert np.all(rows == 0) == zero
    if not zero:
        assert rows[0, 0] == pytest.approx(fc_of(distance, 6.0), rel=1e-12)


def test_two_neighbours_at_right_angle_closed_form():
    eta = 0.3
    rows = compute(
        make_options([1], 6.0, g4=[(eta, 1.0, 1.0)]),
        [([1, 1, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], BIG)],
    )
    expected = 2 * 0.5 * math.exp(-eta * 4) * fc_of(1, 6.0) ** 2 * fc_of(math.sqrt(2), 6.0)
    assert rows[0, 1] == pytest.approx(expected, rel=1e-13)
    assert rows[0, 0] == pytest.approx(2 * fc_of(1, 6.0), rel=1e-14)


def test_far_apart_neighbour_pair_adds_to_g5_not_g4():
    eta = 0.02
    rows = compute(
        make_options([1], 6.0, g4=[(eta, 1.0, -1.0)], g5=[(eta, 1.0, -1.0)]),
        [([1, 1, 1], [[0, 0, 0], [3.5, 0, 0], [-3.5, 0, 0]], BIG)],
    )
    assert rows[0, 1] == 0.0
    assert rows[0, 2] == pytest.approx(2 * math.exp(-eta * 24.5) * fc_of(3.5, 6.0) ** 2, rel=1e-13)


def test_atoms_at_the_same_position():
    eta, rs, kappa = 0.5, 1.5, 0.7
    g5 = [(0.1, 1.0, 1.0)]
    rows = compute(
        make_options([1], 6.0, g2=[(eta, rs)], g3=[kappa], g5=g5),
        [([1, 1, 1], [[0, 0, 0], [0, 0, 0], [1.5, 0, 0]], BIG)],
    )
    f = fc_of(1.5, 6.0)
    # Atom 0 sees atom 1 on top of it (fc 1) and atom 2; the coincident
    # neighbour forms no angular pair.
    np.testing.assert_allclose(rows[0, :3], [1 + f, math.exp(-eta * rs * rs) + math.exp(0.0) * f, 1 + math.cos(1.05) * f])
    assert rows[0, 3] == 0.0
    assert np.array_equal(rows[0], rows[1])
    # Atom 2 sees the two coincident atoms as a pair with cos 1.
    assert rows[2, 3] == pytest.approx(2 * math.exp(-0.1 * 4.5) * f * f, rel=1e-13)


def one_atom_in_cube(side):
    return ([1], [[0.0, 0.0, 0.0]], side * np.eye(3))


def test_own_images_in_a_cell_smaller_than_cutoff():
    # Six face images at distance 2; 12 perpendicular pairs and 3 opposite
    # pairs, all farther apart than r_cut from each other.
    eta = 0.05
    r_cut = 2.5
    g5 = [(eta, 1.0, 1.0), (eta, 1.5, -1.0)]
    rows = compute(make_options([1], r_cut, g4=[(eta, 1.0, 1.0)], g5=g5), [one_atom_in_cube(2.0)])
    f = fc_of(2.0, r_cut)
    x = math.exp(-eta * 8.0) * f * f
    assert rows[0, 0] == pytest.approx(6 * f, rel=1e-14)
    assert rows[0, 1] == 0.0
    assert rows[0, 2] == pytest.approx(12 * 2 * 0.5 * x, rel=1e-13)
    assert rows[0, 3] == pytest.approx(3 * 2 * 1.0 * x + 12 * 2 * 0.5**1.5 * x, rel=1e-13)


def overshooting_axis(rng):
    """A lattice vector v for which the computed cosine of (v, -v) falls below -1."""
    while True:
        v = rng.uniform(0.8, 1.4, 3).tolist()
        w = [-c for c in v]
        sq = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]
        r = math.sqrt(sq)
        if ((v[0] * w[0] + v[1] * w[1]) + v[2] * w[2]) / (r * r) < -1.0:
            return np.array(v)


@pytest.mark.parametrize("lam", [1.0, -1.0])
def test_collinear_images_do_not_give_nan(lam):
    v = overshooting_axis(np.random.default_rng(0))
    cell = np.array([v, [0.0, 9.0, 0.5], [0.3, 0.2, 9.5]])
    r_cut = 2.2 * np.linalg.norm(v)
    params = dict(g4=[(0.1, 1.5, lam), (0.2, 0.5, lam)], g5=[(0.1, 1.5, lam), (0.3, 2.5, lam)])
    rows = compute(make_options([1], r_cut, **params), [([1], [[0, 0, 0]], cell)])
    assert np.all(np.isfinite(rows))
    expected = reference_acsf([1], [[0, 0, 0]], cell, [1], r_cut, **params)
    np.testing.assert_allclose(rows, expected, rtol=1e-12, atol=1e-14)


def test_negative_base_with_integer_and_fractional_zeta():
    # cos 0.8 makes (1 - 2 cos)/2 negative: zeta 1 gives a negative term,
    # zeta 1.5 NaN in its own column only.
    g5 = [(0.1, 1.0, -2.0), (0.1, 1.5, -2.0), (0.1, 1.0, 1.0)]
    rows = compute(make_options([1], 6.0, g5=g5), [([1, 1, 1], [[0, 0, 0], [1, 0, 0], [0.8, 0.6, 0]], BIG)])
    assert rows[0, 1] < 0
    assert math.isnan(rows[0, 2])
    assert np.isfinite(rows[0, 3]) and rows[0, 3] > 0


def test_column_layout_of_blocks():
    species = [1, 8, 6]
    g2 = [(0.5, 0.0)]
    g4 = [(0.1, 1.0, 1.0)]
    g5 = [(0.1, 1.0, 1.0), (0.2, 2.0, 1.0)]
    opts = make_options(species, 6.0, g2=g2, g4=g4, g5=g5)
    R, A = 2, 3
    # A centre (species 1) with one neighbour of species 8 and one of species 6.
    rows = compute(opts, [([1, 8, 6], [[0, 0, 0], [1.2, 0, 0], [0, 1.3, 0]], BIG)])
    assert zv.AcsfCalculator(opts).feature_count == rows.shape[1] == 3 * R + 6 * A
    nonzero = set(np.flatnonzero(rows[0]))
    # radial blocks of species index 1 (8) and 2 (6); angular block (1, 2), the fifth pair
    pair_start = 3 * R + (1 + 2 * 3 // 2) * A
    assert nonzero == {R, R + 1, 2 * R, 2 * R + 1, pair_start, pair_start + 1, pair_start + 2}
    assert rows[0, R] == pytest.approx(fc_of(1.2, 6.0), rel=1e-14)
    assert rows[0, 2 * R] == pytest.approx(fc_of(1.3, 6.0), rel=1e-14)


def test_radial_only_calculator_has_no_angular_columns():
    opts = make_options([1, 8], 6.0, g2=G2, g3=G3)
    calc = zv.AcsfCalculator(opts)
    assert calc.feature_count == 2 * (1 + len(G2) + len(G3))


def test_scratch_reuse_across_calculators_of_different_sizes(crystal):
    numbers, positions, cell = crystal
    large = make_options([8, 1], 5.0, g2=G2, g3=G3, g4=G4 * 3, g5=G5)
    small = make_options([8, 1], 5.0, g4=G4[:2], g5=G5[:1])
    expected_small = reference_acsf(numbers, positions, cell, [8, 1], 5.0, g4=G4[:2], g5=G5[:1])
    for opts in (large, small, large, small):
        rows = compute(opts, [crystal])
    np.testing.assert_allclose(rows, expected_small, rtol=1e-10, atol=1e-12)


# ---------------------------------------------------------------------------
# Options record and calculator surface
# ---------------------------------------------------------------------------

FIELDS = ["species", "r_cut", "g2_params", "g3_params", "g4_params", "g5_params", "n_g2", "n_g3", "n_g4", "n_g5", "num_threads"]


def test_options_defaults_and_field_order():
    opts = zv.AcsfOptions()
    assert public_members(zv.AcsfOptions) == FIELDS
    assert (opts.species, opts.r_cut, opts.g2_params, opts.g3_params, opts.g4_params, opts.g5_params) == (
        [], 6.0, [], [], [], [])
    assert (opts.n_g2, opts.n_g3, opts.n_g4, opts.n_g5, opts.num_threads) == (0, 0, 0, 0, 0)
    assert isinstance(opts.r_cut, float)


def test_calculator_member_order():
    assert public_members(zv.AcsfCalculator) == ["feature_count", "species", "close", "closed", "compute",
                                                  "compute_gradients", "options"]


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("n_g2", 2**40, 2**40),
        ("n_g3", np.int64(3), 3),
        ("n_g4", -(2**63), -(2**63)),
        ("n_g5", True, 1),
        ("num_threads", np.int32(4), 4),
        ("num_threads", -1, -1),
        ("r_cut", 5, 5.0),
        ("r_cut", np.float32(2.5), 2.5),
        ("species", (1, 8), [1, 8]),
        ("species", np.array([1, 8]), [1, 8]),
        ("species", {8}, [8]),
        ("species", range(3), [0, 1, 2]),
        ("g2_params", [1, 2], [1.0, 2.0]),
        ("g3_params", np.array([0.5, 1.5]), [0.5, 1.5]),
        ("g4_params", (x for x in (1, 2, 3)), [1.0, 2.0, 3.0]),
    ],
)
def test_options_accepted_values(field, value, stored):
    opts = zv.AcsfOptions()
    setattr(opts, field, value)
    got = getattr(opts, field)
    assert got == stored
    assert type(got) is type(stored)
    if isinstance(stored, list):
        assert all(type(x) is type(y) for x, y in zip(got, stored))


@pytest.mark.parametrize(
    "field, value",
    [
        ("n_g2", 2.0),
        ("n_g2", np.float64(2.0)),
        ("n_g3", 2**63),
        ("n_g4", "1"),
        ("n_g5", None),
        ("num_threads", 2.0),
        ("num_threads", 2**31),
        ("num_threads", 2**40),
        ("r_cut", "5"),
        ("r_cut", None),
        ("species", "18"),
        ("species", b"18"),
        ("species", [1, 2.5]),
        ("species", {1: 2}),
        ("species", 8),
        ("g2_params", ["a"]),
        ("g5_params", "1.0"),
    ],
)
def test_options_refused_values_keep_the_old_value(field, value):
    opts = make_options([1, 8], 4.0, g2=[(1.0, 0.0)], g3=[1.0], g4=[(1.0, 1.0, 1.0)], g5=[(1.0, 1.0, 1.0)], num_threads=3)
    before = getattr(opts, field)
    with pytest.raises(TypeError):
        setattr(opts, field, value)
    assert getattr(opts, field) == before


def test_options_lists_are_copies():
    opts = zv.AcsfOptions()
    source = [1, 8]
    opts.species = source
    source.append(6)
    opts.species.append(3)
    opts.g2_params.append(1.0)
    assert opts.species == [1, 8]
    assert opts.g2_params == []


@pytest.mark.parametrize("name", ["rcut", "n_g6", "g2", "species_list"])
def test_misspelt_option_names_raise_attribute_error(name):
    opts = zv.AcsfOptions()
    with pytest.raises(AttributeError):
        setattr(opts, name, 1)


@pytest.mark.parametrize("name", ["feature_count", "species", "rcut"])
def test_calculator_attributes_cannot_be_assigned(name):
    calc = zv.AcsfCalculator(make_options([1]))
    with pytest.raises(AttributeError):
        setattr(calc, name, 3)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: zv.AcsfCalculator(options=zv.AcsfOptions()), id="keyword"),
        pytest.param(lambda: zv.AcsfCalculator(), id="no_argument"),
        pytest.param(lambda: zv.AcsfCalculator(None), id="none"),
        pytest.param(lambda: zv.AcsfCalculator(object()), id="other_object"),
        pytest.param(lambda: zv.AcsfCalculator(zv.AcsfOptions(), zv.AcsfOptions()), id="two_arguments"),
        pytest.param(lambda: zv.AcsfOptions(1), id="options_positional"),
        pytest.param(lambda: zv.AcsfOptions(specie=[1]), id="options_unknown_keyword"),
        pytest.param(lambda: zv.AcsfOptions(n_g2=2.0), id="options_keyword_of_wrong_type"),
    ],
)
def test_constructors_refuse_other_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_calculator_accepts_options_subclass():
    class MyOptions(zv.AcsfOptions):
        pass

    opts = MyOptions()
    opts.species = [1, 8]
    assert zv.AcsfCalculator(opts).species == [1, 8]


def test_calculator_keeps_its_own_copy_of_the_options():
    opts = make_options([1, 8], 6.0, g2=[(1.0, 0.0)])
    calc = zv.AcsfCalculator(opts)
    opts.species = [1]
    opts.n_g2 = 5
    opts.r_cut = 1.0
    assert calc.species == [1, 8]
    assert calc.feature_count == 4
    species = calc.species
    species.append(6)
    assert calc.species == [1, 8]
    rows = calc.compute(*make_batch([([1, 8], [[0, 0, 0], [2, 0, 0]], BIG)]))
    assert rows[0, 2] == pytest.approx(fc_of(2.0, 6.0), rel=1e-14)


@pytest.mark.parametrize(
    "species, counts, expected",
    [
        ([1, 8], (0, 0, 0, 0), 2),
        ([1, 8], (0, 0, 1, 0), 5),
        ([], (3, 2, 4, 1), 0),
        ([1], (2, 1, 3, 4), 4 + 7),
        ([1, 8, 6], (8, 4, 8, 4), 3 * 13 + 6 * 12),
        ([1, 2, 3, 4], (1, 0, 0, 1), 4 * 2 + 10),
        ([1], (2**40, 0, 0, 0), 2**40 + 1),
    ],
)
def test_feature_count_formula(species, counts, expected):
    opts = zv.AcsfOptions()
    opts.species = species
    opts.n_g2, opts.n_g3, opts.n_g4, opts.n_g5 = counts
    assert zv.AcsfCalculator(opts).feature_count == expected


@pytest.mark.parametrize(
    "species, counts",
    [
        ([1, 2], (2**62, 0, 0, 0)),
        ([1], (2**63 - 1, 1, 0, 0)),
        ([1, 2, 3], (0, 0, 2**61, 0)),
        ([1], (0, 0, 2**62, 2**62)),
    ],
)
def test_feature_count_overflow_is_refused(species, counts):
    opts = zv.AcsfOptions()
    opts.species = species
    opts.n_g2, opts.n_g3, opts.n_g4, opts.n_g5 = counts
    calc = zv.AcsfCalculator(opts)
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.feature_count
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(*make_batch([]))


def options_with_counts(species, counts):
    opts = zv.AcsfOptions()
    opts.species = species
    opts.n_g2, opts.n_g3, opts.n_g4, opts.n_g5 = counts
    return opts


@pytest.mark.parametrize(
    "species, counts",
    [
        ([1], (-5, 0, 0, 0)),  # one radial block of 1 - 5 columns
        ([1, 8], (0, -5, 0, 0)),  # 2 * (1 - 5)
        ([1, 8], (0, 0, -3, 0)),  # 2 - 3 * 3
        ([1, 8, 6], (0, 0, 0, -1)),  # 3 - 6
        ([1], (2, 1, -3, -4)),  # 4 - 7
    ],
)
def test_negative_width_is_refused_with_the_parameter_message(species, counts):
    # Built without a check; the width is refused where the result would be
    # allocated, so before the closed test and the batch checks.
    calc = zv.AcsfCalculator(options_with_counts(species, counts))
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.feature_count
    calc.close()
    for batch in ([], [([1], [[0, 0, 0]], BIG)]):
        with pytest.raises(ValueError) as info:
            calc.compute(*make_batch(batch))
        assert type(info.value) is ValueError and str(info.value) == "invalid ACSF parameters"


def test_close_and_closed():
    calc = zv.AcsfCalculator(make_options([1, 8]))
    assert calc.closed() is False
    calc.close()
    calc.close()
    assert calc.closed() is True
    assert calc.feature_count == 2 and calc.species == [1, 8]
    for batch in ([], [([1], [[0, 0, 0]], BIG)]):
        with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
            calc.compute(*make_batch(batch))


# ---------------------------------------------------------------------------
# Checks of compute, in their order
# ---------------------------------------------------------------------------

ONE_ATOM = [([1], [[0.0, 0.0, 0.0]], 5.0 * np.eye(3))]


def with_fields(**fields):
    opts = make_options([1, 8], 5.0, g2=[(1.0, 0.5)], g3=[1.0], g4=[(1.0, 1.0, 1.0)], g5=[(1.0, 2.0, -1.0)])
    for k, v in fields.items():
        setattr(opts, k, v)
    return opts


WRAPPING_N = 0x5555555555555556  # 3 * WRAPPING_N wraps around to 2

PARAMETER_CASES = [
    # (fields, batch, message)
    (dict(r_cut=0.0), ONE_ATOM, "invalid ACSF parameters"),
    (dict(r_cut=-1.0), ONE_ATOM, "invalid ACSF parameters"),
    (dict(r_cut=float("nan")), ONE_ATOM, "invalid ACSF parameters"),
    (dict(r_cut=float("inf")), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g2=-1, g2_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g3=-1, g3_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g4=-1, g4_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g5=-1, g5_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(g2_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g2=2), ONE_ATOM, "invalid ACSF parameters"),
    (dict(g2_params=[1.0, 0.5, 1.0]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(g3_params=[]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(g4_params=[1.0, 1.0]), ONE_ATOM, "invalid ACSF parameters"),
    (dict(n_g5=2), ONE_ATOM, "invalid ACSF parameters"),
    (dict(num_threads=-1), ONE_ATOM, "invalid ACSF parameters"),
    (dict(species=[], n_g4=WRAPPING_N, g4_params=[1.0, 1.0]), [], "invalid ACSF parameters"),
    (dict(species=[], n_g5=WRAPPING_N, g5_params=[1.0, 1.0]), [], "invalid ACSF parameters"),
    (dict(g2_params=[float("nan"), 0.0]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g2_params=[1.0, float("inf")]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g2_params=[0.0, 0.0]), ONE_ATOM, "ACSF G2 eta parameters must be positive"),
    (dict(g2_params=[-1.0, 0.0]), ONE_ATOM, "ACSF G2 eta parameters must be positive"),
    (dict(g4_params=[1.0, float("nan"), 1.0]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g4_params=[1.0, 1.0, float("-inf")]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g4_params=[0.0, 1.0, 1.0]), ONE_ATOM, "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g4_params=[1.0, -2.0, 1.0]), ONE_ATOM, "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g3_params=[float("nan")]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g5_params=[1.0, 1.0, float("inf")]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g5_params=[0.0, 1.0, 1.0]), ONE_ATOM, "ACSF G5 eta and zeta parameters must be positive"),
    (dict(g5_params=[1.0, 0.0, 1.0]), ONE_ATOM, "ACSF G5 eta and zeta parameters must be positive"),
    # Order: first failure wins.
    (dict(n_g2=2, g2_params=[float("nan")] * 3), ONE_ATOM, "invalid ACSF parameters"),
    (dict(g2_params=[0.0, float("nan")]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g2_params=[0.0, 0.0], g4_params=[float("nan")] * 3), ONE_ATOM, "ACSF G2 eta parameters must be positive"),
    (dict(g4_params=[0.0, float("nan"), 1.0]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g4_params=[0.0, 1.0, 1.0], g3_params=[float("nan")]), ONE_ATOM, "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g3_params=[float("inf")], g5_params=[0.0, 1.0, 1.0]), ONE_ATOM, "ACSF parameters must be finite"),
    (dict(g5_params=[0.0, float("nan"), 1.0]), ONE_ATOM, "ACSF parameters must be finite"),
    # Lambda, Rs and kappa need only be finite.
    (dict(g2_params=[1.0, -3.0], g3_params=[-2.0], g4_params=[1.0, 1.0, -7.0], g5_params=[1.0, 1.0, 0.0]), ONE_ATOM, None),
]


@pytest.mark.parametrize("fields, batch, message", PARAMETER_CASES)
def test_parameter_checks(fields, batch, message):
    calc = zv.AcsfCalculator(with_fields(**fields))
    if message is None:
        n_atoms = sum(len(s[0]) for s in batch)
        assert calc.compute(*make_batch(batch)).shape == (n_atoms, calc.feature_count)
        return
    with pytest.raises(ValueError, match="^" + message + "$"):
        calc.compute(*make_batch(batch))


ORDER_CASES = [
    # (description, options, batch, pbc, closed, exception, message)
    ("shapes before the closed test", make_options([1]), ONE_ATOM, [[1, 1]], True, ValueError,
     "invalid StructureBatch array shapes"),
    ("negative width fails the allocation before the closed test",
     with_fields(n_g2=-20, g2_params=[]), ONE_ATOM, None, True, ValueError, "invalid ACSF parameters"),
    ("a negative count whose width is not negative after the closed test",
     options_with_counts([1], (-1, 0, 0, 0)), ONE_ATOM, None, True, RuntimeError, "ACSF calculator is closed"),
    ("a negative count whose width is not negative after the batch contents",
     options_with_counts([1], (-1, 0, 0, 0)), ONE_ATOM, [[1, 0, 1]], False, ValueError,
     "only fully periodic structures are supported"),
    ("a negative count whose width is not negative at the parameter checks",
     options_with_counts([1], (-1, 0, 0, 0)), ONE_ATOM, None, False, ValueError, "invalid ACSF parameters"),
    ("closed before the batch contents", make_options([1]), ONE_ATOM, [[1, 0, 1]], True, RuntimeError,
     "ACSF calculator is closed"),
    ("batch contents before species", make_options([8]), ONE_ATOM, [[1, 0, 1]], False, ValueError,
     "only fully periodic structures are supported"),
    ("batch contents before parameters", with_fields(r_cut=-1.0), ONE_ATOM, [[1, 1, 2]], False, ValueError,
     "only fully periodic structures are supported"),
    ("species before parameters", with_fields(species=[8], r_cut=-1.0), ONE_ATOM, None, False, ValueError,
     "batch contains an atomic number outside calculator species"),
    ("duplicate species even for an empty batch", make_options([8, 8]), [], None, False, ValueError,
     "species must not contain duplicates"),
    ("empty species with an atom", make_options([]), ONE_ATOM, None, False, ValueError,
     "batch contains an atomic number outside calculator species"),
    ("a count without parameters, after the batch checks", with_fields(n_g2=1, g2_params=[]),
     [([1], [[0.0, 0.0, 0.0]], np.zeros((3, 3)))], None, False, ValueError, "cell matrix is singular"),
]


@pytest.mark.parametrize(
    "options, batch, pbc, closed, exception, message",
    [c[1:] for c in ORDER_CASES],
    ids=[c[0].replace(" ", "_") for c in ORDER_CASES],
)
def test_order_of_checks(options, batch, pbc, closed, exception, message):
    calc = zv.AcsfCalculator(options)
    if closed:
        calc.close()
    arrays = list(make_batch(batch))
    if pbc is not None:
        arrays[3] = np.asarray(pbc, dtype=np.int32)
    with pytest.raises(exception) as info:
        calc.compute(*arrays)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


def test_atomic_number_zero_is_refused_by_the_species_check():
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        compute(make_options([1]), [([0], [[0, 0, 0]], BIG)])


def test_empty_batch_with_empty_species():
    rows = compute(make_options([]), [])
    assert rows.shape == (0, 0) and rows.dtype == np.float64


@pytest.mark.parametrize("threads", [0, 1, 3])
def test_num_threads_zero_and_positive_run(threads, crystal, crystal_rows):
    rows = compute(make_options([8, 1], 5.0, num_threads=threads, **FULL), [crystal])
    assert np.array_equal(rows, crystal_rows)


# ---------------------------------------------------------------------------
# The compute frame, seen through ACSF
# ---------------------------------------------------------------------------


@pytest.fixture
def pair_structure():
    return ([1, 8], [[0.0, 0.0, 0.0], [1.1, 0.3, -0.4]], 7.0 * np.eye(3) + 0.5)


def test_result_is_new_c_ordered_float64(pair_structure):
    calc = zv.AcsfCalculator(make_options([1, 8], 5.0, **FULL))
    a = calc.compute(*make_batch([pair_structure]))
    b = calc.compute(*make_batch([pair_structure]))
    assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable and a.flags.owndata
    assert a.shape == (2, calc.feature_count)
    assert not np.shares_memory(a, b) and np.array_equal(a, b)


def test_python_lists_and_converted_arrays(pair_structure):
    calc = zv.AcsfCalculator(make_options([1, 8], 5.0, **FULL))
    numbers, positions, cells, pbc, offsets = make_batch([pair_structure])
    expected = calc.compute(numbers, positions, cells, pbc, offsets)
    as_lists = calc.compute(numbers.tolist(), positions.tolist(), cells.tolist(), pbc.tolist(), offsets.tolist())
    fortran = calc.compute(numbers, np.asfortranarray(positions), np.asfortranarray(cells), pbc, offsets)
    strided = np.zeros((2, 6))
    strided[:, ::2] = positions
    from_strided = calc.compute(numbers, strided[:, ::2], cells, pbc, offsets)
    truncated = calc.compute(numbers.astype(np.float64) + 0.7, positions, cells, pbc.astype(np.int64), offsets.astype(np.int32))
    by_keyword = calc.compute(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets, control=None)
    for rows in (as_lists, fortran, from_strided, truncated, by_keyword):
        assert np.array_equal(rows, expected)


@pytest.mark.parametrize("bad", [5, "control", object(), zv.AcsfOptions()])
def test_control_of_another_type_is_refused(pair_structure, bad):
    calc = zv.AcsfCalculator(make_options([1, 8]))
    with pytest.raises(TypeError):
        calc.compute(*make_batch([pair_structure]), bad)


def test_control_none_and_omitted_behave_the_same(pair_structure):
    calc = zv.AcsfCalculator(make_options([1, 8], 5.0, **FULL))
    arrays = make_batch([pair_structure, pair_structure])
    assert np.array_equal(calc.compute(*arrays), calc.compute(*arrays, None))
    assert np.array_equal(calc.compute(*arrays), calc.compute(*arrays, control=None))


@pytest.mark.parametrize("n_structures", [1, 3])
def test_progress_counts_every_structure(pair_structure, n_structures):
    control = zv.ComputeControl()
    control.reset(-7)
    compute(make_options([1, 8], 5.0, **FULL), [pair_structure] * n_structures, control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


def test_zero_structures():
    control = zv.ComputeControl()
    control.reset(9)
    rows = compute(make_options([1, 8], 5.0, **FULL), [], control)
    assert rows.shape == (0, zv.AcsfCalculator(make_options([1, 8], 5.0, **FULL)).feature_count)
    assert (control.completed(), control.total()) == (0, 0)


def test_zero_structures_that_still_carry_atoms_give_zero_rows():
    calc = zv.AcsfCalculator(make_options([1, 8], 5.0, **FULL))
    numbers = np.array([1, 8, 8], dtype=np.int32)
    positions = np.arange(9, dtype=float).reshape(3, 3)
    for _ in range(3):  # fresh allocations are not all zero by chance
        rows = calc.compute(numbers, positions, np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.zeros(1, np.int64))
        assert rows.shape == (3, calc.feature_count)
        assert np.array_equal(rows, np.zeros_like(rows))


@pytest.mark.parametrize("n_structures", [1, 2])
def test_pre_cancelled_control_is_cleared_and_the_call_runs(pair_structure, n_structures):
    opts = make_options([1, 8], 5.0, **FULL)
    expected = compute(opts, [pair_structure] * n_structures)
    control = zv.ComputeControl()
    control.cancel()
    rows = compute(opts, [pair_structure] * n_structures, control)
    assert np.array_equal(rows, expected)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


@pytest.fixture(scope="module")
def slow_batch():
    rng = np.random.default_rng(99)
    structure = random_structure(rng, 24, [8, 1], [5.0, 5.0, 5.0])
    return make_batch([structure] * 1000)


def test_cancel_from_another_thread(slow_batch):
    calc = zv.AcsfCalculator(make_options([8, 1], 5.0, num_threads=1, **FULL))
    control = zv.ComputeControl()
    out = cancel_after_first_structure(lambda: calc.compute(*slow_batch, control), control)
    assert "result" not in out
    error = out["error"]
    assert isinstance(error, zv.CancelledError) and not isinstance(error, RuntimeError)
    assert str(error) == "descriptor computation cancelled"
    assert control.cancelled() and 1 <= control.completed() < control.total() == 1000
    # The calculator stays usable.
    assert calc.compute(*make_batch([([8], [[0, 0, 0]], 5.0 * np.eye(3))])).shape[0] == 1


def test_close_while_computing_lets_the_running_call_finish(slow_batch):
    calc = zv.AcsfCalculator(make_options([8, 1], 5.0, num_threads=2, g2=G2))
    control = zv.ComputeControl()
    out = close_once_started(calc, lambda: calc.compute(*slow_batch, control), control, 1000)
    assert out["result"].shape == (len(slow_batch[0]), calc.feature_count)
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(*slow_batch)


def test_two_threads_on_one_calculator(thread_structures):
    calc = zv.AcsfCalculator(make_options([8, 1, 6], 5.0, num_threads=2, **FULL))
    arrays = make_batch(thread_structures)
    expected = calc.compute(*arrays)
    runs = [run_in_thread(lambda: calc.compute(*arrays)) for _ in range(2)]
    for thread, out in runs:
        thread.join()
        assert np.array_equal(out["result"], expected)


# A cell this small at r_cut 6 needs more periodic images than the neighbour
# search can hold; it fails with an allocation error.
TINY_CELL = ([1], [[0.0, 0.0, 0.0]], 0.005 * np.eye(3))


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_error_inside_a_worker_reaches_python(pair_structure, threads):
    calc = zv.AcsfCalculator(make_options([1, 8], 6.0, num_threads=threads, **FULL))
    control = zv.ComputeControl()
    # Several structures: each structure's neighbour search runs inside the
    # region over structures, so the error is raised on a worker thread.
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([pair_structure, TINY_CELL, pair_structure]), control)
    assert control.completed() < 3
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([TINY_CELL]))
    # Nothing is left behind: the calculator computes again.
    assert np.array_equal(calc.compute(*make_batch([pair_structure] * 2))[:2], calc.compute(*make_batch([pair_structure])))
