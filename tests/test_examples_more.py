"""The expansion and SO spectrum examples run and print what their structures imply."""

import os
import pathlib
import re

import numpy as np

import pytest

from test_examples import EXAMPLES, run_example

TESTS = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize(
    "script, args, expected",
    [
        ("expansion.py", ("--copies", "2"), [
            # 8-atom rock salt, 2.105 A to the six nearest: 8 x 6 / 2 pairs; 63 atoms with one O missing: 186;
            # water: two O-H bonds and the H-H pair at 1.52 A
            "pairs within 2.5 A, half list: shape (213, 9), per structure [24, 186, 3]",
            "distance 2.1050 A",
            "MgO crystal                    H, O, Mg atoms: [0, 4, 4]",
            "MgO supercell with a vacancy   H, O, Mg atoms: [0, 31, 32]",
            "H2O in a 10 A box              H, O, Mg atoms: [2, 1, 0]",
            "sorted distances, cutoff 4.0 A: shape (74, 18); Mg atom 0 to its O neighbours (A):"
            " [2.105, 2.105, 2.105, 2.105, 2.105, 2.105]",
            "power spectrum (kind 3), cutoff 4.0 A: shape (74, 1800)",
            "LODE (kind 4, exponent 1, k_cutoff 3.0 1/A) of the crystal: shape (8, 320)",
            # 3 own entries, 6 directed O-H and H-H pairs
            "expansion by pair of the water box: 9 pairs (centres included), 80 values each; rows [0, 9]",
            "power spectra of 2 rattled supercells: shape (126, 600)",
        ]),
        ("so_spectrum.py", ("--copies", "2"), [
            "SO(3) power spectrum, n_max 4, l_max 4, cutoff 3.5 A: shape (74, 50) (10 radial pairs x 5 degrees)",
            # a centre of cubic symmetry has no l = 1, 2, 3 part
            "MgO crystal                    atom 0 (Mg), (u, v) = (1, 1) by degree: [115.4069, 0.0, 0.0, 0.0,",
            "H2O in a 10 A box              atom 71 (O)",
            "SO(4) bispectrum, l_max 2 (j up to 4): shape (74, 14), columns (j1, j2, j) [(0, 0, 0), (1, 0, 1),"
            " (1, 1, 2), (2, 0, 2), (2, 1, 3)] ...",
            "SNAP-like bispectrum, twojmax 6, diagonal 3: shape (74, 30)",
            "SO(3) power spectra of 2 rattled supercells: shape (126, 50)",
        ]),
    ],
    ids=["expansion.py", "so_spectrum.py"],
)
def test_example_runs(script, args, expected):
    done = run_example(script, *args)
    assert done.returncode == 0, done.stderr
    for text in expected:
        assert text in done.stdout


@pytest.mark.parametrize("script, label", [("expansion.py", "expansion"), ("so_spectrum.py", "SO(3)")])
def test_long_call_draws_progress_to_the_end(script, label):
    done = run_example(script, "--copies", "3")
    assert done.returncode == 0, done.stderr
    assert f"{label}: 3/3 structures" in done.stderr


SANITIZED = os.environ.get("ZV_SANITIZED") is not None


@pytest.mark.skipif(SANITIZED, reason="a Dask cluster under the sanitizer is slow")
def test_dask_example_on_its_own_cluster(tmp_path):
    out = tmp_path / "rows.npy"
    done = run_example("dask_dataset.py", "--structures", "200", "--average", "--chunk", "30", "--workers", "2",
                       "--threads", "1", "--output", str(out), "--check")
    assert done.returncode == 0, done.stderr
    for text in ["200 structures, 11178 atoms, species [8, 12]; SOAP n_max 8, l_max 6, r_cut 5.0: 952 features per"
                 " structure", "cluster: 2 workers, 2 threads (started here, ",
                 "7 chunks of 30 structures: rows (200, 952) written to", "check: 3 chunks against one call here,"
                 " bit-identical: True"]:
        assert text in done.stdout
    assert "% Completed" in done.stdout  # Dask's progress bar
    rows = np.load(out)
    assert rows.shape == (200, 952) and np.all(np.isfinite(rows)) and np.all(np.abs(rows).sum(axis=1) > 0)


@pytest.mark.skipif(SANITIZED, reason="a Dask cluster under the sanitizer is slow")
def test_dask_example_reads_a_file_and_writes_rows_in_its_order(tmp_path):
    # Per-atom rows of structures read from a file: the whole output equals one call here, bit for bit.
    import ase.io
    from ase.build import bulk

    import _descriptor_cpp as dc
    from zentravolix import batch, gto_basis

    rng = np.random.default_rng(2)
    structures = []
    for k in range(11):
        atoms = bulk("NaCl", "rocksalt", a=5.6, cubic=True).repeat((1, 1, 1 + k % 3))
        atoms.positions += rng.uniform(-0.1, 0.1, atoms.positions.shape)
        structures.append(atoms)
    ase.io.write(tmp_path / "in.extxyz", structures)
    out = tmp_path / "rows.npy"
    done = run_example("dask_dataset.py", "--input", str(tmp_path / "in.extxyz"), "--chunk", "4", "--workers", "1",
                       "--threads", "2", "--output", str(out))
    assert done.returncode == 0, done.stderr
    assert "11 structures, 168 atoms, species [11, 17]" in done.stdout
    opts = dc.SoapOptions(species=[11, 17], species_weights=[1.0, 1.0], r_cut=5.0, n_max=8, l_max=6, sigma=0.5,
                          inner_average=False)
    opts.alphas, opts.betas = gto_basis(8, 6, 5.0)
    read_back = ase.io.read(tmp_path / "in.extxyz", ":")  # the file's positions, rounded as it writes them
    expected = dc.SoapCalculator(opts).compute(*batch(read_back), inner_average=False)
    rows = np.load(out)
    assert rows.shape == expected.shape and rows.tobytes() == expected.tobytes()


def test_every_example_is_smoke_tested_somewhere():
    # Each example script is named in a smoke run of one of the example test files.
    sources = "".join(path.read_text() for path in TESTS.glob("test_examples*.py"))
    named = set(re.findall(r'"([A-Za-z0-9_]+\.py)"', sources))
    scripts = {p.name for p in EXAMPLES.glob("*.py") if not p.name.startswith("_")}
    assert scripts <= named, sorted(scripts - named)
