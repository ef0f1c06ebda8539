"""Results written only in part are zero elsewhere, also when the result's
memory was left dirty by a freed array and several threads zero it."""

import numpy as np
import pytest

import _descriptor_cpp as d
from helpers import make_batch, random_structure


def dirty_heap(n_values):
    # Arrays of the result's size filled with ones and freed again: after a
    # few rounds the allocator hands that memory to the next request of the
    # same size instead of fresh (zero) pages.
    for _ in range(4):
        junk = np.full(n_values, 1.0)
        del junk


@pytest.fixture(scope="module")
def two_species():
    rng = np.random.default_rng(11)
    # 1 600 atoms: a result of some 9 MB, zeroed in blocks by two threads or more.
    return make_batch([random_structure(rng, 1600, [1, 8], [30.0, 30.0, 30.0], skew=0.1)])


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_other_species_blocks_stay_zero_in_dirty_memory(two_species, threads):
    max_radial, max_angular = 6, 6
    # One block per centre species, each over both neighbour species.
    block = 2 * (max_radial + 1) * (max_angular + 1) ** 2
    dirty_heap(1600 * 2 * block)
    out = d.compute_spherical_expansion(*two_species, [1, 8], cutoff=3.5, max_radial=max_radial,
                                        max_angular=max_angular, num_threads=threads)
    assert out.shape == (1600, 2 * block)
    own = (two_species[0] == 8).astype(int)
    rows = np.arange(1600)
    other = out.reshape(1600, 2, block)[rows, 1 - own]
    assert np.count_nonzero(other) == 0
    assert np.count_nonzero(out.reshape(1600, 2, block)[rows, own]) > 0


def test_sorted_distance_padding_stays_zero_in_dirty_memory(two_species):
    # Rows hold fewer distances than max_neighbors: the rest is zero padding.
    dirty_heap(1600 * 2 * 400)
    out = d.compute_sorted_distances(*two_species, [1, 8], cutoff=2.0, max_neighbors=400, num_threads=4)
    assert out.shape == (1600, 800)
    filled = out > 0
    # Within each species block the distances come first, then only zeros.
    for blk in (filled[:, :400], filled[:, 400:]):
        counts = blk.sum(axis=1)
        assert np.array_equal(blk, np.arange(400)[None, :] < counts[:, None])
    assert filled[:, :400].sum() > 0
