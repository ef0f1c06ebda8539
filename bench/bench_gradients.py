"""ACSF gradients against compute, interleaved in one run.

Rock-salt NaCl of 7 x 6 x 6 conventional cells (2 016 atoms, a = 5.64, rattled 0.05), r_cut 6: 8 G2 (eta 0.01 to
1, Rs 0 to 4), 4 G3, 8 G4 (two etas times zeta 1 and 4, lambda +-1) and 4 G5 (zeta 1 and 4, lambda +-1). Each round
times compute, compute_gradients(summed=True) and compute_gradients(summed=False) once each, at one thread and at
the largest thread count asked for (8, or fewer where fewer cores are available), one after another, so that a load
from elsewhere falls on all of them alike; the best of the rounds is kept. Prints the times, the cost of each
layout against compute, and the parallel efficiency (time at one thread over threads x time at T threads), with the
load average before and after. Then the same for a batch of 256 rattled cells of 64 atoms (the road over
structures).

    python bench/bench_gradients.py [--rounds N] [--threads T] [--batch COPIES]
"""

import argparse
import os
import time

import numpy as np

import _descriptor_cpp as zv
from _common import batch_of, rock_salt

A = 5.64
REPS = (7, 6, 6)
R_CUT = 6.0
G2 = list(zip(np.geomspace(0.01, 1.0, 8).tolist(), np.linspace(0.0, 4.0, 8).tolist()))
G3 = [0.5, 1.0, 1.5, 2.0]
ZETA_LAMBDA = [(1.0, 1.0), (1.0, -1.0), (4.0, 1.0), (4.0, -1.0)]
G4 = [(eta, z, l) for eta in (0.005, 0.05) for z, l in ZETA_LAMBDA]
G5 = [(0.01, z, l) for z, l in ZETA_LAMBDA]


def acsf_calculator(threads):
    o = zv.AcsfOptions()
    o.species = [11, 17]
    o.r_cut = R_CUT
    o.g2_params = [v for p in G2 for v in p]
    o.g3_params = list(G3)
    o.g4_params = [v for p in G4 for v in p]
    o.g5_params = [v for p in G5 for v in p]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(G2), len(G3), len(G4), len(G5)
    o.num_threads = threads
    return zv.AcsfCalculator(o)


def acsf_cases(arrays, threads):
    """(label, call) of compute and of both gradient layouts at `threads` threads."""
    calc = acsf_calculator(threads)
    return [
        ("compute", lambda: calc.compute(*arrays)),
        ("summed", lambda: calc.compute_gradients(*arrays, summed=True)),
        ("sparse", lambda: calc.compute_gradients(*arrays)),
    ]


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(title, arrays, counts, rounds):
    """Best of `rounds` interleaved rounds of every case at every thread count; prints the table."""
    cases = {t: acsf_cases(arrays, t) for t in counts}
    calc = acsf_calculator(1)
    rows, pairs, gradients, strain = calc.compute_gradients(*arrays)
    sparse_bytes = rows.nbytes + pairs.nbytes + gradients.nbytes + strain.nbytes
    n_pairs = len(pairs)
    del rows, pairs, gradients, strain
    summed_bytes = sum(a.nbytes for a in calc.compute_gradients(*arrays, summed=True))
    print(f"{title}: {len(arrays[0])} atoms in {len(arrays[4]) - 1} structure(s), r_cut {R_CUT}, "
          f"{calc.feature_count} features, {n_pairs} pairs; sparse layout {sparse_bytes / 2**20:.0f} MiB, "
          f"summed {summed_bytes / 2**20:.1f} MiB")
    print(f"  load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    for t in counts:  # warm the scratch of every thread
        for _, fn in cases[t]:
            fn()
    best = {(t, label): float("inf") for t in counts for label, _ in cases[t]}
    for _ in range(rounds):
        for t in counts:
            for label, fn in cases[t]:
                best[t, label] = min(best[t, label], timed(fn))
    print(f"  load average after:  {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    for t in counts:
        base = best[t, "compute"]
        line = "  ".join(f"{label} {best[t, label] * 1e3:7.1f} ms ({best[t, label] / base:4.2f}x)"
                         for label, _ in cases[t])
        print(f"  {t} thread(s): {line}")
    if len(counts) > 1:
        top = counts[-1]
        eff = "  ".join(f"{label} {best[1, label] / (top * best[top, label]):.2f}" for label, _ in cases[1])
        print(f"  efficiency at {top} threads: {eff}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--batch", type=int, default=256,
                        help="also a batch of this many 64-atom cells (0: only the one structure)")
    args = parser.parse_args()
    threads = min(args.threads, len(os.sched_getaffinity(0)))
    counts = sorted({1, threads})
    measure("ACSF gradients, one structure", batch_of([rock_salt(A, REPS)]), counts, args.rounds)
    if args.batch > 0:
        measure("ACSF gradients, a batch", batch_of([rock_salt(A, (2, 2, 2))] * args.batch), counts,
                max(3, args.rounds // 2))


if __name__ == "__main__":
    main()
