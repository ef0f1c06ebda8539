/*
 * Tests run_structure_passes, which visits every item of every structure in a batch, optionally
 * after a neighbour search at a cutoff. Each item callback gets its structure and item index, a
 * StructureNeighbors view, scratch from a factory, and whether the batch holds a single structure.
 * A finish callback then runs per structure. The rows it gives are compared against one neighbour
 * list built over the whole batch, under several thread counts. Other cases cover searches turned
 * off, a refused cutoff, a mid-structure cancel and the block counts of mbtr_sum_blocks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/parallel.hpp"
#include "global/mbtr.hpp"
#include "global/structure_passes.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// Structures of `sizes` atoms, each in a cube of side 6 with random atoms.
zv_test::OwnedArrays cubes(const std::vector<int>& sizes) {
    std::mt19937_64 rng(11);
    zv_test::OwnedArrays arrays;
    for (int n : sizes) {
        arrays.add(zv_test::cubic(6.0), zv_test::random_atoms(zv_test::cubic(6.0), n, rng), 1);
    }
    return arrays;
}

// Every (structure, item) visited once, with the rows each atom's neighbours have in the whole batch's list.
void expect_every_item_once(const zv_test::OwnedArrays& data, int32_t threads) {
    const zv::StructureBatch batch = data.view();
    // Reference list over the whole batch at the same cutoff 2.5, so rows can be compared by
    // batch-wide atom index.
    const zv::NeighborList whole = zv::build_batch_neighbor_list(batch, nullptr, 1, false, true, 2.5);
    zv::ComputeControl control;
    control.reset(batch.n_structures);
    // Atomic counters, since items may run on several threads at once inside the call team.
    std::vector<std::atomic<int>> seen(static_cast<std::size_t>(batch.n_atoms));
    std::vector<int> finished(static_cast<std::size_t>(batch.n_structures), 0);
    std::atomic<int> mismatches{0};
    zv::run_with_call_team(threads, 1 << 20, [&] {
        // The size callback returns the atom count unchanged, so each structure has one item per
        // atom.
        zv::run_structure_passes(
            batch, control, zv::StructurePass{.search = true, .cutoff = 2.5, .min_items_per_thread = 1},
            [] { return std::vector<int>(); }, [](int64_t atoms) { return atoms; },
            [&](int64_t s, int64_t k, const zv::StructureNeighbors& neighbours, std::vector<int>&, bool alone) {
                // k is local to structure s, so its batch-wide index is the structure's offset
                // plus k, the numbering the reference rows use.
                const int64_t i = batch.offsets[s] + k;
                // alone is true exactly when the batch holds one structure.
                EXPECT_EQ(alone, batch.n_structures == 1);
                seen[static_cast<std::size_t>(i)]++;
                const zv::NeighborView got = neighbours.of(i);
                const zv::NeighborView want = zv::neighbors_of(whole, i);
                if (got.count != want.count) {
                    mismatches++;
                    return;
                }
                for (int64_t e = 0; e < got.count; ++e) {
                    // Indices, squared distances and the z component of each shift must match the
                    // whole-batch row.
                    if (got.neighbors[e] != want.neighbors[e] || got.squared_distances[e] != want.squared_distances[e] ||
                        got.shifts[3 * e + 2] != want.shifts[3 * e + 2]) {
                        mismatches++;
                    }
                }
            },
            [&](int64_t s, bool) { finished[static_cast<std::size_t>(s)]++; });
    });
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "atom " << i;
    }
    for (int f : finished) {
        EXPECT_EQ(f, 1);
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(control.completed(), batch.n_structures);
}

}  // namespace

TEST(StructurePasses, OneStructureVisitsEveryAtomOnceWithItsRow) {
    for (int32_t threads : {1, 3, 8}) {
        expect_every_item_once(cubes({150}), threads);
    }
}

TEST(StructurePasses, BatchVisitsEveryAtomOnceWithRowsNumberedAsInTheBatch) {
    for (int32_t threads : {1, 3, 8}) {
        // The sizes include an empty structure and a one-atom one.
        expect_every_item_once(cubes({7, 0, 40, 1, 25}), threads);
    }
}

TEST(StructurePasses, WithoutASearchRowsAreEmptyAndNoCutoffIsChecked) {
    for (const auto& sizes : {std::vector<int>{5}, std::vector<int>{5, 3}}) {
        const zv_test::OwnedArrays data = cubes(sizes);
        zv::ComputeControl control;
        int items = 0;
        // With the search off, an infinite cutoff is accepted and every row is empty, yet every
        // atom still gets its item.
        zv::run_structure_passes(
            data.view(), control,
            zv::StructurePass{.search = false, .cutoff = std::numeric_limits<double>::infinity()}, [] { return 0; },
            [](int64_t atoms) { return atoms; },
            [&](int64_t s, int64_t k, const zv::StructureNeighbors& neighbours, int&, bool) {
                EXPECT_EQ(neighbours.of(data.offsets[static_cast<std::size_t>(s)] + k).count, 0);
                ++items;
            },
            [](int64_t, bool) {});
        EXPECT_EQ(items, static_cast<int>(data.numbers.size()));
    }
}

TEST(StructurePasses, AnEmptyBatchStillRefusesABadCutoff) {
    const zv_test::OwnedArrays data;
    zv::ComputeControl control;
    // The cutoff is refused even when there is no structure to visit.
    EXPECT_THROW(zv::run_structure_passes(
                     data.view(), control, zv::StructurePass{.search = true, .cutoff = -1.0}, [] { return 0; },
                     [](int64_t atoms) { return atoms; },
                     [](int64_t, int64_t, const zv::StructureNeighbors&, int&, bool) {}, [](int64_t, bool) {}),
                 std::invalid_argument);
}

TEST(StructurePasses, ACancelInsideAStructureEndsTheCallUncounted) {
    for (const auto& sizes : {std::vector<int>{60}, std::vector<int>{30, 30}}) {
        const zv_test::OwnedArrays data = cubes(sizes);
        zv::ComputeControl control;
        EXPECT_THROW(zv::run_structure_passes(
                         data.view(), control, zv::StructurePass{.search = true, .cutoff = 2.0}, [] { return 0; },
                         [](int64_t atoms) { return atoms; },
                         [&](int64_t, int64_t k, const zv::StructureNeighbors&, int&, bool) {
                             if (k == 3) {
                                 control.cancel();
                             }
                         },
                         [](int64_t, bool) {}),
                     zv::CancelledError);
        // A structure cancelled part-way is not counted, unlike a structure cut short in
        // run_structure_roads.
        EXPECT_EQ(control.completed(), 0);
    }
}

TEST(MbtrSumBlocks, FixedByAtomsAndWidthAlone) {
    zv::MbtrParameters p;
    p.species = {1, 8};
    p.geometry = zv::kMbtrDistance;
    // The expected counts fit one block per 64 atoms, rounded down and at least one: 127 gives 1,
    // 128 gives 2, 1728 gives 27. 1 << 20 atoms would give 16384 but stops at 256.
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 0, 150), 1);
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 127, 150), 1);  // one block: the terms in atom order
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 128, 150), 2);
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1728, 150), 27);
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1 << 20, 150), 256);
    // A wider row lowers the cap so the sums stay within 16 MiB: 8 blocks of 1 << 18 doubles. With
    // 1 << 22 one block already exceeds that, and a single block is still used.
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1 << 20, 1 << 18), 8);  // 16 MiB of sums
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1 << 20, 1 << 22), 1);
    p.local = true;
    // Local output, and the atomic-number geometry, each take one block whatever the atom count.
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1728, 150), 1);
    p.local = false;
    p.geometry = zv::kMbtrAtomicNumber;
    EXPECT_EQ(zv::mbtr_sum_blocks(p, 1728, 100), 1);
}
