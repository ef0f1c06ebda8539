"""MBTR distance histograms and EAD descriptors of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def pair_block(a, b, s=len(SPECIES)):
    """Block of the species pair (a, b) in a global two-body MBTR row."""
    a, b = min(a, b), max(a, b)
    return s * a + b - a * (a + 1) // 2


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))

    grid = dict(grid_min=0.5, grid_max=6.5, grid_n=121, grid_sigma=0.05)  # Angstrom
    x = np.linspace(grid["grid_min"], grid["grid_max"], grid["grid_n"])
    mbtr = dc.compute_mbtr(*batch, species=SPECIES, geometry=1, weighting=1, scale=0.5, r_cut=6.5, **grid)
    print(f"MBTR of distances: shape {mbtr.shape}, {len(SPECIES) * (len(SPECIES) + 1) // 2} pair blocks"
          f" of {grid['grid_n']} grid points from {grid['grid_min']} to {grid['grid_max']} A")
    for (name, atoms), row in zip(structures.items(), mbtr):
        blocks = row.reshape(-1, grid["grid_n"])
        mg_o = blocks[pair_block(SPECIES.index(8), SPECIES.index(12))]
        o_h = blocks[pair_block(SPECIES.index(1), SPECIES.index(8))]
        peak, label = (mg_o, "Mg-O") if mg_o.max() > 0 else (o_h, "O-H")
        near = x < 3.0  # the first shell only
        print(f"  {name:30s} nearest {label} peak at {x[near][np.argmax(peak[near])]:.2f} A")

    ead = dc.compute_ead(*batch, max_degree=2, cutoff=5.0, eta=[0.5, 2.0], rs=[0.0, 2.0, 4.0])
    print(f"EAD, cutoff 5.0 A: shape {ead.shape}; column (L * 2 + e) * 3 + m holds degree L, eta[e], rs[m]")
    print(f"  Mg atom 0 of the crystal, degree 0: {np.round(ead[0, :6], 3)}")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    angles = run_with_progress("MBTR angles", lambda: dc.compute_mbtr(
        *long_batch, species=SPECIES, geometry=3, grid_min=0.0, grid_max=180.0, grid_n=91, grid_sigma=2.0,
        scale=0.5, r_cut=3.0, normalization=1, control=control), control)
    print(f"MBTR of angles (degrees) of {len(copies)} rattled supercells: shape {angles.shape}")


if __name__ == "__main__":
    main_guard(main)
