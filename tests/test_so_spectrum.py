"""compute_so_spectrum: SO(3) power spectra against a Gauss-Legendre quadrature
of the neighbour density expansion, bispectra against Wigner-D matrices and
exact Clebsch-Gordan coefficients, invariances, column counts, messages and
their order, progress and cancellation."""

import math
from fractions import Fraction
from functools import lru_cache

import numpy as np
import pytest
from scipy import special

import _descriptor_cpp as dc
from helpers import batch_of, image_translations, outputs_by_thread_count, raises


# ---------------------------------------------------------------- references


def neighbour_entries(pos, cell, cutoff):
    """Per atom: index, vector and distance of every periodic image within the
    cut-off (inclusive), the atom itself excluded."""
    translations = image_translations(pos, cell, cutoff)
    out = []
    for i in range(len(pos)):
        vec = pos[None, :, :] + translations[:, None, :] - pos[i]
        dist = np.linalg.norm(vec, axis=-1)
        mask = (dist <= cutoff) & (dist > 0)
        _, j = np.nonzero(mask)
        out.append((j, vec[mask], dist[mask]))
    return out

def scaled_in(l, t):
    """exp(-t) i_l(t) from SciPy's exponentially scaled Bessel function."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    small = t < 1e-12
    out[small] = 1.0 if l == 0 else 0.0
    ts = t[~small]
    out[~small] = np.sqrt(np.pi / (2 * ts)) * special.ive(l + 0.5, ts)
    return out

def radial_basis(n_max, rc):
    """Orthonormalised (rc - r)^(m+2) on [0, rc] with weight r^2, by Gauss-Legendre."""
    x, w = special.roots_legendre(400)
    r = (x + 1) * rc / 2; w = w * rc / 2
    phi = np.array([(rc - r) ** (m + 3) for m in range(n_max)])
    norm = np.sqrt((phi**2 * r**2 * w).sum(1))
    phi = phi / norm[:, None]
    S = (phi * r**2 * w) @ phi.T
    lam, V = np.linalg.eigh(S)
    W = V @ np.diag(lam ** -0.5) @ V.T
    return lambda rr: W @ (np.array([(rc - rr) ** (m + 3) for m in range(n_max)]) / norm[:, None])

def power_reference(numbers, pos, cell, n_max, l_max, rc, alpha, weight_on=False, nodes="legendre"):
    """Coefficients of the smeared neighbour density on radial function u and
    Y_lm: the radial integral of g_u(r') r'^2 exp(-alpha (r'^2 + d^2)) i_l(2 alpha r' d)
    by 600-point Gauss-Legendre ("legendre") or by the Chebyshev nodes of the
    descriptor ("chebyshev"), with SciPy's spherical harmonics."""
    basis = radial_basis(n_max, rc)
    if nodes == "legendre":
        x, w = special.roots_legendre(600)
        w = w * rc / 2
    else:
        nq = 10 * (n_max + l_max + 1)
        k = np.arange(1, nq + 1)
        x = np.cos((2 * k - 1) * np.pi / (2 * nq))
        w = np.sqrt(1 - x**2) * np.pi / nq * rc / 2
    rq = (x + 1) * rc / 2
    g = basis(rq) * w * rq**2
    rows = []
    for i, (j, vec, d) in enumerate(neighbour_entries(pos, cell, rc)):
        keep = d < rc
        j, vec, d = j[keep], vec[keep], d[keep]
        c = np.zeros((n_max, l_max + 1, 2 * l_max + 1), complex)
        theta = np.arccos(np.clip(vec[:, 2] / d, -1, 1)); phi = np.arctan2(vec[:, 1], vec[:, 0])
        sign = np.where(weight_on & (numbers[j] != numbers[i]), -1.0, 1.0)
        A = 0.5 * (np.cos(np.pi * d / rc) + 1) * numbers[j] * sign * 4 * np.pi
        for l in range(l_max + 1):
            t = 2 * alpha * rq[None, :] * d[:, None]
            b = scaled_in(l, t) * np.exp(-alpha * (rq[None, :] - d[:, None]) ** 2)
            X = b @ g.T                     # neighbour, u
            for m in range(-l, l + 1):
                Y = special.sph_harm_y(l, m, theta, phi)
                c[:, l, m + l_max] = (X * (A * Y)[:, None]).sum(0) * math.sqrt(2 * math.sqrt(2) * math.pi / (2 * l + 1))
        row = []
        for u in range(n_max):
            for v in range(u + 1):
                row.extend((c[u, l] * c[v, l].conj()).real.sum() for l in range(l_max + 1))
        rows.append(row)
    return np.array(rows)

@lru_cache(maxsize=None)
def cg_exact(j1, m1, j2, m2, j, m):
    """<j1/2 m1/2 j2/2 m2/2 | j/2 m/2> (all doubled) by Racah's formula in exact arithmetic."""
    if m1 + m2 != m or abs(m1) > j1 or abs(m2) > j2 or abs(m) > j:
        return 0.0
    if j < abs(j1 - j2) or j > j1 + j2 or (j1 + j2 + j) % 2:
        return 0.0
    f = math.factorial
    A, B, C = (j1 + j2 - j) // 2, (j1 - j2 + j) // 2, (-j1 + j2 + j) // 2
    pre = Fraction((j + 1) * f(A) * f(B) * f(C), f((j1 + j2 + j) // 2 + 1))
    pre *= f((j + m) // 2) * f((j - m) // 2) * f((j1 - m1) // 2) * f((j1 + m1) // 2) * f((j2 - m2) // 2) * f((j2 + m2) // 2)
    s = Fraction(0)
    for k in range(0, j1 + j2 + j + 1):
        args = [k, A - k, (j1 - m1) // 2 - k, (j2 + m2) // 2 - k, (j - j2 + m1) // 2 + k, (j - j1 - m2) // 2 + k]
        if min(args) < 0:
            continue
        den = 1
        for x in args:
            den *= f(x)
        s += Fraction((-1) ** k, den)
    sign = 1 if s >= 0 else -1
    return sign * math.sqrt(pre * s * s)

def wigner_u(j, a, b):
    """Spin-j/2 matrix of the SU(2) element [[conj a, b], [-conj b, a]] on homogeneous
    polynomials: element [ma][mb] from (conj(a) x - conj(b) y)^(j-mb) (b x + a y)^mb."""
    f = math.factorial
    U = np.zeros((j + 1, j + 1), complex)
    for mb in range(j + 1):
        p1 = np.array([math.comb(j - mb, k) * np.conj(a) ** (j - mb - k) * (-np.conj(b)) ** k for k in range(j - mb + 1)])
        p2 = np.array([math.comb(mb, k) * b ** (mb - k) * a ** k for k in range(mb + 1)])
        coeff = np.convolve(p1, p2)     # coefficient of x^(j-ma) y^ma
        for ma in range(j + 1):
            U[ma, mb] = coeff[ma] * math.sqrt(f(j - ma) * f(ma) / (f(j - mb) * f(mb)))
    return U

def triples(J, diagonal, snap):
    if J < 0:
        return []
    if snap and diagonal == 2:
        return [(j, j, j) for j in range(J + 1)]
    out = []
    for j1 in range(J + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(J, j1 + j2) + 1, 2):
                if not snap or diagonal == 3:
                    ok = j >= j1
                elif diagonal == 1:
                    ok = j1 == j2
                else:
                    ok = True
                if ok:
                    out.append((j1, j2, j))
    return out

def bispectrum_reference(numbers, pos, cell, kind, J, diagonal, cutoff, rfac0=1.0, rmin0=0.0, weights=None,
                         weight_scale=1.0, radii=None, rcutfac=1.0, normalize_u=False):
    search = 2 * max(radii) * rcutfac if radii is not None else cutoff
    rows = []
    for i, (js, vec, d) in enumerate(neighbour_entries(pos, cell, search)):
        self_w = numbers[i] if kind == 1 else 1.0
        U = [self_w * np.eye(j + 1, dtype=complex) for j in range(J + 1)]
        for k, v, r in zip(js, vec, d):
            rc = (radii[i] + radii[k]) * rcutfac if radii is not None else cutoff
            if r > rc or r <= 1e-8:
                continue
            th = np.pi * rfac0 * (r - rmin0) / (rc - rmin0)
            a = np.cos(th) - 1j * v[2] / r * np.sin(th)
            b = (v[1] - 1j * v[0]) / r * np.sin(th)
            sw = 1.0 if r <= rmin0 else 0.5 * (np.cos(np.pi * (r - rmin0) / (rc - rmin0)) + 1)
            w = numbers[k] if kind == 1 else (weights[k] if weights is not None else weight_scale)
            for j in range(J + 1):
                U[j] = U[j] + sw * w * wigner_u(j, a, b)
        if normalize_u:
            U = [U[j] * 4 * np.pi / np.sqrt(j + 1) for j in range(J + 1)]
        row = []
        for j1, j2, j in triples(J, diagonal, kind == 3):
            if (j1 + j2 + j) % 2:
                row.append(0.0)
                continue
            C = np.zeros(((j1 + 1) * (j2 + 1), j + 1))
            for m1 in range(j1 + 1):
                for m2 in range(j2 + 1):
                    for m in range(j + 1):
                        C[m1 * (j2 + 1) + m2, m] = cg_exact(j1, 2 * m1 - j1, j2, 2 * m2 - j2, j, 2 * m - j)
            Z = C.T @ np.kron(U[j1], U[j2]) @ C
            row.append((np.conj(U[j]) * Z).sum().real)
        rows.append(row)
    return np.array(rows)


# ---------------------------------------------------------------- helpers

PARAMETERS = "invalid SO spectrum descriptor parameters"
WEIGHTS_LENGTH = "neighbor_weights must contain one value per atom"
RMIN0 = "cutoff must be larger than rmin0"
RADII_LENGTH = "neighbor_radii must contain one value per atom"
RADII_VALUES = "neighbor_radii must be finite and positive"
RADII_RMIN0 = "neighbor radii and rcutfac must define a cutoff larger than rmin0"
WEIGHTS_FINITE = "neighbor_weights must be finite"
SINGULAR_OVERLAP = "radial overlap matrix is singular, lower n_max"
PERIODIC = "only fully periodic structures are supported"
SINGULAR_CELL = "cell matrix is singular"
CANCELLED = "descriptor computation cancelled"

TRICLINIC = np.array([[3.4, 0.0, 0.0], [0.7, 3.2, 0.0], [-0.4, 0.5, 3.7]])


def compute(*structures, **kw):
    return dc.compute_so_spectrum(**batch_of(*structures), **kw)


@pytest.fixture(scope="module")
def three():
    rng = np.random.default_rng(3)
    return (np.array([1, 8, 6]), rng.uniform(0, 1, (3, 3)) @ TRICLINIC, TRICLINIC)


@pytest.fixture(scope="module")
def four():
    rng = np.random.default_rng(44)
    cell = 1.15 * TRICLINIC
    return (np.array([8, 1, 1, 6]), rng.uniform(0, 1, (4, 3)) @ cell, cell)


def relative_error(got, ref):
    return np.abs(got - ref).max() / np.abs(ref).max()


# ---------------------------------------------------------------- widths

# Hand counts. SO(3): n (n + 1) / 2 pairs (u >= v) times l_max + 1 orders.
# SO(4), J = 2 l_max, triples with j >= j1: J = 0 -> (0,0,0); J = 2 -> (0,0,0),
# (1,0,1), (1,1,2), (2,0,2), (2,2,2). Kind 3, J = 3: 8 with diagonal 3, 4 with
# diagonal 2 ((j,j,j)), 7 with diagonal 1 (j1 = j2: (0,0,0), (1,1,0), (1,1,2),
# (2,2,0), (2,2,2), (3,3,0), (3,3,2)), 15 with every triple kept.
@pytest.mark.parametrize(
    "kw, columns",
    [
        ({}, 24),
        (dict(n_max=1, l_max=0), 1),
        (dict(n_max=4, l_max=2), 30),
        (dict(n_max=2, l_max=12), 39),
        (dict(kind=3), 8),
        (dict(kind=3, diagonal=2), 4),
        (dict(kind=3, diagonal=1), 7),
        (dict(kind=3, diagonal=0), 15),
        (dict(kind=3, diagonal=-7), 15),
        (dict(kind=3, twojmax=2), 5),
        (dict(kind=3, twojmax=0), 1),
        (dict(kind=1), 30),
        (dict(kind=2), 30),
        (dict(kind=2, diagonal=1), 30),
        (dict(kind=7, l_max=1), 5),
        (dict(kind=-1, l_max=0), 1),
    ],
)
def test_column_counts(three, kw, columns):
    out = compute(three, **kw)
    assert out.shape == (3, columns) and out.dtype == np.float64


def test_column_counts_match_the_enumerated_triples(three):
    for J, diagonal in [(4, 3), (5, 0), (6, 1), (7, 2)]:
        assert compute(three, kind=3, twojmax=J, diagonal=diagonal).shape[1] == len(triples(J, diagonal, True))
    for l_max in range(5):
        assert compute(three, kind=2, l_max=l_max).shape[1] == len(triples(2 * l_max, 3, False))


def test_empty_batch_and_structure_without_atoms(three):
    control = dc.ComputeControl()
    out = dc.compute_so_spectrum(**batch_of(), control=control)
    assert out.shape == (0, 24) and control.total() == 0
    empty = (np.zeros(0, int), np.zeros((0, 3)), TRICLINIC)
    control = dc.ComputeControl()
    out = compute(three, empty, three, kind=2, control=control)
    ref = compute(three, kind=2)
    np.testing.assert_array_equal(out, np.vstack([ref, ref]))
    assert (control.completed(), control.total()) == (3, 3)


# ---------------------------------------------------------------- SO(3) values


@pytest.mark.parametrize(
    "n_max, l_max, cutoff, alpha, weight_on, rtol",
    [
        (3, 3, 3.5, 2.0, False, 1e-9),
        (4, 5, 4.0, 1.0, True, 1e-9),
        (1, 0, 3.0, 0.5, False, 1e-6),     # only 20 Chebyshev nodes: their own truncation
        (2, 12, 3.5, 2.0, False, 1e-9),    # orders where the upward recurrence fails
        (2, 30, 3.0, 3.0, True, 1e-9),
        (3, 4, 3.5, 40.0, False, 1e-9),    # alpha cutoff^2 = 490: unscaled forms overflow
        (8, 2, 3.5, 2.0, False, 1e-5),     # the largest radial set accepted
    ],
)
def test_power_spectrum_matches_density_quadrature(three, n_max, l_max, cutoff, alpha, weight_on, rtol):
    numbers, pos, cell = three
    got = compute(three, n_max=n_max, l_max=l_max, cutoff=cutoff, alpha=alpha, weight_on=weight_on)
    assert np.isfinite(got).all()
    ref = power_reference(numbers, pos, cell, n_max, l_max, cutoff, alpha, weight_on)
    assert relative_error(got, ref) < rtol


# Gaussians far narrower than the node spacing are beyond the quadrature
# itself; the values must still be the finite sums over its nodes.
@pytest.mark.parametrize("alpha", [2.0, 60.0, 2000.0])
def test_power_spectrum_matches_chebyshev_transcription(four, alpha):
    numbers, pos, cell = four
    got = compute(four, n_max=3, l_max=6, alpha=alpha)
    ref = power_reference(numbers, pos, cell, 3, 6, 3.5, alpha, nodes="chebyshev")
    assert np.isfinite(got).all() and relative_error(got, ref) < 1e-11


def test_power_spectrum_defaults(three):
    numbers, pos, cell = three
    ref = power_reference(numbers, pos, cell, 3, 3, 3.5, 2.0)
    assert relative_error(compute(three), ref) < 1e-9


def column(u, v, l, l_max):
    return (u * (u + 1) // 2 + v) * (l_max + 1) + l


def test_opposite_pair_cancels_odd_orders():
    cell = np.eye(3) * 12.0
    v = np.array([0.9, -0.5, 1.1])
    s = (np.array([6, 1, 1]), np.array([[5, 5, 5], 5 + v, 5 - v]), cell)
    out = compute(s, n_max=3, l_max=5)[0]
    odd = [column(u, w, l, 5) for u in range(3) for w in range(u + 1) for l in (1, 3, 5)]
    even = [column(u, w, l, 5) for u in range(3) for w in range(u + 1) for l in (0, 2, 4)]
    assert np.abs(out[odd]).max() < 1e-12 * np.abs(out).max()
    assert np.abs(out[even]).min() > 0


def test_weight_on_with_only_foreign_neighbours_changes_nothing():
    cell = np.eye(3) * 12.0
    s = (np.array([8, 1, 1, 1]), np.array([[5, 5, 5], [6.1, 5.2, 5], [4.5, 4, 5.3], [5, 5.6, 6.4]]), cell)
    np.testing.assert_array_equal(compute(s, weight_on=True)[0], compute(s)[0])
    mixed = (np.array([8, 1, 8, 1]), s[1], cell)
    assert not np.array_equal(compute(mixed, weight_on=True)[0], compute(mixed)[0])


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_neighbour_at_exactly_the_cutoff_contributes_nothing(kind):
    cell = np.eye(3) * 10.0
    pair = (np.array([1, 1]), np.array([[1.0, 1.0, 1.0], [3.5, 1.0, 1.0]]), cell)
    alone = (np.array([1]), np.array([[1.0, 1.0, 1.0]]), cell)
    out = compute(pair, kind=kind, cutoff=2.5)
    np.testing.assert_array_equal(out, np.vstack([compute(alone, kind=kind, cutoff=2.5)] * 2))
    assert not np.array_equal(compute(pair, kind=kind, cutoff=2.5000001), out)


def test_isolated_atom_power_row_is_zero():
    out = compute((np.array([6]), np.zeros((1, 3)), np.eye(3) * 8.0))
    np.testing.assert_array_equal(out, np.zeros((1, 24)))


# ---------------------------------------------------------------- bispectra


BISPECTRUM_CASES = [
    # (kind, keyword arguments, reference arguments)
    (2, dict(l_max=2), dict(J=4, diagonal=3)),
    (1, dict(l_max=2), dict(J=4, diagonal=3)),
    (5, dict(l_max=1, weight_scale=0.7), dict(J=2, diagonal=3, weight_scale=0.7)),
    (-4, dict(l_max=3, normalize_u=True), dict(J=6, diagonal=3, normalize_u=True)),
    (3, dict(twojmax=4), dict(J=4, diagonal=3)),
    (3, dict(twojmax=5, diagonal=0, rmin0=0.4, rfac0=0.9), dict(J=5, diagonal=0, rmin0=0.4, rfac0=0.9)),
    (3, dict(twojmax=5, diagonal=2), dict(J=5, diagonal=2)),
    (3, dict(twojmax=4, diagonal=1, normalize_u=True), dict(J=4, diagonal=1, normalize_u=True)),
    (2, dict(l_max=2, neighbor_weights=[0.5, 1.5, -2.0]), dict(J=4, diagonal=3, weights=[0.5, 1.5, -2.0])),
    (3, dict(twojmax=3, neighbor_radii=[1.0, 1.6, 2.1], rcutfac=1.1, rmin0=0.3),
     dict(J=3, diagonal=3, radii=[1.0, 1.6, 2.1], rcutfac=1.1, rmin0=0.3)),
    # radii reaching beyond `cutoff`: those neighbours count too
    (2, dict(l_max=1, cutoff=1.0, neighbor_radii=[1.0, 1.6, 2.1], rcutfac=1.1),
     dict(J=2, diagonal=3, radii=[1.0, 1.6, 2.1], rcutfac=1.1)),
    (1, dict(l_max=1, cutoff=0.5, neighbor_radii=[1.3, 0.9, 1.7]), dict(J=2, diagonal=3, radii=[1.3, 0.9, 1.7])),
]


@pytest.mark.parametrize("kind, kw, ref_kw", BISPECTRUM_CASES)
def test_bispectrum_matches_wigner_reference(three, kind, kw, ref_kw):
    numbers, pos, cell = three
    got = compute(three, kind=kind, **kw)
    ref_kw = dict(ref_kw)
    J, diagonal = ref_kw.pop("J"), ref_kw.pop("diagonal")
    ref = bispectrum_reference(numbers, pos, cell, kind, J, diagonal, kw.get("cutoff", 3.5), **ref_kw)
    assert got.shape == ref.shape
    assert relative_error(got, ref) < 1e-12


def test_bispectrum_larger_index(four):
    numbers, pos, cell = four
    got = compute(four, kind=3, twojmax=8, cutoff=3.0)
    ref = bispectrum_reference(numbers, pos, cell, 3, 8, 3, 3.0)
    assert relative_error(got, ref) < 1e-12


@pytest.mark.parametrize("kind, self_weight", [(1, 7.0), (2, 1.0), (3, 1.0)])
def test_centre_without_neighbours_holds_only_its_self_weight(kind, self_weight):
    # U_tot = w on every diagonal: Z = w^2 on the coupled diagonal, so each
    # value is w^3 (j + 1), and 0 where j1 + j2 + j is odd.
    out = compute((np.array([7]), np.zeros((1, 3)), np.eye(3) * 9.0), kind=kind, l_max=2, twojmax=4, diagonal=2)[0]
    ts = triples(4, 2, True) if kind == 3 else triples(4, 3, False)
    expected = [0.0 if (a + b + j) % 2 else self_weight**3 * (j + 1) for a, b, j in ts]
    np.testing.assert_allclose(out, expected, rtol=1e-14, atol=0)


LONE = (np.array([8]), np.array([[1.0, 1.0, 1.0]]), np.eye(3) * 9.0)
PAIR = (np.array([8, 8]), np.array([[1.0, 1.0, 1.0], [2.2, 1.4, 0.7]]), np.eye(3) * 9.0)


@pytest.mark.parametrize(
    "kw",
    [
        dict(kind=2, weight_scale=1e110),
        dict(kind=3, weight_scale=-1e110, twojmax=2),
        dict(kind=2, neighbor_weights=[1.0, 1.0, 1e110, 1e110]),
    ],
)
def test_weights_whose_bispectrum_leaves_double_range_are_refused(kw):
    # Finite weights the checks accept whose cubes a double cannot hold: one
    # close pair in the last structure makes the call refuse the whole batch
    # instead of returning inf or NaN columns. The lone atoms alone are fine.
    with raises(ValueError, "SO spectrum parameters give non-finite descriptors"):
        compute(LONE, LONE, PAIR, cutoff=3.0, **kw)
    lone_kw = dict(kw, neighbor_weights=kw.get("neighbor_weights", [])[:2])
    assert np.all(np.isfinite(compute(LONE, LONE, cutoff=3.0, **lone_kw)))


def test_kinds_one_and_two_differ_only_by_weights(four):
    _, pos, cell = four
    same = (np.full(4, 1), pos, cell)
    np.testing.assert_array_equal(compute(same, kind=1), compute(same, kind=2))
    assert not np.allclose(compute(four, kind=1), compute(four, kind=2))


# ---------------------------------------------------------------- invariances

KIND_ARGS = [dict(kind=0, n_max=3, l_max=4), dict(kind=0, weight_on=True), dict(kind=1, l_max=2),
             dict(kind=3, twojmax=4, rmin0=0.2), dict(kind=2, l_max=2, neighbor_radii=[1.2, 1.5, 1.1, 1.9])]


def random_rotation(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


@pytest.mark.parametrize("kw", KIND_ARGS)
def test_rotation_translation_and_inversion(four, kw):
    numbers, pos, cell = four
    base = compute(four, **kw)
    R = random_rotation(np.random.default_rng(9))
    np.testing.assert_allclose(compute((numbers, pos @ R.T, cell @ R.T), **kw), base, rtol=1e-10,
                               atol=1e-12 * np.abs(base).max())
    shifted = (numbers, pos + np.array([0.37, -1.9, 2.6]), cell)
    np.testing.assert_allclose(compute(shifted, **kw), base, rtol=1e-10, atol=1e-12 * np.abs(base).max())


@pytest.mark.parametrize("kw", KIND_ARGS)
def test_permutation_and_supercell(four, kw):
    numbers, pos, cell = four
    base = compute(four, **kw)
    order = np.array([2, 0, 3, 1])
    pkw = dict(kw)
    if "neighbor_radii" in kw:
        pkw["neighbor_radii"] = list(np.asarray(kw["neighbor_radii"])[order])
    permuted = compute((numbers[order], pos[order], cell), **pkw)
    np.testing.assert_allclose(permuted, base[order], rtol=1e-12, atol=1e-13 * np.abs(base).max())
    skw = dict(kw)
    if "neighbor_radii" in kw:
        skw["neighbor_radii"] = list(kw["neighbor_radii"]) * 2
    sup = (np.concatenate([numbers, numbers]), np.vstack([pos, pos + cell[1]]), cell * np.array([[1], [2], [1]]))
    np.testing.assert_allclose(compute(sup, **skw), np.vstack([base, base]), rtol=1e-10,
                               atol=1e-12 * np.abs(base).max())


def test_batch_rows_equal_separate_calls(three, four):
    for kw in KIND_ARGS[:4]:
        together = compute(three, four, **kw)
        np.testing.assert_array_equal(together, np.vstack([compute(three, **kw), compute(four, **kw)]))


# ---------------------------------------------------------------- messages

BAD = [
    (dict(cutoff=0.0), PARAMETERS),
    (dict(cutoff=-1.0), PARAMETERS),
    (dict(cutoff=float("nan")), PARAMETERS),
    (dict(cutoff=float("inf")), PARAMETERS),
    (dict(alpha=0.0), PARAMETERS),
    (dict(kind=2, alpha=-1.0), PARAMETERS),
    (dict(weight_scale=float("nan")), PARAMETERS),
    (dict(rfac0=0.0), PARAMETERS),
    (dict(rmin0=-0.1), PARAMETERS),
    (dict(rmin0=float("inf")), PARAMETERS),
    (dict(rcutfac=0.0), PARAMETERS),
    (dict(rcutfac=float("nan")), PARAMETERS),
    (dict(l_max=-1), PARAMETERS),
    (dict(kind=3, l_max=-1), PARAMETERS),
    (dict(n_max=0), PARAMETERS),
    (dict(kind=2, n_max=-2), PARAMETERS),
    (dict(kind=3, twojmax=-1), PARAMETERS),
    (dict(kind=0, l_max=86), PARAMETERS),
    (dict(kind=2, l_max=21), PARAMETERS),
    (dict(kind=1, l_max=2**31 - 1), PARAMETERS),
    (dict(kind=3, twojmax=41), PARAMETERS),
    (dict(kind=3, twojmax=2**31 - 1), PARAMETERS),
    (dict(cutoff=0.0, neighbor_weights=[1.0]), PARAMETERS),
    (dict(neighbor_weights=[1.0, 2.0]), WEIGHTS_LENGTH),
    (dict(neighbor_weights=[1.0], neighbor_radii=[0.0]), WEIGHTS_LENGTH),
    (dict(neighbor_weights=[1.0], cutoff=0.5, rmin0=1.0), WEIGHTS_LENGTH),
    (dict(cutoff=1.0, rmin0=1.0), RMIN0),
    (dict(kind=2, cutoff=1.0, rmin0=2.0), RMIN0),
    (dict(neighbor_radii=[1.0]), RADII_LENGTH),
    (dict(neighbor_radii=[1.0, 1.0, 1.0, 1.0]), RADII_LENGTH),
    (dict(neighbor_radii=[1.0, 0.0, 1.0]), RADII_VALUES),
    (dict(neighbor_radii=[1.0, -1.0, 1.0]), RADII_VALUES),
    (dict(neighbor_radii=[1.0, float("nan"), 1.0]), RADII_VALUES),
    (dict(neighbor_radii=[1.0, float("inf"), 1.0]), RADII_VALUES),
    (dict(neighbor_radii=[1.0, 0.5, 1.0], rmin0=1.0), RADII_RMIN0),
    (dict(neighbor_radii=[1.0, 0.5, 1.0], rmin0=0.9, rcutfac=0.9), RADII_RMIN0),
    (dict(neighbor_weights=[1.0, float("nan"), 1.0]), WEIGHTS_FINITE),
    (dict(neighbor_weights=[1.0, float("inf"), 1.0], neighbor_radii=[1.0, 0.0, 1.0]), RADII_VALUES),
    (dict(neighbor_weights=[1.0, float("-inf"), 1.0], cutoff=0.1, rmin0=0.2), RMIN0),
    (dict(n_max=9), SINGULAR_OVERLAP),
    (dict(n_max=2**31 - 1), SINGULAR_OVERLAP),
    (dict(n_max=9, cutoff=0.0), PARAMETERS),
    (dict(n_max=9, neighbor_weights=[float("nan")] * 3), WEIGHTS_FINITE),
]


@pytest.mark.parametrize("kw, message", BAD)
def test_parameter_messages_in_order(three, kw, message):
    with raises(ValueError, message):
        compute(three, **kw)


@pytest.mark.parametrize(
    "kw",
    [
        dict(kind=2, n_max=9),           # only the power spectrum builds radial functions
        dict(kind=1, twojmax=-5),        # twojmax is read by kind 3 only
        dict(kind=3, l_max=50),          # l_max is not read by kind 3
        dict(cutoff=0.5, rmin0=1.0, neighbor_radii=[1.0, 1.0, 1.0]),  # with radii cutoff meets rmin0 no more
        dict(kind=0, l_max=85, n_max=1),
        dict(kind=2, l_max=2, neighbor_weights=[0.0, -1.0, 2.0]),
    ],
)
def test_accepted_parameters(three, kw):
    assert np.isfinite(compute(three, **kw)).all()


def test_batch_errors_come_first(three):
    b = batch_of(three)
    b["pbc"] = np.array([[1, 0, 1]], dtype=np.int32)
    with raises(ValueError, PERIODIC):
        dc.compute_so_spectrum(**b, cutoff=-1.0)
    b = batch_of(three)
    b["cells"] = np.zeros((1, 3, 3))
    with raises(ValueError, SINGULAR_CELL):
        dc.compute_so_spectrum(**b, n_max=9)


def test_cancelled_control_raises_before_reset(three):
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with raises(dc.CancelledError, CANCELLED):
        compute(three, control=control)
    assert (control.cancelled(), control.total(), control.completed()) == (True, 7, 0)
    with raises(ValueError, PARAMETERS):
        compute(three, control=control, alpha=0.0)
    with raises(ValueError, SINGULAR_OVERLAP):
        compute(three, control=control, n_max=12)


def test_progress_counts_structures(three, four):
    control = dc.ComputeControl()
    compute(three, four, three, kind=3, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (3, 3, False)


def test_arguments_by_position(three):
    b = batch_of(three)
    control = dc.ComputeControl()
    args = [b["numbers"], b["positions"], b["cells"], b["pbc"], b["offsets"], 3, 2, 1, 3.0, 1.5, False, True, 0.8,
            4, 0, control, 0.95, [1.0, 2.0, 0.5], 0.1, 1.2, [1.0, 1.3, 1.1]]
    got = dc.compute_so_spectrum(*args)
    kw = dict(kind=3, n_max=2, l_max=1, cutoff=3.0, alpha=1.5, weight_on=False, normalize_u=True, weight_scale=0.8,
              twojmax=4, diagonal=0, rfac0=0.95, neighbor_weights=[1.0, 2.0, 0.5], rmin0=0.1, rcutfac=1.2,
              neighbor_radii=[1.0, 1.3, 1.1])
    np.testing.assert_array_equal(got, compute(three, **kw))
    assert control.completed() == 1
    with pytest.raises(TypeError):
        compute(three, control=object())


def test_list_arguments_and_converted_arrays(three):
    numbers, pos, cell = three
    ref = compute(three, kind=2, l_max=1, neighbor_weights=[1.0, 2.0, 3.0])
    got = dc.compute_so_spectrum(numbers.astype(float).tolist(), pos.tolist(), [cell.tolist()], [[1, 1, 1]], [0, 3],
                                 kind=2, l_max=1, neighbor_weights=np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(got, ref)


def test_largest_doubled_index_keeps_the_coupling_orthonormal():
    # An isolated centre at twojmax 40: every even (j, j, j) must be (j + 1)
    # exactly as far as the Clebsch-Gordan coefficients are orthonormal.
    out = compute((np.array([1]), np.zeros((1, 3)), np.eye(3) * 9.0), kind=3, twojmax=40, diagonal=2)[0]
    expected = [0.0 if j % 2 else j + 1.0 for j in range(41)]
    np.testing.assert_allclose(out, expected, rtol=1e-10, atol=0)


CHILD = """
import sys, numpy as np, _descriptor_cpp as dc
rng = np.random.default_rng(5)
cell = np.eye(3) * 7.3 + rng.normal(0, 0.3, (3, 3))
pos = rng.uniform(0, 1, (24, 3)) @ cell
b = dict(numbers=rng.choice([1, 8], 24).astype(np.int32), positions=pos, cells=cell[None],
         pbc=np.ones((1, 3), np.int32), offsets=np.array([0, 24]))
out = [dc.compute_so_spectrum(**b, kind=k, l_max=2) for k in (0, 1, 2, 3)]
sys.stdout.write(b"".join(o.tobytes() for o in out).hex())
"""


def test_bit_identical_for_every_thread_count():
    results = set(outputs_by_thread_count(CHILD))
    assert len(results) == 1 and len(next(iter(results))) > 0
