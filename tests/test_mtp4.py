"""MTP-4 JSON potentials: the loader's schema, the compiled basis and the descriptor rows."""

import itertools
import json
import math
from fractions import Fraction

import numpy as np
import pytest

import _descriptor_cpp as zv
import test_mtp_reference as ref
from helpers import rotation

# ---------------------------------------------------------------------------
# Potentials written by the tests
# ---------------------------------------------------------------------------

CHEB = ("RadialBasisChebyshev", {"mindist": 0.5, "maxdist": 3.5, "basis_size": 3})

# Scalar contractions used throughout: [radial indices..., matrix row by row].
B0 = [0, 0]  # one rank-0 tensor of radial function 0
B1 = [1, 0]  # one rank-0 tensor of radial function 1
DOT00 = [0, 0, 1, 1, 1, 1]  # v0 . v0
DOT01 = [0, 1, 1, 1, 1, 1]  # v0 . v1
DOT10 = [1, 0, 1, 1, 1, 1]  # v1 . v0, the same contraction with its tensors swapped
OUTER00 = [0, 0, 1, 0, 0, 1]  # v0 (x) v0, not scalar
TRACE2 = [0, 2]  # rank-2 tensor alone (not scalar)
M2M2 = [0, 0, 2, 2, 2, 2]  # full contraction of two rank-2 tensors of radial function 0
M2M2_1 = [0, 1, 2, 2, 2, 2]
TRI = [0, 0, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1]  # v . A . v with A rank 2
TRI_REORDERED = [0, 0, 0, 2, 1, 1, 1, 1, 0, 1, 0, 1]  # A . v . v: the same contraction as TRI
RING3 = [0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2]  # three rank-2 tensors in a ring
R3 = [0, 0, 0, 3, 1, 2, 1, 1, 0, 2, 0, 2]  # a rank-3 tensor against a vector and a rank-2 tensor


def n_tensors(f):
    return round((math.sqrt(4 * len(f) + 1) - 1) / 2)


def radial_count(functions):
    return 1 + max(f[k] for f in functions for k in range(n_tensors(f)))


def is_scalar(f):
    n = n_tensors(f)
    m = np.array(f[n:]).reshape(n, n)
    return int(np.trace(m) - (m.sum() - np.trace(m))) == 0


def sorted_functions(functions):
    unique = {tuple(f) for f in functions}
    return [list(f) for f in sorted(unique, key=lambda f: (n_tensors(f), list(f)))]


def document(functions, S=1, D=None, radial=CHEB, is_orth=False, params=None, hypers=None, rng=None, extra=0,
             species_order=None, key="PairDescriptorPot", wrap=False):
    name, rb = radial
    rb = dict(rb)
    if D is not None:
        rb["basis_size"] = D
    D = rb["basis_size"]
    if params is None:
        R = radial_count(functions) if functions else 0
        n_out = sum(is_scalar(f) for f in sorted_functions(functions))
        count = S * S * R * D + n_out + S + extra
        params = list(np.random.default_rng(7 if rng is None else rng).uniform(-1, 1, count))
    pot = {"species_order": list(range(S)) if species_order is None else species_order, "params": params,
           "radial_basis": [name, rb]}
    if hypers is not None:
        pot["hypers"] = hypers
    root = {key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": functions}}
    return ["SomePotentialClass", root] if wrap else root


def write(tmp_path, doc, name="pot.json"):
    path = tmp_path / name
    path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
    return str(path)


def calculator(tmp_path, doc, species=(1,), num_threads=0):
    opts = zv.MtpOptions()
    opts.species = list(species)
    opts.potential_path = write(tmp_path, doc)
    opts.num_threads = num_threads
    return zv.MtpCalculator(opts)


def batch(structures):
    numbers = np.concatenate([np.asarray(s[0], np.int32) for s in structures])
    positions = np.concatenate([np.asarray(s[1], float).reshape(-1, 3) for s in structures])
    cells = np.array([np.asarray(s[2], float) for s in structures]).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.zeros(len(structures) + 1, np.int64)
    offsets[1:] = np.cumsum([len(s[0]) for s in structures])
    return numbers, positions, cells, pbc, offsets


def random_structure(rng, n_atoms, species, side=4.2):
    cell = side * np.eye(3) + 0.4 * rng.uniform(-1, 1, (3, 3))
    numbers = rng.choice(species, n_atoms)
    numbers[: len(species)] = species[:n_atoms]
    return numbers.astype(np.int32), rng.uniform(0, 1, (n_atoms, 3)) @ cell, cell


# ---------------------------------------------------------------------------
# NumPy reference: radial functions, moment tensors, full contractions
# ---------------------------------------------------------------------------


def basis_values(radial, r, ci, cj):
    name, rb = radial
    D = rb["basis_size"]
    out = np.zeros(D)
    if name == "RadialBasisChebyshev":
        lo, hi = rb["mindist"], rb["maxdist"]
        if r >= hi:
            return out
        xi = (2 * r - (lo + hi)) / (hi - lo)
        return np.array([(r - hi) ** 2 * ref.chebyshev(k, xi) for k in range(D)])
    if name == "RadialBasisVdw":
        lo, hi = rb["mindist"], rb["maxdist"]
        table = [(0.0, 0.0, 0.0), (8.872487187883284, -0.5422673965908963, 0.0),
                 (6.792512682983876, -0.5091137723402054, -0.11270796776868278),
                 (5.972002400505755, -0.49087114241565555, -0.14722092496126352)]
        if r * r <= 1.02 * lo * lo:
            out[0] = 2.5
            return out
        if r >= hi:
            return out
        f = lo * lo / (r * r)
        g = math.exp(1 / (f - 1))
        out[0] = 2.5 * (1 - math.e * g) ** 3
        if D > 1:
            out[1] = 102.29506754983308 * f ** 3 * g
        for k in range(2, D):
            s, h, w = table[k - 1]
            out[k] = s * ((h + f) * out[k - 1] + w * (out[k - 2] if k > 2 else 0.0))
        return out
    if name == "RadialBasisCinf":
        x = r / rb["maxdist"]
        a = rb["mindist"] / rb["maxdist"]
        if x * x >= (49 + a) / 50:
            return out
        norm, triples = cinf_recurrence(a, D)
        out[0] = norm * math.exp(-2 * (1 - a * a) / (1 - x * x))
        for k in range(1, D):
            s, h, w = triples[k - 1]
            out[k] = s * ((h + x * x) * out[k - 1] + w * (out[k - 2] if k > 1 else 0.0))
        return out
    if name == "RadialBasisVdwDamped":
        p = rb.get("params", [-0.33528, 2.86229, 1.001, 1.452])
        R0 = (p[ci + 2] + p[cj + 2]) * p[0] + p[1]
        out[0] = 100 / (r ** 6 + R0 ** 6)
        if D > 1:
            out[1] = 100 / (r ** 8 + R0 ** 8)
        return out
    raise AssertionError(name)


GAUSS = np.polynomial.legendre.leggauss(400)


def cinf_recurrence(a, D):
    """Norm and (scale, shift, weight) rows of polynomials in x^2 orthonormal under exp(-4 (1 - a^2) / (1 - x^2)) dx
    on [0, 1], by the Stieltjes procedure on a Gauss-Legendre discretisation."""
    x, w = GAUSS
    x = 0.5 * (x + 1)
    weight = 0.5 * w * np.exp(-4 * (1 - a * a) / (1 - x * x))
    f = x * x
    norm = 1 / math.sqrt(weight.sum())
    p_prev, p = np.zeros_like(f), np.full_like(f, norm)
    alpha, beta = [], [0.0]
    for _ in range(D):
        c = np.sum(weight * f * p * p)
        q = (f - c) * p - beta[-1] * p_prev
        alpha.append(c)
        beta.append(math.sqrt(np.sum(weight * q * q)))
        p_prev, p = p, q / beta[-1]
    return norm, [(1 / beta[j + 1], -alpha[j], -beta[j]) for j in range(D)]


def contraction_letters(f):
    """Einsum subscripts of a scalar contraction: one letter per shared index pair."""
    n = n_tensors(f)
    m = np.array(f[n:]).reshape(n, n)
    subs = [[] for _ in range(n)]
    letters = iter("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    for i in range(n):
        for j in range(i + 1, n):
            for _ in range(m[i, j]):
                c = next(letters)
                subs[i].append(c)
                subs[j].append(c)
    assert all(len(subs[i]) == m[i, i] for i in range(n))
    return f[:n], [m[i, i] for i in range(n)], ",".join("".join(s) for s in subs) + "->"


def reference_rows(doc, structures, species):
    """Rows of the scalar outputs, by full contraction of the moment tensors of brute-force periodic images."""
    pot = doc[1] if isinstance(doc, list) else doc
    pot, basis = pot["PairDescriptorPot"], pot["mtp_basis"]
    radial = pot["radial_basis"]
    name, rb = radial
    cutoff = rb["cutoff"] if name == "RadialBasisVdwDamped" else rb["maxdist"]
    functions = [f for f in sorted_functions(basis["basis_functions"]) if is_scalar(f)]
    S, D = len(species), rb["basis_size"]
    R = radial_count(basis["basis_functions"])
    params = np.asarray(pot["params"])
    scaling = pot["hypers"][0] if pot.get("hypers") else 1.0
    rows = []
    for numbers, positions, cell in structures:
        index = [species.index(z) for z in numbers]
        for i, (atoms, vectors) in enumerate(ref.periodic_neighbours(positions, cell, cutoff)):
            tensors = {}
            for mu in range(R):
                for nu in range(9):
                    tensors[mu, nu] = np.zeros((3,) * nu)
            for j, v in zip(atoms, vectors):
                r = np.linalg.norm(v)
                if r <= 0 or r > cutoff:
                    continue
                ci, cj = index[i], index[j]
                B = basis_values(radial, r, ci, cj)
                u = v / r
                for mu in range(R):
                    start = ((ci * S + cj) * R + mu) * D
                    fmu = scaling * float(params[start:start + D] @ B)
                    t = np.ones(())
                    for nu in range(9):
                        tensors[mu, nu] = tensors[mu, nu] + fmu * t
                        t = np.multiply.outer(t, u)
            row = []
            for f in functions:
                mus, nus, subs = contraction_letters(f)
                row.append(float(np.einsum(subs, *[tensors[mu, nu] for mu, nu in zip(mus, nus)])))
            rows.append(row)
    return np.array(rows).reshape(len(rows), len(functions))


# ---------------------------------------------------------------------------
# Exact rational rank of the outputs as polynomials in the reduced moments
# ---------------------------------------------------------------------------


def reduced_polynomial(f):
    """A scalar contraction as a polynomial in the moments (mu, a, b, c), c <= 1, with exact integer coefficients.

    Each shared index pair runs over the three axes; a tensor component is the moment of its axis counts, and
    z^2 = 1 - x^2 - y^2 rewrites every moment with c >= 2.
    """
    n = n_tensors(f)
    m = np.array(f[n:]).reshape(n, n)
    pairs = [(i, j) for i in range(n) for j in range(i + 1, n) for _ in range(m[i, j])]

    def reduce(mu, a, b, c):
        if c < 2:
            return {((mu, a, b, c),): 1}
        out = {}
        for sign, key in ((1, (mu, a, b, c - 2)), (-1, (mu, a + 2, b, c - 2)), (-1, (mu, a, b + 2, c - 2))):
            for mono, q in reduce(*key).items():
                out[mono] = out.get(mono, 0) + sign * q
        return out

    poly = {}
    for axes in itertools.product(range(3), repeat=len(pairs)):
        counts = [[0, 0, 0] for _ in range(n)]
        for (i, j), t in zip(pairs, axes):
            counts[i][t] += 1
            counts[j][t] += 1
        term = {(): 1}
        for i in range(n):
            factor = reduce(f[i], *counts[i])
            term = {tuple(sorted(x + y)): p * q for x, p in term.items() for y, q in factor.items()}
        for mono, q in term.items():
            poly[mono] = poly.get(mono, 0) + q
    return {k: v for k, v in poly.items() if v}


def exact_rank(polys):
    keys = sorted({k for p in polys for k in p})
    rows = [[Fraction(p.get(k, 0)) for k in keys] for p in polys]
    rank, col = 0, 0
    while rank < len(rows) and col < len(keys):
        pivot = next((r for r in range(rank, len(rows)) if rows[r][col] != 0), None)
        if pivot is None:
            col += 1
            continue
        rows[rank], rows[pivot] = rows[pivot], rows[rank]
        for r in range(len(rows)):
            if r != rank and rows[r][col] != 0:
                q = rows[r][col] / rows[rank][col]
                rows[r] = [x - q * y for x, y in zip(rows[r], rows[rank])]
        rank += 1
        col += 1
    return rank


def independent_prefix(functions):
    """Indices (into the scalar outputs in output order) kept by a greedy exact rank test."""
    kept, polys = [], []
    for k, f in enumerate(fn for fn in sorted_functions(functions) if is_scalar(fn)):
        trial = polys + [reduced_polynomial(f)]
        if exact_rank(trial) == len(trial):
            kept.append(k)
            polys = trial
    return kept


# ---------------------------------------------------------------------------
# Schema
# ---------------------------------------------------------------------------


def edit(change):
    doc = document([B0, DOT00])
    change(doc)
    return doc


def pot_of(doc):
    return doc["PairDescriptorPot"]


SCHEMA_ERRORS = {
    "not an object": ("[1, 2]", ValueError, "MTP-4 potential JSON must be an object or [class, object]"),
    "three-element root": ('["a", {}, 1]', ValueError, "MTP-4 potential JSON must be an object or [class, object]"),
    "numeric class in root": ("[1, {}]", ValueError, "MTP-4 potential JSON must be an object or [class, object]"),
    "json syntax": ('{"a": }', ValueError, "invalid MTP-4 JSON at byte 6: expected a number"),
    "no potential object": (edit(lambda d: d.pop("PairDescriptorPot")), ValueError,
                            "MTP-4 JSON is missing key 'pair_descriptor_pot'"),
    "no mtp_basis": (edit(lambda d: d.pop("mtp_basis")), ValueError, "MTP-4 JSON is missing key 'mtp_basis'"),
    "basis inside the potential": (edit(lambda d: pot_of(d).update(mtp_basis=d.pop("mtp_basis"))), ValueError,
                                   "MTP-4 JSON is missing key 'mtp_basis'"),
    "no species_order": (edit(lambda d: pot_of(d).pop("species_order")), ValueError,
                         "MTP-4 JSON is missing key 'species_order'"),
    "fractional species": (edit(lambda d: pot_of(d).update(species_order=[1.5])), ValueError,
                           "MTP-4 JSON value is not an integer"),
    "species out of order": (edit(lambda d: pot_of(d).update(species_order=[1])), ValueError,
                             "MTP-4 species_order must be 0, 1, ..., species count - 1 in order"),
    "repeated species": (edit(lambda d: pot_of(d).update(species_order=[0, 0])), ValueError,
                         "MTP-4 species_order must be 0, 1, ..., species count - 1 in order"),
    "negative species": (edit(lambda d: pot_of(d).update(species_order=[-1])), ValueError,
                         "MTP-4 species_order must be 0, 1, ..., species count - 1 in order"),
    "no params": (edit(lambda d: pot_of(d).pop("params")), ValueError, "MTP-4 JSON is missing key 'params'"),
    "string param": (edit(lambda d: pot_of(d)["params"].__setitem__(0, "x")), ValueError,
                     "MTP-4 JSON value is not a finite number"),
    "string hypers": (edit(lambda d: pot_of(d).update(hypers=["x"])), ValueError,
                      "MTP-4 JSON value is not a finite number"),
    "no radial_basis": (edit(lambda d: pot_of(d).pop("radial_basis")), ValueError,
                        "MTP-4 JSON is missing key 'radial_basis'"),
    "radial_basis of one": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisChebyshev"])), ValueError,
                            "invalid MTP-4 radial_basis JSON"),
    "radial_basis object": (edit(lambda d: pot_of(d).update(radial_basis={"a": 1, "b": 2})), ValueError,
                            "invalid MTP-4 radial_basis JSON"),
    "numeric class name": (edit(lambda d: pot_of(d)["radial_basis"].__setitem__(0, 3)), ValueError,
                           "MTP-4 JSON value is not a string"),
    "no basis_size": (edit(lambda d: pot_of(d)["radial_basis"][1].pop("basis_size")), ValueError,
                      "MTP-4 JSON is missing key 'basis_size'"),
    "basis_size 22": (edit(lambda d: pot_of(d)["radial_basis"][1].update(basis_size=22)), ValueError,
                      "invalid MTP-4 radial basis parameters"),
    "basis_size 0": (edit(lambda d: pot_of(d)["radial_basis"][1].update(basis_size=0)), ValueError,
                     "invalid MTP-4 radial basis parameters"),
    "mindist equals maxdist": (edit(lambda d: pot_of(d)["radial_basis"][1].update(mindist=3.5)), ValueError,
                               "invalid MTP-4 radial basis parameters"),
    "negative mindist": (edit(lambda d: pot_of(d)["radial_basis"][1].update(mindist=-0.1)), ValueError,
                         "invalid MTP-4 radial basis parameters"),
    "no mindist": (edit(lambda d: pot_of(d)["radial_basis"][1].pop("mindist")), ValueError,
                   "MTP-4 JSON is missing key 'mindist'"),
    "vdw at mindist 0": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisVdw", {
        "mindist": 0.0, "maxdist": 3.0, "basis_size": 3}])), ValueError, "RadialBasisVdw requires mindist > 0"),
    "unknown class": (edit(lambda d: pot_of(d)["radial_basis"].__setitem__(0, "RadialBasisOther")), ValueError,
                      "unsupported native MTP-4 radial basis JSON class"),
    "unknown class without mindist": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisOther", {
        "maxdist": 3.0, "basis_size": 3}])), ValueError, "MTP-4 JSON is missing key 'mindist'"),
    "cinf with a wide ratio": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisCinf", {
        "mindist": 2.81, "maxdist": 3.5, "basis_size": 3}])), ValueError,
        "MTP-4 RadialBasisCinf requires mindist / maxdist at most 0.8"),
    "damped with one param": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisVdwDamped", {
        "cutoff": 3.0, "basis_size": 1, "params": [1.0]}])), ValueError,
        "invalid MTP-4 RadialBasisVdwDamped parameters"),
    "damped basis_size 3": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisVdwDamped", {
        "cutoff": 3.0, "basis_size": 3}])), ValueError, "invalid MTP-4 RadialBasisVdwDamped parameters"),
    "damped cutoff 0": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisVdwDamped", {
        "cutoff": 0.0, "basis_size": 1}])), ValueError, "invalid MTP-4 RadialBasisVdwDamped parameters"),
    "damped without cutoff": (edit(lambda d: pot_of(d).update(radial_basis=["RadialBasisVdwDamped", {
        "basis_size": 1}])), ValueError, "MTP-4 JSON is missing key 'cutoff'"),
    "no is_orth": (edit(lambda d: d["mtp_basis"].pop("is_orth")), ValueError, "MTP-4 JSON is missing key 'is_orth'"),
    "numeric is_orth": (edit(lambda d: d["mtp_basis"].update(is_orth=1)), ValueError,
                        "MTP-4 JSON value is not a boolean"),
    "no basis_functions": (edit(lambda d: d["mtp_basis"].pop("basis_functions")), ValueError,
                           "MTP-4 JSON is missing key 'basis_functions'"),
    "entry not an array": (edit(lambda d: d["mtp_basis"]["basis_functions"].append(3)), ValueError,
                           "MTP-4 mtp_basis entry must be an integer array"),
    "fractional entry": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 0.5])), ValueError,
                         "MTP-4 JSON value is not an integer"),
    "five elements": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 0, 1, 1, 1])), ValueError,
                      "MTP-4 basis function has a nonsquare tensor matrix"),
    "empty entry": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([])), ValueError,
                    "MTP-4 basis function has a nonsquare tensor matrix"),
    "negative index": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 0, 1, -1, -1, 1])), ValueError,
                       "MTP-4 basis function contains a negative index"),
    "asymmetric matrix": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 0, 1, 1, 0, 1])), ValueError,
                          "MTP-4 basis function has an asymmetric tensor matrix"),
    "pairs beyond the rank": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 0, 1, 2, 2, 2])),
                              ValueError, "MTP-4 basis function tensor shares more index pairs than its rank"),
    "nine tensors": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0] * 9 + [0] * 81)), ValueError,
                     "MTP-4 basis function has more than 8 tensors"),
    "search work": (edit(lambda d: d["mtp_basis"].update(basis_functions=[
        list(mus) + [0] * 64 for mus in itertools.islice(itertools.product(range(3), repeat=8), 6000)])), ValueError,
        "MTP-4 basis exceeds the work limit of its contraction search"),
    "rank 9": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([0, 9])), ValueError,
               "MTP-4 basis function has a tensor rank above 8"),
    "radial index 256": (edit(lambda d: d["mtp_basis"]["basis_functions"].append([256, 0])), ValueError,
                         "MTP-4 basis function has a radial function index above 255"),
    "too many functions": (edit(lambda d: d["mtp_basis"].update(basis_functions=[[0, 0]] * 20001)), ValueError,
                           "MTP-4 mtp_basis has more than 20000 basis functions"),
    "too many scalars to orthogonalise": (edit(lambda d: d["mtp_basis"].update(is_orth=True, basis_functions=[
        [a, b, 1, 1, 1, 1] for a in range(64) for b in range(a, 64)])), ValueError,
        "MTP-4 is_orth basis has more than 2048 scalar contractions"),
    "missing rank-0 partner": (edit(lambda d: d["mtp_basis"].update(basis_functions=[TRACE2])), IndexError,
                               "map::at"),
    "params one short": (edit(lambda d: pot_of(d)["params"].pop()), ValueError,
                         "MTP-4 params is shorter than the parsed descriptor basis"),
}


@pytest.mark.parametrize("doc, exception, message", SCHEMA_ERRORS.values(), ids=SCHEMA_ERRORS.keys())
def test_schema_errors(tmp_path, doc, exception, message):
    with pytest.raises(exception) as info:
        calculator(tmp_path, doc)
    assert type(info.value) is exception
    assert str(info.value) == message


def test_unreadable_path_is_a_reader_error(tmp_path):
    opts = zv.MtpOptions()
    opts.potential_path = str(tmp_path / "missing.json")
    with pytest.raises(ValueError, match="cannot open file$"):
        zv.MtpCalculator(opts)


def test_graph_size_limit(tmp_path):
    # Rank-8 tensors of several radial functions, each 8-fold contracted with
    # the next: every function is a product of two rank-8 blocks with 3^8 terms
    # per node, and five such functions with rank-8 free parts exceed the limit.
    functions = [[0, 8], [1, 8], [2, 8], [0, 6], [1, 6], [2, 6], [0, 4], [1, 4], [2, 4], [0, 2], [1, 2], [2, 2],
                 [0, 0], [1, 0], [2, 0]]
    functions += [[a, b, 8, 4, 4, 8] for a in range(3) for b in range(3)]
    with pytest.raises(ValueError) as info:
        calculator(tmp_path, document(functions, params=[0.0]))
    assert str(info.value) == "MTP-4 compiled basis exceeds 1048576 graph terms"


def test_orth_work_limit(tmp_path):
    # Six rank-4 tensors of one radial function in a ring of 12 shared pairs:
    # the inner product of the contraction with itself branches 3^24 ways.
    n = 6
    m = np.zeros((n, n), int)
    for i in range(n):
        m[i, (i + 1) % n] = m[(i + 1) % n, i] = 2
        m[i, i] = 4
    heavy = [0] * n + [int(v) for v in m.reshape(-1)]
    functions = [[0, 0], [0, 2], [0, 4], heavy]
    with pytest.raises(ValueError) as info:
        calculator(tmp_path, document(functions, is_orth=True, params=[0.0]))
    assert str(info.value) == "MTP-4 is_orth dependency test exceeds its work limit"


# ---------------------------------------------------------------------------
# Reported properties and loading forms
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "radial, expect",
    [
        (CHEB, ("RadialBasisChebyshev", 0.5, 3.5, 3)),
        (("RadialBasisVdw", {"mindist": 1.0, "maxdist": 3.0, "basis_size": 4}), ("RadialBasisVdw", 1.0, 3.0, 4)),
        (("RadialBasisVdwDamped", {"cutoff": 4.5, "basis_size": 2, "mindist": 1.0}),
         ("RadialBasisVdwDamped", 0.0, 4.5, 2)),
    ],
)
def test_reported_properties(tmp_path, radial, expect):
    calc = calculator(tmp_path, document([B0, B1, DOT01, OUTER00], S=2, radial=radial), species=(1, 8))
    assert calc.official_model is True and calc.official_mtp4 is True
    assert calc.official_format == "MTP-4"
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_radial_basis_type, calc.official_min_dist, calc.official_max_dist,
            calc.official_radial_basis_size) == expect
    assert calc.official_radial_funcs_count == 2
    assert calc.feature_count == 3  # B0, B1 and DOT01; OUTER00 is not scalar
    assert calc.species == [1, 8]


@pytest.mark.parametrize(
    "functions, count",
    [
        ([B0], 1),
        ([B0, B0], 1),  # duplicates are removed before compilation
        ([B0, OUTER00], 1),
        ([B0, DOT00, DOT01, DOT10, M2M2, [0, 2], TRI, RING3], 7),
        ([], 0),
    ],
)
def test_feature_count(tmp_path, functions, count):
    assert calculator(tmp_path, document(functions)).feature_count == count


def rows_of(calc, structures):
    return calc.compute(*batch(structures))


def test_loading_forms_agree(tmp_path, rng):
    structures = [random_structure(rng, 4, [1])]
    plain = rows_of(calculator(tmp_path, document([B0, DOT00, M2M2, [0, 2]])), structures)
    wrapped = rows_of(calculator(tmp_path, document([B0, DOT00, M2M2, [0, 2]], wrap=True)), structures)
    lower = rows_of(calculator(tmp_path, document([B0, DOT00, M2M2, [0, 2]], key="pair_descriptor_pot")),
                    structures)
    np.testing.assert_array_equal(plain, wrapped)
    np.testing.assert_array_equal(plain, lower)


def test_first_potential_key_wins(tmp_path, rng):
    doc = document([B0])
    other = json.loads(json.dumps(doc["PairDescriptorPot"]))
    other["params"] = [5.0 * p for p in other["params"]]
    doc["pair_descriptor_pot"] = other
    structures = [random_structure(rng, 3, [1])]
    np.testing.assert_array_equal(rows_of(calculator(tmp_path, doc), structures),
                                  rows_of(calculator(tmp_path, document([B0])), structures))


@pytest.mark.parametrize("hypers, factor", [([], 1.0), ([2.0], 2.0), ([0.5, "ignored"], 0.5)])
def test_hypers_scale_the_radial_functions(tmp_path, rng, hypers, factor):
    structures = [random_structure(rng, 3, [1])]
    base = rows_of(calculator(tmp_path, document([B0, DOT00])), structures)
    scaled = rows_of(calculator(tmp_path, document([B0, DOT00], hypers=hypers)), structures)
    np.testing.assert_allclose(scaled, base * np.array([factor, factor * factor]), rtol=1e-13, atol=1e-14)


def test_params_of_exact_length_loads(tmp_path):
    # S = 2, R = 1, D = 3, two outputs: 2*2*1*3 + 2 + 2 = 16 entries.
    assert calculator(tmp_path, document([B0, DOT00], S=2, params=[0.1] * 16), species=(1, 8)).feature_count == 2
    with pytest.raises(ValueError, match="^MTP-4 params is shorter than the parsed descriptor basis$"):
        calculator(tmp_path, document([B0, DOT00], S=2, params=[0.1] * 15), species=(1, 8))


# ---------------------------------------------------------------------------
# Dependency test
# ---------------------------------------------------------------------------

ORTH_BASES = {
    "outer product beside its trace": [B0, OUTER00, DOT00],
    "tensor order swapped": [B0, B1, DOT01, DOT10],
    "rank-2 contractions": [B0, B1, [0, 2], [1, 2], M2M2, M2M2_1, [1, 0, 2, 2, 2, 2], DOT00, DOT01],
    "three tensors": [B0, [0, 2], DOT00, TRI, RING3, TRI_REORDERED],
    "products of scalars": [B0, B1, [0, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0]],
}


@pytest.mark.parametrize("functions", ORTH_BASES.values(), ids=ORTH_BASES.keys())
def test_is_orth_drops_exactly_the_dependent_outputs(tmp_path, rng, functions):
    structures = [random_structure(rng, 4, [1]), random_structure(rng, 3, [1])]
    full = rows_of(calculator(tmp_path, document(functions, extra=4)), structures)
    kept = independent_prefix(functions)
    orth = rows_of(calculator(tmp_path, document(functions, is_orth=True, extra=4)), structures)
    assert orth.shape[1] == len(kept)
    np.testing.assert_array_equal(orth, full[:, kept])


def test_outer_product_does_not_hide_the_scalar_contraction():
    # v0 . v0 equals the sum of three components of v0 (x) v0, but those
    # components never reach the row; as outputs, 1 and v0 . v0 are independent.
    assert exact_rank([reduced_polynomial(B0), reduced_polynomial(DOT00)]) == 2
    assert independent_prefix([B0, OUTER00, DOT00]) == [0, 1]


def test_swapped_tensor_order_gives_equal_columns(tmp_path, rng):
    structures = [random_structure(rng, 4, [1, 8])]
    rows = rows_of(calculator(tmp_path, document([B0, B1, DOT01, DOT10], S=2), species=(1, 8)), structures)
    assert rows.shape[1] == 4
    np.testing.assert_array_equal(rows[:, 2], rows[:, 3])
    assert independent_prefix([B0, B1, DOT01, DOT10]) == [0, 1, 2]


# ---------------------------------------------------------------------------
# Descriptor rows
# ---------------------------------------------------------------------------

VALUE_CASES = {
    "chebyshev one species": ([B0, DOT00, M2M2, TRI, RING3, [0, 2], [0, 0, 0, 0, 0, 0]], CHEB, [1]),
    "chebyshev two species": ([B0, B1, DOT00, DOT01, M2M2_1, [0, 2], [1, 2]], CHEB, [1, 8]),
    "chebyshev one basis value": ([B0, DOT00], ("RadialBasisChebyshev", {"mindist": 0.0, "maxdist": 3.0,
                                                                         "basis_size": 1}), [1, 8]),
    "vdw": ([B0, B1, DOT01, M2M2, [0, 2]], ("RadialBasisVdw", {"mindist": 1.2, "maxdist": 3.5, "basis_size": 4}),
            [1, 8]),
    "cinf": ([B0, B1, DOT01, M2M2, [0, 2]], ("RadialBasisCinf", {"mindist": 0.9, "maxdist": 3.6, "basis_size": 6}),
             [1, 8]),
    "vdw damped": ([B0, DOT00, [0, 2], M2M2], ("RadialBasisVdwDamped", {"cutoff": 3.5, "basis_size": 2}), [1, 8]),
    "rank 3 and 4": ([B0, [0, 1], [0, 2], [0, 3], [0, 4], [0, 0, 3, 3, 3, 3], [0, 0, 4, 4, 4, 4],
                      R3], CHEB, [1]),
    "eight scalars": ([B0, B1, [0, 0, 0, 0, 1, 1, 1, 1] + [0] * 64, [0, 1, 0, 1, 0, 1, 0, 1] + [0] * 64], CHEB,
                      [1, 8]),
    "rank 5 to 8": ([B0, [0, 1], [0, 2], [0, 3], [0, 4], [0, 5], [0, 6], [0, 7], [0, 8], [0, 0, 5, 5, 5, 5],
                     [0, 0, 8, 8, 8, 8], [0, 0, 0, 8, 4, 4, 4, 4, 0, 4, 0, 4]], CHEB, [1]),
}


@pytest.mark.parametrize("functions, radial, species", VALUE_CASES.values(), ids=VALUE_CASES.keys())
def test_rows_against_numpy_contractions(tmp_path, rng, functions, radial, species):
    doc = document(functions, S=len(species), radial=radial, hypers=[1.25])
    structures = [random_structure(rng, 5, species), random_structure(rng, 3, species, side=3.3)]
    rows = rows_of(calculator(tmp_path, doc, species=species), structures)
    expected = reference_rows(doc, structures, species)
    assert rows.shape == expected.shape
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-10)


def test_rotation_translation_and_permutation(tmp_path, rng):
    calc = calculator(tmp_path, document([B0, B1, DOT01, M2M2, TRI, RING3], S=2), species=(1, 8))
    numbers, positions, cell = random_structure(rng, 6, [1, 8])
    base = rows_of(calc, [(numbers, positions, cell)])
    q = rotation(3)
    np.testing.assert_allclose(rows_of(calc, [(numbers, positions @ q.T, cell @ q.T)]), base, rtol=1e-10,
                               atol=1e-12)
    np.testing.assert_allclose(rows_of(calc, [(numbers, positions + [0.3, -1.1, 2.0], cell)]), base, rtol=1e-10,
                               atol=1e-12)
    perm = rng.permutation(6)
    np.testing.assert_allclose(rows_of(calc, [(numbers[perm], positions[perm], cell)]), base[perm], rtol=1e-12,
                               atol=1e-13)


def test_supercell_repeats_rows(tmp_path, rng):
    calc = calculator(tmp_path, document([B0, DOT00, M2M2, TRI]))
    numbers, positions, cell = random_structure(rng, 3, [1], side=3.0)
    base = rows_of(calc, [(numbers, positions, cell)])
    shifts = np.array([[0, 0, 0], [1, 0, 0]]) @ cell
    big = rows_of(calc, [(np.tile(numbers, 2), np.concatenate([positions + s for s in shifts]),
                          cell * np.array([[2], [1], [1]]))])
    np.testing.assert_allclose(big, np.tile(base, (2, 1)), rtol=1e-10, atol=1e-12)


def test_thread_counts_give_identical_rows(tmp_path, rng):
    doc = document([B0, B1, DOT00, DOT01, M2M2, TRI, RING3], S=2)
    structures = [random_structure(rng, 5, [1, 8]) for _ in range(5)]
    single = [random_structure(rng, 9, [1, 8])]
    for which in (structures, single):
        results = [rows_of(calculator(tmp_path, doc, species=(1, 8), num_threads=t), which) for t in (1, 2, 8, -1)]
        for other in results[1:]:
            np.testing.assert_array_equal(results[0], other)


def test_batch_rows_equal_single_structure_rows(tmp_path, rng):
    calc = calculator(tmp_path, document([B0, B1, DOT01, M2M2_1], S=2), species=(1, 8))
    structures = [random_structure(rng, n, [1, 8]) for n in (2, 4, 3)]
    together = rows_of(calc, structures)
    apart = np.concatenate([rows_of(calc, [s]) for s in structures])
    np.testing.assert_array_equal(together, apart)


def test_isolated_atom_has_zero_row(tmp_path):
    calc = calculator(tmp_path, document([B0, DOT00, M2M2]))
    rows = rows_of(calc, [([1], [[0.0, 0.0, 0.0]], 20.0 * np.eye(3))])
    np.testing.assert_array_equal(rows, np.zeros((1, 3)))


def test_neighbour_at_max_dist_contributes_zero(tmp_path):
    calc = calculator(tmp_path, document([B0], params=[1.0, 0.0, 0.0, 0.0, 0.0]))
    # Two atoms 3.5 apart in a large cell: exactly at maxdist.
    rows = rows_of(calc, [([1, 1], [[0, 0, 0], [3.5, 0, 0]], 20.0 * np.eye(3))])
    np.testing.assert_array_equal(rows, np.zeros((2, 1)))


@pytest.mark.parametrize("mindist", [0.0, 1.1, 2.8])
def test_cinf_basis_is_orthonormal(tmp_path, mindist):
    # One structure per quadrature node, two atoms at r = x maxdist; radial
    # function l is basis value l, and the output of tensor [l, 0] is f_l(r).
    D, maxdist = 8, 3.5
    radial = ("RadialBasisCinf", {"mindist": mindist, "maxdist": maxdist, "basis_size": D})
    params = list(np.eye(D).reshape(-1)) + [0.0] * (D + 1)
    calc = calculator(tmp_path, document([[l, 0] for l in range(D)], radial=radial, params=params))
    x, w = np.polynomial.legendre.leggauss(160)
    x, w = 0.5 * (x + 1), 0.5 * w
    cell = 4 * maxdist * np.eye(3)
    rows = rows_of(calc, [([1, 1], [[0, 0, 0], [xi * maxdist, 0, 0]], cell) for xi in x])[::2]
    expected = np.array([basis_values(radial, xi * maxdist, 0, 0) for xi in x])
    np.testing.assert_allclose(rows, expected, rtol=1e-11, atol=1e-12)
    np.testing.assert_allclose((rows * w[:, None]).T @ rows, np.eye(D), atol=1e-9)


def test_vdw_inside_the_core_is_constant(tmp_path):
    radial = ("RadialBasisVdw", {"mindist": 1.5, "maxdist": 4.0, "basis_size": 4})
    # Coefficients of radial function 0: B0 weighted 1, the rest 10: inside the core only B0 = 2.5 counts.
    calc = calculator(tmp_path, document([B0], radial=radial, params=[1.0, 10.0, 10.0, 10.0, 0.0, 0.0]))
    rows = rows_of(calc, [([1, 1], [[0, 0, 0], [1.5 * 1.005, 0, 0]], 20.0 * np.eye(3))])
    np.testing.assert_array_equal(rows, np.full((2, 1), 2.5))


# ---------------------------------------------------------------------------
# The compute road
# ---------------------------------------------------------------------------


def test_species_count_mismatch(tmp_path, rng):
    calc = calculator(tmp_path, document([B0, DOT00], S=2), species=(1, 8, 6))
    with pytest.raises(ValueError, match="^MTP-4 potential species_order does not match calculator species$"):
        rows_of(calc, [random_structure(rng, 3, [1, 8])])


def test_atom_outside_species(tmp_path, rng):
    calc = calculator(tmp_path, document([B0]), species=(1,))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MTP-4 species_order$"):
        rows_of(calc, [random_structure(rng, 3, [1, 6])])
    assert rows_of(calc, [random_structure(rng, 3, [1])]).shape == (3, 1)  # still usable


def test_vdw_damped_defaults_cover_two_species(tmp_path):
    radial = ("RadialBasisVdwDamped", {"cutoff": 3.0, "basis_size": 1})
    calc = calculator(tmp_path, document([B0], S=3, radial=radial), species=(1, 8, 6))
    near = ([1, 6], [[0, 0, 0], [1.5, 0, 0]], 20.0 * np.eye(3))
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MTP-4 species$"):
        rows_of(calc, [near])
    far = ([1, 6], [[0, 0, 0], [5.0, 0, 0]], 20.0 * np.eye(3))
    np.testing.assert_array_equal(rows_of(calc, [far]), np.zeros((2, 1)))


@pytest.mark.parametrize("n_structures", [0, 1, 3])
def test_batch_without_atoms(tmp_path, n_structures):
    calc = calculator(tmp_path, document([B0, DOT00]))
    control = zv.ComputeControl()
    numbers = np.zeros(0, np.int32)
    positions = np.zeros((0, 3))
    cells = np.tile(4.0 * np.eye(3), (n_structures, 1, 1))
    pbc = np.ones((n_structures, 3), np.int32)
    offsets = np.zeros(n_structures + 1, np.int64)
    rows = calc.compute(numbers, positions, cells, pbc, offsets, control)
    assert rows.shape == (0, 2)
    assert (control.completed(), control.total()) == (n_structures, n_structures)


def test_empty_output_list(tmp_path, rng):
    calc = calculator(tmp_path, document([OUTER00]))
    assert calc.compute(*batch([random_structure(rng, 3, [1])])).shape == (3, 0)


def test_progress_closed_and_cancelled_before(tmp_path, rng):
    calc = calculator(tmp_path, document([B0, DOT00]))
    control = zv.ComputeControl()
    control.cancel()
    structures = [random_structure(rng, 2, [1]) for _ in range(4)]
    rows = calc.compute(*batch(structures), control)  # reset at the start: the call runs to the end
    assert rows.shape == (8, 2) and control.completed() == 4 and not control.cancelled()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(*batch(structures))
    assert calc.feature_count == 2 and calc.official_format == "MTP-4"


def test_is_orth_on_the_largest_allowed_basis(tmp_path, rng):
    # 2048 scalar products M_a M_b of rank-0 tensors, the most the dependency
    # test takes: M_b M_a repeats M_a M_b and is dropped, nothing else is.
    # The Gram matrix is almost all exact zeros, which keeps loading quick.
    pairs = [(a, b) for a in range(32) for b in range(64)]
    functions = [[mu, 0] for mu in range(64)] + [[a, b, 0, 0, 0, 0] for a, b in pairs]
    doc = document(functions, D=1, is_orth=True, rng=rng)
    calc = calculator(tmp_path, doc)
    kept = [(a, b) for a, b in pairs if not (b < a < 32)]
    assert calc.feature_count == 64 + len(kept) == 64 + 2048 - 496
    numbers, positions, cell = random_structure(rng, 3, [1])
    rows = calc.compute(*batch([(numbers, positions, cell)]))
    moments = rows[:, :64]
    expected = np.stack([moments[:, a] * moments[:, b] for a, b in kept], axis=1)
    np.testing.assert_allclose(rows[:, 64:], expected, rtol=1e-12, atol=1e-300)


# ---------------------------------------------------------------------------
# Values beyond double range
# ---------------------------------------------------------------------------

NON_FINITE = "MTP potential gives non-finite descriptors"
LONELY = ([1], [[1.0, 1.0, 1.0]], 20.0 * np.eye(3))  # no neighbour: a row of zeros

# [B0, DOT00] with one species and D = 3: three radial params, two output
# weights and one species weight.
OVERFLOW_DOCUMENTS = {
    # f0 of about 1e160 fits; v0 . v0 does not.
    "params": document([B0, DOT00], params=[1e160] * 3 + [1.0] * 3),
    "hypers": document([B0, DOT00], params=[1.0] * 6, hypers=[1e160]),
    # f0 itself is inf; the x and z components of a neighbour along y are 0
    # times inf, so v0 . v0 is NaN.
    "single param": document([B0, DOT00], params=[1e308, 0.0, 0.0] + [1.0] * 3),
}


@pytest.mark.parametrize("threads", [1, 0, 3])
@pytest.mark.parametrize("name", list(OVERFLOW_DOCUMENTS))
def test_potential_whose_values_leave_double_range_is_refused(tmp_path, name, threads):
    # One close pair in the last of several structures: two rows of many are
    # not finite, and the call refuses the whole batch rather than return them.
    calc = calculator(tmp_path, OVERFLOW_DOCUMENTS[name], num_threads=threads)
    pair = ([1, 1], [[1.0, 1.0, 1.0], [1.0, 2.5, 1.0]], 20.0 * np.eye(3))
    for structures in ([LONELY] * 5 + [pair], [pair]):
        with pytest.raises(ValueError) as info:
            calc.compute(*batch(structures))
        assert type(info.value) is ValueError and str(info.value) == NON_FINITE
    # The calculator stays usable, and rows that fit come back as they are.
    assert np.array_equal(calc.compute(*batch([LONELY] * 3)), np.zeros((3, calc.feature_count)))
