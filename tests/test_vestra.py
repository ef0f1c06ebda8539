"""Vestra-MLFF descriptors: options record, calculator surface, radial basis, kernel values."""

import functools
import itertools
import math
import sys
import threading

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.optimize import brentq
from scipy.special import spherical_jn, sph_harm_y

import _descriptor_cpp as zv
from helpers import (cancel_after_first_structure, close_once_started, make_batch, public_members,
                     random_structure, run_in_thread)

FIELDS = [
    "species", "r_cut", "n_radial", "l_max", "cutoff_function", "include_radial", "include_angular",
    "normalize_radial", "normalize_angular", "super_vector", "radial_weight", "angular_weight",
    "exclude_self_interaction", "num_threads",
]

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def make_options(species, **fields):
    opts = zv.VestraMlffOptions()
    opts.species = list(species)
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


def compute(opts, structures, control=None):
    return zv.VestraMlffCalculator(opts).compute(*make_batch(structures), control)


BIG = 20.0 * np.eye(3)  # nothing sees its own images at r_cut up to 6


def pair(distance, numbers=(1, 1), cell=BIG):
    """Two atoms `distance` apart along x: every centre keeps exactly one neighbour."""
    return (list(numbers), [[1.0, 2.0, 3.0], [1.0 + distance, 2.0, 3.0]], cell)


# ---------------------------------------------------------------------------
# Independent reference: SciPy zeros and norms, brute-force periodic images,
# spherical harmonics instead of Legendre polynomials
# ---------------------------------------------------------------------------


@functools.lru_cache(maxsize=None)
def reference_zeros(l, count):
    """The first `count` zeros of j_l: every sign change of SciPy's j_l on a fine grid, refined by brentq."""
    grid = np.arange(0.05, (l + count + 8) * math.pi, 0.05)
    values = spherical_jn(l, grid)
    zeros = []
    for k in np.nonzero(values[:-1] * values[1:] < 0)[0]:
        zeros.append(brentq(lambda x: spherical_jn(l, x), grid[k], grid[k + 1], xtol=1e-15, rtol=1e-15))
        if len(zeros) == count:
            break
    assert len(zeros) == count
    return tuple(zeros)


@functools.lru_cache(maxsize=None)
def reference_basis(r_cut, n_radial, l_max):
    zeros = [reference_zeros(l, n_radial) for l in range(l_max + 1)]
    z_max = min(z[-1] for z in zeros)
    counts = [max(1, sum(z <= z_max * (1 + 1e-12) for z in zs)) for zs in zeros]
    norms = []
    for l, zs in enumerate(zeros):
        row = []
        for z in zs[: counts[l]]:
            value, _ = quad(lambda r: r * r * spherical_jn(l, z * r / r_cut) ** 2, 0.0, r_cut,
                            limit=400, epsabs=0.0, epsrel=1e-13)
            row.append(math.sqrt(value))
        norms.append(row)
    return zeros, counts, norms


def reference_cutoff(kind, r, rc):
    r = np.asarray(r, dtype=float)
    if kind == 0:
        return 0.5 * (np.cos(np.pi * r / rc) + 1.0)
    if kind == 1:
        x = 4.0 * r / rc - 3.0
        return np.where(x < -1, 1.0, np.where(x < 1, 0.25 * (x**3 - 3 * x + 2), 0.0))
    t = rc - 0.5 if rc > 0.5 else 0.5 * rc
    switch = np.where(r <= t, 1.0, (rc**2 + 2 * r**2 - 3 * t**2) * (rc**2 - r**2) ** 2 / (rc**2 - t**2) ** 3)
    if kind == 2:
        return switch
    return switch / (1.0 + (0.5 * r) ** 7)


def unit_length(values):
    norm2 = float(np.dot(values, values))
    return values / math.sqrt(norm2) if norm2 > 1e-20 else values


DEFAULTS = dict(r_cut=6.0, n_radial=8, l_max=4, cutoff_function=0, include_radial=True, include_angular=True,
                normalize_radial=False, normalize_angular=False, super_vector=False, radial_weight=1.0,
                angular_weight=1.0, exclude_self_interaction=True)


def reference_rows(numbers, positions, cell, species, **options):
    o = dict(DEFAULTS, **options)
    rc = o["r_cut"]
    zeros, counts, norms = reference_basis(rc, o["n_radial"], o["l_max"])
    degrees = range(o["l_max"] + 1) if o["include_angular"] else range(1)
    S = len(species)
    numbers = np.asarray(numbers)
    cell = np.asarray(cell, dtype=float)
    positions = np.asarray(positions, dtype=float)
    n = len(numbers)
    sp = np.array([species.index(z) for z in numbers], dtype=int)
    inv = np.linalg.inv(cell)
    ranges = np.ceil(rc * np.linalg.norm(inv, axis=0)).astype(int) + 2
    grid = np.array(list(itertools.product(*[range(-m, m + 1) for m in ranges])))
    images = ((grid @ cell)[:, None, :] + positions[None, :, :]).reshape(-1, 3)
    atom_of = np.tile(np.arange(n), len(grid))
    rows = []
    for i in range(n):
        vec = images - positions[i]
        d2 = np.einsum("ij,ij->i", vec, vec)
        keep = (d2 <= rc * rc) & (d2 > 1e-24)
        v, r, s = vec[keep], np.sqrt(d2[keep]), sp[atom_of[keep]]
        radial = np.zeros(S * counts[0])
        angular = []
        if len(r) == 0:
            width = (S * counts[0] if o["include_radial"] else 0) + (
                sum((S * c) * (S * c + 1) // 2 for c in counts) if o["include_angular"] else 0)
            rows.append(np.zeros(width))
            continue
        fc = reference_cutoff(o["cutoff_function"], r, rc)
        theta = np.arccos(np.clip(v[:, 2] / r, -1, 1))
        phi = np.arctan2(v[:, 1], v[:, 0])
        for l in degrees:
            C = counts[l]
            T = np.zeros((len(r), S * C))
            for k in range(C):
                T[np.arange(len(r)), s * C + k] = spherical_jn(l, zeros[l][k] * r / rc) * fc / norms[l][k]
            if l == 0:
                radial = T.sum(axis=0) / (2 * math.sqrt(math.pi))
            if o["include_angular"]:
                Y = np.array([sph_harm_y(l, mu, theta, phi) for mu in range(-l, l + 1)])  # (2l+1, n)
                coeff = T.T @ Y.T  # (channels, 2l+1)
                power = np.real(coeff @ coeff.conj().T)
                if o["exclude_self_interaction"]:
                    power -= (2 * l + 1) / (4 * math.pi) * (T.T @ T)
                power *= math.sqrt(8 * math.pi**2 / (2 * l + 1))
                angular.append(power[np.triu_indices(S * C)])
        radial_block = radial if o["include_radial"] else np.zeros(0)
        angular_block = np.concatenate(angular) if angular else np.zeros(0)
        if o["normalize_radial"]:
            radial_block = unit_length(radial_block)
        if o["normalize_angular"]:
            angular_block = unit_length(angular_block)
        if o["super_vector"]:
            radial_block = radial_block * math.sqrt(o["radial_weight"])
            angular_block = angular_block * math.sqrt(o["angular_weight"])
            row = unit_length(np.concatenate([radial_block, angular_block]))
        else:
            row = np.concatenate([radial_block, angular_block])
        rows.append(row)
    return np.array(rows)


def assert_close(actual, expected, rtol=1e-9):
    scale = max(1.0, float(np.abs(expected).max())) if expected.size else 1.0
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=1e-12 * scale)


# ---------------------------------------------------------------------------
# Options record and calculator surface
# ---------------------------------------------------------------------------


def test_options_defaults_and_field_order():
    opts = zv.VestraMlffOptions()
    assert public_members(zv.VestraMlffOptions) == FIELDS
    values = [getattr(opts, name) for name in FIELDS]
    assert values == [[], 6.0, 8, 4, 0, True, True, False, False, False, 1.0, 1.0, True, 0]
    assert isinstance(opts.r_cut, float) and isinstance(opts.radial_weight, float)


def test_calculator_member_order():
    assert public_members(zv.VestraMlffCalculator) == [
        "feature_count", "species", "radial_counts", "close", "closed", "compute", "options"]


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("l_max", np.int64(3), 3),
        ("n_radial", True, 1),
        ("num_threads", -3, -3),
        ("cutoff_function", -1, -1),
        ("r_cut", 5, 5.0),
        ("radial_weight", np.float32(0.5), 0.5),
        ("super_vector", 2, True),
        ("include_radial", 0, False),
        ("exclude_self_interaction", None, False),
        ("species", (1, 8), [1, 8]),
        ("species", np.array([1, 8]), [1, 8]),
        ("species", {8}, [8]),
    ],
)
def test_options_accepted_values(field, value, stored):
    opts = zv.VestraMlffOptions()
    setattr(opts, field, value)
    assert getattr(opts, field) == stored
    assert type(getattr(opts, field)) is type(stored)


@pytest.mark.parametrize(
    "field, value",
    [("n_radial", 2.0), ("l_max", 2**31), ("num_threads", "1"), ("r_cut", "5"), ("r_cut", None),
     ("normalize_radial", "yes"), ("species", "18"), ("species", [1, 2.5]), ("species", {1: 2})],
)
def test_options_refused_values_keep_the_old_value(field, value):
    opts = make_options([3, 4])
    before = getattr(opts, field)
    with pytest.raises(TypeError):
        setattr(opts, field, value)
    assert getattr(opts, field) == before


def test_lists_are_copies():
    opts = make_options([1, 8])
    opts.species.append(3)
    assert opts.species == [1, 8]
    calc = zv.VestraMlffCalculator(opts)
    calc.species.append(3)
    calc.radial_counts.append(3)
    assert calc.species == [1, 8] and calc.radial_counts == [8, 7, 7, 6, 6]


@pytest.mark.parametrize("name", ["rcut", "lmax", "n_max"])
def test_misspelt_option_names_raise_attribute_error(name):
    with pytest.raises(AttributeError):
        setattr(zv.VestraMlffOptions(), name, 5.0)


@pytest.mark.parametrize("name", ["feature_count", "species", "radial_counts", "r_cut"])
def test_calculator_attributes_cannot_be_assigned(name):
    calc = zv.VestraMlffCalculator(make_options([1]))
    with pytest.raises(AttributeError):
        setattr(calc, name, 3)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: zv.VestraMlffCalculator(options=make_options([1])), id="keyword"),
        pytest.param(lambda: zv.VestraMlffCalculator(), id="no_argument"),
        pytest.param(lambda: zv.VestraMlffCalculator(None), id="none"),
        pytest.param(lambda: zv.VestraMlffCalculator(zv.AcsfOptions()), id="other_family"),
        pytest.param(lambda: zv.VestraMlffOptions(1), id="options_positional"),
    ],
)
def test_constructors_refuse_other_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_calculator_keeps_its_own_copy_of_the_options():
    class MyOptions(zv.VestraMlffOptions):
        pass

    opts = MyOptions()
    opts.species = [1, 8]
    calc = zv.VestraMlffCalculator(opts)
    opts.species = [1]
    opts.l_max = 1
    opts.r_cut = 1.0
    assert calc.species == [1, 8] and calc.feature_count == 518
    structure = pair(2.5, (1, 8))
    assert np.array_equal(calc.compute(*make_batch([structure])),
                          compute(make_options([1, 8]), [structure]))


# ---------------------------------------------------------------------------
# Constructor checks
# ---------------------------------------------------------------------------

PARAM = "invalid Vestra-MLFF radial or angular parameters"
WEIGHTS = "Vestra-MLFF weights must be finite and non-negative"


@pytest.mark.parametrize(
    "species, fields, exception, message",
    [
        ([], {}, ValueError, "Vestra-MLFF species must not be empty"),
        ([], {"r_cut": -1.0, "cutoff_function": 9, "include_radial": False, "include_angular": False},
         ValueError, "Vestra-MLFF species must not be empty"),
        ([1], {"r_cut": 0.0}, ValueError, PARAM),
        ([1], {"r_cut": -2.0}, ValueError, PARAM),
        ([1], {"r_cut": math.nan}, ValueError, PARAM),
        ([1], {"r_cut": math.inf}, ValueError, PARAM),
        ([1], {"n_radial": 0}, ValueError, PARAM),
        ([1], {"n_radial": -5}, ValueError, PARAM),
        ([1], {"l_max": -1}, ValueError, PARAM),
        ([1], {"l_max": -1, "cutoff_function": 7}, ValueError, PARAM),
        ([1], {"cutoff_function": -1}, ValueError, "invalid Vestra-MLFF cutoff function"),
        ([1], {"cutoff_function": 4}, ValueError, "invalid Vestra-MLFF cutoff function"),
        ([1], {"cutoff_function": 4, "radial_weight": -1.0}, ValueError, "invalid Vestra-MLFF cutoff function"),
        ([1], {"radial_weight": -0.5}, ValueError, WEIGHTS),
        ([1], {"radial_weight": -0.5, "super_vector": False}, ValueError, WEIGHTS),
        ([1], {"angular_weight": math.nan}, ValueError, WEIGHTS),
        ([1], {"angular_weight": math.inf}, ValueError, WEIGHTS),
        ([0, 1], {"radial_weight": math.inf}, ValueError, WEIGHTS),
        ([0], {}, ValueError, "Vestra-MLFF species must be positive"),
        ([8, -1, 8], {}, ValueError, "Vestra-MLFF species must be positive"),
        ([1, 1], {}, ValueError, "species must not contain duplicates"),
        ([1, 8, 1], {"include_radial": False, "include_angular": False}, ValueError,
         "species must not contain duplicates"),
        ([1], {"include_radial": False, "include_angular": False}, ValueError,
         "at least one Vestra-MLFF descriptor block must be enabled"),
    ],
)
def test_constructor_checks_in_order(species, fields, exception, message):
    with pytest.raises(exception) as info:
        zv.VestraMlffCalculator(make_options(species, **fields))
    assert type(info.value) is exception and str(info.value) == message


@pytest.mark.parametrize("fields", [{"num_threads": -3}, {"num_threads": 0}, {"radial_weight": 0.0},
                                    {"include_radial": False}, {"include_angular": False}])
def test_constructor_accepts(fields):
    zv.VestraMlffCalculator(make_options([1], **fields))


# The basis costs about n_radial (l_max + 1)(l_max + 8) microseconds to build:
# options above 2**20 of those units, or whose sizes could never be held, are
# refused before anything is built.
SIZE_CASES = [
    # (species, fields, exception, message)
    ([1], {"n_radial": 10**6}, ValueError, PARAM),
    ([1], {"n_radial": 10**5}, ValueError, PARAM),
    ([1], {"l_max": 2000}, ValueError, PARAM),
    ([1], {"l_max": 2000, "include_angular": False}, ValueError, PARAM),  # every degree is still built
    ([1], {"n_radial": 2**17 + 1, "l_max": 0}, ValueError, PARAM),
    ([1], {"n_radial": 1, "l_max": 1020}, ValueError, PARAM),  # 1021 * 1028 > 2**20
    ([1], {"n_radial": 1, "l_max": 2**31 - 1}, ValueError, PARAM),
    # Degree 0 alone has (3 n)(3 n + 1)/2 columns, beyond 64 bits.
    ([1, 2, 3], {"n_radial": 2**31 - 1}, ValueError, PARAM),
    # About 2.3e18 columns: a row of more bytes than any allocation can hold.
    ([1], {"n_radial": 2**31 - 1}, MemoryError, None),
    ([1], {"n_radial": 2**31 - 1, "l_max": 2**31 - 1}, MemoryError, None),
    # A short row, but zeros and norms of 2**31 degrees of 2**31 - 1 functions.
    ([1], {"n_radial": 2**31 - 1, "l_max": 2**31 - 1, "include_angular": False}, MemoryError, None),
    # The constructor's own checks come first.
    ([], {"n_radial": 10**6}, ValueError, "Vestra-MLFF species must not be empty"),
    ([1], {"n_radial": 10**6, "cutoff_function": 4}, ValueError, "invalid Vestra-MLFF cutoff function"),
    ([1], {"n_radial": 2**31 - 1, "radial_weight": -1.0}, ValueError, WEIGHTS),
    ([0], {"n_radial": 2**31 - 1}, ValueError, "Vestra-MLFF species must be positive"),
    ([1, 1], {"l_max": 2000}, ValueError, "species must not contain duplicates"),
    ([1], {"n_radial": 2**31 - 1, "include_radial": False, "include_angular": False}, ValueError,
     "at least one Vestra-MLFF descriptor block must be enabled"),
]


@pytest.mark.parametrize("species, fields, exception, message", SIZE_CASES)
def test_sizes_are_refused_before_the_basis_is_built(species, fields, exception, message):
    with pytest.raises(exception) as info:
        zv.VestraMlffCalculator(make_options(species, **fields))
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "n_radial, l_max, counts",
    [(2**17, 0, [2**17]), (1, 1019, [1] * 1020)],  # 2**20 units exactly; 1020 * 1027 units
)
def test_largest_bases_are_built(n_radial, l_max, counts):
    calc = zv.VestraMlffCalculator(make_options([1], n_radial=n_radial, l_max=l_max))
    assert calc.radial_counts == counts
    assert calc.feature_count == counts[0] + sum(c * (c + 1) // 2 for c in counts)


def test_other_threads_run_while_the_basis_is_built():
    # With a switch interval far longer than the test, the other thread runs
    # only where this one gives the interpreter lock up by itself.
    go = threading.Event()
    ran = []
    thread = threading.Thread(target=lambda: (go.wait(), ran.append(True)))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
        go.set()
        calc = zv.VestraMlffCalculator(make_options([1], n_radial=2000, l_max=8))
        ran_during_construction = bool(ran)
    finally:
        sys.setswitchinterval(interval)
        go.set()
        thread.join()
    assert ran_during_construction
    assert len(calc.radial_counts) == 9 and calc.radial_counts[0] == 2000


# ---------------------------------------------------------------------------
# Radial basis: zeros, counts and norms against SciPy
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_radial, l_max, r_cut",
    [(1, 3, 6.0), (2, 2, 6.0), (8, 4, 6.0), (8, 12, 6.0), (3, 20, 4.0), (12, 16, 5.0), (5, 60, 6.0), (20, 10, 2.0)],
)
def test_radial_counts_match_scipy_zeros(n_radial, l_max, r_cut):
    calc = zv.VestraMlffCalculator(make_options([1], n_radial=n_radial, l_max=l_max, r_cut=r_cut))
    assert calc.radial_counts == reference_basis(r_cut, n_radial, l_max)[1]


@pytest.mark.parametrize("n_radial, l_max, expected", [(1, 3, [1, 1, 1, 1]), (2, 2, [2, 1, 1]),
                                                       (8, 4, [8, 7, 7, 6, 6])])
def test_radial_counts_closed_cases(n_radial, l_max, expected):
    assert zv.VestraMlffCalculator(make_options([1], n_radial=n_radial, l_max=l_max)).radial_counts == expected


def single_neighbour_expected(distance, r_cut, n_radial, l_max, cutoff):
    """Row of a centre with one neighbour, self terms kept: the radial block is
    T_0k / (2 sqrt(pi)); the triangle of degree l is A_l B_l T_lp T_lq."""
    zeros, counts, norms = reference_basis(r_cut, n_radial, l_max)
    fc = float(reference_cutoff(cutoff, distance, r_cut))
    parts = []
    for l in range(l_max + 1):
        t = np.array([spherical_jn(l, z * distance / r_cut) * fc / norms[l][k]
                      for k, z in enumerate(zeros[l][: counts[l]])])
        if l == 0:
            parts.insert(0, t / (2 * math.sqrt(math.pi)))
        a_b = math.sqrt(8 * math.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * math.pi)
        parts.append((a_b * np.outer(t, t))[np.triu_indices(len(t))])
    return np.concatenate(parts)


@pytest.mark.parametrize(
    "distance, r_cut, n_radial, l_max",
    [(2.3, 6.0, 8, 4), (5.2, 6.0, 6, 60), (4.1, 6.0, 10, 24), (0.7, 1.5, 4, 9), (3.3, 4.0, 8, 30)],
)
def test_zeros_and_norms_through_a_single_neighbour(distance, r_cut, n_radial, l_max):
    """Every radial function the calculator keeps, for degrees well beyond the
    range where an upward recurrence still gives the right zeros."""
    opts = make_options([1], r_cut=r_cut, n_radial=n_radial, l_max=l_max, exclude_self_interaction=False)
    rows = compute(opts, [pair(distance)])
    expected = single_neighbour_expected(distance, r_cut, n_radial, l_max, 0)
    np.testing.assert_allclose(rows[0], expected, rtol=2e-12, atol=1e-13 * np.abs(expected).max())
    np.testing.assert_array_equal(rows[0], rows[1])


@pytest.mark.parametrize("k", range(1, 9))
def test_degree_zero_zeros_are_multiples_of_pi(k):
    """j_0(z r / rc) = sin(k pi r / rc) / (k pi r / rc) with norm sqrt(rc^3 / (2 k^2 pi^2))."""
    rc, d = 6.0, 2.0
    rows = compute(make_options([1], l_max=0, include_angular=False), [pair(d)])
    x = k * math.pi * d / rc
    fc = 0.5 * (math.cos(math.pi * d / rc) + 1)
    norm = math.sqrt(rc**3 / (2 * (k * math.pi) ** 2))
    assert rows[0, k - 1] == pytest.approx(math.sin(x) / x * fc / norm / (2 * math.sqrt(math.pi)), rel=1e-12)


@pytest.mark.parametrize(
    "species, fields, expected",
    [
        # counts [8, 7, 7, 6, 6]: radial S*8, angular sum over l of K(K+1)/2 with K = S*count
        ([1], {}, 8 + 36 + 28 + 28 + 21 + 21),
        ([1, 8], {}, 16 + 136 + 105 + 105 + 78 + 78),
        ([1, 6, 8], {}, 24 + 300 + 231 + 231 + 171 + 171),
        ([1], {"include_radial": False}, 36 + 28 + 28 + 21 + 21),
        ([1, 8], {"include_angular": False}, 16),
        ([1, 6, 8], {"include_angular": False}, 24),
        ([1], {"n_radial": 2, "l_max": 2}, 2 + 3 + 1 + 1),  # counts [2, 1, 1]
        ([1, 8], {"n_radial": 2, "l_max": 2}, 4 + 10 + 3 + 3),
        ([1, 6, 8], {"n_radial": 1, "l_max": 3}, 3 + 4 * 6),  # counts [1, 1, 1, 1]
    ],
)
def test_feature_count_by_hand(species, fields, expected):
    calc = zv.VestraMlffCalculator(make_options(species, **fields))
    assert calc.feature_count == expected
    assert compute(make_options(species, **fields), [pair(2.0, (species[0], species[-1]))]).shape == (2, expected)


# ---------------------------------------------------------------------------
# Values against the reference
# ---------------------------------------------------------------------------

VARIANTS = {
    "defaults": {},
    "self_terms_kept": {"exclude_self_interaction": False},
    "polynomial_cutoff": {"cutoff_function": 1},
    "switching_cutoff": {"cutoff_function": 2},
    "damped_switching_cutoff": {"cutoff_function": 3, "r_cut": 4.5},
    "normalized_blocks": {"normalize_radial": True, "normalize_angular": True},
    "super_vector": {"super_vector": True, "radial_weight": 0.3, "angular_weight": 2.5},
    "super_vector_normalized": {"super_vector": True, "normalize_radial": True, "radial_weight": 4.0},
    "radial_only": {"include_angular": False, "normalize_radial": True},
    "angular_only": {"include_radial": False, "l_max": 6, "n_radial": 5},
    "high_degree": {"l_max": 11, "n_radial": 4, "r_cut": 4.0},
}


@pytest.fixture(scope="module")
def triclinic():
    rng = np.random.default_rng(31)
    return [random_structure(rng, 5, [8, 1], [4.2, 4.6, 5.0]),
            random_structure(rng, 3, [1, 8], [3.6, 3.9, 4.1], skew=0.4)]


@pytest.mark.parametrize("variant", VARIANTS)
def test_matches_reference_on_triclinic_cells(triclinic, variant):
    fields = VARIANTS[variant]
    rows = compute(make_options([1, 8], **fields), triclinic)
    expected = np.concatenate([reference_rows(*s, [1, 8], **fields) for s in triclinic])
    assert_close(rows, expected)


def test_three_species_matches_reference():
    rng = np.random.default_rng(5)
    structure = random_structure(rng, 6, [6, 1, 8], [4.0, 4.4, 4.8])
    fields = {"r_cut": 4.0, "n_radial": 5, "l_max": 3, "cutoff_function": 2}
    assert_close(compute(make_options([8, 6, 1], **fields), [structure]),
                 reference_rows(*structure, [8, 6, 1], **fields))


# ---------------------------------------------------------------------------
# Invariances
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def crystal():
    rng = np.random.default_rng(7)
    return random_structure(rng, 7, [8, 1], [4.5, 5.0, 5.5])


CRYSTAL_OPTIONS = {"r_cut": 5.0, "l_max": 5}


@pytest.fixture(scope="module")
def crystal_rows(crystal):
    return compute(make_options([1, 8], **CRYSTAL_OPTIONS), [crystal])


def crystal_compute(numbers, positions, cell):
    return compute(make_options([1, 8], **CRYSTAL_OPTIONS), [(numbers, positions, cell)])


def test_rotation_of_positions_and_cell(crystal, crystal_rows):
    numbers, positions, cell = crystal
    q, _ = np.linalg.qr(np.random.default_rng(3).normal(size=(3, 3)))
    assert_close(crystal_compute(numbers, positions @ q.T, cell @ q.T), crystal_rows, rtol=1e-10)


def test_translation(crystal, crystal_rows):
    numbers, positions, cell = crystal
    assert_close(crystal_compute(numbers, positions + [0.37, -1.2, 2.9], cell), crystal_rows, rtol=1e-10)


def test_wrapping_atoms_by_lattice_vectors(crystal, crystal_rows):
    numbers, positions, cell = crystal
    shifts = np.random.default_rng(4).integers(-2, 3, (len(numbers), 3))
    assert_close(crystal_compute(numbers, positions + shifts @ cell, cell), crystal_rows, rtol=1e-10)


def test_atom_permutation(crystal, crystal_rows):
    numbers, positions, cell = crystal
    perm = np.random.default_rng(5).permutation(len(numbers))
    assert_close(crystal_compute(numbers[perm], positions[perm], cell), crystal_rows[perm], rtol=1e-10)


def test_supercell_repeats_rows(crystal, crystal_rows):
    numbers, positions, cell = crystal
    reps = [positions + i * cell[0] + j * cell[1] for i in range(2) for j in range(2)]
    super_cell = np.array([2 * cell[0], 2 * cell[1], cell[2]])
    rows = crystal_compute(np.tile(numbers, 4), np.concatenate(reps), super_cell)
    assert_close(rows, np.tile(crystal_rows, (4, 1)), rtol=1e-10)


# ---------------------------------------------------------------------------
# Determinism
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def thread_structures():
    rng = np.random.default_rng(11)
    return [random_structure(rng, n, [8, 1], [4.0 + 0.1 * n] * 3) for n in (5, 1, 9, 4, 7)]


@pytest.mark.parametrize("threads", [2, 8, 0, -3])
def test_bit_identical_across_threads(thread_structures, threads):
    serial = compute(make_options([1, 8], num_threads=1), thread_structures)
    assert np.array_equal(compute(make_options([1, 8], num_threads=threads), thread_structures), serial)
    one = compute(make_options([1, 8], num_threads=1), thread_structures[:1])
    assert np.array_equal(compute(make_options([1, 8], num_threads=threads), thread_structures[:1]), one)


@pytest.mark.parametrize("threads", [1, 3])
def test_structure_alone_equals_structure_in_batch(thread_structures, threads):
    opts = make_options([1, 8], num_threads=threads)
    batch = compute(opts, thread_structures)
    start = 0
    for structure in thread_structures:
        n = len(structure[0])
        assert np.array_equal(compute(opts, [structure]), batch[start:start + n])
        start += n


# ---------------------------------------------------------------------------
# Edge cases
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("fields", [{}, {"super_vector": True}, {"exclude_self_interaction": False},
                                    {"normalize_radial": True, "normalize_angular": True}])
def test_centre_whose_only_entry_is_itself_gets_zeros(fields):
    rows = compute(make_options([1], **fields), [([1], [[0.5, 0.5, 0.5]], BIG)])
    assert rows.shape == (1, 142) and not rows.any()


def test_atoms_at_the_same_position_ignore_each_other():
    rows = compute(make_options([1, 8], exclude_self_interaction=False),
                   [([1, 8, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [3.5, 1.0, 1.0]], BIG)])
    alone = compute(make_options([1, 8], exclude_self_interaction=False),
                    [([1, 1], [[1.0, 1.0, 1.0], [3.5, 1.0, 1.0]], BIG)])
    assert np.array_equal(rows[0], alone[0])
    assert np.array_equal(rows[1], alone[0])  # the H at distance 2.5 is all either centre sees


@pytest.mark.parametrize("kind", range(4))
def test_neighbour_exactly_at_cutoff_contributes_nothing(kind):
    rows = compute(make_options([1], r_cut=3.0, cutoff_function=kind, exclude_self_interaction=False),
                   [pair(3.0, cell=10.0 * np.eye(3))])
    assert not rows.any()


@pytest.mark.parametrize(
    "kind, r_cut, distances",
    [(1, 6.0, [0.5, 2.9, 3.2, 4.4, 5.9]), (2, 6.0, [1.0, 5.5, 5.7, 5.95]), (2, 0.4, [0.1, 0.2, 0.25, 0.39]),
     (3, 6.0, [0.8, 3.0, 5.6]), (3, 0.4, [0.15, 0.3])],
)
def test_cutoff_functions_through_a_single_neighbour(kind, r_cut, distances):
    for d in distances:
        rows = compute(make_options([1], r_cut=r_cut, cutoff_function=kind, n_radial=3, l_max=2,
                                    exclude_self_interaction=False), [pair(d, cell=max(4 * r_cut, 2.0) * np.eye(3))])
        expected = single_neighbour_expected(d, r_cut, 3, 2, kind)
        # Some of these distances put z r / rc on a zero of j_l: those values are rounding.
        np.testing.assert_allclose(rows[0], expected, rtol=1e-10, atol=1e-13 * np.abs(expected).max())


def test_polynomial_cutoff_is_one_below_half_the_cutoff():
    base = compute(make_options([1], cutoff_function=0, include_angular=False), [pair(2.0)])
    poly = compute(make_options([1], cutoff_function=1, include_angular=False), [pair(2.0)])
    fc = 0.5 * (math.cos(math.pi * 2.0 / 6.0) + 1)
    np.testing.assert_allclose(poly, base / fc, rtol=1e-14)


def test_one_neighbour_with_self_terms_excluded_gives_zero_angular_block():
    rows = compute(make_options([1]), [pair(2.5)])
    assert rows[:, :8].any() and not rows[:, 8:].any()


def test_normalize_radial_leaves_a_tiny_block_unchanged():
    # A neighbour just inside the cutoff: the cosine cutoff and j_0 near its
    # zeros make the squares of the radial block sum to about 1e-21.
    opts = dict(include_angular=False, r_cut=6.0)
    d = 6.0 * (1 - 1.6e-4)
    plain = compute(make_options([1], **opts), [pair(d)])
    total = float(np.dot(plain[0], plain[0]))
    assert 1e-22 < total < 1e-20
    assert np.array_equal(compute(make_options([1], normalize_radial=True, **opts), [pair(d)]), plain)
    wider = compute(make_options([1], normalize_radial=True, **opts), [pair(5.0)])
    assert np.linalg.norm(wider[0]) == pytest.approx(1.0, rel=1e-14)


def test_super_vector_with_zero_radial_weight(crystal):
    rows = compute(make_options([1, 8], super_vector=True, radial_weight=0.0, **CRYSTAL_OPTIONS), [crystal])
    plain = compute(make_options([1, 8], **CRYSTAL_OPTIONS), [crystal])
    assert not rows[:, :16].any()
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-14)
    angular = plain[:, 16:]
    np.testing.assert_allclose(rows[:, 16:], angular / np.linalg.norm(angular, axis=1)[:, None], rtol=1e-12)


def test_radial_only_row_is_the_radial_block(crystal):
    radial = compute(make_options([1, 8], include_angular=False, **CRYSTAL_OPTIONS), [crystal])
    full = compute(make_options([1, 8], **CRYSTAL_OPTIONS), [crystal])
    assert radial.shape == (7, 16) and np.array_equal(radial, full[:, :16])
    angular = compute(make_options([1, 8], include_radial=False, **CRYSTAL_OPTIONS), [crystal])
    assert np.array_equal(angular, full[:, 16:])


def test_own_images_in_a_cell_smaller_than_the_cutoff():
    structure = ([8], [[0.3, 0.1, 0.2]], np.array([[2.1, 0.0, 0.0], [0.4, 2.3, 0.0], [0.2, -0.3, 2.5]]))
    fields = {"r_cut": 4.0, "n_radial": 4, "l_max": 3}
    assert_close(compute(make_options([8], **fields), [structure]), reference_rows(*structure, [8], **fields))


# ---------------------------------------------------------------------------
# The compute call
# ---------------------------------------------------------------------------


def test_result_is_new_c_ordered_float64():
    rows = compute(make_options([1, 8]), [pair(2.0, (1, 8))])
    assert rows.dtype == np.float64 and rows.flags.c_contiguous and rows.flags.writeable and rows.shape == (2, 518)


def test_python_lists_and_converted_arrays():
    calc = zv.VestraMlffCalculator(make_options([1, 8]))
    arrays = make_batch([pair(2.0, (1, 8))])
    expected = calc.compute(*arrays)
    as_lists = [a.tolist() for a in arrays]
    assert np.array_equal(calc.compute(*as_lists), expected)
    assert np.array_equal(calc.compute(arrays[0].astype(np.float64), np.asfortranarray(arrays[1]), *arrays[2:]),
                          expected)


def test_zero_structures():
    control = zv.ComputeControl()
    control.reset(5)
    rows = zv.VestraMlffCalculator(make_options([1, 8])).compute(*make_batch([]), control)
    assert rows.shape == (0, 518) and control.total() == 0


@pytest.mark.parametrize("n_structures", [1, 3])
def test_progress_and_pre_cancelled_control(n_structures):
    control = zv.ComputeControl()
    control.cancel()
    zv.VestraMlffCalculator(make_options([1, 8])).compute(*make_batch([pair(2.0, (1, 8))] * n_structures), control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


@pytest.mark.parametrize(
    "structures, exception, message",
    [
        ([pair(2.0, (1, 6))], ValueError, "batch contains an atomic number outside calculator species"),
        ([pair(2.0, (1, 0))], ValueError, "atomic numbers must be positive"),
        ([(pair(2.0)[0], [[0.0, 0.0, math.nan], [1.0, 0.0, 0.0]], BIG)], ValueError, None),
        ([pair(2.0, cell=np.zeros((3, 3)))], ValueError, "cell matrix is singular"),
    ],
)
def test_batch_checks_come_before_the_reset(structures, exception, message):
    control = zv.ComputeControl()
    control.reset(7)
    with pytest.raises(exception) as info:
        compute(make_options([1, 8]), structures, control)
    if message is not None:
        assert str(info.value) == message
    assert control.total() == 7


def test_non_periodic_structure_is_refused():
    arrays = list(make_batch([pair(2.0)]))
    arrays[3] = np.array([[1, 1, 0]], dtype=np.int32)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        zv.VestraMlffCalculator(make_options([1])).compute(*arrays)


def test_control_of_another_type_is_refused():
    with pytest.raises(TypeError):
        zv.VestraMlffCalculator(make_options([1])).compute(*make_batch([pair(2.0)]), 5)


def test_close_and_closed():
    calc = zv.VestraMlffCalculator(make_options([1, 8]))
    assert calc.closed() is False
    calc.close()
    calc.close()
    assert calc.closed() is True and calc.feature_count == 518 and calc.radial_counts == [8, 7, 7, 6, 6]
    for structures in ([], [pair(2.0, (1, 8))], [pair(2.0, (1, 6))]):
        with pytest.raises(RuntimeError) as info:
            calc.compute(*make_batch(structures))
        assert type(info.value) is RuntimeError and str(info.value) == "Vestra-MLFF calculator is closed"


@pytest.fixture(scope="module")
def slow_batch():
    rng = np.random.default_rng(99)
    return make_batch([random_structure(rng, 8, [8, 1], [4.5, 4.5, 4.5])] * 300)


def test_cancel_from_another_thread(slow_batch):
    calc = zv.VestraMlffCalculator(make_options([8, 1], num_threads=1))
    control = zv.ComputeControl()
    out = cancel_after_first_structure(lambda: calc.compute(*slow_batch, control), control)
    assert "result" not in out
    error = out["error"]
    assert isinstance(error, zv.CancelledError) and str(error) == "descriptor computation cancelled"
    assert 1 <= control.completed() < control.total() == 300
    assert calc.compute(*make_batch([pair(2.0, (1, 8))])).shape == (2, 518)


def test_close_while_computing_lets_the_running_call_finish(slow_batch):
    calc = zv.VestraMlffCalculator(make_options([8, 1], num_threads=2))
    control = zv.ComputeControl()
    out = close_once_started(calc, lambda: calc.compute(*slow_batch, control), control, 300)
    assert out["result"].shape == (len(slow_batch[0]), calc.feature_count)
    with pytest.raises(RuntimeError, match="^Vestra-MLFF calculator is closed$"):
        calc.compute(*slow_batch)


def test_two_threads_on_one_calculator(thread_structures):
    calc = zv.VestraMlffCalculator(make_options([8, 1], num_threads=2))
    arrays = make_batch(thread_structures)
    expected = calc.compute(*arrays)
    runs = [run_in_thread(lambda: calc.compute(*arrays)) for _ in range(2)]
    for thread, out in runs:
        thread.join()
        assert np.array_equal(out["result"], expected)


TINY_CELL = ([1], [[0.0, 0.0, 0.0]], 0.005 * np.eye(3))


@pytest.mark.parametrize("threads", [1, 2])
def test_neighbour_search_failure_reaches_python_and_calculator_stays_usable(threads):
    calc = zv.VestraMlffCalculator(make_options([1, 8], num_threads=threads))
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([pair(2.0, (1, 8)), TINY_CELL]))
    assert np.array_equal(calc.compute(*make_batch([pair(2.0, (1, 8))])),
                          compute(make_options([1, 8]), [pair(2.0, (1, 8))]))
