"""The example scripts run and the progress helper cancels on Ctrl-C (the batch arrays and the GTO basis they
take from the package are tested in test_package.py)."""

import importlib.util
import io
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import _descriptor_cpp as dc
import zentravolix
from helpers import big_box, call_cancelled_by_ctrl_c, example_env

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import _batch  # noqa: E402


def run_example(name, *args):
    env = example_env()
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, env=env,
                          cwd=EXAMPLES.parent, timeout=300)


@pytest.mark.parametrize(
    "script, args, expected",
    [
        ("quickstart.py", (), ["7 per atom (the atom itself and 6 neighbours)", "ACSF: 12 features, shape (64, 12)",
                               "progress 1/1", "Ewald sum matrix: shape (1, 4096)"]),
        ("neighbors.py", (), ["MgO crystal                      8 atoms, 56 entries within 2.5 A, coordination [6],"
                              " nearest distance 2.1050 A", "Mg atoms next to the vacancy (5 O neighbours): 6",
                              "coordination [2], nearest distance 0.9686 A"]),
        ("soap.py", ("--copies", "2"), ["n_max 6, l_max 4: 855 features", "per-atom SOAP of 2 rattled supercells:"
                                        " shape (126, 855)"]),
        ("acsf.py", ("--copies", "2"), ["24 features per atom (3 radial blocks of 4, 6 angular blocks of 2)",
                                        "shape (126, 24)"]),
        ("gradients.py", (), ["ACSF: 40 features, 16 atoms, 192 pairs",
                              "ACSF agrees with the differences: True",
                              "SOAP agrees with the differences: True"]),
        ("vestra.py", ("--copies", "2"), ["radial functions per degree [6, 5, 5, 4], 507 features",
                                          "shape (126, 507)"]),
        ("matrix.py", ("--copies", "2"), ["shape (3, 3969)", "Coulomb eigenspectra: shape (3, 63)",
                                          "eigenspectra of 2 rattled supercells: shape (2, 63)"]),
        ("mbtr_ead.py", ("--copies", "2"), ["MgO crystal                    nearest Mg-O peak at 2.10 A",
                                            "H2O in a 10 A box              nearest O-H peak at 0.95 A",
                                            "EAD, cutoff 5.0 A: shape (74, 18)", "shape (2, 1638)"]),
        ("polysoap.py", ("--copies", "2"), ["l_max 4: 390 features (78 channel pairs x 5 degrees)",
                                            "compression 2_1, oxygen centres: 240 features; 36 O rows of length 1,"
                                            " 38 zero rows of other atoms", "shape (126, 240)"]),
        ("mtp.py", ("--copies", "2"), ["rank 2: 549 features (18 channels x 2 values, then 513 contractions)",
                                       "made-up MTP-2 potential: RBChebyshev, 1.0 to 5.0 A, mapping [0, 1, 8, 9, 10]:"
                                       " 6 features",
                                       "made-up MTP-4 potential: RadialBasisChebyshev, 1.0 to 5.0 A, 2 radial functions"
                                       " of 4 basis values: 5 features (1 of 6 scalar contractions dropped as"
                                       " dependent)", "MTP of 2 rattled supercells: shape (126, 549)"]),
        ("nep.py", ("--copies", "2"), ["species [1, 8, 12], cut-offs 5.0 A (radial), 4.0 A (angular), l_max 4:"
                                       " 29 features (5 radial, 6 angular blocks of 4)",
                                       "shape (126, 29), same rows as with all threads: True"]),
    ],
    ids=lambda v: v if isinstance(v, str) and v.endswith(".py") else "",
)
def test_example_runs(script, args, expected):
    done = run_example(script, *args)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout


def test_every_example_is_smoke_tested():
    tested = {"quickstart.py", "neighbors.py", "soap.py", "acsf.py", "gradients.py", "vestra.py", "matrix.py",
              "mbtr_ead.py", "polysoap.py", "mtp.py", "nep.py", "expansion.py", "so_spectrum.py", "dask_dataset.py"}
    assert {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")} == tested


@pytest.mark.parametrize("script, line", [("acsf.py", "ACSF: 3/3 structures"), ("nep.py", "NEP: 3/3 structures")])
def test_example_with_a_long_call_draws_progress_to_the_end(script, line):
    done = run_example(script, "--copies", "3")
    assert done.returncode == 0, done.stderr
    assert line in done.stderr


@pytest.mark.parametrize("script", ["mtp.py", "nep.py"])
def test_made_up_model_files_are_left_behind_nowhere(script, tmp_path):
    # The examples write their model files into a temporary folder that they remove.
    env_tmp = tmp_path / "tmp"
    env_tmp.mkdir()
    env = example_env(TMPDIR=str(env_tmp))
    done = subprocess.run([sys.executable, str(EXAMPLES / script), "--copies", "1"], capture_output=True, text=True,
                          env=env, cwd=EXAMPLES.parent, timeout=300)
    assert done.returncode == 0, done.stderr
    assert list(env_tmp.iterdir()) == []


# -- the progress helper -------------------------------------------------------------------------------------------


def test_progress_helper_returns_the_result_and_draws_the_last_count():
    control = dc.ComputeControl()

    def call():
        control.reset(3)  # what a compute call does first
        return "value"

    out = io.StringIO()
    assert _batch.run_with_progress("job", call, control, out=out) == "value"
    # the last line is drawn after the call has finished, then the line ends
    last = out.getvalue().rsplit("\r", 1)[1]
    assert last.startswith("job: 0/3 structures, ") and last.endswith(" s\n")


def test_progress_helper_re_raises_the_error_of_the_call():
    control = dc.ComputeControl()

    def call():
        raise ValueError("invalid ACSF parameters")

    with pytest.raises(ValueError, match=r"^invalid ACSF parameters$"):
        _batch.run_with_progress("job", call, control, out=io.StringIO())


def test_ctrl_c_cancels_the_running_call():
    control = dc.ComputeControl()
    call = call_cancelled_by_ctrl_c(control)
    with pytest.raises(dc.CancelledError, match=r"^descriptor computation cancelled$"):
        _batch.run_with_progress("job", call, control, out=io.StringIO())
    assert control.cancelled()


# -- the made-up model files of the MTP and NEP examples -----------------------------------------------------------


def example_module(name):
    """Import examples/`name`.py under a name of its own (the family folders share the plain names)."""
    found = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_made_up_mtp2_file_gives_the_moments_its_docstring_names(tmp_path):
    # An O-H dimer: M0(f) = f(r), M1(f) = f(r) u with |u| = 1, so |M1(f0)|^2 = M0(f0)^2 and
    # M1(f0).M1(f1) = f0 f1. f_mu is evaluated here from the file's own coefficients of the pair (O, H).
    text = example_module("mtp").made_up_mtp2_text(3)
    path = tmp_path / "made_up.mtp"
    path.write_text(text)
    opts = dc.MtpOptions()
    opts.species, opts.potential_path = [1, 8, 12], str(path)
    calc = dc.MtpCalculator(opts)
    r, u = 1.7, np.array([2.0, -1.0, 2.0]) / 3.0
    rows = calc.compute(*big_box([8, 1], [[5.0, 5.0, 5.0], 5.0 + r * u], 30.0))
    lines = text.splitlines()
    at = lines.index("\t\t1-0")  # centre species 1 (O), neighbour species 0 (H)
    coeffs = np.array([[float(v) for v in line.strip().strip("{}").split(",")] for line in lines[at + 1:at + 3]])
    xi = (2 * r - 6.0) / 4.0
    basis = (r - 5.0) ** 2 * np.polynomial.chebyshev.chebvander(xi, 3)[0]
    f0, f1 = coeffs @ basis
    np.testing.assert_allclose(rows[0], [1.0, f0, f1, f0 * f0, f0 * f1, f0 * f0], rtol=1e-12)


@pytest.mark.parametrize("is_orth, columns", [(True, [0, 1, 2, 4, 3]), (False, [0, 1, 2, 4, 3, 3])])
def test_made_up_mtp4_document_gives_the_contractions_its_docstring_names(tmp_path, is_orth, columns):
    # A bent water molecule: the moment tensors of f0 and f1 are built here from the document's own coefficients
    # (pair (centre, neighbour) at ((ci S + cj) R + mu) D + k) and contracted with NumPy. Reference columns:
    # 0 M0(f0), 1 M0(f1), 2 |M1(f0)|^2, 3 M1(f0).M1(f1), 4 M2(f0):M2(f0); without is_orth the swapped copy of
    # column 3 stays, after it.
    doc = example_module("mtp").made_up_mtp4_document(3)
    doc["mtp_basis"]["is_orth"] = is_orth
    path = tmp_path / "made_up.json"
    path.write_text(json.dumps(doc))
    opts = dc.MtpOptions()
    opts.species, opts.potential_path = [1, 8, 12], str(path)
    calc = dc.MtpCalculator(opts)
    numbers = [8, 1, 1]
    positions = np.array([[5.0, 5.0, 5.0], [5.76, 5.59, 5.0], [4.24, 5.59, 5.2]])
    rows = calc.compute(*big_box(numbers, positions, 30.0))
    S, R, D = 3, 2, 4
    coeffs = np.array(doc["PairDescriptorPot"]["params"][:S * S * R * D]).reshape(S, S, R, D)
    index = {1: 0, 8: 1, 12: 2}
    for i in range(3):
        m0, m1, m2 = np.zeros(R), np.zeros((R, 3)), np.zeros((R, 3, 3))
        for j in range(3):
            if j == i:
                continue
            v = positions[j] - positions[i]
            r = np.linalg.norm(v)
            u = v / r
            basis = (r - 5.0) ** 2 * np.polynomial.chebyshev.chebvander((2 * r - 6.0) / 4.0, D - 1)[0]
            f = coeffs[index[numbers[i]], index[numbers[j]]] @ basis
            m0 += f
            m1 += f[:, None] * u
            m2 += f[:, None, None] * np.outer(u, u)
        reference = [m0[0], m0[1], m1[0] @ m1[0], m1[0] @ m1[1], np.sum(m2[0] * m2[0])]
        np.testing.assert_allclose(rows[i], [reference[c] for c in columns], rtol=1e-12)


def test_made_up_nep_file_puts_pairs_and_scales_where_the_format_says(tmp_path):
    # Radial coefficients only for the pair (centre O, neighbour H): in water only the O row has a radial part.
    # Scale factors 1, 2, 3, ...: each column of the scaled model is that multiple of the unscaled one.
    nep = example_module("nep")
    symbols, n_max, basis_size = ["H", "O"], (2, 1), (3, 3)
    radial = np.zeros((4, 3, 4))
    radial[1 * 2 + 0] = np.arange(12.0).reshape(3, 4) / 10.0 + 0.1
    D = 3 + (2 + 1) * 2  # l_max 2 and flag 0
    water = zentravolix.batch([_batch.example_structures()["H2O in a 10 A box"]])
    rows = {}
    for name, scale in (("plain", None), ("scaled", np.arange(1.0, D + 1))):
        path = tmp_path / f"{name}.txt"
        path.write_text(nep.made_up_nep_text(symbols, n_max, basis_size, l_max=2, flags=(1,), radial=radial,
                                             scale=scale))
        opts = dc.NepOptions()
        opts.model_path = str(path)
        calc = dc.NepCalculator(opts)
        assert calc.feature_count == D and calc.species == [1, 8]
        rows[name] = calc.compute(*water)
    plain = rows["plain"]
    assert np.all(plain[0, :3] != 0.0) and np.all(plain[1:, :3] == 0.0)  # water: O first, then two H
    np.testing.assert_allclose(rows["scaled"], plain * np.arange(1.0, D + 1), rtol=1e-14, atol=0)
