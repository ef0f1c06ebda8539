"""Periodic neighbour graphs of MgO structures and a water molecule, starting from ASE."""

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import example_structures, main_guard


def main():
    for name, atoms in example_structures().items():
        numbers, positions, cells, pbc, _ = zv.batch([atoms])
        cutoff = 2.5  # Angstrom: the first Mg-O shell is at 2.105 A
        offsets, neighbors, shifts, vectors, d2 = dc.build_neighbor_graph(numbers, positions, cells[0], pbc[0],
                                                                          cutoff)
        # Row i is offsets[i] .. offsets[i + 1] - 1 and holds atom i itself (shift 0, distance 0).
        coordination = np.diff(offsets) - 1
        nearest = np.sqrt(d2[d2 > 0].min())
        print(f"{name:30s} {len(atoms):3d} atoms, {len(neighbors)} entries within {cutoff} A,"
              f" coordination {sorted(set(coordination.tolist()))}, nearest distance {nearest:.4f} A")
        if name.startswith("MgO supercell"):
            mg = numbers == 12
            print(f"  Mg atoms next to the vacancy (5 O neighbours): {int(np.sum(coordination[mg] == 5))}")
            images = np.any(shifts != 0, axis=1)
            print(f"  entries that reach into a neighbouring cell: {int(images.sum())}")


if __name__ == "__main__":
    main_guard(main)
