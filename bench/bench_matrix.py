"""Ewald sum matrix throughput (compute_matrix, kind 1) on one thread and on all.

compute_matrix takes no thread count: its region uses the runtime's default
team, so each setting runs in a child process with OMP_NUM_THREADS set.
Prints one line per case: atoms per structure, batch size, threads, best wall
time of the repeats, milliseconds per structure and the speed-up over one thread.
"""

import argparse
import json
import os
import time

import numpy as np

from _common import run_child

CASES = [(64, 128), (256, 32)]  # (atoms per structure, structures per batch)
DENSITY = 0.08  # atoms per cubic angstrom, about that of a dense solid
REPEATS = 3


def make_batch(atoms, structures, seed=0):
    rng = np.random.default_rng(seed)
    side = (atoms / DENSITY) ** (1.0 / 3.0)
    cell = np.array([[side, 0.0, 0.0], [0.1 * side, side, 0.0], [-0.05 * side, 0.08 * side, side]])
    frac = rng.uniform(0.0, 1.0, (atoms * structures, 3))
    return dict(
        numbers=rng.integers(1, 30, atoms * structures).astype(np.int32),
        positions=frac @ cell,
        cells=np.tile(cell, (structures, 1, 1)),
        pbc=np.ones((structures, 3), dtype=np.int32),
        offsets=np.arange(structures + 1, dtype=np.int64) * atoms,
    )


def child():
    import _descriptor_cpp as dc

    results = []
    for atoms, structures in CASES:
        batch = make_batch(atoms, structures)
        dc.compute_matrix(**make_batch(atoms, 2, seed=1), n_atoms_max=atoms, permutation="none", kind=1)
        best = float("inf")
        for _ in range(REPEATS):
            start = time.perf_counter()
            dc.compute_matrix(**batch, n_atoms_max=atoms, permutation="none", kind=1)
            best = min(best, time.perf_counter() - start)
        results.append(best)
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
    print(f"bench_matrix: Ewald sum matrix, best of {REPEATS}, {all_threads} hardware threads")
    for (atoms, structures), t1, tn in zip(CASES, serial, parallel):
        for threads, t in ((1, t1), (all_threads, tn)):
            print(f"  {atoms:4d} atoms x {structures:4d} structures  threads {threads:2d}  "
                  f"{t * 1e3:9.1f} ms  {t * 1e3 / structures:8.2f} ms/structure  speed-up {t1 / t:5.2f}")


if __name__ == "__main__":
    main()
