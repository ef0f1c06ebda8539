"""Options records and calculators pickle and copy with every value exact, the options take their fields as
keywords, calculators give their options back, malformed states are refused, and process pools and a Dask cluster
that carry a pickled calculator to their workers give the rows of one call."""

import copy
import math
import multiprocessing as mp
import os
import pathlib
import pickle
import struct

import numpy as np
import pytest

import _descriptor_cpp as zv
import pool_tasks
import soap_reference as ref
from helpers import make_batch, random_structure
from nep_reference import make_nep_file
from test_mtp2 import invariant_potential, potential_text
from test_mtp4 import B0, B1, DOT00, DOT01, M2M2, document

SANITIZED = os.environ.get("ZV_SANITIZED") is not None
OPTIONS = [zv.SoapOptions, zv.PolySoapOptions, zv.AcsfOptions, zv.VestraMlffOptions, zv.MtpOptions, zv.NepOptions]
PROTOCOLS = list(range(2, pickle.HIGHEST_PROTOCOL + 1))
# A quiet NaN with its sign set and a payload, which any conversion through text or arithmetic would lose.
ODD_NAN = struct.unpack("<d", struct.pack("<Q", 0xFFF8_0000_DEAD_BEEF))[0]
ODD_FLOATS = [ODD_NAN, -0.0, -math.inf, math.inf, 5e-324, -1.7976931348623157e308]
ODD_PATH = "pötentials/路径/Ωmodel.txt"


def fields(cls):
    return [k for k, v in vars(cls).items() if isinstance(v, property)]


def bits(value):
    """A value in a form that compares floats by their bits."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, list):
        return [bits(v) for v in value]
    return (type(value).__name__, value)


def read_back(obj, name):
    """The field's value, or for text that is not UTF-8 the bytes that failed to decode."""
    try:
        return bits(getattr(obj, name))
    except UnicodeDecodeError as error:
        return ("undecodable", bytes(error.object))


def all_fields(obj):
    return {name: read_back(obj, name) for name in fields(type(obj))}


def accepts(obj, name, value):
    try:
        setattr(obj, name, value)
        return True
    except TypeError:
        return False


def odd_options(cls, k=0, raw_text=False):
    """Options whose every field holds an unusual value of its type: NaN bits, signed zeros, infinities, negative
    counts, the ends of the integer ranges, non-ASCII (or, with raw_text, non-UTF-8) text."""
    o = cls()
    for i, name in enumerate(fields(cls)):
        default = getattr(o, name)
        j = i + k
        if isinstance(default, bool):
            value = not default
        elif isinstance(default, int):
            wide = accepts(cls(), name, 2**40)
            value = [-(2**63), -(2**40), -7][j % 3] if wide else [-(2**31), -7, 2**31 - 1][j % 3]
        elif isinstance(default, float):
            value = ODD_FLOATS[j % len(ODD_FLOATS)]
        elif isinstance(default, str):
            value = b"\xff\x00\xc3(" + ODD_PATH.encode() if raw_text else ODD_PATH
        else:
            value = [ODD_FLOATS[(j + t) % 6] for t in range(5)] if accepts(cls(), name, [0.5]) else \
                [-(2**31), -3, 0, 2**31 - 1]
        setattr(o, name, value)
    return o


# -- options: pickle and copy ----------------------------------------------------------------------------------------

ROUND_TRIPS = {f"pickle{p}": (lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p))) for p in PROTOCOLS}
ROUND_TRIPS["copy"] = copy.copy
ROUND_TRIPS["deepcopy"] = copy.deepcopy


@pytest.mark.parametrize("trip", ROUND_TRIPS)
@pytest.mark.parametrize("cls", OPTIONS, ids=lambda c: c.__name__)
def test_options_come_back_with_every_field_exact(cls, trip):
    for k, raw_text in [(0, False), (1, True), (2, False)]:
        o = odd_options(cls, k, raw_text)
        back = ROUND_TRIPS[trip](o)
        assert type(back) is cls and back is not o
        assert all_fields(back) == all_fields(o)
    assert all_fields(ROUND_TRIPS[trip](cls())) == all_fields(cls())


@pytest.mark.parametrize("cls", OPTIONS, ids=lambda c: c.__name__)
def test_options_copy_is_independent(cls):
    o = odd_options(cls)
    for make in (copy.copy, copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))):
        twin = make(o)
        before = all_fields(o)
        for name in fields(cls):
            setattr(twin, name, getattr(cls(), name))
        assert all_fields(o) == before
        assert all_fields(twin) == all_fields(cls())


class MySoapOptions(zv.SoapOptions):
    pass


class MyMtpCalculator(zv.MtpCalculator):
    pass


def test_options_subclass_keeps_its_class():
    Mine = MySoapOptions
    o = Mine()
    o.r_cut = 2.5
    for back in (copy.copy(o), pickle.loads(pickle.dumps(o))):
        assert type(back) is Mine and back.r_cut == 2.5


# -- options: keywords -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", OPTIONS, ids=lambda c: c.__name__)
def test_keywords_set_every_field_as_assignment_does(cls):
    for k in range(3):
        o = odd_options(cls, k)
        made = cls(**{name: getattr(o, name) for name in fields(cls)})
        assert all_fields(made) == all_fields(o)
    assert all_fields(cls(**{})) == all_fields(cls())


CONVERSIONS = [
    (zv.SoapOptions, "n_max", np.int64(3)), (zv.SoapOptions, "n_max", 2.0), (zv.SoapOptions, "n_max", 2**31),
    (zv.SoapOptions, "n_max", True), (zv.SoapOptions, "n_max", "3"), (zv.SoapOptions, "n_max", None),
    (zv.SoapOptions, "r_cut", 5), (zv.SoapOptions, "r_cut", np.float32(0.1)), (zv.SoapOptions, "r_cut", "5"),
    (zv.SoapOptions, "inner_average", None), (zv.SoapOptions, "inner_average", 2),
    (zv.SoapOptions, "inner_average", "yes"), (zv.SoapOptions, "species", (1, 8)),
    (zv.SoapOptions, "species", np.array([1, 8])), (zv.SoapOptions, "species", "18"),
    (zv.SoapOptions, "species", [1, 2.5]), (zv.SoapOptions, "species", {8}), (zv.SoapOptions, "alphas", range(3)),
    (zv.SoapOptions, "alphas", {"a": 1.0}), (zv.AcsfOptions, "n_g2", 2**40), (zv.AcsfOptions, "n_g2", 2**63),
    (zv.MtpOptions, "potential_path", b"\xff\xfe"), (zv.MtpOptions, "potential_path", bytearray(b"p")),
    (zv.MtpOptions, "potential_path", 5), (zv.PolySoapOptions, "compression", None),
    (zv.NepOptions, "num_threads", -(2**31) - 1), (zv.VestraMlffOptions, "super_vector", np.bool_(True)),
]


@pytest.mark.parametrize("cls, name, value", CONVERSIONS, ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_keyword_converts_or_refuses_as_assignment(cls, name, value):
    assigned = cls()
    if accepts(assigned, name, value):
        assert read_back(cls(**{name: value}), name) == read_back(assigned, name)
    else:
        with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) argument {name} cannot take a value of type "):
            cls(**{name: value})


@pytest.mark.parametrize("cls", OPTIONS, ids=lambda c: c.__name__)
def test_unknown_keyword_and_positional_arguments_are_refused(cls):
    first = fields(cls)[0]
    with pytest.raises(TypeError, match=rf"^{cls.__name__}\(\) got an unexpected keyword argument 'colour'$"):
        cls(**{first: getattr(cls(), first)}, colour=1)
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(cls())


# -- calculators -----------------------------------------------------------------------------------------------------

SPECIES = [1, 8]


def structures(seed=3, count=4):
    rng = np.random.default_rng(seed)
    return [random_structure(rng, n, SPECIES, [3.6, 3.9, 4.2]) for n in [5, 3, 7, 4, 6, 2, 5, 3][:count]]


def soap_options(**fields):
    alphas, betas = ref.gto_basis(3, 3, 3.0)
    return zv.SoapOptions(species=SPECIES, species_weights=[1.0, 0.8], r_cut=3.0, sigma=0.5, n_max=3, l_max=3,
                          alphas=alphas.ravel(), betas=betas.ravel(), **fields)


def write(path, data):
    with open(path, "wb") as fh:
        fh.write(data.encode() if isinstance(data, str) else data)
    return str(path)


def mtp2_file(tmp_path):
    return write(tmp_path / "potential.mtp", potential_text(invariant_potential(np.random.default_rng(4), 2)))


def mtp4_file(tmp_path):
    import json

    return write(tmp_path / "potential.json", json.dumps(document([B0, B1, DOT00, DOT01, M2M2], S=2)))


def nep_file(tmp_path):
    return write(tmp_path / "nep.txt", make_nep_file(symbols=("H", "O"), l_max=3, n_max=(2, 2)).text)


# name: (calculator from a folder to write files in, compute keywords)
CALCULATORS = {
    "soap_atoms": (lambda d: zv.SoapCalculator(soap_options(inner_average=False)), {"inner_average": False}),
    "soap_average": (lambda d: zv.SoapCalculator(soap_options(compression=2)), {}),
    "polysoap": (lambda d: zv.PolySoapCalculator(zv.PolySoapOptions(
        species=SPECIES, alpha_max=[3, 3], l_max=3, rcut_hard=3.0, rcut_soft=2.5, atom_sigma_r=[0.5, 0.4],
        atom_sigma_r_scaling=[0.05, 0.0], atom_sigma_t=[0.6, 0.5], atom_sigma_t_scaling=[0.1, 0.0],
        amplitude_scaling=[1.0, 1.0], central_weight=[1.0, 0.5], compression="2_2")), {}),
    "acsf": (lambda d: zv.AcsfCalculator(zv.AcsfOptions(
        species=SPECIES, r_cut=3.5, g2_params=[0.5, 0.0, 1.0, 1.5], n_g2=2, g3_params=[1.2], n_g3=1,
        g4_params=[0.1, 1.0, 1.0, 0.1, 2.0, -1.0], n_g4=2, g5_params=[0.2, 1.0, -1.0], n_g5=1)), {}),
    "vestra": (lambda d: zv.VestraMlffCalculator(zv.VestraMlffOptions(species=SPECIES, r_cut=3.5, n_radial=4,
                                                                       l_max=3, super_vector=True)), {}),
    "mtp_native": (lambda d: zv.MtpCalculator(zv.MtpOptions(species=SPECIES, max_dist=3.5, max_rank=3)), {}),
    "mtp2": (lambda d: zv.MtpCalculator(zv.MtpOptions(species=SPECIES, potential_path=mtp2_file(d))), {}),
    "mtp4": (lambda d: zv.MtpCalculator(zv.MtpOptions(species=SPECIES, potential_path=mtp4_file(d))), {}),
    "nep": (lambda d: zv.NepCalculator(zv.NepOptions(model_path=nep_file(d), num_threads=2)), {}),
}
FILE_BUILT = ["mtp2", "mtp4", "nep"]


def properties(calc):
    out = {}
    for name in fields(type(calc)):
        value = getattr(calc, name)
        out[name] = all_fields(value) if name == "options" else bits(value)
    return out


def rows(calc, kwargs, batch):
    result = calc.compute(*batch, **kwargs)
    return result.shape, result.tobytes()


@pytest.fixture(scope="module")
def batch():
    return make_batch(structures())


@pytest.mark.parametrize("name", CALCULATORS)
def test_calculator_comes_back_with_the_same_rows_and_properties(name, batch, tmp_path):
    make, kwargs = CALCULATORS[name]
    calc = make(tmp_path)
    expected = rows(calc, kwargs, batch)
    assert properties(calc)["feature_count"][1] > 0
    for trip, fn in ROUND_TRIPS.items():
        back = fn(calc)
        assert type(back) is type(calc) and back is not calc, trip
        assert not back.closed()
        assert properties(back) == properties(calc), trip
        assert rows(back, kwargs, batch) == expected, trip


@pytest.mark.parametrize("name", CALCULATORS)
def test_closed_calculator_comes_back_closed(name, batch, tmp_path):
    make, kwargs = CALCULATORS[name]
    calc = make(tmp_path)
    calc.close()
    for trip, fn in ROUND_TRIPS.items():
        back = fn(calc)
        assert back.closed(), trip
        with pytest.raises(RuntimeError, match="calculator is closed$"):
            back.compute(*batch, **kwargs)
    assert not pickle.loads(pickle.dumps(make(tmp_path))).closed()


@pytest.mark.parametrize("name", FILE_BUILT)
def test_file_built_calculator_needs_no_file(name, batch, tmp_path):
    make, kwargs = CALCULATORS[name]
    calc = make(tmp_path)
    data = pickle.dumps(calc)
    copied = copy.copy(calc)
    expected = rows(calc, kwargs, batch)
    for path in tmp_path.iterdir():
        path.unlink()
    for back in (pickle.loads(data), copy.deepcopy(calc), copy.copy(pickle.loads(data)), copied):
        assert rows(back, kwargs, batch) == expected
        assert properties(back) == properties(calc)
    # the file is not read again either: another file at the same path changes nothing
    options = calc.options
    write(options.model_path if name == "nep" else options.potential_path, "not a model")
    assert rows(pickle.loads(data), kwargs, batch) == expected


@pytest.mark.parametrize("kind", ["mtp2", "nep"])
def test_file_built_calculator_gives_its_path_as_given(kind, tmp_path, monkeypatch):
    folder = tmp_path / "路径 ä"
    folder.mkdir()
    write(folder / "Ωmodel", open(mtp2_file(tmp_path) if kind == "mtp2" else nep_file(tmp_path), "rb").read())
    monkeypatch.chdir(tmp_path)
    given = os.path.join("路径 ä", "Ωmodel")
    if kind == "mtp2":
        calc = zv.MtpCalculator(zv.MtpOptions(species=SPECIES, potential_path=given))
        path_of = lambda c: c.options.potential_path  # noqa: E731
    else:
        calc = zv.NepCalculator(zv.NepOptions(model_path=given, num_threads=3))
        path_of = lambda c: c.options.model_path  # noqa: E731
        assert calc.options.num_threads == 3
    monkeypatch.chdir(folder)  # the relative path names nothing from here
    assert path_of(calc) == given
    assert path_of(pickle.loads(pickle.dumps(calc))) == given


@pytest.mark.parametrize("name", FILE_BUILT)
def test_model_travels_as_a_pickle_buffer(name, batch, tmp_path):
    # From protocol 5 the model's bytes are written from the calculator's own copy, or handed over out of band
    # without any copy; the state takes them back from any buffer.
    make, kwargs = CALCULATORS[name]
    calc = make(tmp_path)
    expected = rows(calc, kwargs, batch)
    model = calc.__getstate__()[3]
    buffers = []
    data = pickle.dumps(calc, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and bytes(buffers[0].raw()) == model and model not in data
    for given in (buffers, [bytearray(model)], [memoryview(model)]):
        assert rows(pickle.loads(data, buffers=given), kwargs, batch) == expected
    in_band = pickle.dumps(calc, protocol=5)
    assert in_band == pickle.dumps(pickle.loads(in_band), protocol=5)
    assert rows(pickle.loads(in_band), kwargs, batch) == expected
    for state_model in (bytearray(model), memoryview(model)):
        assert rows(restore(type(calc), calc.__getstate__()[:3] + (state_model,)), kwargs, batch) == expected
    assert "_ModelBytes" not in pickle.dumps(calc, protocol=5).decode("latin-1")


def test_options_read_back_is_a_copy(tmp_path):
    opts = soap_options()
    calc = zv.SoapCalculator(opts)
    got = calc.options
    assert type(got) is zv.SoapOptions and all_fields(got) == all_fields(opts)
    got.species = [3]
    got.r_cut = 1.0
    assert calc.options.species == SPECIES and calc.options.r_cut == 3.0 and calc.species == SPECIES
    assert calc.options is not calc.options
    with pytest.raises(AttributeError):
        calc.options = opts
    # options built with the defaults they did not set come back with them
    mtp = zv.MtpCalculator(zv.MtpOptions(species=[1]))
    assert all_fields(mtp.options) == all_fields(zv.MtpOptions(species=[1]))


def test_calculator_subclass_copies_keep_their_class(batch, tmp_path):
    Mine = MyMtpCalculator
    calc = Mine(zv.MtpOptions(species=SPECIES, potential_path=mtp4_file(tmp_path)))
    for back in (copy.copy(calc), copy.deepcopy(calc), pickle.loads(pickle.dumps(calc))):
        assert type(back) is Mine
        assert rows(back, {}, batch) == rows(calc, {}, batch)


def test_a_copy_shares_nothing_that_changes(batch, tmp_path):
    # Closing the original after copying leaves the copy open, and the other way round.
    for name in ("soap_atoms", "vestra", "mtp4", "nep"):
        make, kwargs = CALCULATORS[name]
        calc = make(tmp_path)
        twin = copy.copy(calc)
        calc.close()
        assert not twin.closed()
        rows(twin, kwargs, batch)
        twin.close()
        assert calc.closed()


# -- malformed states ------------------------------------------------------------------------------------------------


def restore(cls, state):
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


def soap_state():
    return zv.SoapOptions().__getstate__()


def replaced(state, index, value):
    items = list(state)
    items[index] = value
    return tuple(items)


S = "SoapOptions"
OPTIONS_REFUSALS = [
    (list(soap_state()), TypeError, f"{S} state must be a tuple, not list"),
    (None, TypeError, f"{S} state must be a tuple, not NoneType"),
    ((), ValueError, f"{S} state must not be empty"),
    (replaced(soap_state(), 0, "1"), TypeError, f"{S} state format must be an int"),
    (replaced(soap_state(), 0, True), TypeError, f"{S} state format must be an int"),
    (replaced(soap_state(), 0, 1.0), TypeError, f"{S} state format must be an int"),
    (replaced(soap_state(), 0, 2), ValueError, f"unsupported {S} state format: 2"),
    (replaced(soap_state(), 0, 0), ValueError, f"unsupported {S} state format: 0"),
    (replaced(soap_state(), 0, 2**70), ValueError, f"unsupported {S} state format: {2**70}"),
    ((2,), ValueError, f"unsupported {S} state format: 2"),
    (soap_state()[:-1], ValueError, f"{S} state must hold 26 items, not 25"),
    (soap_state() + (0,), ValueError, f"{S} state must hold 26 items, not 27"),
    ((1,), ValueError, f"{S} state must hold 26 items, not 1"),
    (replaced(soap_state(), 3, "8"), TypeError, f"invalid {S} state field: n_max"),
    (replaced(soap_state(), 3, 2**31), TypeError, f"invalid {S} state field: n_max"),
    (replaced(soap_state(), 1, [1, "8"]), TypeError, f"invalid {S} state field: species"),
    (replaced(soap_state(), 2, None), TypeError, f"invalid {S} state field: r_cut"),
    (replaced(soap_state(), 25, -(2**31) - 1), TypeError, f"invalid {S} state field: num_threads"),
]


@pytest.mark.parametrize("state, error, message", OPTIONS_REFUSALS)
def test_malformed_options_state_is_refused(state, error, message):
    with pytest.raises(error) as info:
        restore(zv.SoapOptions, state)
    assert str(info.value) == message


@pytest.mark.parametrize("cls", OPTIONS, ids=lambda c: c.__name__)
def test_every_options_class_refuses_another_class_state(cls):
    for other in OPTIONS:
        if len(fields(other)) != len(fields(cls)):
            with pytest.raises(ValueError, match=rf"^{cls.__name__} state must hold \d+ items, not \d+$"):
                restore(cls, other().__getstate__())
    state = cls().__getstate__()
    assert state[0] == 1 and len(state) == 1 + len(fields(cls))
    with pytest.raises(ValueError, match=rf"^unsupported {cls.__name__} state format: 3$"):
        restore(cls, (3,) + state[1:])


def test_count_out_of_range_is_refused():
    state = zv.AcsfOptions().__getstate__()
    n_g2 = fields(zv.AcsfOptions).index("n_g2") + 1
    restore(zv.AcsfOptions, replaced(state, n_g2, 2**63 - 1))
    with pytest.raises(TypeError, match=r"^invalid AcsfOptions state field: n_g2$"):
        restore(zv.AcsfOptions, replaced(state, n_g2, 2**63))


def calculator_refusals(tmp_path):
    """(calculator class, state, error type, message) for states that are refused."""
    soap = zv.SoapCalculator(soap_options()).__getstate__()
    mtp2 = CALCULATORS["mtp2"][0](tmp_path).__getstate__()
    mtp4 = CALCULATORS["mtp4"][0](tmp_path).__getstate__()
    nep = CALCULATORS["nep"][0](tmp_path).__getstate__()
    native = zv.MtpCalculator(zv.MtpOptions(species=[1])).__getstate__()
    vestra = zv.VestraMlffCalculator(zv.VestraMlffOptions(species=[1])).__getstate__()
    mapping = b"alpha_moment_mapping = {0, "
    cases = [
        (zv.SoapCalculator, replaced(soap, 2, 1), TypeError, "invalid SoapCalculator state field: closed"),
        (zv.SoapCalculator, replaced(soap, 2, None), TypeError, "invalid SoapCalculator state field: closed"),
        (zv.SoapCalculator, soap + (None,), ValueError, "SoapCalculator state must hold 3 items, not 4"),
        (zv.SoapCalculator, replaced(soap, 0, 9), ValueError, "unsupported SoapCalculator state format: 9"),
        (zv.SoapCalculator, replaced(soap, 1, zv.AcsfOptions().__getstate__()), ValueError,
         "SoapOptions state must hold 26 items, not 12"),
        (zv.SoapCalculator, replaced(soap, 1, soap_options()), TypeError,
         "SoapOptions state must be a tuple, not SoapOptions"),
        (zv.AcsfCalculator, soap, ValueError, "AcsfOptions state must hold 12 items, not 26"),
        (zv.VestraMlffCalculator, replaced(vestra, 1, zv.VestraMlffOptions().__getstate__()), ValueError,
         "invalid VestraMlffCalculator state: Vestra-MLFF species must not be empty"),
        (zv.MtpCalculator, mtp2[:3], ValueError, "MtpCalculator state must hold 4 items, not 3"),
        (zv.MtpCalculator, replaced(mtp2, 3, None), ValueError,
         "MtpCalculator state has a potential_path but no model"),
        (zv.MtpCalculator, replaced(native, 3, b"MTP\n"), ValueError,
         "MtpCalculator state has a model but no potential_path"),
        (zv.MtpCalculator, replaced(mtp2, 3, mtp2[3].decode()), TypeError, "invalid MtpCalculator state field: model"),
        (zv.MtpCalculator, replaced(mtp2, 3, 12), TypeError, "invalid MtpCalculator state field: model"),
        (zv.MtpCalculator, replaced(mtp2, 3, memoryview(mtp2[3])[::2]), TypeError,
         "invalid MtpCalculator state field: model"),
        (zv.MtpCalculator, replaced(mtp2, 3, b"garbage"), ValueError,
         f"invalid MtpCalculator state: invalid MTP-2 potential '{mtp2_file(tmp_path)}': file is not in MTP format"),
        (zv.MtpCalculator, replaced(mtp2, 3, mtp2[3].replace(mapping, b"alpha_moment_mapping = {999, ")), ValueError,
         f"invalid MtpCalculator state: invalid MTP-2 potential '{mtp2_file(tmp_path)}': alpha_moment_mapping"
         " contains an out-of-range value"),
        (zv.MtpCalculator, replaced(mtp4, 3, b"{}"), ValueError, None),
        (zv.NepCalculator, replaced(nep, 3, b"nep4 1 Si\n"), ValueError, None),
        (zv.NepCalculator, replaced(nep, 3, None), TypeError, "invalid NepCalculator state field: model"),
        (zv.NepCalculator, replaced(nep, 1, replaced(nep[1], 2, -1)), ValueError,
         "invalid NepCalculator state: NEP num_threads must be non-negative"),
        (zv.NepCalculator, replaced(nep, 1, ()), ValueError, "NepOptions state must not be empty"),
    ]
    # every cut of a model is refused, never accepted as another model or crashed on
    # (the NEP text loses at least its last value, the MTP-2 text at least the end of its mapping)
    nep_text, mtp2_text = nep[3].rstrip(), mtp2[3]
    ends = [(mtp4, len(mtp4[3])), (nep, max(nep_text.rfind(b" "), nep_text.rfind(b"\n")) + 1),
            (mtp2, mtp2_text.index(b"}", mtp2_text.index(b"alpha_moment_mapping")))]
    for state, end in ends:
        cls = zv.NepCalculator if state is nep else zv.MtpCalculator
        for cut in np.linspace(0, end - 1, 12).astype(int):
            cases.append((cls, replaced(state, 3, state[3][:cut]), ValueError, None))
    return cases


def test_malformed_calculator_states_are_refused(tmp_path):
    for cls, state, error, message in calculator_refusals(tmp_path):
        with pytest.raises(error) as info:
            restore(cls, state)
        assert type(info.value) is error, (state, info.value)
        if message is not None:
            assert str(info.value) == message
        elif error is ValueError:
            assert str(info.value).startswith(f"invalid {cls.__name__} state: "), str(info.value)


def test_refused_unpickling_leaves_no_object(tmp_path):
    calc = CALCULATORS["mtp4"][0](tmp_path)
    data = pickle.dumps(calc, protocol=5)
    model = calc.__getstate__()[3]
    broken = data.replace(model, model[: len(model) // 2] + b" " * (len(model) - len(model) // 2))
    with pytest.raises(ValueError, match="^invalid MtpCalculator state: "):
        pickle.loads(broken)


# -- ComputeControl and CancelledError -------------------------------------------------------------------------------


@pytest.mark.parametrize("how", [f"pickle{p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)] + ["copy", "deepcopy"])
def test_compute_control_is_not_pickled_or_copied(how):
    control = zv.ComputeControl()
    make = {"copy": copy.copy, "deepcopy": copy.deepcopy}.get(how) or (lambda c: pickle.dumps(c, int(how[6:])))
    with pytest.raises(TypeError) as info:
        make(control)
    assert str(info.value) == ("cannot pickle or copy ComputeControl: it belongs to the compute calls of one"
                               " process")


def test_cancelled_error_crosses_a_pickle():
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(zv.CancelledError("descriptor computation cancelled"), protocol))
        assert type(back) is zv.CancelledError and str(back) == "descriptor computation cancelled"


# -- process pools and a cluster -------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def shipped(tmp_path_factory):
    """Calculators whose model files are gone once they are built, the chunks of a batch and the rows of one call
    for each."""
    folder = tmp_path_factory.mktemp("shipped")
    calcs = [CALCULATORS[name][0](folder) for name in ("soap_average", "mtp4", "nep")]
    for path in folder.iterdir():
        path.unlink()
    every = structures(seed=8, count=8)
    chunks = [make_batch(every[k:k + 3]) for k in range(0, 8, 3)]
    expected = [calc.compute(*make_batch(every)) for calc in calcs]
    tasks = [(calc, chunk) for calc in calcs for chunk in chunks]
    return tasks, expected


def assert_rows_of_one_call(results, expected):
    per_calc = len(results) // len(expected)
    for k, whole in enumerate(expected):
        got = np.concatenate(results[k * per_calc:(k + 1) * per_calc])
        assert got.shape == whole.shape and got.tobytes() == whole.tobytes()


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_process_pool_gives_the_rows_of_one_call(method, shipped):
    tasks, expected = shipped
    with mp.get_context(method).Pool(2) as pool:
        results = pool.starmap(pool_tasks.rows, tasks)
    assert_rows_of_one_call(results, expected)


@pytest.mark.skipif(SANITIZED, reason="loky's worker processes under the sanitizer runtime take too long")
def test_joblib_default_backend_gives_the_rows_of_one_call(shipped):
    joblib = pytest.importorskip("joblib")
    tasks, expected = shipped
    results = joblib.Parallel(n_jobs=2)(joblib.delayed(pool_tasks.rows)(calc, chunk) for calc, chunk in tasks)
    assert_rows_of_one_call(results, expected)


@pytest.mark.skipif(SANITIZED, reason="a Dask cluster under the sanitizer runtime takes too long to start")
def test_dask_local_cluster_gives_the_rows_of_one_call(shipped):
    distributed = pytest.importorskip("distributed")
    from dask.base import tokenize

    tasks, expected = shipped
    # Dask names a task by a hash of its arguments: a calculator hashes the same whenever it holds the same state.
    for calc, _ in tasks[:: len(tasks) // 3]:
        assert tokenize(calc) == tokenize(pickle.loads(pickle.dumps(calc))) == tokenize(copy.copy(calc))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=None,
                                  scheduler_kwargs={"dashboard_address": ":0"}, silence_logs=50) as cluster, \
            distributed.Client(cluster) as client:
        futures = [client.submit(pool_tasks.rows, calc, chunk) for calc, chunk in tasks]
        results = client.gather(futures)
    assert_rows_of_one_call(results, expected)


def test_child_process_recipe_of_the_guide_runs_under_spawn(tmp_path):
    # The whole block of docs/control.md as a script: everything under the main guard, a pickled calculator.
    import re
    import subprocess
    import sys

    text = (pathlib.Path(__file__).resolve().parent.parent / "docs" / "control.md").read_text()
    block = next(b for b in re.findall(r"```python\n(.*?)```", text, re.S) if "def rows_of(" in b)
    assert 'get_context("spawn")' in block and 'if __name__ == "__main__":' in block
    script = tmp_path / "recipe.py"
    script.write_text(block)
    env = dict(os.environ, OMP_NUM_THREADS="2")
    module_dir = os.path.dirname(os.path.abspath(zv.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert "rows per batch: [(8, 6), (16, 6), (24, 6), (32, 6)]" in done.stdout
    assert "same as here: True" in done.stdout


# -- protocols 0 and 1 -----------------------------------------------------------------------------------------------

OLD_PROTOCOLS_CHILD = r'''
import copy, pickle, sys, tempfile
import test_pickling as t

with tempfile.TemporaryDirectory() as folder:
    import pathlib
    d = pathlib.Path(folder)
    batch = t.make_batch(t.structures())
    for protocol in (0, 1):
        for cls in t.OPTIONS:
            # Protocol 0 writes floats as text, which keeps no NaN payload: the odd values from protocol 1 on.
            cases = [cls()] + ([t.odd_options(cls, 0, False), t.odd_options(cls, 1, True)] if protocol else [])
            for o in cases:
                back = pickle.loads(pickle.dumps(o, protocol=protocol))
                assert type(back) is cls and t.all_fields(back) == t.all_fields(o), (cls, protocol)
        for name, (make, kwargs) in t.CALCULATORS.items():
            calc = make(d)
            expected = t.rows(calc, kwargs, batch)
            calc.close()
            back = pickle.loads(pickle.dumps(calc, protocol=protocol))
            assert type(back) is type(calc) and back.closed(), (name, protocol)
            assert t.properties(back) == t.properties(calc), (name, protocol)
            assert t.rows(make(d), kwargs, batch) == expected
            open_again = pickle.loads(pickle.dumps(make(d), protocol=protocol))
            assert t.rows(open_again, kwargs, batch) == expected, (name, protocol)
    nep = t.CALCULATORS["nep"][0](d)
    buffer = nep.__reduce_ex__(5)[2][3].raw().obj
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        try:
            pickle.dumps(buffer, protocol=protocol)
        except TypeError as error:
            assert str(error) == "cannot pickle '_descriptor_cpp._ModelBytes' object", error
        else:
            raise AssertionError("a model buffer was pickled")
print("ok")
'''


def test_protocols_0_and_1_give_the_same_objects_back(tmp_path):
    # Below protocol 2, copyreg's old road builds the copy from the binding library's own base type, which can
    # only end the process: every class takes protocol 2's road at every protocol. A child process, so that a
    # regression fails this test instead of the run.
    import subprocess
    import sys

    env = dict(os.environ, OMP_NUM_THREADS="2")
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    module_dir = os.path.dirname(os.path.abspath(zv.__file__))
    env["PYTHONPATH"] = os.pathsep.join([module_dir, tests_dir] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH")
                                                                    else []))
    done = subprocess.run([sys.executable, "-c", OLD_PROTOCOLS_CHILD], capture_output=True, text=True, env=env,
                          cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("ok")
