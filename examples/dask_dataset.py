"""SOAP rows of a whole data set on a Dask cluster, written into one .npy file.

    python examples/dask_dataset.py --structures 20000 --average --output rows.npy
    python examples/dask_dataset.py --input structures.extxyz --scheduler tcp://host:8786 --output rows.npy

By default the script starts a cluster on this machine: `--workers` processes of `--threads` threads each, by
default one worker of one thread for every core the script may run on (workers x threads = cores; each task
computes on one thread). `--scheduler ADDRESS` uses a running cluster instead. One calculator is built here,
pickled once and sent to every worker; each task then builds or reads its own `--chunk` structures (from the seed
and its range of indices, or from the input file and its range) and returns their rows, so only a few numbers
travel with each task. The rows are written into a NumPy memory map as the tasks finish, each chunk at its place in
the structures' order, so the data set may be larger than memory. `--check` computes a few chunks again here, in
one call, and compares them bit for bit. Ctrl-C cancels the tasks and ends the script with "cancelled".

With `--input`, every worker reads the file itself: it must be at the same path on every machine of the cluster.
"""

import argparse
import logging
import os
import signal
import sys
import threading
import time

import numpy as np

import _descriptor_cpp as dc
import zentravolix as zv
from _batch import main_guard

# Crystals of magnesium and oxygen in four structure types: (type, lattice constants, atoms in the cell).
KINDS = [("rocksalt", {"a": 4.21, "cubic": True}, 8), ("zincblende", {"a": 4.6, "cubic": True}, 8),
         ("wurtzite", {"a": 3.3, "c": 5.2}, 4), ("cesiumchloride", {"a": 2.6}, 2)]
# Every supercell of every kind with 20 to 100 atoms.
SUPERCELLS = [(k, (a, b, c)) for k, (_, _, n) in enumerate(KINDS) for a in range(1, 6) for b in range(1, 6)
              for c in range(1, 6) if 20 <= n * a * b * c <= 100 and a >= b >= c]
R_CUT, N_MAX, L_MAX, SIGMA = 5.0, 8, 6, 0.5
# The local cluster's log level: above CRITICAL, so that closing it after a Ctrl-C (its scheduler then still
# reports to the client that left) prints nothing.
QUIET = logging.CRITICAL + 1


def recipe(seed, index):
    """Kind and supercell of generated structure `index`, and the generator that rattles it."""
    rng = np.random.default_rng([seed, index])
    kind, repeat = SUPERCELLS[rng.integers(len(SUPERCELLS))]
    return kind, repeat, rng


_SUPERCELLS = {}  # (kind, repeat): the supercell before rattling, built once per process


def generated_atoms(seed, index):
    """Structure `index` of the generated data set: a supercell, every atom displaced by 0.1 A at most."""
    kind, repeat, rng = recipe(seed, index)
    if (kind, repeat) not in _SUPERCELLS:
        from ase.build import bulk

        name, lattice, _ = KINDS[kind]
        _SUPERCELLS[kind, repeat] = bulk("MgO", name, **lattice).repeat(repeat)
    atoms = _SUPERCELLS[kind, repeat].copy()
    atoms.positions += rng.uniform(-0.1, 0.1, atoms.positions.shape)
    return atoms


def load_structures(source, start, stop):
    """Structures start to stop - 1 of the data set: built from the seed, or read from the file."""
    kind, value = source
    if kind == "seed":
        return [generated_atoms(value, i) for i in range(start, stop)]
    import ase.io

    return ase.io.read(value, index=f"{start}:{stop}")


def chunk_rows(calculator, source, start, stop, average):
    """The task: the rows of structures start to stop - 1, built or read here, in the worker."""
    return calculator.compute(*zv.batch(load_structures(source, start, stop)), inner_average=average)


def describe(args):
    """The source of the structures, their atom counts and their species, without keeping any structure."""
    if args.input is None:
        counts = [KINDS[k][2] * int(np.prod(r)) for k, r, _ in (recipe(args.seed, i) for i in range(args.structures))]
        return ("seed", args.seed), np.array(counts, np.int64), [8, 12]
    import ase.io

    counts, species = [], set()
    for atoms in ase.io.iread(args.input):
        counts.append(len(atoms))
        species.update(int(z) for z in atoms.numbers)
    return ("file", args.input), np.array(counts, np.int64), sorted(species)


def make_calculator(species, average, task_threads):
    opts = dc.SoapOptions(species=species, species_weights=[1.0] * len(species), r_cut=R_CUT, n_max=N_MAX,
                          l_max=L_MAX, sigma=SIGMA, inner_average=average, num_threads=task_threads)
    opts.alphas, opts.betas = zv.gto_basis(N_MAX, L_MAX, R_CUT)
    return dc.SoapCalculator(opts)


def start_cluster(args):
    """A client of the running cluster at --scheduler, or of a new cluster on this machine.

    A terminal sends Ctrl-C to every process of the script, and this script cancels the tasks and closes the
    cluster itself: the worker processes of the new cluster must ignore it. They are forked from a forkserver that
    is started here with Ctrl-C ignored (for the few milliseconds its start takes), and keep that. The forkserver
    imports nothing of the module, so each worker's OpenMP runtime starts after Dask has set its thread count."""
    import dask

    if args.scheduler is None:
        import multiprocessing.forkserver

        multiprocessing.forkserver.set_forkserver_preload(["distributed"])
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            multiprocessing.forkserver.ensure_running()
        finally:
            signal.signal(signal.SIGINT, previous)
        dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
    import distributed

    if args.scheduler is not None:
        return distributed.Client(args.scheduler), None
    # A cluster stopped half-way through its start cannot close cleanly: a Ctrl-C meanwhile is noted and taken
    # once it is up.
    pressed = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: pressed.append(signum))
    try:
        # No dashboard; the scheduler's own HTTP routes on a free port, so that clusters of several runs at once
        # do not compete for one.
        cluster = distributed.LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                                           dashboard_address=None, scheduler_kwargs={"dashboard_address": ":0"},
                                           silence_logs=QUIET)
        client = distributed.Client(cluster)
    finally:
        signal.signal(signal.SIGINT, previous)
    if pressed:
        client.close()
        cluster.close()
        raise KeyboardInterrupt
    return client, cluster


def write_as_they_come(futures, places, out, state, bar_started):
    """Each finished chunk at its rows in the memory map, then released, so that no result waits in memory. Dask's
    progress bar looks for every task on the scheduler when it starts, so the first chunks are released only once
    it has."""
    import distributed

    held = []
    try:
        # The loop of the futures' own client, which need not be the default one.
        loop = futures[0].client.loop if futures else None
        for future, rows in distributed.as_completed(futures, with_results=True, loop=loop):
            first, last = places[future.key]
            out[first:last] = rows
            state["written"] += 1
            held.append(future)
            if bar_started.is_set():
                for done in held:
                    done.release()
                held.clear()
    except BaseException as error:  # handed to the main thread
        state["error"] = error


def progress_bar(futures, started):
    """Dask's text progress bar of the tasks, on stdout, until they are all done; sets `started` once it has
    found them all on the scheduler."""
    from distributed.diagnostics.progressbar import TextProgressBar

    class Bar(TextProgressBar):
        def _draw_bar(self, **kwargs):
            started.set()
            super()._draw_bar(**kwargs)

    Bar(futures)


def rows_on_cluster(client, calculator, source, ranges, first_row, out, average, show_progress=True):
    """Every chunk's rows at their place in `out`; returns the tasks' futures and their places in `out`."""
    # One pickled calculator on every worker; the tasks name it and carry only their ranges.
    shipped = client.scatter(calculator, broadcast=True)
    futures = [client.submit(chunk_rows, shipped, source, start, stop, average) for start, stop in ranges]
    places = {f.key: (int(first_row[start]), int(first_row[stop])) for f, (start, stop) in zip(futures, ranges)}
    state = {"written": 0}
    bar_started = threading.Event()
    writer = threading.Thread(target=write_as_they_come, args=(futures, places, out, state, bar_started),
                              daemon=True)
    writer.start()
    try:
        if show_progress:
            progress_bar(futures, bar_started)
        bar_started.set()
        while writer.is_alive():
            writer.join(0.1)
    except KeyboardInterrupt:
        client.cancel(futures)
        raise
    if "error" in state:
        raise state["error"]
    out.flush()
    return futures, places


def check_sample(calculator, source, ranges, places, futures, out, average):
    """A few chunks (first, middle, last) computed again here in one call, compared bit for bit."""
    picked = sorted({0, len(ranges) // 2, len(ranges) - 1})
    structures = [s for k in picked for s in load_structures(source, *ranges[k])]
    local = calculator.compute(*zv.batch(structures), inner_average=average)
    written = np.concatenate([out[slice(*places[futures[k].key])] for k in picked])
    return len(picked), local.shape == written.shape and local.tobytes() == written.tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--structures", type=int, default=2000, help="rattled crystals to generate (default 2000)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the generated crystals (default 1)")
    parser.add_argument("--input", help="read the structures from this file (any format ASE reads) instead")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler; default: a cluster on this machine")
    parser.add_argument("--workers", type=int, default=None,
                        help="worker processes of the local cluster (default: the cores, divided by --threads)")
    parser.add_argument("--threads", type=int, default=1, help="threads per worker of the local cluster (default 1)")
    parser.add_argument("--task-threads", type=int, default=0,
                        help="threads of each task's compute call; 0 (default) takes what the worker gives, which"
                             " is 1 in a Dask worker")
    parser.add_argument("--chunk", type=int, default=100, help="structures per task (default 100)")
    parser.add_argument("--average", action="store_true", help="one row per structure instead of one per atom")
    parser.add_argument("--output", default="soap_rows.npy", help="the .npy file of the rows (default soap_rows.npy)")
    parser.add_argument("--check", action="store_true", help="compare a few chunks with one call here")
    args = parser.parse_args()
    if args.workers is None:
        # Every core this process may run on: workers x threads = cores (at least one worker).
        args.workers = max(1, (os.process_cpu_count() or 1) // max(args.threads, 1))
    if args.chunk < 1 or args.workers < 1 or args.threads < 1 or args.structures < 1:
        parser.error("--structures, --chunk, --workers and --threads must be at least 1")

    source, counts, species = describe(args)
    if len(counts) == 0:
        parser.error(f"no structures in {args.input}")
    calculator = make_calculator(species, args.average, args.task_threads)
    rows_of = np.ones_like(counts) if args.average else counts
    first_row = np.concatenate([[0], np.cumsum(rows_of)])
    ranges = [(k, min(k + args.chunk, len(counts))) for k in range(0, len(counts), args.chunk)]
    print(f"{len(counts)} structures, {int(counts.sum())} atoms, species {species}; SOAP n_max {N_MAX},"
          f" l_max {L_MAX}, r_cut {R_CUT}: {calculator.feature_count} features"
          f" {'per structure' if args.average else 'per atom'}", flush=True)
    out = np.lib.format.open_memmap(args.output, mode="w+", dtype=np.float64,
                                    shape=(int(first_row[-1]), calculator.feature_count))

    began = time.monotonic()
    client, cluster = None, None
    try:
        client, cluster = start_cluster(args)
        workers = client.scheduler_info()["workers"]
        threads = sum(w["nthreads"] for w in workers.values())
        print(f"cluster: {len(workers)} workers, {threads} threads"
              f" ({'started here' if cluster is not None else args.scheduler}, {time.monotonic() - began:.1f} s)",
              flush=True)
        began = time.monotonic()
        futures, places = rows_on_cluster(client, calculator, source, ranges, first_row, out, args.average)
        print(f"{len(ranges)} chunks of {args.chunk} structures: rows {out.shape} written to {args.output}"
              f" in {time.monotonic() - began:.1f} s", flush=True)
        if args.check:
            picked, same = check_sample(calculator, source, ranges, places, futures, out, args.average)
            print(f"check: {picked} chunks against one call here, bit-identical: {same}", flush=True)
            if not same:
                sys.exit(1)
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    main_guard(main)
