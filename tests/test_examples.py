"""The example scripts run, their helpers build correct batches and GTO bases,
and the progress helper cancels on Ctrl-C."""

import _thread
import io
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest
from scipy.integrate import simpson

import _descriptor_cpp as dc

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import _batch  # noqa: E402


def run_example(name, *args):
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(dc.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["OMP_NUM_THREADS"] = "2"
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, env=env,
                          cwd=EXAMPLES.parent)


@pytest.mark.parametrize(
    "script, args, expected",
    [
        ("quickstart.py", (), ["ACSF: 12 features, shape (64, 12)", "progress 1/1", "Ewald sum matrix: shape (1, 4096)"]),
        ("neighbors.py", (), ["MgO crystal                      8 atoms, 56 entries within 2.5 A, coordination [6],"
                              " nearest distance 2.1050 A", "Mg atoms next to the vacancy (5 O neighbours): 6",
                              "coordination [2], nearest distance 0.9686 A"]),
        ("soap.py", ("--copies", "2"), ["n_max 6, l_max 4: 855 features", "per-atom SOAP of 2 rattled supercells:"
                                        " shape (126, 855)"]),
        ("acsf.py", ("--copies", "2"), ["24 features per atom (3 radial blocks of 4, 6 angular blocks of 2)",
                                        "shape (126, 24)"]),
        ("vestra.py", ("--copies", "2"), ["radial functions per degree [6, 5, 5, 4], 507 features",
                                          "shape (126, 507)"]),
        ("matrix.py", ("--copies", "2"), ["shape (3, 3969)", "Coulomb eigenspectra: shape (3, 63)",
                                          "eigenspectra of 2 rattled supercells: shape (2, 63)"]),
        ("mbtr_ead.py", ("--copies", "2"), ["MgO crystal                    nearest Mg-O peak at 2.10 A",
                                            "H2O in a 10 A box              nearest O-H peak at 0.95 A",
                                            "EAD, cutoff 5.0 A: shape (74, 18)", "shape (2, 1638)"]),
    ],
    ids=lambda v: v if isinstance(v, str) and v.endswith(".py") else "",
)
def test_example_runs(script, args, expected):
    done = run_example(script, *args)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout


def test_every_example_is_smoke_tested():
    tested = {"quickstart.py", "neighbors.py", "soap.py", "acsf.py", "vestra.py", "matrix.py", "mbtr_ead.py"}
    assert {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")} == tested


def test_example_with_a_long_call_draws_progress_to_the_end():
    done = run_example("acsf.py", "--copies", "3")
    assert done.returncode == 0, done.stderr
    assert "ACSF: 3/3 structures" in done.stderr


# -- the batch helper ----------------------------------------------------------------------------------------------


def test_to_batch_arrays_and_layout():
    structures = list(_batch.example_structures().values())
    numbers, positions, cells, pbc, offsets = _batch.to_batch(structures)
    assert [a.dtype for a in (numbers, positions, cells, pbc, offsets)] == [np.int32, np.float64, np.float64,
                                                                            np.int32, np.int64]
    assert offsets.tolist() == [0, 8, 71, 74]
    assert positions.shape == (74, 3) and cells.shape == (3, 3, 3) and pbc.shape == (3, 3)
    assert pbc.tolist() == [[1, 1, 1]] * 3  # the molecule is boxed and periodic
    np.testing.assert_array_equal(cells[2], np.eye(3) * 10.0)
    np.testing.assert_array_equal(positions[8:71], structures[1].positions)
    assert np.sum(numbers[8:71] == 8) == 31 and np.sum(numbers[8:71] == 12) == 32  # one O vacancy


def test_batch_of_three_gives_each_structure_its_own_rows():
    # Rows of a batch equal the rows of each structure computed alone: the
    # offsets and cells of the helper line up.
    structures = list(_batch.example_structures().values())
    opts = dc.AcsfOptions()
    opts.species, opts.r_cut = [1, 8, 12], 4.0
    opts.g2_params, opts.n_g2 = [0.5, 2.0], 1
    calc = dc.AcsfCalculator(opts)
    together = calc.compute(*_batch.to_batch(structures), control=None)
    alone = np.concatenate([calc.compute(*_batch.to_batch([a])) for a in structures])
    np.testing.assert_allclose(together, alone, rtol=1e-13, atol=1e-13)


# -- the SOAP GTO basis recipe -------------------------------------------------------------------------------------


def radial_functions(alphas, betas, n_max, l, r):
    a = np.asarray(alphas[l * n_max:(l + 1) * n_max])
    b = np.asarray(betas[l * n_max * n_max:(l + 1) * n_max * n_max]).reshape(n_max, n_max)
    primitives = r[None, :] ** l * np.exp(-a[:, None] * r[None, :] ** 2)
    return b @ primitives  # row n: sum over n' of betas[l, n, n'] r^l exp(-alpha_n' r^2)


@pytest.mark.parametrize("n_max", [1, 4, 8])
def test_gto_basis_is_orthonormal_for_every_accepted_l_max(n_max):
    r_cut = 5.0
    alphas, betas = _batch.gto_basis(n_max, 20, r_cut)
    assert len(alphas) == n_max * 21 and len(betas) == n_max * n_max * 21
    assert np.all(np.asarray(alphas) > 0.0)
    assert np.all(np.isfinite(betas))
    r = np.linspace(0.0, 8.0 * r_cut, 40001)
    for l in range(21):
        f = radial_functions(alphas, betas, n_max, l, r)
        gram = simpson(f[:, None, :] * f[None, :, :] * r**2, x=r, axis=-1)
        np.testing.assert_allclose(gram, np.eye(n_max), atol=1e-7, err_msg=f"l = {l}")


def test_gto_basis_prefix_is_the_basis_of_a_smaller_l_max():
    alphas, betas = _batch.gto_basis(6, 20, 4.0)
    small_a, small_b = _batch.gto_basis(6, 3, 4.0)
    assert small_a == alphas[:len(small_a)] and small_b == betas[:len(small_b)]


@pytest.mark.parametrize("l_max", [0, 1, 5, 7, 13, 20])
def test_soap_accepts_the_gto_basis(l_max):
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [12], [1.0]
    opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 3.0, 0.5, 3, l_max
    opts.alphas, opts.betas = _batch.gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    numbers = np.array([12, 12], dtype=np.int32)
    positions = np.array([[0.0, 0.0, 0.0], [1.2, 1.4, 1.9]])
    cells = (np.eye(3) * 4.0)[None]
    row = dc.SoapCalculator(opts).compute(numbers, positions, cells, np.ones((1, 3), np.int32),
                                          np.array([0, 2], np.int64))
    assert row.shape == (1, 6 * (l_max + 1))
    assert np.all(np.isfinite(row)) and np.all(row[0, ::6] > 0.0)  # (p, p) entries are sums of squares


def test_soap_refuses_l_max_beyond_twenty():
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [12], [1.0]
    opts.n_max, opts.l_max = 2, 21
    opts.alphas, opts.betas = _batch.gto_basis(2, 21, opts.r_cut)
    with pytest.raises(ValueError, match=r"^invalid SOAP parameters$"):
        dc.SoapCalculator(opts).compute(np.array([12], np.int32), np.zeros((1, 3)), (np.eye(3) * 4.0)[None],
                                        np.ones((1, 3), np.int32), np.array([0, 1], np.int64))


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
    started = threading.Event()

    def call():
        # stands for a compute call: it runs until the control is cancelled
        started.set()
        while not control.cancelled():
            threading.Event().wait(0.01)
        raise dc.CancelledError("descriptor computation cancelled")

    def press_ctrl_c():
        started.wait()
        _thread.interrupt_main()

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    with pytest.raises(dc.CancelledError, match=r"^descriptor computation cancelled$"):
        _batch.run_with_progress("job", call, control, out=io.StringIO())
    assert control.cancelled()
