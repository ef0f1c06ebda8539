"""Coulomb, sine and Ewald sum matrices of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))
    n_max = max(len(a) for a in structures.values())  # rows are padded to this many atoms

    coulomb = dc.compute_coulomb_matrix(*batch, n_atoms_max=n_max, permutation="none")
    print(f"Coulomb matrices padded to {n_max} atoms: shape {coulomb.shape} (row s is an"
          f" {n_max} x {n_max} matrix flattened row by row)")
    for (name, atoms), row in zip(structures.items(), coulomb):
        n = len(atoms)
        m = row.reshape(n_max, n_max)[:n, :n]  # the structure's own block; the rest is zero padding
        off = m[~np.eye(n, dtype=bool)]
        print(f"  {name:30s} diagonal 0.5 Z^2.4 of atom 0: {m[0, 0]:.4f}, largest off-diagonal"
              f" Z_i Z_j / r_ij: {off.max():.4f} e^2/A")

    spectrum = dc.compute_coulomb_matrix(*batch, n_atoms_max=n_max, permutation="eigenspectrum")
    print(f"Coulomb eigenspectra: shape {spectrum.shape}, largest |eigenvalue| per structure "
          + ", ".join(f"{v:.3f}" for v in spectrum[:, 0]))

    ewald = dc.compute_matrix(*batch, n_atoms_max=n_max, permutation="sorted_l2", kind=1, accuracy=1e-5)
    crystal = ewald[0].reshape(n_max, n_max)[:8, :8]
    print(f"Ewald sum matrix of the crystal, rows sorted by norm: diagonal {np.round(np.diag(crystal)[:2], 4)} ...")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    sine = run_with_progress("sine matrices", lambda: dc.compute_matrix(
        *long_batch, n_atoms_max=63, permutation="eigenspectrum", kind=0, control=control), control)
    print(f"sine matrix eigenspectra of {len(copies)} rattled supercells: shape {sine.shape},"
          f" spread of the largest eigenvalue {sine[:, 0].std():.4f}")


if __name__ == "__main__":
    main_guard(main)
