"""Moment tensor descriptors on the calculator's own options: surface, checks, kernel values."""

import math

import numpy as np
import pytest

import _descriptor_cpp as zv
import test_mtp_reference as ref
from helpers import (cancel_after_first_structure, close, close_once_started, make_batch, public_members,
                     random_structure, rotation, run_in_thread)

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def make_options(species, min_dist=0.0, max_dist=5.0, D=4, R=1, rank=2, num_threads=0, path=""):
    opts = zv.MtpOptions()
    opts.species = list(species)
    opts.potential_path = path
    opts.min_dist = min_dist
    opts.max_dist = max_dist
    opts.radial_basis_size = D
    opts.radial_funcs_count = R
    opts.max_rank = rank
    opts.num_threads = num_threads
    return opts


def compute(opts, structures, control=None):
    return zv.MtpCalculator(opts).compute(*make_batch(structures), control)


BIG = 30.0 * np.eye(3)


# ---------------------------------------------------------------------------
# Options record and calculator surface
# ---------------------------------------------------------------------------

FIELDS = ["species", "potential_path", "min_dist", "max_dist", "radial_basis_size", "radial_funcs_count", "max_rank",
          "num_threads"]
CALCULATOR_MEMBERS = ["feature_count", "species", "official_model", "official_mtp4", "official_format",
                      "official_alpha_moment_mapping", "official_min_dist", "official_max_dist",
                      "official_radial_basis_size", "official_radial_funcs_count", "official_radial_basis_type",
                      "close", "closed", "compute", "options"]


def test_options_defaults_and_field_order():
    opts = zv.MtpOptions()
    assert public_members(zv.MtpOptions) == FIELDS
    assert [getattr(opts, f) for f in FIELDS] == [[], "", 0.0, 5.0, 4, 1, 2, 0]
    assert isinstance(opts.min_dist, float) and isinstance(opts.max_dist, float)


def test_calculator_member_order():
    assert public_members(zv.MtpCalculator) == CALCULATOR_MEMBERS


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("species", (1, 8), [1, 8]),
        ("species", np.array([1, 8]), [1, 8]),
        ("species", {8}, [8]),
        ("potential_path", "a.mtp", "a.mtp"),
        ("potential_path", b"b.mtp", "b.mtp"),
        ("min_dist", 1, 1.0),
        ("max_dist", np.float32(2.5), 2.5),
        ("radial_basis_size", np.int64(8), 8),
        ("radial_funcs_count", True, 1),
        ("max_rank", -7, -7),
        ("num_threads", -1, -1),
    ],
)
def test_options_accepted_values(field, value, stored):
    opts = zv.MtpOptions()
    setattr(opts, field, value)
    assert getattr(opts, field) == stored
    assert type(getattr(opts, field)) is type(stored)


@pytest.mark.parametrize(
    "field, value",
    [
        ("species", "18"),
        ("species", [1, 2.5]),
        ("potential_path", None),
        ("potential_path", 3),
        ("min_dist", "1"),
        ("max_rank", 2.0),
        ("max_rank", 2**31),
        ("num_threads", None),
    ],
)
def test_options_refused_values_keep_the_old_value(field, value):
    opts = zv.MtpOptions()
    before = getattr(opts, field)
    with pytest.raises(TypeError):
        setattr(opts, field, value)
    assert getattr(opts, field) == before


def test_options_lists_are_copies_and_names_are_checked():
    opts = make_options([1])
    opts.species.append(8)
    assert opts.species == [1]
    with pytest.raises(AttributeError):
        opts.max_distance = 4.0
    calc = zv.MtpCalculator(opts)
    for name in ["feature_count", "species", "official_model", "official_format", "official_min_dist"]:
        with pytest.raises(AttributeError):
            setattr(calc, name, 1)


@pytest.mark.parametrize("make", [lambda: zv.MtpCalculator(), lambda: zv.MtpCalculator(zv.AcsfOptions()),
                                  lambda: zv.MtpCalculator(options=zv.MtpOptions()),
                                  lambda: zv.MtpOptions(1)])
def test_constructors_refuse_other_arguments(make):
    with pytest.raises(TypeError):
        make()


def test_official_properties_without_model():
    calc = zv.MtpCalculator(make_options([1]))
    assert calc.feature_count == 38
    assert (calc.official_model, calc.official_mtp4, calc.official_format) == (False, False, "")
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 0.0)
    assert isinstance(calc.official_min_dist, float)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count, calc.official_radial_basis_type) == (
        0, 0, "")
    assert calc.species == [1]


def test_calculator_keeps_its_own_copy_of_the_options():
    opts = make_options([1, 8], max_dist=4.0)
    calc = zv.MtpCalculator(opts)
    structure = ([1, 8], [[0, 0, 0], [1.5, 0, 0]], BIG)
    expected = calc.compute(*make_batch([structure]))
    opts.max_dist = 1.0
    opts.species = [1]
    assert calc.species == [1, 8]
    assert np.array_equal(calc.compute(*make_batch([structure])), expected)


# Counts derived by hand: t = S R D channels, rank n; t (n/2 + 1) traces and
# (n + 1) t (t + 1) / 2 contractions.
@pytest.mark.parametrize(
    "species, D, R, rank, expected",
    [
        ([1], 4, 1, 2, 4 * 2 + 3 * 10),        # 38
        ([1, 8], 3, 2, 0, 12 + 78),            # t = 12
        ([1, 8], 3, 2, 1, 12 + 2 * 78),        # rank 1 adds no trace
        ([1, 8], 1, 1, 5, 2 * 3 + 6 * 3),      # t = 2, traces of rank 0, 2, 4
        ([1, 6, 8], 2, 1, 3, 6 * 2 + 4 * 21),  # t = 6
        ([1], 1, 1, 4, 3 + 5),                 # t = 1
        ([], 4, 1, 2, 0),
        ([1], 4, 1, -1, 4),                    # unchecked: -1 // 2 truncates to 0
        ([1], -1, 1, 2, -2),                   # t = -1: 0 contractions, -2 traces
    ],
)
def test_feature_count_by_hand(species, D, R, rank, expected):
    assert zv.MtpCalculator(make_options(species, D=D, R=R, rank=rank)).feature_count == expected


@pytest.mark.parametrize(
    "species, D, R, rank",
    [
        ([1, 2, 3, 4], 2**31 - 1, 2**31 - 1, 2),  # t overflows
        ([1], 2**31 - 1, 2**31 - 1, 2**31 - 1),   # t (n + 1) (t + 1) overflows
        ([1], 2**20, 2**20, 2),                   # t fits, t * t does not
    ],
)
def test_feature_count_overflow_is_refused(species, D, R, rank):
    calc = zv.MtpCalculator(make_options(species, D=D, R=R, rank=rank))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.feature_count
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)]))


def test_negative_feature_count_fails_at_the_allocation():
    calc = zv.MtpCalculator(make_options([1], D=-1))
    with pytest.raises(ValueError, match="negative dimensions"):
        calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)]))


@pytest.mark.parametrize(
    "fields",
    [
        {"min_dist": math.nan},
        {"max_dist": math.inf},
        {"max_dist": math.nan},
        {"min_dist": -0.1},
        {"min_dist": 5.0, "max_dist": 5.0},
        {"min_dist": 6.0, "max_dist": 5.0},
        {"D": 0},
        {"R": 0},
        {"rank": -1},
        {"rank": 6},
        {"num_threads": -1},
    ],
)
def test_parameter_checks(fields):
    calc = zv.MtpCalculator(make_options([1], **fields))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calc.compute(*make_batch([([1], [[0, 0, 0]], BIG)]))


ATOM = ([1], [[0, 0, 0]], BIG)


@pytest.mark.parametrize(
    "fields, structure, pbc, closed, exception, message",
    [
        ({"rank": 6}, ATOM, 1, True, RuntimeError, "MTP calculator is closed"),
        ({"rank": 6}, ATOM, 0, False, ValueError, "only fully periodic structures are supported"),
        ({"rank": 6}, ([1], [[0, 0, 0]], np.zeros((3, 3))), 1, False, ValueError, "cell matrix is singular"),
        ({"rank": 6}, ([8], [[0, 0, 0]], BIG), 1, False, ValueError,
         "batch contains an atomic number outside calculator species"),
        ({"rank": 6}, ([0], [[0, 0, 0]], BIG), 1, False, ValueError, "atomic numbers must be positive"),
        ({"rank": 6}, ([1], [[math.nan, 0, 0]], BIG), 1, False, ValueError, None),
        ({}, ([1], [[0, 0, 0]], BIG), 1, False, None, None),
    ],
)
def test_order_of_checks(fields, structure, pbc, closed, exception, message):
    calc = zv.MtpCalculator(make_options([1], **fields))
    if closed:
        calc.close()
    arrays = list(make_batch([structure]))
    arrays[3] = np.full((1, 3), pbc, np.int32)
    if exception is None:
        assert calc.compute(*arrays).shape == (1, 38)
        return
    with pytest.raises(exception, match=None if message is None else f"^{message}$"):
        calc.compute(*arrays)


def test_duplicate_species_are_refused():
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        compute(make_options([1, 1]), [ATOM])


def test_close_and_closed():
    calc = zv.MtpCalculator(make_options([1]))
    assert calc.closed() is False
    calc.close()
    calc.close()
    assert calc.closed() is True
    assert calc.feature_count == 38 and calc.official_format == ""
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(*make_batch([ATOM]))


@pytest.mark.parametrize(
    "path, exception, message",
    [
        ("bad\0path", ValueError, "^potential_path must not contain NUL bytes$"),
        ("/nonexistent/dir/pot.mtp", ValueError, "^invalid MTP-2 potential '/nonexistent/dir/pot.mtp': cannot open file$"),
    ],
)
def test_potential_path_errors(path, exception, message):
    with pytest.raises(exception, match=message):
        zv.MtpCalculator(make_options([1], path=path))


def test_directory_is_not_a_potential(tmp_path):
    with pytest.raises(ValueError, match="cannot open file$"):
        zv.MtpCalculator(make_options([1], path=str(tmp_path)))


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"PairDescriptorPot": {}}', "^MTP-4 JSON is missing key 'mtp_basis'$"),
        ('  \n\t[ "x", {} ]', "^MTP-4 JSON is missing key 'pair_descriptor_pot'$"),
        ("\r\n{", "^invalid MTP-4 JSON at byte 3: expected '\"'$"),
    ],
)
def test_json_potentials_go_to_the_mtp4_loader(tmp_path, text, message):
    path = tmp_path / "pot.json"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        zv.MtpCalculator(make_options([1, 8], path=str(path)))


# ---------------------------------------------------------------------------
# Values against the NumPy transcription
# ---------------------------------------------------------------------------

REFERENCE_CASES = [
    # species, min_dist, max_dist, D, R, rank
    ([8, 1], 0.0, 4.0, 3, 1, 2),
    ([8, 1], 0.7, 3.5, 2, 2, 3),
    ([1, 6], 0.5, 3.0, 1, 3, 5),
    ([6, 8], 0.0, 3.2, 4, 1, 4),
    ([1, 8], 0.3, 3.0, 2, 1, 0),
    ([1, 8], 0.0, 3.0, 2, 2, 1),
]


@pytest.mark.parametrize("species, lo, hi, D, R, rank", REFERENCE_CASES)
def test_matches_numpy_reference(species, lo, hi, D, R, rank):
    rng = np.random.default_rng(100 + rank)
    structures = [random_structure(rng, 5, species, [3.0, 3.4, 3.8]), random_structure(rng, 3, species, [2.6, 3.0, 2.8])]
    rows = compute(make_options(species, lo, hi, D, R, rank, num_threads=2), structures)
    expected = np.concatenate([ref.native_rows(n, p, c, species, lo, hi, D, R, rank) for n, p, c in structures])
    assert rows.shape == expected.shape
    scale = np.abs(expected).max()
    assert scale > 0
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-12 * scale)


@pytest.fixture(scope="module")
def crystal():
    rng = np.random.default_rng(7)
    return random_structure(rng, 6, [8, 1], [3.2, 3.6, 3.9])


CRYSTAL_OPTIONS = dict(min_dist=0.4, max_dist=3.8, D=3, R=2, rank=4)


@pytest.fixture(scope="module")
def crystal_rows(crystal):
    return compute(make_options([8, 1], **CRYSTAL_OPTIONS), [crystal])


def test_rotation_of_positions_and_cell(crystal, crystal_rows):
    numbers, positions, cell = crystal
    q = rotation(3)
    close(compute(make_options([8, 1], **CRYSTAL_OPTIONS), [(numbers, positions @ q.T, cell @ q.T)]), crystal_rows)


def test_translation_and_wrapping(crystal, crystal_rows):
    numbers, positions, cell = crystal
    shifted = positions + np.array([0.3, -1.7, 2.2])
    wrapped = positions + np.array([[1, 0, -2], [0, 3, 0], [-1, -1, 1], [0, 0, 0], [2, 0, 0], [0, -1, 0]]) @ cell
    opts = make_options([8, 1], **CRYSTAL_OPTIONS)
    close(compute(opts, [(numbers, shifted, cell)]), crystal_rows)
    close(compute(opts, [(numbers, wrapped, cell)]), crystal_rows)


def test_atom_permutation(crystal, crystal_rows):
    numbers, positions, cell = crystal
    perm = np.array([3, 0, 5, 1, 4, 2])
    close(compute(make_options([8, 1], **CRYSTAL_OPTIONS), [(numbers[perm], positions[perm], cell)]), crystal_rows[perm])


def test_supercell_repeats_rows(crystal, crystal_rows):
    numbers, positions, cell = crystal
    shifts = np.array([[0, 0, 0], [1, 0, 0]]) @ cell
    big = (np.tile(numbers, 2), np.concatenate([positions + s for s in shifts]), cell * np.array([[2], [1], [1]]))
    close(compute(make_options([8, 1], **CRYSTAL_OPTIONS), [big]), np.tile(crystal_rows, (2, 1)))


def test_species_order_permutes_channels(crystal, crystal_rows):
    """Swapping the species list swaps the species blocks of the channels."""
    opts = make_options([1, 8], **CRYSTAL_OPTIONS)
    swapped = compute(opts, [crystal])
    D, R, n = 3, 2, 4
    t = 2 * R * D
    channel = np.array([((1 - s) * R + p) * D + k for s in range(2) for p in range(R) for k in range(D)])
    a = n // 2 + 1
    expected = np.empty_like(crystal_rows)
    expected[:, : t * a] = crystal_rows[:, : t * a].reshape(-1, t, a)[:, channel].reshape(-1, t * a)
    iu = np.triu_indices(t)
    for m in range(n + 1):
        start = t * a + m * len(iu[0])
        block = np.zeros((len(crystal_rows), t, t))
        block[:, iu[0], iu[1]] = crystal_rows[:, start:start + len(iu[0])]
        block = block + np.triu(block, 1).transpose(0, 2, 1)
        expected[:, start:start + len(iu[0])] = block[:, channel][:, :, channel][:, iu[0], iu[1]]
    close(swapped, expected)


@pytest.fixture(scope="module")
def thread_structures():
    rng = np.random.default_rng(11)
    return [random_structure(rng, n, [8, 1, 6], [3.5, 3.9, 4.2]) for n in (7, 1, 9, 4, 6)]


THREAD_OPTIONS = dict(min_dist=0.2, max_dist=3.7, D=3, R=2, rank=3)


@pytest.mark.parametrize("threads", [2, 8])
def test_bit_identical_across_threads(thread_structures, threads):
    one = compute(make_options([8, 1, 6], num_threads=1, **THREAD_OPTIONS), thread_structures)
    many = compute(make_options([8, 1, 6], num_threads=threads, **THREAD_OPTIONS), thread_structures)
    assert np.array_equal(one, many)
    single = compute(make_options([8, 1, 6], num_threads=threads, **THREAD_OPTIONS), thread_structures[:1])
    assert np.array_equal(single, one[: len(thread_structures[0][0])])


def test_structure_alone_equals_structure_in_batch(thread_structures):
    opts = make_options([8, 1, 6], num_threads=3, **THREAD_OPTIONS)
    batch = compute(opts, thread_structures)
    start = 0
    for s in thread_structures:
        n = len(s[0])
        assert np.array_equal(compute(opts, [s]), batch[start:start + n])
        start += n


# ---------------------------------------------------------------------------
# Closed forms and edge cases
# ---------------------------------------------------------------------------


def test_centre_without_neighbours_in_window_gets_zeros():
    structures = [([1, 8], [[0, 0, 0], [1.0, 0, 0]], BIG)]
    rows = compute(make_options([1, 8], min_dist=1.5, max_dist=4.0), structures)
    assert np.array_equal(rows, np.zeros_like(rows))


def test_traces_equal_the_rank_zero_value(crystal):
    rows = compute(make_options([8, 1], min_dist=0.3, max_dist=3.6, D=2, R=2, rank=5), [crystal])
    t = 8
    traces = rows[:, : t * 3].reshape(-1, t, 3)
    np.testing.assert_allclose(traces[:, :, 1], traces[:, :, 0], rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(traces[:, :, 2], traces[:, :, 0], rtol=1e-13, atol=1e-15)


def test_rank_zero_and_one_layouts(crystal):
    kw = dict(min_dist=0.3, max_dist=3.6, D=2, R=1)
    r0 = compute(make_options([8, 1], rank=0, **kw), [crystal])
    r1 = compute(make_options([8, 1], rank=1, **kw), [crystal])
    t = 4
    m0 = r0[:, :t]
    iu = np.triu_indices(t)
    assert r0.shape[1] == t + t * (t + 1) // 2
    np.testing.assert_allclose(r0[:, t:], (m0[:, :, None] * m0[:, None, :])[:, iu[0], iu[1]], rtol=1e-14)
    assert np.array_equal(r1[:, : t + len(iu[0])], r0)
    assert r1.shape[1] == t + 2 * len(iu[0])


def pair(distance, direction=(1.0, 0.0, 0.0), species=(1, 1)):
    u = np.asarray(direction) / np.linalg.norm(direction)
    return (list(species), [[5.0, 5.0, 5.0], list(np.array([5.0, 5.0, 5.0]) + distance * u)], BIG)


def test_neighbour_at_max_dist_contributes_nothing():
    rows = compute(make_options([1], min_dist=1.0, max_dist=3.0), [pair(3.0)])
    assert np.array_equal(rows, np.zeros_like(rows))


def test_neighbour_at_min_dist_closed_form():
    # x = 0, w = 1: G = 1 for p = 0 and 0 for p >= 1, T_k = (-1)^k.
    D, R, rank = 4, 2, 2
    direction = np.array([1.0, 2.0, -2.0]) / 3.0
    rows = compute(make_options([1], min_dist=1.5, max_dist=4.0, D=D, R=R, rank=rank), [pair(1.5, direction)])
    t = R * D
    f = np.zeros(t)
    f[:D] = [(-1.0) ** k for k in range(D)]
    traces = np.repeat(f, 2)
    tensors = [f[:, None] * ref.outer_power(direction, m)[None, :] for m in range(rank + 1)]
    iu = np.triu_indices(t)
    contractions = np.concatenate([(tm @ tm.T)[iu] for tm in tensors])
    expected = np.concatenate([traces, contractions])
    np.testing.assert_allclose(rows[0], expected, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(rows[1], expected, rtol=1e-14, atol=1e-15)  # u -> -u: even in every product


def test_rank_one_vector_of_a_single_neighbour():
    # One neighbour, one channel: the rank-1 contraction is f^2 |u|^2 = f^2.
    rows = compute(make_options([1], min_dist=0.0, max_dist=4.0, D=1, R=1, rank=1), [pair(1.0, (0.3, -0.4, 1.2))])
    w = (math.cos(math.pi * 0.25) + 1) / 2
    f = w * w
    np.testing.assert_allclose(rows[0], [f, f * f, f * f], rtol=1e-14)


def test_row_does_not_depend_on_the_centre_species():
    structure = ([1, 6, 8], [[5, 5, 5], [6.1, 5.2, 4.9], [5, 5, 5]], BIG)
    # Two centres of different species with the same environment.
    a = compute(make_options([1, 6, 8], max_dist=4.0), [([1, 6], structure[1][:2], BIG)])
    b = compute(make_options([1, 6, 8], max_dist=4.0), [([8, 6], structure[1][:2], BIG)])
    assert np.array_equal(a[0], b[0])


def test_atoms_on_top_of_each_other_are_skipped():
    rows = compute(make_options([1], max_dist=3.0), [([1, 1], [[1, 1, 1], [1, 1, 1]], BIG)])
    assert np.array_equal(rows, np.zeros_like(rows))


def test_own_images_in_a_small_cell():
    cell = np.array([[2.0, 0, 0], [0.4, 2.3, 0], [0.2, -0.3, 2.1]])
    opts = make_options([1], min_dist=0.0, max_dist=4.5, D=2, R=1, rank=3)
    rows = compute(opts, [([1], [[0.1, 0.2, 0.3]], cell)])
    np.testing.assert_allclose(rows, ref.native_rows([1], [[0.1, 0.2, 0.3]], cell, [1], 0.0, 4.5, 2, 1, 3),
                               rtol=1e-10, atol=1e-12 * np.abs(rows).max())


# ---------------------------------------------------------------------------
# Frame: progress, cancellation, conversions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("n_structures", [1, 3])
def test_progress_and_pre_cancelled_control(crystal, n_structures):
    opts = make_options([8, 1], max_dist=3.0)
    expected = compute(opts, [crystal] * n_structures)
    control = zv.ComputeControl()
    control.cancel()
    rows = compute(opts, [crystal] * n_structures, control)
    assert np.array_equal(rows, expected)
    assert (control.cancelled(), control.completed(), control.total()) == (False, n_structures, n_structures)


def test_structures_without_atoms():
    control = zv.ComputeControl()
    calc = zv.MtpCalculator(make_options([1]))
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.tile(BIG, (3, 1, 1)), np.ones((3, 3), np.int32),
             np.zeros(4, np.int64))
    rows = calc.compute(*empty, control)
    assert rows.shape == (0, 38)
    assert (control.completed(), control.total()) == (3, 3)
    rows = calc.compute(*make_batch([]), control)
    assert rows.shape == (0, 38) and (control.completed(), control.total()) == (0, 0)


def test_result_and_argument_conversions(crystal):
    numbers, positions, cell = crystal
    opts = make_options([8, 1], max_dist=3.0)
    expected = compute(opts, [crystal])
    calc = zv.MtpCalculator(opts)
    rows = calc.compute(numbers.astype(float).tolist(), np.asfortranarray(positions).tolist(), [cell.tolist()],
                        [[1, 1, 1]], [0, len(numbers)], None)
    assert np.array_equal(rows, expected)
    assert rows.dtype == np.float64 and rows.flags.c_contiguous
    with pytest.raises(TypeError):
        calc.compute(*make_batch([crystal]), control="no")


@pytest.fixture(scope="module")
def slow_batch():
    rng = np.random.default_rng(99)
    return make_batch([random_structure(rng, 16, [8, 1], [4.0, 4.0, 4.0])] * 800)


def test_cancel_from_another_thread(slow_batch):
    calc = zv.MtpCalculator(make_options([8, 1], max_dist=4.0, D=4, R=2, rank=4, num_threads=1))
    control = zv.ComputeControl()
    out = cancel_after_first_structure(lambda: calc.compute(*slow_batch, control), control)
    assert "result" not in out
    error = out["error"]
    assert isinstance(error, zv.CancelledError) and str(error) == "descriptor computation cancelled"
    assert control.cancelled() and 1 <= control.completed() < control.total() == 800
    assert calc.compute(*make_batch([ATOM])).shape == (1, calc.feature_count)


def test_close_while_computing_lets_the_running_call_finish(slow_batch):
    calc = zv.MtpCalculator(make_options([8, 1], max_dist=4.0, D=4, R=2, rank=3, num_threads=2))
    control = zv.ComputeControl()
    out = close_once_started(calc, lambda: calc.compute(*slow_batch, control), control, 800)
    assert out["result"].shape == (len(slow_batch[0]), calc.feature_count)
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        calc.compute(*slow_batch)


def test_two_threads_on_one_calculator(thread_structures):
    calc = zv.MtpCalculator(make_options([8, 1, 6], num_threads=2, **THREAD_OPTIONS))
    arrays = make_batch(thread_structures)
    expected = calc.compute(*arrays)
    runs = [run_in_thread(lambda: calc.compute(*arrays)) for _ in range(2)]
    for thread, out in runs:
        thread.join()
        assert np.array_equal(out["result"], expected)


def test_error_in_the_neighbour_search_reaches_python(crystal):
    calc = zv.MtpCalculator(make_options([1], max_dist=6.0, num_threads=2))
    tiny = ([1], [[0.0, 0.0, 0.0]], 0.005 * np.eye(3))
    with pytest.raises(MemoryError):
        calc.compute(*make_batch([tiny, tiny]))
    assert calc.compute(*make_batch([ATOM])).shape == (1, 38)


@pytest.mark.parametrize("n_structures", [1, 2])
def test_the_largest_thread_count_computes_like_one_thread(crystal, n_structures):
    # A single structure splits its atoms over the threads: a num_threads far
    # above the atom count must cost no more than the atoms themselves.
    structures = [crystal] * n_structures
    one = compute(make_options([8, 1], num_threads=1, **CRYSTAL_OPTIONS), structures)
    most = compute(make_options([8, 1], num_threads=2**31 - 1, **CRYSTAL_OPTIONS), structures)
    assert np.array_equal(most, one)
