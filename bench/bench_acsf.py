"""ACSF throughput: atomic environments per second on a 1000-atom two-species crystal.

Rock-salt crystal of 5 x 5 x 5 conventional cells (a = 5.64, slightly rattled),
r_cut 6: 8 G2, 4 G3, 8 G4 (two etas times four (zeta, lambda) pairs) and 4 G5,
and the radial functions alone. Prints environments per second at one thread
and at all threads, for one structure and for a batch of eight copies.
"""

import os

import _descriptor_cpp as zv
from _common import batch_of, rate, rock_salt

A = 5.64
REPS = 5
R_CUT = 6.0
G2 = [(eta, rs) for eta, rs in [(0.003, 0.0), (0.01, 0.0), (0.03, 0.0), (0.1, 0.0),
                                (0.3, 0.0), (1.0, 2.5), (1.0, 3.5), (1.0, 4.5)]]
G3 = [0.5, 1.0, 1.5, 2.0]
ZETA_LAMBDA = [(1.0, 1.0), (1.0, -1.0), (4.0, 1.0), (4.0, -1.0)]
G4 = [(eta, z, l) for eta in (0.005, 0.05) for z, l in ZETA_LAMBDA]
G5 = [(0.005, 1.0, 1.0), (0.005, 1.0, -1.0), (0.02, 4.0, 1.0), (0.02, 4.0, -1.0)]


def options(angular, threads):
    o = zv.AcsfOptions()
    o.species = [11, 17]
    o.r_cut = R_CUT
    o.g2_params = [v for p in G2 for v in p]
    o.g3_params = list(G3)
    o.n_g2, o.n_g3 = len(G2), len(G3)
    if angular:
        o.g4_params = [v for p in G4 for v in p]
        o.g5_params = [v for p in G5 for v in p]
        o.n_g4, o.n_g5 = len(G4), len(G5)
    o.num_threads = threads
    return o


def main():
    structure = rock_salt(A, (REPS, REPS, REPS))
    all_threads = len(os.sched_getaffinity(0))
    single = batch_of([structure])
    eight = batch_of([structure] * 8)
    print(f"ACSF benchmark: {len(structure[0])} atoms, r_cut {R_CUT}, {all_threads} threads available")
    for angular, label in ((True, "8 G2 + 4 G3 + 8 G4 + 4 G5"), (False, "8 G2 + 4 G3 (radial only)")):
        print(f"  {label}: {zv.AcsfCalculator(options(angular, 1)).feature_count} features")
        for threads in (1, all_threads):
            calc = zv.AcsfCalculator(options(angular, threads))
            one = rate(calc, single)
            many = rate(calc, eight)
            print(f"    {threads:2d} thread(s): one structure {one:12,.0f} env/s ({one / threads:10,.0f} per core)"
                  f" | batch of 8 {many:12,.0f} env/s ({many / threads:10,.0f} per core)")


if __name__ == "__main__":
    main()
