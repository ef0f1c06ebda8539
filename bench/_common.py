"""Pieces the benchmark scripts share: the rattled rock-salt crystals, batch arrays, timing, child runs."""

import json
import os
import subprocess
import sys
import time

import numpy as np


def rock_salt(a, reps):
    """Rattled NaCl supercell of reps conventional cells: every Na first, then every Cl."""
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    cells = np.array([(i, j, k) for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])])
    frac = np.concatenate([(cells[:, None, :] + site[None, None, :]).reshape(-1, 3) for site in (basis, basis + 0.5)])
    numbers = np.repeat([11, 17], len(cells) * 4).astype(np.int32)
    rng = np.random.default_rng(0)
    positions = frac * a + rng.normal(scale=0.05, size=frac.shape)
    return numbers, positions, np.diag(np.array(reps, dtype=float) * a)


def rock_salt_by_cell(reps, a=5.64, jitter=0.05, seed=7):
    """Rattled NaCl supercell of reps conventional cells, cell after cell: four Na, then four Cl in each."""
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    frac = np.concatenate([base, base + [0.5, 0, 0]]) % 1.0
    numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])])
    pos = ((frac[None, :, :] + grid[:, None, :]).reshape(-1, 3)) * a
    pos += np.random.default_rng(seed).normal(scale=jitter, size=pos.shape)
    cell = np.diag(np.array(reps, dtype=float) * a)
    return np.tile(numbers, len(grid)), pos, cell


def batch_of(structures):
    """Five batch arrays from a list of (numbers, positions, cell), every structure fully periodic."""
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def rate(calc, arrays, min_time=1.0):
    """Atoms per second of calc.compute(*arrays): the best run after a warm-up, at least 3 runs and min_time."""
    n_atoms = len(arrays[0])
    calc.compute(*arrays)  # warm the per-thread scratch
    best = float("inf")
    spent = 0.0
    runs = 0
    while spent < min_time or runs < 3:
        t0 = time.perf_counter()
        calc.compute(*arrays)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return n_atoms / best


def best_time(fn, repeat):
    """Shortest of repeat timed calls of fn(), after one untimed warm-up call."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def run_child(script, threads):
    """Run `script --child` in a fresh interpreter with OMP_NUM_THREADS=threads (None: unset); its last stdout line as JSON."""
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, script, "--child"], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])
