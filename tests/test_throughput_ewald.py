"""Ewald sum matrix of a structure large enough for its work to be split over
threads: the same bits for every thread count, symmetric reciprocal part, and
the values of a direct NumPy sum over both halves of the reciprocal lattice."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _descriptor_cpp as dc

EWALD = 1  # the kind number of the Ewald sum matrix


def structure(n, seed=4):
    rng = np.random.default_rng(seed)
    cell = np.diag([9.0, 10.0, 11.0]) + rng.uniform(-1.0, 1.0, (3, 3))
    positions = rng.uniform(0.0, 1.0, (n, 3)) @ cell + rng.normal(scale=3.0, size=(n, 3))  # some outside the cell
    numbers = rng.integers(1, 20, n).astype(np.int32)
    return numbers, positions, cell


def ewald(numbers, positions, cell, **kw):
    n = len(numbers)
    out = dc.compute_matrix(numbers=numbers, positions=positions, cells=cell[None], pbc=np.ones((1, 3), np.int32),
                            offsets=np.array([0, n], np.int64), n_atoms_max=n, permutation="none", kind=EWALD, **kw)
    return out[0].reshape(n, n)


SCRIPT = """
import json, sys
import numpy as np
sys.path.insert(0, {here!r})
from test_throughput_ewald import ewald, structure
m = ewald(*structure({n}), a=0.45, r_cut=7.0, g_cut=2.2)
sys.stdout.write(m.tobytes().hex())
"""


@pytest.mark.parametrize("n", [150])
def test_same_bits_for_every_thread_count(n):
    here = os.path.dirname(os.path.abspath(__file__))
    runs = {}
    for threads in (1, 3, 8):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        done = subprocess.run([sys.executable, "-c", SCRIPT.format(here=here, n=n)], env=env, capture_output=True,
                              text=True, check=True)
        runs[threads] = done.stdout
    assert runs[3] == runs[1]
    assert runs[8] == runs[1]


def test_reciprocal_part_against_a_direct_sum():
    # With a real-space cut-off too short for any pair, an entry is the
    # reciprocal sum over every G (both halves), the self and the background
    # terms, all written out here.
    numbers, positions, cell = structure(40, seed=8)
    eta, g_cut = 0.45, 2.2
    got = ewald(numbers, positions, cell, a=eta, r_cut=1e-9, g_cut=g_cut)
    inv = np.linalg.inv(cell)
    b = 2 * np.pi * inv.T  # rows b_k
    m = np.ceil(g_cut * np.linalg.norm(cell, axis=1) / (2 * np.pi)).astype(int) + 1
    idx = np.array(np.meshgrid(*[np.arange(-k, k + 1) for k in m], indexing="ij")).reshape(3, -1).T
    g = idx @ b
    g2 = np.einsum("ij,ij->i", g, g)
    keep = (g2 > 1e-24) & (g2 <= g_cut**2)
    g, g2 = g[keep], g2[keep]
    f = np.exp(-g2 / (4 * eta**2)) / g2
    phase = positions @ g.T
    k = (np.cos(phase) * f) @ np.cos(phase).T + (np.sin(phase) * f) @ np.sin(phase).T
    v = abs(np.linalg.det(cell))
    z = numbers.astype(float)
    expected = 4 * np.pi / v * k * np.outer(z, z) - np.pi / (v * eta**2) * np.outer(z, z)
    np.fill_diagonal(expected, 0.5 * np.diag(4 * np.pi / v * k) * z**2 - eta / np.sqrt(np.pi) * z**2
                     - np.pi / (2 * v * eta**2) * z**2)
    np.testing.assert_allclose(got, expected, rtol=1e-11, atol=1e-11 * np.abs(expected).max())
    assert np.array_equal(got, got.T)
