"""Benchmark of build_neighbor_graph on periodic copper crystals.

Prints the time per atom at one thread and at all threads, side by side with
matscipy's and ASE's neighbour lists when they are installed, and the peak
memory of one call for 100 000 atoms at cutoff 5.

    python bench/bench_neighbors.py [--quick] [--no-ase]
    python bench/bench_neighbors.py --scaling   # cost per entry, 10^4 to 10^6 atoms

Each figure runs in a fresh interpreter (the thread count of the module is
the OpenMP runtime's, set through OMP_NUM_THREADS).
"""

import argparse
import json
import os
import subprocess
import sys
import time

SIZES = {1000: (5, 5, 10), 10000: (10, 10, 25), 100000: (25, 25, 40), 1000000: (50, 50, 100)}
CUTOFFS = (5.0, 8.0)
# ASE's list of 100 000 atoms at cutoff 8 (18 million pairs) takes minutes
# and several gigabytes; it is left out.
ASE_SKIP = {(100000, 8.0)}


def crystal(n_atoms):
    """fcc copper, a = 3.61 A, conventional cell repeated, atoms rattled by
    0.05 A and wrapped back into the cell."""
    import numpy as np

    reps = SIZES[n_atoms]
    a = 3.61
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*[np.arange(r) for r in reps], indexing="ij"), axis=-1).reshape(-1, 1, 3)
    frac = ((grid + basis[None]) / np.array(reps)).reshape(-1, 3)
    cell = np.diag(np.array(reps) * a)
    rng = np.random.default_rng(0)
    positions = frac @ cell + rng.normal(0.0, 0.05, frac.shape)
    positions = (positions @ np.linalg.inv(cell) % 1.0) @ cell
    return np.full(len(positions), 29, dtype=np.int32), np.ascontiguousarray(positions), cell


def best_time(run, repeats):
    # Warm-up: first touch of the allocator, the thread pool and idle cores,
    # which on a virtual machine can take several calls to wake.
    start = time.perf_counter()
    while True:
        run()
        if time.perf_counter() - start > 0.3:
            break
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
        del result
    return best


def worker(task):
    import numpy as np

    numbers, positions, cell = crystal(task["atoms"])
    cutoff = task["cutoff"]
    repeats = task["repeats"]
    out = {}
    if task["what"] == "ours":
        import _descriptor_cpp as dc

        pbc = np.ones(3, dtype=np.int32)
        result = dc.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)
        out["entries"] = int(len(result[1]))
        del result
        out["seconds"] = best_time(lambda: dc.build_neighbor_graph(numbers, positions, cell, pbc, cutoff), repeats)
    elif task["what"] == "memory":
        import resource

        import _descriptor_cpp as dc

        pbc = np.ones(3, dtype=np.int32)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = dc.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        out["rss_before_kib"] = before
        out["rss_peak_kib"] = after
        out["result_bytes"] = int(sum(a.nbytes for a in result))
    elif task["what"] == "matscipy":
        from ase import Atoms
        from matscipy.neighbours import neighbour_list

        atoms = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)
        out["seconds"] = best_time(lambda: neighbour_list("ijSDd", atoms, cutoff), repeats)
    elif task["what"] == "ase":
        from ase.neighborlist import primitive_neighbor_list

        pbc = (True, True, True)
        out["seconds"] = best_time(
            lambda: primitive_neighbor_list("ijSDd", pbc, cell, positions, cutoff, self_interaction=False), repeats
        )
    print(json.dumps(out))


def run_task(task, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    done = subprocess.run(
        [sys.executable, __file__, "--worker", json.dumps(task)], env=env, capture_output=True, text=True
    )
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def available(module):
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def scaling():
    cores = os.cpu_count() or 1
    print(f"build_neighbor_graph on fcc Cu at cutoff 5, {cores} cores; nanoseconds per entry (best of repeats),"
          " and the ratio to 10 000 atoms")
    print(f"{'atoms':>8} {'entries':>11} {'1 thread':>9} {'ratio':>6} {f'{cores} threads':>10} {'ratio':>6}")
    first = {}
    for n_atoms in (10000, 100000, 1000000):
        task = {"atoms": n_atoms, "cutoff": 5.0, "repeats": {10000: 20, 100000: 5}.get(n_atoms, 3), "what": "ours"}
        line = f"{n_atoms:>8}"
        for threads in (1, cores):
            got = run_task(task, threads)
            if "error" in got:
                line += f" error: {got['error']}"
                break
            per_entry = got["seconds"] / got["entries"] * 1e9
            first.setdefault(threads, per_entry)
            if threads == 1:
                line += f" {got['entries']:>11}"
            line += f" {per_entry:>{9 if threads == 1 else 10}.2f} {per_entry / first[threads]:>6.2f}"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--quick", action="store_true", help="1 000 and 10 000 atoms only")
    parser.add_argument("--no-ase", action="store_true")
    parser.add_argument("--scaling", action="store_true",
                        help="nanoseconds per entry at cutoff 5 for 10^4, 10^5 and 10^6 atoms")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    if args.scaling:
        scaling()
        return

    cores = os.cpu_count() or 1
    have_matscipy = available("matscipy")
    have_ase = available("ase") and not args.no_ase
    sizes = [1000, 10000] if args.quick else list(SIZES)
    print(f"build_neighbor_graph on fcc Cu, {cores} cores; microseconds per atom (best of repeats)")
    header = f"{'atoms':>7} {'cutoff':>6} {'entries':>10} {'1 thread':>9} {f'{cores} threads':>10} {'speedup':>7}"
    header += f" {'matscipy':>9} {'ASE':>9}"
    print(header)
    for n_atoms in sizes:
        for cutoff in CUTOFFS:
            repeats = {1000: 20, 10000: 5}.get(n_atoms, 2)
            task = {"atoms": n_atoms, "cutoff": cutoff, "repeats": repeats}
            one = run_task(dict(task, what="ours"), 1)
            many = run_task(dict(task, what="ours"), cores)
            line = f"{n_atoms:>7} {cutoff:>6.1f} {one.get('entries', 0):>10}"
            t1 = one.get("seconds")
            tn = many.get("seconds")
            line += f" {t1 / n_atoms * 1e6:>9.3f}" if t1 else f" {'error':>9}"
            line += f" {tn / n_atoms * 1e6:>10.3f}" if tn else f" {'error':>10}"
            line += f" {t1 / tn:>7.2f}" if t1 and tn else f" {'':>7}"
            if have_matscipy:
                ms = run_task(dict(task, what="matscipy"), 1).get("seconds")
                line += f" {ms / n_atoms * 1e6:>9.3f}" if ms else f" {'error':>9}"
            else:
                line += f" {'n/a':>9}"
            if have_ase and (n_atoms, cutoff) not in ASE_SKIP:
                ase_t = run_task(dict(task, what="ase", repeats=1), 1).get("seconds")
                line += f" {ase_t / n_atoms * 1e6:>9.3f}" if ase_t else f" {'error':>9}"
            else:
                line += f" {'skipped':>9}"
            print(line, flush=True)
    if not args.quick:
        mem = run_task({"atoms": 100000, "cutoff": 5.0, "repeats": 1, "what": "memory"}, cores)
        if "error" in mem:
            print("memory run failed:", mem["error"])
        else:
            before = mem["rss_before_kib"] / 1024
            peak = mem["rss_peak_kib"] / 1024
            print(
                f"peak memory, 100 000 atoms at cutoff 5: {peak:.0f} MiB resident "
                f"({before:.0f} MiB before the call, +{peak - before:.0f} MiB; "
                f"the five result arrays hold {mem['result_bytes'] / 2**20:.0f} MiB)"
            )


if __name__ == "__main__":
    main()
