"""Child processes after threaded calls: run as a script, one case a run.

    python tests/fork_cases.py CASE START_METHOD NUM_THREADS

The parent computes every entry (tests/every_entry.py) with NUM_THREADS on
its threads, then starts child processes by START_METHOD ("fork",
"forkserver", "spawn", or "os.fork" for a bare os.fork()). Each child
computes every entry again and reports a hash of each result, the
RuntimeWarnings it was given and how many threads it had before and after
its calls. The parent prints one JSON line: its own hashes and the
children's reports. Cases:

- pool: a multiprocessing pool of two workers, two tasks each;
- direct: one child;
- busy: the child is started while another thread of the parent is inside a
  call on a calculator of its own (a long ACSF call);
- grandchild: the child computes, then starts a child of its own by the
  same method, which computes too.

Nothing runs at import but definitions, so a forkserver that imports this
file as the main module starts no thread of the module.
"""

import hashlib
import json
import multiprocessing as mp
import os
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

import _descriptor_cpp as dc
import every_entry


def result_hash(result):
    parts = result if isinstance(result, tuple) else (result,)
    h = hashlib.sha256()
    for part in parts:
        a = np.ascontiguousarray(part)
        h.update(f"{a.dtype.str}{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()


def thread_count():
    return len(os.listdir("/proc/self/task"))


def hashes(models, num_threads):
    calls = every_entry.entries(models, num_threads)
    out = {}
    for name, call in calls.items():
        for label, batch in (("one", every_entry.one_large_structure()), ("several", every_entry.several_structures())):
            out[f"{name} / {label}"] = result_hash(call(batch))
    return out


def report(models, num_threads, depth=0, method="os.fork"):
    """What a child sends back: its hashes, warnings and thread counts."""
    before = thread_count()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = hashes(models, num_threads)
    out = {
        "pid": os.getpid(),
        "hashes": values,
        "warnings": [f"{w.category.__name__}: {w.message}" for w in caught],
        "threads_before": before,
        "threads_after": thread_count(),
    }
    if depth > 0:
        out["grandchild"] = run_direct(models, num_threads, depth - 1, method)
    return out


def pool_task(args):
    models, num_threads = args
    return report(models, num_threads)


def run_pool(method, models, num_threads):
    with mp.get_context(method).Pool(2) as pool:
        return pool.map_async(pool_task, [(models, num_threads)] * 4, chunksize=1).get()


def child_main(conn, models, num_threads, depth, method):
    try:
        conn.send(report(models, num_threads, depth, method))
    except BaseException as exc:  # reported, not swallowed
        conn.send({"error": repr(exc)})
    conn.close()


def run_direct(models, num_threads, depth=0, method="os.fork", after_start=lambda: None):
    if method != "os.fork":
        ctx = mp.get_context(method)
        parent, child = ctx.Pipe()
        proc = ctx.Process(target=child_main, args=(child, models, num_threads, depth, method))
        proc.start()
        after_start()
        out = parent.recv()
        proc.join()
        return out
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            data = json.dumps(report(models, num_threads, depth, method)).encode()
        except BaseException as exc:
            data = json.dumps({"error": repr(exc)}).encode()
        with os.fdopen(write, "wb") as f:
            f.write(data)
        os._exit(0)
    after_start()
    os.close(write)
    with os.fdopen(read, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return json.loads(data)


class BusyThread:
    """Calls on a calculator of its own, one after another, until stopped.
    Each call is long (some 80 000 atoms), and the child is started just
    after one has been seen under way."""

    def __init__(self, num_threads):
        self.control = dc.ComputeControl()
        self.stop = threading.Event()
        self.batch = every_entry.batch_of([every_entry.rock_salt((6, 6, 6), seed=s % 4) for s in range(48)])
        self.calc = every_entry._acsf(num_threads)
        self.inside_at_start = None
        self.thread = threading.Thread(target=self.run)
        self.thread.start()
        while not (0 < self.control.total() and self.control.completed() < self.control.total() // 2):
            time.sleep(0.0002)

    def run(self):
        while not self.stop.is_set():
            try:
                self.calc.compute(*self.batch, control=self.control)
            except dc.CancelledError:
                pass

    def note(self):
        # Right after the child was started: still inside its call?
        self.inside_at_start = self.control.completed() < self.control.total()

    def end(self):
        self.stop.set()
        self.control.cancel()
        self.thread.join()


def main():
    case, method, num_threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with tempfile.TemporaryDirectory() as folder:
        models = every_entry.write_models(folder)
        parent = hashes(models, num_threads)  # threads start here, in the parent
        busy = BusyThread(num_threads) if case == "busy" else None
        if case == "pool":
            children = run_pool(method, models, num_threads)
        else:
            children = [run_direct(models, num_threads, depth=1 if case == "grandchild" else 0, method=method,
                                   after_start=busy.note if busy else lambda: None)]
        if busy is not None:
            busy.end()
        print(json.dumps({"parent": parent, "children": children,
                          "busy_inside_at_start": busy.inside_at_start if busy else None}))


if __name__ == "__main__":
    main()
