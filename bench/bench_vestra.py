"""Vestra-MLFF throughput: atomic environments per second on a 1000-atom two-species crystal.

Rock-salt crystal of 5 x 5 x 5 conventional cells (a = 5.64, slightly rattled) at the
default options (r_cut 6, n_radial 8, l_max 4: 518 features). Prints environments per
second at one thread and at all threads, for one structure and for a batch of eight copies
(the calculator splits structures over its threads, so one structure runs on one thread).
"""

import os
import time

import numpy as np

import _descriptor_cpp as zv

A = 5.64
REPS = 5


def crystal():
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    cells = np.array([(i, j, k) for i in range(REPS) for j in range(REPS) for k in range(REPS)])
    frac = np.concatenate([(cells[:, None, :] + site[None, None, :]).reshape(-1, 3) for site in (basis, basis + 0.5)])
    numbers = np.repeat([11, 17], len(cells) * 4).astype(np.int32)
    rng = np.random.default_rng(0)
    positions = frac * A + rng.normal(scale=0.05, size=frac.shape)
    return numbers, positions, np.eye(3) * A * REPS


def batch_of(structures):
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def rate(calc, arrays, min_time=1.0):
    n_atoms = len(arrays[0])
    calc.compute(*arrays)  # warm the per-thread scratch
    best = float("inf")
    spent = 0.0
    runs = 0
    while spent < min_time or runs < 3:
        t0 = time.perf_counter()
        calc.compute(*arrays)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return n_atoms / best


def main():
    structure = crystal()
    all_threads = len(os.sched_getaffinity(0))
    single = batch_of([structure])
    eight = batch_of([structure] * 8)
    opts = zv.VestraMlffOptions()
    opts.species = [11, 17]
    t0 = time.perf_counter()
    zv.VestraMlffCalculator(opts)
    build = time.perf_counter() - t0
    print(f"Vestra-MLFF benchmark: {len(structure[0])} atoms, default options, {all_threads} threads available")
    print(f"  {zv.VestraMlffCalculator(opts).feature_count} features; radial basis built in {build * 1e3:.1f} ms")
    for threads in sorted({1, all_threads}):
        opts.num_threads = threads
        calc = zv.VestraMlffCalculator(opts)
        one = rate(calc, single)
        many = rate(calc, eight)
        print(f"    {threads:2d} thread(s): one structure {one:10,.0f} env/s"
              f" | batch of 8 {many:10,.0f} env/s ({many / min(threads, 8):9,.0f} per core)")


if __name__ == "__main__":
    main()
