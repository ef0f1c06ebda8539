"""Throughput at one thread and at all threads, side by side, for small and
large work: the neighbour graph, ACSF and SOAP (per atom; soap_inner and
soap_outer for its averaged rows) on a 100-atom and a 1 000-atom
structure, a batch of 1 000 small structures and (without --quick) a
64 000-atom structure, with the parallel efficiency t1 / (T tN).

    python bench/bench_throughput.py [--quick] [--only neighbors,acsf,soap,soap_inner,soap_outer] [--ceiling]
    python bench/bench_throughput.py --busy K [--only-load SOAP,NEP,...]

Each figure runs in a fresh interpreter with OMP_NUM_THREADS set and no
OMP_WAIT_POLICY, so the runtime's default waiting is what is measured. The
load average of the machine is printed before and after. With --ceiling the
64 000-atom cases also run as many one-thread processes at once as there are
cores: their mean rate over the lone process's rate is the efficiency the
machine itself allows for that work (shared caches, memory bandwidth, other
guests of the host), against which the threaded efficiency can be read. They
then run as many one-thread calls at once from Python threads of one
process: what that adds to the processes' figure is the cost of sharing one
address space (page faults and unmapping of fresh result memory), which the
library's own threads pay too.

With --busy K every threaded entry (each calculator family, the spherical
expansion kinds 0 and 3 and LODE, the Ewald sum matrix at 64, 256 and 1 024
atoms, the neighbour graph at 10^4 and 10^5 atoms) is timed at 1 thread,
half the cores and all cores, first on the machine as it is, then with K
busy processes of its own that each keep one core busy: one structure of
2 016 atoms and a batch of 8 structures of 256 atoms. Each busy process
stops by itself after at most BUSY_SECONDS and is ended by its id once its
block of figures is done. Figures are the best of 9 calls, each setting in
a fresh process.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# name -> (conventional cells per axis, copies in the batch)
CASES = {
    "100 atoms": ((2, 2, 3), 1),  # 96 atoms
    "1 000 atoms": ((5, 5, 5), 1),
    "1 000 x 8 atoms": ((1, 1, 1), 1000),
    "64 000 atoms": ((20, 20, 20), 1),
}


def batch_of(structure, copies):
    import numpy as np

    numbers, positions, cell = structure
    n = len(numbers)
    rng = np.random.default_rng(3)
    pos = np.concatenate([positions + rng.normal(scale=0.02, size=positions.shape) for _ in range(copies)])
    return (
        np.tile(numbers, copies),
        np.ascontiguousarray(pos),
        np.ascontiguousarray(np.repeat(cell[None], copies, axis=0)),
        np.ones((copies, 3), dtype=np.int32),
        np.arange(copies + 1, dtype=np.int64) * n,
    )


def best_time(run, min_time=0.5, min_runs=3):
    run()
    best = float("inf")
    spent = 0.0
    runs = 0
    while spent < min_time or runs < min_runs:
        t0 = time.perf_counter()
        run()
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        runs += 1
    return best


def acsf_calculator(zv, threads):
    sys.path.insert(0, HERE)
    import bench_acsf

    return zv.AcsfCalculator(bench_acsf.options(True, threads))


def soap_calculator(zv, threads, average=""):
    """Per-atom rows, or with `average` "inner" or "outer" one averaged row a structure."""
    sys.path.insert(0, HERE)
    import bench_soap

    o = bench_soap.options("gto", threads)
    o.inner_average, o.outer_average = average == "inner", average == "outer"
    return zv.SoapCalculator(o)


def worker(task):
    import _descriptor_cpp as zv
    from _common import rock_salt_by_cell

    reps, copies = CASES[task["case"]]
    arrays = batch_of(rock_salt_by_cell(reps), copies)
    threads = task["threads"]
    what = task["what"]
    cpu0 = time.process_time()
    if task.get("python_threads"):
        print(json.dumps(concurrent_calls(task, zv, arrays, copies)))
        return
    run = make_run(zv, what, arrays, copies, threads)
    seconds = best_time(run, min_time=1.0 if len(arrays[0]) > 10000 else 0.5)
    print(json.dumps({"seconds": seconds, "atoms": int(len(arrays[0])), "cpu": time.process_time() - cpu0}))


def make_run(zv, what, arrays, copies, threads):
    import numpy as np

    if what == "neighbors":
        if copies != 1:
            numbers, positions, cells, pbc, offsets = arrays
            n = int(offsets[1])

            def run():
                for s in range(copies):
                    zv.build_neighbor_graph(numbers[s * n:(s + 1) * n], positions[s * n:(s + 1) * n], cells[s],
                                            np.ones(3, dtype=np.int32), 5.0)
        else:
            numbers, positions, cells, pbc, _ = arrays

            def run():
                zv.build_neighbor_graph(numbers, positions, cells[0], pbc[0], 5.0)
    elif what == "acsf":
        calc = acsf_calculator(zv, threads)

        def run():
            calc.compute(*arrays)
    else:
        # "soap", or "soap_inner" / "soap_outer" for the averaged rows
        average = what.partition("_")[2]
        calc = soap_calculator(zv, threads, average)

        def run():
            calc.compute(*arrays, inner_average=average == "inner", outer_average=average == "outer")
    return run


def concurrent_calls(task, zv, arrays, copies):
    """Mean rate of task["python_threads"] one-thread calls running at once,
    each on its own calculator, from Python threads of this process."""
    import threading

    count = task["python_threads"]
    runs = [make_run(zv, task["what"], arrays, copies, 1) for _ in range(count)]
    for run in runs:
        run()
    start = time.perf_counter()
    runs[0]()
    repeats = max(3, int(1.0 / max(time.perf_counter() - start, 1e-6)) + 1)

    def loop(run):
        for _ in range(repeats):
            run()

    workers = [threading.Thread(target=loop, args=(run,)) for run in runs]
    start = time.perf_counter()
    for worker_thread in workers:
        worker_thread.start()
    for worker_thread in workers:
        worker_thread.join()
    return {"seconds": (time.perf_counter() - start) / repeats, "atoms": int(len(arrays[0]))}


def worker_env(threads):
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env["OMP_NUM_THREADS"] = str(threads)
    # NumPy's BLAS threads, woken by the set-up's matrix products, would
    # otherwise spin beside the library's threads for a while.
    env["OPENBLAS_NUM_THREADS"] = "1"
    return env


def run_task(task):
    env = worker_env(task["threads"])
    done = subprocess.run([sys.executable, __file__, "--worker", json.dumps(task)], env=env, capture_output=True,
                          text=True)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_concurrent(task, copies):
    env = worker_env(1)
    procs = [subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(task)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(copies)]
    rates = []
    for proc in procs:
        out, _ = proc.communicate()
        if proc.returncode != 0:
            return None
        got = json.loads(out.strip().splitlines()[-1])
        rates.append(got["atoms"] / got["seconds"])
    return sum(rates) / len(rates)


# -- timings under load -------------------------------------------------------------------------------------------

BUSY_SECONDS = 600  # a busy process stops by itself after this, whatever happens to this script


def load_structures():
    """name -> five batch arrays: the rock salt of 2 016 atoms, 8 structures of 256 atoms."""
    from _common import rock_salt_by_cell

    return {"2 016 atoms": batch_of(rock_salt_by_cell((6, 6, 7)), 1),
            "8 x 256 atoms": batch_of(rock_salt_by_cell((4, 4, 2)), 8)}


def load_calculator(zv, name, threads, tmp):
    """The calculator of a load case, or None for module functions."""
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(HERE, "..", "examples"))
    if name == "SOAP":
        return soap_calculator(zv, threads)
    if name == "ACSF":
        return acsf_calculator(zv, threads)
    if name == "PolySOAP":
        import bench_polysoap

        return zv.PolySoapCalculator(bench_polysoap.options(threads))
    if name == "Vestra-MLFF":
        o = zv.VestraMlffOptions()
        o.species, o.num_threads = [11, 17], threads
        return zv.VestraMlffCalculator(o)
    o = zv.MtpOptions()
    o.species, o.num_threads = [11, 17], threads
    if name == "MTP-2":
        import bench_mtp

        o.potential_path = os.path.join(tmp, "bench.mtp")
        bench_mtp.write_mtp2(o.potential_path)
    elif name == "MTP-4":
        import bench_mtp4

        o.potential_path = os.path.join(tmp, "bench.json")
        bench_mtp4.potential(o.potential_path, True)
    elif name == "NEP":
        import nep as nep_example

        path = os.path.join(tmp, "nep.txt")
        with open(path, "w") as f:
            f.write(nep_example.made_up_nep_text(["Na", "Cl"], n_max=(4, 4), basis_size=(8, 8), l_max=4))
        n = zv.NepOptions()
        n.model_path, n.num_threads = path, threads
        return zv.NepCalculator(n)
    elif name != "MTP":
        return None
    return zv.MtpCalculator(o)


# name -> the structures it is timed on
LOAD_CASES = {
    "SOAP": "rock salt", "PolySOAP": "rock salt", "ACSF": "rock salt", "Vestra-MLFF": "rock salt",
    "MTP": "rock salt", "MTP-2": "rock salt", "MTP-4": "rock salt", "NEP": "rock salt",
    "expansion": "rock salt", "power spectrum": "rock salt", "LODE": "rock salt",
    "Ewald": "matrix", "neighbor graph": "graph",
}


def load_runs(zv, name, threads, tmp):
    """(label, run) pairs of a load case."""
    import numpy as np

    kind = LOAD_CASES[name]
    if kind == "matrix":
        sys.path.insert(0, HERE)
        import bench_matrix

        out = []
        for atoms in (64, 256, 1024):
            b = bench_matrix.make_batch(atoms, 1)
            out.append((f"{atoms} atoms", lambda b=b, n=atoms: zv.compute_matrix(**b, n_atoms_max=n,
                                                                                permutation="none", kind=1)))
        return out
    if kind == "graph":
        sys.path.insert(0, HERE)
        import bench_neighbors

        out = []
        for atoms in (10000, 100000):
            numbers, positions, cell = bench_neighbors.crystal(atoms)
            pbc = np.ones(3, np.int32)
            out.append((f"{atoms:,} atoms".replace(",", " "),
                        lambda a=(numbers, positions, cell, pbc): zv.build_neighbor_graph(*a, 5.0)))
        return out
    calc = load_calculator(zv, name, threads, tmp)
    out = []
    for label, arrays in load_structures().items():
        if name == "SOAP":
            out.append((label, lambda c=calc, a=arrays: c.compute(*a, inner_average=False)))
            continue
        if calc is not None:
            out.append((label, lambda c=calc, a=arrays: c.compute(*a)))
            continue
        kinds = {"expansion": 0, "power spectrum": 3, "LODE": 4}
        out.append((label, lambda a=arrays, k=kinds[name]: zv.compute_spherical_expansion(
            *a, species=[11, 17], cutoff=5.0, kind=k, num_threads=threads)))
    return out


def load_worker(task):
    import tempfile

    import _descriptor_cpp as zv

    with tempfile.TemporaryDirectory() as tmp:
        times = {}
        for label, run in load_runs(zv, task["case"], task["threads"], tmp):
            run()
            best = float("inf")
            for _ in range(9):
                t0 = time.perf_counter()
                run()
                best = min(best, time.perf_counter() - t0)
            times[label] = best
    print(json.dumps(times))


def start_busy(count):
    """`count` processes that each keep one core busy, for BUSY_SECONDS at most."""
    code = f"import time\nend = time.monotonic() + {BUSY_SECONDS}\nwhile time.monotonic() < end:\n    pass\n"
    procs = [subprocess.Popen([sys.executable, "-c", code]) for _ in range(count)]
    time.sleep(0.5)  # let them take their cores
    return procs


def stop_busy(procs):
    for proc in procs:
        os.kill(proc.pid, 9)
    for proc in procs:
        proc.wait()


def run_load(busy, only):
    cores = len(os.sched_getaffinity(0))
    counts = sorted({1, max(1, cores // 2), cores})
    names = [n for n in only.split(",") if n] or list(LOAD_CASES)
    print(f"{cores} cores; each figure the best of 9 calls in a fresh process, ms; load average {os.getloadavg()}")
    head = " ".join(f"{t:>3} thr" for t in counts)
    print(f"{'entry':>15} {'case':>14} | idle: {head} | {busy} busy: {head} | speed-up at {cores}, idle / busy")
    for name in names:
        figures = {}
        for load in (0, busy):
            procs = start_busy(load) if load else []
            try:
                for threads in counts:
                    env = worker_env(threads)
                    done = subprocess.run([sys.executable, __file__, "--load-worker",
                                           json.dumps({"case": name, "threads": threads})],
                                          env=env, capture_output=True, text=True)
                    if done.returncode != 0:
                        raise SystemExit(f"{name}: {done.stderr.strip().splitlines()[-1]}")
                    for label, seconds in json.loads(done.stdout.strip().splitlines()[-1]).items():
                        figures[(label, load, threads)] = seconds
            finally:
                stop_busy(procs)
        for label in dict.fromkeys(k[0] for k in figures):
            idle = [figures[(label, 0, t)] * 1e3 for t in counts]
            loaded = [figures[(label, busy, t)] * 1e3 for t in counts]
            cells = " ".join(f"{v:7.2f}" for v in idle)
            cells_busy = " ".join(f"{v:7.2f}" for v in loaded)
            print(f"{name:>15} {label:>14} | idle: {cells} | {busy} busy: {cells_busy} |"
                  f" {idle[0] / idle[-1]:5.2f}x / {loaded[0] / loaded[-1]:5.2f}x", flush=True)
    print(f"load average after: {os.getloadavg()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker")
    parser.add_argument("--quick", action="store_true", help="leave out the 64 000-atom structure")
    parser.add_argument("--only", default="neighbors,acsf,soap")
    parser.add_argument("--ceiling", action="store_true",
                        help="also run the 64 000-atom cases as concurrent one-thread processes, then as"
                        " concurrent one-thread calls in one process")
    parser.add_argument("--busy", type=int, default=0,
                        help="time every threaded entry idle and with this many busy processes")
    parser.add_argument("--only-load", default="", help="with --busy: comma-separated entries")
    parser.add_argument("--load-worker")
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return
    if args.load_worker:
        load_worker(json.loads(args.load_worker))
        return
    if args.busy:
        run_load(args.busy, args.only_load)
        return
    cores = len(os.sched_getaffinity(0))
    print(f"throughput, 1 thread and {cores} threads; load average {os.getloadavg()}")
    print(f"{'what':>9} {'case':>16} {'1 thread env/s':>15} {f'{cores} threads env/s':>17} {'speed-up':>8}"
          f" {'efficiency':>10}")
    for what in args.only.split(","):
        for case in CASES:
            if args.quick and case.startswith("64"):
                continue
            one = run_task({"what": what, "case": case, "threads": 1})
            many = run_task({"what": what, "case": case, "threads": cores})
            if "error" in one or "error" in many:
                print(f"{what:>9} {case:>16} error: {one.get('error') or many.get('error')}")
                continue
            r1 = one["atoms"] / one["seconds"]
            rn = many["atoms"] / many["seconds"]
            line = f"{what:>9} {case:>16} {r1:>15,.0f} {rn:>17,.0f} {rn / r1:>8.2f} {rn / r1 / cores:>10.2f}"
            if args.ceiling and case.startswith("64"):
                each = run_concurrent({"what": what, "case": case, "threads": 1}, cores)
                if each is not None:
                    line += f"   {cores} processes at 1 thread: {each:,.0f} env/s each, ceiling {each / r1:.2f}"
                shared = run_task({"what": what, "case": case, "threads": 1, "python_threads": cores})
                if "error" not in shared:
                    rate = shared["atoms"] / shared["seconds"]
                    line += f"; {cores} calls in one process: {rate:,.0f} env/s each, ceiling {rate / r1:.2f}"
            print(line, flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
