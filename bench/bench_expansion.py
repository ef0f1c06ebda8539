"""Expansion family throughput.

Spherical expansion: atoms per second on a two-species rock-salt crystal of
2 016 atoms (cutoff 5, max_radial 8, max_angular 6), one thread and all
threads; the pair table against build_neighbor_graph on the same structure.
LODE: time and peak memory for cubic cells of 8, 64 and 512 atoms at the
default k_cutoff, and the growth exponent of the time with the atom count.

    python bench/bench_expansion.py [--repeat N] [--threads T]
"""

import argparse
import os
import resource
import subprocess
import sys

import numpy as np

import _descriptor_cpp as d
from _common import best_time, rock_salt_by_cell

CUTOFF, N_MAX, L_MAX = 5.0, 8, 6


def as_batch(numbers, positions, cell, copies=1):
    n = len(numbers)
    return (
        np.tile(numbers, copies).astype(np.int32),
        np.tile(positions, (copies, 1)),
        np.tile(cell, (copies, 1, 1)),
        np.ones((copies, 3), np.int32),
        np.arange(copies + 1, dtype=np.int64) * n,
    )


def peak_rss_mb():
    # VmHWM starts afresh with every exec (ru_maxrss is inherited from the parent).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--lode", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.lode:
        lode_case(args.lode, args.threads, args.repeat)
        return

    numbers, positions, cell = rock_salt_by_cell((6, 6, 7))
    n = len(numbers)
    species = [11, 17]
    print(f"spherical expansion: rock salt, {n} atoms, cutoff {CUTOFF}, max_radial {N_MAX}, max_angular {L_MAX}")
    for label, copies in (("one structure", 1), ("batch of 8 copies", 8)):
        b = as_batch(numbers, positions, cell, copies)
        for threads in (1, args.threads):
            t = best_time(
                lambda: d.compute_spherical_expansion(*b, species, cutoff=CUTOFF, max_radial=N_MAX,
                                                      max_angular=L_MAX, num_threads=threads),
                args.repeat,
            )
            rate = n * copies / t
            print(f"  {label:18s} threads {threads:3d}: {rate:12.0f} atoms/s ({rate / threads:10.0f} per thread)")

    b = as_batch(numbers, positions, cell)
    t_pairs = best_time(lambda: d.compute_neighbor_list(*b, CUTOFF), args.repeat)
    t_graph = best_time(lambda: d.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), CUTOFF),
                        args.repeat)
    print(f"pair table: compute_neighbor_list {t_pairs * 1e3:8.2f} ms, build_neighbor_graph "
          f"{t_graph * 1e3:8.2f} ms, ratio {t_pairs / t_graph:5.2f}")
    t_bp = best_time(lambda: d.compute_spherical_expansion_by_pair(*b, species, cutoff=CUTOFF, max_radial=N_MAX,
                                                                   max_angular=L_MAX), 1)
    print(f"by pair: {n / t_bp:12.0f} atoms/s (serial)")

    print("LODE (k_cutoff 2.5, max_radial 6, max_angular 4), random cubic cells at fixed density:")
    sizes, times = [], []
    for reps in (1, 2, 4):
        for threads in (1, args.threads):
            # A fresh process per case, so the peak memory is that case's own.
            out = subprocess.run([sys.executable, __file__, "--lode", str(reps), "--threads", str(threads),
                                  "--repeat", str(args.repeat)], capture_output=True, text=True, check=True)
            nat, t, nk, peak = out.stdout.split()
            # Per-structure tables: phases of every atom, structure factors,
            # kernel values and the radial-harmonic products, per k vector.
            scratch = 8 * int(nk) * (2 * int(nat) + 2 * 2 + 1 + 25 * 7) / 2**20
            print(f"  {int(nat):4d} atoms threads {threads:3d}: {float(t) * 1e3:10.2f} ms, {int(nk):6d} k vectors, "
                  f"tables {scratch:8.2f} MB, process peak RSS {float(peak):7.1f} MB")
            if threads == 1:
                sizes.append(int(nat))
                times.append(float(t))
    slope = np.polyfit(np.log(sizes), np.log(times), 1)[0]
    print(f"  growth of the one-thread time with atoms: exponent {slope:.2f}")


def lode_case(reps, threads, repeat):
    side = 4.0 * reps
    nat = 8 * reps**3
    pos = np.random.default_rng(3).uniform(0, side, size=(nat, 3))
    nums = np.where(np.arange(nat) % 2 == 0, 11, 17).astype(np.int32)
    b = as_batch(nums, pos, np.eye(3) * side)
    t = best_time(lambda: d.compute_spherical_expansion(*b, [11, 17], kind=4, num_threads=threads), repeat)
    # Half of the nonzero reciprocal vectors shorter than k_cutoff.
    reach = int(np.ceil(2.5 * side / (2 * np.pi))) + 1
    c = np.indices((2 * reach + 1,) * 3).reshape(3, -1).T - reach
    k2 = np.sum((c * 2 * np.pi / side) ** 2, axis=1)
    nk = int(np.count_nonzero((k2 < 2.5**2) & (k2 > 0)) // 2)
    print(nat, t, nk, peak_rss_mb())


if __name__ == "__main__":
    main()
