"""The recipes and column layouts that the user's guide gives hold for the module."""

import importlib.util
import json
import pathlib
import re
import sys

import numpy as np
import pytest

import _descriptor_cpp as dc
import zentravolix
from helpers import big_box, call_cancelled_by_ctrl_c

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))
import _batch  # noqa: E402


def guide_function(page, name):
    """Define the function `name` from the first Python block of docs/`page` that holds it."""
    text = (ROOT / "docs" / page).read_text()
    for block in re.findall(r"```python\n(.*?)```", text, re.S):
        if f"def {name}(" in block:
            # the imports and function definitions of the block, not its usage lines
            kept, inside = [], False
            for line in block.splitlines():
                if line.startswith(("import ", "from ", "def ")):
                    inside = line.startswith("def ")
                    kept.append(line)
                elif inside and (line.startswith(" ") or not line.strip()):
                    kept.append(line)
                else:
                    inside = False
            scope = {}
            exec(compile("\n".join(kept), f"docs/{page}", "exec"), scope)
            return scope[name]
    raise AssertionError(f"no {name} in docs/{page}")


def test_guide_gto_recipe_is_the_package_function():
    recipe = guide_function("soap.md", "gto_basis")
    for n_max, l_max in [(1, 0), (3, 7), (8, 20)]:
        assert recipe(n_max, l_max, 4.5) == zentravolix.gto_basis(n_max, l_max, 4.5)


def test_guide_to_batch_is_the_package_function():
    to_batch = guide_function("../README.md", "to_batch")
    structures = list(_batch.example_structures().values())
    for ours, theirs in zip(to_batch(structures), zentravolix.batch(structures)):
        assert ours.dtype == theirs.dtype
        np.testing.assert_array_equal(ours, theirs)


def mixed_oxide():
    """An MgO supercell with a vacancy, rattled, and a stray hydrogen: three species."""
    atoms = _batch.rattled_copies(_batch.example_structures()["MgO supercell with a vacancy"], 1, stdev=0.1)[0]
    atoms.append("H")
    atoms.positions[-1] = [1.0, 1.1, 0.9]
    return zentravolix.batch([atoms])


@pytest.fixture(scope="module")
def soap_rows():
    batch = mixed_oxide()
    out = {}
    for compression in (0, 2):
        opts = dc.SoapOptions()
        opts.species, opts.species_weights = [1, 8, 12], [1.0, 0.7, 1.3]
        opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 3.5, 0.6, 3, 2
        opts.alphas, opts.betas = zentravolix.gto_basis(3, 2, 3.5)
        opts.compression, opts.inner_average = compression, False
        out[compression] = dc.SoapCalculator(opts).compute(*batch, inner_average=False)
    return out


def test_guide_soap_mode0_index_matches_the_species_sum_layout(soap_rows):
    # Compression 2 holds, for species s, sum over s2 of p(s, s2, l, n1, n2) with n1, n2 over all pairs; the guide's
    # index of compression 0 must find every term of that sum.
    index = guide_function("soap.md", "soap_mode0_index")
    S, N, L = 3, 3, 3
    mode0, mode2 = soap_rows[0], soap_rows[2]
    assert mode0.shape[1] == (S * N) * (S * N + 1) // 2 * L and mode2.shape[1] == S * N * N * L

    def p(s1, s2, l, n1, n2):
        if s1 > s2 or (s1 == s2 and n1 > n2):  # p is symmetric under swapping (s1, n1) with (s2, n2)
            s1, s2, n1, n2 = s2, s1, n2, n1
        return mode0[:, index(s1, s2, l, n1, n2, S, N, L)]

    col = 0
    for s in range(S):
        for l in range(L):
            for n1 in range(N):
                for n2 in range(N):
                    expected = sum(p(s, s2, l, n1, n2) for s2 in range(S))
                    np.testing.assert_allclose(mode2[:, col], expected, rtol=1e-10, atol=1e-10 * abs(mode0).max())
                    col += 1
    assert np.abs(mode0).max() > 0


def test_guide_acsf_blocks_by_pair_identity():
    # G5 with eta ~ 0, zeta 1, lambda 0 is the sum over pairs {j, k} of fc_j fc_k: the product of the G1 of two
    # species (a != b), or (G1^2 - sum of fc^2) / 2 within one species. G1 and fc come from the neighbour graph.
    batch = mixed_oxide()
    species = [1, 8, 12]
    opts = dc.AcsfOptions()
    opts.species, opts.r_cut = species, 3.2
    opts.g3_params, opts.n_g3 = [0.0], 1  # G3 with kappa 0 repeats G1
    opts.g5_params, opts.n_g5 = [1e-300, 1.0, 0.0], 1
    calc = dc.AcsfCalculator(opts)
    rows = calc.compute(*batch)
    S, R, A = 3, 1 + opts.n_g2 + opts.n_g3, opts.n_g4 + opts.n_g5
    assert calc.feature_count == S * R + S * (S + 1) // 2 * A

    numbers, positions, cells = batch[0], batch[1], batch[2]
    offsets, neighbors, _, _, d2 = dc.build_neighbor_graph(numbers, positions, cells[0], batch[3][0], opts.r_cut)
    radial = rows[:, :S * R].reshape(-1, S, R)
    np.testing.assert_array_equal(radial[:, :, 0], radial[:, :, 1])
    for i in range(len(numbers)):
        row = slice(offsets[i], offsets[i + 1])
        keep = d2[row] > 0
        r = np.sqrt(d2[row][keep])
        fc = 0.5 * (np.cos(np.pi * r / opts.r_cut) + 1.0)
        kinds = np.array([species.index(z) for z in numbers[neighbors[row][keep]]])
        g1 = np.array([fc[kinds == s].sum() for s in range(S)])
        squares = np.array([(fc[kinds == s] ** 2).sum() for s in range(S)])
        np.testing.assert_allclose(radial[i, :, 0], g1, rtol=1e-12, atol=1e-14)
        for a in range(S):
            for b in range(a, S):
                start = S * R + (a + b * (b + 1) // 2) * A
                expected = g1[a] * g1[b] if a != b else (g1[a] ** 2 - squares[a]) / 2
                np.testing.assert_allclose(rows[i, start], expected, rtol=1e-10, atol=1e-12)
    assert rows[:, S * R:].max() > 0


def test_guide_vestra_triangle_unpacking_by_the_degree_zero_identity():
    # With the self terms kept, the degree-0 angular block is sqrt(8 pi^2) times the outer product of the radial
    # block with itself; unpacked as the guide says, channel for channel.
    batch = mixed_oxide()
    opts = dc.VestraMlffOptions()
    opts.species, opts.r_cut, opts.n_radial, opts.l_max = [1, 8, 12], 3.5, 3, 2
    opts.exclude_self_interaction = False
    calc = dc.VestraMlffCalculator(opts)
    rows = calc.compute(*batch)
    counts, S = calc.radial_counts, len(opts.species)
    col = S * counts[0]
    radial = rows[:, :col]
    blocks = {}
    for l, n in enumerate(counts):
        K = S * n
        tri = rows[:, col:col + K * (K + 1) // 2]
        full = np.zeros((len(rows), K, K))
        iu = np.triu_indices(K)
        full[:, iu[0], iu[1]] = tri
        full[:, iu[1], iu[0]] = tri
        blocks[l] = full
        col += K * (K + 1) // 2
    assert col == calc.feature_count
    expected = np.sqrt(8 * np.pi**2) * radial[:, :, None] * radial[:, None, :]
    np.testing.assert_allclose(blocks[0], expected, rtol=1e-10, atol=1e-12)
    # higher degrees are symmetric positive semi-definite Gram matrices
    for l in (1, 2):
        assert np.all(np.linalg.eigvalsh(blocks[l]) > -1e-9 * np.abs(blocks[l]).max())


def test_guide_progress_helper_cancels_on_ctrl_c():
    # the helper of examples/_batch.py has the same test in test_examples.py
    helper = guide_function("control.md", "run_with_progress")
    control = dc.ComputeControl()
    call = call_cancelled_by_ctrl_c(control)
    with pytest.raises(dc.CancelledError, match=r"^descriptor computation cancelled$"):
        helper(call, control)
    assert control.cancelled()


# -- PolySOAP ------------------------------------------------------------------------------------------------------


def polysoap_options(species, alpha_max, l_max, compression="", **fields):
    opts = dc.PolySoapOptions()
    S = len(species)
    opts.species, opts.alpha_max, opts.l_max, opts.compression = species, alpha_max, l_max, compression
    opts.atom_sigma_r, opts.atom_sigma_r_scaling = [0.5] * S, [0.05] * S
    opts.atom_sigma_t, opts.atom_sigma_t_scaling = [0.55] * S, [0.08] * S
    opts.amplitude_scaling, opts.central_weight = [1.0] * S, [0.7] * S
    opts.rcut_hard, opts.rcut_soft = 3.5, 3.0
    for name, value in fields.items():
        setattr(opts, name, value)
    return opts


POLYSOAP_TEXTS = ["", "none", "OFF", "trivial", "TRIVIAL"] + [f"{a}_{b}" for a in range(3) for b in range(3)]


@pytest.mark.parametrize("alpha_max", [[3], [2, 2], [3, 3, 3], [4, 2]])
@pytest.mark.parametrize("l_max", [0, 3])
def test_guide_polysoap_feature_count(alpha_max, l_max):
    count = guide_function("polysoap.md", "polysoap_feature_count")
    for text in POLYSOAP_TEXTS:
        if "_" in text and len(set(alpha_max)) > 1:
            continue  # the a_b forms need equal alpha_max
        opts = polysoap_options([1, 8, 12][:len(alpha_max)], alpha_max, l_max, text)
        assert count(alpha_max, l_max, text) == dc.PolySoapCalculator(opts).feature_count, text


def guide_compression_matrix(text, S, n, L):
    """The plan of an a_b compression built from the guide's prose: P(p), Q(p), the symmetric and the
    split forms and their weights, acting on the raw spectrum numbered by the guide's raw index."""
    raw_index = guide_function("polysoap.md", "polysoap_raw_index")
    a, b = int(text[0]), int(text[2])
    Pr, Ps = (n if a >= 1 else 1), (S if b >= 1 else 1)
    Qr, Qs = (n if a == 2 else 1), (S if b == 2 else 1)
    P = lambda p: Pr * ((p // n) % Ps) + (p % n) % Pr
    Q = lambda p: Qr * ((p // n) % Qs) + (p % n) % Qr
    NP, NQ, N = Pr * Ps, Qr * Qs, S * n
    symmetric = a in (0, 2) and b in (0, 2)
    pairs = [(lo, hi) for lo in range(NP) for hi in range(lo, NP)]
    width = (len(pairs) if symmetric else NP * NQ) * L
    matrix = np.zeros((width, N * (N + 1) // 2 * L))
    for x in range(N):
        for y in range(x, N):
            for l in range(L):
                r = raw_index(x, y, l, N, L)
                if symmetric:
                    lo, hi = sorted((P(x), P(y)))
                    matrix[pairs.index((lo, hi)) * L + l, r] += np.sqrt(2) if x != y and lo == hi else 1.0
                elif x == y:
                    matrix[(P(x) * NQ + Q(x)) * L + l, r] += 1.0
                else:
                    first, second = (P(x) * NQ + Q(y)) * L + l, (P(y) * NQ + Q(x)) * L + l
                    if first == second:
                        matrix[first, r] += np.sqrt(2)
                    else:
                        matrix[first, r] += np.sqrt(0.5)
                        matrix[second, r] += np.sqrt(0.5)
    return matrix


@pytest.fixture(scope="module")
def polysoap_identity_rows():
    opts = polysoap_options([1, 8, 12], [2, 2, 2], 2)
    return opts, dc.PolySoapCalculator(opts).compute(*mixed_oxide())


def unit_rows(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


@pytest.mark.parametrize("text", ["trivial"] + [f"{a}_{b}" for a in range(3) for b in range(3)])
def test_guide_polysoap_layouts_from_the_uncompressed_row(polysoap_identity_rows, text):
    # Every row has length 1, so a compressed row is the guide's combination of the uncompressed row, made unit.
    opts, identity = polysoap_identity_rows
    S, n, L = 3, 2, 3
    N = S * n
    opts.compression = text
    compressed = dc.PolySoapCalculator(opts).compute(*mixed_oxide())
    if text == "trivial":
        raw_index = guide_function("polysoap.md", "polysoap_raw_index")
        starts = {0, 2, 4}
        kept = [raw_index(i, j, l, N, L) for i in range(N) for j in range(i, N) if i in starts or j in starts
                for l in range(L)]
        expected = unit_rows(identity[:, kept])
    else:
        expected = unit_rows(identity @ guide_compression_matrix(text, S, n, L).T)
    np.testing.assert_allclose(compressed, expected, rtol=1e-9, atol=1e-12)


# -- MTP -----------------------------------------------------------------------------------------------------------


def test_guide_native_mtp_columns_on_a_dimer():
    # One neighbour: M_m[c] = f_c u^(x m) with |u| = 1, so every trace of part A is f_c and every contraction of
    # part B is f_c1 f_c2, for every rank; f_c = x^p w^2 T_k(2x - 1) on the guide's channel numbering.
    columns = guide_function("mtp.md", "native_mtp_columns")
    S, R, D, rank, lo, hi = 2, 2, 3, 4, 0.5, 4.0
    opts = dc.MtpOptions()
    opts.species, opts.min_dist, opts.max_dist = [8, 12], lo, hi
    opts.radial_basis_size, opts.radial_funcs_count, opts.max_rank = D, R, rank
    calc = dc.MtpCalculator(opts)
    r, u = 2.3, np.array([0.6, 0.0, -0.8])
    rows = calc.compute(*big_box([12, 8], [[1.0, 2.0, 3.0], np.array([1.0, 2.0, 3.0]) + r * u]))
    trace, contraction = columns(S, R, D, rank)
    assert calc.feature_count == len(trace) * len(trace[0]) + len(contraction)
    x = (r - lo) / (hi - lo)
    w = (np.cos(np.pi * x) + 1) / 2
    cheb = np.polynomial.chebyshev.chebvander(2 * x - 1, D - 1)[0]
    for centre, neighbour_species in ((0, 0), (1, 1)):  # Mg sees O (species 0), O sees Mg (species 1)
        f = np.zeros(S * R * D)
        for p in range(R):
            for k in range(D):
                f[(neighbour_species * R + p) * D + k] = x**p * w * w * cheb[k]
        row = rows[centre]
        np.testing.assert_allclose(row[np.array(trace)], np.repeat(f[:, None], len(trace[0]), axis=1), rtol=1e-12,
                                   atol=1e-15)
        for (m, c1, c2), col in contraction.items():
            assert row[col] == pytest.approx(f[c1] * f[c2], rel=1e-12, abs=1e-15), (m, c1, c2)


def guide_text_block(page, first_line):
    text = (ROOT / "docs" / page).read_text()
    for language, block in re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M):
        if not language and block.startswith(first_line + "\n"):
            return block
    raise AssertionError(f"no block starting with {first_line} in docs/{page}")


@pytest.mark.parametrize("r", [1.5, 2.0, 3.1, 5.0, 5.5])
def test_guide_mtp2_file_and_its_row(tmp_path, r):
    path = tmp_path / "pot.mtp"
    path.write_text(guide_text_block("mtp.md", "MTP"))
    opts = dc.MtpOptions()
    opts.species, opts.potential_path = [14], str(path)
    calc = dc.MtpCalculator(opts)
    assert (calc.official_format, calc.feature_count, calc.official_alpha_moment_mapping) == ("MTP-2", 2, [0])
    rows = calc.compute(*big_box([14, 14], [[0.0, 0.0, 0.0], [0.0, r, 0.0]]))
    xi = (2 * r - 7) / 3
    expected = (0.5 - 0.25 * xi) * (r - 5) ** 2 if r <= 5.0 else 0.0  # no lower bound on the distance
    np.testing.assert_allclose(rows, [[1.0, expected]] * 2, rtol=1e-13, atol=1e-15)


def guide_json_block(page):
    """The first JSON block of docs/`page`, parsed."""
    text = (ROOT / "docs" / page).read_text()
    return json.loads(re.search(r"^```json\n(.*?)^```$", text, re.S | re.M).group(1))


def mtp4_calculator(tmp_path, doc, species):
    path = tmp_path / "pot.json"
    path.write_text(json.dumps(doc))
    opts = dc.MtpOptions()
    opts.species, opts.potential_path = list(species), str(path)
    return dc.MtpCalculator(opts)


def minimal_mtp4_f(r):
    """The guide's f(r) of its minimal MTP-4 document: scaling 2, coefficients 0.5 and -0.25, window 2 to 5 A."""
    xi = (2 * r - 7) / 3
    return 2.0 * (0.5 - 0.25 * xi) * (r - 5) ** 2 if r < 5.0 else 0.0


@pytest.mark.parametrize(
    "positions",
    [
        [[0.0, 0.0, 0.0], [0.0, 3.0, 0.0]],
        [[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]],  # below mindist: no lower bound
        [[0.0, 0.0, 0.0], [0.0, 0.0, 5.5]],  # beyond the cut-off: zeros
        [[0.0, 0.0, 0.0], [2.2, 0.0, 0.0], [0.9, 2.6, 0.4]],  # a triangle: the dot product sees the angles
        [[0.0, 0.0, 0.0], [2.2, 0.0, 0.0], [-3.1, 0.3, 0.0], [0.2, 0.1, 4.2]],
    ],
    ids=["dimer", "dimer below mindist", "dimer beyond", "triangle", "four atoms"],
)
def test_guide_minimal_mtp4_document_and_its_row(tmp_path, positions):
    doc = guide_json_block("mtp.md")
    calc = mtp4_calculator(tmp_path, doc, [14])
    assert (calc.official_format, calc.official_radial_basis_type, calc.feature_count) == (
        "MTP-4", "RadialBasisChebyshev", 2)
    assert guide_function("mtp.md", "mtp4_columns")(doc["mtp_basis"]["basis_functions"]) == [
        [0, 0], [0, 0, 1, 1, 1, 1]]
    positions = np.asarray(positions, float) + 5.0
    rows = calc.compute(*big_box([14] * len(positions), positions))
    for i, centre in enumerate(positions):
        m0, m1 = 0.0, np.zeros(3)
        for j, other in enumerate(positions):
            if j != i:
                v = other - centre
                r = np.linalg.norm(v)
                m0 += minimal_mtp4_f(r)
                m1 += minimal_mtp4_f(r) * v / r
        np.testing.assert_allclose(rows[i], [m0, m1 @ m1], rtol=1e-12, atol=1e-14)


def edited_minimal_document(change):
    doc = guide_json_block("mtp.md")
    change(doc)
    return doc


MINIMAL_MTP4_ERRORS = {
    "radial basis object not an object": (
        lambda d: d["PairDescriptorPot"]["radial_basis"].__setitem__(1, 3), "MTP-4 JSON is missing key 'basis_size'"),
    "species_order not from 0": (
        lambda d: d["PairDescriptorPot"].update(species_order=[1]),
        "MTP-4 species_order must be 0, 1, ..., species count - 1 in order"),
    "hypers holding a string": (
        lambda d: d["PairDescriptorPot"].update(hypers=["2.0"]), "MTP-4 JSON value is not a finite number"),
    "unknown class after its window": (
        lambda d: d["PairDescriptorPot"]["radial_basis"].__setitem__(0, "RadialBasisOther"),
        "unsupported native MTP-4 radial basis JSON class"),
    "a window checked before the class": (
        lambda d: d["PairDescriptorPot"]["radial_basis"].__setitem__(1, {"mindist": 5.0, "maxdist": 5.0,
                                                                         "basis_size": 2}),
        "invalid MTP-4 radial basis parameters"),
    "params one short": (lambda d: d["PairDescriptorPot"]["params"].pop(), "MTP-4 params is shorter than the parsed"
                                                                            " descriptor basis"),
}


@pytest.mark.parametrize("change, message", MINIMAL_MTP4_ERRORS.values(), ids=MINIMAL_MTP4_ERRORS.keys())
def test_guide_mtp4_errors_on_the_minimal_document(tmp_path, change, message):
    with pytest.raises(ValueError) as info:
        mtp4_calculator(tmp_path, edited_minimal_document(change), [14])
    assert type(info.value) is ValueError and str(info.value) == message


@pytest.mark.parametrize(
    "species, numbers, message",
    [
        ([14, 8], [14, 14], "MTP-4 potential species_order does not match calculator species"),
        ([14], [14, 0], "batch contains an atomic number outside MTP-4 species_order"),
        ([14], [14, -8], "batch contains an atomic number outside MTP-4 species_order"),
        ([14], [14, 8], "batch contains an atomic number outside MTP-4 species_order"),
    ],
)
def test_guide_mtp4_compute_errors(tmp_path, species, numbers, message):
    calc = mtp4_calculator(tmp_path, guide_json_block("mtp.md"), species)
    with pytest.raises(ValueError) as info:
        calc.compute(*big_box(numbers, [[0.0, 0.0, 0.0], [0.0, 3.0, 0.0]]))
    assert type(info.value) is ValueError and str(info.value) == message


def test_guide_mtp4_columns_order_the_row(tmp_path):
    # One neighbour: every full contraction of unit vectors is 1, so the column of a scalar basis function is the
    # product of its tensors' radial functions, f0^k f1^l; two radial functions with different values tell the
    # columns apart. Non-scalar functions and duplicates give no column.
    basis = [[1, 1, 1, 1, 1, 1], [0, 0, 0, 2, 1, 1, 1, 1, 0, 1, 0, 1], [1, 0], [0, 1, 1, 1, 1, 1], [0, 0],
             [0, 0, 1, 0, 0, 1], [1, 0, 1, 1, 1, 1], [0, 0, 1, 1, 1, 1], [1, 0], [1, 0, 0, 2, 1, 1, 1, 1, 0, 1, 0, 1]]
    coeffs = [0.7, -0.2, -0.4, 0.9]  # (mu, k) = (0, 0), (0, 1), (1, 0), (1, 1)
    doc = {"pair_descriptor_pot": {"species_order": [0], "params": coeffs + [0.0] * 10,
                                   "radial_basis": ["RadialBasisChebyshev",
                                                    {"mindist": 1.0, "maxdist": 4.0, "basis_size": 2}]},
           "mtp_basis": {"is_orth": False, "basis_functions": basis}}
    calc = mtp4_calculator(tmp_path, ["AnyClassName", doc], [6])
    columns = guide_function("mtp.md", "mtp4_columns")(basis)
    assert calc.feature_count == len(columns) == 8
    r = 2.6
    rows = calc.compute(*big_box([6, 6], [[1.0, 1.0, 1.0], [1.0 + 0.48 * r, 1.0 + 0.6 * r, 1.0 + 0.64 * r]]))
    xi = (2 * r - 5) / 3
    b = (r - 4) ** 2 * np.array([1.0, xi])
    f = np.array(coeffs).reshape(2, 2) @ b
    n_tensors = [round((np.sqrt(4 * len(c) + 1) - 1) / 2) for c in columns]
    expected = [np.prod([f[mu] for mu in c[:n]]) for c, n in zip(columns, n_tensors)]
    np.testing.assert_allclose(rows, [expected] * 2, rtol=1e-12)


# -- NEP -----------------------------------------------------------------------------------------------------------


def test_guide_nep_blocks_by_channel_scaling(tmp_path):
    # Angular coefficients of channel n = (n + 1) times those of channel 0: a degree block grows as (n + 1)^2,
    # coupling block 0 (three factors) as (n + 1)^3, coupling block 1 (four factors) as (n + 1)^4; radial
    # channels likewise as n + 1. The guide's split must find each block in its place.
    found = importlib.util.spec_from_file_location("example_nep_for_guide", ROOT / "examples" / "nep.py")
    nep = importlib.util.module_from_spec(found)
    found.loader.exec_module(nep)
    split = guide_function("nep.md", "nep_blocks")
    rng = np.random.default_rng(4)
    n_r, n_a, b = 2, 3, 4
    grow_r = np.arange(1.0, n_r + 2)[None, :, None]
    grow_a = np.arange(1.0, n_a + 2)[None, :, None]
    radial = rng.uniform(0.2, 1.0, (9, 1, b + 1)) * grow_r
    angular = rng.uniform(0.2, 1.0, (9, 1, b + 1)) * grow_a
    path = tmp_path / "model.txt"
    path.write_text(nep.made_up_nep_text(["H", "O", "Mg"], (n_r, n_a), (b, b), l_max=4, flags=(1, 1),
                                         radial=radial, angular=angular))
    opts = dc.NepOptions()
    opts.model_path = str(path)
    calc = dc.NepCalculator(opts)
    rows = calc.compute(*mixed_oxide())
    q, blocks = split(rows, calc.n_max_radial, calc.n_max_angular)
    assert blocks.shape == (len(rows), 4 + 2, n_a + 1)
    n1 = np.arange(1.0, n_a + 2)
    np.testing.assert_allclose(q, q[:, :1] * np.arange(1.0, n_r + 2), rtol=1e-12)
    for block, power in zip(range(6), [2, 2, 2, 2, 3, 4]):
        np.testing.assert_allclose(blocks[:, block], blocks[:, block, :1] * n1**power, rtol=1e-10,
                                   atol=1e-12 * np.abs(blocks[:, block]).max())
    assert np.all(np.abs(blocks[:, :, 0]).max(axis=0) > 0)
