"""One-thread speed of two builds of the module, entry by entry, side by side in one run.

    python bench/bench_builds.py --old /path/to/old/build --new /path/to/new/build [--rounds 5]

Each folder holds a built `_descriptor_cpp` (a CMake build folder, or a copy of the installed .so). Every
entry of tests/every_entry.py runs on one thread on a rattled rock-salt cell of 1 152 atoms (and the
gradient entries on 128), in a child process pinned to one processor; the children of the two builds take
turns, round after round, so both see the same machine. Printed: the best time of each build and new / old.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def child(cpu, repeat):
    os.sched_setaffinity(0, {cpu})
    sys.path.insert(0, TESTS)
    import every_entry as ee
    import result_hashes

    with tempfile.TemporaryDirectory() as folder:
        import _descriptor_cpp as dc

        models = ee.write_models(folder)
        calls = ee.entries(models, num_threads=1)
        calls.update(result_hashes.more_entries(dc, models, 1))
        large = ee.batch_of([ee.rock_salt((4, 4, 9), seed=3)])
        small = ee.one_large_structure()
        out = {}
        for name, call in calls.items():
            b = small if "gradients" in name or "Ewald" in name else large
            try:
                call(b)
            except Exception:
                continue
            best = float("inf")
            for _ in range(repeat):
                t0 = time.perf_counter()
                call(b)
                best = min(best, time.perf_counter() - t0)
            out[name] = best
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--cpu", type=int, default=None, help="processor to pin the children to (default: the last)")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        json.dump(child(args.cpu, args.repeat), sys.stdout)
        return
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    best = {"old": {}, "new": {}}
    for r in range(args.rounds):
        for which in (("old", "new") if r % 2 == 0 else ("new", "old")):
            folder = getattr(args, which)
            env = dict(os.environ, OMP_NUM_THREADS="1",
                       PYTHONPATH=os.pathsep.join([folder, HERE] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
            text = subprocess.run([sys.executable, __file__, "--child", "--cpu", str(cpu), "--repeat",
                                   str(args.repeat)], env=env, check=True, capture_output=True, text=True).stdout
            for name, t in json.loads(text).items():
                best[which][name] = min(best[which].get(name, float("inf")), t)
    print(f"load average at the end: {os.getloadavg()[0]:.2f}; pinned to processor {cpu}; best of "
          f"{args.rounds} rounds x {args.repeat} runs")
    print(f"{'entry':50s} {'old ms':>9s} {'new ms':>9s} {'new/old':>8s}")
    worst = 0.0
    for name in best["old"]:
        if name not in best["new"]:
            continue
        o, n = best["old"][name], best["new"][name]
        worst = max(worst, n / o)
        print(f"{name:50s} {1e3 * o:9.3f} {1e3 * n:9.3f} {n / o:8.3f}")
    print(f"slowest ratio: {worst:.3f}")


if __name__ == "__main__":
    main()
