"""Expansion family: pair table, sorted distances, atomic composition, the
spherical expansion (kinds 0 to 3) and its by-pair form. References are built
from the definitions: quadrature of the Gaussian density against an
independently orthonormalised GTO basis and SciPy's spherical harmonics,
closed forms, and invariances of the expansion."""

import functools
import math

import numpy as np
import pytest
from scipy.integrate import lebedev_rule, quad
from scipy.special import sph_harm_y

import _descriptor_cpp as d
from helpers import batch, rotation

# ---------------------------------------------------------------- structures

TRI = (
    np.array([1, 8, 1], np.int32),
    np.array([[0.31, 0.52, 0.17], [1.43, 1.12, 0.94], [2.65, 0.37, 1.88]]),
    np.array([[3.6, 0.2, 0.1], [0.3, 3.9, 0.0], [-0.2, 0.4, 4.1]]),
)
FIVE = (
    np.array([8, 1, 1, 8, 1], np.int32),
    np.array([[0.2, 0.1, 0.4], [1.1, 0.9, 0.3], [2.3, 2.2, 1.5], [0.8, 2.6, 2.9], [2.9, 0.5, 2.2]]),
    np.array([[3.4, 0.0, 0.3], [0.5, 3.2, 0.0], [0.2, -0.3, 3.6]]),
)
# Two atoms far apart in a large cell: each sees only the other and itself.
DIMER = (
    np.array([1, 8], np.int32),
    np.array([[1.0, 1.0, 1.0], [2.1, 1.7, 1.4]]),
    np.eye(3) * 12.0,
)
LONE = (np.array([8], np.int32), np.array([[0.5, 0.5, 0.5]]), np.eye(3) * 10.0)
EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)


def zero_batch():
    return (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
            np.zeros(1, np.int64))


def expand(b, species=(1, 8), **kw):
    return d.compute_spherical_expansion(*b, list(species), **kw)


def block_index(s, t, l, m, n, n_max, l_max):
    return (t * (l_max + 1) ** 2 + l * l + l + m) * (n_max + 1) + n


# ---------------------------------------------------------------- references


def real_harmonics(l_max, u):
    """Orthonormal real harmonics at unit vectors u (P, 3), column l^2 + l + m,
    with Y_1,1 ~ +x and Y_1,-1 ~ +y."""
    u = np.atleast_2d(u)
    theta = np.arccos(np.clip(u[:, 2], -1, 1))
    phi = np.arctan2(u[:, 1], u[:, 0])
    out = np.zeros((len(u), (l_max + 1) ** 2))
    for l in range(l_max + 1):
        for m in range(-l, l + 1):
            y = sph_harm_y(l, abs(m), theta, phi)
            if m == 0:
                v = y.real
            elif m > 0:
                v = np.sqrt(2) * (-1) ** m * y.real
            else:
                v = np.sqrt(2) * (-1) ** m * y.imag
            out[:, l * l + l + m] = v
    return out


@functools.lru_cache(maxsize=None)
def orthonormal_basis(n_max, radius):
    """Primitives r^n exp(-r^2 / 2 sigma_n^2), each normalised by quadrature,
    then Loewdin-orthonormalised; returns (sigmas, W) with R_m = sum_n W[n, m] g_n."""
    count = n_max + 1
    sig = np.array([max(1.0, math.sqrt(n)) * radius / count for n in range(count)])
    prim = [lambda r, n=n: r**n * np.exp(-r * r / (2 * sig[n] ** 2)) for n in range(count)]
    upper = 12 * sig.max() + 5
    norms = np.array([math.sqrt(quad(lambda r: (r * prim[n](r)) ** 2, 0, upper, limit=200, epsabs=0, epsrel=1e-13)[0]) for n in range(count)])
    s = np.empty((count, count))
    for i in range(count):
        for j in range(count):
            s[i, j] = quad(lambda r: r * r * prim[i](r) * prim[j](r), 0, upper, limit=200, epsabs=0, epsrel=1e-13)[0] / (norms[i] * norms[j])
    w, v = np.linalg.eigh(s)
    inv = v @ np.diag(w**-0.5) @ v.T
    return sig, inv / norms[:, None]


gauss_legendre = functools.lru_cache(maxsize=None)(np.polynomial.legendre.leggauss)


def radial_functions(sig, weights, r):
    g = np.array([r**n * np.exp(-r * r / (2 * sig[n] ** 2)) for n in range(len(sig))])
    return weights.T @ g


def cutoff_fn(r, rc):
    w = min(rc, 0.5)
    return np.where(r <= rc - w, 1.0, (np.cos(np.pi * (r - rc + w) / w) + 1) / 2)


def quadrature_coefficients(vectors, dw, n_max, l_max, radius):
    """c[n, lm] = sum over the vectors of f_c-less integral of the normalised
    Gaussian density centred at the vector against R_n Y_lm (3D quadrature)."""
    sig, weights = orthonormal_basis(n_max, radius)
    pts, wts = lebedev_rule(47)
    pts = pts.T
    ylm = real_harmonics(l_max, pts)
    xs, xw = gauss_legendre(120)
    out = np.zeros((len(vectors), n_max + 1, (l_max + 1) ** 2))
    for k, v in enumerate(vectors):
        r = np.linalg.norm(v)
        lo, hi = max(0.0, r - 9 * dw), r + 9 * dw
        x = (hi - lo) / 2 * xs + (hi + lo) / 2
        wx = (hi - lo) / 2 * xw
        # density on every shell point: (pi dw^2)^(-3/4) exp(-|x - v|^2 / 2 dw^2)
        diff = x[:, None, None] * pts[None, :, :] - v[None, None, :]
        rho = (np.pi * dw * dw) ** -0.75 * np.exp(-np.sum(diff * diff, axis=2) / (2 * dw * dw))
        ang = rho @ (wts[:, None] * ylm)  # (shells, lm)
        rad = radial_functions(sig, weights, x)  # (n, shells)
        out[k] = (rad * (wx * x * x)[None, :]) @ ang
    return out


def environment(positions, cell, centre, cutoff):
    """Vectors from the centre to every image within the cutoff (self included)."""
    inv = np.linalg.inv(cell)
    reach = [int(np.ceil(cutoff * np.linalg.norm(inv[:, k]))) + 1 for k in range(3)]
    out = []
    for j, p in enumerate(positions):
        for s in np.ndindex(*(2 * e + 1 for e in reach)):
            shift = np.array(s) - reach
            v = p + shift @ cell - positions[centre]
            if np.dot(v, v) <= cutoff * cutoff:
                out.append((j, v))
    return out


# ---------------------------------------------------------------- parameters and errors

BAD_PARAMETERS = [
    dict(cutoff=0.0), dict(cutoff=-1.0), dict(cutoff=float("nan")), dict(cutoff=float("inf")),
    dict(density_width=0.0), dict(density_width=float("nan")), dict(max_radial=-1), dict(max_angular=-1),
    dict(k_cutoff=0.0), dict(k_cutoff=float("inf")), dict(exponent=0), dict(radial_radius=float("inf")),
]


@pytest.mark.parametrize("kw", BAD_PARAMETERS)
def test_spherical_expansion_parameter_rule_before_anything(kw):
    control = d.ComputeControl()
    control.reset(7)
    # Checked before the result exists: an unknown species in the batch is not reached.
    with pytest.raises(ValueError, match="^invalid expansion descriptor parameters$"):
        expand(batch(TRI), species=[99], control=control, **kw)
    assert control.total() == 7


@pytest.mark.parametrize("kw", [dict(cutoff=0.0), dict(density_width=-1.0), dict(max_radial=-2)])
def test_by_pair_parameter_rule(kw):
    with pytest.raises(ValueError, match="^invalid expansion descriptor parameters$"):
        d.compute_spherical_expansion_by_pair(*batch(TRI), [1, 8], **kw)


def test_negative_and_nan_radial_radius_fall_back_to_cutoff():
    b = batch(TRI)
    ref = expand(b, cutoff=2.5, max_radial=2, max_angular=2, kind=4)
    for rr in (-3.0, float("nan"), 0.0):
        assert np.array_equal(expand(b, cutoff=2.5, max_radial=2, max_angular=2, kind=4, radial_radius=rr), ref)


def test_empty_species_refused_before_allocation():
    with pytest.raises(ValueError, match="^species must not be empty$"):
        expand(zero_batch(), species=[])
    # The parameter rule comes first.
    with pytest.raises(ValueError, match="^invalid expansion descriptor parameters$"):
        expand(zero_batch(), species=[], cutoff=-1.0)


SPECIES_ERRORS = [
    ([1, 1, 8], "species must not contain duplicates"),
    ([8], "batch contains an atomic number outside calculator species"),
]


@pytest.mark.parametrize("species, message", SPECIES_ERRORS)
@pytest.mark.parametrize("entry", ["distances", "composition", "expansion", "by_pair"])
def test_species_errors(entry, species, message):
    b = batch(TRI)
    control = d.ComputeControl()
    control.reset(5)
    call = {
        "distances": lambda: d.compute_sorted_distances(*b, species, 2.0, 3, control=control),
        "composition": lambda: d.compute_atomic_composition(*b, species, control=control),
        "expansion": lambda: expand(b, species=species, control=control),
        "by_pair": lambda: d.compute_spherical_expansion_by_pair(*b, species, control=control),
    }[entry]
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()
    assert control.total() == 5  # refused before the reset


def test_non_positive_atomic_number():
    b = list(batch(TRI))
    b[0] = np.array([1, 0, 1], np.int32)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        d.compute_atomic_composition(*b, [1, 8])


def _bad_offsets():
    b = list(batch(TRI))
    b[4] = np.array([0, 5], np.int64)
    return b


def _descending_offsets():
    b = list(batch(TRI, TRI))
    b[4] = np.array([0, 4, 2], np.int64)
    return b


def _nan_position():
    b = list(batch(TRI))
    b[1] = b[1].copy()
    b[1][1, 2] = np.nan
    return b


BATCH_CONTENT = [
    (_bad_offsets, "offsets do not describe the flattened arrays"),
    (_descending_offsets, "offsets must be monotonic"),
    (_nan_position, "positions must be finite"),
]

ENTRIES = {
    "neighbor_list": lambda b: d.compute_neighbor_list(*b, 2.0),
    "distances": lambda b: d.compute_sorted_distances(*b, [1, 8], 2.0, 3),
    "composition": lambda b: d.compute_atomic_composition(*b, [1, 8], per_system=False),
    "expansion": lambda b: expand(b, cutoff=2.0, max_radial=2, max_angular=2),
    "lode": lambda b: expand(b, cutoff=2.0, max_radial=2, max_angular=2, kind=4),
    "by_pair": lambda b: d.compute_spherical_expansion_by_pair(*b, [1, 8], cutoff=2.0, max_radial=2),
}


@pytest.mark.parametrize("make, message", BATCH_CONTENT)
@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_batch_contents_checked(entry, make, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        ENTRIES[entry](make())


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_shape_errors(entry):
    b = list(batch(TRI))
    b[1] = b[1][:, :2]
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        ENTRIES[entry](b)
    b = list(batch(TRI))
    b[2] = np.concatenate([b[2], b[2]])
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        ENTRIES[entry](b)


@pytest.mark.parametrize("entry", sorted(set(ENTRIES) - {"composition"}))
def test_singular_cell(entry):
    b = list(batch(TRI))
    b[2] = np.zeros((1, 3, 3))
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        ENTRIES[entry](b)


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_control_counts_and_cancel_is_cleared(entry):
    control = d.ComputeControl()
    control.cancel()
    b = batch(TRI, FIVE, DIMER)
    # Every expansion function resets first, which clears an earlier cancel.
    ENTRY_WITH_CONTROL = {
        "neighbor_list": lambda: d.compute_neighbor_list(*b, 2.0, control=control),
        "distances": lambda: d.compute_sorted_distances(*b, [1, 8], 2.0, 3, control=control),
        "composition": lambda: d.compute_atomic_composition(*b, [1, 8], control=control),
        "expansion": lambda: expand(b, cutoff=2.0, max_radial=2, max_angular=2, control=control),
        "lode": lambda: expand(b, cutoff=2.0, max_radial=2, max_angular=2, kind=4, control=control),
        "by_pair": lambda: d.compute_spherical_expansion_by_pair(*b, [1, 8], cutoff=2.0, max_radial=2,
                                                                 control=control),
    }
    ENTRY_WITH_CONTROL[entry]()
    assert not control.cancelled()
    assert (control.completed(), control.total()) == (3, 3)


@pytest.mark.parametrize("cutoff", [0.0, -1.0, float("nan"), float("inf")])
def test_neighbor_cutoff_errors_leave_control(cutoff):
    control = d.ComputeControl()
    control.reset(4)
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        d.compute_neighbor_list(*batch(TRI), cutoff, control=control)
    assert control.total() == 4


def test_sorted_distances_error_order():
    b = batch(TRI)
    with pytest.raises(ValueError, match="^invalid expansion descriptor parameters$"):
        d.compute_sorted_distances(*b, [99], -1.0, 0)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        d.compute_sorted_distances(*b, [99], 2.0, 0)
    for separate in (True, False):
        with pytest.raises(ValueError, match="^max_neighbors must be positive$"):
            d.compute_sorted_distances(*b, [1, 8], 2.0, 0, separate_neighbor_types=separate)
        # A negative width is refused by the allocation, before the parameters.
        with pytest.raises(ValueError, match="negative dimensions"):
            d.compute_sorted_distances(*b, [1, 8], -1.0, -1, separate_neighbor_types=separate)
    # Without species the separated width is 0 and the count itself is refused.
    with pytest.raises(ValueError, match="^max_neighbors must be positive$"):
        d.compute_sorted_distances(*zero_batch(), [], 2.0, -1)


def test_result_sizes_that_overflow_are_memory_errors():
    with pytest.raises(MemoryError):
        expand(batch(TRI), max_angular=2**30, max_radial=2)
    with pytest.raises(MemoryError):
        expand(batch(TRI), max_angular=2**20, max_radial=2**30, kind=3)


RADIAL_FAILURES = [
    (dict(max_radial=22), "radial overlap matrix is singular, lower max_radial"),
    (dict(max_radial=200, max_angular=0), "expansion radial basis is numerically singular"),
    (dict(max_radial=2, max_angular=400), "expansion radial basis is numerically singular"),
    (dict(density_width=1e-170), "expansion radial integral overflow"),
]


@pytest.mark.parametrize("kw, message", RADIAL_FAILURES)
def test_radial_failures_and_cache_recovery(kw, message):
    b = batch(TRI)
    good = dict(cutoff=3.0, max_radial=3, max_angular=2)
    before = expand(b, **good)
    # A longer cutoff keeps the first table small while the basis fails.
    with pytest.raises(ValueError, match=f"^{message}$"):
        expand(b, **{**good, **kw})
    with pytest.raises(ValueError, match=f"^{message}$"):
        d.compute_spherical_expansion_by_pair(*b, [1, 8], **{**good, **kw})
    assert np.array_equal(expand(b, **good), before)


def test_overlap_becomes_singular_at_some_max_radial():
    b = batch(LONE)
    messages = set()
    for n in range(4, 40, 4):
        try:
            expand(b, species=[8], max_radial=n, max_angular=0)
        except ValueError as error:
            messages.add(str(error))
            break
    assert messages == {"radial overlap matrix is singular, lower max_radial"}


# ---------------------------------------------------------------- compute_neighbor_list


def test_neighbor_list_rows_and_keep_rule():
    b = batch(TRI)
    cutoff = 2.2
    pairs, offsets = d.compute_neighbor_list(*b, cutoff)
    assert pairs.shape[1] == 9 and offsets.dtype == np.int64 and pairs.dtype == np.float64
    expected = set()
    positions, cell = TRI[1], TRI[2]
    for i in range(3):
        for j, v in environment(positions, cell, i, cutoff):
            shift = np.rint((v + positions[i] - positions[j]) @ np.linalg.inv(cell)).astype(int)
            if j == i and not shift.any():
                continue
            expected.add((i, j, *shift))
    got = {tuple(int(x) for x in row[:5]) for row in pairs}
    assert got == expected and len(pairs) == len(expected)
    for row in pairs:
        i, j = int(row[0]), int(row[1])
        vector = positions[j] + row[2:5] @ cell - positions[i]
        np.testing.assert_allclose(row[5:8], vector, atol=1e-12)
        assert row[8] == pytest.approx(np.linalg.norm(vector), abs=1e-12)
    assert list(offsets) == [0, len(pairs)]
    # Rows grouped by ascending centre.
    assert np.all(np.diff(pairs[:, 0]) >= 0)


@pytest.mark.parametrize("full, self_pairs", [(True, False), (False, False), (True, True), (False, True)])
def test_neighbor_list_variants(full, self_pairs):
    b = batch(TRI)
    base, _ = d.compute_neighbor_list(*b, 4.5, True, True)
    got, _ = d.compute_neighbor_list(*b, 4.5, full, self_pairs)

    def keep(row):
        i, j, zero = int(row[0]), int(row[1]), not row[2:5].any()
        if j != i:
            return full or j > i
        return (not zero) or self_pairs

    assert np.array_equal(got, base[[keep(r) for r in base]])
    if self_pairs:
        selfs = got[(got[:, 0] == got[:, 1]) & ~got[:, 2:5].any(axis=1)]
        assert len(selfs) == 3 and not selfs[:, 2:].any()
    if not full:
        # Every image of an atom with itself is there at s and at -s.
        images = {tuple(r[:5]) for r in got if r[0] == r[1] and r[2:5].any()}
        assert images and all((r[0], r[1], -r[2], -r[3], -r[4]) in images for r in images)


def test_neighbor_list_batch_indices_empty_structures_and_cutoff_edge():
    b = batch(TRI, EMPTY, DIMER)
    pairs, offsets = d.compute_neighbor_list(*b, 2.0)
    assert offsets[1] == offsets[2]
    second = pairs[offsets[2]:offsets[3]]
    assert set(second[:, 0]) == {3.0, 4.0}
    # A neighbour at exactly the cutoff is kept.
    r = float(np.linalg.norm(DIMER[1][1] - DIMER[1][0]))
    p2, o2 = d.compute_neighbor_list(*batch(DIMER), r)
    assert len(p2) == 2 and p2[0, 8] == pytest.approx(r)
    z_pairs, z_offsets = d.compute_neighbor_list(*zero_batch(), 2.0)
    assert z_pairs.shape == (0, 9) and list(z_offsets) == [0]


# ---------------------------------------------------------------- sorted distances and composition


def test_sorted_distances_blocks_padding_and_merge():
    b = batch(TRI)
    cutoff, m = 3.0, 4
    sep = d.compute_sorted_distances(*b, [1, 8, 6], cutoff, m)
    merged = d.compute_sorted_distances(*b, [1, 8, 6], cutoff, m, separate_neighbor_types=False)
    assert sep.shape == (3, 12) and merged.shape == (3, 4)
    numbers, positions, cell = TRI
    for i in range(3):
        env = [(j, np.linalg.norm(v)) for j, v in environment(positions, cell, i, cutoff) if np.linalg.norm(v) > 0]
        for t, z in enumerate([1, 8, 6]):
            dist = sorted(r for j, r in env if numbers[j] == z)
            blk = sep[i, t * m:(t + 1) * m]
            if not dist:
                assert not blk.any()
            else:
                want = (dist + [cutoff] * m)[:m]
                np.testing.assert_allclose(blk, want, rtol=1e-14)
        alld = sorted(r for _, r in env)
        np.testing.assert_allclose(merged[i], (alld + [cutoff] * m)[:m], rtol=1e-14)


def test_sorted_distances_lonely_atom_and_own_images():
    far = d.compute_sorted_distances(*batch(LONE), [8], 3.0, 3)
    assert not far.any()
    small = (np.array([8], np.int32), np.array([[0.2, 0.3, 0.1]]), np.eye(3) * 2.0)
    row = d.compute_sorted_distances(*batch(small), [8], 2.5, 8)[0]
    np.testing.assert_allclose(row, [2.0] * 6 + [2.5] * 2)
    # More neighbours than columns: the smallest are kept.
    row = d.compute_sorted_distances(*batch(small), [8], 3.0, 7)[0]
    np.testing.assert_allclose(row, [2.0] * 6 + [2.0 * math.sqrt(2)])
    assert d.compute_sorted_distances(*zero_batch(), [1], 2.0, 3).shape == (0, 3)


def test_atomic_composition():
    b = batch(TRI, EMPTY, FIVE)
    per = d.compute_atomic_composition(*b, [8, 1])
    np.testing.assert_array_equal(per, [[1, 2], [0, 0], [2, 3]])
    atoms = d.compute_atomic_composition(*b, [8, 1], per_system=False)
    np.testing.assert_array_equal(atoms, np.eye(2)[[1, 0, 1, 0, 1, 1, 0, 1]])
    control = d.ComputeControl()
    assert d.compute_atomic_composition(*zero_batch(), [1], control=control).shape == (0, 1)
    assert (control.completed(), control.total()) == (0, 0)


# ---------------------------------------------------------------- spherical expansion against quadrature


@pytest.mark.parametrize("structure, cutoff", [(DIMER, 2.0), (TRI, 2.6)])
def test_expansion_against_quadrature(structure, cutoff):
    n_max, l_max, dw = 3, 3, 0.45
    b = batch(structure)
    got = expand(b, cutoff=cutoff, density_width=dw, max_radial=n_max, max_angular=l_max)
    numbers, positions, cell = structure
    species = [1, 8]
    for i in range(len(numbers)):
        env = environment(positions, cell, i, cutoff)
        vectors = [v for _, v in env]
        coeffs = quadrature_coefficients(vectors, dw, n_max, l_max, cutoff)
        want = np.zeros(((len(species)) * (l_max + 1) ** 2 * (n_max + 1)))
        for (j, v), c in zip(env, coeffs):
            r = np.linalg.norm(v)
            if r >= cutoff:
                continue
            t = species.index(numbers[j])
            fc = cutoff_fn(r, cutoff)
            for lm in range((l_max + 1) ** 2):
                for n in range(n_max + 1):
                    want[(t * (l_max + 1) ** 2 + lm) * (n_max + 1) + n] += fc * c[n, lm]
        a = species.index(numbers[i])
        width = len(want)
        np.testing.assert_allclose(got[i, a * width:(a + 1) * width], want, rtol=0, atol=2e-9)
        other = np.delete(got[i].reshape(2, width), a, axis=0)
        assert not other.any()


def test_isolated_atom_closed_form():
    n_max, l_max, dw, rc = 4, 3, 0.3, 3.0
    row = expand(batch(LONE), species=[8], cutoff=rc, density_width=dw, max_radial=n_max, max_angular=l_max)[0]
    sig, weights = orthonormal_basis(n_max, rc)
    kappa = 1 / (2 * dw * dw)
    # Integral of the centred density against each primitive, in closed form.
    prim = np.array([
        4 * np.pi * (np.pi * dw * dw) ** -0.75 * math.gamma((k + 3) / 2) / (2 * (kappa + 1 / (2 * s * s)) ** ((k + 3) / 2))
        for k, s in enumerate(sig)])
    want = np.zeros(((l_max + 1) ** 2, n_max + 1))
    want[0] = weights.T @ prim / math.sqrt(4 * np.pi)
    np.testing.assert_allclose(row.reshape((l_max + 1) ** 2, n_max + 1), want, rtol=1e-11, atol=1e-14)


def test_cutoff_taper_and_edge():
    # A neighbour exactly at the cutoff contributes nothing; the taper below.
    numbers, positions, cell = DIMER
    r = float(np.linalg.norm(positions[1] - positions[0]))
    at_edge = expand(batch(DIMER), cutoff=r, max_radial=2, max_angular=2)
    lone = expand(batch((numbers[:1], positions[:1], cell)), species=[1, 8], cutoff=r, max_radial=2, max_angular=2)
    np.testing.assert_array_equal(at_edge[0], lone[0])
    # cutoff below 0.5: the taper covers the whole range, f_c(0) = 1.
    pair = (np.array([1, 1], np.int32), np.array([[0.0, 0.0, 0.0], [0.1, 0.05, 0.0]]), np.eye(3) * 6.0)
    values, _, pairs = d.compute_spherical_expansion_by_pair(*batch(pair), [1], cutoff=0.4, density_width=0.3,
                                                            max_radial=1, max_angular=1)
    for row, p in zip(values, pairs):
        if p[8] == 0:
            continue
        c = quadrature_coefficients([p[5:8]], 0.3, 1, 1, 0.4)[0]
        fc = (np.cos(np.pi * p[8] / 0.4) + 1) / 2
        np.testing.assert_allclose(row.reshape(4, 2), fc * c.T, rtol=0, atol=1e-9)


def test_kinds_layout_identities():
    b = batch(FIVE)
    kw = dict(cutoff=2.8, max_radial=3, max_angular=3)
    e0 = expand(b, **kw)
    for k in (1, 7, -5):
        assert np.array_equal(expand(b, kind=k, **kw), e0)
    s, nn, ll = 2, 4, 4
    c = e0.reshape(5, s, s, ll * ll, nn)  # [atom, centre block, t, lm, n]
    e2 = expand(b, kind=2, **kw)
    assert e2.shape == (5, s * s * nn)
    np.testing.assert_allclose(e2.reshape(5, s, s, nn), c[:, :, :, 0, :], rtol=1e-14, atol=1e-300)
    e3 = expand(b, kind=3, **kw)
    pairs = [(0, 0), (0, 1), (1, 1)]
    assert e3.shape == (5, s * len(pairs) * ll * nn * nn)
    e3 = e3.reshape(5, s, len(pairs), ll, nn, nn)
    for i, z in enumerate(FIVE[0]):
        a = [1, 8].index(z)
        assert not np.delete(e3[i], a, axis=0).any()
        for p, (t1, t2) in enumerate(pairs):
            for l in range(ll):
                blk1 = c[i, a, t1, l * l:(l + 1) ** 2]
                blk2 = c[i, a, t2, l * l:(l + 1) ** 2]
                want = (1 if t1 == t2 else math.sqrt(2)) * (-1) ** l / math.sqrt(2 * l + 1) * blk1.T @ blk2
                np.testing.assert_allclose(e3[i, a, p, l], want, rtol=1e-12, atol=1e-15)


def test_power_spectrum_one_species_and_l0():
    one = (np.array([8, 8], np.int32), FIVE[1][:2], FIVE[2])
    e3 = expand(batch(one), species=[8], cutoff=3.0, max_radial=2, max_angular=0, kind=3)
    e0 = expand(batch(one), species=[8], cutoff=3.0, max_radial=2, max_angular=0)
    assert e3.shape == (2, 9)
    np.testing.assert_allclose(e3.reshape(2, 3, 3), e0[:, :, None] * e0[:, None, :], rtol=1e-14)


# ---------------------------------------------------------------- by pair


def test_by_pair_rows_and_sum():
    b = batch(TRI, FIVE)
    kw = dict(cutoff=2.7, max_radial=3, max_angular=2)
    values, offsets, pairs = d.compute_spherical_expansion_by_pair(*b, [1, 8], **kw)
    nl, nl_off = d.compute_neighbor_list(*b, 2.7, self_pairs=True)
    assert np.array_equal(pairs, nl) and np.array_equal(offsets, nl_off)
    w = 9 * 4
    assert values.shape == (len(pairs), w)
    full = expand(b, **kw)
    numbers = b[0]
    for i in range(len(numbers)):
        a = [1, 8].index(numbers[i])
        for t, z in enumerate([1, 8]):
            rows = (pairs[:, 0] == i) & (numbers[pairs[:, 1].astype(int)] == z)
            want = full[i, a * 2 * w + t * w:a * 2 * w + (t + 1) * w]
            np.testing.assert_allclose(values[rows].sum(axis=0), want, rtol=1e-12, atol=1e-15)
    selfs = (pairs[:, 0] == pairs[:, 1]) & ~pairs[:, 2:5].any(axis=1)
    assert selfs.sum() == len(numbers)
    v = values[selfs].reshape(-1, 9, 4)
    assert v[:, 0].any() and not v[:, 1:].any()


def test_by_pair_zero_batch_and_edge_pair():
    values, offsets, pairs = d.compute_spherical_expansion_by_pair(*zero_batch(), [1], max_radial=2, max_angular=1)
    assert values.shape == (0, 12) and list(offsets) == [0] and pairs.shape == (0, 9)
    r = float(np.linalg.norm(DIMER[1][1] - DIMER[1][0]))
    values, _, pairs = d.compute_spherical_expansion_by_pair(*batch(DIMER), [1, 8], cutoff=r, max_radial=1)
    edge = np.isclose(pairs[:, 8], r, rtol=1e-14)
    assert edge.sum() == 2 and not values[edge].any()


# ---------------------------------------------------------------- invariances


def l_norms(e, n_atoms, s, l_max, n_count):
    c = e.reshape(n_atoms, s, s, (l_max + 1) ** 2, n_count)
    return np.array([np.linalg.norm(c[:, :, :, l * l:(l + 1) ** 2], axis=3) for l in range(l_max + 1)])


@pytest.mark.parametrize("kind", [0, 4])
def test_rotation_keeps_l_block_norms(kind):
    numbers, positions, cell = FIVE
    kw = dict(cutoff=2.9, max_radial=3, max_angular=3, kind=kind)
    q = rotation(3)
    e = expand(batch(FIVE), **kw)
    er = expand(batch((numbers, positions @ q.T, cell @ q.T)), **kw)
    np.testing.assert_allclose(l_norms(er, 5, 2, 3, 4), l_norms(e, 5, 2, 3, 4), rtol=1e-9, atol=1e-12)
    if kind == 0:
        # An l = 1 block is a vector: it turns with the structure (order y, z, x).
        c = e.reshape(5, 2, 2, 16, 4)[:, :, :, 1:4][..., [2, 0, 1], :]
        cr = er.reshape(5, 2, 2, 16, 4)[:, :, :, 1:4][..., [2, 0, 1], :]
        np.testing.assert_allclose(cr, np.einsum("ab,ijkbn->ijkan", q, c), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("kind", [0, 2, 3, 4])
def test_translation_wrapping_permutation(kind):
    numbers, positions, cell = FIVE
    kw = dict(cutoff=2.9, max_radial=2, max_angular=2, kind=kind)
    e = expand(batch(FIVE), **kw)
    shifted = expand(batch((numbers, positions + [0.37, -1.2, 2.05], cell)), **kw)
    np.testing.assert_allclose(shifted, e, rtol=1e-9, atol=1e-12)
    wrapped = positions.copy()
    wrapped[2] += cell[0] - 2 * cell[2]
    np.testing.assert_allclose(expand(batch((numbers, wrapped, cell)), **kw), e, rtol=1e-9, atol=1e-12)
    perm = np.array([3, 0, 4, 2, 1])
    np.testing.assert_allclose(expand(batch((numbers[perm], positions[perm], cell)), **kw), e[perm],
                               rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("kind", [0, 3, 4])
def test_supercell(kind):
    numbers, positions, cell = TRI
    kw = dict(cutoff=2.6, max_radial=2, max_angular=2, kind=kind)
    e = expand(batch(TRI), **kw)
    reps = [(a, b_, c) for a in range(2) for b_ in range(1) for c in range(2)]
    big_pos = np.concatenate([positions + np.array(r) @ cell for r in reps])
    big_cell = cell * np.array([2, 1, 2])[:, None]
    big = expand(batch((np.tile(numbers, len(reps)), big_pos, big_cell)), **kw)
    np.testing.assert_allclose(big, np.tile(e, (len(reps), 1)), rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_bit_identical_across_thread_counts(entry):
    b = batch(FIVE, TRI, DIMER, FIVE, TRI)
    runs = {
        "neighbor_list": lambda t: d.compute_neighbor_list(*b, 2.5),
        "distances": lambda t: d.compute_sorted_distances(*b, [1, 8], 3.0, 6, num_threads=t),
        "composition": lambda t: d.compute_atomic_composition(*b, [1, 8], per_system=False),
        "expansion": lambda t: expand(b, cutoff=3.0, max_radial=3, max_angular=3, kind=3, num_threads=t),
        "lode": lambda t: expand(b, cutoff=3.0, max_radial=3, max_angular=3, kind=4, num_threads=t),
        "by_pair": lambda t: d.compute_spherical_expansion_by_pair(*b, [1, 8], cutoff=3.0, num_threads=t),
    }[entry]
    first = runs(1)
    for t in (2, 8):
        again = runs(t)
        if isinstance(first, tuple):
            assert all(np.array_equal(x, y) for x, y in zip(first, again))
        else:
            assert np.array_equal(first, again)
    one = expand(batch(FIVE), cutoff=3.0, max_radial=3, max_angular=3, num_threads=1)
    assert np.array_equal(one, expand(batch(FIVE), cutoff=3.0, max_radial=3, max_angular=3, num_threads=8))


def test_zero_batch_shapes():
    control = d.ComputeControl()
    assert expand(zero_batch(), species=[1, 8], max_radial=2, max_angular=1, control=control).shape == (0, 48)
    assert (control.completed(), control.total()) == (0, 0)
    assert expand(zero_batch(), species=[1, 8], max_radial=2, max_angular=1, kind=3).shape == (0, 108)


def test_table_cache_reuse_and_rebuild():
    b = batch(FIVE)
    kw = dict(max_radial=3, max_angular=2)
    a = expand(b, cutoff=2.5, density_width=0.3, **kw)
    expand(b, cutoff=2.5, density_width=0.5, **kw)
    expand(b, cutoff=3.5, density_width=0.3, **kw)
    assert np.array_equal(expand(b, cutoff=2.5, density_width=0.3, **kw), a)


def test_python_threads_keep_their_own_tables():
    import threading

    b = batch(FIVE, TRI)
    settings = [dict(cutoff=2.5, max_radial=3, max_angular=2), dict(cutoff=3.1, max_radial=4, max_angular=3),
                dict(cutoff=2.8, max_radial=2, max_angular=2, kind=4)]
    want = [expand(b, **kw) for kw in settings]
    failures = []

    def worker(index):
        for _ in range(6):
            if not np.array_equal(expand(b, **settings[index]), want[index]):
                failures.append(index)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(settings))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# Bases whose last primitive's normalisation Gamma(n + 3/2) leaves double range
# are refused with the Gamma message, also at the very top of the int32 range
# (where n_max_radial + 1 itself would not fit); a valid call afterwards is
# unaffected.
HUGE_BASES = [
    ("expansion", dict(max_radial=171)),
    ("expansion", dict(max_radial=2**31 - 1)),
    ("radial", dict(max_radial=2**31 - 1, kind=2)),
    ("lode", dict(max_radial=2**31 - 1, kind=4)),
    ("by_pair", dict(max_radial=171)),
    ("by_pair", dict(max_radial=2**31 - 1)),
    ("by_pair", dict(max_radial=0, max_angular=2**31 - 1)),
]


@pytest.mark.parametrize("entry, kw", HUGE_BASES)
def test_largest_bases_are_gamma_failures(entry, kw):
    before = expand(batch(TRI), cutoff=2.5, max_radial=2, max_angular=1)
    with pytest.raises(ValueError) as err:
        if entry == "by_pair":
            d.compute_spherical_expansion_by_pair(*batch(TRI), [1, 8], cutoff=2.5, **kw)
        else:
            # No atoms, so the result itself has no elements to allocate.
            expand(zero_batch(), cutoff=2.5, **kw)
    assert str(err.value) == "expansion radial basis is numerically singular"
    assert np.array_equal(expand(batch(TRI), cutoff=2.5, max_radial=2, max_angular=1), before)


# A thread count far above what can run is capped by the runtime: a single
# structure (centres split over the threads) gives the same rows as one thread
# and keeps no scratch for threads that never exist.
@pytest.mark.parametrize("kind", [0, 3, 4])
def test_huge_thread_count_on_one_structure(kind):
    b = batch(TRI)
    kw = dict(cutoff=2.5, max_radial=2, max_angular=2, kind=kind)
    assert np.array_equal(expand(b, num_threads=2**31 - 1, **kw), expand(b, num_threads=1, **kw))
