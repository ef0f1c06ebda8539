"""PolySoapOptions and PolySoapCalculator: Python surface, option checks and
their messages, feature counts and compression plans derived by hand,
row structure (zeros, unit norm), invariances and reproducibility."""

import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as d
from helpers import batch

SQRT2 = np.sqrt(2.0)

# ---------------------------------------------------------------- helpers

PER_SPECIES = (
    "atom_sigma_r",
    "atom_sigma_r_scaling",
    "atom_sigma_t",
    "atom_sigma_t_scaling",
    "amplitude_scaling",
    "central_weight",
)


def make_options(species=(1, 8), alpha_max=(3, 3), l_max=3, rcut=3.0, **fields):
    o = d.PolySoapOptions()
    o.species = list(species)
    o.alpha_max = list(alpha_max)
    S = len(species)
    o.atom_sigma_r = [0.5] * S
    o.atom_sigma_r_scaling = [0.05] * S
    o.atom_sigma_t = [0.6] * S
    o.atom_sigma_t_scaling = [0.1] * S
    o.amplitude_scaling = [1.0] * S
    o.central_weight = [1.0] * S
    o.l_max = l_max
    o.rcut_hard = rcut
    o.rcut_soft = rcut
    for name, value in fields.items():
        setattr(o, name, value)
    return o


# Five atoms of two species in a skewed cell, every distance distinct.
FIVE = (
    np.array([8, 1, 1, 8, 1], np.int32),
    np.array([[0.2, 0.1, 0.4], [1.1, 0.9, 0.3], [2.3, 2.2, 1.5], [0.8, 2.6, 2.9], [2.9, 0.5, 2.2]]),
    np.array([[3.4, 0.0, 0.3], [0.5, 3.2, 0.0], [0.2, -0.3, 3.6]]),
)
# Three atoms in a triclinic cell.
TRI = (
    np.array([1, 8, 1], np.int32),
    np.array([[0.31, 0.52, 0.17], [1.43, 1.12, 0.94], [2.65, 0.37, 1.88]]),
    np.array([[3.6, 0.2, 0.1], [0.3, 3.9, 0.0], [-0.2, 0.4, 4.1]]),
)


def compute(o, *structures, control=None):
    return d.PolySoapCalculator(o).compute(*batch(*structures), control=control)


def rotation(seed):
    q = np.random.default_rng(seed).normal(size=4)
    a, b, c, e = q / np.linalg.norm(q)
    return np.array(
        [
            [a * a + b * b - c * c - e * e, 2 * (b * c - a * e), 2 * (b * e + a * c)],
            [2 * (b * c + a * e), a * a - b * b + c * c - e * e, 2 * (c * e - a * b)],
            [2 * (b * e - a * c), 2 * (c * e + a * b), a * a - b * b - c * c + e * e],
        ]
    )


# ---------------------------------------------------------------- surface


def test_options_defaults_and_member_order():
    o = d.PolySoapOptions()
    expected = {
        "species": [],
        "alpha_max": [],
        "central_species": [],
        "atom_sigma_r": [],
        "atom_sigma_r_scaling": [],
        "atom_sigma_t": [],
        "atom_sigma_t_scaling": [],
        "amplitude_scaling": [],
        "central_weight": [],
        "l_max": 6,
        "rcut_hard": 5.0,
        "rcut_soft": 5.0,
        "nf": 1.0,
        "radial_enhancement": 0,
        "basis": 0,
        "compression": "",
        "num_threads": 0,
    }
    for name, value in expected.items():
        got = getattr(o, name)
        assert got == value and type(got) is type(value), name
    members = [k for k in d.PolySoapOptions.__dict__ if not k.startswith("__")]
    assert members == ["_pybind11_conduit_v1_"] + list(expected)
    calc_members = [k for k in d.PolySoapCalculator.__dict__ if not k.startswith("__")]
    assert calc_members == ["_pybind11_conduit_v1_", "feature_count", "species", "close", "closed", "compute",
                            "options"]


def test_fields_convert_and_copy():
    o = d.PolySoapOptions()
    o.alpha_max = (2, 3)
    o.atom_sigma_r = np.array([1, 2])
    o.compression = b"TRIVIAL"
    assert o.alpha_max == [2, 3] and o.atom_sigma_r == [1.0, 2.0] and o.compression == "TRIVIAL"
    o.species.append(3)
    assert o.species == []
    with pytest.raises(TypeError):
        o.l_max = 2.0
    with pytest.raises(TypeError):
        o.compression = 3
    with pytest.raises(TypeError):
        o.alpha_max = [1, 2.5]
    assert o.alpha_max == [2, 3]
    with pytest.raises(AttributeError):
        o.rcut = 1.0
    calc = d.PolySoapCalculator(make_options())
    with pytest.raises(AttributeError):
        calc.feature_count = 3
    with pytest.raises(TypeError):
        d.PolySoapCalculator(options=make_options())
    with pytest.raises(TypeError):
        d.PolySoapCalculator(d.SoapOptions())


def test_calculator_copies_options():
    o = make_options()
    calc = d.PolySoapCalculator(o)
    before = calc.compute(*batch(FIVE))
    o.l_max = 1
    o.species = [1, 8, 6]
    assert calc.species == [1, 8]
    assert calc.feature_count == 6 * 7 // 2 * 4
    assert np.array_equal(calc.compute(*batch(FIVE)), before)


def test_close_refuses_before_any_check():
    calc = d.PolySoapCalculator(make_options(species=[]))
    calc.close()
    calc.close()
    assert calc.closed() is True
    with pytest.raises(RuntimeError, match="^PolySOAP calculator is closed$"):
        calc.compute(*batch(FIVE))


# ---------------------------------------------------------------- option checks

BAD_OPTIONS = [
    ({"species": []}, "PolySOAP species and alpha_max must have the same non-zero length"),
    ({"alpha_max": [3]}, "PolySOAP species and alpha_max must have the same non-zero length"),
    ({"l_max": -1}, "invalid PolySOAP parameters"),
    ({"l_max": 21}, "invalid PolySOAP parameters"),
    ({"rcut_hard": 0.0}, "invalid PolySOAP parameters"),
    ({"rcut_hard": float("inf"), "rcut_soft": 1.0}, "invalid PolySOAP parameters"),
    ({"rcut_soft": 3.5}, "invalid PolySOAP parameters"),
    ({"rcut_soft": -1.0}, "invalid PolySOAP parameters"),
    ({"rcut_soft": float("nan")}, "invalid PolySOAP parameters"),
    ({"nf": 0.0}, "invalid PolySOAP parameters"),
    ({"nf": float("inf")}, "invalid PolySOAP parameters"),
    ({"basis": 2}, "invalid PolySOAP parameters"),
    ({"radial_enhancement": 3}, "invalid PolySOAP parameters"),
    ({"radial_enhancement": -1}, "invalid PolySOAP parameters"),
    ({"alpha_max": [3, 0]}, "PolySOAP alpha_max exceeds the upstream stable range"),
    ({"alpha_max": [11, 3]}, "PolySOAP alpha_max exceeds the upstream stable range"),
    ({"alpha_max": [12, 3], "basis": 1}, "PolySOAP alpha_max exceeds the upstream stable range"),
    ({"atom_sigma_r": [0.5]}, "PolySOAP atom_sigma_r must have one value per species"),
    ({"atom_sigma_r": [0.5, float("nan")]}, "PolySOAP atom_sigma_r must be finite"),
    ({"atom_sigma_r_scaling": [0.1, 0.1, 0.1]}, "PolySOAP atom_sigma_r_scaling must have one value per species"),
    ({"atom_sigma_r_scaling": [float("inf"), 0.1]}, "PolySOAP atom_sigma_r_scaling must be finite"),
    ({"atom_sigma_t": [0.5]}, "PolySOAP atom_sigma_t must have one value per species"),
    ({"atom_sigma_t": [0.5, -float("inf")]}, "PolySOAP atom_sigma_t must be finite"),
    ({"atom_sigma_t_scaling": []}, "PolySOAP atom_sigma_t_scaling must have one value per species"),
    ({"atom_sigma_t_scaling": [0.0, float("nan")]}, "PolySOAP atom_sigma_t_scaling must be finite"),
    ({"amplitude_scaling": [1.0]}, "PolySOAP amplitude_scaling must have one value per species"),
    ({"amplitude_scaling": [1.0, float("nan")]}, "PolySOAP amplitude_scaling must be finite"),
    ({"central_weight": [1.0]}, "PolySOAP central_weight must have one value per species"),
    ({"central_weight": [1.0, float("inf")]}, "PolySOAP central_weight must be finite"),
    ({"atom_sigma_r": [0.0, 0.5]}, "PolySOAP species parameters must remain positive and finite"),
    ({"atom_sigma_t": [0.5, -0.1]}, "PolySOAP species parameters must remain positive and finite"),
    ({"atom_sigma_r_scaling": [-0.2, 0.0]}, "PolySOAP species parameters must remain positive and finite"),
    ({"atom_sigma_t_scaling": [0.0, -0.3]}, "PolySOAP species parameters must remain positive and finite"),
    ({"atom_sigma_r_scaling": [1e308, 0.0]}, "PolySOAP species parameters must remain positive and finite"),
    ({"amplitude_scaling": [-0.5, 1.0]}, "PolySOAP species parameters must remain positive and finite"),
    ({"compression": "3_0"}, "PolySOAP compression must be empty, trivial, or 0_0 through 2_2"),
    ({"compression": " trivial"}, "PolySOAP compression must be empty, trivial, or 0_0 through 2_2"),
    ({"compression": "1-1"}, "PolySOAP compression must be empty, trivial, or 0_0 through 2_2"),
    ({"compression": b"\xc9"}, "PolySOAP compression must be empty, trivial, or 0_0 through 2_2"),
    ({"compression": "2_2", "alpha_max": [4, 5]}, "PolySOAP 0_0 through 2_2 compression requires equal alpha_max"),
    ({"central_species": [6]}, "PolySOAP central_species must be contained in species"),
    ({"species": [1, 1]}, "species must not contain duplicates"),
    ({"species": [1, 6]}, "batch contains an atomic number outside calculator species"),
    # The first failing check wins.
    ({"l_max": -1, "atom_sigma_r": []}, "invalid PolySOAP parameters"),
    ({"compression": "x", "central_species": [6]}, "PolySOAP compression must be empty, trivial, or 0_0 through 2_2"),
]


@pytest.mark.parametrize("fields, message", BAD_OPTIONS)
def test_option_checks(fields, message):
    o = make_options(**fields)
    calc = d.PolySoapCalculator(o)
    with pytest.raises(ValueError) as info:
        calc.compute(*batch(FIVE))
    assert str(info.value) == message
    # The calculator stays usable.
    assert calc.closed() is False


def test_default_options_with_one_species_refused():
    o = d.PolySoapOptions()
    o.species = [1]
    with pytest.raises(ValueError, match="^PolySOAP species and alpha_max must have the same non-zero length$"):
        d.PolySoapCalculator(o).compute(*batch(((np.array([1], np.int32)), np.zeros((1, 3)), np.eye(3) * 4)))


def test_non_positive_atomic_number_refused():
    numbers, positions, cells, pbc, offsets = batch(FIVE)
    numbers[2] = 0
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        d.PolySoapCalculator(make_options()).compute(numbers, positions, cells, pbc, offsets)


@pytest.mark.parametrize("basis, accepted", [(0, False), (1, True)])
def test_alpha_max_eleven_only_with_central_function(basis, accepted):
    o = make_options(species=[8], alpha_max=[11], basis=basis, l_max=1, **{k: [0.5] for k in PER_SPECIES})
    calc = d.PolySoapCalculator(o)
    structure = (np.array([8, 8], np.int32), np.array([[0, 0, 0], [1.2, 0.3, 0.1]]), np.eye(3) * 5)
    if accepted:
        assert calc.compute(*batch(structure)).shape == (2, 66 * 2)
    else:
        with pytest.raises(ValueError, match="^PolySOAP alpha_max exceeds the upstream stable range$"):
            calc.compute(*batch(structure))


def test_out_of_range_options_allocate_nothing_large():
    # A count built from out-of-range options never sizes the result: the
    # option error comes out, not a memory error.
    o = make_options(alpha_max=[2**31 - 1, 2**31 - 1])
    with pytest.raises(ValueError, match="^PolySOAP alpha_max exceeds the upstream stable range$"):
        compute(o, FIVE)


# ---------------------------------------------------------------- batch checks


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda a: a[4].__setitem__(2, 9), "offsets do not describe the flattened arrays"),
        (lambda a: a[4].__setitem__(slice(None), [0, 6, 5]), "offsets must be monotonic"),
        (lambda a: a[4].__setitem__(0, 1), "offsets do not describe the flattened arrays"),
        (lambda a: a[1].__setitem__((2, 1), np.nan), "positions must be finite"),
        (lambda a: a[1].__setitem__((0, 0), np.inf), "positions must be finite"),
        (lambda a: a[2].__setitem__(1, np.zeros((3, 3))), "cell matrix is singular"),
    ],
)
def test_bad_batch_contents_refused(edit, message):
    arrays = list(batch(FIVE, TRI))
    edit(arrays)
    with pytest.raises(ValueError) as info:
        d.PolySoapCalculator(make_options()).compute(*arrays)
    assert str(info.value) == message


def test_bad_shapes_refused():
    numbers, positions, cells, pbc, offsets = batch(FIVE)
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        d.PolySoapCalculator(make_options()).compute(numbers, positions[:, :2], cells, pbc, offsets)


# ---------------------------------------------------------------- feature counts


def trivial_pairs(alpha):
    starts = set(np.concatenate([[0], np.cumsum(alpha)[:-1]]).tolist())
    N = sum(alpha)
    return sum(1 for i in range(N) for j in range(i, N) if i in starts or j in starts)


# (alpha_max, l_max, compression, count derived by hand)
COUNTS = [
    ([2], 0, "", 3),
    ([2], 0, "trivial", 2),
    ([2], 0, "0_0", 1),
    ([3, 2], 2, "", 15 * 3),
    ([3, 2], 2, "NONE", 15 * 3),
    ([3, 2], 2, "Off", 15 * 3),
    # pairs (0, 0..4) and (3, 3..4), plus (1, 3), (2, 3): 5 + 2 + 2
    ([3, 2], 2, "trivial", 9 * 3),
    ([3, 2], 2, "TriVial", 9 * 3),
    ([1, 1, 1], 1, "trivial", 6 * 2),
    ([3, 3], 2, "0_0", 3),
    ([3, 3], 2, "0_1", 2 * 3),
    ([3, 3], 2, "0_2", 3 * 3),
    ([3, 3], 2, "1_0", 3 * 3),
    ([3, 3], 2, "1_1", 6 * 3),
    ([3, 3], 2, "1_2", 12 * 3),
    ([3, 3], 2, "2_0", 6 * 3),
    ([3, 3], 2, "2_1", 18 * 3),
    ([3, 3], 2, "2_2", 21 * 3),
    ([2, 2, 2], 3, "2_1", 3 * 4 * 4),
    ([2, 2, 2], 3, "1_2", 2 * 9 * 4),
    ([], 3, "", 0),
    ([], 3, "trivial", 0),
]


@pytest.mark.parametrize("alpha, l_max, text, count", COUNTS)
def test_feature_counts(alpha, l_max, text, count):
    o = d.PolySoapOptions()
    o.alpha_max = alpha
    o.l_max = l_max
    o.compression = text
    assert d.PolySoapCalculator(o).feature_count == count
    if alpha and text.lower() == "trivial":
        assert count == trivial_pairs(alpha) * (l_max + 1)


def test_feature_count_of_huge_options_raises_nothing():
    o = d.PolySoapOptions()
    o.alpha_max = [2**31 - 1] * 4
    o.l_max = 2**31 - 1
    assert d.PolySoapCalculator(o).feature_count == 2**63 - 1
    o.compression = "trivial"
    assert d.PolySoapCalculator(o).feature_count > 0


# ---------------------------------------------------------------- compression

# A channel p of species p // n and radial index p % n; the raw spectrum as a
# symmetric matrix P[x, y, l] (the stored off-diagonal values carry sqrt 2).


def raw_matrix(raw, N, L):
    P = np.zeros((N, N, L))
    k = 0
    for i in range(N):
        for j in range(i, N):
            w = 1.0 if i == j else SQRT2
            P[i, j] = P[j, i] = raw[k * L : (k + 1) * L] / w
            k += 1
    return P


def reduced_reference(raw, S, n, L, a, b):
    # Sum the power spectrum over groups of channels: the first channel keeps
    # its radial index when a >= 1 and its species when b >= 1, the second
    # when a == 2 and b == 2; both groups equal makes the result symmetric,
    # off-diagonal group pairs then carry sqrt 2 as in the raw spectrum.
    N = S * n
    P = raw_matrix(raw, N, L)

    def label(p, keep_radial, keep_species):
        return (p // n if keep_species else 0) * (n if keep_radial else 1) + (p % n if keep_radial else 0)

    first = [label(p, a >= 1, b >= 1) for p in range(N)]
    second = [label(p, a == 2, b == 2) for p in range(N)]
    nP, nQ = max(first) + 1, max(second) + 1
    T = np.zeros((nP, nQ, L))
    for x in range(N):
        for y in range(N):
            T[first[x], second[y]] += P[x, y]
    if a != 1 and b != 1:
        out = []
        for lo in range(nP):
            for hi in range(lo, nP):
                out.append(T[lo, hi] * (1.0 if lo == hi else SQRT2))
        return np.concatenate(out)
    return T.reshape(-1)


def trivial_reference(raw, alpha, L):
    starts = set(np.concatenate([[0], np.cumsum(alpha)[:-1]]).tolist())
    N = sum(alpha)
    out, k = [], 0
    for i in range(N):
        for j in range(i, N):
            if i in starts or j in starts:
                out.append(raw[k * L : (k + 1) * L])
            k += 1
    return np.concatenate(out)


def unit(rows):
    norms = np.linalg.norm(rows, axis=1, keepdims=True)
    return rows / np.where(norms < 1e-300, 1.0, norms)


@pytest.mark.parametrize("text", ["0_0", "0_1", "0_2", "1_0", "1_1", "1_2", "2_0", "2_1", "2_2", "2_1"])
def test_reduced_compressions_sum_the_identity_spectrum(text):
    S, n, l_max = 2, 3, 2
    L = l_max + 1
    plain = compute(make_options(alpha_max=[n, n], l_max=l_max), FIVE, TRI)
    got = compute(make_options(alpha_max=[n, n], l_max=l_max, compression=text.upper()), FIVE, TRI)
    a, b = int(text[0]), int(text[2])
    expected = unit(np.array([reduced_reference(r, S, n, L, a, b) for r in plain]))
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-14)


def test_trivial_compression_keeps_pairs_with_a_block_start():
    alpha, l_max = [3, 2], 2
    plain = compute(make_options(alpha_max=alpha, l_max=l_max), FIVE)
    got = compute(make_options(alpha_max=alpha, l_max=l_max, compression="Trivial"), FIVE)
    expected = unit(np.array([trivial_reference(r, alpha, l_max + 1) for r in plain]))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-14)


def test_small_plans_by_hand():
    # One species, two channels, l_max 0: raw = (r00, sqrt2 p01, r11).
    kw = dict(species=[8], alpha_max=[2], l_max=0, **{k: [v] for k, v in
              zip(PER_SPECIES, [0.5, 0.05, 0.6, 0.1, 1.0, 1.0])})
    structure = (np.array([8, 8], np.int32), np.array([[0, 0, 0], [1.1, 0.4, 0.7]]), np.eye(3) * 6)
    raw = compute(make_options(**kw), structure)
    zero = compute(make_options(compression="0_0", **kw), structure)
    one = compute(make_options(compression="1_0", **kw), structure)
    w = 0.7071067811865475
    np.testing.assert_allclose(zero, unit((raw[:, 0] + SQRT2 * raw[:, 1] + raw[:, 2])[:, None]), atol=1e-15)
    expected = np.stack([raw[:, 0] + w * raw[:, 1], w * raw[:, 1] + raw[:, 2]], axis=1)
    np.testing.assert_allclose(one, unit(expected), atol=1e-15)
    triv = compute(make_options(compression="TRIVIAL", **kw), structure)
    np.testing.assert_allclose(triv, unit(raw[:, :2]), atol=1e-15)


@pytest.mark.parametrize("text", ["none", "NONE", "off", "OfF", ""])
def test_none_and_off_mean_no_compression(text):
    plain = compute(make_options(), FIVE)
    assert np.array_equal(compute(make_options(compression=text), FIVE), plain)


# ---------------------------------------------------------------- rows


def test_rows_of_non_central_species_are_zero_and_others_unit():
    o = make_options(central_species=[8])
    out = compute(o, FIVE, TRI)
    numbers = batch(FIVE, TRI)[0]
    assert np.all(out[numbers == 1] == 0.0)
    np.testing.assert_allclose(np.linalg.norm(out[numbers == 8], axis=1), 1.0, rtol=1e-15)
    full = compute(make_options(), FIVE, TRI)
    assert np.array_equal(full[numbers == 8], out[numbers == 8])
    np.testing.assert_allclose(np.linalg.norm(full, axis=1), 1.0, rtol=1e-15)


def test_empty_batch_and_progress():
    control = d.ComputeControl()
    o = make_options()
    calc = d.PolySoapCalculator(o)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4)
    out = calc.compute(*batch(empty, empty, empty), control=control)
    assert out.shape == (0, calc.feature_count)
    assert control.total() == control.completed() == 3
    out = calc.compute(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                       np.zeros(1, np.int64), control=control)
    assert out.shape == (0, calc.feature_count) and control.total() == control.completed() == 0
    control.cancel()
    out = calc.compute(*batch(FIVE, empty, TRI), control=control)
    assert not control.cancelled() and control.total() == control.completed() == 3
    assert out.shape == (8, calc.feature_count)
    single = calc.compute(*batch(FIVE), control=control)
    assert control.total() == control.completed() == 1
    assert np.array_equal(single, out[:5])


def test_pbc_flags_are_not_read():
    numbers, positions, cells, pbc, offsets = batch(FIVE, TRI)
    calc = d.PolySoapCalculator(make_options())
    pbc[:] = 0
    assert np.array_equal(calc.compute(numbers, positions, cells, pbc, offsets), calc.compute(*batch(FIVE, TRI)))


def test_isolated_atom_fills_only_degree_zero():
    o = make_options(species=[8], alpha_max=[3], l_max=2, **{k: [v] for k, v in
                     zip(PER_SPECIES, [0.5, 0.05, 0.6, 0.1, 1.0, 1.0])})
    structure = (np.array([8], np.int32), np.array([[1.0, 1.0, 1.0]]), np.eye(3) * 10.0)
    row = compute(o, structure)[0]
    L = 3
    assert np.all(row.reshape(-1, L)[:, 1:] == 0.0)
    assert np.all(row.reshape(-1, L)[:, 0] != 0.0)
    assert np.linalg.norm(row) == pytest.approx(1.0, rel=1e-15)


@pytest.mark.parametrize("basis", [0, 1])
def test_zero_central_weight_removes_the_centre(basis):
    o = make_options(species=[8], alpha_max=[3], l_max=2, basis=basis,
                     **{k: [v] for k, v in zip(PER_SPECIES, [0.5, 0.05, 0.6, 0.1, 1.0, 0.0])})
    structure = (np.array([8], np.int32), np.array([[1.0, 1.0, 1.0]]), np.eye(3) * 10.0)
    assert np.all(compute(o, structure) == 0.0)


def test_neighbours_at_or_beyond_the_cutoff_contribute_nothing():
    kw = dict(species=[8], alpha_max=[3], l_max=2, rcut=2.0, amplitude_scaling=[0.0],
              **{k: [v] for k, v in zip(PER_SPECIES, [0.5, 0.05, 0.6, 0.1]) if k != "amplitude_scaling"},
              central_weight=[1.0])
    alone = (np.array([8], np.int32), np.array([[0.0, 0.0, 0.0]]), np.eye(3) * 10.0)
    at_cut = (np.array([8, 8], np.int32), np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]]), np.eye(3) * 10.0)
    beyond = (np.array([8, 8], np.int32), np.array([[0.0, 0.0, 0.0], [0.0, 2.5, 0.0]]), np.eye(3) * 10.0)
    ref = compute(make_options(**kw), alone)[0]
    for structure in (at_cut, beyond):
        out = compute(make_options(**kw), structure)
        assert np.array_equal(out[0], ref) and np.array_equal(out[1], ref)
    # With amplitude scaling the factor 1 + 2x^3 - 3x^2 vanishes just inside.
    kw["amplitude_scaling"] = [2.0]
    near = (np.array([8, 8], np.int32), np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 2.0 * (1 - 1e-6)]]), np.eye(3) * 10.0)
    ref = compute(make_options(**kw), alone)[0]
    assert np.array_equal(compute(make_options(**kw), near)[0], ref)


def test_species_feed_their_own_channels():
    # The same geometry with the neighbour's species swapped moves the
    # neighbour's part of the density to the other species' block.
    kw = dict(species=[1, 8], alpha_max=[2, 2], l_max=1, central_weight=[0.0, 0.0])
    cell = np.eye(3) * 8.0
    a = compute(make_options(**kw), (np.array([8, 1], np.int32), np.array([[0, 0, 0], [1.0, 0.5, 0.2]]), cell))[0]
    b = compute(make_options(**kw), (np.array([8, 8], np.int32), np.array([[0, 0, 0], [1.0, 0.5, 0.2]]), cell))[0]
    L, N = 2, 4
    raw_a = raw_matrix(a, N, L)
    raw_b = raw_matrix(b, N, L)
    assert np.all(raw_a[2:, :] == 0.0) and np.any(raw_a[:2, :2] != 0.0)
    assert np.all(raw_b[:2, :] == 0.0) and np.any(raw_b[2:, 2:] != 0.0)
    # The parameters of both species are equal: the same numbers move blocks.
    np.testing.assert_allclose(raw_a[:2, :2], raw_b[2:, 2:], rtol=1e-15)


# ---------------------------------------------------------------- invariances


INVARIANCE_OPTIONS = [
    dict(),
    dict(basis=1, alpha_max=[4, 3], compression="trivial"),
    dict(rcut_soft=2.0, nf=2.0, radial_enhancement=2, l_max=5),
]


@pytest.mark.parametrize("fields", INVARIANCE_OPTIONS)
def test_rotation_translation_and_wrapping(fields):
    o = make_options(**fields)
    numbers, positions, cell = FIVE
    ref = compute(o, FIVE)
    R = rotation(7)
    rotated = (numbers, positions @ R.T, cell @ R.T)
    np.testing.assert_allclose(compute(o, rotated), ref, rtol=0, atol=2e-13)
    shifted = (numbers, positions + np.array([0.37, -1.2, 2.9]), cell)
    np.testing.assert_allclose(compute(o, shifted), ref, rtol=0, atol=2e-13)
    wrapped = (numbers, positions + np.array([[1, 0, 0], [0, -2, 1], [0, 0, 0], [3, 1, -1], [-1, -1, -1]]) @ cell, cell)
    np.testing.assert_allclose(compute(o, wrapped), ref, rtol=0, atol=2e-13)


@pytest.mark.parametrize("fields", INVARIANCE_OPTIONS)
def test_permutation_and_supercell(fields):
    o = make_options(**fields)
    numbers, positions, cell = FIVE
    ref = compute(o, FIVE)
    perm = np.array([3, 0, 4, 2, 1])
    out = compute(o, (numbers[perm], positions[perm], cell))
    np.testing.assert_allclose(out, ref[perm], rtol=0, atol=1e-14)
    sup_numbers = np.concatenate([numbers, numbers])
    sup_positions = np.concatenate([positions, positions + cell[0]])
    sup_cell = cell.copy()
    sup_cell[0] *= 2
    out = compute(o, (sup_numbers, sup_positions, sup_cell))
    np.testing.assert_allclose(out, np.concatenate([ref, ref]), rtol=0, atol=2e-13)


def test_rows_do_not_depend_on_the_batch():
    o = make_options()
    together = compute(o, FIVE, TRI, FIVE)
    assert np.array_equal(together[:5], compute(o, FIVE))
    assert np.array_equal(together[5:8], compute(o, TRI))
    assert np.array_equal(together[8:], together[:5])


@pytest.mark.parametrize("structures", [(FIVE,), (FIVE, TRI, FIVE, TRI, TRI)])
def test_bit_identical_across_thread_counts(structures):
    results = []
    for threads in (1, 2, 8):
        o = make_options(num_threads=threads, basis=1, alpha_max=[4, 4], compression="2_1")
        results.append(compute(o, *structures))
    assert np.array_equal(results[0], results[1]) and np.array_equal(results[0], results[2])


def test_concurrent_calls_on_one_calculator():
    calc = d.PolySoapCalculator(make_options(num_threads=2))
    arrays = batch(*([FIVE, TRI] * 20))
    expected = calc.compute(*arrays)
    results = [None] * 4

    def work(k):
        results[k] = calc.compute(*arrays)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, expected)


def test_cancelled_during_the_call():
    calc = d.PolySoapCalculator(make_options(num_threads=1, l_max=6, alpha_max=[8, 8]))
    arrays = batch(*([FIVE] * 3000))
    control = d.ComputeControl()

    def watcher():
        deadline = time.monotonic() + 30
        while control.completed() < 1 and time.monotonic() < deadline:
            pass
        control.cancel()

    t = threading.Thread(target=watcher)
    t.start()
    with pytest.raises(d.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*arrays, control=control)
    t.join()
    assert control.completed() < 3000
    # Still usable afterwards.
    assert calc.compute(*batch(FIVE)).shape == (5, calc.feature_count)


def test_numerically_singular_basis_refused():
    # Eleven channels: the overlap's smallest eigenvalue lies near the 2^-52
    # threshold, and at this width (0.5 of a 5 A cut-off) rounding puts it
    # below.
    o = make_options(species=[8], alpha_max=[11], basis=1, l_max=0, rcut=5.0,
                     **{k: [v] for k, v in zip(PER_SPECIES, [0.5, 0.0, 0.5, 0.0, 0.0, 1.0])})
    calc = d.PolySoapCalculator(o)
    structure = (np.array([8], np.int32), np.zeros((1, 3)), np.eye(3) * 6)
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        calc.compute(*batch(structure))


# Options the checks accept but whose scales leave double precision (an
# angular width so narrow that its inverse square overflows, a soft filter so
# sharp that its width squared overflows, a weight so large that the power
# spectrum does): the call refuses them instead of returning rows of NaN.
@pytest.mark.parametrize(
    "fields",
    [
        dict(atom_sigma_t=[1e-160, 1e-160], atom_sigma_t_scaling=[0.0, 0.0]),
        dict(rcut_soft=1.0, nf=1e-300),
        dict(central_weight=[1e300, 1e300]),
        dict(central_weight=[1e300, 1e300], basis=1),
        dict(atom_sigma_r=[1e160, 1e160], basis=1),
    ],
)
@pytest.mark.parametrize("threads", [1, 2])
def test_overflowing_scales_are_refused_not_returned_as_nan(fields, threads):
    calc = d.PolySoapCalculator(make_options(num_threads=threads, **fields))
    with pytest.raises(ValueError) as info:
        calc.compute(*batch(FIVE, TRI))
    assert type(info.value) is ValueError
    assert str(info.value) == "PolySOAP parameters give non-finite features"
    assert calc.closed() is False
    # The same calculator computes again; sane options are untouched.
    with pytest.raises(ValueError):
        calc.compute(*batch(TRI))
    assert np.all(np.isfinite(compute(make_options(num_threads=threads), FIVE, TRI)))
