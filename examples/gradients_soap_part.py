"""SOAP part of examples/gradients.py: forces and virial of a linear model on SOAP rows."""

import numpy as np

import _descriptor_cpp as dc
from _batch import example_structures, gto_basis, rattled_copies, to_batch


def soap_example():
    """A linear model E = sum over atoms of w . row: its forces and virial from the summed gradients, checked
    against a central difference of E."""
    atoms = rattled_copies(example_structures()["MgO supercell with a vacancy"], 1)[0]
    opts = dc.SoapOptions()
    opts.species, opts.species_weights = [8, 12], [1.0, 1.0]
    opts.r_cut, opts.sigma, opts.n_max, opts.l_max = 4.0, 0.5, 4, 3
    opts.alphas, opts.betas = gto_basis(opts.n_max, opts.l_max, opts.r_cut)
    opts.inner_average = False  # one row per atom
    calc = dc.SoapCalculator(opts)
    weights = np.random.default_rng(0).normal(size=calc.feature_count) / calc.feature_count

    numbers, positions, cells, pbc, offsets = to_batch([atoms])
    rows, gradients, strain = calc.compute_gradients(numbers, positions, cells, pbc, offsets, summed=True)
    energy = rows.sum(axis=0) @ weights
    forces = -gradients @ weights  # (atoms, 3)
    volume = abs(np.linalg.det(cells[0]))
    stress = (strain[0] @ weights) / volume  # dE/d(strain) / V, eV/A^3 for E in eV

    def energy_at(moved_positions, moved_cells):
        return calc.compute(numbers, moved_positions, moved_cells, pbc, offsets, inner_average=False).sum(axis=0) @ weights

    h = 1e-5
    plus, minus = positions.copy(), positions.copy()
    plus[0, 2] += h
    minus[0, 2] -= h
    difference = -(energy_at(plus, cells) - energy_at(minus, cells)) / (2 * h)
    print(f"SOAP, {len(atoms)} atoms, {calc.feature_count} features: E = {energy:.6f}")
    print(f"  force on atom 0 along z: {forces[0, 2]:.8f} (central difference {difference:.8f})")
    print(f"  sum of the forces (translation): {np.abs(forces.sum(axis=0)).max():.1e}")
    print(f"  stress (dE/d strain / V): diagonal {np.diag(stress)}")

    # The sparse layout: one block of gradients per (row, atom) pair.
    rows, pairs, pair_gradients, row_strain = calc.compute_gradients(numbers, positions, cells, pbc, offsets)
    print(f"  sparse: {len(pairs)} pairs, {len(pairs) / len(rows):.1f} a row, "
          f"{pair_gradients.nbytes / 2**20:.1f} MiB of gradients")


if __name__ == "__main__":
    soap_example()
