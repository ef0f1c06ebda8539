"""ACSF symmetry functions of MgO structures and a water molecule, starting from ASE."""

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def acsf_options():
    opts = dc.AcsfOptions()
    opts.species = SPECIES
    opts.r_cut = 6.0  # Angstrom
    opts.g2_params, opts.n_g2 = [0.5, 2.0, 0.5, 3.0, 0.5, 4.0], 3  # (eta 1/A^2, Rs A) pairs
    opts.g4_params, opts.n_g4 = [0.005, 1.0, 1.0, 0.005, 1.0, -1.0], 2  # (eta 1/A^2, zeta, lambda)
    return opts


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    calc = dc.AcsfCalculator(acsf_options())
    S, R = len(SPECIES), 1 + 3  # radial block per neighbour species: G1 and three G2
    print(f"ACSF, r_cut 6.0 A: {calc.feature_count} features per atom "
          f"({S} radial blocks of {R}, {S * (S + 1) // 2} angular blocks of 2)")

    rows = calc.compute(*zv.batch(list(structures.values())))
    start = 0
    for name, atoms in structures.items():
        block = rows[start:start + len(atoms)]
        start += len(atoms)
        # G1 of neighbour species s sits in column s * R.
        g1 = {sym: block[0, SPECIES.index(z) * R] for sym, z in (("H", 1), ("O", 8), ("Mg", 12))}
        print(f"  {name:30s} atom 0 ({atoms[0].symbol:2s}): G1 by neighbour species "
              + ", ".join(f"{k} {v:.4f}" for k, v in g1.items()))

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("ACSF", lambda: calc.compute(*batch, control=control), control)
    print(f"ACSF of {len(copies)} rattled supercells: shape {result.shape},"
          f" mean G1 (O neighbours) of Mg atoms {result[batch[0] == 12, SPECIES.index(8) * R].mean():.4f}")


if __name__ == "__main__":
    main_guard(main)
