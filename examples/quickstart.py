"""Build a small periodic crystal and compute what the module offers."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import main_guard


def rock_salt(a=5.64, repeat=2):
    """Rock-salt NaCl, `repeat` conventional cells along each axis."""
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    na = basis
    cl = basis + 0.5 * np.array([1, 0, 0])
    grid = np.array([[i, j, k] for i in range(repeat) for j in range(repeat) for k in range(repeat)])
    frac = np.concatenate([(na[None] + grid[:, None]).reshape(-1, 3), (cl[None] + grid[:, None]).reshape(-1, 3)])
    frac = (frac / repeat) % 1.0
    numbers = np.array([11] * (len(frac) // 2) + [17] * (len(frac) // 2), dtype=np.int32)
    cell = np.eye(3) * a * repeat
    return numbers, frac @ cell, cell


def main():
    numbers, positions, cell = rock_salt()
    cells = cell[None]
    pbc = np.ones((1, 3), dtype=np.int32)
    offsets = np.array([0, len(numbers)], dtype=np.int64)
    print(f"crystal: {len(numbers)} atoms, cell {np.diag(cell)}")
    print(dc.__doc__)

    control = dc.ComputeControl()
    off, nbr, shifts, vectors, d2 = dc.build_neighbor_graph(numbers, positions, cell, pbc[0], 3.0)
    # Every row holds the atom itself (shift 0, distance 0) before its neighbours.
    print(f"neighbour graph at 3.0 A: {len(nbr)} entries, {np.diff(off)[0]} per atom"
          f" (the atom itself and {np.diff(off)[0] - 1} neighbours), nearest distance {np.sqrt(d2[d2 > 0].min()):.4f}")
    opts = dc.AcsfOptions()
    opts.species = [11, 17]
    opts.r_cut = 5.0
    opts.g2_params, opts.n_g2 = [0.5, 2.8, 1.0, 4.0], 2  # (eta, r_s) pairs
    opts.g4_params, opts.n_g4 = [0.05, 1.0, 1.0, 0.05, 2.0, -1.0], 2  # (eta, zeta, lambda)
    calc = dc.AcsfCalculator(opts)
    acsf = calc.compute(numbers, positions, cells, pbc, offsets, control=control)
    print(f"ACSF: {calc.feature_count} features, shape {acsf.shape}, first row {np.round(acsf[0, :4], 6)};"
          f" progress {control.completed()}/{control.total()}")
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [11, 17], [1.0, 1.0]
    opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 5.0, 0.5, 6, 4
    opts.inner_average = False
    opts.alphas, opts.betas = zv.gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    calc = dc.SoapCalculator(opts)
    soap = calc.compute(numbers, positions, cells, pbc, offsets, control=control, inner_average=False)
    print(f"SOAP: {calc.feature_count} features, shape {soap.shape}, first values {np.round(soap[0, :4], 6)}")
    cm = dc.compute_coulomb_matrix(numbers, positions, cells, pbc, offsets, n_atoms_max=len(numbers),
                                   permutation="eigenspectrum")
    print(f"Coulomb eigenspectrum: shape {cm.shape}, largest {np.round(cm[0, :3], 4)}")
    sine = dc.compute_matrix(numbers, positions, cells, pbc, offsets, n_atoms_max=len(numbers),
                             permutation="sorted_l2", kind=0)
    ewald = dc.compute_matrix(numbers, positions, cells, pbc, offsets, n_atoms_max=len(numbers),
                              permutation="none", kind=1, control=control)
    print(f"sine matrix: shape {sine.shape}; Ewald sum matrix: shape {ewald.shape},"
          f" first values {np.round(ewald[0, :3], 4)}")


if __name__ == "__main__":
    main_guard(main)
