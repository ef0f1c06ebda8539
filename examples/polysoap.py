"""PolySOAP descriptors of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress

SPECIES = [1, 8, 12]  # H, O, Mg


def polysoap_options(compression="", central_species=()):
    opts = dc.PolySoapOptions()
    S = len(SPECIES)
    opts.species = SPECIES
    opts.alpha_max = [4] * S  # radial functions per species
    opts.atom_sigma_r, opts.atom_sigma_r_scaling = [0.5] * S, [0.05] * S  # width 0.5 A + 0.05 r
    opts.atom_sigma_t, opts.atom_sigma_t_scaling = [0.5] * S, [0.05] * S
    opts.amplitude_scaling = [1.0] * S  # (1 + 2x^3 - 3x^2) decay towards the cut-off
    opts.central_weight = [1.0] * S
    opts.rcut_hard, opts.rcut_soft = 5.0, 4.0  # Angstrom: soft region from 4 to 5 A
    opts.l_max = 4
    opts.compression = compression
    opts.central_species = list(central_species)
    return opts


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))

    full = dc.PolySoapCalculator(polysoap_options())
    rows = full.compute(*batch)
    N, L = 4 * len(SPECIES), 5
    print(f"PolySOAP, rcut 5.0 A (soft from 4.0 A), 12 radial channels, l_max 4: {full.feature_count} features"
          f" ({N * (N + 1) // 2} channel pairs x {L} degrees)")
    start = 0
    for name, atoms in structures.items():
        block = rows[start:start + len(atoms)]
        start += len(atoms)
        print(f"  {name:30s} atom 0 ({atoms[0].symbol:2s}): |row| = {np.linalg.norm(block[0]):.6f},"
              f" largest feature {block[0].max():.6f}")

    # Oxygen centres only, with the species-summed "2_1" compression: n^2 S L features.
    oxygen = dc.PolySoapCalculator(polysoap_options("2_1", central_species=[8]))
    o_rows = oxygen.compute(*batch)
    is_o = batch[0] == 8
    unit = np.isclose(np.linalg.norm(o_rows[is_o], axis=1), 1.0, rtol=1e-12)
    print(f"compression 2_1, oxygen centres: {oxygen.feature_count} features; {int(unit.sum())} O rows of length 1,"
          f" {int(np.count_nonzero(~np.any(o_rows[~is_o], axis=1)))} zero rows of other atoms")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    result = run_with_progress("PolySOAP", lambda: oxygen.compute(*long_batch, control=control), control)
    o_centres = result[long_batch[0] == 8]
    print(f"PolySOAP of {len(copies)} rattled supercells: shape {result.shape},"
          f" spread of the O rows {np.linalg.norm(o_centres - o_centres.mean(axis=0), axis=1).mean():.6f}")


if __name__ == "__main__":
    main_guard(main)
