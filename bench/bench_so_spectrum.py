"""compute_so_spectrum throughput: environments per second for each kind at
the defaults and at n_max 6, l_max 6 / twojmax 6, on a 2 048-atom fcc crystal
(a = 3.61 angstrom, atoms displaced by 0.05 angstrom, two elements).

compute_so_spectrum has no thread count of its own (it runs on the runtime's
default team, a single structure split over its atoms), so each thread
setting runs in a child process with OMP_NUM_THREADS set. Prints the best wall time of the repeats and
environments per second, for one thread and for all threads.
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

REPEATS = 3
CASES = [
    ("SO(3) kind 0, defaults", dict(kind=0)),
    ("SO(4) kind 1, defaults", dict(kind=1)),
    ("SO(4) kind 2, defaults", dict(kind=2)),
    ("SNAP-like kind 3, defaults", dict(kind=3)),
    ("SO(3) kind 0, n_max 6, l_max 6", dict(kind=0, n_max=6, l_max=6)),
    ("SO(4) kind 2, l_max 6", dict(kind=2, l_max=6)),
    ("SNAP-like kind 3, twojmax 6", dict(kind=3, twojmax=6)),
]


def crystal(repeat=8, a=3.61, seed=0):
    rng = np.random.default_rng(seed)
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(repeat) for j in range(repeat) for k in range(repeat)])
    frac = (grid[:, None, :] + basis[None, :, :]).reshape(-1, 3)
    positions = frac * a + rng.normal(0.0, 0.05, frac.shape)
    n = len(positions)
    return dict(
        numbers=rng.choice([13, 29], n).astype(np.int32),
        positions=positions,
        cells=(np.eye(3) * a * repeat)[None],
        pbc=np.ones((1, 3), dtype=np.int32),
        offsets=np.array([0, n], dtype=np.int64),
    )


def child():
    import _descriptor_cpp as dc

    batch = crystal()
    n = len(batch["numbers"])
    results = {}
    for name, kw in CASES:
        dc.compute_so_spectrum(**crystal(repeat=2, seed=1), **kw)
        best = float("inf")
        for _ in range(REPEATS):
            start = time.perf_counter()
            dc.compute_so_spectrum(**batch, **kw)
            best = min(best, time.perf_counter() - start)
        results[name] = (best, n / best)
    print(json.dumps(results))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
        return
    runs = {}
    for threads in ("1", str(os.cpu_count())):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True, capture_output=True, text=True)
        runs[threads] = json.loads(out.stdout)
    print("compute_so_spectrum, 2048-atom fcc crystal, cutoff 3.5")
    print(f"{'case':34s} {'threads':>7s} {'best s':>9s} {'env/s':>10s}")
    for name, _ in CASES:
        for threads, res in runs.items():
            best, rate = res[name]
            print(f"{name:34s} {threads:>7s} {best:9.4f} {rate:10.0f}")


if __name__ == "__main__":
    main()
