"""compute_mbtr: values against a brute-force NumPy transcription, invariances,
supercells, layout, messages and their order, cancellation."""

import itertools
import math

import numpy as np
import pytest
from scipy.special import erf

import _descriptor_cpp as dc
from helpers import batch_of, case_id, image_translations, outputs_by_thread_count, raises

GRID = "invalid MBTR grid"
EMPTY_SPECIES = "species must not be empty"
BAD_SPECIES = "species must contain unique positive atomic numbers"
DUPLICATES = "species must not contain duplicates"
NONPOSITIVE = "atomic numbers must be positive"
OUTSIDE = "batch contains an atomic number outside calculator species"
CUTOFF = "neighbor cutoff must be finite and positive"
PERIODIC = "only fully periodic structures are supported"
CANCELLED = "descriptor computation cancelled"

DEFAULTS = dict(
    geometry=1,
    weighting=1,
    normalization=0,
    grid_min=0.0,
    grid_max=6.0,
    grid_sigma=0.1,
    grid_n=50,
    normalize_gaussians=True,
    scale=0.5,
    threshold=0.001,
    r_cut=6.0,
    sharpness=2.0,
    local=False,
)

# Grids that hold every value of their geometry.
GRIDS = {
    0: dict(grid_min=0.0, grid_max=10.0, grid_sigma=0.3, grid_n=40),
    1: dict(grid_min=0.0, grid_max=5.0, grid_sigma=0.1, grid_n=50),
    2: dict(grid_min=0.0, grid_max=1.5, grid_sigma=0.03, grid_n=50),
    3: dict(grid_min=0.0, grid_max=180.0, grid_sigma=3.0, grid_n=60),
    4: dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, grid_n=50),
}

TRICLINIC = np.array([[3.3, 0.0, 0.0], [0.6, 3.1, 0.0], [0.4, -0.5, 3.6]])


def spread_structure(rng, numbers, cell, min_distance=0.9):
    """Random positions whose periodic distances all exceed min_distance."""
    cell = np.asarray(cell, dtype=float)
    while True:
        frac = rng.uniform(0.0, 1.0, (len(numbers), 3))
        pos = frac @ cell
        ok = True
        for i, j in itertools.combinations(range(len(numbers)), 2):
            d = frac[j] - frac[i]
            d -= np.round(d)
            if np.linalg.norm(d @ cell) < min_distance:
                ok = False
        if ok:
            return np.asarray(numbers), pos, cell


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(104)
    two = spread_structure(rng, [1, 8, 8], TRICLINIC)
    three = spread_structure(rng, [1, 6, 8, 6], TRICLINIC * 1.1)
    return [two, three]


SPECIES = [1, 6, 8]


def params(**kw):
    p = dict(DEFAULTS)
    p.update(GRIDS[kw.get("geometry", 1)])
    p.update(kw)
    return p


def compute(structs, species=SPECIES, control=None, **kw):
    return dc.compute_mbtr(**batch_of(*structs), species=species, control=control, **kw)


# --------------------------------------------------------------------------- reference


def reference_cutoff(p):
    f = 0.5 if p["geometry"] in (3, 4) else 1.0
    decays = p["weighting"] == 1 and p["scale"] > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        d = -math.log(p["threshold"]) * f / p["scale"] if p["threshold"] > 0 else math.inf
    if p["r_cut"] > 0:
        return max(d, p["r_cut"]) if decays else p["r_cut"]
    if decays:
        return d if d > 0 else 0.0
    if p["weighting"] in (2, 3):
        return 0.0
    return p["grid_max"] if p["geometry"] == 1 else math.inf


def image_entries(pos, cell, radius):
    """For every atom: neighbour index, vector and distance of every periodic
    image (the atom's own included) within radius."""
    translations = image_translations(pos, cell, radius)
    out = []
    for i in range(len(pos)):
        vec = pos[None, :, :] + translations[:, None, :] - pos[i]
        dist = np.linalg.norm(vec, axis=-1)
        mask = (dist <= radius) & (dist > 1e-12)
        _, j = np.nonzero(mask)
        out.append((j, vec[mask], dist[mask]))
    return out


def smooth(p, r):
    y = np.clip(r / p["r_cut"], 0.0, 1.0)
    q = p["sharpness"]
    return 1 + q * y ** (q + 1) - (q + 1) * y**q


def triplet_weight(p, r1, r2, r3):
    w = p["weighting"]
    if w == 1:
        e = np.exp(-p["scale"] * (r3 + r1 + r2))
        return np.where(e >= p["threshold"], e, 0.0)
    inside = (r1 <= p["r_cut"]) & (r2 <= p["r_cut"])
    if w == 2:
        return np.where(inside, 1.0 / np.maximum(1e-30, r1 * r2), 0.0)
    if w == 3:
        return np.where(inside, smooth(p, r1) * smooth(p, r2), 0.0)
    return np.ones_like(r1)


def pair_weight(p, r):
    if p["weighting"] == 2:
        return np.where(r <= p["r_cut"], 1.0 / np.maximum(1e-30, r * r), 0.0)
    if p["weighting"] == 3:  # one arm: g(r) alone
        return np.where(r <= p["r_cut"], smooth(p, r), 0.0)
    return triplet_weight(p, r, np.zeros_like(r), np.zeros_like(r))


def broaden_into(hist, blocks, x, w, p):
    """Adds every value x (weight w) to its block of hist (blocks x grid_n)."""
    x = np.asarray(x, dtype=float).ravel()
    w = np.broadcast_to(np.asarray(w, dtype=float), x.shape).ravel()
    blocks = np.broadcast_to(np.asarray(blocks), x.shape).ravel()
    lo, hi, sigma, n = p["grid_min"], p["grid_max"], p["grid_sigma"], p["grid_n"]
    keep = (w != 0) & (x >= lo - 8 * sigma) & (x <= hi + 8 * sigma)
    x, w, blocks = x[keep], w[keep], blocks[keep]
    dx = (hi - lo) / (n - 1)
    s = math.sqrt(2) * sigma
    edges = lo - 0.5 * dx + np.arange(n) * dx
    values = w[:, None] * (erf((edges + dx - x[:, None]) / s) - erf((edges - x[:, None]) / s)) * 0.5 / dx
    if not p["normalize_gaussians"]:
        values *= sigma * math.sqrt(2 * math.pi)
    np.add.at(hist, blocks, values)


def pair_index(n, a, b):
    a, b = np.minimum(a, b), np.maximum(a, b)
    return n * a + b - a * (a + 1) // 2


def cosine(adjacent1, adjacent2, opposite):
    with np.errstate(divide="ignore", invalid="ignore"):
        c = (adjacent1**2 + adjacent2**2 - opposite**2) / (2 * adjacent1 * adjacent2)
    return np.clip(np.where(adjacent1 * adjacent2 > 0, c, 1.0), -1.0, 1.0)


def angle(p, c):
    return np.degrees(np.arccos(c)) if p["geometry"] == 3 else c


def reference_rows(structure, species, p):
    """The global row (1 x width) or the local rows (atoms x width) of one structure."""
    numbers, pos, cell = structure
    S = len(species)
    kind = np.array([species.index(z) for z in numbers])
    g, n, local = p["geometry"], p["grid_n"], p["local"]
    pairs = S * (S + 1) // 2
    blocks = {0: S, 1: S + 1 if local else pairs, 2: S + 1 if local else pairs}.get(
        g, (S + 1) * (3 * S + 2) // 2 if local else S * pairs
    )
    hists = np.zeros((len(numbers) if local else 1, blocks, n))
    if g == 0:
        for i, z in enumerate(numbers):
            broaden_into(hists[i if local else 0], kind[i], float(z), 1.0, p)
    radius = reference_cutoff(p) if g != 0 else 0.0
    if g in (1, 2, 3, 4) and radius > 0:
        for i, (j, vec, r) in enumerate(image_entries(pos, cell, radius)):
            h = hists[i if local else 0]
            if g in (1, 2):
                x = r if g == 1 else 1.0 / r
                w = pair_weight(p, r)
                if local:
                    broaden_into(h, kind[j] + 1, x, w, p)
                else:  # every pair of the cell once: half from each end
                    broaden_into(h, pair_index(S, kind[i], kind[j]), x, 0.5 * w, p)
                continue
            a, b = np.triu_indices(len(j), 1)
            rij, rik = r[a], r[b]
            rjk = np.linalg.norm(vec[a] - vec[b], axis=-1)
            w = triplet_weight(p, rij, rik, rjk)
            sj, sk = kind[j[a]], kind[j[b]]
            if not local:
                broaden_into(h, pairs * kind[i] + pair_index(S, sj, sk), angle(p, cosine(rij, rik, rjk)), w, p)
                continue
            sp = (S + 1) * (S + 2) // 2
            broaden_into(h, pair_index(S + 1, sj + 1, sk + 1), angle(p, cosine(rij, rik, rjk)), w, p)
            broaden_into(h, sp + (S + 1) * sj + sk + 1, angle(p, cosine(rij, rjk, rik)), w, p)
            broaden_into(h, sp + (S + 1) * sk + sj + 1, angle(p, cosine(rik, rjk, rij)), w, p)
    rows = hists.reshape(hists.shape[0], -1)
    norm = p["normalization"]
    for row in rows:
        if norm == 1 and np.linalg.norm(row) > 0:
            row /= np.linalg.norm(row)
        elif norm == 2 and len(numbers) > 0:
            row /= len(numbers)
        elif norm == 3 and not local and g in (1, 2, 3, 4):
            volume = abs(np.linalg.det(cell))
            count = np.array([np.sum(kind == s) for s in range(S)], dtype=float)
            blocks_view = row.reshape(-1, n)
            for a in range(S):
                for b in range(a, S):
                    if g in (1, 2):
                        factor = (4 * math.pi * 0.5 * count[a] ** 2) if a == b else (4 * math.pi * count[a] * count[b])
                        if factor > 0:
                            blocks_view[pair_index(S, a, b)] *= volume / factor
                    else:
                        for c in range(S):
                            product = count[c] * count[a] * count[b]
                            if product > 0:
                                blocks_view[pairs * c + pair_index(S, a, b)] *= volume / product
    return rows


def reference(structs, species=SPECIES, **kw):
    p = params(**kw)
    return np.concatenate([reference_rows(s, species, p) for s in structs])


def assert_matches(out, ref):
    scale = max(1.0, np.abs(ref).max())
    np.testing.assert_allclose(out, ref, rtol=1e-9, atol=1e-11 * scale)


# --------------------------------------------------------------------------- values

PAIR_CASES = [
    dict(geometry=g, weighting=w, local=loc, **extra)
    for g in (1, 2)
    for loc in (False, True)
    for w, extra in [
        (0, dict(r_cut=4.0)),
        (1, dict(scale=1.5, threshold=1e-2, r_cut=4.0)),  # cut-off r_cut > D
        (1, dict(scale=0.9, threshold=1e-2, r_cut=1.0)),  # cut-off D > r_cut
        (2, dict(r_cut=4.0)),
        (3, dict(r_cut=4.0, sharpness=3.0)),
        # A negative sharpness: g(y) grows as y^p below y = 1 and is 0 at the cut-off.
        (3, dict(r_cut=4.0, sharpness=-2.0)),
        (3, dict(r_cut=4.0, sharpness=-0.5)),
    ]
]
TRIPLET_CASES = [
    dict(geometry=g, weighting=w, local=loc, **extra)
    for g in (3, 4)
    for loc in (False, True)
    for w, extra in [
        (0, dict(r_cut=3.0)),
        (1, dict(scale=0.6, threshold=1e-2, r_cut=1.0)),
        (2, dict(r_cut=3.0)),
        (3, dict(r_cut=3.0, sharpness=2.0)),
    ]
]
OTHER_CASES = [
    dict(geometry=0),
    dict(geometry=0, local=True),
    dict(geometry=1, normalize_gaussians=False, r_cut=4.0),
    dict(geometry=3, normalize_gaussians=False, weighting=3, r_cut=3.0),
    # no positive r_cut: the weighting's own range decides
    dict(geometry=1, weighting=1, scale=1.2, threshold=1e-2, r_cut=0.0),
    dict(geometry=4, weighting=1, scale=0.6, threshold=1e-2, r_cut=-2.0),
    dict(geometry=1, weighting=0, r_cut=0.0, grid_max=3.5),
]
NORMALIZATION_CASES = [
    dict(geometry=g, normalization=norm, local=loc, weighting=3, r_cut=3.0)
    for norm in (1, 2, 3, 7)
    for g, loc in [(0, False), (1, False), (2, False), (3, False), (4, False), (0, True), (1, True), (4, True)]
]


@pytest.mark.parametrize("case", PAIR_CASES + TRIPLET_CASES + OTHER_CASES + NORMALIZATION_CASES, ids=case_id)
def test_values_match_brute_force_reference(structures, case):
    p = params(**case)
    out = compute(structures, **p)
    ref = reference(structures, **p)
    assert out.shape == ref.shape
    assert np.abs(ref).max() > 0
    assert_matches(out, ref)


def test_default_arguments(structures):
    out = dc.compute_mbtr(**batch_of(*structures), species=SPECIES)
    assert_matches(out, reference(structures, **DEFAULTS))


@pytest.mark.parametrize(
    "geometry, local, columns",
    [
        (0, False, 3),
        (0, True, 3),
        (1, False, 6),
        (2, False, 6),
        (1, True, 4),
        (2, True, 4),
        (3, False, 18),
        (4, False, 18),
        (3, True, 22),
        (4, True, 22),
        (9, False, 18),
        (-1, True, 22),
    ],
)
def test_column_counts(structures, geometry, local, columns):
    out = compute(structures, geometry=geometry, local=local, grid_n=7, r_cut=2.0)
    assert out.shape == ((7 if local else 2), columns * 7)
    assert out.dtype == np.float64 and out.flags.c_contiguous
    # geometry codes without a geometry function hold no terms
    assert np.all(out == 0) == (geometry not in range(5))


@pytest.mark.parametrize("geometry", [1, 2])
@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize(
    "sharpness, weight",
    [
        (-2.0, (1.0 - 4.0 / 3.0) ** 2),  # g(y) = (1 - 1/y)^2 at y = 3/4
        (-1.0, 0.0),  # g(y) = 1 - y^0 = 0
        (-3.0, 1.0 - 3.0 * (4.0 / 3.0) ** 2 + 2.0 * (4.0 / 3.0) ** 3),
        (2.0, 1.0 + 2.0 * 0.75**3 - 3.0 * 0.75**2),
    ],
)
def test_smooth_cutoff_weight_of_a_pair_is_g_of_its_distance(geometry, local, sharpness, weight):
    """Two atoms 3 A apart with r_cut 4: the pair's histogram holds the mass g(3/4) (each atom's row in local
    form), for negative sharpness too, where g(0) would be infinite."""
    cell = np.eye(3) * 30.0
    pos = np.array([[5.0, 5.0, 5.0], [8.0, 5.0, 5.0]])
    grid = dict(grid_min=0.0, grid_max=5.0, grid_sigma=0.05, grid_n=101) if geometry == 1 else \
        dict(grid_min=0.0, grid_max=1.0, grid_sigma=0.01, grid_n=101)
    out = compute([([1, 8], pos, cell)], species=[1, 8], geometry=geometry, weighting=3, r_cut=4.0,
                  sharpness=sharpness, local=local, **grid)
    dx = (grid["grid_max"] - grid["grid_min"]) / (grid["grid_n"] - 1)
    blocks = out.reshape(len(out), -1, grid["grid_n"]).sum(axis=2) * dx
    # Global: the H-O block pair(0, 1) = 1; local: the other atom's species block, 2 for O and 1 for H.
    expected = np.zeros_like(blocks)
    if local:
        expected[0, 2] = expected[1, 1] = weight
    else:
        expected[0, 1] = weight
    np.testing.assert_allclose(blocks, expected, rtol=1e-12, atol=1e-15)


def test_local_pair_rows_leave_centre_block_empty(structures):
    out = compute(structures, geometry=1, local=True, r_cut=4.0, grid_n=20)
    assert np.all(out[:, :20] == 0)
    assert np.all(out[:, 20:].sum(axis=1) > 0)


def test_single_species_fills_only_its_own_pair_block():
    rng = np.random.default_rng(3)
    s = spread_structure(rng, [6, 6, 6], TRICLINIC)
    out = compute([s], geometry=2, weighting=0, r_cut=4.0, **GRIDS[2])[0].reshape(6, -1)
    # species [1, 6, 8]: pair (1, 1) is block S*1 + 1 - 1 = 3
    assert out[3].sum() > 0
    assert np.all(np.delete(out, 3, axis=0) == 0)


def test_local_triplet_blocks_separate_every_species_pair():
    """A carbon centre seeing one H, one C and one O: its three angle-at-centre
    blocks (C, H), (H, O) and (C, O) are distinct, in whatever order the
    neighbours are listed."""
    cell = np.eye(3) * 30.0
    centre = np.array([10.0, 10.0, 10.0])
    pos = np.array([centre, centre + [1.0, 0, 0], centre + [0, 1.1, 0], centre + [0, 0, 1.2]])
    numbers = np.array([6, 1, 6, 8])
    species = [1, 6, 8]
    n, S = 60, 3
    symbol_pairs = (S + 1) * (S + 2) // 2
    blocks = [pair_index(S + 1, species.index(a) + 1, species.index(b) + 1) for a, b in [(6, 1), (1, 8), (6, 8)]]
    assert sorted(blocks) == [5, 6, 8]
    for order in itertools.permutations(range(4)):
        idx = list(order)
        out = compute([(numbers[idx], pos[idx], cell)], species=species, geometry=3, weighting=0, r_cut=1.3,
                      local=True, grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=n)
        centre_row = out[idx.index(0)].reshape(-1, n)[:symbol_pairs]
        mass = centre_row.sum(axis=1) * (180.0 / (n - 1))
        np.testing.assert_allclose(mass[blocks], 1.0, rtol=1e-9)
        np.testing.assert_allclose(np.delete(mass, blocks), 0.0, atol=1e-12)


def test_coincident_atoms_contribute_nothing_to_each_other():
    cell = np.eye(3) * 20.0
    a, x = [5.0, 5.0, 5.0], [5.0, 5.0, 6.5]
    kw = dict(species=[1, 8], geometry=1, weighting=0, r_cut=3.0, local=True, **GRIDS[1])
    alone = compute([([1, 8], [a, x], cell)], **kw)
    together = compute([([1, 1, 8], [a, [5.0, 5.0, 5.0 + 1e-13], x], cell)], **kw)
    assert alone.sum() > 0
    np.testing.assert_allclose(together, [alone[0], alone[0], 2 * alone[1]], rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize(
    "distance, expect_nonzero",
    [(5.0 + 8 * 0.1 + 1e-9, False), (5.0 + 8 * 0.1 - 1e-9, True), (2.5, True)],
)
def test_values_near_the_grid_edge(distance, expect_nonzero):
    cell = np.eye(3) * 40.0
    pos = np.array([[1.0, 1.0, 1.0], [1.0 + distance, 1.0, 1.0]])
    kw = dict(species=[1], geometry=1, weighting=0, r_cut=7.0, **GRIDS[1])
    out = compute([([1, 1], pos, cell)], **kw)[0]
    if not expect_nonzero:
        assert np.all(out == 0)
        return
    # every bin receives its bin-integrated share of the Gaussian
    dx = 5.0 / 49
    edges = -0.5 * dx + np.arange(50) * dx
    s = math.sqrt(2) * 0.1
    np.testing.assert_allclose(out, (erf((edges + dx - distance) / s) - erf((edges - distance) / s)) * 0.5 / dx,
                               rtol=1e-12, atol=1e-300)
    assert out.max() > 0


@pytest.mark.parametrize("threshold", [1.0, 2.5])
@pytest.mark.parametrize("r_cut", [3.0, 0.0])
def test_threshold_of_one_or_more_leaves_rows_empty(structures, threshold, r_cut):
    out = compute(structures, geometry=1, weighting=1, threshold=threshold, r_cut=r_cut)
    assert out.shape == (2, 300) and np.all(out == 0)


@pytest.mark.parametrize("weighting", [2, 3])
def test_vanishing_weightings_need_no_cutoff(structures, weighting):
    # no positive r_cut: nothing can weigh anything, whatever the grid's units
    out = compute(structures, geometry=4, weighting=weighting, r_cut=0.0, grid_min=-1.0, grid_max=-0.5)
    assert np.all(out == 0)


def test_normalization_three_leaves_local_rows_alone(structures):
    plain = compute(structures, geometry=1, local=True, r_cut=3.0, weighting=3)
    np.testing.assert_array_equal(compute(structures, geometry=1, local=True, r_cut=3.0, weighting=3,
                                          normalization=3), plain)


def test_empty_batch_and_empty_structure():
    out = compute([], geometry=3)
    assert out.shape == (0, 18 * 50)
    cell = np.eye(3) * 4.0
    empty = compute([([], np.zeros((0, 3)), cell), ([8], [[0.0, 0.0, 0.0]], cell)], geometry=1, normalization=2)
    assert empty.shape == (2, 300)
    assert np.all(empty[0] == 0) and empty[1].sum() > 0


# --------------------------------------------------------------------------- invariances


def rotation(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


def transform(structure, how, rng):
    numbers, pos, cell = structure
    numbers, pos, cell = np.array(numbers), np.array(pos, float), np.array(cell, float)
    if how == "rotate":
        q = rotation(rng)
        return numbers, pos @ q.T, cell @ q.T
    if how == "translate":
        return numbers, pos + np.array([0.37, -1.3, 2.2]), cell
    if how == "wrap":  # atoms moved by whole lattice vectors
        return numbers, pos + np.array([[1, 0, -1], [0, 2, 0], [-1, -1, 1], [3, 0, 0]])[: len(pos)] @ cell, cell
    if how == "rebasis":  # another basis of the same lattice
        u = np.array([[1, 1, 0], [0, 1, 0], [0, -1, 1]])
        return numbers, pos, u @ cell
    raise AssertionError(how)


INVARIANCE_CASES = [
    dict(geometry=1, weighting=1, scale=1.5, threshold=1e-2, r_cut=4.0),
    dict(geometry=2, weighting=2, r_cut=4.0, local=True),
    dict(geometry=3, weighting=2, r_cut=3.0),
    dict(geometry=3, weighting=2, r_cut=3.0, local=True),
    dict(geometry=4, weighting=3, r_cut=3.0, local=True),
    dict(geometry=4, weighting=1, scale=0.6, threshold=1e-2, r_cut=1.0, normalization=3),
]


@pytest.mark.parametrize("how", ["rotate", "translate", "wrap", "rebasis"])
@pytest.mark.parametrize("case", INVARIANCE_CASES, ids=case_id)
def test_invariances(structures, case, how):
    rng = np.random.default_rng(7)
    p = params(**case)
    base = compute(structures, **p)
    moved = compute([transform(s, how, rng) for s in structures], **p)
    np.testing.assert_allclose(moved, base, rtol=1e-9, atol=1e-10 * np.abs(base).max())


@pytest.mark.parametrize("case", INVARIANCE_CASES, ids=case_id)
def test_atom_permutation(structures, case):
    p = params(**case)
    s = structures[1]
    order = np.array([2, 0, 3, 1])
    base = compute([s], **p)
    permuted = compute([(s[0][order], s[1][order], s[2])], **p)
    expected = base[order] if p["local"] else base
    np.testing.assert_allclose(permuted, expected, rtol=1e-9, atol=1e-10 * np.abs(base).max())


def supercell(structure, reps):
    numbers, pos, cell = structure
    shifts = np.array(list(itertools.product(*[range(k) for k in reps])), dtype=float) @ cell
    big_pos = (pos[None, :, :] + shifts[:, None, :]).reshape(-1, 3)
    return np.tile(numbers, len(shifts)), big_pos, cell * np.array(reps)[:, None]


@pytest.mark.parametrize(
    "case, factor",
    [
        (dict(geometry=0), 2.0),
        (dict(geometry=1, weighting=3, r_cut=4.0), 2.0),
        (dict(geometry=3, weighting=3, r_cut=3.0), 2.0),
        (dict(geometry=0, normalization=1), 1.0),
        (dict(geometry=1, weighting=3, r_cut=4.0, normalization=1), 1.0),
        (dict(geometry=2, weighting=3, r_cut=4.0, normalization=2), 1.0),
        (dict(geometry=1, weighting=3, r_cut=4.0, normalization=3), 1.0),
        (dict(geometry=2, weighting=2, r_cut=4.0, normalization=3), 1.0),
        # the triplet volume factor V / (N_c N_a N_b) is not intensive
        (dict(geometry=3, weighting=3, r_cut=3.0, normalization=3), 0.5),
        (dict(geometry=4, weighting=3, r_cut=3.0, normalization=1), 1.0),
    ],
    ids=lambda v: case_id(v) if isinstance(v, dict) else str(v),
)
def test_global_rows_of_a_doubled_cell(structures, case, factor):
    p = params(**case)
    s = structures[1]
    base = compute([s], **p)
    doubled = compute([supercell(s, (2, 1, 1))], **p)
    np.testing.assert_allclose(doubled, factor * base, rtol=1e-9, atol=1e-10 * np.abs(base).max())


@pytest.mark.parametrize(
    "case, factor",
    [
        (dict(geometry=1, weighting=3, r_cut=4.0, local=True), 1.0),
        (dict(geometry=4, weighting=3, r_cut=3.0, local=True, normalization=1), 1.0),
        (dict(geometry=3, weighting=1, scale=0.6, threshold=1e-2, r_cut=1.0, local=True, normalization=3), 1.0),
        # divided by the structure's atom count, four times larger
        (dict(geometry=2, weighting=2, r_cut=4.0, local=True, normalization=2), 0.25),
    ],
    ids=lambda v: case_id(v) if isinstance(v, dict) else str(v),
)
def test_local_rows_of_a_supercell_repeat(structures, case, factor):
    p = params(**case)
    s = structures[0]
    base = compute([s], **p)
    big = compute([supercell(s, (1, 2, 2))], **p)
    np.testing.assert_allclose(big, factor * np.tile(base, (4, 1)), rtol=1e-9, atol=1e-10 * np.abs(base).max())


def test_structures_are_independent_of_their_batch(structures):
    p = params(geometry=4, weighting=3, r_cut=3.0)
    together = compute(structures, **p)
    for k, s in enumerate(structures):
        np.testing.assert_array_equal(compute([s], **p)[0], together[k])


# Structures of 128 atoms or more sum their global rows in blocks of 64 atoms, shared out over the threads when
# the structure is alone: the blocks' sums must add up to every term once.
@pytest.mark.parametrize(
    "case",
    [
        dict(geometry=2, weighting=2, r_cut=3.0, normalization=3),
        dict(geometry=4, weighting=3, r_cut=2.5, normalization=1),
    ],
    ids=case_id,
)
def test_global_rows_of_a_large_structure_match_the_reference(case):
    rng = np.random.default_rng(12)
    side = (200 / 0.05) ** (1 / 3)
    cell = np.diag([side, side, 1.2 * side]) + 0.1 * side * rng.uniform(-1, 1, (3, 3))
    large = (rng.choice(SPECIES, 200), rng.uniform(0, 1, (200, 3)) @ cell, cell)
    p = params(**case)
    ref = reference([large], **p)
    assert np.abs(ref).max() > 0
    alone = compute([large], **p)
    assert_matches(alone, ref)
    np.testing.assert_array_equal(compute([large, large], **p), np.tile(alone, (2, 1)))


THREADS_SCRIPT = """
import sys, numpy as np, _descriptor_cpp as dc
rng = np.random.default_rng(1)
cells = np.array([np.eye(3) * 5.0 + rng.uniform(-0.3, 0.3, (3, 3)) for _ in range(3)])
numbers = rng.choice([1, 6, 8], 24).astype(np.int32)
positions = np.concatenate([rng.uniform(0, 1, (8, 3)) @ c for c in cells])
batch = dict(numbers=numbers, positions=positions, cells=cells, pbc=np.ones((3, 3), np.int32),
             offsets=np.array([0, 8, 16, 24]))
parts = [dc.compute_mbtr(**batch, species=[1, 6, 8], geometry=g, local=loc, r_cut=3.5, weighting=3)
         for g in (1, 3) for loc in (False, True)]
parts.append(dc.compute_ead(**batch, eta=[0.5, 1.0], rs=[0.0, 1.5], cutoff=4.0))
sys.stdout.write(b"".join(p.tobytes() for p in parts).hex())
"""


def test_bit_identical_for_every_thread_count():
    outputs = set(outputs_by_thread_count(THREADS_SCRIPT))
    assert len(outputs) == 1


# --------------------------------------------------------------------------- checks and messages


def one_hydrogen():
    return [([1], [[0.0, 0.0, 0.0]], np.eye(3) * 4.0)]


@pytest.mark.parametrize(
    "kw, exc, message",
    [
        (dict(grid_n=1), ValueError, GRID),
        (dict(grid_n=-5), ValueError, GRID),
        (dict(grid_min=6.0, grid_max=6.0), ValueError, GRID),
        (dict(grid_min=7.0), ValueError, GRID),
        (dict(grid_sigma=0.0), ValueError, GRID),
        (dict(grid_sigma=-0.1), ValueError, GRID),
        (dict(grid_min=float("nan")), ValueError, GRID),
        (dict(grid_max=float("inf")), ValueError, GRID),
        (dict(grid_min=-1e308, grid_max=1e308), ValueError, GRID),
        (dict(grid_sigma=float("nan")), ValueError, GRID),
        (dict(r_cut=float("nan")), ValueError, GRID),
        (dict(r_cut=float("inf")), ValueError, GRID),
        (dict(scale=float("nan")), ValueError, GRID),
        (dict(threshold=float("nan")), ValueError, GRID),
        (dict(sharpness=float("-inf")), ValueError, GRID),
        (dict(species=[1, -4]), ValueError, BAD_SPECIES),
        (dict(species=[0, 1]), ValueError, BAD_SPECIES),
        (dict(species=[1, 8, 1]), ValueError, DUPLICATES),
        (dict(species=[8]), ValueError, OUTSIDE),
        # the weighting bounds no distance: the cut-off is infinite
        (dict(threshold=0.0), ValueError, CUTOFF),
        (dict(threshold=-1.0, r_cut=0.0), ValueError, CUTOFF),
        (dict(geometry=2, weighting=0, r_cut=0.0), ValueError, CUTOFF),
        (dict(geometry=3, weighting=1, scale=0.0, r_cut=-1.0), ValueError, CUTOFF),
        (dict(species="18"), TypeError, None),
        (dict(grid_n=2.0), TypeError, None),
        (dict(control=object()), TypeError, None),
    ],
    ids=lambda v: case_id(v) if isinstance(v, dict) else None,
)
def test_parameter_errors(kw, exc, message):
    kw = dict(kw)
    species = kw.pop("species", [1])
    with pytest.raises(exc) if message is None else raises(exc, message):
        compute(one_hydrogen(), species=species, **kw)


@pytest.mark.parametrize(
    "structs, kw, message",
    [
        # batch contents first, then the species, then the grid
        ("open", dict(grid_n=1, species=[2]), PERIODIC),
        ("negative", dict(grid_n=1), NONPOSITIVE),
        ("hydrogen", dict(grid_n=1, species=[1, 1]), DUPLICATES),
        ("hydrogen", dict(grid_n=1, species=[1, -1]), GRID),
        ("empty", dict(grid_n=1, species=[]), GRID),
        ("empty", dict(species=[]), EMPTY_SPECIES),
        ("empty", dict(species=[3, 0]), BAD_SPECIES),
        ("hydrogen", dict(species=[], geometry=0), OUTSIDE),
    ],
)
def test_check_order(structs, kw, message):
    kw = dict(kw)
    species = kw.pop("species", [1])
    batch = batch_of(*one_hydrogen()) if structs != "empty" else batch_of()
    if structs == "open":
        batch["pbc"][0, 2] = 0
    if structs == "negative":
        batch["numbers"][0] = -1
    with raises(ValueError, message):
        dc.compute_mbtr(**batch, species=species, **kw)


@pytest.mark.parametrize(
    "n_species, geometry, local",
    [
        (3000, 3, False),  # the width itself overflows 64 bits
        (2**16, 1, False),
        (2**15, 4, True),  # the width fits, its bytes do not
    ],
)
def test_result_too_large_is_a_memory_error(n_species, geometry, local):
    with pytest.raises(MemoryError):
        compute(one_hydrogen(), species=list(range(1, n_species + 1)), geometry=geometry, local=local,
                grid_n=2**31 - 1)


def test_cancelled_control_raises_before_reset(structures):
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with raises(dc.CancelledError, CANCELLED):
        compute(structures, control=control)
    assert control.cancelled() and control.total() == 7 and control.completed() == 0


def test_progress_counts_every_structure(structures):
    control = dc.ComputeControl()
    compute(structures * 3, control=control, geometry=3, r_cut=2.5, weighting=3)
    assert (control.total(), control.completed(), control.cancelled()) == (6, 6, False)


def test_batch_errors_come_before_the_cancel_test():
    control = dc.ComputeControl()
    control.cancel()
    batch = batch_of(*one_hydrogen())
    batch["pbc"][0, 0] = 0
    with raises(ValueError, PERIODIC):
        dc.compute_mbtr(**batch, species=[1], control=control)


# A simple cubic lattice whose spacing equals the cut-off: the six nearest
# neighbours sit exactly at r_cut, which every weighting here counts
# (r <= r_cut). They must count whether they are periodic images (the
# one-atom cell) or atoms of the cell itself (the doubled cell), and
# whichever other atoms lie near them.
@pytest.mark.parametrize(
    "case",
    [
        dict(geometry=1, weighting=0, r_cut=3.0, normalization=2),
        dict(geometry=2, weighting=2, r_cut=3.0, normalization=2),
        dict(geometry=1, weighting=0, r_cut=3.0, local=True),
        dict(geometry=4, weighting=2, r_cut=3.0, normalization=2),
    ],
    ids=case_id,
)
def test_neighbours_exactly_at_the_cutoff_count_in_every_cell(case):
    p = params(**case)
    primitive = (np.array([1]), np.zeros((1, 3)), np.eye(3) * 3.0)
    doubled = (np.array([1, 1]), np.array([[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]]), np.diag([6.0, 3.0, 3.0]))
    ref = reference([primitive], species=[1], **p)
    assert np.abs(ref).max() > 0
    assert_matches(compute([primitive], species=[1], **p), ref)
    big = compute([doubled], species=[1], **p)
    assert_matches(big, np.tile(ref, (len(big), 1)))
