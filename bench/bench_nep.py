"""NEP throughput: atomic environments per second on a 2016-atom silicon crystal.

Diamond silicon of 7 x 6 x 6 conventional cells (a = 5.43, slightly rattled)
with a version-4 model: cutoffs 5 / 4, n_max 4 / 4, basis sizes 8 / 8, l_max 4
with the two higher-order blocks (35 features). Prints environments per second
at one thread (the structure-by-structure road) and at 2, 4 and all threads
(the atoms of the batch split over the threads), with the parallel efficiency, for one
structure and for a batch of eight copies.
"""

import os
import pathlib
import tempfile
import time

import numpy as np

import _descriptor_cpp as zv
from _common import batch_of, rate

A = 5.43
REPS = (7, 6, 6)
N_MAX = (4, 4)
BASIS = (8, 8)


def model_text(rng):
    dim = (N_MAX[0] + 1) + 6 * (N_MAX[1] + 1)
    hidden = 30
    count = hidden * (dim + 2) + 1  # network of version 4 with one type
    count += (N_MAX[0] + 1) * (BASIS[0] + 1) + (N_MAX[1] + 1) * (BASIS[1] + 1) + dim
    values = rng.uniform(-1.0, 1.0, count)
    lines = ["nep4 1 Si", "cutoff 5.0 4.0 30 20", f"n_max {N_MAX[0]} {N_MAX[1]}",
             f"basis_size {BASIS[0]} {BASIS[1]}", "l_max 4 1 1", f"ANN {hidden} 0"]
    lines += [" ".join(f"{v:.8e}" for v in values[i:i + 10]) for i in range(0, count, 10)]
    return "\n".join(lines) + "\n"


def crystal(rng):
    fcc = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    basis = np.concatenate([fcc, fcc + 0.25])
    cells = np.array([(i, j, k) for i in range(REPS[0]) for j in range(REPS[1]) for k in range(REPS[2])])
    frac = (cells[:, None, :] + basis[None, :, :]).reshape(-1, 3)
    positions = frac * A + rng.normal(scale=0.05, size=frac.shape)
    return np.full(len(frac), 14, np.int32), positions, np.diag(REPS).astype(float) * A


def main():
    rng = np.random.default_rng(0)
    structure = crystal(rng)
    all_threads = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "si.txt"
        path.write_text(model_text(rng))
        counts = sorted({1, 2, 4, all_threads} & set(range(1, all_threads + 1)))
        calcs = {}
        for threads in counts:
            opts = zv.NepOptions()
            opts.model_path = str(path)
            opts.num_threads = threads
            calcs[threads] = zv.NepCalculator(opts)
    print(f"NEP benchmark: {len(structure[0])} atoms, cutoffs 5/4, n_max {N_MAX}, basis {BASIS}, l_max 4 + 2 blocks, "
          f"{calcs[1].feature_count} features, {all_threads} threads available")
    for label, arrays in (("one structure", batch_of([structure])), ("batch of 8", batch_of([structure] * 8))):
        one = rate(calcs[1], arrays)
        print(f"  {label}: 1 thread {one:12,.0f} env/s")
        for threads in counts[1:]:
            many = rate(calcs[threads], arrays)
            print(f"  {label}: {threads} threads {many:12,.0f} env/s, {many / threads:10,.0f} env/s per core, "
                  f"parallel efficiency {many / (one * threads):.0%}")


if __name__ == "__main__":
    main()
