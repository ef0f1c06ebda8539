"""Forces and the virial of a small made-up linear model, E = sum over the rows of w . row, on a rattled NaCl
crystal from ASE, from the analytic gradients of the rows; both checked against central differences of the
model's own energy, all displaced copies computed in one batch. Each descriptor family is its own function."""

import numpy as np
from ase.build import bulk

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import main_guard

STEP = 1e-4  # Angstrom for the positions, and unit strain


def rattled_crystal():
    """Rock-salt NaCl, two conventional cells (16 atoms), every atom displaced by about 0.05 Angstrom."""
    atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((2, 1, 1))
    atoms.rattle(stdev=0.05, seed=3)
    return atoms


def made_up_weights(width, seed=0):
    """Weights of the linear model, eV per unit of each column (random numbers, not a fitted potential)."""
    return np.random.default_rng(seed).normal(0.0, 1.0 / np.sqrt(width), width)


def displaced_copies(atoms):
    """Copies of atoms with one coordinate moved by +-STEP, then copies strained by +-STEP in one component."""
    copies = []
    for i in range(len(atoms)):
        for a in range(3):
            for sign in (1, -1):
                copy = atoms.copy()
                copy.positions[i, a] += sign * STEP
                copies.append(copy)
    for a in range(3):
        for b in range(3):
            for sign in (1, -1):
                strain = np.eye(3)
                strain[a, b] += sign * STEP
                copy = atoms.copy()
                # Every position x becomes (I + e) x, and every cell vector likewise.
                copy.set_cell(atoms.cell.array @ strain.T, scale_atoms=False)
                copy.positions = atoms.positions @ strain.T
                copies.append(copy)
    return copies


def check_linear_model(name, calc, atoms, **rows_of_atoms):
    """Energy, forces and virial of the made-up model from compute_gradients, against central differences.
    rows_of_atoms: what compute needs to make the same rows as compute_gradients (one per atom)."""
    weights = made_up_weights(calc.feature_count)
    rows, gradients, strain = calc.compute_gradients(*zv.batch([atoms]), summed=True)
    energy = rows.sum(axis=0) @ weights
    forces = -gradients @ weights        # (atoms, 3), eV/Angstrom
    virial = -strain[0] @ weights        # (3, 3), eV
    stress = -virial / atoms.get_volume()  # eV/Angstrom^3: (1/V) dE/d strain, as ASE's get_stress

    # The sparse layout holds the same derivatives row by row: summed over the rows of each atom it gives the same
    # forces.
    _, pairs, row_gradients, _ = calc.compute_gradients(*zv.batch([atoms]))
    by_atom = np.zeros_like(gradients)
    np.add.at(by_atom, pairs[:, 1], row_gradients)

    copies = displaced_copies(atoms)
    energies = calc.compute(*zv.batch(copies), **rows_of_atoms).reshape(len(copies), len(atoms), -1).sum(axis=1) @ weights
    differences = (energies[0::2] - energies[1::2]) / (2 * STEP)
    fd_forces = -differences[:3 * len(atoms)].reshape(len(atoms), 3)
    fd_virial = -differences[3 * len(atoms):].reshape(3, 3)

    print(f"{name}: {calc.feature_count} features, {len(atoms)} atoms, {len(pairs)} pairs; made-up energy "
          f"{energy:.6f} eV")
    for i in range(2):
        print(f"  force on atom {i} ({atoms[i].symbol:2s})  analytic   {np.array2string(forces[i], precision=6)} eV/A")
        print(f"                          difference {np.array2string(fd_forces[i], precision=6)} eV/A")
    print(f"  forces: largest {np.abs(forces).max():.4f} eV/A, largest difference from the central difference "
          f"{np.abs(forces - fd_forces).max():.1e} eV/A; sparse layout summed over rows agrees to "
          f"{np.abs(-by_atom @ weights - forces).max():.1e}")
    print("  virial analytic (eV)")
    print("    " + np.array2string(virial, precision=6).replace("\n", "\n    "))
    print("  virial central difference (eV)")
    print("    " + np.array2string(fd_virial, precision=6).replace("\n", "\n    "))
    print(f"  virial: largest difference {np.abs(virial - fd_virial).max():.1e} eV; stress xx yy zz "
          f"{np.array2string(np.diag(stress) * 160.21766, precision=4)} GPa")
    return np.abs(forces - fd_forces).max(), np.abs(virial - fd_virial).max()


def acsf():
    """An ACSF calculator of 8 G2, 2 G3, 4 G4 and 2 G5 functions for Na and Cl, r_cut 5 Angstrom."""
    opts = dc.AcsfOptions()
    opts.species = [11, 17]
    opts.r_cut = 5.0
    g2 = [(eta, rs) for eta, rs in zip(np.geomspace(0.02, 1.0, 8), np.linspace(0.0, 4.0, 8))]
    opts.g2_params, opts.n_g2 = [float(v) for p in g2 for v in p], len(g2)
    opts.g3_params, opts.n_g3 = [0.8, 1.6], 2
    opts.g4_params, opts.n_g4 = [0.01, 1.0, 1.0, 0.01, 1.0, -1.0, 0.05, 4.0, 1.0, 0.05, 4.0, -1.0], 4
    opts.g5_params, opts.n_g5 = [0.02, 1.0, 1.0, 0.02, 2.0, -1.0], 2
    return "ACSF", dc.AcsfCalculator(opts), {}


def soap():
    """A SOAP calculator with the GTO basis for Na and Cl: r_cut 4 Angstrom, sigma 0.5, n_max 4, l_max 3, one row
    per atom, smooth for forces. Its neighbours reach r_cut + 3.717 sigma = 5.86 Angstrom, where a cut Gaussian
    would make the rows jump; weighting function 1 with r0 at that reach takes every image's weight, and its slope,
    smoothly to zero there (docs/soap.md, "Smooth rows for forces"), so the rows and forces are continuous as
    images come and go."""
    opts = dc.SoapOptions(species=[11, 17], species_weights=[1.0, 1.0], r_cut=4.0, sigma=0.5, n_max=4, l_max=3,
                          inner_average=False)
    opts.alphas, opts.betas = zv.gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    opts.weighting_has_function, opts.weighting_function = True, 1  # c (1 + 2x^3 - 3x^2)^m, x = r / r0
    opts.weighting_r0 = opts.r_cut + 3.7169221888498383 * opts.sigma
    opts.weighting_c, opts.weighting_m = 1.0, 1.0
    return "SOAP", dc.SoapCalculator(opts), {"inner_average": False}


FAMILIES = [acsf, soap]


def main():
    atoms = rattled_crystal()
    for family in FAMILIES:
        name, calc, rows_of_atoms = family()
        force_error, virial_error = check_linear_model(name, calc, atoms, **rows_of_atoms)
        # Central differences of step 1e-4 carry errors of some 1e-9 to 1e-7 (the step squared).
        print(f"  {name} agrees with the differences: {force_error < 1e-5 and virial_error < 1e-5}")


if __name__ == "__main__":
    main_guard(main)
