"""MBTR throughput (compute_mbtr) for the two- and three-body terms, grid 100,
on 64- and 256-atom cells, one thread and all threads.

compute_mbtr has no thread count of its own (it runs on the runtime's default
team, a batch split over its structures), so each thread setting runs in a
child process with OMP_NUM_THREADS set. Prints, per term and cell size: best wall
time of the repeats, structures per second, the growth of the time per
structure from 64 to 256 atoms and the speed-up over one thread.
"""

import argparse
import json
import os
import time

import numpy as np

from _common import run_child

SIZES = [(64, 32), (256, 8)]  # (atoms per structure, structures per batch)
DENSITY = 0.08  # atoms per cubic angstrom, about that of a dense solid
REPEATS = 3
SPECIES = [1, 6, 8]
TERMS = {
    "k2 distance, global, r_cut 6": dict(geometry=1, weighting=3, r_cut=6.0, grid_min=0.0, grid_max=6.0,
                                         grid_sigma=0.05, grid_n=100),
    "k3 angle, global, r_cut 4": dict(geometry=3, weighting=3, r_cut=4.0, grid_min=0.0, grid_max=180.0,
                                      grid_sigma=2.0, grid_n=100),
    "k3 angle, local, r_cut 4": dict(geometry=3, weighting=3, r_cut=4.0, grid_min=0.0, grid_max=180.0,
                                     grid_sigma=2.0, grid_n=100, local=True),
}


def make_batch(atoms, structures, seed=0):
    rng = np.random.default_rng(seed)
    side = (atoms / DENSITY) ** (1.0 / 3.0)
    cell = np.array([[side, 0.0, 0.0], [0.1 * side, side, 0.0], [-0.05 * side, 0.08 * side, side]])
    frac = rng.uniform(0.0, 1.0, (atoms * structures, 3))
    return dict(
        numbers=rng.choice(SPECIES, atoms * structures).astype(np.int32),
        positions=frac @ cell,
        cells=np.tile(cell, (structures, 1, 1)),
        pbc=np.ones((structures, 3), dtype=np.int32),
        offsets=np.arange(structures + 1, dtype=np.int64) * atoms,
    )


def child():
    import _descriptor_cpp as dc

    results = {}
    for name, kw in TERMS.items():
        for atoms, structures in SIZES:
            batch = make_batch(atoms, structures)
            dc.compute_mbtr(**make_batch(atoms, 1, seed=1), species=SPECIES, **kw)
            best = float("inf")
            for _ in range(REPEATS):
                start = time.perf_counter()
                dc.compute_mbtr(**batch, species=SPECIES, **kw)
                best = min(best, time.perf_counter() - start)
            results[f"{name}|{atoms}"] = best
    print(json.dumps(results))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if args.child:
        child()
        return
    all_threads = os.cpu_count() or 1
    serial = run_child(__file__, 1)
    parallel = run_child(__file__, None)
    print(f"bench_mbtr: compute_mbtr, grid 100, density {DENSITY}/A^3, best of {REPEATS}, "
          f"{all_threads} hardware threads")
    for name in TERMS:
        print(f"  {name}")
        for threads, times in ((1, serial), (all_threads, parallel)):
            per = {}
            for atoms, structures in SIZES:
                t = times[f"{name}|{atoms}"]
                per[atoms] = t / structures
                print(f"    {atoms:4d} atoms x {structures:3d}  threads {threads:2d}  {t * 1e3:9.1f} ms  "
                      f"{structures / t:9.1f} structures/s  speed-up {serial[f'{name}|{atoms}'] / t:5.2f}")
            small, large = SIZES[0][0], SIZES[-1][0]
            print(f"    time per structure x{per[large] / per[small]:.2f} from {small} to {large} atoms "
                  f"(atoms x{large / small:.0f}), threads {threads}")


if __name__ == "__main__":
    main()
