"""Slow SOAP reference built from the definitions, for the tests.

The density around a centre is a sum of Gaussians exp(-|r - d|^2 / (2 sigma^2))
over every periodic image d within r_cut + sqrt(2 ln 1000) sigma, each with its
weight. Its coefficients are integrals of the density against a radial
function times a real spherical harmonic, done by quadrature: Lebedev points
for the angles, Gauss-Legendre (GTO basis) or the basis's own grid (grid basis)
for the radius. Power spectra are contracted from those coefficients.
"""

from math import gamma

import numpy as np
from scipy.integrate import lebedev_rule
from scipy.special import sph_harm_y

CUTOFF_SIGMAS = np.sqrt(2.0 * np.log(1000.0))


# ---------------------------------------------------------------- bases


def gto_basis(n_max, l_max, r_cut):
    """GTO exponents and orthonormalisation matrices, flattened as the options
    expect: r^l exp(-alpha r^2) falls to 1e-3 at r_n = r_cut (n + 1) / n_max,
    and betas = S^(-1/2) of each degree's overlap matrix."""
    alphas = np.zeros((l_max + 1, n_max))
    betas = np.zeros((l_max + 1, n_max, n_max))
    for l in range(l_max + 1):
        rn = r_cut * (np.arange(n_max) + 1) / n_max
        alphas[l] = -np.log(1e-3 / rn**l) / rn**2
        s = alphas[l][:, None] + alphas[l][None, :]
        overlap = gamma(l + 1.5) / (2.0 * s ** (l + 1.5))
        w, v = np.linalg.eigh(overlap)
        betas[l] = (v / np.sqrt(w)) @ v.T
    return alphas, betas


def grid_basis(n_max, r_cut, points=60, include_origin=False):
    """Polynomials (r_cut - r)^(n + 2), orthonormalised on a Gauss-Legendre grid
    of [0, r_cut]; optionally with an extra point at r = 0 (weight 1e-3)."""
    x, w = np.polynomial.legendre.leggauss(points)
    r = 0.5 * r_cut * (x + 1.0)
    w = 0.5 * r_cut * w
    if include_origin:
        r = np.concatenate([[0.0], r])
        w = np.concatenate([[1e-3], w])
    phi = np.array([(r_cut - r) ** (n + 2) for n in range(n_max)])
    overlap = (phi * w * r**2) @ phi.T
    ev, ec = np.linalg.eigh(overlap)
    values = ((ec / np.sqrt(ev)) @ ec.T) @ phi
    return r, w, values


# ---------------------------------------------------------------- geometry


def environment(positions, cell, centre, cutoff):
    """Vectors (image minus centre) of every image within `cutoff`, the atom of
    each, and whether it is the centre's own zero-shift image."""
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    reciprocal = np.linalg.inv(cell).T
    reach = [int(np.floor(cutoff * np.linalg.norm(reciprocal[k]))) + 1 for k in range(3)]
    shifts = np.array(
        [
            (a, b, c)
            for a in range(-reach[0], reach[0] + 1)
            for b in range(-reach[1], reach[1] + 1)
            for c in range(-reach[2], reach[2] + 1)
        ],
        float,
    )
    vectors = positions[None, :, :] + (shifts @ cell)[:, None, :] - positions[centre]
    atoms = np.broadcast_to(np.arange(len(positions)), vectors.shape[:2])
    is_zero = np.broadcast_to(np.all(shifts == 0, axis=1)[:, None], vectors.shape[:2])
    keep = np.einsum("sak,sak->sa", vectors, vectors) <= cutoff * cutoff
    return vectors[keep], atoms[keep], (is_zero & (atoms == centre))[keep]


# ---------------------------------------------------------------- weights


def weighting(opts, r, is_self, species_index):
    """The neighbour weight, written from its definition."""
    w = np.ones_like(r)
    if opts["weighting_has_function"]:
        x = r / opts["weighting_r0"]
        c, d, m = opts["weighting_c"], opts["weighting_d"], opts["weighting_m"]
        f = opts["weighting_function"]
        if f == 1:
            w = np.where(r > opts["weighting_r0"], 0.0, c * np.clip(1 + 2 * x**3 - 3 * x**2, 0, None) ** m)
        elif f == 2:
            with np.errstate(divide="ignore"):
                w = c / (x**m + d)
        else:
            w = c / (np.exp(-x) + d)
    if opts["weighting_has_w0"]:
        w = np.where(is_self, opts["weighting_w0"], w)
    return w * np.asarray(opts["species_weights"])[species_index]


# ---------------------------------------------------------------- harmonics


def real_harmonics(l_max, directions):
    """Real spherical harmonics at unit vectors (3, P): rows l^2 + (l - m),
    m = +l .. -l; the sign convention does not matter to a power spectrum."""
    x, y, z = directions
    theta = np.arccos(np.clip(z, -1, 1))
    phi = np.arctan2(y, x)
    rows = []
    for l in range(l_max + 1):
        for m in range(l, -l - 1, -1):
            ylm = sph_harm_y(l, abs(m), theta, phi)
            if m > 0:
                rows.append(np.sqrt(2) * ylm.real)
            elif m == 0:
                rows.append(ylm.real)
            else:
                rows.append(np.sqrt(2) * ylm.imag)
    return np.array(rows)


# ---------------------------------------------------------------- coefficients


def angular_projections(vectors, weights, radii, sigma, l_max, order):
    """A[k, lm] = integral over directions of the density at radius r_k times
    Y_lm: Lebedev quadrature of the sum of Gaussians."""
    points, pweights = lebedev_rule(order)
    Y = real_harmonics(l_max, points)  # (L^2, P)
    a = 1.0 / (2.0 * sigma * sigma)
    radii = np.asarray(radii)
    density = np.zeros((len(radii), points.shape[1]))
    for v, w in zip(vectors, weights):
        dot = v @ points  # (P,)
        d2 = radii[:, None] ** 2 + v @ v - 2.0 * radii[:, None] * dot[None, :]
        density += w * np.exp(-a * d2)
    return (density * pweights) @ Y.T  # (n_r, L^2)


def gto_radial(alphas, betas, l_max, r):
    """g[l, n, k] = sum_n' beta[l, n, n'] r_k^l exp(-alpha[l, n'] r_k^2)."""
    out = []
    for l in range(l_max + 1):
        prim = r[None, :] ** l * np.exp(-alphas[l][:, None] * r[None, :] ** 2)
        out.append(betas[l] @ prim)
    return np.array(out)


def coefficients(
    positions, numbers, cell, centre, opts, order=83, radial_points=80, buckets=None
):
    """c[b, n, lm] of one centre; `opts` is a dict of option values with
    'basis' = ('gto', alphas, betas) or ('grid', radii, weights, values)."""
    sigma, r_cut, n_max, l_max = opts["sigma"], opts["r_cut"], opts["n_max"], opts["l_max"]
    species = list(opts["species"])
    cutoff = r_cut + CUTOFF_SIGMAS * sigma
    vectors, atoms, is_self = environment(positions, cell, centre, cutoff)
    entry_species = np.array([species.index(int(numbers[a])) for a in atoms], int)
    r = np.linalg.norm(vectors, axis=1)
    w = weighting(opts, r, is_self, entry_species)
    if buckets is None:
        buckets = 1 if (opts["compression"] == 1 or len(species) == 1) else len(species)
    L2 = (l_max + 1) ** 2
    basis = opts["basis"]
    if basis[0] == "gto":
        _, alphas, betas = basis
        rmax = cutoff + 6.0 * sigma
        x, wr = np.polynomial.legendre.leggauss(radial_points)
        radii = 0.5 * rmax * (x + 1.0)
        wr = 0.5 * rmax * wr
        g = gto_radial(alphas, betas, l_max, radii)  # (L, n, k)
        radial = np.zeros((n_max, L2, len(radii)))
        for l in range(l_max + 1):
            radial[:, l * l : (l + 1) ** 2, :] = (g[l] * wr * radii**2)[:, None, :]
    else:
        _, radii, wr, values = basis
        radii = np.asarray(radii)
        radial = np.broadcast_to((values * wr * radii**2)[:, None, :], (n_max, L2, len(radii)))
    c = np.zeros((buckets, n_max, L2))
    for b in range(buckets):
        mask = np.ones(len(r), bool) if buckets == 1 else entry_species == b
        A = angular_projections(vectors[mask], w[mask], radii, sigma, l_max, order)  # (k, L^2)
        c[b] = np.einsum("nlk,kl->nl", radial, A)
    return c


# ---------------------------------------------------------------- power spectra


def l_factors(l_max):
    return np.pi * np.sqrt(8.0 / (2 * np.arange(l_max + 1) + 1))


def full_spectrum(c, l_max):
    """P[s1, s2, l, p, q] = f_l sum_m c[s1, p, lm] c[s2, q, lm]."""
    f = l_factors(l_max)
    S, N, _ = c.shape
    P = np.zeros((S, S, l_max + 1, N, N))
    for l in range(l_max + 1):
        block = c[:, :, l * l : (l + 1) ** 2]
        P[:, :, l] = f[l] * np.einsum("apm,bqm->abpq", block, block)
    return P


def layout(c, l_max, compression):
    """One feature row in the layout of `compression` from coefficients
    c[b, n, lm] (a single bucket for compression 1)."""
    S, N, _ = c.shape
    P = full_spectrum(c, l_max)
    out = []
    if compression == 1:
        for l in range(l_max + 1):
            for p in range(N):
                for q in range(p, N):
                    out.append(P[0, 0, l, p, q])
    elif compression == 2:
        f = l_factors(l_max)
        u = c.sum(axis=0)
        for s in range(S):
            for l in range(l_max + 1):
                for p in range(N):
                    for q in range(N):
                        sl = slice(l * l, (l + 1) ** 2)
                        out.append(f[l] * c[s, p, sl] @ u[q, sl])
    elif compression == 3:
        for s in range(S):
            for l in range(l_max + 1):
                for p in range(N):
                    for q in range(p, N):
                        out.append(P[s, s, l, p, q])
    else:
        for z1 in range(S):
            for z2 in range(z1, S):
                for l in range(l_max + 1):
                    for p in range(N):
                        for q in range(p if z1 == z2 else 0, N):
                            out.append(P[z1, z2, l, p, q])
    return np.array(out)


def feature_count(S, N, L, compression):
    if compression == 1:
        return N * (N + 1) // 2 * L
    if compression == 2:
        return S * N * N * L
    if compression == 3:
        return S * N * (N + 1) // 2 * L
    return S * N * (S * N + 1) // 2 * L


def feature_degrees(S, N, l_max, compression):
    """The degree l of every feature in the layout of `compression`."""
    out = []
    if compression == 1:
        for l in range(l_max + 1):
            out += [l] * (N * (N + 1) // 2)
    elif compression == 2:
        for _ in range(S):
            for l in range(l_max + 1):
                out += [l] * (N * N)
    elif compression == 3:
        for _ in range(S):
            for l in range(l_max + 1):
                out += [l] * (N * (N + 1) // 2)
    else:
        for z1 in range(S):
            for z2 in range(z1, S):
                for l in range(l_max + 1):
                    out += [l] * (N * (N + 1) // 2 if z1 == z2 else N * N)
    return np.array(out)
