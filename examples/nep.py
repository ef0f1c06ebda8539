"""NEP descriptors of MgO structures and a water molecule, starting from ASE, from a small
NEP model file that this script writes itself (a made-up model, not a fitted potential)."""

import pathlib
import tempfile

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress


def made_up_nep_text(symbols, n_max=(4, 3), basis_size=(6, 6), l_max=4, flags=(1, 1), hidden=10,
                     radial=None, angular=None, scale=None, seed=3):
    """A MADE-UP NEP (version 4) model file: random coefficients and a random network that
    the module never evaluates. It is not fitted to anything; it only shows the file layout.

    `radial` and `angular`, if given, are arrays [pair P = t_i N + t_j][channel n][basis k];
    `scale` holds the D scale factors (default all 1)."""
    rng = np.random.default_rng(seed)
    N, (n_r, n_a), (b_r, b_a) = len(symbols), n_max, basis_size
    D = (n_r + 1) + (l_max + sum(1 for f in flags if f)) * (n_a + 1)
    if radial is None:
        radial = rng.uniform(-1.0, 1.0, (N * N, n_r + 1, b_r + 1))
    if angular is None:
        angular = rng.uniform(-1.0, 1.0, (N * N, n_a + 1, b_a + 1))
    if scale is None:
        scale = np.ones(D)
    lines = [
        "# made-up NEP model: random numbers, for trying the module only",
        f"nep4 {N} " + " ".join(symbols),
        "cutoff 5.0 4.0 32 32",          # radial and angular cut-off (Angstrom) of every type
        f"n_max {n_r} {n_a}",
        f"basis_size {b_r} {b_a}",
        f"l_max {l_max} " + " ".join(str(int(f)) for f in (list(flags) + [0] * 6)[:6]),  # flags 0 to 5
        f"ANN {hidden} 0",
    ]
    network = rng.uniform(-1.0, 1.0, hidden * (D + 2) * N + 1)
    # In the file the pair index runs fastest: [n][k][P].
    blocks = [network, np.transpose(radial, (1, 2, 0)).ravel(), np.transpose(angular, (1, 2, 0)).ravel(),
              np.asarray(scale, float)]
    lines += [f"{v:.17g}" for block in blocks for v in block]
    return "\n".join(lines) + "\n"


def show(values):
    return np.array2string(values, precision=4, suppress_small=True)


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))

    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "made_up_nep.txt"
        path.write_text(made_up_nep_text(["H", "O", "Mg"]))
        opts = dc.NepOptions()
        opts.model_path = str(path)
        calc = dc.NepCalculator(opts)  # the file is read here; it may be removed afterwards
        # With num_threads 1 the structures are computed and counted one by one; with more
        # threads the atoms of the whole batch are shared out and the count arrives at the end.
        opts.num_threads = 1
        serial = dc.NepCalculator(opts)
    n_r, n_a = calc.n_max_radial, calc.n_max_angular
    blocks = (calc.feature_count - (n_r + 1)) // (n_a + 1)
    print(f"made-up NEP model, species {calc.species}, cut-offs {calc.radial_cutoff} A (radial),"
          f" {calc.angular_cutoff} A (angular), l_max {calc.l_max}: {calc.feature_count} features"
          f" ({n_r + 1} radial, {blocks} angular blocks of {n_a + 1})")

    rows = calc.compute(*batch)
    radial = rows[:, :n_r + 1]
    angular = rows[:, n_r + 1:].reshape(len(rows), blocks, n_a + 1)
    start = 0
    for name, atoms in structures.items():
        print(f"  {name:30s} atom 0 ({atoms[0].symbol:2s}): radial {show(radial[start])},"
              f" degree-1 block {show(angular[start, 0])}")
        start += len(atoms)

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("NEP", lambda: serial.compute(*long_batch, control=control), control)
    # The second long call goes through the progress helper too, so that Ctrl-C cancels it.
    again = dc.ComputeControl()
    threaded = run_with_progress("NEP, all threads", lambda: calc.compute(*long_batch, control=again), again)
    print(f"NEP of {len(copies)} rattled supercells: shape {result.shape},"
          f" same rows as with all threads: {np.array_equal(result, threaded)}")


if __name__ == "__main__":
    main_guard(main)
