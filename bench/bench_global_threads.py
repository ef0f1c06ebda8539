"""compute_mbtr, compute_ead and compute_so_spectrum on one thread and on all
of them, against a build of the module from before they shared their work out
over the call's threads (--base), with SOAP as the yardstick of what the
machine gives a threaded entry.

Two shapes of rattled rock salt (a = 5.64 angstrom): a batch of 64 structures
of 64 atoms (split over its structures) and one structure of 1 728 atoms
(split over its atoms, or MBTR's blocks of atoms). Every measurement is a
fresh interpreter with OMP_NUM_THREADS set, importing the build asked for;
the builds, thread counts and cases are interleaved, round after round, so
that a change in the machine's load hits them all alike. Prints the best of
the rounds (each round's figure is the best of REPEATS calls), the speed-up
over one thread, one thread against the base build, and whether the results
had the same bits across thread counts and builds. With --cancel, also how
long a cancelled call of the large structure takes to end.

    python bench/bench_global_threads.py --new build/quick --base /tmp/base/build
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _common import batch_of, rock_salt_by_cell  # noqa: E402

REPEATS = 3
SHAPES = {"64 x 64": (64, 2), "1 x 1728": (1, 6)}  # structures, conventional cells per edge
SPECIES = [11, 17]
CASES = {
    "MBTR k2": ("mbtr", dict(species=SPECIES, geometry=1, weighting=3, r_cut=6.0, grid_min=0.0, grid_max=6.0,
                             grid_sigma=0.05, grid_n=100)),
    "EAD": ("ead", dict(max_degree=3, cutoff=6.0, eta=[0.5, 1.0, 2.0], rs=[0.0, 1.5, 3.0, 4.5])),
    "SO(3) kind 0": ("so", dict(kind=0)),
    "SOAP": ("soap", dict(r_cut=3.5, n_max=4, l_max=3, sigma=0.5)),
}


def soap_options(dc, r_cut, n_max, l_max, sigma, points=100):
    """Per-atom SOAP on a grid basis: (r_cut - r)^(n + 2), orthonormalised."""
    x, w = np.polynomial.legendre.leggauss(points)
    r, w = 0.5 * r_cut * (x + 1.0), 0.5 * r_cut * w
    phi = np.array([(r_cut - r) ** (n + 2) for n in range(n_max)])
    ev, ec = np.linalg.eigh((phi * w * r**2) @ phi.T)
    o = dc.SoapOptions()
    o.species, o.species_weights = SPECIES, [1.0, 1.0]
    o.r_cut, o.sigma, o.n_max, o.l_max = r_cut, sigma, n_max, l_max
    o.inner_average = False
    o.radial_basis = 1
    o.radial_grid, o.radial_weights = r.tolist(), w.tolist()
    o.radial_values = (((ec / np.sqrt(ev)) @ ec.T) @ phi).ravel().tolist()
    return o


def structures(shape):
    count, reps = SHAPES[shape]
    return batch_of([rock_salt_by_cell((reps, reps, reps), seed=7 + k) for k in range(count)])


def call(dc, entry, kw, arrays, control=None):
    if entry == "mbtr":
        return dc.compute_mbtr(*arrays, **kw, control=control)
    if entry == "ead":
        return dc.compute_ead(*arrays, **kw, control=control)
    if entry == "so":
        return dc.compute_so_spectrum(*arrays, **kw, control=control)
    return dc.SoapCalculator(soap_options(dc, **kw)).compute(*arrays, control=control, inner_average=False)


def import_module(build):
    if build:
        sys.path.insert(0, os.path.abspath(build))
    import _descriptor_cpp as dc

    return dc


def child_time(build, case, shape):
    dc = import_module(build)
    entry, kw = CASES[case]
    arrays = structures(shape)
    first = call(dc, entry, kw, arrays)  # warm-up, and the bits
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        call(dc, entry, kw, arrays)
        best = min(best, time.perf_counter() - start)
    return {"seconds": best, "hash": hashlib.sha256(np.ascontiguousarray(first).tobytes()).hexdigest()[:16]}


def child_cancel(build, case):
    """Seconds from cancel() to the end of a call of the large structure, cancelled half-way through."""
    dc = import_module(build)
    entry, kw = CASES[case]
    arrays = structures("1 x 1728")
    call(dc, entry, kw, arrays)
    start = time.perf_counter()
    call(dc, entry, kw, arrays)
    whole = time.perf_counter() - start
    control = dc.ComputeControl()
    out = {}

    def run():
        try:
            call(dc, entry, kw, arrays, control=control)
            out["ended"] = "finished"
        except dc.CancelledError:
            out["ended"] = "cancelled"
        out["at"] = time.perf_counter()

    thread = threading.Thread(target=run)
    thread.start()
    time.sleep(0.5 * whole)
    cancelled_at = time.perf_counter()
    control.cancel()
    thread.join()
    return {"whole": whole, "latency": out["at"] - cancelled_at, "ended": out["ended"]}


def run_child(build, threads, *args):
    # NumPy's own BLAS threads would only compete for the cores.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    command = [sys.executable, os.path.abspath(__file__), "--child", build or "", *args]
    done = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    parser.add_argument("--new", default="", help="directory of the module to measure (default: the one on the path)")
    parser.add_argument("--base", default="", help="directory of the module built before the change (optional)")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="the many-thread setting")
    parser.add_argument("--cancel", action="store_true", help="also time a cancel of the large structure")
    args = parser.parse_args()
    if args.child:
        build, mode, *rest = args.child
        result = child_cancel(build, *rest) if mode == "cancel" else child_time(build, *rest)
        print(json.dumps(result))
        return

    builds = {"new": args.new} | ({"base": args.base} if args.base else {})
    settings = [1, args.threads]
    best = {}
    hashes = {}
    loads = [os.getloadavg()[0]]
    for _ in range(args.rounds):
        for case in CASES:
            for shape in SHAPES:
                for name, build in builds.items():
                    for threads in settings:
                        got = run_child(build, threads, "time", case, shape)
                        key = (case, shape, name, threads)
                        best[key] = min(best.get(key, float("inf")), got["seconds"])
                        hashes.setdefault((case, shape), set()).add(got["hash"] if name == "new" else "")
                        hashes.setdefault((case, shape, name), set()).add(got["hash"])
        loads.append(os.getloadavg()[0])
    print(f"bench_global_threads: rattled rock salt, best of {args.rounds} interleaved rounds of best-of-{REPEATS}, "
          f"OMP_NUM_THREADS 1 and {args.threads}, {os.cpu_count()} processors, "
          f"load {min(loads):.1f} to {max(loads):.1f}")
    header = f"  {'entry':14s} {'shape':9s}"
    for name in builds:
        header += f" {name + ' 1':>10s} {name + ' ' + str(args.threads):>10s} {'x':>6s}"
    if "base" in builds:
        header += f" {'new1/base1':>10s}"
    print(header + "  same bits (threads, builds)")
    for case in CASES:
        for shape in SHAPES:
            line = f"  {case:14s} {shape:9s}"
            for name in builds:
                one, many = best[(case, shape, name, 1)], best[(case, shape, name, args.threads)]
                line += f" {one * 1e3:8.1f}ms {many * 1e3:8.1f}ms {one / many:5.2f}x"
            if "base" in builds:
                line += f" {best[(case, shape, 'new', 1)] / best[(case, shape, 'base', 1)]:10.2f}"
            threads_same = len(hashes[(case, shape, "new")]) == 1
            builds_same = len({h for name in builds for h in hashes[(case, shape, name)]}) == 1
            print(line + f"  {'yes' if threads_same else 'NO'}, {'yes' if builds_same else 'no'}")
    if args.cancel:
        print(f"  cancel of the 1 728-atom structure half-way through, {args.threads} threads:")
        for case in CASES:
            for name, build in builds.items():
                got = run_child(build, args.threads, "cancel", case)
                print(f"    {case:14s} {name:5s} whole call {got['whole'] * 1e3:8.1f} ms, "
                      f"{got['ended']} {got['latency'] * 1e3:7.2f} ms after cancel()")


if __name__ == "__main__":
    main()
