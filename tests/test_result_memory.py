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


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("family", ["soap", "acsf"])
def test_whole_rows_in_dirty_memory_equal_rows_in_fresh_memory(two_species, family, threads):
    # These kernels write every element themselves; a row that missed an
    # element would keep the dirty memory's ones.
    if family == "soap":
        o = d.SoapOptions()
        o.species, o.species_weights = [1, 8], [1.0, 1.0]
        o.r_cut, o.sigma, o.n_max, o.l_max = 3.0, 0.5, 4, 3
        o.radial_basis, o.compression, o.inner_average = 0, 0, False
        o.alphas = np.tile(np.linspace(0.5, 2.0, 4), 4).tolist()
        o.betas = np.tile(np.eye(4).ravel(), 4).tolist()
        o.num_threads = threads
        calc = d.SoapCalculator(o)

        def run(b):
            return calc.compute(*b, inner_average=False)
    else:
        o = d.AcsfOptions()
        o.species, o.r_cut, o.num_threads = [1, 8], 3.0, threads
        o.g2_params, o.n_g2 = [1.0, 0.0, 0.5, 1.0], 2
        o.g4_params, o.n_g4 = [0.1, 2.0, 1.0], 1
        calc = d.AcsfCalculator(o)

        def run(b):
            return calc.compute(*b)
    first = two_species
    fresh = run(first)
    dirty_heap(fresh.size)
    again = run(first)
    assert np.count_nonzero(fresh == 1.0) == np.count_nonzero(again == 1.0)
    assert np.array_equal(fresh, again)
    # Without structures no kernel writes the atoms' rows: they are zeroed.
    no_structures = (first[0], first[1], np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.zeros(1, np.int64))
    dirty_heap(fresh.size)
    assert np.count_nonzero(run(no_structures)) == 0
