"""Random malformed calls of every compute entry, each batch of cases run in a
sandboxed subprocess (memory, time), counted as clean (a result, or one of the
module's exceptions) or not clean (crash, sanitizer report, hang, non-finite
result from finite input, an unexpected exception type).

Not collected by pytest. Run it against a build folder:

    PYTHONPATH=build/quick python tests/fuzz_calls.py --cases 2000
    # under the sanitizers (build/sanitize from ./dev.sh test):
    python tests/fuzz_calls.py --cases 2000 --build build/sanitize --sanitized

A case that the sanitizer's allocator aborts on (a request it cannot refuse),
or that grows past --rss under the sanitizers, is rerun against --plain-build
under an address-space limit and counted by that outcome.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
CLEAN_TYPES = {"ValueError", "TypeError", "MemoryError", "OverflowError", "IndexError", "CancelledError"}

# ------------------------------------------------------------- generation


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def float_value(rng):
    return pick(rng, [0.0, -1.0, 1e-300, 1e-9, 1e-6, 0.5, 2.5, 4.0, 1e3, 1e12, 1e300, -1e300,
                      float("nan"), float("inf"), -float("inf"), float(rng.normal() * 3)])


def int_value(rng):
    return pick(rng, [0, 1, 2, 3, -1, -20, 2**31 - 1, -(2**31), 2**40, 2**62, -(2**62), int(rng.integers(0, 9))])


def good_structure(rng, n):
    side = float(rng.uniform(2.0, 6.0))
    cell = np.eye(3) * side + rng.normal(scale=0.3, size=(3, 3))
    positions = rng.uniform(0, 1, (n, 3)) @ cell
    numbers = rng.choice([1, 8], n).astype(np.int32)
    return numbers, positions, cell


def batch(rng):
    """Five arrays, valid or broken in one or more ways."""
    n_structures = int(rng.integers(0, 4))
    parts = [good_structure(rng, int(rng.integers(0, 6))) for _ in range(n_structures)]
    numbers = np.concatenate([p[0] for p in parts]) if parts else np.zeros(0, np.int32)
    positions = np.concatenate([p[1] for p in parts]) if parts else np.zeros((0, 3))
    cells = np.array([p[2] for p in parts]).reshape(-1, 3, 3)
    pbc = np.ones((n_structures, 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(p[0]) for p in parts])]).astype(np.int64)
    arrays = dict(numbers=numbers, positions=positions, cells=cells, pbc=pbc, offsets=offsets)
    for _ in range(int(rng.integers(0, 4))):
        key = pick(rng, list(arrays))
        if not isinstance(arrays[key], np.ndarray):
            continue
        try:
            a = np.array(arrays[key])
            kind = int(rng.integers(0, 12))
            if kind == 0:
                a = a.reshape(-1)
            elif kind == 1:
                a = np.zeros((0,) + a.shape[1:], a.dtype)
            elif kind == 2 and a.size:
                a.flat[int(rng.integers(a.size))] = pick(rng, [np.nan, np.inf, -1, 0, 10**9, -(10**9)]) if a.dtype.kind == "f" else pick(rng, [-1, 0, 2**31 - 1, 99, 2, -(2**31)])
            elif kind == 3:
                a = a.astype(pick(rng, [np.float32, np.int64, np.float64, np.int8, np.uint64]))
            elif kind == 4:
                a = np.asfortranarray(np.concatenate([a, a])) if a.ndim else a
            elif kind == 5 and a.size:
                a = a * float_value(rng) if a.dtype.kind == "f" else a * int(rng.integers(-3, 4))
            elif kind == 6:
                a = a.tolist()
            elif kind == 7:
                a = pick(rng, [None, "text", 3.0, [[1, 2], [3]], np.zeros((2, 2, 2, 2))])
            elif kind == 8 and key == "offsets" and a.size:
                a = np.array(rng.integers(-5, 12, a.size), np.int64)
            elif kind == 9 and key == "positions" and a.size:
                a = a + pick(rng, [1e3, 1e6, 1e12, -3000.0]) * rng.integers(0, 2, a.shape)
            elif kind == 10 and key == "cells" and a.size:
                a = a * pick(rng, [1e-3, 1e-8, 0.0, 1e8])
            elif kind == 11:
                a = a[::-1] if a.ndim else a
        except (ValueError, TypeError, OverflowError):
            continue  # a broken case of a broken case: keep the array as it was
        arrays[key] = a
    return arrays


def case(rng):
    entry = pick(rng, ["soap", "acsf", "coulomb", "matrix", "graph"])
    arrays = batch(rng)
    if entry == "soap":
        n_max = pick(rng, [1, 2, 3, 0, -1, 2**31 - 1])
        l_max = pick(rng, [0, 1, 3, 5, 7, -1, 21])
        return dict(entry=entry, arrays=arrays, r_cut=pick(rng, [3.0, 3.0, float_value(rng)]),
                    sigma=pick(rng, [0.5, float_value(rng)]), n_max=n_max, l_max=l_max,
                    weights=pick(rng, [[1.0, 1.0], [-1.0, 1e300], [1e155, 1.0], [float_value(rng), 1.0], [1.0]]),
                    species=pick(rng, [[1, 8], [1, 8], [8], [1, 1], []]), compression=pick(rng, [0, 1, 2, 3, 4, -1]),
                    average=pick(rng, [False, False, True]), threads=pick(rng, [0, 1, 2, -1]))
    if entry == "acsf":
        return dict(entry=entry, arrays=arrays, r_cut=pick(rng, [3.0, 3.0, float_value(rng)]),
                    counts=[pick(rng, [0, 1, 2, int_value(rng)]) for _ in range(4)],
                    params=[float_value(rng) if rng.random() < 0.2 else 1.0 for _ in range(12)],
                    species=pick(rng, [[1, 8], [1, 8], [8], [1, 1], []]), threads=pick(rng, [0, 1, 2, -1]))
    if entry == "coulomb":
        return dict(entry=entry, arrays=arrays, n_atoms_max=pick(rng, [6, 6, int_value(rng)]),
                    permutation=pick(rng, ["none", "sorted_l2", "eigenspectrum", "bad"]),
                    exponent=pick(rng, [2.4, 2.4, float_value(rng), 1e12, 1100.0]))
    if entry == "matrix":
        return dict(entry=entry, arrays=arrays, n_atoms_max=pick(rng, [6, 6, int_value(rng)]),
                    permutation=pick(rng, ["none", "sorted_l2", "eigenspectrum"]),
                    exponent=pick(rng, [2.4, 2.4, float_value(rng)]), kind=pick(rng, [0, 1, 2, 3, -1]),
                    accuracy=pick(rng, [1e-5, 1e-5, float_value(rng)]),
                    r_cut=pick(rng, [0.0, 0.0, 5.0, float_value(rng)]), g_cut=pick(rng, [0.0, 0.0, 3.0, float_value(rng)]),
                    a=pick(rng, [0.0, 0.0, 0.5, float_value(rng)]), w=pick(rng, [1.0, 1.0, float_value(rng)]))
    cut = pick(rng, [2.5, 2.5, float_value(rng), 1e-6])

    def first(value, ndim):
        # The first cell (or flags) of the batch, when the value has one.
        if isinstance(value, np.ndarray) and value.ndim == ndim and len(value):
            return value[0]
        return value

    a = arrays
    return dict(entry=entry, cutoff=cut, arrays=dict(numbers=a["numbers"], positions=a["positions"],
                                                     cells=first(a["cells"], 3), pbc=first(a["pbc"], 2)))


def finite_input(c):
    def ok(x):
        try:
            a = np.asarray(x, dtype=float)
        except (TypeError, ValueError, OverflowError):
            return False
        return bool(np.all(np.isfinite(a)))
    return all(ok(v) for v in c["arrays"].values()) and all(
        ok(v) for k, v in c.items() if k not in ("arrays", "entry", "permutation", "species"))


# ------------------------------------------------------------- running


def run_case(d, c):
    a = c["arrays"]
    e = c["entry"]
    if e == "soap":
        import soap_reference as ref
        o = d.SoapOptions()
        o.species = c["species"]
        o.species_weights = c["weights"]
        o.r_cut, o.sigma, o.n_max, o.l_max = c["r_cut"], c["sigma"], c["n_max"], c["l_max"]
        o.compression = c["compression"]
        o.num_threads = c["threads"]
        o.inner_average = c["average"]
        if 0 < c["n_max"] < 50 and 0 <= c["l_max"] <= 20:
            # The basis of the case's cutoff when one can be made, else of 3 A
            # (the basis tables themselves are not what is tried here).
            try:
                with np.errstate(all="ignore"):
                    alphas, betas = ref.gto_basis(c["n_max"], c["l_max"], c["r_cut"])
            except np.linalg.LinAlgError:
                alphas, betas = ref.gto_basis(c["n_max"], c["l_max"], 3.0)
            o.alphas, o.betas = alphas.ravel().tolist(), betas.ravel().tolist()
        return d.SoapCalculator(o).compute(a["numbers"], a["positions"], a["cells"], a["pbc"], a["offsets"],
                                            inner_average=c["average"])
    if e == "acsf":
        o = d.AcsfOptions()
        o.species = c["species"]
        o.r_cut = c["r_cut"]
        n2, n3, n4, n5 = c["counts"]
        p = c["params"]
        o.n_g2, o.n_g3, o.n_g4, o.n_g5 = n2, n3, n4, n5
        o.g2_params = p[: 2 * max(0, min(n2, 2))]
        o.g3_params = p[2: 2 + max(0, min(n3, 2))]
        o.g4_params = p[4: 4 + 3 * max(0, min(n4, 2))]
        o.g5_params = p[6: 6 + 3 * max(0, min(n5, 2))]
        o.num_threads = c["threads"]
        return d.AcsfCalculator(o).compute(a["numbers"], a["positions"], a["cells"], a["pbc"], a["offsets"])
    if e == "coulomb":
        return d.compute_coulomb_matrix(a["numbers"], a["positions"], a["cells"], a["pbc"], a["offsets"],
                                        c["n_atoms_max"], c["permutation"], c["exponent"])
    if e == "matrix":
        return d.compute_matrix(a["numbers"], a["positions"], a["cells"], a["pbc"], a["offsets"], c["n_atoms_max"],
                                c["permutation"], c["exponent"], c["kind"], c["accuracy"], c["w"], c["r_cut"],
                                c["g_cut"], c["a"])
    return d.build_neighbor_graph(a["numbers"], a["positions"], a["cells"], a["pbc"], c["cutoff"])


def classify(d, c):
    try:
        result = run_case(d, c)
    except Exception as error:  # noqa: BLE001 - every exception is classified
        name = type(error).__name__
        if name in CLEAN_TYPES or (name == "RuntimeError" and "unknown" not in str(error)):
            return "clean", f"{name}: {str(error)[:80]}"
        return "not clean", f"{name}: {str(error)[:80]}"
    arrays = result if isinstance(result, tuple) else (result,)
    if finite_input(c) and not all(np.all(np.isfinite(np.asarray(r, dtype=float))) for r in arrays):
        return "not clean", "non-finite result from finite input"
    return "clean", "result"


def worker(seed, first, count, out_path, memory_limit):
    if memory_limit:
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    sys.path.insert(0, HERE)
    import _descriptor_cpp as d
    with open(out_path, "a") as out:
        for index in range(first, first + count):
            c = case(np.random.default_rng([seed, index]))
            out.write(json.dumps({"index": index, "start": True}) + "\n")
            out.flush()
            verdict, detail = classify(d, c)
            out.write(json.dumps({"index": index, "verdict": verdict, "detail": detail, "entry": c["entry"]}) + "\n")
            out.flush()


def sandbox(index_first, count, args, build, sanitized, memory_limit, out_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(build) + os.pathsep + HERE
    env["OMP_NUM_THREADS"] = "2"
    if sanitized:
        runtime = [subprocess.check_output(["g++", f"-print-file-name={lib}"], text=True).strip()
                   for lib in ("libasan.so", "libstdc++.so")]
        env["LD_PRELOAD"] = " ".join(runtime)
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    command = [sys.executable, __file__, "--worker", str(args.seed), str(index_first), str(count), out_path,
               str(memory_limit)]
    # The sanitizer build runs without an address-space limit (its shadow
    # memory needs terabytes of address space): its resident size is watched
    # instead, and a worker that grows past --rss is stopped.
    with open(out_path + ".err", "w+") as err:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=err)
        begin = time.monotonic()
        code = None
        while code is None:
            time.sleep(0.05)
            code = process.poll()
            if code is not None:
                break
            if time.monotonic() - begin > args.timeout:
                process.kill()
                process.wait()
                code = "timeout"
            elif resident_bytes(process.pid) > args.rss:
                process.kill()
                process.wait()
                code = "rss"
        err.seek(0)
        return code, err.read()


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def read_log(path):
    verdicts, started = {}, []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                record = json.loads(line)
                if "start" in record:
                    started.append(record["index"])
                else:
                    verdicts[record["index"]] = record
    return verdicts, started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--build", default="build/quick")
    parser.add_argument("--plain-build", default="build/quick")
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--chunk", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--memory", type=int, default=4 << 30, help="address-space limit of the plain build (bytes)")
    parser.add_argument("--rss", type=int, default=3 << 30, help="resident-size limit of a worker (bytes)")
    parser.add_argument("--log", default="/tmp/fuzz_calls.jsonl")
    parser.add_argument("--worker", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        seed, first, count, out_path, memory_limit = args.worker
        worker(int(seed), int(first), int(count), out_path, int(memory_limit))
        return
    if os.path.exists(args.log):
        os.remove(args.log)
    begin = time.time()
    failures = []
    next_index = 0
    while next_index < args.cases:
        count = min(args.chunk, args.cases - next_index)
        code, stderr = sandbox(next_index, count, args, args.build, args.sanitized,
                               0 if args.sanitized else args.memory, args.log)
        verdicts, started = read_log(args.log)
        if code != 0 and not any(i >= next_index for i in started):
            sys.exit(f"the worker failed before its first case:\n{stderr}")
        if code == 0:
            next_index += count
            continue
        dead = max(i for i in started if i >= next_index)  # the case the worker died in
        reason = "timeout" if code == "timeout" else f"exit {code}"
        allocator = "allocator is out of memory" in stderr or "requested allocation size" in stderr
        if args.sanitized and (allocator or code == "rss"):
            # The sanitizer cannot refuse this request: the plain build under
            # an address-space limit decides.
            plain_log = args.log + ".plain"
            if os.path.exists(plain_log):
                os.remove(plain_log)
            plain_code, plain_err = sandbox(dead, 1, args, args.plain_build, False, args.memory, plain_log)
            plain, _ = read_log(plain_log)
            with open(args.log, "a") as f:
                record = plain.get(dead, {"index": dead, "verdict": "not clean", "detail": f"plain build {plain_code}"})
                record["detail"] = ("allocation refused: " if allocator else "resident size: ") + record["detail"]
                f.write(json.dumps(record) + "\n")
        else:
            tail = [l for l in stderr.splitlines() if "ERROR" in l or "runtime error" in l or "SUMMARY" in l][:3]
            with open(args.log, "a") as f:
                f.write(json.dumps({"index": dead, "verdict": "not clean", "detail": reason + " " + " | ".join(tail)}) + "\n")
        next_index = dead + 1
    verdicts, _ = read_log(args.log)
    clean = sum(1 for v in verdicts.values() if v["verdict"] == "clean")
    bad = [v for v in verdicts.values() if v["verdict"] != "clean"]
    print(f"cases tried {len(verdicts)}, clean {clean}, not clean {len(bad)} ({time.time() - begin:.0f} s)")
    for v in sorted(bad, key=lambda v: v["index"])[:40]:
        print(f"  case {v['index']}: {v.get('entry', '?')} {v['detail']}")


if __name__ == "__main__":
    main()
