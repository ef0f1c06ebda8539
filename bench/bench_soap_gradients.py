"""SOAP gradients against compute, interleaved in one run.

Rock-salt NaCl (conventional cells, rattled 0.05 A), r_cut 5, sigma 0.5,
n_max 8, l_max 6, GTO basis, compression 0, per-atom rows:
- 2016 atoms (7 x 6 x 6 cells), one thread: compute and summed=True;
- 216 atoms (3 x 3 x 3 cells), one thread: compute, summed=True, the sparse
  layout, and np.full of the sparse gradients' shape;
- 8 threads (or --threads): summed=True on the 2016-atom cell and on a batch
  of 64 structures of 64 atoms (2 x 2 x 2 cells), with the efficiency
  t(1) / (T t(T)), and beside it T one-thread calls side by side, whose
  t(1) / t(side by side) is what the machine itself allows.
The timed calls alternate (compute, gradients, compute, ...) so a change of
load touches both alike; the best of --repeat runs is kept.

    python bench/bench_soap_gradients.py [--repeat N] [--threads T] [--quick]
"""

import argparse
import os
import threading
import time

# NumPy's own threads would spin beside the timed calls.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _descriptor_cpp as d  # noqa: E402
from _common import rock_salt  # noqa: E402
from bench_soap import gto_basis, L_MAX, N_MAX, R_CUT, SIGMA  # noqa: E402


def options(threads, inner=False, outer=False):
    o = d.SoapOptions()
    o.species = [11, 17]
    o.species_weights = [1.0, 1.0]
    o.r_cut, o.sigma, o.n_max, o.l_max = R_CUT, SIGMA, N_MAX, L_MAX
    o.compression = 0
    o.radial_basis = 0
    o.alphas, o.betas = gto_basis()
    o.inner_average, o.outer_average = inner, outer
    o.num_threads = threads
    return o


def arrays(structures):
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, np.ones((len(structures), 3), np.int32), offsets


def interleaved(fns, repeat):
    """Best time of each callable, the calls alternating, after one warm-up each."""
    for fn in fns.values():
        fn()
    best = {name: float("inf") for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            start = time.perf_counter()
            fn()
            best[name] = min(best[name], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--quick", action="store_true", help="skip the thread scaling")
    a = parser.parse_args()
    print(f"load before: {os.getloadavg()[0]:.2f} (1 min)")

    big = arrays([rock_salt(5.64, (7, 6, 6))])
    small = arrays([rock_salt(5.64, (3, 3, 3))])
    one = d.SoapCalculator(options(1))
    F = one.feature_count
    rows, pairs, _, _ = one.compute_gradients(*small)
    print(f"features {F}; 216 atoms: {len(pairs) / len(rows):.1f} pairs a row")

    t = interleaved({
        "compute": lambda: one.compute(*big, inner_average=False),
        "summed": lambda: one.compute_gradients(*big, summed=True),
    }, a.repeat)
    print(f"2016 atoms, 1 thread: compute {t['compute']:.3f} s, summed {t['summed']:.3f} s "
          f"(x{t['summed'] / t['compute']:.1f})")

    P = len(pairs)
    t = interleaved({
        "compute": lambda: one.compute(*small, inner_average=False),
        "summed": lambda: one.compute_gradients(*small, summed=True),
        "sparse": lambda: one.compute_gradients(*small),
        "full": lambda: np.full((P, 3, F), 1.0),
    }, a.repeat)
    print(f"216 atoms, 1 thread: compute {t['compute']:.3f} s, summed {t['summed']:.3f} s, "
          f"sparse {t['sparse']:.3f} s ({P * 3 * F * 8 / 2**20:.0f} MiB of gradients), np.full {t['full']:.3f} s; "
          f"sparse beyond summed = {(t['sparse'] - t['summed']) / t['full']:.2f} x np.full")

    for inner, outer, name in ((True, False, "inner"), (False, True, "outer")):
        calc = d.SoapCalculator(options(1, inner, outer))
        t = interleaved({
            "compute": lambda: calc.compute(*big, inner_average=inner, outer_average=outer),
            "summed": lambda: calc.compute_gradients(*big, summed=True),
        }, a.repeat)
        print(f"2016 atoms, {name} average, 1 thread: compute {t['compute']:.3f} s, summed {t['summed']:.3f} s "
              f"(x{t['summed'] / t['compute']:.1f})")

    if a.quick:
        return
    T = a.threads
    many = arrays([rock_salt(5.64, (2, 2, 2)) for _ in range(64)])
    par = d.SoapCalculator(options(T))
    # What this machine gives T busy cores: T one-thread calls side by side (a
    # Python thread and a calculator each; the calls release the interpreter),
    # each doing the whole work. On a quiet machine they take the time of one;
    # on a shared one, or one whose cores slow down when all are busy, longer,
    # and t(1) / t(side by side) is the most any T-thread call can reach there.
    lone = [d.SoapCalculator(options(1)) for _ in range(T)]

    def side_by_side(arr):
        workers = [threading.Thread(target=c.compute_gradients, args=arr, kwargs={"summed": True}) for c in lone]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    for label, arr in (("2016 atoms", big), ("64 x 64 atoms", many)):
        t = interleaved({
            "one": lambda: one.compute_gradients(*arr, summed=True),
            "many": lambda: par.compute_gradients(*arr, summed=True),
            "side": lambda: side_by_side(arr),
        }, a.repeat)
        print(f"{label}, summed: 1 thread {t['one']:.3f} s, {T} threads {t['many']:.3f} s, "
              f"efficiency {t['one'] / (T * t['many']):.2f}; {T} one-thread calls side by side {t['side']:.3f} s, "
              f"the machine's ceiling {t['one'] / t['side']:.2f}")
    print(f"load after: {os.getloadavg()[0]:.2f} (1 min)")


if __name__ == "__main__":
    main()
