"""NEP model files: what loads, what every malformed file raises, and the
options record and calculator surface around the reader."""

import os

import numpy as np
import pytest

import _descriptor_cpp as zv
from nep_reference import make_nep_file, network_count, seed_corpus

# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------

BASE = {
    "header": "nep4 1 Si",
    "cutoff": "cutoff 5 4 30 20",
    "n_max": "n_max 1 1",
    "basis": "basis_size 2 2",
    "l_max": "l_max 2 0 0",
    "ann": "ANN 1 0",
}
# nep4, one type, D = 6: 9 network values, 6 radial, 6 angular, 6 scale.
BASE_VALUES = 27


def model_text(values=BASE_VALUES, zbl=None, params=None, **lines):
    parts = dict(BASE, **lines)
    out = [parts["header"]]
    if zbl is not None:
        out.append(zbl)
    out += [parts[k] for k in ("cutoff", "n_max", "basis", "l_max", "ann") if parts[k] is not None]
    if params is None:
        params = " ".join(["0.5"] * values)
    out.append(params)
    return "\n".join(out) + "\n"


def options_for(path, num_threads=0):
    opts = zv.NepOptions()
    opts.model_path = str(path)
    opts.num_threads = num_threads
    return opts


def load_text(tmp_path, text, name="model.txt"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return zv.NepCalculator(options_for(path))


def load_model(tmp_path, **kwargs):
    model = make_nep_file(**kwargs)
    return model, load_text(tmp_path, model.text)


# ---------------------------------------------------------------------------
# Files that load
# ---------------------------------------------------------------------------


def test_minimal_model_loads(tmp_path):
    calc = load_text(tmp_path, model_text(BASE_VALUES))
    assert calc.feature_count == 6
    assert calc.species == [14]
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (1, 1, 2)
    assert (calc.radial_cutoff, calc.angular_cutoff) == (5.0, 4.0)
    assert isinstance(calc.radial_cutoff, float)
    assert calc.model_path == str(tmp_path / "model.txt")


@pytest.mark.parametrize(
    "version, symbols, ann",
    [
        (3, ("Si",), (3, 0)),
        (3, ("C", "H", "O"), (2, 0)),
        (4, ("Si",), (5, 0)),
        (4, ("Si", "O"), (4, 0)),
        (4, ("Si", "O"), (4, 3)),
        (4, ("C", "H", "N"), (2, 2)),
        (5, ("Ge",), (3, 0)),
        (5, ("Si", "Ge", "O"), (2, 0)),
    ],
)
def test_parameter_count_of_every_version(tmp_path, version, symbols, ann):
    kwargs = dict(version=version, symbols=symbols, ann=ann, n_max=(3, 2), basis=(4, 5), l_max=4, flags=(1, 1))
    model, calc = load_model(tmp_path, **kwargs)
    assert calc.feature_count == model.dim == 4 + 6 * 3
    assert calc.species == model.species
    # The count is exact: one value fewer is a truncated block.
    needed = network_count(version, ann[0], ann[1], model.dim, len(symbols))
    needed += len(symbols) ** 2 * (4 * 5 + 3 * 6) + model.dim
    lines = model.text.splitlines()
    body = " ".join(lines[6:]).split()
    assert len(body) == needed
    truncated = "\n".join(lines[:6] + [" ".join(body[:-1])]) + "\n"
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        load_text(tmp_path, truncated, "truncated.txt")
    longer = "\n".join(lines + ["0.25"]) + "\n"
    with pytest.raises(ValueError, match="^NEP model parameter block is too long$"):
        load_text(tmp_path, longer, "longer.txt")


def test_realistic_header_with_zbl_and_per_type_cutoffs(tmp_path):
    model, calc = load_model(
        tmp_path, symbols=("Si", "O", "H"), cutoffs=[(5.0, 4.0), (6.0, 3.0), (4.5, 4.5)], zbl=True,
        n_max=(4, 4), basis=(8, 8), l_max=4, flags=(1, 1), ann=(30, 0),
    )
    assert (calc.radial_cutoff, calc.angular_cutoff) == (6.0, 4.5)
    assert calc.species == [14, 8, 1]
    assert calc.feature_count == 5 + 6 * 5


def test_comments_blank_lines_tabs_and_crlf_are_ignored(tmp_path):
    values = ["0.5"] * BASE_VALUES
    text = (
        "# a model written by hand\n\n"
        "nep4\t1 Si   # one type\r\n"
        "   \n"
        "# cutoffs next\n"
        "cutoff 5 4 30 20\r\n"
        "n_max 1 1\n basis_size 2 2\n\n"
        "l_max 2 0 0 # flags off\n"
        "ANN 1 0\n"
        + " ".join(values[:10]) + "\n# between parameters\n\n"
        + "\n".join(values[10:])  # the last line has no newline
    )
    assert load_text(tmp_path, text).feature_count == 6


def test_number_forms_that_parse(tmp_path):
    params = " ".join(["+0.5", "-1e-3", "0x1p-2", "7", "-0", "1E+2"] + ["0.5"] * (BASE_VALUES - 6))
    calc = load_text(tmp_path, model_text(params=params, cutoff="cutoff +5.0 0x1p2 x y", ann="ANN +1 -0"))
    assert (calc.radial_cutoff, calc.angular_cutoff) == (5.0, 4.0)


@pytest.mark.parametrize(
    "l_max_line, blocks",
    [
        ("l_max 2 0 0", 2),
        ("l_max 4 1 1", 6),
        ("l_max 4 2 -1 0 0 0 0", 6),  # any non-zero value switches a flag on
        ("l_max 3 1 1 1 1 1 1 1 1", 9),  # tokens after the sixth flag are ignored
        ("l_max 0 0 0", 0),
        ("l_max 8 0 0", 8),
    ],
)
def test_l_max_line_sets_the_block_count(tmp_path, l_max_line, blocks):
    dim = 2 + blocks * 2
    values = network_count(4, 1, 0, dim, 1) + 6 + 6 + dim
    calc = load_text(tmp_path, model_text(values, l_max=l_max_line))
    assert calc.feature_count == dim
    assert calc.l_max == int(l_max_line.split()[1])


def test_largest_descriptor_loads(tmp_path):
    # D = 256 is the largest accepted.
    dim = 256
    values = network_count(4, 1, 0, dim, 1) + 256 * 3 + 1 * 3 + dim
    calc = load_text(tmp_path, model_text(values, n_max="n_max 255 0", l_max="l_max 0 0 0"))
    assert calc.feature_count == 256


# ---------------------------------------------------------------------------
# Files that are refused
# ---------------------------------------------------------------------------

V = ValueError
READER_ERRORS = [
    # header
    ("empty file", "", V, "invalid NEP model header"),
    ("comments only", "# nothing\n\n  # here\n", V, "invalid NEP model header"),
    ("two header tokens", model_text(header="nep4 1"), V, "invalid NEP model header"),
    ("not nep", model_text(header="nip4 1 Si"), V, "invalid NEP model header"),
    ("bare nep", model_text(header="nep 1 Si"), V, "invalid NEP version: "),
    ("version letter", model_text(header="nepx 1 Si"), V, "invalid NEP version: x"),
    ("version 2", model_text(header="nep2 1 Si"), V, "unsupported NEP model version"),
    ("nep10 is version 1", model_text(header="nep10 1 Si"), V, "unsupported NEP model version"),
    ("dipole", model_text(header="nep4_dipole 1 Si"), V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("spin", model_text(header="nep5_spin 1 Si"), V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("charge", model_text(header="nep3charge 1 Si"), V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("polar", model_text(header="nep4_polarizability 1 Si"), V, "NepCalculator currently supports ordinary NEP descriptors only"),
    ("too few symbols", model_text(header="nep3 2 Si"), V, "NEP model header has an invalid atom type list"),
    ("too many symbols", model_text(header="nep4 1 Si O"), V, "NEP model header has an invalid atom type list"),
    ("zero types", model_text(header="nep4 0 Si"), V, "NEP model header has an invalid atom type list"),
    ("negative types", model_text(header="nep4 -1 Si"), V, "NEP model header has an invalid atom type list"),
    ("type count text", model_text(header="nep4 one Si"), V, "invalid number of NEP atom types: one"),
    ("type count beyond int32", model_text(header="nep4 2147483648 Si"), V, "invalid number of NEP atom types: 2147483648"),
    ("unknown symbol", model_text(header="nep4 1 Xx"), V, "unknown element in NEP model: Xx"),
    ("lower-case symbol", model_text(header="nep4 1 si"), V, "unknown element in NEP model: si"),
    ("upper-case symbol", model_text(header="nep4 1 SI"), V, "unknown element in NEP model: SI"),
    ("beyond Pu", model_text(header="nep4 1 Am"), V, "unknown element in NEP model: Am"),
    ("duplicate symbol", model_text(header="nep4 3 Si O Si"), V, "duplicate element in NEP model: Si"),
    ("undecodable symbol", b"nep4 1 S\xffi\n", V, "unknown element in NEP model: S\\xffi"),
    # missing lines
    ("header only", "nep4 1 Si\n", V, "unexpected end of NEP model"),
    ("zbl then nothing", "nep4 1 Si\nzbl 1 2\n", V, "unexpected end of NEP model"),
    ("file cut after n_max", model_text()[: model_text().index("basis_size")], V, "unexpected end of NEP model"),
    ("file cut inside a keyword", model_text()[: model_text().index("asis_size")], V, "invalid NEP basis_size line"),
    ("file cut inside the values", model_text()[:-40], V, "NEP model parameter block is truncated"),
    ("no ANN line", "nep4 1 Si\ncutoff 5 4 30 20\nn_max 1 1\nbasis_size 2 2\nl_max 2 0 0\n", V, "unexpected end of NEP model"),
    # cutoff line
    ("spin cutoff", model_text(cutoff="spin_cutoff 5 4 30 20"), V, "spin NEP descriptors are not supported by NepCalculator"),
    ("missing cutoff", model_text(cutoff="cutof 5 4 30 20"), V, "NEP model is missing cutoff"),
    ("zbl is not a cutoff", model_text(zbl="zbl 1 2", cutoff="zbl 1 2"), V, "NEP model is missing cutoff"),
    ("cutoff values for two types", model_text(header="nep4 2 Si O", cutoff="cutoff 5 4 5 4 30"), V, "NEP cutoff line has an invalid number of values"),
    ("radial cutoff text", model_text(cutoff="cutoff abc 4 30 20"), V, "invalid radial cutoff: abc"),
    ("radial cutoff overflow", model_text(cutoff="cutoff 1e400 4 30 20"), V, "invalid radial cutoff: 1e400"),
    ("radial cutoff underflow", model_text(cutoff="cutoff 1e-400 4 30 20"), V, "invalid radial cutoff: 1e-400"),
    ("radial cutoff inf", model_text(cutoff="cutoff inf 4 30 20"), V, "invalid radial cutoff: inf"),
    ("angular cutoff nan", model_text(cutoff="cutoff 5 nan 30 20"), V, "invalid angular cutoff: nan"),
    ("per-type cutoff text", model_text(header="nep4 2 Si O", cutoff="cutoff 5 4 5 x4 30 20"), V, "invalid angular cutoff: x4"),
    ("zero cutoff", model_text(cutoff="cutoff 0 4 30 20"), V, "NEP cutoffs must be positive"),
    ("negative angular cutoff", model_text(cutoff="cutoff 5 -4 30 20"), V, "NEP cutoffs must be positive"),
    ("second type cutoff zero", model_text(header="nep4 2 Si O", cutoff="cutoff 5 4 5 0 30 20"), V, "NEP cutoffs must be positive"),
    # sizes
    ("n_max short", model_text(n_max="n_max 1"), V, "invalid NEP n_max line"),
    ("n_max keyword", model_text(n_max="nmax 1 1"), V, "invalid NEP n_max line"),
    ("n_max long", model_text(n_max="n_max 1 1 1"), V, "invalid NEP n_max line"),
    ("radial n_max text", model_text(n_max="n_max 1.0 1"), V, "invalid radial n_max: 1.0"),
    ("angular n_max text", model_text(n_max="n_max 1 b"), V, "invalid angular n_max: b"),
    ("basis short", model_text(basis="basis_size 2"), V, "invalid NEP basis_size line"),
    ("radial basis text", model_text(basis="basis_size x 2"), V, "invalid radial basis size: x"),
    ("angular basis text", model_text(basis="basis_size 2 2e0"), V, "invalid angular basis size: 2e0"),
    ("l_max line with one flag", model_text(l_max="l_max 2 0"), V, "invalid NEP l_max line"),
    ("l_max keyword", model_text(l_max="lmax 2 0 0"), V, "invalid NEP l_max line"),
    ("l_max 9", model_text(l_max="l_max 9 0 0"), V, "NEP l_max must be in [0, 8]"),
    ("l_max -1", model_text(l_max="l_max -1 0 0"), V, "NEP l_max must be in [0, 8]"),
    ("l_max text", model_text(l_max="l_max z 0 0"), V, "invalid l_max: z"),
    ("flag text", model_text(l_max="l_max 2 0 q"), V, "invalid NEP angular flag: q"),
    ("negative radial n_max", model_text(n_max="n_max -1 1"), V, "invalid NEP descriptor dimensions"),
    ("negative angular basis", model_text(basis="basis_size 2 -1"), V, "invalid NEP descriptor dimensions"),
    ("descriptor too long", model_text(n_max="n_max 256 0", l_max="l_max 0 0 0"), V, "invalid NEP descriptor dimensions"),
    ("descriptor empty", model_text(n_max="n_max -1 0", l_max="l_max 0 0 0"), V, "invalid NEP descriptor dimensions"),
    ("descriptor overflowing int32", model_text(n_max="n_max 1 2147483647", l_max="l_max 8 1 1"), V, "invalid NEP descriptor dimensions"),
    # network
    ("ANN short", model_text(ann="ANN 1"), V, "invalid NEP ANN line"),
    ("ANN keyword", model_text(ann="ann 1 0"), V, "invalid NEP ANN line"),
    ("ANN first text", model_text(ann="ANN a 0"), V, "invalid NEP first hidden layer size: a"),
    ("ANN second text", model_text(ann="ANN 1 b"), V, "invalid NEP second hidden layer size: b"),
    ("ANN both bad", model_text(ann="ANN 0 b"), V, "invalid NEP second hidden layer size: b"),
    ("ANN zero", model_text(ann="ANN 0 0"), V, "invalid NEP ANN sizes"),
    ("ANN negative second", model_text(ann="ANN 1 -1"), V, "invalid NEP ANN sizes"),
    ("two layers in nep3", model_text(header="nep3 1 Si", ann="ANN 2 2"), V, "unsupported two-layer NEP model"),
    ("two layers in nep5", model_text(header="nep5 1 Si", ann="ANN 2 2"), V, "unsupported two-layer NEP model"),
    # parameters
    ("one value too few", model_text(BASE_VALUES - 1), V, "NEP model parameter block is truncated"),
    ("no values", model_text(params=""), V, "NEP model parameter block is truncated"),
    ("malformed value", model_text(params="0.5 " * 20 + "1.5x"), V, "invalid NEP parameter: 1.5x"),
    ("malformed surplus value", model_text(params="0.5 " * BASE_VALUES + "nan"), V, "invalid NEP parameter: nan"),
    ("one value too many", model_text(BASE_VALUES + 1), V, "NEP model parameter block is too long"),
    ("many values too many", model_text(2 * BASE_VALUES), V, "NEP model parameter block is too long"),
    ("huge network", model_text(ann="ANN 2147483647 0"), V, "NEP model parameter block is truncated"),
    ("huge basis", model_text(basis="basis_size 2147483647 2147483647"), V, "NEP model parameter block is truncated"),
    ("network count beyond 64 bits", model_text(header="nep4 4 Si O C H", cutoff="cutoff 5 4 30 20", ann="ANN 2147483647 2147483647"), OverflowError, "NEP network is too large"),
]


@pytest.mark.parametrize("name, text, error, message", READER_ERRORS, ids=[e[0] for e in READER_ERRORS])
def test_reader_errors(tmp_path, name, text, error, message):
    with pytest.raises(error) as info:
        load_text(tmp_path, text)
    assert type(info.value) is error
    assert str(info.value) == message


def test_open_failures_are_runtime_errors(tmp_path):
    missing = tmp_path / "missing.txt"
    for path, shown in [(missing, str(missing)), ("", ""), (tmp_path, str(tmp_path))]:
        with pytest.raises(RuntimeError) as info:
            zv.NepCalculator(options_for(path))
        assert type(info.value) is RuntimeError
        assert str(info.value) == "could not open NEP model: " + shown
    with pytest.raises(RuntimeError, match="^could not open NEP model: "):
        zv.NepCalculator(options_for(str(tmp_path / "model.txt") + "\0x"))
    # Bytes that are not UTF-8 are shown escaped, so the message still decodes.
    opts = zv.NepOptions()
    opts.model_path = bytes(tmp_path) + b"/m\xffissing"
    with pytest.raises(RuntimeError) as info:
        zv.NepCalculator(opts)
    assert str(info.value) == "could not open NEP model: " + str(tmp_path) + "/m\\xffissing"


def test_default_options_cannot_open_the_empty_path():
    opts = zv.NepOptions()
    assert (opts.model_path, opts.num_threads) == ("", 0)
    with pytest.raises(RuntimeError) as info:
        zv.NepCalculator(opts)
    assert str(info.value) == "could not open NEP model: "


def test_negative_thread_count_is_checked_after_the_model(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text(model_text())
    with pytest.raises(ValueError) as info:
        zv.NepCalculator(options_for(path, num_threads=-1))
    assert str(info.value) == "NEP num_threads must be non-negative"
    with pytest.raises(RuntimeError, match="^could not open NEP model: "):
        zv.NepCalculator(options_for(tmp_path / "none.txt", num_threads=-1))
    with pytest.raises(ValueError, match="^invalid NEP ANN line$"):
        path.write_text(model_text(ann="ANN"))
        zv.NepCalculator(options_for(path, num_threads=-1))


@pytest.mark.parametrize("name, text, expected", seed_corpus(), ids=[s[0] for s in seed_corpus()])
def test_fuzz_seed_corpus(tmp_path, name, text, expected):
    """The seeds of the reader's fuzz target: valid models and near misses."""
    if expected is None:
        load_text(tmp_path, text)
    else:
        with pytest.raises(expected):
            load_text(tmp_path, text)


# ---------------------------------------------------------------------------
# Options record and calculator surface
# ---------------------------------------------------------------------------


def test_options_fields_and_conversions(tmp_path):
    opts = zv.NepOptions()
    opts.model_path = b"abc"
    assert opts.model_path == "abc"
    opts.num_threads = np.int64(3)
    assert opts.num_threads == 3
    for field, value in [("num_threads", 2.0), ("num_threads", 2**31), ("num_threads", "2"), ("model_path", 5), ("model_path", None)]:
        with pytest.raises(TypeError):
            setattr(opts, field, value)
    assert (opts.model_path, opts.num_threads) == ("abc", 3)
    with pytest.raises(AttributeError):
        opts.modelpath = "x"
    with pytest.raises(TypeError):
        zv.NepOptions(modelpath="x")
    with pytest.raises(TypeError):
        zv.NepOptions(model_path=5)


def test_members_in_registration_order():
    calc_members = [k for k in vars(zv.NepCalculator) if not k.startswith("__")]
    assert calc_members == [
        "_pybind11_conduit_v1_", "feature_count", "species", "model_path", "radial_cutoff", "angular_cutoff",
        "n_max_radial", "n_max_angular", "l_max", "close", "closed", "compute", "options",
    ]
    assert [k for k in vars(zv.NepOptions) if not k.startswith("__")] == [
        "_pybind11_conduit_v1_", "model_path", "num_threads",
    ]


def test_calculator_construction_and_read_only_properties(tmp_path):
    path = tmp_path / "model.txt"
    path.write_text(model_text())
    opts = options_for(path)
    with pytest.raises(TypeError):
        zv.NepCalculator(options=opts)
    with pytest.raises(TypeError):
        zv.NepCalculator(zv.AcsfOptions())
    with pytest.raises(TypeError):
        zv.NepCalculator(None)
    calc = zv.NepCalculator(opts)
    opts.model_path = "elsewhere"
    assert calc.model_path == str(path)
    path.write_text("changed after loading")
    assert calc.feature_count == 6
    for name in ["feature_count", "species", "model_path", "radial_cutoff", "angular_cutoff", "n_max_radial",
                 "n_max_angular", "l_max"]:
        with pytest.raises(AttributeError):
            setattr(calc, name, 1)
    calc.species.append(3)
    assert calc.species == [14]
    with pytest.raises(AttributeError):
        calc.extra = 1


def test_close_keeps_the_properties(tmp_path):
    calc = load_text(tmp_path, model_text())
    assert calc.closed() is False
    calc.close()
    calc.close()
    assert calc.closed() is True
    assert (calc.feature_count, calc.species, calc.l_max) == (6, [14], 2)
    with pytest.raises(RuntimeError) as info:
        calc.compute([14], [[0.0, 0.0, 0.0]], [np.eye(3) * 6], [[1, 1, 1]], [0, 1])
    assert type(info.value) is RuntimeError and str(info.value) == "NEP calculator is closed"


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
def test_endless_device_is_not_read_as_a_model():
    # Only a regular file has an end; /dev/zero would be read until memory ran out.
    with pytest.raises(RuntimeError) as info:
        zv.NepCalculator(options_for("/dev/zero"))
    assert type(info.value) is RuntimeError
    assert str(info.value) == "could not open NEP model: /dev/zero"
