"""compute_ead: values against a brute-force NumPy transcription, closed forms
for one neighbour (large angular orders included), invariances, messages,
binding of the arguments, cancellation."""

import itertools
import math

import numpy as np
import pytest

import _descriptor_cpp as dc
from helpers import batch_of, case_id, image_translations, raises, rotation

PARAMETERS = "invalid EAD parameters"
CUTOFF = "neighbor cutoff must be finite and positive"
PERIODIC = "only fully periodic structures are supported"
SINGULAR = "cell matrix is singular"
CANCELLED = "descriptor computation cancelled"

TRICLINIC = np.array([[3.4, 0.0, 0.0], [0.7, 3.2, 0.0], [-0.4, 0.5, 3.7]])


def compute(structs, control=None, **kw):
    return dc.compute_ead(**batch_of(*structs), control=control, **kw)


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(105)
    two = (np.array([1, 8, 8]), rng.uniform(0, 1, (3, 3)) @ TRICLINIC, TRICLINIC)
    three = (np.array([1, 6, 8, 6]), rng.uniform(0, 1, (4, 3)) @ (1.1 * TRICLINIC), 1.1 * TRICLINIC)
    return [two, three]


def neighbour_entries(pos, cell, cutoff):
    """Per atom: index, vector and distance of every periodic image strictly
    inside the cut-off, the atom itself excluded."""
    translations = image_translations(pos, cell, cutoff)
    out = []
    for i in range(len(pos)):
        vec = pos[None, :, :] + translations[:, None, :] - pos[i]
        dist = np.linalg.norm(vec, axis=-1)
        mask = (dist < cutoff) & (dist > 0)
        _, j = np.nonzero(mask)
        out.append((j, vec[mask], dist[mask]))
    return out


def reference_rows(structure, max_degree, cutoff, eta, rs):
    """The formula as it stands: monomials over sqrt of factorials, squares of
    every term of degree <= L times L! / cutoff^(2L)."""
    numbers, pos, cell = structure
    eta, rs = np.asarray(eta, float), np.asarray(rs, float)
    terms = [(lx, ly, d - lx - ly, d) for d in range(max_degree + 1) for lx in range(d + 1) for ly in range(d - lx + 1)]
    rows = np.zeros((len(numbers), (max_degree + 1) * len(eta) * len(rs)))
    for i, (j, vec, r) in enumerate(neighbour_entries(pos, cell, cutoff)):
        fc = 0.5 * (np.cos(np.pi * r / cutoff) + 1)
        weight = np.asarray(numbers)[j] * fc
        radial = np.exp(-eta[:, None, None] * (r[None, None, :] - rs[None, :, None]) ** 2)  # e, m, neighbour
        acc = np.array(
            [
                np.sum(radial * vec[:, 0] ** lx * vec[:, 1] ** ly * vec[:, 2] ** lz * weight, axis=-1)
                / math.sqrt(math.gamma(1 + lx) * math.gamma(1 + ly) * math.gamma(1 + lz))
                for lx, ly, lz, _ in terms
            ]
        )  # t, e, m
        degree = np.array([t[3] for t in terms])
        for L in range(max_degree + 1):
            value = np.sum(acc[degree <= L] ** 2, axis=0) * math.gamma(L + 1) / cutoff ** (2 * L)
            rows[i].reshape(max_degree + 1, len(eta), len(rs))[L] = value
    return rows


def reference(structs, max_degree, cutoff, eta, rs):
    return np.concatenate([reference_rows(s, max_degree, cutoff, eta, rs) for s in structs])


VALUE_CASES = [
    dict(max_degree=0, cutoff=4.0, eta=[0.5], rs=[0.0]),
    dict(max_degree=1, cutoff=4.0, eta=[0.5, 1.2], rs=[0.0, 1.5, 2.5]),
    dict(max_degree=3, cutoff=4.5, eta=[0.3, 2.0], rs=[1.0, 2.0]),
    dict(max_degree=5, cutoff=3.5, eta=[1.0], rs=[0.5, 1.5, 2.5]),
    dict(max_degree=2, cutoff=6.0, eta=[-0.05, 0.0], rs=[3.0]),
]


@pytest.mark.parametrize("case", VALUE_CASES, ids=case_id)
def test_values_match_brute_force_reference(structures, case):
    out = compute(structures, **case)
    ref = reference(structures, **case)
    assert out.shape == ref.shape == (7, (case["max_degree"] + 1) * len(case["eta"]) * len(case["rs"]))
    assert np.all(ref > 0)
    np.testing.assert_allclose(out, ref, rtol=1e-10, atol=0)


def test_defaults(structures):
    out = dc.compute_ead(**batch_of(*structures), eta=[1.0], rs=[0.5])
    np.testing.assert_allclose(out, reference(structures, 3, 6.0, [1.0], [0.5]), rtol=1e-10)


def two_atoms(distance, numbers=(1, 8), side=30.0, direction=(1.0, 0.0, 0.0)):
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    pos = np.array([[2.0, 3.0, 4.0], [2.0, 3.0, 4.0] + distance * u])
    return (np.array(numbers), pos, np.eye(3) * side)


def test_degree_zero_is_the_squared_radial_sum(structures):
    eta, rs, cutoff = [0.7], [1.1], 4.0
    out = compute(structures, max_degree=0, cutoff=cutoff, eta=eta, rs=rs)
    rows = []
    for numbers, pos, cell in structures:
        for j, _, r in neighbour_entries(pos, cell, cutoff):
            rows.append(np.sum(np.exp(-0.7 * (r - 1.1) ** 2) * numbers[j] * 0.5 * (np.cos(np.pi * r / cutoff) + 1)) ** 2)
    np.testing.assert_allclose(out[:, 0], rows, rtol=1e-12)


def one_neighbour_closed_form(L, r, cutoff, eta, rs, z):
    """One neighbour: the squares of degree d sum to r^(2d) / d! (multinomial
    theorem), so row L is (R Z fc)^2 sum_{d<=L} r^(2d) L! / (d! cutoff^(2L)),
    summed here in logarithms."""
    base = math.exp(-eta * (r - rs) ** 2) * z * 0.5 * (math.cos(math.pi * r / cutoff) + 1)
    logs = [2 * d * math.log(r) + math.lgamma(L + 1) - math.lgamma(d + 1) - 2 * L * math.log(cutoff) for d in range(L + 1)]
    top = max(logs)
    return base**2 * math.exp(top) * sum(math.exp(v - top) for v in logs)


@pytest.mark.parametrize(
    "max_degree, cutoff, distance",
    [
        (1, 3.0, 1.7),
        (4, 2.5, 1.2),
        (60, 3.0, 2.5),
        # the factorials and powers of the plain formula leave the double range here
        (170, 3.0, 2.5),
        (170, 12.0, 2.5),
        (170, 1.5, 1.0),
        (170, 3.0, 0.3),
        # about 1e298, close to the largest double
        (100, 0.2, 0.15),
    ],
)
def test_one_neighbour_closed_form(max_degree, cutoff, distance):
    structure = two_atoms(distance, direction=(0.3, -0.8, 0.5))
    out = compute([structure], max_degree=max_degree, cutoff=cutoff, eta=[0.4], rs=[0.3])
    expected = [one_neighbour_closed_form(L, distance, cutoff, 0.4, 0.3, 8) for L in range(max_degree + 1)]
    assert np.all(np.isfinite(out))
    np.testing.assert_allclose(out[0], expected, rtol=1e-10)


NON_FINITE = "EAD parameters give non-finite descriptors"


@pytest.mark.parametrize(
    "kw",
    [
        # 120! / 0.2^240 is about 1e366: the degree-0 square alone overflows it
        dict(max_degree=120, cutoff=0.2, eta=[0.4], rs=[0.3]),
        # exp(1e3 * 0.15^2) fits, exp(1e5 * 0.15^2) does not: the columns of the second eta
        dict(max_degree=2, cutoff=0.2, eta=[-1e3, -1e5], rs=[0.0]),
    ],
    ids=case_id,
)
def test_values_beyond_double_range_are_refused(kw):
    # Arguments every check accepts whose values a double cannot hold: one
    # close pair in the last of several structures makes the call refuse the
    # whole batch rather than return inf or NaN columns.
    lonely = (np.array([8]), np.array([[1.0, 1.0, 1.0]]), np.eye(3) * 30.0)
    for structures in ([lonely] * 3 + [two_atoms(0.15)], [two_atoms(0.15)]):
        with raises(ValueError, NON_FINITE):
            compute(structures, **kw)
    assert np.all(compute([lonely] * 2, **kw) == 0)


def test_degree_one_adds_the_three_first_order_squares():
    structure = two_atoms(1.5, direction=(1.0, 2.0, -2.0))
    out = compute([structure], max_degree=1, cutoff=3.0, eta=[0.0], rs=[0.0])[0]
    fc = 0.5 * (math.cos(math.pi * 1.5 / 3.0) + 1)
    zero = (8 * fc) ** 2
    np.testing.assert_allclose(out, [zero, (zero + zero * 1.5**2) / 9.0], rtol=1e-12)


@pytest.mark.parametrize("cutoff, contributes", [(2.0, False), (2.0 + 1e-6, True)])
def test_neighbour_at_the_cutoff(cutoff, contributes):
    out = compute([(np.array([1, 8]), np.array([[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]]), np.eye(3) * 20.0)],
                  max_degree=2, cutoff=cutoff, eta=[0.5], rs=[0.0])
    assert np.all(out > 0) if contributes else np.all(out == 0)


def test_swapping_rs_swaps_columns(structures):
    a = compute(structures, max_degree=2, cutoff=4.0, eta=[0.5, 1.0], rs=[0.5, 2.0]).reshape(7, 3, 2, 2)
    b = compute(structures, max_degree=2, cutoff=4.0, eta=[0.5, 1.0], rs=[2.0, 0.5]).reshape(7, 3, 2, 2)
    np.testing.assert_array_equal(a, b[..., ::-1])


def test_isolated_atom_row_is_zero():
    structure = (np.array([1, 8]), np.array([[0.0, 0.0, 0.0], [5.0, 5.0, 5.0]]), np.eye(3) * 10.0)
    out = compute([structure], cutoff=4.0, eta=[1.0], rs=[0.0])
    assert out.shape == (2, 4) and np.all(out == 0)


def test_empty_batch():
    control = dc.ComputeControl()
    out = compute([], control=control, max_degree=2, eta=[1.0, 2.0], rs=[0.0])
    assert out.shape == (0, 6) and control.total() == 0


TRANSFORMS = {
    "rotate": lambda z, r, h: (z, r @ rotation(1).T, h @ rotation(1).T),
    "reflect": lambda z, r, h: (z, r * [-1, 1, 1], h * [-1, 1, 1]),
    "translate": lambda z, r, h: (z, r + [1.3, -0.2, 0.7], h),
    "wrap": lambda z, r, h: (z, r + np.array([[1, 0, -1], [0, 2, 0], [-1, -1, 1], [3, 0, 0]])[: len(r)] @ h, h),
    "rebasis": lambda z, r, h: (z, r, np.array([[1, 0, 0], [1, 1, 0], [0, 1, 1]]) @ h),
}


@pytest.mark.parametrize("how", sorted(TRANSFORMS))
def test_invariances(structures, how):
    kw = dict(max_degree=4, cutoff=4.5, eta=[0.5, 1.5], rs=[0.0, 2.0])
    base = compute(structures, **kw)
    moved = compute([TRANSFORMS[how](*s) for s in structures], **kw)
    np.testing.assert_allclose(moved, base, rtol=1e-9, atol=1e-12 * np.abs(base).max())


def test_atom_permutation_permutes_rows(structures):
    kw = dict(max_degree=3, cutoff=4.5, eta=[0.5], rs=[0.0, 2.0])
    z, r, h = structures[1]
    order = np.array([3, 1, 0, 2])
    np.testing.assert_allclose(compute([(z[order], r[order], h)], **kw), compute([(z, r, h)], **kw)[order],
                               rtol=1e-12)


def test_supercell_rows_repeat(structures):
    z, r, h = structures[0]
    shifts = np.array(list(itertools.product(range(2), range(1), range(2))), dtype=float) @ h
    big = (np.tile(z, 4), (r[None] + shifts[:, None]).reshape(-1, 3), h * np.array([2, 1, 2])[:, None])
    kw = dict(max_degree=3, cutoff=4.0, eta=[0.8], rs=[1.0, 2.0])
    np.testing.assert_allclose(compute([big], **kw), np.tile(compute([(z, r, h)], **kw), (4, 1)), rtol=1e-10)


# --------------------------------------------------------------------------- arguments and messages


def one_pair():
    return [two_atoms(1.0, side=5.0)]


@pytest.mark.parametrize(
    "kw, exc, message",
    [
        (dict(max_degree=-1), ValueError, PARAMETERS),
        (dict(max_degree=171), ValueError, PARAMETERS),
        (dict(max_degree=2**31 - 1), ValueError, PARAMETERS),
        (dict(cutoff=0.0), ValueError, PARAMETERS),
        (dict(cutoff=-2.0), ValueError, PARAMETERS),
        (dict(cutoff=float("-inf")), ValueError, PARAMETERS),
        (dict(eta=[]), ValueError, PARAMETERS),
        (dict(rs=[]), ValueError, PARAMETERS),
        (dict(eta=[1.0, float("nan")]), ValueError, PARAMETERS),
        (dict(rs=[float("inf")]), ValueError, PARAMETERS),
        (dict(eta=[-float("inf")]), ValueError, PARAMETERS),
        (dict(cutoff=float("nan")), ValueError, CUTOFF),
        (dict(cutoff=float("inf")), ValueError, CUTOFF),
        (dict(eta="1"), TypeError, None),
        (dict(max_degree=1.0), TypeError, None),
        (dict(control=3), TypeError, None),
    ],
    ids=lambda v: case_id(v) if isinstance(v, dict) else None,
)
def test_parameter_errors(kw, exc, message):
    args = dict(eta=[1.0], rs=[0.0])
    args.update(kw)
    with pytest.raises(exc) if message is None else raises(exc, message):
        compute(one_pair(), **args)


@pytest.mark.parametrize(
    "broken, message",
    [("open", PERIODIC), ("flat", SINGULAR)],
)
def test_batch_errors_come_first(broken, message):
    batch = batch_of(*one_pair())
    if broken == "open":
        batch["pbc"][0, 1] = 0
    else:
        batch["cells"][0, 2] = 0.0
    control = dc.ComputeControl()
    control.cancel()
    with raises(ValueError, message):
        dc.compute_ead(**batch, max_degree=-1, eta=[], rs=[0.0], control=control)


def test_required_lists_after_defaulted_arguments():
    b = batch_of(*one_pair())
    positional = dc.compute_ead(b["numbers"], b["positions"], b["cells"], b["pbc"], b["offsets"], 2, 3.0, [1.0], [0.5])
    keywords = dc.compute_ead(**b, rs=[0.5], eta=[1.0], cutoff=3.0, max_degree=2)
    np.testing.assert_array_equal(positional, keywords)
    assert positional.shape == (2, 3)
    with pytest.raises(TypeError):
        dc.compute_ead(**b, eta=[1.0])
    with pytest.raises(TypeError):
        dc.compute_ead(b["numbers"], b["positions"], b["cells"], b["pbc"], b["offsets"], 2, 3.0, [1.0])


def test_cancelled_control_raises_before_reset(structures):
    control = dc.ComputeControl()
    control.reset(4)
    control.cancel()
    with raises(dc.CancelledError, CANCELLED):
        compute(structures, control=control, eta=[1.0], rs=[0.0])
    assert control.cancelled() and control.total() == 4 and control.completed() == 0


def test_progress_counts_every_structure(structures):
    control = dc.ComputeControl()
    compute(structures * 2, control=control, eta=[1.0], rs=[0.0], cutoff=3.0)
    assert (control.total(), control.completed(), control.cancelled()) == (4, 4, False)
