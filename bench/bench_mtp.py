"""Moment-tensor throughput: atomic environments per second on a 2000-atom two-species crystal.

Rock-salt crystal of 6 x 6 x 7 conventional cells (a = 4.0, slightly rattled, 2016
atoms, about 65 neighbours within 5.0). Native descriptor with radial basis size 8
at the default rank 2 and one radial function, and a larger set (rank 4, two
radial functions); also an MTP-2 potential of the same basis written here, with
basic moments up to a + b + c = 4 and their pairwise products. Prints environments
per second at one thread and at all threads.
"""

import os
import tempfile

import numpy as np

import _descriptor_cpp as zv
from _common import best_time, rock_salt

A = 4.0
REPS = (6, 6, 7)
MAX_DIST = 5.0


def native_options(rank, radial_funcs, threads):
    o = zv.MtpOptions()
    o.species = [11, 17]
    o.min_dist = 1.0
    o.max_dist = MAX_DIST
    o.radial_basis_size = 8
    o.radial_funcs_count = radial_funcs
    o.max_rank = rank
    o.num_threads = threads
    return o


def write_mtp2(path, D=8, R=4, degree=4):
    rng = np.random.default_rng(1)
    basic = [(mu, a, b, s - a - b) for mu in range(R) for s in range(degree + 1) for a in range(s + 1)
             for b in range(s - a + 1)]
    n_basic = len(basic)
    times = [(i, j, 1, n_basic + k) for k, (i, j) in enumerate((i, j) for i in range(0, n_basic, 3)
                                                                for j in range(i, n_basic, 5))]
    n_moments = n_basic + len(times)
    lines = ["MTP", "version = 1.1.0", "potential_name = bench", "species_count = 2", "potential_tag = ",
             "radial_basis_type = RBChebyshev", f"min_dist = 1.0", f"max_dist = {MAX_DIST}",
             f"radial_basis_size = {D}", f"radial_funcs_count = {R}", "radial_coeffs"]
    for ci in range(2):
        for cj in range(2):
            lines.append(f"{ci}-{cj}")
            for _ in range(R):
                lines.append("{" + ", ".join(f"{v:.6f}" for v in rng.normal(size=D)) + "}")
    lines += [f"alpha_moments_count = {n_moments}", f"alpha_index_basic_count = {n_basic}",
              "alpha_index_basic = {" + ", ".join("{%d, %d, %d, %d}" % r for r in basic) + "}",
              f"alpha_index_times_count = {len(times)}",
              "alpha_index_times = {" + ", ".join("{%d, %d, %d, %d}" % r for r in times) + "}",
              f"alpha_scalar_moments = {n_moments}",
              "alpha_moment_mapping = {" + ", ".join(str(k) for k in range(n_moments)) + "}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def rate(calc, arrays, repeats=3):
    return len(arrays[0]) / best_time(lambda: calc.compute(*arrays), repeats)


def main():
    numbers, positions, cell = rock_salt(A, REPS)
    arrays = (numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))
    batch = (np.tile(numbers, 4), np.tile(positions, (4, 1)), np.tile(cell[None], (4, 1, 1)),
             np.ones((4, 3), np.int32), np.arange(5, dtype=np.int64) * len(numbers))
    cores = os.cpu_count() or 1
    print(f"moment tensors, {len(numbers)} atoms, max_dist {MAX_DIST}, {cores} cores")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.mtp")
        write_mtp2(path)
        cases = [("native D 8, R 1, rank 2", lambda t: native_options(2, 1, t)),
                 ("native D 8, R 2, rank 4", lambda t: native_options(4, 2, t))]
        for label, make in cases:
            for threads in (1, 0):
                calc = zv.MtpCalculator(make(threads))
                name = "1 thread" if threads == 1 else "all threads"
                print(f"{label:28s} {calc.feature_count:6d} columns  {name:11s} "
                      f"one structure {rate(calc, arrays):10.0f} env/s   4 copies {rate(calc, batch):10.0f} env/s")
        for threads in (1, 0):
            o = native_options(2, 1, threads)
            o.potential_path = path
            calc = zv.MtpCalculator(o)
            name = "1 thread" if threads == 1 else "all threads"
            print(f"{'MTP-2 D 8, R 4, degree 4':28s} {calc.feature_count:6d} columns  {name:11s} "
                  f"one structure {rate(calc, arrays):10.0f} env/s   4 copies {rate(calc, batch):10.0f} env/s")


if __name__ == "__main__":
    main()
