"""SoapOptions and SoapCalculator: Python surface, checks, references built from
the definitions (quadrature of the Gaussian density, closed forms), layout
identities, averaging, invariances and reproducibility across roads."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as d
import soap_reference as ref
from helpers import batch

R_CUT = 2.5
SIGMA = 0.6
MAX_L = 9  # reference coefficients are computed once up to this degree

# ---------------------------------------------------------------- structures

# Three atoms (H, O, H) in a triclinic cell: every neighbour distance differs.
TRI = (
    np.array([1, 8, 1], np.int32),
    np.array([[0.31, 0.52, 0.17], [1.43, 1.12, 0.94], [2.65, 0.37, 1.88]]),
    np.array([[3.6, 0.2, 0.1], [0.3, 3.9, 0.0], [-0.2, 0.4, 4.1]]),
)
# Two oxygens in a small cubic cell: the hydrogen bucket stays empty.
PAIR = (
    np.array([8, 8], np.int32),
    np.array([[0.1, 0.2, 0.3], [1.6, 1.3, 1.1]]),
    np.eye(3) * 3.1,
)
# Five atoms of two species in a skewed cell, for the invariances.
FIVE = (
    np.array([8, 1, 1, 8, 1], np.int32),
    np.array([[0.2, 0.1, 0.4], [1.1, 0.9, 0.3], [2.3, 2.2, 1.5], [0.8, 2.6, 2.9], [2.9, 0.5, 2.2]]),
    np.array([[3.4, 0.0, 0.3], [0.5, 3.2, 0.0], [0.2, -0.3, 3.6]]),
)


# ---------------------------------------------------------------- options


def options(
    basis="gto",
    species=(1, 8),
    n_max=3,
    l_max=4,
    sigma=SIGMA,
    r_cut=R_CUT,
    compression=0,
    inner=False,
    outer=False,
    species_weights=None,
    include_origin=False,
    **fields,
):
    """A SoapOptions object and the same values as a dict for the reference."""
    o = d.SoapOptions()
    o.species = list(species)
    o.species_weights = list(species_weights) if species_weights is not None else [1.0] * len(species)
    o.r_cut, o.sigma, o.n_max, o.l_max = r_cut, sigma, n_max, l_max
    o.compression = compression
    o.inner_average, o.outer_average = inner, outer
    if basis == "gto":
        alphas, betas = ref.gto_basis(n_max, l_max, r_cut)
        o.radial_basis = 0
        o.alphas, o.betas = alphas.ravel().tolist(), betas.ravel().tolist()
        reference_basis = ("gto", alphas, betas)
    else:
        r, w, v = ref.grid_basis(n_max, r_cut, include_origin=include_origin)
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), v.ravel().tolist()
        reference_basis = ("grid", r, w, v)
    for key, value in fields.items():
        setattr(o, key, value)
    values = {name: getattr(o, name) for name in FIELD_NAMES}
    values["basis"] = reference_basis
    return o, values


def compute(opts, *structures, **kwargs):
    kwargs.setdefault("inner_average", opts.inner_average)
    kwargs.setdefault("outer_average", opts.outer_average)
    return d.SoapCalculator(opts).compute(*batch(*structures), **kwargs)


FIELDS = [
    ("species", []),
    ("r_cut", 6.0),
    ("n_max", 8),
    ("l_max", 6),
    ("sigma", 1.0),
    ("radial_basis", 0),
    ("alphas", []),
    ("betas", []),
    ("radial_grid", []),
    ("radial_weights", []),
    ("radial_values", []),
    ("weighting_function", 0),
    ("weighting_has_w0", False),
    ("weighting_has_function", False),
    ("weighting_r0", 1.0),
    ("weighting_c", 1.0),
    ("weighting_d", 0.0),
    ("weighting_m", 1.0),
    ("weighting_threshold", 0.01),
    ("weighting_w0", 1.0),
    ("species_weights", []),
    ("compression", 0),
    ("inner_average", True),
    ("outer_average", False),
    ("num_threads", 0),
]
FIELD_NAMES = [name for name, _ in FIELDS]


def assert_close_by_degree(actual, expected, degrees, rtol):
    """Compares each degree's block against that block's own scale (high
    degrees are orders of magnitude smaller than l = 0)."""
    actual = np.atleast_2d(actual)
    expected = np.atleast_2d(expected)
    assert actual.shape == expected.shape
    for l in np.unique(degrees):
        block = degrees == l
        scale = np.max(np.abs(expected[:, block]))
        err = np.max(np.abs(actual[:, block] - expected[:, block]))
        assert err <= rtol * scale + 1e-300, f"degree {l}: error {err:.3e} against scale {scale:.3e}"


# ================================================================= Python surface


def test_options_fields_defaults_and_order():
    o = d.SoapOptions()
    for name, default in FIELDS:
        value = getattr(o, name)
        assert value == default and type(value) is type(default), name
    registered = [k for k in vars(d.SoapOptions) if not k.startswith("_")]
    assert registered == FIELD_NAMES


def test_calculator_members_in_order():
    members = [k for k in vars(d.SoapCalculator) if k not in ("__doc__", "__module__")]
    assert members == ["__init__", "_pybind11_conduit_v1_", "feature_count", "species", "close", "closed", "compute",
                       "compute_gradients", "options", "__getstate__", "__setstate__", "__copy__", "__deepcopy__",
                       "__reduce_ex__"]


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("n_max", np.int64(3), 3),
        ("r_cut", 5, 5.0),
        ("inner_average", 0, False),
        ("inner_average", 2, True),
        ("inner_average", None, False),
        ("species", (1, 8), [1, 8]),
        ("species", np.array([1, 8]), [1, 8]),
        ("species", {8}, [8]),
        ("alphas", (1, 2.5), [1.0, 2.5]),
    ],
)
def test_options_accepts(field, value, stored):
    o = d.SoapOptions()
    setattr(o, field, value)
    assert getattr(o, field) == stored


@pytest.mark.parametrize(
    "field, value",
    [("n_max", 2.0), ("n_max", 2**31), ("r_cut", "5"), ("species", "18"), ("species", [1, 2.5]), ("sigma", None)],
)
def test_options_refuses_and_keeps_value(field, value):
    o = d.SoapOptions()
    before = getattr(o, field)
    with pytest.raises(TypeError):
        setattr(o, field, value)
    assert getattr(o, field) == before


def test_options_have_no_free_attributes_and_lists_are_copies():
    o = d.SoapOptions()
    with pytest.raises(AttributeError):
        o.rcut = 5.0
    o.species = [1]
    o.species.append(8)
    assert o.species == [1]


def test_calculator_copies_options_and_reports_them():
    o, _ = options(n_max=2, l_max=1)
    calc = d.SoapCalculator(o)
    o.n_max = 5
    o.species = [3]
    assert calc.feature_count == ref.feature_count(2, 2, 2, 0)
    assert calc.species == [1, 8]
    species = calc.species
    species.append(9)
    assert calc.species == [1, 8]
    with pytest.raises(AttributeError):
        calc.feature_count = 3


@pytest.mark.parametrize("args, kwargs", [((), {"options": d.SoapOptions()}), ((None,), {}), ((object(),), {})])
def test_calculator_constructor_takes_one_positional_options(args, kwargs):
    with pytest.raises(TypeError):
        d.SoapCalculator(*args, **kwargs)


def test_close_is_final_and_idempotent():
    o, _ = options()
    calc = d.SoapCalculator(o)
    assert calc.closed() is False
    calc.close()
    calc.close()
    assert calc.closed() is True
    assert calc.feature_count == ref.feature_count(2, 3, 5, 0)
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calc.compute(*batch(TRI), inner_average=False)


def test_compute_arguments_and_defaults():
    o, _ = options()
    calc = d.SoapCalculator(o)
    args = batch(TRI)
    base = calc.compute(*args, inner_average=False)
    assert base.dtype == np.float64 and base.shape == (3, calc.feature_count)
    keywords = dict(zip(["numbers", "positions", "cells", "pbc", "offsets"], args))
    assert np.array_equal(calc.compute(**keywords, control=None, inner_average=False), base)
    # The call's thread count has no effect; the options' count decides.
    assert np.array_equal(calc.compute(*args, d.ComputeControl(), 7, False, False), base)
    # Lists and other dtypes are converted to the declared ones.
    converted = calc.compute(
        args[0].astype(float).tolist(), args[1].tolist(), args[2].astype(np.float32), args[3], args[4],
        inner_average=False,
    )
    rounded = calc.compute(args[0], args[1], args[2].astype(np.float32).astype(float), *args[3:],
                           inner_average=False)
    assert np.array_equal(converted, rounded)
    with pytest.raises(TypeError):
        calc.compute(*args, control=object(), inner_average=False)


# ================================================================= messages


def set_fields(**values):
    def change(o, call, arrays):
        for k, v in values.items():
            setattr(o, k, v)

    return change


def set_index(field, index, value):
    def change(o, call, arrays):
        items = list(getattr(o, field))
        items[index] = value
        setattr(o, field, items)

    return change


def to_grid(o, call, arrays):
    r, w, v = ref.grid_basis(o.n_max, o.r_cut)
    o.radial_basis = 1
    o.radial_grid, o.radial_weights, o.radial_values = r.tolist(), w.tolist(), v.ravel().tolist()


def then(*steps):
    def change(o, call, arrays):
        for step in steps:
            step(o, call, arrays)

    return change


def call_flags(**flags):
    def change(o, call, arrays):
        call.update(flags)

    return change


def array_change(index, fn):
    def change(o, call, arrays):
        arrays[index] = fn(arrays[index])

    return change


def close_it(o, call, arrays):
    call["close"] = True


def with_r0(value):
    return set_fields(weighting_has_function=True, weighting_function=2, weighting_r0=value)


P = "invalid SOAP parameters"
W = "invalid SOAP weighting parameters"

# The compute road's checks in their order; each case starts from valid
# options (GTO basis, two species) and the TRI structure.
MESSAGES = [
    ("shapes", array_change(1, lambda p: p[:, :2]), ValueError, "invalid StructureBatch array shapes"),
    ("shapes before closed", then(close_it, array_change(2, lambda c: c[0])), ValueError,
     "invalid StructureBatch array shapes"),
    ("closed", close_it, RuntimeError, "SOAP calculator is closed"),
    ("closed before contents", then(close_it, array_change(3, lambda p: p * 0)), RuntimeError,
     "SOAP calculator is closed"),
    ("periodic", array_change(3, lambda p: p * 0), ValueError, "only fully periodic structures are supported"),
    ("singular cell", array_change(2, lambda c: c * 0), ValueError, "cell matrix is singular"),
    ("offsets", array_change(4, lambda o: o * 0 + np.array([0, 2])), ValueError,
     "offsets do not describe the flattened arrays"),
    ("positions", array_change(1, lambda p: p + np.array([np.nan, 0, 0])), ValueError, "positions must be finite"),
    ("atomic number", array_change(0, lambda n: n * 0), ValueError, "atomic numbers must be positive"),
    ("foreign species", array_change(0, lambda n: n + 1), ValueError,
     "batch contains an atomic number outside calculator species"),
    ("duplicate species", set_fields(species=[1, 8, 1], species_weights=[1.0, 1.0, 1.0]), ValueError,
     "species must not contain duplicates"),
    ("species before parameters", then(array_change(0, lambda n: n + 1), set_fields(n_max=0)), ValueError,
     "batch contains an atomic number outside calculator species"),
    ("r_cut nan", set_fields(r_cut=float("nan")), ValueError, P),
    ("r_cut inf", set_fields(r_cut=float("inf")), ValueError, P),
    ("r_cut zero", set_fields(r_cut=0.0), ValueError, P),
    ("sigma nan", set_fields(sigma=float("nan")), ValueError, P),
    ("sigma negative", set_fields(sigma=-0.5), ValueError, P),
    ("n_max zero", set_fields(n_max=0), ValueError, P),
    ("l_max negative", set_fields(l_max=-1), ValueError, P),
    ("l_max above 20", set_fields(l_max=21), ValueError, P),
    ("num_threads negative", set_fields(num_threads=-1), ValueError, P),
    ("radial_basis", set_fields(radial_basis=2), ValueError, P),
    ("compression high", set_fields(compression=4), ValueError, P),
    ("compression 7", set_fields(compression=7), ValueError, P),
    ("compression negative", set_fields(compression=-1), ValueError, P),
    ("species weights missing", set_fields(species_weights=[]), ValueError, P),
    ("call averages, options do not", call_flags(outer_average=True), ValueError, P),
    ("options average, call does not", set_fields(outer_average=True), ValueError, P),
    ("one grid point", then(to_grid, set_fields(radial_grid=[1.0], radial_weights=[1.0])), ValueError,
     "invalid SOAP polynomial radial basis size"),
    ("grid weights", then(to_grid, set_fields(radial_weights=[1.0, 1.0])), ValueError,
     "invalid SOAP polynomial radial basis size"),
    ("grid values", then(to_grid, set_fields(radial_values=[1.0, 1.0])), ValueError,
     "invalid SOAP polynomial radial basis size"),
    ("alphas count", set_fields(alphas=[1.0]), ValueError, "invalid SOAP radial basis size"),
    ("betas count", set_fields(betas=[1.0]), ValueError, "invalid SOAP radial basis size"),
    ("alpha nan on the grid basis", then(to_grid, set_fields(alphas=[float("nan")])), ValueError,
     "SOAP radial basis must be finite"),
    ("beta inf", set_index("betas", 3, float("inf")), ValueError, "SOAP radial basis must be finite"),
    ("alpha + 1/(2 sigma^2) = 0", set_index("alphas", 0, -1.0 / (2 * SIGMA**2)), ValueError,
     "SOAP radial basis must be finite"),
    ("alpha + 1/(2 sigma^2) < 0", set_index("alphas", 4, -2.0 / SIGMA**2), ValueError,
     "SOAP radial basis must be finite"),
    ("radial factor overflows", then(set_fields(sigma=0.1), set_index("alphas", 0, -40.0)), ValueError,
     "SOAP radial basis must be finite"),
    ("basis before grid", then(set_index("alphas", 0, float("nan")), set_fields(radial_grid=[-1.0])), ValueError,
     "SOAP radial basis must be finite"),
    ("grid radius above r_cut on the GTO basis", set_fields(radial_grid=[0.5, R_CUT + 0.1]), ValueError,
     "SOAP polynomial radial grid must be finite and in range"),
    ("grid radius negative", then(to_grid, set_index("radial_grid", 0, -0.1)), ValueError,
     "SOAP polynomial radial grid must be finite and in range"),
    ("grid radius nan", then(to_grid, set_index("radial_grid", 5, float("nan"))), ValueError,
     "SOAP polynomial radial grid must be finite and in range"),
    ("grid weight zero on the GTO basis", set_fields(radial_weights=[1.0, 0.0]), ValueError,
     "SOAP polynomial radial weights must be positive and finite"),
    ("grid value nan on the GTO basis", set_fields(radial_values=[float("nan")]), ValueError,
     "SOAP polynomial radial basis must be finite"),
    ("grid weight zero", then(to_grid, set_index("radial_weights", 1, 0.0)), ValueError,
     "SOAP polynomial radial weights must be positive and finite"),
    ("grid weight inf", then(to_grid, set_index("radial_weights", 1, float("inf"))), ValueError,
     "SOAP polynomial radial weights must be positive and finite"),
    ("grid value nan", then(to_grid, set_index("radial_values", 7, float("nan"))), ValueError,
     "SOAP polynomial radial basis must be finite"),
    ("species weight nan", set_fields(species_weights=[1.0, float("nan")]), ValueError,
     "SOAP species weights must be finite"),
    ("weighting function 0", set_fields(weighting_has_function=True, weighting_function=0), ValueError, W),
    ("weighting function 4", set_fields(weighting_has_function=True, weighting_function=4), ValueError, W),
    ("weighting r0 zero", then(with_r0(1.0), set_fields(weighting_r0=0.0, weighting_d=1.0)), ValueError, W),
    ("weighting r0 inf", then(with_r0(1.0), set_fields(weighting_r0=float("inf"), weighting_d=1.0)), ValueError, W),
    ("weighting c negative", then(with_r0(1.0), set_fields(weighting_c=-1.0, weighting_d=1.0)), ValueError, W),
    ("weighting d nan", then(with_r0(1.0), set_fields(weighting_d=float("nan"))), ValueError, W),
    ("weighting m negative", then(with_r0(1.0), set_fields(weighting_m=-1.0, weighting_d=1.0)), ValueError, W),
    ("power law d = 0 without w0", with_r0(1.0), ValueError, W),
    ("exponential overflows far out",
     set_fields(weighting_has_function=True, weighting_function=3, weighting_r0=1e-3), ValueError, W),
    ("weighting before w0", then(set_fields(weighting_has_function=True, weighting_function=5),
                                 set_fields(weighting_has_w0=True, weighting_w0=-1.0)), ValueError, W),
    ("w0 nan", set_fields(weighting_has_w0=True, weighting_w0=float("nan")), ValueError, "invalid SOAP w0 weighting"),
    ("w0 negative", set_fields(weighting_has_w0=True, weighting_w0=-0.5), ValueError, "invalid SOAP w0 weighting"),
]


@pytest.mark.parametrize("change, error, message", [m[1:] for m in MESSAGES], ids=[m[0] for m in MESSAGES])
def test_messages_in_order(change, error, message):
    o, _ = options(n_max=2, l_max=2)
    call = {"inner_average": False, "outer_average": False}
    arrays = list(batch(TRI))
    change(o, call, arrays)
    calc = d.SoapCalculator(o)
    if call.pop("close", False):
        calc.close()
    with pytest.raises(error) as info:
        calc.compute(*arrays, **call)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fields",
    [
        dict(weighting_has_function=False, weighting_function=9, weighting_r0=-1.0),  # not applied
        dict(weighting_has_function=True, weighting_function=2, weighting_has_w0=True, weighting_w0=0.5),
        dict(weighting_has_function=True, weighting_function=2, weighting_m=0.0),  # x^0 + 0 = 1
        dict(weighting_has_function=True, weighting_function=3, weighting_r0=0.5),
        dict(radial_grid=[0.0, R_CUT], radial_weights=[2.0], radial_values=[1.0]),  # unused lists of any length
        dict(alphas=[0.5] * 6, radial_basis=1, radial_grid=[0.0, 1.0], radial_weights=[1.0, 1.0],
             radial_values=[1.0] * 4),
    ],
)
def test_accepted_settings(fields):
    o, _ = options(n_max=2, l_max=2, **fields)
    assert np.all(np.isfinite(compute(o, TRI)))


# ================================================================= edge cases and mends


@pytest.mark.parametrize("inner, outer", [(True, False), (False, True), (False, False)])
def test_batch_of_zero_structures(inner, outer):
    o, _ = options(inner=inner, outer=outer)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    out = d.SoapCalculator(o).compute(*empty, inner_average=inner, outer_average=outer)
    assert out.shape == (0, d.SoapCalculator(o).feature_count)


def test_zero_structures_carrying_atoms_give_zero_rows():
    # The batch check accepts any batch without structures; its per-atom rows
    # are never written by the kernel and must come back zero.
    o, _ = options()
    control = d.ComputeControl()
    arrays = (TRI[0], TRI[1], np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.zeros(1, np.int64))
    out = d.SoapCalculator(o).compute(*arrays, control=control, inner_average=False)
    assert out.shape == (3, d.SoapCalculator(o).feature_count)
    assert np.all(out == 0.0)
    assert control.total() == 0


@pytest.mark.parametrize("inner, outer", [(True, False), (False, True), (True, True)])
@pytest.mark.parametrize("alone", [True, False])
def test_structure_without_atoms_averages_to_zero(inner, outer, alone):
    o, _ = options(inner=inner, outer=outer)
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 4.0)
    structures = (empty,) if alone else (TRI, empty, PAIR)
    out = compute(o, *structures)
    assert out.shape == (len(structures), d.SoapCalculator(o).feature_count)
    row = 0 if alone else 1
    assert np.all(out[row] == 0.0)
    if not alone:
        assert np.all(out[0] != 0.0) and np.any(out[2] != 0.0)


def test_inner_average_wins_over_outer():
    both, _ = options(inner=True, outer=True)
    inner, _ = options(inner=True)
    assert np.array_equal(compute(both, TRI, FIVE), compute(inner, TRI, FIVE))


def test_weighting_threshold_changes_nothing():
    a, _ = options(weighting_threshold=0.01)
    b, _ = options(weighting_threshold=float("nan"))
    assert np.array_equal(compute(a, TRI, FIVE), compute(b, TRI, FIVE))


@pytest.mark.parametrize(
    "S, N, l_max, compression",
    [(2, 1, 0, 0), (2, 3, 4, 0), (3, 3, 2, 1), (1, 4, 2, 2), (2, 4, 2, 2), (3, 2, 5, 3), (2, 3, 1, 7), (2, 3, 1, -3)],
)
def test_feature_counts(S, N, l_max, compression):
    o = d.SoapOptions()
    o.species = list(range(1, S + 1))
    o.n_max, o.l_max, o.compression = N, l_max, compression
    assert d.SoapCalculator(o).feature_count == ref.feature_count(S, N, l_max + 1, compression)


def test_two_species_one_radial_degree_zero_layout():
    # S = 2, N = 1, l_max = 0: the pairs (0, 0), (0, 1), (1, 1) in that order.
    o, values = options(n_max=1, l_max=0)
    c = np.array([[[2.0]], [[3.0]]])
    assert d.SoapCalculator(o).feature_count == 3
    f0 = np.pi * np.sqrt(8.0)
    assert np.allclose(ref.layout(c, 0, 0), f0 * np.array([4.0, 6.0, 9.0]))
    out = compute(o, TRI)
    coeffs = [ref.coefficients(TRI[1], TRI[0], TRI[2], i, values, order=41) for i in range(3)]
    expected = np.array([f0 * np.array([c[0, 0, 0] ** 2, c[0, 0, 0] * c[1, 0, 0], c[1, 0, 0] ** 2]) for c in coeffs])
    assert np.allclose(out, expected, rtol=1e-10, atol=0)


@pytest.mark.parametrize(
    "fields",
    [dict(n_max=2**31 - 1), dict(n_max=2**20, l_max=20, species=list(range(1, 40000)))],
    ids=["square of S N", "times L"],
)
def test_feature_count_overflow_is_refused_before_allocation(fields):
    o = d.SoapOptions()
    o.species = [1, 8]
    for k, v in fields.items():
        setattr(o, k, v)
    calc = d.SoapCalculator(o)
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        calc.feature_count
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        calc.compute(*batch(TRI), inner_average=False)


def test_result_size_overflow_is_refused():
    # F fits, rows x F does not.
    o = d.SoapOptions()
    o.species = list(range(1, 3001))
    o.n_max, o.l_max = 2**14, 20
    calc = d.SoapCalculator(o)
    assert calc.feature_count > 0
    many = (np.ones(70000, np.int32), np.zeros((70000, 3)), np.eye(3)[None] * 10.0, np.ones((1, 3), np.int32),
            np.array([0, 70000]))
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        calc.compute(*many, inner_average=False)


def test_cancel_before_the_call_is_cleared():
    o, _ = options()
    control = d.ComputeControl()
    control.cancel()
    out = compute(o, TRI, PAIR, control=control)
    assert control.cancelled() is False
    assert control.completed() == control.total() == 2
    assert np.array_equal(out, compute(o, TRI, PAIR))


def test_cancel_during_the_call():
    o, _ = options(n_max=4, l_max=6, num_threads=1)
    structures = [FIVE] * 4000
    arrays = batch(*structures)
    calc = d.SoapCalculator(o)
    control = d.ComputeControl()

    def watcher():
        deadline = time.monotonic() + 30
        while control.completed() < 1 and time.monotonic() < deadline:
            pass
        control.cancel()

    thread = threading.Thread(target=watcher)
    thread.start()
    with pytest.raises(d.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*arrays, control=control, inner_average=False)
    thread.join()
    assert control.cancelled() is True
    assert 1 <= control.completed() < control.total() == len(structures)
    # The calculator stays usable.
    assert np.array_equal(calc.compute(*batch(FIVE), inner_average=False), compute(o, FIVE))


def test_progress_counts_every_structure():
    for structures in [(TRI,), (TRI, PAIR, FIVE)]:
        o, _ = options(num_threads=2)
        control = d.ComputeControl()
        compute(o, *structures, control=control)
        assert control.completed() == control.total() == len(structures)


def test_calculators_in_two_python_threads_agree_with_serial_runs():
    first, _ = options(l_max=7, inner=True)
    second, _ = options(basis="grid", l_max=5)
    expected = [compute(first, TRI, FIVE, PAIR), compute(second, TRI, FIVE, PAIR)]
    results = [None, None]

    def run(k, o):
        for _ in range(5):
            results[k] = compute(o, TRI, FIVE, PAIR)

    threads = [threading.Thread(target=run, args=(k, o)) for k, o in enumerate([first, second])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(results[0], expected[0]) and np.array_equal(results[1], expected[1])


def test_polynomial_weighting_never_gives_nan_near_r0():
    # At x = 0.9999999999999993 the polynomial 1 + 2x^3 - 3x^2 rounds below
    # zero; a fractional power of it must be 0, not NaN.
    x = 0.9999999999999993
    assert ((x + x) * x) * x + 1.0 - (3.0 * x) * x < 0
    structure = (np.array([8, 8], np.int32), np.array([[0.0, 0.0, 0.0], [x, 0.0, 0.0]]), np.eye(3) * 20.0)
    o, values = options(species=(8,), weighting_has_function=True, weighting_function=1, weighting_r0=1.0,
                      weighting_m=0.5)
    out = compute(o, structure)
    assert np.all(np.isfinite(out))
    expected = [ref.layout(ref.coefficients(structure[1], structure[0], structure[2], i, values, order=41), 4, 0)
                for i in range(2)]
    # The neighbour's weight is 0 up to rounding: only the centres' own images count.
    assert np.allclose(out, np.array(expected), rtol=1e-9, atol=1e-12 * np.max(np.abs(out)))


# ================================================================= references from the definitions

SPECIES_WEIGHTS = (1.0, 0.7)
N_REF = 3


@pytest.fixture(scope="module")
def reference_coefficients():
    """Quadrature coefficients c[species bucket, n, lm] with unit weights, up
    to MAX_L, for every centre of TRI and PAIR on both bases."""
    out = {}
    for basis in ("gto", "grid"):
        _, values = options(basis=basis, n_max=N_REF, l_max=MAX_L)
        out[basis] = {
            name: [ref.coefficients(s[1], s[0], s[2], i, values, order=83, buckets=2) for i in range(len(s[0]))]
            for name, s in (("TRI", TRI), ("PAIR", PAIR))
        }
    return out


def reference_rows(coeffs, l_max, compression, weights=SPECIES_WEIGHTS, average=None):
    L2 = (l_max + 1) ** 2
    cs = [c[:, :, :L2] * np.asarray(weights)[:, None, None] for c in coeffs]
    if compression == 1:
        cs = [c.sum(axis=0, keepdims=True) for c in cs]
    if average == "inner":
        return ref.layout(np.mean(cs, axis=0), l_max, compression)[None]
    rows = np.array([ref.layout(c, l_max, compression) for c in cs])
    return rows.mean(axis=0, keepdims=True) if average == "outer" else rows


@pytest.mark.parametrize("compression", [0, 1, 2, 3])
@pytest.mark.parametrize("l_max", [0, 1, 2, 3, 4, 5, 6, 7, 9])
@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_per_atom_rows_match_quadrature(reference_coefficients, basis, l_max, compression):
    # Every evaluation form of the harmonics (by l_max) and both radial bases,
    # including the grid's Bessel values where the argument is small against
    # the degree.
    o, _ = options(basis=basis, n_max=N_REF, l_max=l_max, compression=compression,
                   species_weights=SPECIES_WEIGHTS)
    out = compute(o, TRI, PAIR)
    expected = np.concatenate([reference_rows(reference_coefficients[basis][name], l_max, compression)
                               for name in ("TRI", "PAIR")])
    assert_close_by_degree(out, expected, ref.feature_degrees(2, N_REF, l_max, compression), 1e-10)


@pytest.mark.parametrize("average", ["inner", "outer"])
@pytest.mark.parametrize("basis", ["gto", "grid"])
@pytest.mark.parametrize("threads", [1, 3])
def test_averages_match_quadrature(reference_coefficients, basis, average, threads):
    l_max = 6
    o, _ = options(basis=basis, n_max=N_REF, l_max=l_max, inner=average == "inner", outer=average == "outer",
                   species_weights=SPECIES_WEIGHTS, num_threads=threads)
    degrees = ref.feature_degrees(2, N_REF, l_max, 0)
    for structures in [(TRI,), (TRI, PAIR)]:  # the one-structure road and the batch road
        out = compute(o, *structures)
        names = ["TRI", "PAIR"][: len(structures)]
        expected = np.concatenate([reference_rows(reference_coefficients[basis][n], l_max, 0, average=average)
                                   for n in names])
        assert_close_by_degree(out, expected, degrees, 1e-10)


@pytest.mark.parametrize("threads", [1, 4])
def test_outer_average_is_the_mean_of_per_atom_rows(threads):
    per_atom, _ = options(l_max=5, num_threads=threads)
    outer, _ = options(l_max=5, outer=True, num_threads=threads)
    for structures in [(FIVE,), (TRI, FIVE, PAIR)]:
        rows = compute(per_atom, *structures)
        means = compute(outer, *structures)
        bounds = np.cumsum([0] + [len(s[0]) for s in structures])
        expected = np.array([rows[a:b].mean(axis=0) for a, b in zip(bounds[:-1], bounds[1:])])
        assert np.allclose(means, expected, rtol=1e-13, atol=1e-300)


def rattled_water_box(copies, seed=0):
    """FIVE repeated `copies` times along each axis, rattled: 5 copies**3 atoms in one cell."""
    numbers, positions, cell = FIVE
    grid = np.array([(i, j, k) for i in range(copies) for j in range(copies) for k in range(copies)], float)
    shifted = (positions[None] + (grid @ cell)[:, None]).reshape(-1, 3)
    shifted += np.random.default_rng(seed).normal(0.0, 0.05, shifted.shape)
    return np.tile(numbers, len(grid)), shifted, cell * copies


@pytest.mark.parametrize("average", ["inner", "outer"])
@pytest.mark.parametrize("copies", [2, 5])  # 40 atoms, and 625 (several centres a block)
def test_averaged_rows_of_one_structure_do_not_depend_on_the_thread_count(average, copies):
    structure = rattled_water_box(copies)
    rows = {}
    for threads in (1, 2, 3, 5, 8, 0):
        o, _ = options(l_max=5, inner=average == "inner", outer=average == "outer", num_threads=threads)
        rows[threads] = compute(o, structure)
    for threads, row in rows.items():
        assert np.array_equal(row, rows[1]), f"{threads} threads"
    if average == "outer":  # and they are the mean they claim to be
        per_atom, _ = options(l_max=5)
        assert np.allclose(rows[1][0], compute(per_atom, structure).mean(axis=0), rtol=1e-12, atol=1e-300)


AVERAGES_UNDER = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import test_soap as t
    structure = t.rattled_water_box(4)
    for average in ("inner", "outer"):
        got = []
        for threads in (0, 1, 3, 0, 8, 0):
            o, _ = t.options(l_max=4, inner=average == "inner", outer=average == "outer", num_threads=threads)
            got.append(t.compute(o, structure))
        if not all(np.array_equal(g, got[0]) for g in got):
            sys.exit(average + " rows differ")
    print("same")
""")


@pytest.mark.parametrize("env", [{"OMP_DYNAMIC": "true"}, {"OMP_THREAD_LIMIT": "3"}, {"OMP_NUM_THREADS": "4,2"}],
                         ids=lambda e: ",".join(f"{k}={v}" for k, v in e.items()))
def test_averaged_rows_keep_their_bits_when_the_runtime_limits_threads(env):
    # The runtime may grant fewer threads than asked for, and a different
    # number in every region (OMP_DYNAMIC): the rows stay the same bits.
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", AVERAGES_UNDER, here], env={**os.environ, **env},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.split() == ["same"], done.stderr


@pytest.mark.parametrize("average", ["inner", "outer"])
@pytest.mark.parametrize("threads", [1, 2])
def test_one_atom_average_is_its_row(average, threads):
    one = (np.array([8], np.int32), np.array([[0.3, 0.2, 0.1]]), np.array([[2.9, 0.1, 0], [0, 3.1, 0.2], [0, 0, 3.3]]))
    row, _ = options(num_threads=threads)
    avg, _ = options(inner=average == "inner", outer=average == "outer", num_threads=threads)
    assert np.array_equal(compute(avg, one), compute(row, one))
    assert np.array_equal(compute(avg, one, one)[1], compute(row, one)[0])


ISOLATED = (np.array([8], np.int32), np.array([[1.0, 2.0, 3.0]]), np.eye(3) * 20.0)


@pytest.mark.parametrize("basis", ["gto", "grid"])
@pytest.mark.parametrize(
    "fields, weight",
    [
        ({}, 0.7),
        (dict(weighting_has_w0=True, weighting_w0=2.5), 2.5 * 0.7),
        (dict(weighting_has_w0=True, weighting_w0=0.0), 0.0),
        (dict(weighting_has_function=True, weighting_function=2, weighting_d=1.0, weighting_c=3.0), 3.0 * 0.7),
        (dict(weighting_has_function=True, weighting_function=2, weighting_has_w0=True, weighting_w0=1.5),
         1.5 * 0.7),
    ],
)
def test_isolated_atom_closed_form(basis, fields, weight):
    # Only the atom's own image is in range: one Gaussian at the centre, so
    # only l = 0 survives and c_n = w (pi / 2) sum_n' beta[0, n, n'] (a + alpha)^(-3/2)
    # on the GTO basis, c_n = w 2 sqrt(pi) sum_i w_i r_i^2 R_n(r_i) exp(-a r_i^2)
    # on the grid basis.
    l_max, n_max = 3, N_REF
    o, values = options(basis=basis, n_max=n_max, l_max=l_max, species_weights=(1.0, 0.7), **fields)
    a = 1.0 / (2.0 * SIGMA**2)
    if basis == "gto":
        _, alphas, betas = values["basis"]
        c = weight * (np.pi / 2) * betas[0] @ (a + alphas[0]) ** -1.5
    else:
        _, r, w, v = values["basis"]
        c = weight * 2.0 * np.sqrt(np.pi) * v @ (w * r**2 * np.exp(-a * r**2))
    coefficients = np.zeros((2, n_max, (l_max + 1) ** 2))
    coefficients[1, :, 0] = c
    for compression in range(4):
        o.compression = compression
        cs = coefficients.sum(axis=0, keepdims=True) if compression == 1 else coefficients
        expected = ref.layout(cs, l_max, compression)
        out = compute(o, ISOLATED)[0]
        assert np.allclose(out, expected, rtol=1e-12, atol=1e-14 * max(np.abs(expected).max(), 1e-300))
        assert np.all(out[ref.feature_degrees(2, n_max, l_max, compression) > 0] == 0.0)


@pytest.mark.parametrize(
    "fields",
    [
        dict(weighting_function=1, weighting_r0=2.0, weighting_c=1.5, weighting_m=2.0),
        dict(weighting_function=1, weighting_r0=1.3, weighting_m=0.5, weighting_has_w0=True, weighting_w0=0.0),
        dict(weighting_function=2, weighting_r0=1.2, weighting_c=2.0, weighting_d=0.5, weighting_m=3.0),
        dict(weighting_function=2, weighting_r0=1.0, weighting_m=2.0, weighting_has_w0=True, weighting_w0=0.8),
        dict(weighting_function=3, weighting_r0=0.9, weighting_c=0.5, weighting_d=0.2),
    ],
    ids=["polynomial", "polynomial without centre", "power law", "power law with w0", "exponential"],
)
def test_weighting_functions_match_quadrature(fields):
    l_max = 4
    o, values = options(l_max=l_max, species_weights=SPECIES_WEIGHTS, weighting_has_function=True, **fields)
    out = compute(o, TRI)
    expected = np.array([ref.layout(ref.coefficients(TRI[1], TRI[0], TRI[2], i, values, order=59), l_max, 0)
                         for i in range(3)])
    assert_close_by_degree(out, expected, ref.feature_degrees(2, 3, l_max, 0), 1e-10)


def test_polynomial_weighting_stops_at_r0():
    # r0 below every distance between different atoms: only the centres' own
    # images are left, and the neighbour list's reach beyond r_cut is irrelevant.
    near, _ = options(weighting_has_function=True, weighting_function=1, weighting_r0=0.3)
    alone = [compute(near, (s[0][i : i + 1], s[1][i : i + 1], np.eye(3) * 30.0))[0] for s in [TRI] for i in range(3)]
    assert np.allclose(compute(near, TRI), np.array(alone), rtol=1e-14, atol=0)


def test_grid_point_at_radius_zero_adds_nothing():
    o, values = options(basis="grid", l_max=4, include_origin=True)
    out = compute(o, TRI)
    assert np.all(np.isfinite(out))
    expected = np.array([ref.layout(ref.coefficients(TRI[1], TRI[0], TRI[2], i, values, order=59), 4, 0)
                         for i in range(3)])
    assert_close_by_degree(out, expected, ref.feature_degrees(2, 3, 4, 0), 1e-10)


# ================================================================= layout identities


def full_from_mode0(row, S, N, l_max):
    """P[s1, s2, l, p, q] rebuilt from a mode-0 row by its symmetry."""
    P = np.zeros((S, S, l_max + 1, N, N))
    k = 0
    for z1 in range(S):
        for z2 in range(z1, S):
            for l in range(l_max + 1):
                for p in range(N):
                    for q in range(p if z1 == z2 else 0, N):
                        P[z1, z2, l, p, q] = P[z2, z1, l, q, p] = row[k]
                        k += 1
    assert k == len(row)
    return P


@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_compression_layouts_agree(basis):
    l_max, N, S = 4, 3, 2
    rows = {}
    for compression in range(4):
        o, _ = options(basis=basis, l_max=l_max, compression=compression, species_weights=(1.3, 0.6))
        rows[compression] = compute(o, TRI, FIVE)
    mode1, mode2, mode3 = [], [], []
    for row in rows[0]:
        P = full_from_mode0(row, S, N, l_max)
        total = P.sum(axis=(0, 1))
        mode1.append(np.concatenate([total[l][np.triu_indices(N)] for l in range(l_max + 1)]))
        per_species = P.sum(axis=1)
        mode2.append(np.concatenate([per_species[s, l].ravel() for s in range(S) for l in range(l_max + 1)]))
        mode3.append(np.concatenate([P[s, s, l][np.triu_indices(N)] for s in range(S) for l in range(l_max + 1)]))
    # Mode 3 is made of the same products as mode 0's same-species blocks.
    assert np.array_equal(rows[3], np.array(mode3))
    for compression, expected in ((1, mode1), (2, mode2)):
        assert_close_by_degree(rows[compression], np.array(expected),
                               ref.feature_degrees(S, N, l_max, compression), 1e-12)


def test_compression_two_with_one_species_mirrors_mode_zero():
    l_max, N = 3, 3
    zero, _ = options(species=(8,), l_max=l_max)
    two, _ = options(species=(8,), l_max=l_max, compression=2)
    r0 = compute(zero, PAIR)
    r2 = compute(two, PAIR)
    assert r2.shape[1] == N * N * (l_max + 1)
    for a, b in zip(r0, r2):
        P = full_from_mode0(a, 1, N, l_max)[0, 0]
        assert_close_by_degree(b, np.concatenate([P[l].ravel() for l in range(l_max + 1)]),
                               ref.feature_degrees(1, N, l_max, 2), 1e-13)


@pytest.mark.parametrize("compression", [0, 1, 2, 3])
@pytest.mark.parametrize("averaging", [{}, dict(inner=True), dict(outer=True)])
@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_species_weights_scale_features_quadratically(compression, averaging, basis):
    base, _ = options(basis=basis, compression=compression, species_weights=(0.9, 1.7), **averaging)
    double, _ = options(basis=basis, compression=compression, species_weights=(1.8, 3.4), **averaging)
    triple, _ = options(basis=basis, compression=compression, species_weights=(2.7, 5.1), **averaging)
    out = compute(base, TRI, FIVE)
    # A factor of two is exact in every product and sum.
    assert np.array_equal(compute(double, TRI, FIVE), 4.0 * out)
    degrees = ref.feature_degrees(2, 3, 4, compression)
    assert_close_by_degree(compute(triple, TRI, FIVE), 9.0 * out, degrees, 1e-12)


def test_species_without_neighbours_leaves_zero_blocks():
    o, _ = options(l_max=3)
    out = compute(o, PAIR)
    per_pair = 3 * 4 // 2 * 4
    cross = 3 * 3 * 4
    hh, ho, oo = out[:, :per_pair], out[:, per_pair:per_pair + cross], out[:, per_pair + cross:]
    assert np.all(hh == 0.0) and np.all(ho == 0.0) and np.all(oo[:, 0] > 0)


# ================================================================= invariances


def rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def transformed(structure, kind):
    numbers, pos, cell = structure
    if kind == "rotation":
        q = rotation(3)
        return numbers, pos @ q.T, cell @ q.T, None
    if kind == "reflection":
        q = rotation(4) @ np.diag([1.0, 1.0, -1.0])
        return numbers, pos @ q.T, cell @ q.T, None
    if kind == "translation":
        return numbers, pos + np.array([10.3, -4.1, 2.7]), cell, None
    if kind == "wrapping":
        shifts = np.array([[1, 0, -2], [0, 0, 0], [-1, 3, 1], [2, -1, 0], [0, 1, 1]])
        return numbers, pos + shifts @ cell, cell, None
    if kind == "permutation":
        perm = np.array([3, 0, 4, 2, 1])
        return numbers[perm], pos[perm], cell, perm
    raise ValueError(kind)


@pytest.mark.parametrize("kind", ["rotation", "reflection", "translation", "wrapping", "permutation"])
@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_invariances(kind, basis):
    o, _ = options(basis=basis, l_max=6)
    inner, _ = options(basis=basis, l_max=6, inner=True)
    numbers, pos, cell, perm = transformed(FIVE, kind)
    degrees = ref.feature_degrees(2, 3, 6, 0)
    rows = compute(o, FIVE)
    moved = compute(o, (numbers, pos, cell))
    assert_close_by_degree(moved, rows if perm is None else rows[perm], degrees, 1e-10)
    assert_close_by_degree(compute(inner, (numbers, pos, cell)), compute(inner, FIVE), degrees, 1e-10)


@pytest.mark.parametrize("basis", ["gto", "grid"])
def test_supercell_repeats_rows(basis):
    numbers, pos, cell = FIVE
    grid = np.array([(i, j, k) for i in range(2) for j in range(2) for k in range(2)])
    big = (np.tile(numbers, 8), (pos[None] + (grid @ cell)[:, None]).reshape(-1, 3), 2.0 * cell)
    degrees = ref.feature_degrees(2, 3, 5, 0)
    for averaging in ({}, dict(inner=True), dict(outer=True)):
        o, _ = options(basis=basis, l_max=5, **averaging)
        small = compute(o, FIVE)
        rows = compute(o, big)
        expected = small if averaging else np.tile(small, (8, 1))
        assert_close_by_degree(rows, expected, degrees, 1e-10)


# ================================================================= reproducibility


CONFIGS = [
    dict(basis="gto", compression=0),
    dict(basis="gto", compression=1),  # uses the GTO cache
    dict(basis="gto", compression=0, l_max=8),
    dict(basis="grid", compression=2),
]


@pytest.mark.parametrize("config", CONFIGS, ids=lambda c: f"{c['basis']}-{c['compression']}-{c.get('l_max', 4)}")
def test_per_atom_rows_are_bit_identical_across_threads_and_roads(config):
    results = []
    for threads in (1, 2, 8):
        o, _ = options(num_threads=threads, **config)
        alone = compute(o, FIVE)
        together = compute(o, TRI, FIVE, PAIR)
        results += [alone, together[3:8]]
    for r in results[1:]:
        assert np.array_equal(r, results[0])


@pytest.mark.parametrize("config", [dict(basis="gto", compression=1), dict(basis="gto", inner=True),
                                    dict(basis="grid", compression=0)])
def test_warm_cache_gives_the_same_bits_as_cold(config):
    structures = [TRI, FIVE, PAIR, FIVE, TRI, PAIR, FIVE, TRI]
    other, _ = options(sigma=0.55, num_threads=8, **config)
    o, _ = options(num_threads=8, **config)
    compute(other, *structures)  # another key on every worker: caches emptied
    cold = compute(o, *structures)
    warm = compute(o, *structures)
    assert np.array_equal(cold, warm)
    # The one-structure road starts from fresh call-local caches.
    alone = compute(o, FIVE)
    if config.get("inner"):
        assert np.array_equal(alone[0], warm[1]) or np.allclose(alone[0], warm[1], rtol=1e-14, atol=0)
    else:
        bounds = np.cumsum([0] + [len(s[0]) for s in structures])
        assert np.array_equal(alone, warm[bounds[1]:bounds[2]])


@pytest.mark.parametrize("sigma, l_max", [(1.2, 6), (0.35, 12)])
def test_grid_bessel_values_hold_for_small_and_large_arguments(sigma, l_max):
    # A wide Gaussian keeps 2 a rho r small against l at every grid point
    # (the upward recurrence alone loses digits there); a narrow one makes it
    # large.
    o, values = options(basis="grid", l_max=l_max, sigma=sigma)
    out = compute(o, TRI)
    expected = np.array([ref.layout(ref.coefficients(TRI[1], TRI[0], TRI[2], i, values, order=101 if sigma < 0.5 else 59),
                                    l_max, 0) for i in range(3)])
    assert_close_by_degree(out, expected, ref.feature_degrees(2, 3, l_max, 0), 1e-10)


@pytest.mark.parametrize("l_max", [6, 20])
def test_grid_values_continuous_at_a_nearly_coincident_neighbour(l_max):
    # A neighbour 3e-14 away is past the centre-image limit (1e-14), so its
    # table comes from the Bessel evaluation at z = 2 a rho r ~ 1e-17 near the
    # first grid points, where z^l / (2l + 1)!! underflows at high l. The
    # result must match the exactly coincident pair (rho = 0, the closed limit).
    o, _ = options(basis="grid", species=(8,), l_max=l_max)
    p = np.array([0.4, 0.3, 0.2])
    cell = np.eye(3) * 20.0
    same = compute(o, (np.array([8, 8], np.int32), np.array([p, p]), cell))
    near = compute(o, (np.array([8, 8], np.int32), np.array([p, p + [3e-14, 0.0, 0.0]]), cell))
    degrees = ref.feature_degrees(1, 3, l_max, 0)
    assert np.all(same[:, degrees == 0] > 0)
    # Degrees above 0 are of order rho^2 there: zero against the l = 0 scale.
    scale = np.max(np.abs(same[:, degrees == 0]))
    assert np.max(np.abs(near - same)) <= 1e-12 * scale
