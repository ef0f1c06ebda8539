"""Ewald sum matrix throughput (compute_matrix, kind 1) on one thread and on all;
with --coulomb, how the Coulomb matrix grows with the atom count.

compute_matrix takes no thread count: its region uses the runtime's default
team, so each setting runs in a child process with OMP_NUM_THREADS set.
Prints one line per case: atoms per structure, batch size, threads, best wall
time of the repeats, milliseconds per structure and the speed-up over one thread.

--coulomb: one structure of 256 to 4 096 atoms, one thread.
compute_coulomb_matrix with "none" and "sorted_l2" (n_atoms_max = n) against
the NumPy expression Z[:, None] * Z[None, :] / np.linalg.norm(r[:, None] -
r[None, :], axis=-1) with the diagonal set, and against the same built from
the three coordinate arrays; all timed in one process, sizes and callers
interleaved. Prints the best time of each, the growth exponent
log(t2 / t1) / log(n2 / n1) from the size before, the ratios to both NumPy
forms, and whether "none" gave the NumPy values bit for bit (diagonal from
the C library's pow).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

from _common import run_child

CASES = [(64, 128), (256, 32)]  # (atoms per structure, structures per batch)
DENSITY = 0.08  # atoms per cubic angstrom, about that of a dense solid
REPEATS = 3
COULOMB_SIZES = [256, 512, 1024, 2048, 4096]
COULOMB_ROUNDS = 7  # the calls at every size, interleaved; best of these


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


def numpy_coulomb(z, r, exponent=2.4):
    """The NumPy expression the Coulomb matrix is measured against."""
    with np.errstate(divide="ignore"):
        m = z[:, None] * z[None, :] / np.linalg.norm(r[:, None] - r[None, :], axis=-1)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


def numpy_coulomb_xyz(z, r, exponent=2.4):
    """The same by coordinate arrays, the fastest NumPy form found (no n x n x 3 temporaries)."""
    x, y, w = (np.ascontiguousarray(r[:, c]) for c in range(3))
    with np.errstate(divide="ignore"):
        m = z[:, None] * z[None, :] / np.sqrt(
            ((x[:, None] - x[None, :]) ** 2 + (y[:, None] - y[None, :]) ** 2) + (w[:, None] - w[None, :]) ** 2)
    np.fill_diagonal(m, 0.5 * z**exponent)
    return m


COULOMB_CALLERS = ["numpy", "numpy_xyz", "none", "sorted_l2"]


def coulomb_child():
    import _descriptor_cpp as dc

    batches = {n: make_batch(n, 1, seed=n) for n in COULOMB_SIZES}
    calls = {
        "numpy": lambda b: numpy_coulomb(b["numbers"].astype(float), b["positions"]),
        "numpy_xyz": lambda b: numpy_coulomb_xyz(b["numbers"].astype(float), b["positions"]),
        "none": lambda b: dc.compute_coulomb_matrix(**b, n_atoms_max=len(b["numbers"]), permutation="none"),
        "sorted_l2": lambda b: dc.compute_coulomb_matrix(**b, n_atoms_max=len(b["numbers"]),
                                                         permutation="sorted_l2"),
    }
    best = {(n, name): float("inf") for n in COULOMB_SIZES for name in calls}
    same = {}
    for n, b in batches.items():  # warm-up, and the values
        for call in calls.values():
            call(b)
        expected = calls["numpy"](b)
        # NumPy's own power need not round as the C library's pow does.
        np.fill_diagonal(expected, [0.5 * math.pow(z, 2.4) for z in b["numbers"]])
        same[n] = bool(np.array_equal(calls["none"](b)[0].reshape(n, n), expected))
    for _ in range(COULOMB_ROUNDS):
        for n, b in batches.items():
            for name, call in calls.items():
                start = time.perf_counter()
                call(b)
                best[n, name] = min(best[n, name], time.perf_counter() - start)
    print(json.dumps({"best": [[n, name, t] for (n, name), t in best.items()], "same": same}))


def coulomb_main():
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--child", "--coulomb"], env=env, capture_output=True, text=True,
                         check=True)
    results = json.loads(out.stdout.strip().splitlines()[-1])
    best = {(n, name): t for n, name, t in results["best"]}
    print(f"bench_matrix --coulomb: one structure, one thread, best of {COULOMB_ROUNDS} interleaved rounds;")
    print("  ms (growth exponent from the size before) [time over the NumPy norm expression, over NumPy xyz]")
    print("   atoms    numpy (norm)      numpy (xyz)       none                           sorted_l2"
          "                      same")
    previous = None
    for n in COULOMB_SIZES:
        t = {name: best[n, name] for name in COULOMB_CALLERS}
        cells = []
        for name in COULOMB_CALLERS:
            growth = np.log(t[name] / previous[1][name]) / np.log(n / previous[0]) if previous else float("nan")
            cell = f"{t[name] * 1e3:8.2f} ({growth:4.2f})"
            if name in ("none", "sorted_l2"):
                cell += f" [{t[name] / t['numpy']:4.2f}x {t[name] / t['numpy_xyz']:4.2f}x]"
            cells.append(cell)
        print(f"  {n:6d} " + "  ".join(cells) + f"  {'yes' if results['same'][str(n)] else 'NO'}")
        previous = (n, t)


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
    parser.add_argument("--coulomb", action="store_true", help="Coulomb matrix growth against NumPy, one thread")
    args, _ = parser.parse_known_args()
    if args.child:
        coulomb_child() if args.coulomb else child()
        return
    if args.coulomb:
        coulomb_main()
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
