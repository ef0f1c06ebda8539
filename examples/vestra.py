"""Vestra-MLFF descriptors of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    opts = dc.VestraMlffOptions()
    opts.species = [1, 8, 12]
    opts.r_cut = 5.0  # Angstrom
    opts.n_radial, opts.l_max = 6, 3
    calc = dc.VestraMlffCalculator(opts)  # the radial basis is built here
    counts = calc.radial_counts
    S = len(opts.species)
    print(f"Vestra-MLFF, r_cut 5.0 A: radial functions per degree {counts}, {calc.feature_count} features"
          f" ({S * counts[0]} radial, then the angular blocks of l = 0 .. {opts.l_max})")

    rows = calc.compute(*zv.batch(list(structures.values())))
    start = 0
    for name, atoms in structures.items():
        block = rows[start:start + len(atoms)]
        start += len(atoms)
        print(f"  {name:30s} mean |row| {np.linalg.norm(block, axis=1).mean():.6f}")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("Vestra-MLFF", lambda: calc.compute(*batch, control=control), control)
    print(f"Vestra-MLFF of {len(copies)} rattled supercells: shape {result.shape}")


if __name__ == "__main__":
    main_guard(main)
