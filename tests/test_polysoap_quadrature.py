"""PolySOAP rows against a slow reference built from the definitions: the
radial coefficients are projections of each neighbour's smeared density (with
its weighting and soft filter) on the orthonormalised basis, integrated by
composite Gauss-Legendre quadrature; the angular part uses SciPy's spherical
harmonics and scaled modified Bessel functions; power spectrum, compression
and normalisation are then formed in NumPy."""

import itertools
from decimal import Decimal, localcontext

import numpy as np
import pytest
from numpy.polynomial.legendre import leggauss
from scipy.special import ive, sph_harm_y

import _descriptor_cpp as d

GL_T, GL_W = leggauss(24)


def nodes(a, b, panels):
    edges = np.linspace(a, b, panels + 1)
    half = np.diff(edges) / 2
    mid = (edges[:-1] + edges[1:]) / 2
    t = (mid[:, None] + half[:, None] * GL_T[None, :]).ravel()
    w = (half[:, None] * GL_W[None, :]).ravel()
    return t, w


def polynomials(K, t):
    return np.array([np.sqrt(2 * n + 7) * (1 - t) ** (n + 3) for n in range(K)]).reshape(K, len(t))


def central_gaussian(sc, t):
    return np.sqrt(2 / sc) * np.pi**-0.25 * np.exp(-(t**2) / (2 * sc**2))


def precise_inverse_sqrt(O):
    """O^(-1/2) by Jacobi rotations in 60-digit decimal arithmetic: the
    polynomial overlaps are too nearly dependent for double precision."""
    n = len(O)
    with localcontext() as ctx:
        ctx.prec = 60
        a = [[O[i][j] if isinstance(O[i][j], Decimal) else Decimal(float(O[i][j])) for j in range(n)] for i in range(n)]
        v = [[Decimal(int(i == j)) for j in range(n)] for i in range(n)]
        for _ in range(60):
            off = sum(a[i][j] ** 2 for i in range(n) for j in range(i + 1, n))
            if off <= Decimal("1e-100"):
                break
            for p in range(n - 1):
                for q in range(p + 1, n):
                    if a[p][q] == 0:
                        continue
                    theta = (a[q][q] - a[p][p]) / (2 * a[p][q])
                    t = (1 if theta >= 0 else -1) / (abs(theta) + (theta * theta + 1).sqrt())
                    c = 1 / (t * t + 1).sqrt()
                    s = t * c
                    for k in range(n):
                        a[k][p], a[k][q] = c * a[k][p] - s * a[k][q], s * a[k][p] + c * a[k][q]
                    for k in range(n):
                        a[p][k], a[q][k] = c * a[p][k] - s * a[q][k], s * a[p][k] + c * a[q][k]
                    for k in range(n):
                        v[k][p], v[k][q] = c * v[k][p] - s * v[k][q], s * v[k][p] + c * v[k][q]
        root = [1 / a[k][k].sqrt() for k in range(n)]
        return np.array([[float(sum(v[i][k] * v[j][k] * root[k] for k in range(n))) for j in range(n)] for i in range(n)])


def polynomial_overlaps(K):
    """Closed form: the integral over [0, 1] of (1-t)^(i+j+6) is 1/(i+j+7)."""
    with localcontext() as ctx:
        ctx.prec = 60
        return [[(Decimal((2 * i + 7) * (2 * j + 7)).sqrt() / (i + j + 7)) for j in range(K)] for i in range(K)]


class Reference:
    def __init__(self, o):
        self.o = o
        self.S = len(o["species"])
        self.L = o["l_max"] + 1
        self.starts = np.concatenate([[0], np.cumsum(o["alpha_max"])]).astype(int)
        self.N = int(self.starts[-1])
        t01, w01 = nodes(0.0, 1.0, 400)
        self.bases = []
        for s in range(self.S):
            M = o["alpha_max"][s]
            central = o["basis"] == 1
            K = M - 1 if central else M
            phi = polynomials(K, t01)
            # The quadrature agrees with the closed form of the overlaps.
            if K > 0:
                np.testing.assert_allclose((phi * w01) @ phi.T, np.array(polynomial_overlaps(K), float), rtol=1e-14)
            O = [[Decimal(int(i == j)) for j in range(M)] for i in range(M)]
            for i, row in enumerate(polynomial_overlaps(K)):
                O[i][:K] = row
            v = None
            if central:
                sc = o["atom_sigma_r"][s] / o["rcut_hard"]
                v = np.append((phi * w01) @ central_gaussian(sc, t01), 1.0)
                for k in range(M):
                    O[M - 1][k] = O[k][M - 1] = Decimal(float(v[k]))
            self.bases.append((M, K, central, precise_inverse_sqrt(O), v))

    def radial(self, s, r, centre):
        o = self.o
        M, K, central, W, _ = self.bases[s]
        rh = o["rcut_hard"]
        if r >= rh or (centre and central):
            return np.zeros(M)
        x = r / rh
        sigma = o["atom_sigma_r"][s] / rh + x * o["atom_sigma_r_scaling"][s]
        amp = 1 / sigma
        if o["amplitude_scaling"][s] != 0:
            g = 1 + 2 * x**3 - 3 * x**2
            if g <= 1e-10:
                return np.zeros(M)
            amp *= g ** o["amplitude_scaling"][s]
        if centre:
            amp *= o["central_weight"][s]
        if o["radial_enhancement"] == 1:
            amp *= np.sqrt(2 / np.pi) * sigma + x
        elif o["radial_enhancement"] == 2:
            amp *= x * x + sigma**2 + 2 * np.sqrt(2 / np.pi) * sigma * x

        def density(t):
            return np.exp(-((t - x) ** 2) / (2 * sigma**2))

        xs = o["rcut_soft"] / rh
        dvec = np.zeros(M)
        t, w = nodes(0.0, xs, 400)
        dvec[:K] = (polynomials(K, t) * w) @ density(t)
        # Beyond the soft radius the density is filtered by a Gaussian of
        # width (1 - xs) / nf; neighbours deeper inside than 4 sigma leave it.
        if xs < 1 and xs - x < 4 * sigma:
            sf = (1 - xs) / o["nf"]
            t, w = nodes(xs, 1.0, 400)
            dvec[:K] += (polynomials(K, t) * w) @ (density(t) * np.exp(-((t - xs) ** 2) / (2 * sf**2)))
        if central:
            sc = o["atom_sigma_r"][s] / rh
            top = x + 40 * max(sigma, sc)
            t, w = nodes(0.0, top, 800)
            dvec[M - 1] = w @ (central_gaussian(sc, t) * density(t))
        return np.sqrt(rh) * (W @ (dvec * amp))

    def angular(self, s, vec, r):
        o = self.o
        sigma_t = o["atom_sigma_t_scaling"][s] * r + o["atom_sigma_t"][s]
        A = o["rcut_hard"] ** 2 / sigma_t**2
        q = (r / sigma_t) ** 2
        out = {}
        theta = np.arccos(np.clip(vec[2] / r, -1, 1)) if r > 0 else 0.0
        phi = np.arctan2(vec[1], vec[0]) if r > 0 else 0.0
        for l in range(self.L):
            f = np.sqrt(np.pi / (2 * q)) * ive(l + 0.5, q) if q > 0 else float(l == 0)
            for m in range(-l, l + 1):
                out[l, m] = A * f * np.conj(sph_harm_y(l, m, theta, phi))
        return out

    def coefficients(self, s_centre, neighbours):
        o = self.o
        L = self.L
        c = np.zeros((self.N, L, 2 * L - 1), complex)

        def add(s, vec, r, centre):
            R = self.radial(s, r, centre)
            Y = self.angular(s, vec, r)
            for k in range(len(R)):
                for (l, m), y in Y.items():
                    c[self.starts[s] + k, l, m + L - 1] += 4 * np.pi * R[k] * y

        add(s_centre, np.zeros(3), 0.0, True)
        for s, vec in neighbours:
            add(s, vec, np.linalg.norm(vec), False)
        M, K, central, W, v = self.bases[s_centre]
        w = o["central_weight"][s_centre]
        if central and w != 0:
            rh, sr, st = o["rcut_hard"], o["atom_sigma_r"][s_centre], o["atom_sigma_t"][s_centre]
            h = {0: 1.0, 1: np.sqrt(2 / np.pi) * sr / rh, 2: sr**2 / rh**2}[o["radial_enhancement"]]
            G = rh**3 * h * w * 2 * np.sqrt(np.pi) * np.pi**0.25 * np.sqrt(0.5 * sr) / (st**2 * sr)
            c[self.starts[s_centre] : self.starts[s_centre] + M, 0, L - 1] += (W @ v) * G
        return c

    def raw(self, c):
        out = []
        for i in range(self.N):
            for j in range(i, self.N):
                w = 1.0 if i == j else np.sqrt(2.0)
                for l in range(self.L):
                    out.append(w * np.real(np.sum(c[i, l] * np.conj(c[j, l]))))
        return np.array(out)

    def row(self, s_centre, neighbours):
        raw = self.raw(self.coefficients(s_centre, neighbours))
        norm = np.linalg.norm(raw)
        return raw / (norm if norm >= 1e-5 else 1.0)


def image_neighbours(numbers, positions, cell, species, rh):
    """Every periodic image within rh of each atom, found by brute force."""
    inv_heights = np.linalg.norm(np.linalg.inv(cell), axis=0)
    reach = np.ceil(rh * inv_heights).astype(int) + 1
    shifts = np.array(list(itertools.product(*[range(-n, n + 1) for n in reach])))
    out = []
    for i in range(len(numbers)):
        found = []
        for j in range(len(numbers)):
            vecs = positions[j] + shifts @ cell - positions[i]
            dist = np.linalg.norm(vecs, axis=1)
            for k in np.nonzero(dist <= rh)[0]:
                if j == i and not shifts[k].any():
                    continue
                found.append((species.index(numbers[j]), vecs[k]))
        out.append(found)
    return out


BASE = dict(
    species=[1, 8],
    alpha_max=[4, 3],
    central_species=[],
    atom_sigma_r=[0.5, 0.4],
    atom_sigma_r_scaling=[0.0, 0.0],
    atom_sigma_t=[0.5, 0.45],
    atom_sigma_t_scaling=[0.0, 0.0],
    amplitude_scaling=[0.0, 0.0],
    central_weight=[1.0, 0.7],
    l_max=3,
    rcut_hard=3.0,
    rcut_soft=3.0,
    nf=1.0,
    radial_enhancement=0,
    basis=0,
    compression="",
    num_threads=1,
)

STRUCTURE = (
    np.array([8, 1, 1, 8], np.int32),
    np.array([[0.2, 0.1, 0.4], [1.1, 0.9, 0.3], [2.3, 2.2, 1.5], [0.8, 2.6, 2.9]]),
    np.array([[3.4, 0.0, 0.3], [0.5, 3.2, 0.0], [0.2, -0.3, 3.6]]),
)


def compare(fields, structure=STRUCTURE, rtol=1e-10, atol=1e-12):
    o = dict(BASE)
    o.update(fields)
    opts = d.PolySoapOptions()
    for k, v in o.items():
        setattr(opts, k, v)
    numbers, positions, cell = structure
    out = d.PolySoapCalculator(opts).compute(
        numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64)
    )
    ref = Reference(o)
    lists = image_neighbours(numbers, positions, cell, o["species"], o["rcut_hard"])
    expected = np.array([ref.row(o["species"].index(numbers[i]), lists[i]) for i in range(len(numbers))])
    # atol is relative to the largest reference value
    np.testing.assert_allclose(out, expected, rtol=rtol, atol=atol * np.max(np.abs(expected)))
    return out, expected


# (name, options) of the radial cases: default and non-default soft regions,
# with and without the central Gaussian, the weightings and enhancements.
# The last column bounds the absolute difference relative to the largest
# value: with many channels the near dependence of the basis amplifies the
# rounding of the projections (by up to 4e7 at 10 functions).
RADIAL_CASES = [
    ("default", {}, 1e-12),
    ("scaled widths", dict(atom_sigma_r_scaling=[0.08, 0.05], atom_sigma_t_scaling=[0.1, 0.2]), 1e-12),
    ("amplitude", dict(amplitude_scaling=[1.5, 0.5]), 1e-12),
    ("enhancement 1", dict(radial_enhancement=1), 1e-12),
    ("enhancement 2", dict(radial_enhancement=2, amplitude_scaling=[1.0, 2.0]), 1e-12),
    ("soft region", dict(rcut_soft=2.0, nf=2.0), 1e-12),
    ("narrow soft region", dict(rcut_soft=2.8, nf=4.0, atom_sigma_r=[0.3, 0.35]), 1e-12),
    ("wide soft filter", dict(rcut_soft=1.2, nf=0.5, radial_enhancement=1), 1e-12),
    ("eight functions", dict(alpha_max=[8, 8], l_max=2, atom_sigma_r=[0.4, 0.7], rcut_soft=2.5), 3e-9),
    ("ten functions", dict(alpha_max=[10, 10], l_max=2, atom_sigma_r=[0.6, 0.7]), 3e-8),
    ("central 0.3", dict(basis=1, atom_sigma_r=[0.3, 0.3], alpha_max=[4, 5]), 1e-12),
    ("central 0.6", dict(basis=1, atom_sigma_r=[0.6, 0.6], radial_enhancement=1), 1e-12),
    ("central 1.0", dict(basis=1, atom_sigma_r=[1.0, 1.0], radial_enhancement=2), 1e-12),
    ("central soft", dict(basis=1, atom_sigma_r=[0.5, 0.8], rcut_soft=2.2, nf=1.5, amplitude_scaling=[1.0, 1.0]), 1e-12),
    ("central eight", dict(basis=1, alpha_max=[8, 8], l_max=1, atom_sigma_r=[0.4, 0.9]), 1e-8),
    ("central eleven", dict(basis=1, alpha_max=[11, 11], l_max=1, atom_sigma_r=[0.4, 0.9]), 2e-6),
    ("central only", dict(basis=1, alpha_max=[1, 2], atom_sigma_r=[0.5, 0.7]), 1e-12),
    # Widths of half the cutoff and more, where the recurrences would cancel.
    ("wide", dict(atom_sigma_r=[2.1, 1.5], alpha_max=[8, 6]), 1e-9),
    ("wide growing", dict(atom_sigma_r=[0.6, 0.9], atom_sigma_r_scaling=[0.5, 0.3]), 1e-12),
    ("wide soft", dict(atom_sigma_r=[2.1, 2.4], rcut_soft=1.5, nf=1.0), 1e-12),
    ("central wide", dict(basis=1, atom_sigma_r=[3.0, 2.4], alpha_max=[6, 6]), 1e-10),
]


@pytest.mark.parametrize("fields, atol", [c[1:] for c in RADIAL_CASES], ids=[c[0] for c in RADIAL_CASES])
def test_rows_match_quadrature_of_the_definition(fields, atol):
    compare(fields, rtol=1e-10 if atol <= 1e-12 else 0.0, atol=atol)


@pytest.mark.parametrize(
    "fields",
    [
        dict(),
        dict(basis=1, atom_sigma_r=[0.45, 0.5]),
        dict(rcut_soft=1.8, nf=1.3),
        dict(basis=1, rcut_soft=2.0, nf=2.0, radial_enhancement=2),
    ],
)
def test_unnormalised_rows_match_in_absolute_scale(fields):
    # Tiny amplitudes keep every row's norm below 1e-5, so rows come back
    # unnormalised and the absolute scale of every term is compared.
    fields = dict(fields, amplitude_scaling=[60.0, 60.0], central_weight=[0.0, 0.0])
    out, _ = compare(fields, atol=1e-12, rtol=1e-9)
    norms = np.linalg.norm(out, axis=1)
    assert np.all((norms > 0) & (norms < 1e-5))


@pytest.mark.parametrize("basis", [0, 1])
def test_isolated_centre_in_absolute_scale(basis):
    # Only the centre's own density: a small weight keeps the row unnormalised.
    structure = (np.array([8], np.int32), np.array([[0.5, 0.5, 0.5]]), np.eye(3) * 9.0)
    out, _ = compare(dict(basis=basis, central_weight=[1e-7, 1e-7]), structure, rtol=1e-11, atol=0.0)
    assert 0 < np.linalg.norm(out) < 1e-5


# Angular smearing across its whole range: one neighbour, a dimer in a large
# cell, so every feature is a product without cancellation and compares to
# its own relative precision; q = (r / sigma_t)^2 runs from 1e-12 to 100.
@pytest.mark.parametrize("sigma_t", [1.5e6, 1.2e4, 150.0, 120.0, 40.0, 5.0, 1.0, 0.4, 0.15])
def test_smearing_over_its_whole_range(sigma_t):
    structure = (np.array([8, 1], np.int32), np.array([[0.0, 0.0, 0.0], [0.9, 0.8, 0.6]]), np.eye(3) * 12.0)
    fields = dict(atom_sigma_t=[sigma_t, sigma_t], central_weight=[0.0, 0.0], l_max=8, alpha_max=[2, 2])
    compare(fields, structure, rtol=2e-12, atol=0.0)


def test_soft_region_default_keeps_the_boundary_term():
    # With rcut_soft = rcut_hard a neighbour close to the cutoff still has
    # density beyond it cut at t = 1: dropping the boundary term of the
    # recurrence there would change the result by tens of percent.
    structure = (np.array([8, 8], np.int32), np.array([[0.0, 0.0, 0.0], [2.2, 1.0, 0.9]]), np.eye(3) * 12.0)
    compare(dict(central_weight=[0.0, 0.0], atom_sigma_r=[0.6, 0.6]), structure, rtol=1e-10, atol=0.0)
