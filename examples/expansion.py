"""Pair tables, sorted distances, composition and spherical expansions (density and LODE) of MgO structures and
a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    names = list(structures)
    batch = zv.batch(list(structures.values()))
    numbers = batch[0]
    S = len(SPECIES)

    # A half list keeps each pair of distinct atoms once (lower index first).
    pairs, pair_offsets = dc.compute_neighbor_list(*batch, 2.5, full_neighbor_list=False)
    print(f"pairs within 2.5 A, half list: shape {pairs.shape}, per structure {np.diff(pair_offsets).tolist()}")
    first = pairs[pair_offsets[1]]  # indices are batch-wide: the supercell's atoms start at 8
    print(f"  first pair of the supercell: atoms {int(first[0])}-{int(first[1])}, shift {first[2:5].astype(int)},"
          f" distance {first[8]:.4f} A")

    composition = dc.compute_atomic_composition(*batch, SPECIES)
    for name, row in zip(names, composition):
        print(f"  {name:30s} H, O, Mg atoms: {row.astype(int).tolist()}")

    M = 6  # the six nearest neighbours of each species, padded with the cutoff
    distances = dc.compute_sorted_distances(*batch, SPECIES, 4.0, M)
    o_block = distances[:, SPECIES.index(8) * M:(SPECIES.index(8) + 1) * M]
    print(f"sorted distances, cutoff 4.0 A: shape {distances.shape}; Mg atom 0 to its O neighbours (A):"
          f" {np.round(o_block[0], 3).tolist()}")

    N, L = 4, 3  # max_radial, max_angular
    power = dc.compute_spherical_expansion(*batch, SPECIES, cutoff=4.0, density_width=0.5, max_radial=N,
                                           max_angular=L, kind=3)
    pair_count = S * (S + 1) // 2
    print(f"power spectrum (kind 3), cutoff 4.0 A: shape {power.shape}, {pair_count} species pairs x {L + 1}"
          f" degrees x {N + 1}^2 radial pairs in the block of the atom's own species")
    blocks = power.reshape(len(numbers), S, pair_count, L + 1, N + 1, N + 1)
    own = blocks[np.arange(len(numbers)), [SPECIES.index(z) for z in numbers]]
    water_o = int(batch[4][2])  # the water box's first atom is its oxygen
    print(f"  O of the water box, pair (H, H), l = 0, n = n' = 0: {own[water_o, 0, 0, 0, 0]:.6f}")

    crystal = zv.batch([structures["MgO crystal"]])
    lode = dc.compute_spherical_expansion(*crystal, [8, 12], cutoff=4.0, density_width=1.0, max_radial=N,
                                          max_angular=L, kind=4, k_cutoff=3.0, exponent=1)
    c = lode.reshape(len(crystal[0]), 2, 2, (L + 1) ** 2, N + 1)
    print(f"LODE (kind 4, exponent 1, k_cutoff 3.0 1/A) of the crystal: shape {lode.shape};"
          f" Mg atom 0, O potential, l = 0: {np.round(c[0, 1, 0, 0, :3], 6).tolist()}")

    water = zv.batch([structures["H2O in a 10 A box"]])
    values, by_pair_offsets, pair_rows = dc.compute_spherical_expansion_by_pair(*water, [1, 8], cutoff=4.0,
                                                                               max_radial=N, max_angular=L)
    print(f"expansion by pair of the water box: {values.shape[0]} pairs (centres included), {values.shape[1]}"
          f" values each; rows {by_pair_offsets.tolist()}")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    rows = run_with_progress("expansion", lambda: dc.compute_spherical_expansion(
        *long_batch, [8, 12], cutoff=4.0, max_radial=N, max_angular=L, kind=3, control=control), control)
    print(f"power spectra of {len(copies)} rattled supercells: shape {rows.shape}")


if __name__ == "__main__":
    main_guard(main)
