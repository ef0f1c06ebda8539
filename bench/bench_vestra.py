"""Vestra-MLFF throughput: atomic environments per second on a 1000-atom two-species crystal.

Rock-salt crystal of 5 x 5 x 5 conventional cells (a = 5.64, slightly rattled) at the
default options (r_cut 6, n_radial 8, l_max 4: 518 features). Prints environments per
second at one thread and at all threads, for one structure and for a batch of eight copies
(the calculator splits structures over its threads, so one structure runs on one thread).
"""

import os
import time

import _descriptor_cpp as zv
from _common import batch_of, rate, rock_salt

A = 5.64
REPS = 5


def main():
    structure = rock_salt(A, (REPS, REPS, REPS))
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
