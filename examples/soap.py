"""SOAP power spectra of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def soap_options(inner_average):
    opts = dc.SoapOptions()
    opts.species = SPECIES
    opts.species_weights = [1.0] * len(SPECIES)
    opts.r_cut, opts.sigma = 5.0, 0.5  # Angstrom
    opts.n_max, opts.l_max = 6, 4
    opts.radial_basis = 0  # GTO basis, exponents and orthonormalisation supplied here
    opts.alphas, opts.betas = zv.gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    opts.compression = 0  # every unordered species pair
    opts.inner_average = inner_average
    return opts


def main():
    args = parse_args(__doc__)
    structures = example_structures()

    # One row per structure: the power spectrum of the averaged density.
    averaged = dc.SoapCalculator(soap_options(inner_average=True))
    rows = averaged.compute(*zv.batch(list(structures.values())), inner_average=True)
    print(f"SOAP, r_cut 5.0 A, sigma 0.5 A, n_max 6, l_max 4: {averaged.feature_count} features")
    for (name, atoms), row in zip(structures.items(), rows):
        print(f"  {name:30s} {len(atoms):3d} atoms  |p| = {np.linalg.norm(row):.6f}")
    crystal, vacancy = rows[0], rows[1]
    print(f"  distance crystal - vacancy supercell: {np.linalg.norm(crystal - vacancy):.6f}")

    # One row per atom for many rattled copies: a long call with progress.
    per_atom = dc.SoapCalculator(soap_options(inner_average=False))
    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("SOAP per atom", lambda: per_atom.compute(*batch, control=control,
                                                                         inner_average=False), control)
    print(f"per-atom SOAP of {len(copies)} rattled supercells: shape {result.shape}")
    mg = batch[0] == 12
    print(f"  mean |p| of Mg atoms {np.linalg.norm(result[mg], axis=1).mean():.6f},"
          f" of O atoms {np.linalg.norm(result[~mg], axis=1).mean():.6f}")


if __name__ == "__main__":
    main_guard(main)
