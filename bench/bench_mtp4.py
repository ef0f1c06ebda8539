"""MTP-4 throughput: atomic environments per second on a 2000-atom two-species crystal.

Rock-salt crystal of 6 x 6 x 7 conventional cells (a = 4.0, slightly rattled, 2016 atoms), a
Chebyshev radial basis of size 8 with cutoff 5.0 and four radial functions, and a basis of 184
contractions written here: single tensors up to rank 4, every pair contraction of equal ranks up to
4, vector-matrix-vector chains and rings of four rank-2 tensors. Prints the load time (with and
without the dependency test) and environments per second at one thread and at all threads.
"""

import itertools
import json
import os
import tempfile
import time

import numpy as np

import _descriptor_cpp as zv

A = 4.0
REPS = (6, 6, 7)


def crystal():
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    frac = np.concatenate([base, base + [0.5, 0, 0]])
    numbers = np.array([11] * 4 + [17] * 4)
    cells = np.array(list(itertools.product(*[range(r) for r in REPS])))
    positions = (cells[:, None, :] + frac[None, :, :]).reshape(-1, 3) * A
    positions += np.random.default_rng(0).normal(scale=0.05, size=positions.shape)
    cell = np.diag(np.array(REPS, float) * A)
    numbers = np.tile(numbers, len(cells)).astype(np.int32)
    return numbers, positions, cell[None], np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64)


def basis():
    functions = [[mu, nu] for mu in range(4) for nu in range(5)]
    functions += [[a, b, nu, nu, nu, nu] for a, b in itertools.combinations_with_replacement(range(4), 2)
                  for nu in range(1, 5)]
    functions += [[a, b, c, p, p, 0, p, p + q, q, 0, q, q] for a, b, c in itertools.product(range(3), repeat=3)
                  for p in (1, 2) for q in (1, 2)]
    functions += [list(mus) + [2, 1, 0, 1, 1, 2, 1, 0, 0, 1, 2, 1, 1, 0, 1, 2]
                  for mus in itertools.product(range(2), repeat=4)]
    return functions


def potential(path, is_orth):
    functions = basis()
    S, R, D = 2, 4, 8
    params = np.random.default_rng(1).normal(scale=0.3, size=S * S * R * D + len(functions) + S)
    doc = {"PairDescriptorPot": {"species_order": [0, 1], "params": list(params),
                                 "radial_basis": ["RadialBasisChebyshev",
                                                  {"mindist": 1.5, "maxdist": 5.0, "basis_size": D}]},
           "mtp_basis": {"is_orth": is_orth, "basis_functions": functions}}
    with open(path, "w") as fh:
        json.dump(doc, fh)


def main():
    batch = crystal()
    n_atoms = len(batch[0])
    with tempfile.TemporaryDirectory() as tmp:
        for is_orth in (False, True):
            path = os.path.join(tmp, f"pot{int(is_orth)}.json")
            potential(path, is_orth)
            opts = zv.MtpOptions()
            opts.species = [11, 17]
            opts.potential_path = path
            start = time.perf_counter()
            calc = zv.MtpCalculator(opts)
            load = time.perf_counter() - start
            print(f"is_orth={is_orth}: load {load:.3f} s, {calc.feature_count} columns")
            for threads in (1, 0):
                opts.num_threads = threads
                calc = zv.MtpCalculator(opts)
                calc.compute(*batch)
                start = time.perf_counter()
                calc.compute(*batch)
                elapsed = time.perf_counter() - start
                label = "1 thread" if threads == 1 else f"all threads ({os.cpu_count()})"
                print(f"  {label}: {n_atoms / elapsed:,.0f} environments/s")


if __name__ == "__main__":
    main()
