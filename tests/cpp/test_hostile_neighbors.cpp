// The neighbour search on hostile structures: lists too large to hold end
// their count early, tiny cutoffs, atoms far outside the cell.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/neighbors.hpp"
#include "error_message.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

using Batch = zv_test::OwnedArrays;
using zv_test::cartesian;
using zv_test::cubic;

// An entry with its shift: neighbour, shift, vector and squared distance.
constexpr int64_t kEntryBytes = 48;

// Sets the memory budget for one test and restores it, also when it fails.
struct Budget {
    explicit Budget(int64_t bytes) { zv::set_memory_budget(bytes); }
    ~Budget() { zv::set_memory_budget(0); }
};

Batch dense_cube(int n_atoms, double side, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, side);
    std::vector<std::array<double, 3>> atoms;
    for (int j = 0; j < n_atoms; ++j) {
        atoms.push_back({u(rng), u(rng), u(rng)});
    }
    Batch b;
    b.add(cubic(side), atoms);
    return b;
}

TEST(EntryBound, CountsBeyondTheBoundStopWithBadAlloc) {
    // 500 atoms in a 1 A cube at cutoff 1.5: about 7000 entries a centre,
    // 3.5e6 in all. Its 32 000 images fit 4 MB; the entries pass the bound
    // after a dozen centres.
    const Batch b = dense_cube(500, 1.0, 1);
    const Budget budget(4 << 20);
    for (int32_t threads : {1, 2, 0}) {
        for (bool prune : {false, true}) {
            EXPECT_THROW(zv::build_batch_neighbor_list(b.view(), nullptr, threads, prune, true, 1.5), std::bad_alloc)
                << threads << " " << prune;
        }
    }
    bool allocated = false;
    EXPECT_THROW(zv::build_neighbor_arrays(b.view(), 0, 1.5,
                                           [&](int64_t) {
                                               allocated = true;
                                               return zv::NeighborArrays{};
                                           }),
                 std::bad_alloc);
    EXPECT_FALSE(allocated);
}

TEST(EntryBound, ListsWithinTheBoundAreUnchanged) {
    const Batch b = dense_cube(40, 3.0, 2);
    const zv::NeighborList free = zv::build_batch_neighbor_list(b.view(), nullptr, 2, false, true, 2.0);
    const int64_t total = free.offsets.back();
    {
        // Exactly the total still fits; one entry less does not.
        const Budget budget(total * kEntryBytes);
        for (int32_t threads : {1, 2}) {
            const zv::NeighborList bounded = zv::build_batch_neighbor_list(b.view(), nullptr, threads, false, true, 2.0);
            EXPECT_EQ(bounded.offsets, free.offsets);
            EXPECT_EQ(bounded.neighbors, free.neighbors);
            EXPECT_EQ(bounded.vectors, free.vectors);
        }
    }
    const Budget budget((total - 1) * kEntryBytes);
    for (int32_t threads : {1, 2}) {
        EXPECT_THROW(zv::build_batch_neighbor_list(b.view(), nullptr, threads, false, true, 2.0), std::bad_alloc);
    }
}

// The message of a refusal for size, "" when the search succeeds.
template <class Search>
std::string refusal(Search&& search) {
    return zv_test::message_of<zv::TooLargeError>(search, "");
}

TEST(EntryBound, CutoffsFarBeyondTheCellAreRefusedBeforeAnyPass) {
    // 16 atoms in a 1 A cell (a skewed one too) at cutoff 12: some 1.9e6
    // entries, a lower bound of which is known from the cell alone. A budget
    // that holds exactly the list must still build it; one below the bound
    // is refused at once, naming the cutoff (a refusal of the counting pass
    // does not).
    for (const std::array<double, 9>& cell : {zv_test::cubic(1.0), std::array<double, 9>{1.0, 0, 0, 0.3, 0.95, 0, -0.2, 0.25, 0.9}}) {
        std::mt19937_64 rng(7);
        Batch b;
        b.add(cell, zv_test::random_atoms(cell, 16, rng));
        const zv::NeighborList free = zv::build_batch_neighbor_list(b.view(), nullptr, 0, false, true, 12.0);
        const int64_t total = free.offsets.back();
        ASSERT_GT(total, 1'000'000);
        {
            const Budget budget(total * kEntryBytes);
            for (int32_t threads : {1, 0}) {
                for (bool prune : {false, true}) {
                    EXPECT_EQ(refusal([&] { zv::build_batch_neighbor_list(b.view(), nullptr, threads, prune, true, 12.0); }), "")
                        << threads << " " << prune;
                }
            }
        }
        const Budget budget(total * kEntryBytes / 4);
        for (bool prune : {false, true}) {
            const std::string message =
                refusal([&] { zv::build_batch_neighbor_list(b.view(), nullptr, 0, prune, true, 12.0); });
            EXPECT_EQ(message.rfind("neighbor list too large to hold: at least ", 0), 0u) << message;
            EXPECT_NE(message.find(", for cutoff 12"), std::string::npos) << message;
        }
    }
}

TEST(EntryBound, ImagesBeyondTheBudgetStopBeforeTheyAreMade) {
    // One atom in a 1 A cube at cutoff 20: about 75 000 images to keep.
    Batch b;
    b.add(cubic(1.0), {{0.5, 0.5, 0.5}});
    {
        const Budget budget(1 << 20);
        for (bool prune : {false, true}) {
            EXPECT_THROW(zv::build_batch_neighbor_list(b.view(), nullptr, 0, prune, true, 20.0), std::bad_alloc);
        }
    }
    const Budget budget(256 << 20);
    for (bool prune : {false, true}) {
        const zv::NeighborList list = zv::build_batch_neighbor_list(b.view(), nullptr, 0, prune, true, 20.0);
        // Every lattice point within 20 of the atom: 33 401 of them; pruning
        // drops the 30 exactly at the cutoff before the search.
        EXPECT_EQ(list.offsets.back(), prune ? 33401 - 30 : 33401);
    }
}

TEST(EntryBound, DefaultBoundIsTheMemoryOverTheEntrySize) {
    const int64_t with_shifts = zv::max_neighbor_entries(true);
    const int64_t without = zv::max_neighbor_entries(false);
    EXPECT_GT(with_shifts, 0);
    // 48 bytes an entry with its shift, 36 without.
    EXPECT_NEAR(static_cast<double>(without) / static_cast<double>(with_shifts), 48.0 / 36.0, 1e-9);
    // Far below the 3e12 entries of 100 000 atoms in a 1 A cube at cutoff 4
    // on any machine of less than 100 TB.
    EXPECT_LT(with_shifts, int64_t{3'000'000'000'000});
}

class TinyCutoff : public ::testing::TestWithParam<double> {};

TEST_P(TinyCutoff, OnlyTheSelfEntries) {
    Batch b;
    b.add(cubic(4.0), {{0.5, 1.0, 1.5}, {2.0, 3.0, 0.25}, {3.5, 0.5, 2.5}});
    for (int32_t threads : {1, 0}) {
        for (bool prune : {false, true}) {
            const zv::NeighborList list = zv::build_batch_neighbor_list(b.view(), nullptr, threads, prune, true, GetParam());
            EXPECT_EQ(list.offsets, (std::vector<int64_t>{0, 1, 2, 3}));
            EXPECT_EQ(zv_test::plain(list.neighbors), (std::vector<int32_t>{0, 1, 2}));
            EXPECT_EQ(zv_test::plain(list.shifts), std::vector<int32_t>(9, 0));
            EXPECT_EQ(zv_test::plain(list.squared_distances), std::vector<double>(3, 0.0));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cutoffs, TinyCutoff, ::testing::Values(1e-6, 1e-9, 1e-15, 1e-300));

// One atom moved by whole lattice vectors: the same entries, with the move
// carried in the shifts, and vectors equal to rounding.
TEST(FarOutside, MovedAtomKeepsItsEntries) {
    const std::array<double, 9> cell = {5.0, 0.0, 0.0, 0.7, 4.8, 0.0, -0.4, 0.9, 5.2};
    const double frac[4][3] = {{0.1, 0.2, 0.3}, {0.6, 0.55, 0.1}, {0.35, 0.8, 0.7}, {0.85, 0.15, 0.6}};
    auto place = [&](const std::array<int64_t, 3>& move) {
        std::vector<std::array<double, 3>> atoms;
        for (int j = 0; j < 4; ++j) {
            const double f[3] = {frac[j][0] + (j == 1 ? move[0] : 0), frac[j][1] + (j == 1 ? move[1] : 0),
                                 frac[j][2] + (j == 1 ? move[2] : 0)};
            atoms.push_back(cartesian(cell, f));
        }
        Batch b;
        b.add(cell, atoms);
        return b;
    };
    const Batch home = place({0, 0, 0});
    for (bool prune : {false, true}) {
        const zv::NeighborList base = zv::build_batch_neighbor_list(home.view(), nullptr, 1, prune, true, 4.0);
        for (const std::array<int64_t, 3> move : {std::array<int64_t, 3>{1000, 1000, 1000},
                                                   std::array<int64_t, 3>{-3000, 7, 0},
                                                   std::array<int64_t, 3>{0, 1 << 28, -(1 << 28)}}) {
            const Batch far = place(move);
            for (int32_t threads : {1, 0}) {
                const zv::NeighborList got = zv::build_batch_neighbor_list(far.view(), nullptr, threads, prune, true, 4.0);
                const std::string what = std::to_string(move[0]) + " " + std::to_string(prune);
                ASSERT_EQ(got.offsets, base.offsets) << what;
                ASSERT_EQ(got.neighbors, base.neighbors) << what;
                for (std::size_t k = 0; k < got.neighbors.size(); ++k) {
                    const int64_t i = std::upper_bound(got.offsets.begin(), got.offsets.end(), static_cast<int64_t>(k)) -
                                      got.offsets.begin() - 1;
                    for (int d = 0; d < 3; ++d) {
                        const int64_t moved_i = i == 1 ? move[d] : 0;
                        const int64_t moved_j = got.neighbors[k] == 1 ? move[d] : 0;
                        EXPECT_EQ(got.shifts[3 * k + d], base.shifts[3 * k + d] + moved_i - moved_j) << what;
                        EXPECT_NEAR(got.vectors[3 * k + d], base.vectors[3 * k + d], 1e-4) << what;
                    }
                }
            }
        }
    }
}

TEST(FarOutside, ShiftsBeyond32BitsCannotBeHeld) {
    Batch b;
    b.add(cubic(5.0), {{1.0, 1.0, 1.0}, {1e12, 2.0, 2.0}});
    for (bool prune : {false, true}) {
        EXPECT_THROW(zv::build_batch_neighbor_list(b.view(), nullptr, 0, prune, true, 3.0), std::bad_alloc);
    }
}

}  // namespace
