"""Helpers shared by several test files: batch builders, random structures and rotations, periodic image
translations, message and id scaffolding, thread, cancel and subprocess runners."""

import _thread
import itertools
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _descriptor_cpp as zv


def run_in_thread(fn):
    """Start fn() in a thread; the returned dict gets "result" or "error" once it is joined."""
    out = {}

    def target():
        try:
            out["result"] = fn()
        except BaseException as exc:  # handed back to the test
            out["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    return thread, out


def cancel_after_first_structure(fn, control):
    """Run fn() in a thread, cancel control once it reports a finished structure (30 s at most), join the thread.

    Returns the thread's dict ("result" or "error")."""
    thread, out = run_in_thread(fn)
    deadline = time.monotonic() + 30
    while control.completed() < 1 and time.monotonic() < deadline:
        time.sleep(0.0005)
    control.cancel()
    thread.join()
    return out


def close_once_started(calc, fn, control, total, poll=0.0005):
    """Run fn() in a thread, close calc once control counts total structures (the call is under way), join.

    Returns the thread's dict ("result" or "error")."""
    thread, out = run_in_thread(fn)
    while control.total() != total and thread.is_alive():
        time.sleep(poll)
    calc.close()
    thread.join()
    return out


def make_batch(structures):
    """Five batch arrays from a list of (numbers, positions, cell), every structure fully periodic."""
    if structures:
        numbers = np.concatenate([np.asarray(s[0], dtype=np.int32).reshape(-1) for s in structures])
        positions = np.concatenate([np.asarray(s[1], dtype=np.float64).reshape(-1, 3) for s in structures])
    else:
        numbers, positions = np.zeros(0, np.int32), np.zeros((0, 3))
    cells = np.array([np.asarray(s[2], dtype=np.float64) for s in structures]).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(s[0]) for s in structures])
    return numbers, positions, cells, pbc, offsets


def random_structure(rng, n_atoms, species, lengths, skew=0.3):
    """A skewed random cell with random atoms; the first atoms take every species in turn."""
    lengths = np.asarray(lengths, dtype=float)
    cell = np.diag(lengths) + skew * rng.uniform(-1, 1, (3, 3)) * lengths[:, None]
    frac = rng.uniform(0, 1, (n_atoms, 3))
    numbers = rng.choice(species, n_atoms)
    numbers[: len(species)] = species[: min(len(species), n_atoms)]  # every species present
    return numbers.astype(np.int32), frac @ cell, cell


def rotation(seed):
    """A random proper rotation (determinant +1)."""
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


def public_members(cls):
    return [k for k in vars(cls) if not k.startswith("_")]


def batch(*structures):
    """Five batch arrays from (numbers, positions, cell) structures, every structure fully periodic."""
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.concatenate([np.reshape(s[1], (-1, 3)) for s in structures]).astype(float)
    cells = np.array([s[2] for s in structures], float).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def batch_of(*structures):
    """Keyword arrays for a batch of (numbers, positions, cell) structures, every structure fully periodic."""
    numbers = [np.asarray(z, dtype=np.int32).reshape(-1) for z, _, _ in structures]
    positions = [np.asarray(r, dtype=float).reshape(-1, 3) for _, r, _ in structures]
    counts = [len(z) for z in numbers]
    return dict(
        numbers=np.concatenate(numbers) if structures else np.zeros(0, np.int32),
        positions=np.concatenate(positions) if structures else np.zeros((0, 3)),
        cells=np.array([np.asarray(h, dtype=float) for _, _, h in structures]).reshape(-1, 3, 3),
        pbc=np.ones((len(structures), 3), dtype=np.int32),
        offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
    )


def raises(exc, message):
    """pytest.raises for exactly this exception message."""
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def case_id(case):
    """A parametrize id from a dict of keyword values (plain objects by their type, so ids are the same every run)."""
    return "-".join(f"{k}={v if type(v).__repr__ is not object.__repr__ else type(v).__name__}" for k, v in case.items())


def image_translations(pos, cell, radius):
    """Every lattice translation that can bring an image of one atom within radius of another."""
    inv = np.linalg.inv(cell)
    frac = pos @ inv
    reach = radius * np.linalg.norm(inv, axis=0) + (frac.max(0) - frac.min(0)) + 1
    ranges = [np.arange(-int(np.ceil(m)), int(np.ceil(m)) + 1) for m in reach]
    return np.array(list(itertools.product(*ranges)), dtype=float) @ cell


def outputs_by_thread_count(script, thread_counts=("1", "2", "8")):
    """Standard output of `python -c script` in a fresh process for each OMP_NUM_THREADS value."""
    outputs = []
    for threads in thread_counts:
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        outputs.append(run.stdout)
    return outputs


def call_cancelled_by_ctrl_c(control):
    """A stand-in compute call that runs until control is cancelled; once it has started, a thread presses Ctrl-C."""
    started = threading.Event()

    def call():
        # stands for a compute call: it runs until the control is cancelled
        started.set()
        while not control.cancelled():
            threading.Event().wait(0.01)
        raise zv.CancelledError("descriptor computation cancelled")

    def press_ctrl_c():
        started.wait()
        _thread.interrupt_main()

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    return call


def close(a, b):
    """Equal to nine digits, with an absolute floor relative to the largest expected value."""
    np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-11 * np.abs(b).max())


def big_box(numbers, positions, size=20.0):
    """Five batch arrays for one structure in a periodic cube large enough that no atom meets an image."""
    return (np.asarray(numbers, np.int32), np.asarray(positions, float), (np.eye(3) * size)[None],
            np.ones((1, 3), np.int32), np.array([0, len(numbers)], np.int64))


def example_env(**extra):
    """The environment of an example script in a subprocess: the module's folder and the folder that holds the
    `zentravolix` package first on PYTHONPATH (the ones this process imported), two OpenMP threads."""
    import zentravolix

    env = dict(os.environ, OMP_NUM_THREADS="2")
    env.update(extra)
    module_dir = os.path.dirname(os.path.abspath(zv.__file__))
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(zentravolix.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([module_dir, package_parent] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH")
                                                                        else []))
    return env
