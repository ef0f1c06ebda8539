#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/roads.hpp"

namespace zv = zentravolix;

namespace {

struct TwoCubes {
    std::vector<int32_t> numbers{1, 1, 1};
    std::vector<double> positions{0, 0, 0, 1, 1, 1, 0.5, 0.5, 0.5};
    std::vector<double> cells{3, 0, 0, 0, 3, 0, 0, 0, 3, 2, 0, 0, 0, 2, 0, 0, 0, 2};
    std::vector<int32_t> pbc{1, 1, 1, 1, 1, 1};
    std::vector<int64_t> offsets{0, 2, 3};

    zv::StructureBatch batch(int64_t n_structures) const {
        zv::StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = n_structures;
        b.n_atoms = n_structures == 1 ? 2 : 3;
        return b;
    }
};

}  // namespace

TEST(StructureRoads, OneStructureUsesTheBatchListAndCountsOnce) {
    TwoCubes data;
    zv::ComputeControl control;
    control.reset(1);
    int calls = 0;
    zv::run_structure_roads(
        data.batch(1), control, 4, 1.5,
        [&](const zv::NeighborList& list) {
            ++calls;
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
    TwoCubes data;
    zv::ComputeControl control;
    std::vector<int64_t> atoms(2, -1);
    zv::run_structure_roads(
        data.batch(2), control, 2, 1.5, [&](const zv::NeighborList&) { ADD_FAILURE(); },
        [&](int64_t s, const zv::StructureBatch& view, const zv::NeighborList& list) {
            atoms[s] = view.n_atoms;
            EXPECT_EQ(static_cast<int64_t>(list.offsets.size()), view.n_atoms + 1);
            for (int32_t j : list.neighbors) EXPECT_LT(j, view.n_atoms);
            return true;
        });
    EXPECT_EQ(atoms[0], 2);
    EXPECT_EQ(atoms[1], 1);
    EXPECT_EQ(control.completed(), 2);
}

TEST(StructureRoads, StructureCutShortEndsCancelledAndIsNotCounted) {
    // A body that stopped early reports false; even with the flag clear (a
    // concurrent reset) the call must not return its rows.
    TwoCubes data;
    for (int32_t threads : {1, 2}) {
        zv::ComputeControl control;
        EXPECT_THROW(zv::run_structure_roads(
                         data.batch(2), control, threads, 1.5, [&](const zv::NeighborList&) {},
                         [&](int64_t s, const zv::StructureBatch&, const zv::NeighborList&) { return s != 1; }),
                     zv::CancelledError);
        EXPECT_EQ(control.completed(), 1);
        EXPECT_FALSE(control.cancelled());
    }
}
