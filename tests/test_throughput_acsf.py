"""ACSF angular terms with integer powers by multiplication and G5 exponentials
as products of per-neighbour factors: the values against the plain NumPy
reference, and bit-identity over thread counts and both roads."""

import numpy as np
import pytest

from helpers import random_structure
from test_acsf import compute, make_options, reference_acsf

G2 = [(0.5, 0.0), (1.0, 2.0)]


@pytest.mark.parametrize(
    "zeta, lam",
    [
        (3.0, 1.0),
        (4.0, -1.0),
        (7.0, 1.0),
        (16.0, -1.0),
        (64.0, 1.0),  # the largest power by multiplication
        (65.0, 1.0),  # beyond it: pow
        (3.0, -2.0),  # negative base, odd power: negative terms
        (4.0, -2.0),  # negative base, even power
        (2.5, 1.0),
    ],
)
def test_integer_and_fractional_zetas_match_reference(zeta, lam):
    rng = np.random.default_rng(5)
    species = [8, 1]
    numbers, positions, cell = random_structure(rng, 9, species, [6.0, 6.5, 7.0], 0.3)
    # Two G5 functions share an eta (one factor table entry), one has its own.
    params = dict(
        g2=G2,
        g4=[(0.05, zeta, lam), (0.2, zeta, lam)],
        g5=[(0.03, zeta, lam), (0.03, 1.0, 1.0), (0.25, zeta, -lam)],
    )
    expected = reference_acsf(numbers, positions, cell, species, 4.5, **params)
    got = compute(make_options(species, 4.5, **params), [(numbers, positions, cell)])
    angular = slice(2 * (1 + len(G2)), None)
    assert np.abs(got[:, angular]).max() > 0
    if zeta == 3.0 and lam == -2.0:
        assert (got[:, angular] < 0).any()
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)


def test_bit_identical_over_threads_and_roads():
    rng = np.random.default_rng(9)
    species = [11, 17]
    structures = [random_structure(rng, n, species, [7.0, 7.5, 8.0], 0.2) for n in (60, 3, 41)]
    params = dict(g2=G2, g3=[1.0], g4=[(0.05, 4.0, 1.0), (0.05, 1.0, -1.0)], g5=[(0.02, 4.0, -1.0), (0.1, 3.0, 1.0)])
    batch = {t: compute(make_options(species, 5.0, num_threads=t, **params), structures) for t in (1, 2, 8)}
    single = {
        t: np.concatenate([compute(make_options(species, 5.0, num_threads=t, **params), [s]) for s in structures])
        for t in (1, 2, 8)
    }
    for t in (1, 2, 8):
        assert np.array_equal(batch[t], batch[1])
        assert np.array_equal(single[t], batch[1])
