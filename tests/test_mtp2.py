"""MTP-2 potential files: the reader, its errors, the reported properties and the descriptor rows."""

import locale

import numpy as np
import pytest

import _descriptor_cpp as zv
import test_mtp_reference as ref
from helpers import close, make_batch, rotation

MINIMAL = """MTP
version = 1.1.0
potential_name = example
species_count = 1
potential_tag = 
radial_basis_type = RBChebyshev
    min_dist = 2.0
    max_dist = 5.0
    radial_basis_size = 2
    radial_funcs_count = 1
    radial_coeffs
        0-0
            {0.5, -0.25}
alpha_moments_count = 2
alpha_index_basic_count = 2
alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}
alpha_index_times_count = 0
alpha_index_times = {}
alpha_scalar_moments = 1
alpha_moment_mapping = {0}
"""

BIG = 30.0 * np.eye(3)


def potential_text(pot, name="test", tag=True):
    """The file of a potential given as the dict the NumPy reference reads."""
    S = len(pot["coeffs"])
    lines = ["MTP", "version = 1.1.0", f"potential_name = {name}"]
    if pot.get("head_scaling") is not None:
        lines.append(f"scaling = {pot['head_scaling']!r}")
    lines.append(f"species_count = {S}")
    if tag:
        lines.append("potential_tag = ")
    lines.append(f"radial_basis_type = {pot['basis']}")
    if pot.get("basis_scaling") is not None:
        lines.append(f"\tscaling = {pot['basis_scaling']!r}")
    lines += [f"\tmin_dist = {pot['min_dist']!r}", f"\tmax_dist = {pot['max_dist']!r}",
              f"\tradial_basis_size = {pot['D']}", f"\tradial_funcs_count = {pot['R']}", "\tradial_coeffs"]
    for ci in range(S):
        for cj in range(S):
            lines.append(f"\t\t{ci}-{cj}")
            for row in pot["coeffs"][ci][cj]:
                lines.append("\t\t\t{" + ", ".join(repr(float(v)) for v in row) + "}")
    lines += [f"alpha_moments_count = {pot['n_moments']}", f"alpha_index_basic_count = {len(pot['basic'])}",
              "alpha_index_basic = {" + ", ".join("{%d, %d, %d, %d}" % tuple(r) for r in pot["basic"]) + "}",
              f"alpha_index_times_count = {len(pot['times'])}",
              "alpha_index_times = {" + ", ".join("{%d, %d, %d, %d}" % tuple(r) for r in pot["times"]) + "}",
              f"alpha_scalar_moments = {len(pot['mapping'])}",
              "alpha_moment_mapping = {" + ", ".join(str(k) for k in pot["mapping"]) + "}",
              "species_coeffs = {0.1}", "moment_coeffs = {0.2}"]
    return "\n".join(lines) + "\n"


def invariant_potential(rng, S, D=4, R=3, basis="RBChebyshev", lo=1.1, hi=3.8, scaling=1.0):
    """Basic moments of rank 0, 1 and 2 (every component) and the rotation-invariant contractions
    |M1|^2 and M2 : M2 built from them by products; the mapping reads every moment."""
    basic = [(0, 0, 0, 0), (1, 0, 0, 0)]
    basic += [(1, 1, 0, 0), (1, 0, 1, 0), (1, 0, 0, 1)]                    # 2..4: rank 1 of f1
    rank2 = [(2, 0, 0), (0, 2, 0), (0, 0, 2), (1, 1, 0), (1, 0, 1), (0, 1, 1)]
    basic += [(R - 1, *p) for p in rank2]                                 # 5..10: rank 2 of f_{R-1}
    n_basic = len(basic)
    t1, t2, t3 = n_basic, n_basic + 1, n_basic + 2
    times = [(2, 2, 1, t1), (3, 3, 1, t1), (4, 4, 1, t1)]
    times += [(5 + k, 5 + k, 1 if k < 3 else 2, t2) for k in range(6)]
    times += [(0, t1, 3, t3)]                                             # uses the earlier target t1
    return {
        "basis": basis, "min_dist": lo, "max_dist": hi, "D": D, "R": R, "scaling": scaling,
        "coeffs": rng.normal(size=(S, S, R, D)).tolist(), "n_moments": n_basic + 3, "basic": basic,
        "times": times, "mapping": [0, 1, t1, t2, t3],
    }


def write(tmp_path, text, name="pot.mtp"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return str(path)


def calculator(path, species, num_threads=0, **fields):
    opts = zv.MtpOptions()
    opts.species = list(species)
    opts.potential_path = path
    opts.num_threads = num_threads
    for k, v in fields.items():
        setattr(opts, k, v)
    return zv.MtpCalculator(opts)


def random_structure(rng, n_atoms, species, lengths, skew=0.3):
    lengths = np.asarray(lengths, dtype=float)
    cell = np.diag(lengths) + skew * rng.uniform(-1, 1, (3, 3)) * lengths[:, None]
    numbers = rng.choice(species, n_atoms)
    numbers[: len(species)] = species[: min(len(species), n_atoms)]
    return numbers.astype(np.int32), rng.uniform(0, 1, (n_atoms, 3)) @ cell, cell


# ---------------------------------------------------------------------------
# Reader: accepted files and reported properties
# ---------------------------------------------------------------------------


def test_minimal_file_and_its_properties(tmp_path):
    calc = calculator(write(tmp_path, MINIMAL), [8], max_rank=6, radial_basis_size=-3)
    assert calc.official_model is True and calc.official_mtp4 is False
    assert calc.official_format == "MTP-2"
    assert calc.official_alpha_moment_mapping == [0]
    assert (calc.official_min_dist, calc.official_max_dist) == (2.0, 5.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (2, 1)
    assert calc.official_radial_basis_type == "RBChebyshev"
    assert calc.feature_count == 2 and calc.species == [8]
    # One neighbour at r = 3.5 on the x axis; moment 0 is f0 = 0.5 b0 - 0.25 b1.
    rows = calc.compute(*make_batch([([8, 8], [[1, 1, 1], [4.5, 1, 1]], BIG)]))
    d = 3.5 - 5.0
    xi = (7.0 - 7.0) / 3.0
    f0 = 0.5 * d * d - 0.25 * xi * d * d
    np.testing.assert_allclose(rows, [[1.0, f0], [1.0, f0]], rtol=1e-15)


@pytest.mark.parametrize(
    "change",
    [
        lambda t: t.replace("MTP\nversion = 1.1.0\n", "MTP\r\nversion = 1.1.0\r\n"),
        lambda t: t.replace("\n", "\r\n"),                                  # CR elsewhere is whitespace
        lambda t: t.replace("potential_name = example\n", ""),
        lambda t: t.replace("potential_tag = \n", ""),
        lambda t: t.replace("potential_tag = \n", "potential_tag = some words = {here\n"),
        lambda t: t.replace("{0.5, -0.25}", "{ 0.5 ,\n -0.25 }"),
        lambda t: t.replace("{0.5, -0.25}", "{+5e-1, -2.5E-1}"),
        lambda t: t.replace("{0.5, -0.25}", "{.5, -0.250000000000000000000000000000001}"),
        lambda t: t.replace("{{0, 0, 0, 0}, {0, 1, 0, 0}}", "{{0,0,0,0},{+0,1,0,0}}"),
        lambda t: t[: t.index("alpha_moment_mapping")] + "alpha_moment_mapping = {0}",  # nothing after
        lambda t: t + "anything at all {{{ 1e99999\n",
    ],
)
def test_accepted_spellings_give_the_same_rows(tmp_path, change):
    structure = ([1, 1, 1], [[1, 1, 1], [3.4, 1.2, 0.9], [1.1, 4.2, 1.3]], BIG)
    expected = calculator(write(tmp_path, MINIMAL, "a.mtp"), [1]).compute(*make_batch([structure]))
    rows = calculator(write(tmp_path, change(MINIMAL), "b.mtp"), [1]).compute(*make_batch([structure]))
    assert np.array_equal(rows, expected)


def test_scaling_entries_multiply(tmp_path, rng=np.random.default_rng(5)):
    pot = invariant_potential(rng, 2)
    structure = random_structure(rng, 5, [1, 8], [3.0, 3.3, 3.6])
    plain = calculator(write(tmp_path, potential_text(pot), "p.mtp"), [1, 8]).compute(*make_batch([structure]))
    both = dict(pot, head_scaling=2.0, basis_scaling=0.5)
    assert np.array_equal(calculator(write(tmp_path, potential_text(both), "b.mtp"), [1, 8]).compute(
        *make_batch([structure])), plain)
    doubled = dict(pot, basis_scaling=2.0)
    rows = calculator(write(tmp_path, potential_text(doubled), "d.mtp"), [1, 8]).compute(*make_batch([structure]))
    # Columns: 1, two basic moments (doubled), |M1|^2 and M2:M2 (times 4), 3 m0 |M1|^2 (times 8).
    np.testing.assert_allclose(rows, plain * np.array([1, 2, 2, 4, 4, 8]), rtol=1e-13)


# ---------------------------------------------------------------------------
# Reader errors
# ---------------------------------------------------------------------------

def rep(old, new, count=1):
    return lambda t: t.replace(old, new, count)


def cut(marker):
    return lambda t: t[: t.index(marker)]


READER_ERRORS = [
    (lambda t: "", "file is not in MTP format"),
    (lambda t: "\n" + t, "file is not in MTP format"),
    (lambda t: "  " + t, "file is not in MTP format"),
    (rep("MTP\n", "MTP \n"), "file is not in MTP format"),
    (rep("MTP\n", "MTPX" * 100 + "\n"), "file is not in MTP format"),
    (rep("1.1.0", "1.1.1"), "only MTP version 1.1.0 is supported"),
    (rep("version = 1.1.0", "version  = 1.1.0"), "only MTP version 1.1.0 is supported"),
    (cut("version"), "only MTP version 1.1.0 is supported"),
    (cut("potential_name"), "missing potential header"),
    (lambda t: t[: t.index("species_count")] + "  \n", "missing species_count"),
    (rep("potential_name = example", "potential_name example"), "expected '='"),
    (rep("potential_name = example\n", "potential_name = \n"), "expected species_count"),
    (rep("species_count = 1", "species_count = 1\nspecies_count = 1"), "expected radial_basis_type"),
    (rep("species_count", "scaling = 1.0\nspecies_count", 1), None),
    (rep("potential_name = example", "scaling = abc"), "could not read scaling"),
    (rep("potential_name = example", "scaling = 1e400"), "could not read scaling"),
    (rep("potential_name = example", "scaling = nan"), "could not read scaling"),
    (rep("potential_name = example", "scaling = inf"), "could not read scaling"),
    (rep("species_count", "species_cnt"), "expected species_count"),
    (rep("species_count = 1", "species_count = 0"), "species_count must be positive"),
    (rep("species_count = 1", "species_count = -2"), "species_count must be positive"),
    (rep("species_count = 1", "species_count = x"), "could not read species_count"),
    (rep("species_count = 1", "species_count = 99999999999"), "could not read species_count"),
    (rep("species_count = 1", "species_count = 2147483647"), "species_count is too large"),
    (lambda t: t[: t.index("radial_basis_type")], "missing radial_basis_type"),
    (rep("radial_basis_type", "basis_type"), "expected radial_basis_type"),
    (rep("RBChebyshev", "RBShapeev"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (rep("RBChebyshev", "rbchebyshev"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (lambda t: t[: t.index("min_dist")], "missing radial basis parameters"),
    (lambda t: t[: t.index("min_dist")] + "scaling = 2\n", "missing min_dist"),
    (rep("    min_dist = 2.0", "    scaling = x"), "could not read radial basis scaling"),
    (rep("    min_dist", "    mindist"), "expected min_dist"),
    (rep("min_dist = 2.0", "min_dist = "), "could not read min_dist"),
    (rep("max_dist = 5.0", "max_dist = 5.0e"), "could not read max_dist"),
    (rep("max_dist", "maxdist"), "expected 'max_dist'"),
    (rep("max_dist =", "max_dist :"), "expected '='"),
    (rep("radial_basis_size = 2", "radial_basis_size = 0"), "invalid radial basis parameters"),
    (rep("min_dist = 2.0", "min_dist = 5.0"), "invalid radial basis parameters"),
    (rep("min_dist = 2.0", "min_dist = -1.0"), "invalid radial basis parameters"),
    (rep("radial_basis_size = 2", "radial_basis_size = 1000000"), "radial_basis_size is too large"),
    (rep("radial_basis_size = 2", "radial_basis_size = 2.5"), "expected 'radial_funcs_count'"),
    (rep("radial_funcs_count = 1", "radial_funcs_count = 0"), "radial_funcs_count must be positive"),
    (rep("radial_funcs_count = 1", "radial_funcs_count = 2147483647"), "radial_funcs_count is too large"),
    (rep("    radial_coeffs\n", "    radial_coeffs =\n"), "unexpected radial coefficient block ="),
    (rep("radial_coeffs\n", "radial_coefs\n"), "expected 'radial_coeffs'"),
    (rep("0-0", "0_0"), "unexpected radial coefficient block 0_0"),
    (rep("0-0", "00-0"), "unexpected radial coefficient block 00-0"),
    (cut("        0-0"), "could not read radial species pair"),
    (rep("{0.5, -0.25}", "(0.5, -0.25}"), "expected opening brace for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5, -0.25)"), "expected closing brace for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5, -0.25, 1.0}"), "expected closing brace for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5}"), "expected separator for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5 -0.25}"), "expected separator for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5; -0.25}"), "expected separator for radial coefficients"),
    (rep("{0.5, -0.25}", "{0.5, abc}"), "could not read radial coefficients value"),
    (rep("{0.5, -0.25}", "{0.5, 1e-}"), "could not read radial coefficients value"),
    (rep("{0.5, -0.25}", "{0.5, 0x10}"), "expected closing brace for radial coefficients"),
    (cut("            {0.5"), "could not read radial coefficients opening brace"),
    (rep("alpha_moments_count = 2", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (rep("alpha_index_basic_count = 2", "alpha_index_basic_count = 0"), "alpha counts must be positive"),
    (rep("alpha_moments_count = 2", "alpha_moments_count = 2000000000"), "alpha_moments_count is too large"),
    (rep("alpha_moments_count = 2", "alpha_moments_count = 1"), "alpha_index_basic_count exceeds alpha_moments_count"),
    (rep("alpha_moments_count", "moments_count"), "expected 'alpha_moments_count'"),
    (rep("alpha_index_basic = {{", "alpha_index_basic = {x{"), "expected row opening brace for alpha_index_basic"),
    (rep("}, {0, 1", "}, junk {0, 1"), "expected row opening brace for alpha_index_basic"),
    (rep("= {{0, 0, 0, 0}", "= ({0, 0, 0, 0}"), "expected opening brace for alpha_index_basic"),
    (rep("{0, 0, 0, 0}, {0, 1, 0, 0}}", "{0, 0, 0, 0} {0, 1, 0, 0}}"), "expected row separator for alpha_index_basic"),
    (rep("{0, 0, 0, 0}", "{0, 0, 0 0}"), "expected separator for alpha_index_basic"),
    (rep("{0, 0, 0, 0}", "{0, 0, 0, 0, 0}"), "expected row closing brace for alpha_index_basic"),
    (rep("{0, 1, 0, 0}}", "{0, 1, 0, 0}, {0, 0, 0, 0}}"), "expected closing brace for alpha_index_basic"),
    (rep("{0, 1, 0, 0}}", "{0, 1, a, 0}}"), "could not read alpha_index_basic value"),
    (rep("{0, 1, 0, 0}}", "{0, 1, 0, 0}"), "expected closing brace for alpha_index_basic"),
    (rep("{0, 1, 0, 0}", "{1, 1, 0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (rep("{0, 1, 0, 0}", "{-1, 1, 0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (rep("{0, 1, 0, 0}", "{0, 1, -1, 0}"), "alpha_index_basic contains an out-of-range value"),
    (rep("{0, 1, 0, 0}", "{0, 2147483647, 2147483647, 2147483647}"), "alpha_index_basic contains an out-of-range value"),
    (rep("{0, 1, 0, 0}", "{0, 1000, 20, 5}"), "alpha_index_basic contains an out-of-range value"),
    (rep("alpha_index_times_count = 0", "alpha_index_times_count = -1"), "alpha_index_times_count must not be negative"),
    (rep("alpha_index_times_count = 0", "alpha_index_times_count = 1"), "expected row opening brace for alpha_index_times"),
    (rep("alpha_index_times_count = 0", "alpha_index_times_count = 2000000000"), "alpha_index_times_count is too large"),
    (rep("alpha_index_times = {}", "alpha_index_times = 0"), "expected opening brace for alpha_index_times"),
    (rep("alpha_index_times = {}", "alpha_index_times = {{0, 0, 1, 1}}"), "expected closing brace for alpha_index_times"),
    (rep("alpha_index_times_count = 0\nalpha_index_times = {}", "alpha_index_times_count = 1\nalpha_index_times = {{0, 0, 1, 2}}"),
     "alpha_index_times contains an out-of-range value"),
    (rep("alpha_index_times_count = 0\nalpha_index_times = {}", "alpha_index_times_count = 1\nalpha_index_times = {{0, -1, 1, 1}}"),
     "alpha_index_times contains an out-of-range value"),
    (rep("alpha_index_times_count = 0\nalpha_index_times = {}", "alpha_index_times_count = 1\nalpha_index_times = {{2, 0, 1, 1}}"),
     "alpha_index_times contains an out-of-range value"),
    (rep("alpha_scalar_moments = 1", "alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (rep("alpha_scalar_moments = 1", "alpha_scalar_moments = 2000000000"), "alpha_scalar_moments is too large"),
    (rep("alpha_scalar_moments = 1", "alpha_scalar_moments = 2"), "expected separator for alpha_moment_mapping"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = 0"), "expected opening brace for alpha_moment_mapping"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {0)"), "expected closing brace for alpha_moment_mapping"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {0"), "could not read alpha_moment_mapping closing brace"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {}"), "could not read alpha_moment_mapping value"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {2}"), "alpha_moment_mapping contains an out-of-range value"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {-1}"), "alpha_moment_mapping contains an out-of-range value"),
    (rep("alpha_scalar_moments = 1\nalpha_moment_mapping = {0}", "alpha_scalar_moments = 2\nalpha_moment_mapping = {0 1}"),
     "expected separator for alpha_moment_mapping"),
    (rep("potential_name = example", "scaling = 1e300\nscaling = 1e300"), "expected species_count"),
    (lambda t: t.replace("potential_name = example", "scaling = 1e300").replace("    min_dist", "    scaling = 1e300\n    min_dist"),
     "scaling must be finite"),
    (rep("alpha_moment_mapping = {0}", "alpha_moment_mapping = {0}\n"), None),
]


@pytest.mark.parametrize("change, detail", READER_ERRORS)
def test_reader_errors(tmp_path, change, detail):
    path = write(tmp_path, change(MINIMAL))
    if detail is None:
        calculator(path, [1])  # accepted
        return
    with pytest.raises(ValueError) as info:
        calculator(path, [1])
    assert str(info.value) == f"invalid MTP-2 potential '{path}': {detail}"


def test_every_truncation_is_refused_cleanly(tmp_path):
    """Cutting the file anywhere before the mapping's closing brace gives a reader error, never a crash."""
    end = MINIMAL.index("{0}\n") + 3
    for k in range(0, end, 3):
        path = write(tmp_path, MINIMAL[:k])
        with pytest.raises(ValueError, match="^invalid MTP-2 potential '"):
            calculator(path, [1])


def test_radial_blocks_must_come_in_order(tmp_path, rng=np.random.default_rng(2)):
    text = potential_text(invariant_potential(rng, 2))
    text = text.replace("\t\t0-1\n", "\t\t1-0\n", 1)
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match="unexpected radial coefficient block 1-0$"):
        calculator(path, [1, 8])


def test_numbers_do_not_depend_on_the_locale(tmp_path):
    for name in ("de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"):
        try:
            old = locale.setlocale(locale.LC_ALL, name)
            break
        except locale.Error:
            continue
    else:
        pytest.skip("no locale with a decimal comma installed")
    try:
        calc = calculator(write(tmp_path, MINIMAL), [1])
        assert calc.official_min_dist == 2.0 and calc.official_max_dist == 5.0
    finally:
        locale.setlocale(locale.LC_ALL, "C")
        del old


# ---------------------------------------------------------------------------
# Descriptor rows
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("basis", ["RBChebyshev", "RBChebyshev_repuls"])
@pytest.mark.parametrize("S", [1, 2])
def test_matches_numpy_reference(tmp_path, basis, S):
    rng = np.random.default_rng(30 + S)
    pot = invariant_potential(rng, S, D=5, R=3, basis=basis, lo=1.3, hi=3.6, scaling=0.7)
    pot["basis_scaling"] = 0.7
    # Extra basic rows of higher degree, read by the mapping directly.
    pot["basic"] = pot["basic"] + [(2, 3, 1, 0), (0, 1, 2, 2)]
    pot["n_moments"] += 2
    nb = len(pot["basic"])
    # Shift the product targets past the new basic rows.
    old = nb - 2
    remap = {old + k: nb + k for k in range(3)}
    pot["times"] = [(remap.get(i, i), remap.get(j, j), m, remap[tg]) for i, j, m, tg in pot["times"]]
    pot["mapping"] = [remap.get(k, k) for k in pot["mapping"]] + [nb - 2, nb - 1, 4]
    species = [8, 1][:S]
    path = write(tmp_path, potential_text(pot))
    structures = [random_structure(rng, 5, species, [2.8, 3.1, 3.4]), random_structure(rng, 4, species, [3.0, 2.7, 3.2])]
    rows = calculator(path, species, num_threads=2).compute(*make_batch(structures))
    expected = np.concatenate([ref.mtp2_rows(n, p, c, species, pot) for n, p, c in structures])
    assert rows.shape == expected.shape == (9, len(pot["mapping"]) + 1)
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max())


@pytest.fixture(scope="module")
def invariant_setup(tmp_path_factory):
    rng = np.random.default_rng(8)
    pot = invariant_potential(rng, 2)
    path = write(tmp_path_factory.mktemp("pot"), potential_text(pot))
    structure = random_structure(rng, 6, [8, 1], [3.1, 3.5, 3.3])
    rows = calculator(path, [8, 1]).compute(*make_batch([structure]))
    return path, structure, rows


def test_invariances(invariant_setup):
    path, (numbers, positions, cell), rows = invariant_setup
    calc = calculator(path, [8, 1])
    q = rotation(4)
    close(calc.compute(*make_batch([(numbers, positions @ q.T, cell @ q.T)])), rows)
    close(calc.compute(*make_batch([(numbers, positions + [0.4, -2.0, 1.1], cell)])), rows)
    wrapped = positions + np.array([[1, 0, 0], [0, -2, 1], [0, 0, 0], [3, 1, -1], [0, 1, 0], [-1, 0, 0]]) @ cell
    close(calc.compute(*make_batch([(numbers, wrapped, cell)])), rows)
    perm = np.array([5, 2, 0, 4, 1, 3])
    close(calc.compute(*make_batch([(numbers[perm], positions[perm], cell)])), rows[perm])


@pytest.mark.parametrize("threads", [2, 8])
def test_bit_identical_across_threads_and_batches(invariant_setup, threads):
    path, structure, _ = invariant_setup
    rng = np.random.default_rng(12)
    structures = [random_structure(rng, n, [8, 1], [3.0, 3.4, 3.2]) for n in (5, 1, 7, 3)]
    one = calculator(path, [8, 1], num_threads=1).compute(*make_batch(structures))
    many = calculator(path, [8, 1], num_threads=threads).compute(*make_batch(structures))
    assert np.array_equal(one, many)
    start = 0
    for s in structures:
        n = len(s[0])
        alone = calculator(path, [8, 1], num_threads=threads).compute(*make_batch([s]))
        assert np.array_equal(alone, one[start:start + n])
        start += n


def single(pot, tmp_path, distance, direction=(1.0, 0.0, 0.0), name="s.mtp"):
    u = np.asarray(direction, dtype=float) / np.linalg.norm(direction)
    centre = np.array([5.0, 5.0, 5.0])
    calc = calculator(write(tmp_path, potential_text(pot), name), [1])
    return calc.compute(*make_batch([([1, 1], [centre, centre + distance * u], BIG)]))[0]


def simple_potential(basic, times=(), mapping=None, basis="RBChebyshev", n_moments=None, coeffs=((0.5, -0.25, 0.125),)):
    n_moments = n_moments if n_moments is not None else len(basic) + len(times)
    return {"basis": basis, "min_dist": 2.0, "max_dist": 5.0, "D": len(coeffs[0]), "R": len(coeffs),
            "scaling": 1.0, "coeffs": [[list(map(list, coeffs))]], "n_moments": n_moments,
            "basic": list(basic), "times": list(times),
            "mapping": list(range(n_moments)) if mapping is None else mapping}


def f0(q, coeffs=(0.5, -0.25, 0.125), lo=2.0, hi=5.0):
    xi = (2 * q - (lo + hi)) / (hi - lo)
    return sum(c * (q - hi) ** 2 * ref.chebyshev(k, xi) for k, c in enumerate(coeffs))


def test_atom_without_neighbours_gives_one_then_zeros(tmp_path):
    pot = simple_potential([(0, 0, 0, 0), (0, 1, 0, 0)])
    np.testing.assert_array_equal(single(pot, tmp_path, 6.0), [1.0, 0.0, 0.0])
    np.testing.assert_array_equal(single(pot, tmp_path, 5.0), [1.0, 0.0, 0.0])  # d = 0 at max_dist


@pytest.mark.parametrize("basis, expected_q", [("RBChebyshev_repuls", 2.0), ("RBChebyshev", 1.0)])
def test_below_min_dist(tmp_path, basis, expected_q):
    pot = simple_potential([(0, 0, 0, 0)], basis=basis)
    np.testing.assert_allclose(single(pot, tmp_path, 1.0), [1.0, f0(expected_q)], rtol=1e-14)


def test_direction_moment_and_the_order_of_products(tmp_path):
    basic = [(0, 0, 0, 0), (0, 1, 0, 0)]
    direction = np.array([2.0, -1.0, 2.0]) / 3.0
    pot = simple_potential(basic)
    row = single(pot, tmp_path, 3.0, direction, "a.mtp")
    np.testing.assert_allclose(row, [1.0, f0(3.0), f0(3.0) * direction[0]], rtol=1e-14)
    # Moment 3 uses moment 2, which the first row fills: swapping them changes the result.
    times = [(0, 1, 2, 2), (2, 0, 1, 3)]
    m0, m1 = f0(3.0), f0(3.0) * direction[0]
    row = single(simple_potential(basic, times), tmp_path, 3.0, direction, "b.mtp")
    np.testing.assert_allclose(row, [1.0, m0, m1, 2 * m0 * m1, 2 * m0 * m1 * m0], rtol=1e-14)
    row = single(simple_potential(basic, times[::-1]), tmp_path, 3.0, direction, "c.mtp")
    np.testing.assert_allclose(row, [1.0, m0, m1, 2 * m0 * m1, 0.0], rtol=1e-14)


def test_unused_moments_stay_zero(tmp_path):
    pot = simple_potential([(0, 0, 0, 0)], n_moments=4, mapping=[3, 0, 2])
    np.testing.assert_allclose(single(pot, tmp_path, 3.0), [1.0, 0.0, f0(3.0), 0.0], rtol=1e-14)


# ---------------------------------------------------------------------------
# Calculator road with a potential
# ---------------------------------------------------------------------------


def test_species_count_must_match(tmp_path):
    calc = calculator(write(tmp_path, MINIMAL), [1, 8])
    assert calc.feature_count == 2
    with pytest.raises(ValueError, match="^MTP-2 potential species_count does not match calculator species$"):
        calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)]))
    # The species check of the batch comes first.
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(*make_batch([([6], [[0, 0, 0]], BIG)]))


def test_options_of_the_native_road_are_ignored(tmp_path):
    path = write(tmp_path, MINIMAL)
    structure = ([1, 1], [[1, 1, 1], [3.5, 1.5, 1.0]], BIG)
    expected = calculator(path, [1]).compute(*make_batch([structure]))
    odd = calculator(path, [1], num_threads=-1, max_rank=6, min_dist=float("nan"), max_dist=-1.0,
                     radial_basis_size=0, radial_funcs_count=-5)
    assert np.array_equal(odd.compute(*make_batch([structure])), expected)


def test_batch_without_atoms_and_progress(tmp_path):
    calc = calculator(write(tmp_path, MINIMAL), [1])
    control = zv.ComputeControl()
    control.cancel()
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.tile(BIG, (2, 1, 1)), np.ones((2, 3), np.int32),
             np.zeros(3, np.int64))
    rows = calc.compute(*empty, control)
    assert rows.shape == (0, 2)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 2, 2)
    calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)] * 3), control)
    assert (control.completed(), control.total()) == (3, 3)


def test_closed_calculator_with_a_potential(tmp_path):
    calc = calculator(write(tmp_path, MINIMAL), [1])
    calc.close()
    assert calc.official_format == "MTP-2" and calc.closed()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)]))


def test_a_realistic_level_matches_the_reference(tmp_path):
    """Basic moments of every component up to degree 4 for four radial functions, and products of them."""
    rng = np.random.default_rng(21)
    R, D = 4, 6
    basic = [(mu, a, b, s - a - b) for mu in range(R) for s in range(5) for a in range(s + 1) for b in range(s - a + 1)]
    nb = len(basic)
    pairs = [(i, j) for i in range(0, nb, 7) for j in range(i, nb, 11)]
    times = [(i, j, 1 + (i + j) % 3, nb + k % 40) for k, (i, j) in enumerate(pairs)]
    pot = {"basis": "RBChebyshev", "min_dist": 1.0, "max_dist": 3.5, "D": D, "R": R, "scaling": 1.0,
           "coeffs": rng.normal(size=(2, 2, R, D)).tolist(), "n_moments": nb + 40, "basic": basic, "times": times,
           "mapping": list(range(nb + 40))}
    path = write(tmp_path, potential_text(pot))
    structure = random_structure(rng, 6, [8, 1], [3.0, 3.2, 3.1])
    rows = calculator(path, [8, 1]).compute(*make_batch([structure]))
    expected = ref.mtp2_rows(*structure, [8, 1], pot)
    np.testing.assert_allclose(rows, expected, rtol=1e-9, atol=1e-11 * np.abs(expected).max())


def test_an_endless_device_is_not_read():
    # Only a regular file is read: /dev/zero is refused when it is opened,
    # before a byte of it is read.
    import os

    if not os.path.exists("/dev/zero"):
        pytest.skip("needs /dev/zero")
    with pytest.raises(ValueError, match=r"^invalid MTP-2 potential '/dev/zero': cannot open file$"):
        calculator("/dev/zero", [1])


# ---------------------------------------------------------------------------
# Values beyond double range
# ---------------------------------------------------------------------------

NON_FINITE = "MTP potential gives non-finite descriptors"
LONELY = ([1], [[5.0, 5.0, 5.0]], BIG)  # no neighbour: the row [1.0, 0.0, ...]
HUGE = ((1e308, 0.0, 0.0),)  # f0 = 1e308 (q - 5)^2 leaves double range at once

OVERFLOW_POTENTIALS = {
    # Basic moments of about 1e160 fit; their product does not.
    "scaling": dict(simple_potential([(0, 0, 0, 0)], times=[(0, 0, 1, 1)]), head_scaling=1e160),
    "coefficient": simple_potential([(0, 0, 0, 0)], coeffs=HUGE),
    # The x moment of a neighbour along y is 0 times inf: NaN, and the only column after the 1.
    "nan": simple_potential([(0, 1, 0, 0)], coeffs=HUGE),
}


@pytest.mark.parametrize("threads", [1, 0, 3])
@pytest.mark.parametrize("name", list(OVERFLOW_POTENTIALS))
def test_potential_whose_values_leave_double_range_is_refused(tmp_path, name, threads):
    # One close pair in the last of several structures: two rows of many are
    # not finite, and the call refuses the whole batch rather than return them.
    calc = calculator(write(tmp_path, potential_text(OVERFLOW_POTENTIALS[name])), [1], num_threads=threads)
    pair = ([1, 1], [[5.0, 5.0, 5.0], [5.0, 8.0, 5.0]], BIG)
    for structures in ([LONELY] * 5 + [pair], [pair]):
        with pytest.raises(ValueError) as info:
            calc.compute(*make_batch(structures))
        assert type(info.value) is ValueError and str(info.value) == NON_FINITE
    # The calculator stays usable, and rows that fit come back as they are.
    rows = calc.compute(*make_batch([LONELY] * 3))
    assert np.array_equal(rows, np.tile([1.0] + [0.0] * (calc.feature_count - 1), (3, 1)))
