"""Helpers shared by several test files: batch builders, random structures, threads."""

import threading

import numpy as np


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
