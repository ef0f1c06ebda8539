"""SOAP throughput: environments per second on a two-species rock-salt crystal.

Prints env/s for the GTO and the grid basis, one thread and all threads, for
one large structure (parallel over its centres) and for a batch of copies
(parallel over structures).

    python bench/bench_soap.py [--repeat N] [--threads T]
"""

import argparse
import os

import numpy as np

import _descriptor_cpp as d
from _common import best_time, rock_salt_by_cell

R_CUT, SIGMA, N_MAX, L_MAX = 5.0, 0.5, 8, 6


def gto_basis():
    # r^l exp(-alpha r^2) falls to 1e-3 at r_n = r_cut (n + 1) / n_max;
    # betas orthonormalise each degree's functions.
    from math import gamma

    alphas = np.zeros((L_MAX + 1, N_MAX))
    betas = np.zeros((L_MAX + 1, N_MAX, N_MAX))
    for l in range(L_MAX + 1):
        rn = R_CUT * (np.arange(N_MAX) + 1) / N_MAX
        alphas[l] = -np.log(1e-3 / rn**l) / rn**2
        s = alphas[l][:, None] + alphas[l][None, :]
        overlap = gamma(l + 1.5) / (2.0 * s ** (l + 1.5))
        w, v = np.linalg.eigh(overlap)
        betas[l] = (v / np.sqrt(w)) @ v.T
    return alphas.ravel().tolist(), betas.ravel().tolist()


def grid_basis(points=100):
    x, w = np.polynomial.legendre.leggauss(points)
    r = 0.5 * R_CUT * (x + 1.0)
    w = 0.5 * R_CUT * w
    phi = np.array([(R_CUT - r) ** (n + 2) for n in range(N_MAX)])
    overlap = (phi * w * r**2) @ phi.T
    ev, ec = np.linalg.eigh(overlap)
    values = ((ec / np.sqrt(ev)) @ ec.T) @ phi
    return r.tolist(), w.tolist(), values.ravel().tolist()


def options(basis, threads):
    o = d.SoapOptions()
    o.species = [11, 17]
    o.species_weights = [1.0, 1.0]
    o.r_cut, o.sigma, o.n_max, o.l_max = R_CUT, SIGMA, N_MAX, L_MAX
    o.compression = 0
    o.inner_average = False
    o.num_threads = threads
    if basis == "gto":
        o.radial_basis = 0
        o.alphas, o.betas = gto_basis()
    else:
        o.radial_basis = 1
        o.radial_grid, o.radial_weights, o.radial_values = grid_basis()
    return o


def rate(calc, args, n_env, repeat):
    return n_env / best_time(lambda: calc.compute(*args, inner_average=False), repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    a = parser.parse_args()
    numbers, pos, cell = rock_salt_by_cell((6, 6, 7))
    n = len(numbers)
    one = (numbers, pos, cell[None], np.ones((1, 3), np.int32), np.array([0, n]))
    copies = a.threads
    batch = (np.tile(numbers, copies), np.tile(pos, (copies, 1)), np.repeat(cell[None], copies, 0),
             np.ones((copies, 3), np.int32), np.arange(copies + 1) * n)
    print(f"SOAP benchmark: {n} atoms (Na/Cl rock salt), r_cut {R_CUT}, sigma {SIGMA}, "
          f"n_max {N_MAX}, l_max {L_MAX}, compression 0, per-atom rows")
    for basis in ("gto", "grid"):
        calc1 = d.SoapCalculator(options(basis, 1))
        calcT = d.SoapCalculator(options(basis, a.threads))
        print(f"  features {calc1.feature_count}")
        r1 = rate(calc1, one, n, a.repeat)
        rT = rate(calcT, one, n, a.repeat)
        rB = rate(calcT, batch, n * copies, a.repeat)
        print(f"  {basis:4s} 1 thread : {r1:10.0f} env/s")
        print(f"  {basis:4s} {a.threads} threads: {rT:10.0f} env/s (one structure, x{rT / r1:.2f}), "
              f"{rB:10.0f} env/s ({copies} structures, x{rB / r1:.2f})")


if __name__ == "__main__":
    main()
