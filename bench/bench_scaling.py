"""Past one call: the averaged SOAP rows of a data set (rattled Mg-O crystals of 20 to 100 atoms, two species,
r_cut 5, n_max 8, l_max 6, the structures of examples/dask_dataset.py) by

- one call with all threads over the whole batch (built beforehand);
- a spawn pool of one process per core, each task a pickled calculator (one thread) and a range of structures
  that the task builds itself;
- the Dask example's road (examples/dask_dataset.py: one calculator scattered to the workers, tasks that build
  their range of structures, rows written into a memory map as they come) on local clusters of 2 workers x 4
  threads and of cores workers x 1 thread (one thread per task: Dask sets OMP_NUM_THREADS=1 in its workers), and
  of 1 worker x 1 thread whose tasks compute with num_threads = cores, and of 1 worker x 2 threads whose tasks
  compute with half the cores each (one task builds its structures while the other computes);

interleaved in one run, each timed from the first task submitted to the last row written in the output, with the
pools and clusters already up (their start-up times are printed apart). Every road's rows are compared with the
one call's, bit for bit. Then the time to pickle a calculator, against the time to copy its model's bytes.

    python bench/bench_scaling.py [--structures 20000] [--chunk 100] [--rounds 3] [--check]

The load average of the machine is printed before and after. With --check the script exits with status 1 when a
road takes more than GOAL times the one call (best round against best round).
"""

import argparse
import faulthandler
import importlib.util
import logging
import multiprocessing as mp
import os
import pickle
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "examples")
sys.path.insert(0, EXAMPLES)
GOAL = 1.25

import _descriptor_cpp as dc  # noqa: E402
import zentravolix  # noqa: E402


def example():
    found = importlib.util.spec_from_file_location("dask_dataset", os.path.join(EXAMPLES, "dask_dataset.py"))
    module = importlib.util.module_from_spec(found)
    sys.modules["dask_dataset"] = module  # the workers import its task by this name
    found.loader.exec_module(module)
    return module


def load_average():
    with open("/proc/loadavg") as fh:
        return " ".join(fh.read().split()[:3])


def pool_task(task):
    import dask_dataset

    calculator, source, start, stop = task
    return start, dask_dataset.chunk_rows(calculator, source, start, stop, True)


def warm(_):
    import ase.build  # noqa: F401

    import dask_dataset  # noqa: F401

    time.sleep(0.05)
    return os.getpid()


def nep_model_text(network):
    """A NEP model of one type with about `network` network parameters (7 significant digits each)."""
    h1 = network // 8
    head = "nep4 1 Si\ncutoff 5.0 4.0 30 20\nn_max 1 1\nbasis_size 2 2\nl_max 2 0 0\nANN %d 0\n" % h1
    values = np.random.default_rng(1).uniform(-1, 1, 8 * h1 + 1 + 18)
    return head + "\n".join(" ".join(f"{v:.7e}" for v in values[i:i + 10]) for i in range(0, len(values), 10)) + "\n"


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def pickling_figures(soap):
    print("pickling a calculator (best of many), against copying its model's bytes:")
    print(f"  SoapCalculator (no model): pickle.dumps {best_of(lambda: pickle.dumps(soap, 5), 2000) * 1e6:.1f} us,"
          f" pickle.loads {best_of(lambda: pickle.loads(pickle.dumps(soap, 5)), 200) * 1e6:.1f} us (with dumps)")
    with tempfile.TemporaryDirectory() as tmp:
        for network in (10**4, 10**6, 10**7):
            path = os.path.join(tmp, "nep.txt")
            with open(path, "w") as fh:
                fh.write(nep_model_text(network))
            calc = dc.NepCalculator(dc.NepOptions(model_path=path))
            model = calc.__getstate__()[3]
            repeat = 200 if network <= 10**4 else 10
            dumps = best_of(lambda: pickle.dumps(calc, 5), repeat)
            alone = best_of(lambda: pickle.dumps(model, 5), repeat)
            copy = best_of(lambda: bytes(bytearray(model)), repeat)
            print(f"  NepCalculator, model of {len(model) / 1e6:.2f} MB: pickle.dumps {dumps * 1e3:.3f} ms; of its"
                  f" model's bytes alone {alone * 1e3:.3f} ms (difference {(dumps - alone) * 1e3:.3f} ms); two"
                  f" copies of the bytes into new memory {copy * 1e3:.3f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=20000)
    parser.add_argument("--chunk", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--road-timeout", type=float, default=600.0)
    args = parser.parse_args()
    cores = os.cpu_count()
    logging.disable(logging.CRITICAL)  # the clusters' own logs, closing included
    dd = example()
    print(f"load average before: {load_average()} ({cores} cores)")

    source = ("seed", 1)
    counts = np.array([dd.KINDS[k][2] * int(np.prod(r)) for k, r, _ in
                       (dd.recipe(1, i) for i in range(args.structures))], np.int64)
    ranges = [(k, min(k + args.chunk, args.structures)) for k in range(0, args.structures, args.chunk)]
    first_row = np.arange(args.structures + 1)
    t0 = time.perf_counter()
    batch = zentravolix.batch(dd.load_structures(source, 0, args.structures))
    print(f"{args.structures} structures, {int(counts.sum())} atoms (built in {time.perf_counter() - t0:.1f} s),"
          f" chunks of {args.chunk} structures ({len(ranges)} tasks)")
    species = [8, 12]
    one_call = dd.make_calculator(species, True, 0)
    one_thread = dd.make_calculator(species, True, 1)
    all_threads = dd.make_calculator(species, True, cores)
    width = one_call.feature_count

    with tempfile.TemporaryDirectory() as tmp:
        out = np.lib.format.open_memmap(os.path.join(tmp, "rows.npy"), mode="w+", dtype=np.float64,
                                        shape=(args.structures, width))
        expected = one_call.compute(*batch)  # also the warm-up of this process's threads

        def call():
            out[:] = one_call.compute(*batch)
            out.flush()

        t0 = time.perf_counter()
        pool = mp.get_context("spawn").Pool(cores)
        pids = set(pool.map(warm, range(4 * cores), chunksize=1))
        print(f"spawn pool of {cores}: up in {time.perf_counter() - t0:.1f} s ({len(pids)} processes warmed)")

        def spawn_pool():
            tasks = [(one_thread, source, start, stop) for start, stop in ranges]
            for start, rows in pool.imap_unordered(pool_task, tasks):
                out[start:start + len(rows)] = rows
            out.flush()

        clusters = {}
        half_threads = dd.make_calculator(species, True, max(cores // 2, 1))
        for name, workers, threads, calc in [("dask 2x4", 2, 4, one_call), (f"dask {cores}x1", cores, 1, one_call),
                                             (f"dask 1x1, {cores} threads a task", 1, 1, all_threads),
                                             (f"dask 1x2, {max(cores // 2, 1)} threads a task", 1, 2,
                                              half_threads)]:
            t0 = time.perf_counter()
            cluster_args = argparse.Namespace(scheduler=None, workers=workers, threads=threads)
            client, cluster = dd.start_cluster(cluster_args)
            client.submit(warm, 0).result()
            clusters[name] = (client, cluster, calc)
            print(f"{name}: cluster up in {time.perf_counter() - t0:.1f} s")

        def on_cluster(name):
            client, _, calc = clusters[name]
            return lambda: dd.rows_on_cluster(client, calc, source, ranges, first_row, out, True, show_progress=False)

        roads = {"one call, all threads": call, f"spawn pool of {cores}": spawn_pool}
        roads.update({name: on_cluster(name) for name in clusters})
        times = {name: [] for name in roads}
        try:
            for r in range(args.rounds):
                names = list(roads)
                names = names[r % len(names):] + names[:r % len(names)]
                for name in names:
                    out[:] = 0.0
                    # a road that hangs shows where, and ends the run
                    faulthandler.dump_traceback_later(args.road_timeout, exit=True)
                    t0 = time.perf_counter()
                    roads[name]()
                    times[name].append(time.perf_counter() - t0)
                    faulthandler.cancel_dump_traceback_later()
                    print(f"  round {r + 1}: {name} {times[name][-1]:.2f} s", flush=True)
                    if out.tobytes() != expected.tobytes():
                        raise SystemExit(f"{name}: rows differ from the one call")
        finally:
            pool.close()
            pool.join()
            for client, cluster, _ in clusters.values():
                client.close()
                cluster.close()
    base = min(times["one call, all threads"])
    failed = False
    print(f"{'road':38s} {'best s':>8s} {'rounds s':>24s} {'x one call':>10s}   (rows bit-identical to the one call)")
    for name, ts in times.items():
        ratio = min(ts) / base
        failed |= ratio > GOAL
        print(f"{name:38s} {min(ts):8.2f} {' '.join(f'{t:.2f}' for t in ts):>24s} {ratio:10.2f}")
    pickling_figures(one_call)
    print(f"load average after: {load_average()}")
    return 1 if (args.check and failed) else 0


if __name__ == "__main__":
    sys.exit(main())
