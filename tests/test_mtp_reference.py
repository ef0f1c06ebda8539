"""Plain NumPy transcriptions of the moment-tensor descriptors, with brute-force periodic images."""

import itertools

import numpy as np


def periodic_neighbours(positions, cell, cutoff):
    """For every atom: (neighbour atom indices, vectors image - centre), all images within cutoff, self excluded."""
    cell = np.asarray(cell, dtype=float)
    positions = np.asarray(positions, dtype=float).reshape(-1, 3)
    n = len(positions)
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    wrapped = (frac - np.floor(frac)) @ cell  # image vectors do not change
    ranges = np.ceil(cutoff * np.linalg.norm(inv, axis=0)).astype(int) + 1
    grid = np.array(list(itertools.product(*[range(-m, m + 1) for m in ranges])))
    translations = grid @ cell
    atom_of = np.tile(np.arange(n), len(grid))
    zero_shift = np.repeat(np.all(grid == 0, axis=1), n)
    images = (translations[:, None, :] + wrapped[None, :, :]).reshape(-1, 3)
    out = []
    for i in range(n):
        vec = images - wrapped[i]
        d2 = np.einsum("ij,ij->i", vec, vec)
        keep = (d2 <= cutoff * cutoff) & ~((atom_of == i) & zero_shift)
        out.append((atom_of[keep], vec[keep]))
    return out


def chebyshev(k, y):
    return np.polynomial.chebyshev.Chebyshev.basis(k)(y)


def outer_power(u, m):
    """u (x) u (x) ... (m times), flattened; symmetric, so the index order does not matter."""
    t = np.ones(())
    for _ in range(m):
        t = np.multiply.outer(t, u)
    return t.reshape(-1)


def pair_trace(flat, m):
    """Contraction of every adjacent pair of positions of a rank-m tensor (m even)."""
    t = flat.reshape((3,) * m)
    for _ in range(m // 2):
        t = np.trace(t, axis1=0, axis2=1)
    return float(t)


def native_rows(numbers, positions, cell, species, min_dist, max_dist, D, R, n):
    numbers = np.asarray(numbers)
    S = len(species)
    t = S * R * D
    width = t * (n // 2 + 1) + (n + 1) * t * (t + 1) // 2
    index = {z: k for k, z in enumerate(species)}
    rows = np.zeros((len(numbers), width))
    for i, (atoms, vec) in enumerate(periodic_neighbours(positions, cell, max_dist)):
        moments = [np.zeros((t, 3**m)) for m in range(n + 1)]
        for a, v in zip(atoms, vec):
            r = np.linalg.norm(v)
            if r <= 0 or r < min_dist or r > max_dist:
                continue
            x = (r - min_dist) / (max_dist - min_dist)
            w = (np.cos(np.pi * x) + 1) / 2
            u = v / r
            s = index[int(numbers[a])]
            for p in range(R):
                for k in range(D):
                    f = x**p * w * w * chebyshev(k, 2 * x - 1)
                    c = (s * R + p) * D + k
                    for m in range(n + 1):
                        moments[m][c] += f * outer_power(u, m)
        row = []
        for c in range(t):
            row.append(moments[0][c, 0])
            row.extend(pair_trace(moments[l][c], l) for l in range(2, n + 1, 2))
        for m in range(n + 1):
            for c1 in range(t):
                for c2 in range(c1, t):
                    row.append(moments[m][c1] @ moments[m][c2])
        rows[i] = row
    return rows


def mtp2_rows(numbers, positions, cell, species, pot):
    """pot: dict with scaling, basis ('RBChebyshev' or 'RBChebyshev_repuls'), min_dist, max_dist, D, R,
    coeffs[S][S][R][D], n_moments, basic [(mu, a, b, c)], times [(i, j, mult, target)], mapping."""
    numbers = np.asarray(numbers)
    index = {z: k for k, z in enumerate(species)}
    lo, hi, D = pot["min_dist"], pot["max_dist"], pot["D"]
    coeffs = np.asarray(pot["coeffs"], dtype=float)
    rows = np.zeros((len(numbers), len(pot["mapping"]) + 1))
    for i, (atoms, vec) in enumerate(periodic_neighbours(positions, cell, hi)):
        ci = index[int(numbers[i])]
        moments = np.zeros(pot["n_moments"])
        for a, v in zip(atoms, vec):
            r = np.linalg.norm(v)
            if r <= 0 or r > hi:
                continue
            q = max(r, lo) if pot["basis"] == "RBChebyshev_repuls" else r
            xi = (2 * q - (lo + hi)) / (hi - lo)
            basis = np.array([pot["scaling"] * (q - hi) ** 2 * chebyshev(k, xi) for k in range(D)])
            f = coeffs[ci, index[int(numbers[a])]] @ basis
            for k, (mu, pa, pb, pc) in enumerate(pot["basic"]):
                moments[k] += f[mu] * v[0] ** pa * v[1] ** pb * v[2] ** pc / r ** (pa + pb + pc)
        for i1, j1, mult, target in pot["times"]:
            moments[target] += mult * moments[i1] * moments[j1]
        rows[i] = [1.0] + [moments[k] for k in pot["mapping"]]
    return rows
