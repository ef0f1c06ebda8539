"""A call that ends while the interpreter shuts down never aborts the process.

While Python finalises, a thread that asks for the interpreter lock is ended
by the interpreter. A compute call that ends then (returning, raising, or
cancelled) must let the process exit with the status its script gives. Each
case runs in fresh processes, many times, because where the shutdown meets
the call differs from run to run."""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import _descriptor_cpp as dc
from helpers import example_env

RUNS = 20
EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"

# `python -c SCRIPT entry case`. An AtExit object's __del__ runs while the
# interpreter finalises, after the point from which any other thread that
# asks for the interpreter lock is ended: at_exit() hangs it on a module of
# its own, which the shutdown clears (the main module is not cleared while
# the daemon worker's frames still refer to it). Nothing waits for the
# worker.
SCRIPT = r"""
import os, sys, threading, time, types
import numpy as np
import _descriptor_cpp as dc

entry, case = sys.argv[1], sys.argv[2]

def silicon(copies, seed=0):
    # rattled copies of the 8-atom diamond cell, one structure each
    rng = np.random.default_rng(seed)
    a = 5.43
    frac = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0],
                     [.25, .25, .25], [.25, .75, .75], [.75, .25, .75], [.75, .75, .25]])
    positions = np.concatenate([frac * a + rng.normal(0, 0.05, frac.shape) for _ in range(copies)])
    numbers = np.full(len(positions), 14, np.int32)
    cells = np.repeat((np.eye(3) * a)[None], copies, 0)
    pbc = np.ones((copies, 3), np.int32)
    offsets = np.arange(copies + 1, dtype=np.int64) * 8
    return numbers, positions, cells, pbc, offsets

def acsf(bad):
    o = dc.AcsfOptions()
    o.species, o.r_cut = [14], (-1.0 if bad else 5.0)
    o.g2_params, o.n_g2 = [0.5, 2.0], 1
    o.g4_params, o.n_g4 = [0.005, 1.0, 1.0], 1
    calc = dc.AcsfCalculator(o)
    return lambda batch, control: calc.compute(*batch, control=control)

def sorted_distances(bad):
    return lambda batch, control: dc.compute_sorted_distances(
        *batch, species=[14], cutoff=5.0, max_neighbors=(0 if bad else 16), control=control)

def neighbor_graph(bad):
    # one structure: the first of the batch
    def call(batch, control):
        numbers, positions, cells, pbc, offsets = batch
        n = int(offsets[1])
        return dc.build_neighbor_graph(numbers[:n], positions[:n], cells[0], pbc[0], -1.0 if bad else 5.0)
    return call

make = {"acsf": acsf, "sorted_distances": sorted_distances, "neighbor_graph": neighbor_graph}[entry]

class AtExit:
    def __init__(self, action):
        self.action, self.finalizing, self.write = action, sys.is_finalizing, os.write
    def __del__(self):
        self.write(2, f"hook while finalizing: {self.finalizing()}\n".encode())
        self.action()

def at_exit(action):
    holder = types.ModuleType("at_exit_hook")
    holder.hook = AtExit(action)
    sys.modules[holder.__name__] = holder

control = dc.ComputeControl()
first_done = threading.Event()

if case in ("cancel at exit", "cancel then exit"):
    # one long call, cancelled while the interpreter shuts down or just before
    call, batch = make(False), silicon(20000)
    def work():
        try:
            call(batch, control)
        except dc.CancelledError:
            pass
    threading.Thread(target=work, daemon=True).start()
    while control.completed() == 0:
        time.sleep(0.001)
    if case == "cancel then exit":
        control.cancel()
        at_exit(lambda sleep=time.sleep: sleep(0.3))
    else:
        def cancel_then_wait(sleep=time.sleep, write=os.write, control=control):
            control.cancel()
            write(2, f"cancelled after {control.completed()} of {control.total()}\n".encode())
            sleep(0.3)
        at_exit(cancel_then_wait)
else:
    # short calls one after the other ("finish": they return, "error": they
    # raise their parameter error), so one is running when the shutdown begins
    bad = case == "error"
    call, batch = make(bad), silicon(64)
    def work():
        while True:
            try:
                call(batch, None)
            except ValueError:
                if not bad:
                    raise
            first_done.set()
    threading.Thread(target=work, daemon=True).start()
    first_done.wait()
    at_exit(lambda sleep=time.sleep: sleep(0.3))
print("leaving", flush=True)
"""


def module_env():
    return example_env()  # the examples import the package as well as the module


def repeat(run_once):
    """RUNS results of run_once(), four processes at a time."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda _: run_once(), range(RUNS)))


def run_script(entry, case):
    return subprocess.run([sys.executable, "-c", SCRIPT, entry, case], env=module_env(), capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize(
    "entry, case",
    [
        ("acsf", "cancel then exit"),
        ("acsf", "cancel at exit"),
        ("acsf", "finish"),
        ("acsf", "error"),
        ("sorted_distances", "cancel then exit"),
        ("sorted_distances", "cancel at exit"),
        ("sorted_distances", "finish"),
        ("sorted_distances", "error"),
        ("neighbor_graph", "finish"),
        ("neighbor_graph", "error"),
    ],
)
def test_a_call_ending_during_shutdown_leaves_the_exit_status_alone(entry, case):
    for done in repeat(lambda: run_script(entry, case)):
        assert done.returncode == 0, done.stderr[-2000:]
        assert done.stdout == "leaving\n"
        # The hook ran during the shutdown, so a call ended during it too.
        assert "hook while finalizing: True" in done.stderr
        if case == "cancel at exit":
            completed, total = map(int, re.search(r"cancelled after (\d+) of (\d+)", done.stderr).groups())
            assert 0 < completed < total


def interrupt_twice():
    """examples/acsf.py with a long call, Ctrl-C twice 50 ms apart once the call has finished a structure (so
    its start no longer clears the cancel)."""
    process = subprocess.Popen([sys.executable, str(EXAMPLES / "acsf.py"), "--copies", "20000"], env=module_env(),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=EXAMPLES.parent)
    seen = []
    started = threading.Event()

    def read_errors():
        while chunk := process.stderr.read1(4096):
            seen.append(chunk)
            if re.search(rb"ACSF: [1-9]", b"".join(seen)):
                started.set()
        started.set()

    reader = threading.Thread(target=read_errors)
    reader.start()
    try:
        started.wait(60)
        process.send_signal(signal.SIGINT)
        time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        process.wait(60)
    finally:
        process.kill()
        process.wait()
        reader.join()
        process.stdout.close()
        process.stderr.close()
    return process.returncode, b"".join(seen).decode(errors="replace")


def test_an_example_interrupted_twice_exits_as_interrupted():
    for returncode, errors in repeat(interrupt_twice):
        # Status 130 as the shell reports it, never an abort (134) while the
        # worker's call ends: either the cancelled call ended first and the
        # example exits with 130, or the second KeyboardInterrupt, which
        # nothing catches, ends Python by SIGINT.
        assert returncode in (130, -signal.SIGINT), errors[-2000:]
        assert "cancelled" in errors or "KeyboardInterrupt" in errors, errors[-2000:]
