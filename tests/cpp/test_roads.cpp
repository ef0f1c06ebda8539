/*
 * Exercises run_structure_roads, which takes a structure batch, a ComputeControl, an integer and a
 * cutoff, then hands neighbour lists to one of two callbacks. A batch of one structure goes to the
 * first callback, which sees the whole list. A larger batch goes to the second, once per
 * structure, with a view and list local to that structure. The tests also pin how cancellation and
 * the completed count interact: a structure whose callback returns false still counts but the call
 * throws CancelledError, while a structure skipped after cancel() is not counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/roads.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// Two atoms in a cube of side 3, then one in a cube of side 2.
zv_test::OwnedArrays two_cubes() {
    zv_test::OwnedArrays arrays;
    arrays.add(zv_test::cubic(3.0), {{0, 0, 0}, {1, 1, 1}}, 1);
    arrays.add(zv_test::cubic(2.0), {{0.5, 0.5, 0.5}}, 1);
    return arrays;
}

// The first structure alone.
zv_test::OwnedArrays one_cube() {
    zv_test::OwnedArrays arrays;
    arrays.add(zv_test::cubic(3.0), {{0, 0, 0}, {1, 1, 1}}, 1);
    return arrays;
}

}  // namespace

TEST(StructureRoads, OneStructureUsesTheBatchListAndCountsOnce) {
    const zv_test::OwnedArrays data = one_cube();
    zv::ComputeControl control;
    control.reset(1);
    int calls = 0;
    zv::run_structure_roads(
        data.view(), control, 4, 1.5,
        [&](const zv::NeighborList& list) {
            ++calls;
            // Offsets hold one entry per atom plus one, so the two atoms of the cube give 3.
            EXPECT_EQ(list.offsets.size(), 3u);
        },
        [&](int64_t, const zv::StructureBatch&, const zv::NeighborList&) {
            ADD_FAILURE() << "per-structure road taken for one structure";
            return true;
        });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(control.completed(), 1);
}

TEST(StructureRoads, EachStructureGetsALocalView) {
    const zv_test::OwnedArrays data = two_cubes();
    zv::ComputeControl control;
    std::vector<int64_t> atoms(2, -1);
    zv::run_structure_roads(
        data.view(), control, 2, 1.5, [&](const zv::NeighborList&) { ADD_FAILURE(); },
        [&](int64_t s, const zv::StructureBatch& view, const zv::NeighborList& list) {
            // Indexed by structure, so each entry records the atom count of the local view that
            // structure received: 2, then 1.
            atoms[s] = view.n_atoms;
            EXPECT_EQ(static_cast<int64_t>(list.offsets.size()), view.n_atoms + 1);
            // Neighbour indices are local to the structure, so none reaches its atom count.
            for (int32_t j : list.neighbors) EXPECT_LT(j, view.n_atoms);
            return true;
        });
    EXPECT_EQ(atoms[0], 2);
    EXPECT_EQ(atoms[1], 1);
    EXPECT_EQ(control.completed(), 2);
}

TEST(StructureRoads, StructureCutShortEndsCancelledButIsCounted) {
    // A body that stopped early reports false; even with the flag clear (a
    // concurrent reset) the call must not return its rows. Its work began,
    // so it counts.
    const zv_test::OwnedArrays data = two_cubes();
    zv::ComputeControl control;
    EXPECT_THROW(zv::run_structure_roads(
                     data.view(), control, 1, 1.5, [&](const zv::NeighborList&) {},
                     [&](int64_t s, const zv::StructureBatch&, const zv::NeighborList&) { return s != 1; }),
                 zv::CancelledError);
    // Both structures began their work, so both count even though the call throws.
    EXPECT_EQ(control.completed(), 2);
    EXPECT_FALSE(control.cancelled());
}

TEST(StructureRoads, CancelBeforeAStructureSkipsAndDoesNotCountIt) {
    const zv_test::OwnedArrays data = two_cubes();
    zv::ComputeControl control;
    std::vector<int> ran(2, 0);
    EXPECT_THROW(zv::run_structure_roads(data.view(), control, 1, 1.5, [&](const zv::NeighborList&) {},
                                         [&](int64_t s, const zv::StructureBatch&, const zv::NeighborList&) {
                                             ran[s] = 1;
                                             control.cancel();
                                             return true;
                                         }),
                 zv::CancelledError);
    EXPECT_EQ(ran[0], 1);
    // cancel() inside the first structure keeps the second from starting.
    EXPECT_EQ(ran[1], 0);
    EXPECT_EQ(control.completed(), 1);
}
