"""PolySOAP throughput: atomic environments per second on a 2016-atom NaCl crystal.

Rock-salt crystal of 7 x 6 x 6 conventional cells (a = 5.64, slightly rattled),
alpha_max 8 per species, l_max 6, rcut_hard 5, no compression. Prints
environments per second at one thread and at all threads, for the crystal as
one structure and for a batch of eight copies.
"""

import os

import numpy as np

import _descriptor_cpp as zv
from _common import best_time, rock_salt

A = 5.64
REPS = (7, 6, 6)


def options(threads):
    o = zv.PolySoapOptions()
    o.species = [11, 17]
    o.alpha_max = [8, 8]
    o.atom_sigma_r = [0.5, 0.5]
    o.atom_sigma_r_scaling = [0.0, 0.0]
    o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_t_scaling = [0.0, 0.0]
    o.amplitude_scaling = [1.0, 1.0]
    o.central_weight = [1.0, 1.0]
    o.l_max = 6
    o.rcut_hard = 5.0
    o.rcut_soft = 5.0
    o.num_threads = threads
    return o


def rate(calc, arrays, atoms, repeats):
    return atoms / best_time(lambda: calc.compute(*arrays), repeats)


def main():
    numbers, positions, cell = rock_salt(A, REPS)
    n = len(numbers)
    one = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, n], np.int64))
    copies = 8
    many = (
        np.tile(numbers, copies),
        np.tile(positions, (copies, 1)),
        np.tile(cell[None], (copies, 1, 1)),
        np.ones((copies, 3), np.int32),
        np.arange(copies + 1, dtype=np.int64) * n,
    )
    cores = os.cpu_count() or 1
    print(f"PolySOAP, {n} atoms, alpha_max 8+8, l_max 6, rcut_hard 5, features "
          f"{zv.PolySoapCalculator(options(1)).feature_count}")
    for threads in sorted({1, 2, 4, cores}):
        calc = zv.PolySoapCalculator(options(threads))
        single = rate(calc, one, n, 3)
        batch = rate(calc, many, copies * n, 2)
        print(f"  {threads:2d} thread(s): one structure {single:10.0f} env/s ({single / threads:8.0f} per thread), "
              f"batch of {copies} {batch:10.0f} env/s ({batch / threads:8.0f} per thread)")


if __name__ == "__main__":
    main()
