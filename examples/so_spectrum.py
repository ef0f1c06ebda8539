"""SO(3) power spectra, SO(4) bispectra and SNAP-like bispectra of MgO structures and a water molecule, starting
from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard, parse_args, rattled_copies, run_with_progress


def triples(J, diagonal, snap):
    """The (j1, j2, j) of each column of a bispectrum row, in column order (doubled indices)."""
    if snap and diagonal == 2:
        return [(j, j, j) for j in range(J + 1)]
    out = []
    for j1 in range(J + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(J, j1 + j2) + 1, 2):
                if not snap:
                    keep = j >= j1
                elif diagonal == 1:
                    keep = j1 == j2
                elif diagonal == 3:
                    keep = j >= j1
                else:
                    keep = True
                if keep:
                    out.append((j1, j2, j))
    return out


def main():
    args = parse_args(__doc__)
    structures = example_structures()
    batch = zv.batch(list(structures.values()))
    numbers, offsets = batch[0], batch[4]

    n_max, l_max, cutoff = 4, 4, 3.5  # cutoff in Angstrom
    so3 = dc.compute_so_spectrum(*batch, kind=0, n_max=n_max, l_max=l_max, cutoff=cutoff, alpha=2.0)
    print(f"SO(3) power spectrum, n_max {n_max}, l_max {l_max}, cutoff {cutoff} A: shape {so3.shape}"
          f" ({n_max * (n_max + 1) // 2} radial pairs x {l_max + 1} degrees)")
    spectra = so3.reshape(len(numbers), n_max * (n_max + 1) // 2, l_max + 1)
    for name, start in zip(structures, offsets[:-1]):
        print(f"  {name:30s} atom {start} ({'H O Mg'.split()[[1, 8, 12].index(numbers[start])]}),"
              f" (u, v) = (1, 1) by degree: {(np.round(spectra[start, 0], 4) + 0.0).tolist()}")

    so4 = dc.compute_so_spectrum(*batch, kind=2, l_max=2, cutoff=cutoff, rfac0=0.99363, normalize_u=True)
    print(f"SO(4) bispectrum, l_max 2 (j up to 4): shape {so4.shape}, columns (j1, j2, j) {triples(4, 3, False)[:5]}"
          " ...")

    # SNAP-like bispectrum with a radius per atom: a pair (i, k) reaches (R_i + R_k) * rcutfac.
    radii = {1: 0.6, 8: 1.4, 12: 1.6}
    per_atom = [radii[z] for z in numbers.tolist()]
    snap = dc.compute_so_spectrum(*batch, kind=3, twojmax=6, diagonal=3, cutoff=cutoff, rfac0=0.99363,
                                  rcutfac=1.2, neighbor_radii=per_atom,
                                  neighbor_weights=[1.0 if z == 8 else 0.5 for z in numbers.tolist()])
    cols = triples(6, 3, True)
    print(f"SNAP-like bispectrum, twojmax 6, diagonal 3: shape {snap.shape}; Mg atom 0, (0, 0, 0) = {snap[0, 0]:.4f},"
          f" ({', '.join(map(str, cols[-1]))}) = {snap[0, -1]:.4f}")

    copies = rattled_copies(structures["MgO supercell with a vacancy"], args.copies)
    long_batch = zv.batch(copies)
    control = dc.ComputeControl()
    rows = run_with_progress("SO(3)", lambda: dc.compute_so_spectrum(
        *long_batch, kind=0, n_max=n_max, l_max=l_max, cutoff=cutoff, control=control), control)
    print(f"SO(3) power spectra of {len(copies)} rattled supercells: shape {rows.shape}")


if __name__ == "__main__":
    main_guard(main)
