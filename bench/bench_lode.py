"""LODE on large cells: time and extra peak memory of one call.

Rattled rock-salt NaCl cells of 8 r^3 atoms, one structure per call, cutoff 5,
density_width 1, max_radial 6, max_angular 4, k_cutoff 1, exponent 1. Every
case runs in a fresh process; its extra peak memory is the peak resident set
during the call less the resident set before it (the result included).

With --against DIR the same cases also run on the module found in DIR (another
build), interleaved with this one case by case, so both see the same load.

    python bench/bench_lode.py [--reps 5,10,15] [--threads 1,8] [--rounds 2] [--against DIR]
    python bench/bench_lode.py --reps 20,29 --threads 8 --rounds 1     # the memory of large cells
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _common import rock_salt_by_cell  # noqa: E402

KW = dict(cutoff=5.0, density_width=1.0, max_radial=6, max_angular=4, kind=4, k_cutoff=1.0, exponent=1)


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def child(reps, threads, repeat):
    import _descriptor_cpp as d

    numbers, positions, cell = rock_salt_by_cell((reps, reps, reps))
    arrays = (numbers.astype(np.int32), positions, cell[None], np.ones((1, 3), np.int32),
              np.array([0, len(numbers)], np.int64))
    best = float("inf")
    extra = 0
    result = 0
    for _ in range(repeat):
        before = status_kib("VmRSS")
        try:  # the peak from here on ("5" resets VmHWM to the current resident set)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        start = time.perf_counter()
        out = d.compute_spherical_expansion(*arrays, [11, 17], num_threads=threads, **KW)
        best = min(best, time.perf_counter() - start)
        extra = max(extra, status_kib("VmHWM") - before)
        result = out.nbytes
        del out
    print(json.dumps({"atoms": len(numbers), "seconds": best, "extra_mib": extra / 1024,
                      "result_mib": result / 2**20}))


def run(module_dir, reps, threads, repeat):
    env = dict(os.environ)
    if module_dir is not None:
        env["PYTHONPATH"] = str(module_dir)
    env["OMP_NUM_THREADS"] = str(threads)
    env["OPENBLAS_NUM_THREADS"] = "1"  # no BLAS threads spinning beside the call
    out = subprocess.run([sys.executable, __file__, "--child", str(reps), str(threads), str(repeat)], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        tail = (out.stderr.strip().splitlines() or ["?"])[-1]
        return {"error": tail}
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3, type=int, help=argparse.SUPPRESS)
    parser.add_argument("--reps", default="5,10,15", help="conventional cells per edge (8 r^3 atoms)")
    parser.add_argument("--threads", default=f"1,{os.cpu_count()}")
    parser.add_argument("--rounds", type=int, default=2, help="interleaved rounds; the best time is kept")
    parser.add_argument("--repeat", type=int, default=1, help="calls per process")
    parser.add_argument("--against", default=None, help="directory of another build's module")
    args, _ = parser.parse_known_args()
    if args.child:
        child(*args.child)
        return
    builds = [("this", None)] + ([("other", args.against)] if args.against else [])
    print(f"LODE, rattled rock salt, one structure: {KW}")
    print(f"load before: {os.getloadavg()[0]:.2f}")
    for reps in (int(r) for r in args.reps.split(",")):
        for threads in (int(t) for t in args.threads.split(",")):
            best = {}
            for _ in range(args.rounds):
                for name, where in builds:  # alternating, so both builds see the same load
                    got = run(where, reps, threads, args.repeat)
                    kept = best.get(name)
                    if kept is None or "error" in kept or ("error" not in got and got["seconds"] < kept["seconds"]):
                        best[name] = got
            for name, _ in builds:
                got = best[name]
                if "error" in got:
                    print(f"  {8 * reps**3:7d} atoms threads {threads:2d} {name:5s}: {got['error']}")
                    continue
                print(f"  {got['atoms']:7d} atoms threads {threads:2d} {name:5s}: {got['seconds']:9.3f} s, "
                      f"result {got['result_mib']:8.1f} MiB, extra peak {got['extra_mib']:8.1f} MiB")
            if len(builds) == 2 and all("error" not in best[n] for n, _ in builds):
                print(f"  {'':7s}       {'':10s} other / this: {best['other']['seconds'] / best['this']['seconds']:.2f}")
    print(f"load after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
