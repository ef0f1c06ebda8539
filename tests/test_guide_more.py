"""The column layouts, recipes and formulas that the expansion and SO spectrum pages give hold for the module."""

import math
import pathlib
import re
import sys

import numpy as np
import pytest
from scipy import special

import _descriptor_cpp as dc
import zentravolix
from test_guide import guide_function, mixed_oxide

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import _batch  # noqa: E402
import so_spectrum as so_example  # noqa: E402


def guide_block(page, marker):
    """Run the Python block of docs/`page` that holds `marker` and return its names."""
    text = (ROOT / "docs" / page).read_text()
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        if marker in block:
            return block
    raise AssertionError(f"no block with {marker!r} in docs/{page}")


def run_block(page, marker, **names):
    scope = {"np": np, "dc": dc, **names}
    exec(compile(guide_block(page, marker), f"docs/{page}", "exec"), scope)
    return scope


def lone_atom(z=8, side=10.0):
    return (np.array([z], np.int32), np.full((1, 3), side / 2), (np.eye(3) * side)[None], np.ones((1, 3), np.int32),
            np.array([0, 1], np.int64))


def oxide_only():
    """The rattled MgO supercell with a vacancy, O and Mg only (the pages' examples use those two species)."""
    numbers, positions, cells, pbc, _ = mixed_oxide()
    keep = numbers != 1
    return numbers[keep], positions[keep], cells, pbc, np.array([0, keep.sum()], np.int64)


def dimer(side=12.0):
    """Two atoms that see only each other within the cut-offs used here."""
    numbers = np.array([8, 12], np.int32)
    positions = np.array([[5.0, 5.0, 5.0], [6.1, 5.9, 4.3]])
    return numbers, positions, (np.eye(3) * side)[None], np.ones((1, 3), np.int32), np.array([0, 2], np.int64)


# -- SO spectrum ---------------------------------------------------------------------------------------------------


def test_guide_triples_is_the_example_helper():
    triples = guide_function("so_spectrum.md", "triples")
    for J in range(9):
        for diagonal in (0, 1, 2, 3, 7):
            for snap in (True, False):
                assert triples(J, diagonal, snap) == so_example.triples(J, diagonal, snap)


@pytest.mark.parametrize(
    "kw, J, diagonal, snap",
    [
        (dict(kind=3, twojmax=3, diagonal=3), 3, 3, True),
        (dict(kind=3, twojmax=3, diagonal=2), 3, 2, True),
        (dict(kind=3, twojmax=3, diagonal=1), 3, 1, True),
        (dict(kind=3, twojmax=3, diagonal=0), 3, 0, True),
        (dict(kind=3, twojmax=6, diagonal=5), 6, 5, True),
        (dict(kind=3, twojmax=0, diagonal=3), 0, 3, True),
        (dict(kind=2, l_max=1, diagonal=1), 2, 1, False),
        (dict(kind=2, l_max=3), 6, 3, False),
        (dict(kind=1, l_max=2, diagonal=2), 4, 2, False),
        (dict(kind=5, l_max=2), 4, 3, False),
    ],
)
def test_guide_triples_give_the_columns_of_an_isolated_centre(kw, J, diagonal, snap):
    # Without neighbours every column is w_self^3 (j + 1), or 0 for an odd j1 + j2 + j: the value tells which triple
    # sits in which column. Kind 1 weighs the centre by its atomic number.
    triples = guide_function("so_spectrum.md", "triples")
    cols = triples(J, diagonal, snap)
    w = 8.0 if kw["kind"] == 1 else 1.0
    row = dc.compute_so_spectrum(*lone_atom(8), cutoff=3.0, **kw)
    expected = [w**3 * (j + 1) if (j1 + j2 + j) % 2 == 0 else 0.0 for j1, j2, j in cols]
    assert row.shape == (1, len(cols))
    np.testing.assert_allclose(row[0], expected, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("kw, count", [(dict(), 24), (dict(kind=3), 8), (dict(kind=3, diagonal=2), 4),
                                       (dict(kind=3, diagonal=1), 7), (dict(kind=3, diagonal=4), 15),
                                       (dict(kind=2, l_max=1), 5), (dict(kind=2, l_max=2), 14), (dict(kind=1), 30)])
def test_guide_column_counts(kw, count):
    assert dc.compute_so_spectrum(*lone_atom(), **kw).shape == (1, count)


def test_guide_so3_column_one_neighbour_gives_rank_one_spectra():
    # One neighbour: c[u][l][m] = X[u][l] K_l Y_lm, so p(u, v, l) = X_u X_v |K_l|^2 sum_m |Y_lm|^2 and
    # p(u, v, l)^2 = p(u, u, l) p(v, v, l) for every pair; a wrong column map breaks the equality.
    column = guide_function("so_spectrum.md", "so3_column")
    n_max, l_max = 5, 4
    rows = dc.compute_so_spectrum(*dimer(), n_max=n_max, l_max=l_max, cutoff=3.0, alpha=1.5)
    assert rows.shape == (2, n_max * (n_max + 1) // 2 * (l_max + 1))
    for row in rows:
        def p(u, v, l):
            return row[column(max(u, v), min(u, v), l, l_max)]
        for l in range(l_max + 1):
            for u in range(1, n_max + 1):
                assert p(u, u, l) > 0.0
                for v in range(1, u):
                    np.testing.assert_allclose(p(u, v, l) ** 2, p(u, u, l) * p(v, v, l), rtol=1e-8)
        # the reshape the page gives: [radial pair, l]
        cube = row.reshape(n_max * (n_max + 1) // 2, l_max + 1)
        assert cube[3, 2] == p(3, 1, 2) and cube[2, 4] == p(2, 2, 4)


def test_guide_so3_density_formula_for_one_neighbour():
    # The page's c[u][l][m] for one neighbour at distance d, by Gauss-Legendre on [0, rc] with SciPy's harmonics and
    # Bessel functions; the module integrates with its own Chebyshev nodes, so agreement is to the quadrature error.
    numbers, positions, cells, pbc, offsets = dimer()
    n_max, l_max, rc, a = 3, 3, 3.0, 1.0
    row = dc.compute_so_spectrum(numbers, positions, cells, pbc, offsets, n_max=n_max, l_max=l_max, cutoff=rc,
                                 alpha=a)[0]
    vec = positions[1] - positions[0]
    d = np.linalg.norm(vec)
    x, w = special.roots_legendre(400)
    r, w = (x + 1) * rc / 2, w * rc / 2
    # (rc - r)^3 .. (rc - r)^(n_max + 2) normalised, then symmetrically orthonormalised (weight r^2 on [0, rc])
    phi = np.array([(rc - r) ** (m + 2) for m in range(1, n_max + 1)])
    phi /= np.sqrt((phi**2 * r**2 * w).sum(1))[:, None]
    gram = (phi * r**2 * w) @ phi.T
    lam, v = np.linalg.eigh(gram)
    g = (v @ np.diag(lam**-0.5) @ v.T) @ phi
    theta, azimuth = math.acos(vec[2] / d), math.atan2(vec[1], vec[0])
    weight = 12 * 0.5 * (math.cos(math.pi * d / rc) + 1)  # Z_j f_c
    c = np.zeros((n_max, l_max + 1, 2 * l_max + 1), complex)
    for l in range(l_max + 1):
        # exp(-a |r - d|^2) = exp(-a (r^2 + d^2)) 4 pi sum_lm i_l(2 a r d) Y_lm(d^) conj(Y_lm(r^))
        radial = (g * r**2 * w * np.exp(-a * (r**2 + d**2)) * special.spherical_in(l, 2 * a * r * d)).sum(1)
        for m in range(-l, l + 1):
            y = special.sph_harm_y(l, m, theta, azimuth)
            c[:, l, m + l_max] = math.sqrt(2 * math.sqrt(2) * math.pi / (2 * l + 1)) * weight * 4 * math.pi * radial * y
    expected = [np.real(c[u, l] * np.conj(c[v, l])).sum() for u in range(n_max) for v in range(u + 1)
                for l in range(l_max + 1)]
    np.testing.assert_allclose(row, expected, rtol=1e-6, atol=1e-9 * np.abs(expected).max())


# -- spherical expansion layouts -----------------------------------------------------------------------------------

SPECIES = [1, 8, 12]


@pytest.fixture(scope="module")
def expansions():
    batch = mixed_oxide()
    common = dict(cutoff=3.5, density_width=0.5, max_radial=3, max_angular=2)
    return batch, {kind: dc.compute_spherical_expansion(*batch, SPECIES, kind=kind, **common) for kind in (0, 2, 3)}


def test_guide_expansion_columns_and_reshape(expansions):
    batch, rows = expansions
    column = guide_function("expansion.md", "expansion_column")
    S, N, L = 3, 3, 2
    numbers = batch[0]
    c = rows[0].reshape(len(numbers), S, S, (L + 1) ** 2, N + 1)
    assert rows[0].shape[1] == S * S * (L + 1) ** 2 * (N + 1)
    for i in (0, 17, len(numbers) - 1):
        a = SPECIES.index(numbers[i])
        for t in range(S):
            for l in range(L + 1):
                for m in range(-l, l + 1):
                    for n in range(N + 1):
                        assert rows[0][i, column(a, t, l, m, n, S, N, L)] == c[i, a, t, l * l + l + m, n]
        # only the block of the atom's own species is filled
        assert np.all(np.delete(c[i], a, axis=0) == 0.0) and np.any(c[i, a] != 0.0)
    # kind 2 is the l = 0 part of kind 0
    radial = rows[2].reshape(len(numbers), S, S, N + 1)
    np.testing.assert_array_equal(radial, c[:, :, :, 0, :])


def test_guide_power_spectrum_formula_and_column(expansions):
    batch, rows = expansions
    column = guide_function("expansion.md", "power_column")
    S, N, L = 3, 3, 2
    numbers = batch[0]
    c = rows[0].reshape(len(numbers), S, S, (L + 1) ** 2, N + 1)
    power = rows[3]
    assert power.shape[1] == S * S * (S + 1) // 2 * (L + 1) * (N + 1) ** 2
    cube = power.reshape(len(numbers), S, S * (S + 1) // 2, L + 1, N + 1, N + 1)
    for i in (0, 30, len(numbers) - 1):
        a = SPECIES.index(numbers[i])
        pair = 0
        for t1 in range(S):
            for t2 in range(t1, S):
                f = 1.0 if t1 == t2 else math.sqrt(2.0)
                for l in range(L + 1):
                    block = slice(l * l, (l + 1) ** 2)
                    expected = f * (-1) ** l / math.sqrt(2 * l + 1) * c[i, a, t1, block].T @ c[i, a, t2, block]
                    got = np.array([[power[i, column(a, t1, t2, l, n1, n2, S, N, L)] for n2 in range(N + 1)]
                                    for n1 in range(N + 1)])
                    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)
                    np.testing.assert_array_equal(cube[i, a, pair, l], got)
                pair += 1


# -- the pair tables -----------------------------------------------------------------------------------------------


def test_guide_neighbor_list_snippet():
    batch = mixed_oxide()
    scope = run_block("expansion.md", "compute_neighbor_list(", batch=batch)
    i, j, shift, vector, r = (scope[k] for k in ("i", "j", "shift", "vector", "r"))
    positions, cell = batch[1], batch[2][0]
    np.testing.assert_allclose(vector, positions[j] + shift @ cell - positions[i], atol=1e-12)
    np.testing.assert_allclose(r, np.linalg.norm(vector, axis=1), rtol=1e-14)
    assert np.all((j > i) | ((j == i) & np.any(shift != 0, axis=1)))  # a half list
    assert np.all(r <= 3.0) and scope["starts"].tolist() == [0, len(r)]


def test_guide_sorted_distances_snippet():
    batch = oxide_only()
    scope = run_block("expansion.md", "compute_sorted_distances(", batch=batch)
    # the nearest O of every atom, from a full pair list
    pairs, _ = dc.compute_neighbor_list(*batch, 4.0)
    numbers = batch[0]
    expected = np.full(len(numbers), np.inf)
    for i, j, r in zip(pairs[:, 0].astype(int), pairs[:, 1].astype(int), pairs[:, 8]):
        if numbers[j] == 8:
            expected[i] = min(expected[i], r)
    np.testing.assert_allclose(scope["nearest_o"], expected, rtol=1e-14)


def test_guide_by_pair_snippet_sums_to_the_expansion():
    batch = oxide_only()
    scope = run_block("expansion.md", "compute_spherical_expansion_by_pair(", batch=batch)
    N, L, S = 3, 2, 2
    full = dc.compute_spherical_expansion(*batch, [8, 12], cutoff=4.0, max_radial=N, max_angular=L)
    c = full.reshape(len(batch[0]), S, S, (L + 1) ** 2 * (N + 1))
    own = np.array([[8, 12].index(z) for z in batch[0]])
    np.testing.assert_allclose(scope["c_o"], c[np.arange(len(own)), own, 0], rtol=1e-10, atol=1e-13)
    # the pairs are the full list with the atoms' own entries
    pairs, starts = dc.compute_neighbor_list(*batch, 4.0, self_pairs=True)
    np.testing.assert_array_equal(scope["pairs"], pairs)
    np.testing.assert_array_equal(scope["starts"], starts)


# -- LODE ----------------------------------------------------------------------------------------------------------


def lode_reference(numbers, positions, cell, species, dw, N, L, k_cutoff, radius):
    """The page's LODE formula for exponent 1, summed over every k (both halves) with half the factor."""
    count = N + 1
    sig = np.array([max(1.0, math.sqrt(n)) * radius / count for n in range(count)])
    b = 1.0 / (2.0 * sig**2)
    # overlap of the normalised primitives r^n exp(-b_n r^2), weight r^2 on [0, inf)
    raw = np.array([[math.gamma((i + j + 3) / 2) / (2 * (b[i] + b[j]) ** ((i + j + 3) / 2)) for j in range(count)]
                    for i in range(count)])
    norm = 1.0 / np.sqrt(np.diag(raw))
    lam, v = np.linalg.eigh(raw * norm[:, None] * norm[None, :])
    T = norm[:, None] * (v @ np.diag(lam**-0.5) @ v.T)
    recip = 2 * np.pi * np.linalg.inv(cell).T
    reach = int(np.ceil(k_cutoff / np.linalg.norm(recip, axis=1).min())) + 1
    ks = np.array([c @ recip for c in np.ndindex(*(2 * reach + 1,) * 3)]) - reach * recip.sum(0)
    kn = np.linalg.norm(ks, axis=1)
    keep = (kn > 0) & (kn < k_cutoff)
    ks, kn = ks[keep], kn[keep]
    volume = abs(np.linalg.det(cell))
    x = kn**2 * dw**2 / 2
    g = 4 * np.pi / volume * 4 * np.pi * np.exp(-x) / kn**2  # half of 2 (4 pi / V) G_1, summed over both halves
    theta, azimuth = np.arccos(np.clip(ks[:, 2] / kn, -1, 1)), np.arctan2(ks[:, 1], ks[:, 0])
    out = np.zeros((len(numbers), len(species), len(species), (L + 1) ** 2, count))
    for l in range(L + 1):
        I = np.array([math.sqrt(math.pi / 2) * math.sqrt(2) ** j * sig[j] ** (j + 3) * (kn * sig[j] / math.sqrt(2)) ** l
                      * math.gamma((j + l + 3) / 2) / math.gamma(l + 1.5)
                      * special.hyp1f1((j + l + 3) / 2, l + 1.5, -kn**2 * sig[j] ** 2 / 2) for j in range(count)])
        R = T.T @ I  # (n, k)
        eps = [1, -1, -1, 1][l % 4]
        for m in range(-l, l + 1):
            y = special.sph_harm_y(l, abs(m), theta, azimuth)
            if m == 0:
                Y = y.real
            elif m > 0:
                Y = math.sqrt(2) * (-1) ** m * y.real
            else:
                Y = math.sqrt(2) * (-1) ** m * y.imag
            for i in range(len(numbers)):
                a = species.index(numbers[i])
                for t, z in enumerate(species):
                    phase = (positions[numbers == z] - positions[i]) @ ks.T  # (b, k)
                    s = np.cos(phase).sum(0) if l % 2 == 0 else -np.sin(phase).sum(0)
                    out[i, a, t, l * l + l + m] = eps * (R * (g * Y * s)[None, :]).sum(1)
    return out.reshape(len(numbers), -1)


def test_guide_lode_formula():
    crystal = _batch.rattled_copies(_batch.example_structures()["MgO crystal"], 1, stdev=0.15, seed=3)[0]
    numbers, positions, cells, pbc, offsets = zentravolix.batch([crystal])
    kw = dict(density_width=0.8, max_radial=2, max_angular=2, k_cutoff=3.2)
    rows = dc.compute_spherical_expansion(numbers, positions, cells, pbc, offsets, [8, 12], cutoff=3.0,
                                          radial_radius=3.5, kind=4, exponent=1, **kw)
    expected = lode_reference(numbers, positions, cells[0], [8, 12], 0.8, 2, 2, 3.2, radius=3.5)
    assert np.abs(expected).max() > 0
    np.testing.assert_allclose(rows, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())


@pytest.mark.parametrize(
    "kw",
    [
        dict(kind=0, n_max=3, l_max=3, cutoff=3.0),
        dict(kind=3, twojmax=4, cutoff=3.0, rcutfac=0.9, neighbor_radii="per atom", neighbor_weights="per atom"),
        dict(kind=1, l_max=2, cutoff=2.5),
    ],
    ids=["power", "snap with per-atom lists", "atomic weights"],
)
@pytest.mark.parametrize("workers", [1, 3, 7])
def test_guide_so_spectrum_in_threads_gives_the_rows_of_one_call(kw, workers):
    split = guide_function("so_spectrum.md", "so_spectrum_in_threads")
    oxide = _batch.example_structures()["MgO crystal"]
    copies = _batch.rattled_copies(oxide, 5, stdev=0.1) + [oxide[:0]] + _batch.rattled_copies(oxide, 2, seed=4)
    batch = zentravolix.batch(copies)
    numbers = batch[0]
    kw = dict(kw)
    if kw.get("neighbor_radii") == "per atom":
        kw["neighbor_radii"] = [1.2 if z == 8 else 1.5 for z in numbers.tolist()]
        kw["neighbor_weights"] = list(np.linspace(0.5, 1.5, len(numbers)))
    whole = dc.compute_so_spectrum(*batch, **kw)
    np.testing.assert_array_equal(split(*batch, workers=workers, **kw), whole)
    assert np.abs(whole).max() > 0


PBC_BLIND = {
    "neighbor_list": lambda b: dc.compute_neighbor_list(*b, 3.0),
    "distances": lambda b: dc.compute_sorted_distances(*b, [8, 12], 3.0, 4),
    "composition": lambda b: dc.compute_atomic_composition(*b, [8, 12], per_system=False),
    "expansion": lambda b: dc.compute_spherical_expansion(*b, [8, 12], cutoff=3.0, max_radial=2, max_angular=2),
    "lode": lambda b: dc.compute_spherical_expansion(*b, [8, 12], cutoff=3.0, max_radial=2, max_angular=2, kind=4),
    "by_pair": lambda b: dc.compute_spherical_expansion_by_pair(*b, [8, 12], cutoff=3.0, max_radial=2),
}


@pytest.mark.parametrize("entry", sorted(PBC_BLIND))
def test_guide_expansion_functions_treat_every_cell_as_periodic(entry):
    # pbc is shape-checked only: a batch marked open in every direction gives the periodic results, images included.
    numbers, positions, cells, pbc, offsets = oxide_only()
    periodic = PBC_BLIND[entry]((numbers, positions, cells, pbc, offsets))
    open_ = PBC_BLIND[entry]((numbers, positions, cells, np.zeros_like(pbc), offsets))
    for a, b in zip(*(x if isinstance(x, tuple) else (x,) for x in (periodic, open_))):
        np.testing.assert_array_equal(a, b)
    if entry == "neighbor_list":
        assert np.any(periodic[0][:, 2:5] != 0)  # pairs that cross the cell's faces
