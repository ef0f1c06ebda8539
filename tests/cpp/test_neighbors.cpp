/*
 * Tests a batched periodic neighbour search that lists, for each atom of each structure, every
 * atom image within a cutoff: its index, lattice shift, displacement vector and squared distance,
 * with per-atom rows delimited by offsets. On a one-atom cubic cell the tests fix the exact row
 * order, with and without pruning. Output must match bit for bit across thread counts and across
 * the batch, single-structure and caller-storage entry points, and it must match a brute-force
 * sweep of shifts on skewed and short cells. Input validation messages, allocation limits,
 * cancellation and invariance under lattice translations are also checked. OwnedArrays holds the
 * flattened cells, positions, numbers and offsets, and view() yields the StructureBatch the search
 * reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/neighbors.hpp"
#include "error_message.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

using Batch = zv_test::OwnedArrays;
using zv_test::cartesian;
using zv_test::cubic;
using zv_test::random_atoms;
using zv_test::message_of;

using Shift = std::array<int32_t, 3>;

// Unpacks atom i's row from the flat shifts array, three int32 values per entry, into triples for
// comparison; the list must have been built with shifts.
std::vector<Shift> row_shifts(const zv::NeighborList& list, int64_t i) {
    const zv::NeighborView v = zv::neighbors_of(list, i);
    std::vector<Shift> out;
    for (int64_t k = 0; k < v.count; ++k) {
        out.push_back({v.shifts[3 * k], v.shifts[3 * k + 1], v.shifts[3 * k + 2]});
    }
    return out;
}

// Every array is compared exactly, doubles included, so a parallel build must match a serial one
// in both entry order and floating-point rounding.
void expect_identical(const zv::NeighborList& a, const zv::NeighborList& b, const std::string& what) {
    EXPECT_EQ(a.cutoff, b.cutoff) << what;
    EXPECT_EQ(a.offsets, b.offsets) << what;
    EXPECT_EQ(a.neighbors, b.neighbors) << what;
    EXPECT_EQ(a.shifts, b.shifts) << what;
    EXPECT_EQ(a.vectors, b.vectors) << what;  // bit for bit
    EXPECT_EQ(a.squared_distances, b.squared_distances) << what;
}

// A random triclinic structure of n atoms, wrapped into the cell.
void add_random_structure(Batch& batch, std::mt19937_64& rng, int n, double scale) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::array<double, 9> cell{};
    for (int k = 0; k < 9; ++k) {
        // k % 4 == 0 picks indices 0, 4 and 8, the diagonal of the 3x3 cell whose rows are the
        // lattice vectors; each entry also gets a perturbation in [-0.2, 0.2)·scale, giving a
        // skewed, non-orthogonal cell.
        cell[k] = (k % 4 == 0 ? scale : 0.0) + (u(rng) - 0.5) * 0.4 * scale;
    }
    batch.add(cell, random_atoms(cell, n, rng));
}

}  // namespace

TEST(NeighborSearch, LoneAtomInLargeCellSeesOnlyItself) {
    Batch b;
    b.add(cubic(10.0), {{0, 0, 0}});
    for (int32_t threads : {1, 0}) {
        // The arguments after the batch are: no control, the thread count, prune, whether shifts
        // are stored, and the cutoff.
        const zv::NeighborList list = zv::build_batch_neighbor_list(b.view(), nullptr, threads, false, true, 3.0);
        // With a cutoff of 3 in a cell 10 wide, only the atom's own zero-shift image is in range,
        // and the search still lists it as one entry at distance zero.
        ASSERT_EQ(list.offsets, (std::vector<int64_t>{0, 1}));
        EXPECT_EQ(zv_test::plain(list.neighbors), (std::vector<int32_t>{0}));
        EXPECT_EQ(zv_test::plain(list.shifts), (std::vector<int32_t>{0, 0, 0}));
        EXPECT_EQ(zv_test::plain(list.vectors), (std::vector<double>{0, 0, 0}));
        EXPECT_EQ(zv_test::plain(list.squared_distances), (std::vector<double>{0}));
        EXPECT_EQ(list.cutoff, 3.0);
        EXPECT_TRUE(zv::is_self_image(list.neighbors.data(), list.shifts.data(), 0, 0));
    }
}

// The expected row for the single atom of a cubic cell 2 wide: the shifts in the exact order the
// search returns them.
struct RowCase {
    const char* name;
    bool prune;
    double cutoff;
    std::vector<Shift> shifts;
};

// Shown in test output instead of a byte dump.
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class SmallCubicRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(SmallCubicRow, EntriesInTheirFixedOrder) {
    const RowCase& c = GetParam();
    Batch b;
    b.add(cubic(2.0), {{0, 0, 0}});
    // Eight threads for one atom must not change the order either.
    for (int32_t threads : {1, 0, 8}) {
        const zv::NeighborList list =
            zv::build_batch_neighbor_list(b.view(), nullptr, threads, c.prune, true, c.cutoff);
        ASSERT_EQ(row_shifts(list, 0), c.shifts) << c.name << " threads " << threads;
        const zv::NeighborView v = zv::neighbors_of(list, 0);
        for (int64_t k = 0; k < v.count; ++k) {
            EXPECT_EQ(v.neighbors[k], 0);
            const Shift& s = c.shifts[k];
            for (int d = 0; d < 3; ++d) {
                // Every image lies on an axis at distance 2, so its vector is 2·shift and its
                // squared distance is 4; the zero shift is the self image at distance 0.
                EXPECT_EQ(v.vectors[3 * k + d], 2.0 * s[d]);
            }
            const bool self = s == Shift{0, 0, 0};
            EXPECT_EQ(v.squared_distances[k], self ? 0.0 : 4.0);
            EXPECT_EQ(zv::is_self_image(v.neighbors, v.shifts, k, 0), self);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallCubicRow,
    ::testing::Values(
        RowCase{"seven entries", false, 2.5,
                {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        RowCase{"seven entries pruned", true, 2.5,
                {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}}},
        // A distance equal to the cutoff is accepted by the search. Four bins
        // just over 2 wide put the positive face images into the centre's
        // bins, where they follow the centre in image-list order.
        RowCase{"at the cutoff", false, 2.0,
                {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}},
        // ... but pruning drops images whose nearest atom is exactly at it.
        RowCase{"at the cutoff pruned", true, 2.0, {{0, 0, 0}}}),
    [](const auto& info) {
        // gtest names cannot contain spaces, so spaces become underscores.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(NeighborSearch, ThreadCountsGiveIdenticalLists) {
    std::mt19937_64 rng(7);
    for (bool prune : {false, true}) {
        // All four combinations of pruning and storing shifts are covered; thread counts 0, -1 and
        // counts above one must all reproduce the serial output.
        for (bool shifts : {true, false}) {
            Batch b;
            add_random_structure(b, rng, 150, 7.0);
            const zv::NeighborList serial = zv::build_batch_neighbor_list(b.view(), nullptr, 1, prune, shifts, 4.5);
            // More entries than atoms shows the list holds more than self images, so the
            // comparison has real content.
            ASSERT_GT(serial.neighbors.size(), 150u);
            for (int32_t threads : {0, 2, 3, 8, -1}) {
                expect_identical(serial, zv::build_batch_neighbor_list(b.view(), nullptr, threads, prune, shifts, 4.5),
                                 "threads " + std::to_string(threads));
            }
        }
    }
}

TEST(NeighborSearch, LargeStructureIdenticalForEveryThreadCount) {
    // Large enough for the image passes and the binning to be split too:
    // some 34 000 images, which the binning takes in as many parts as there
    // are threads, up to four.
    std::mt19937_64 rng(23);
    Batch b;
    add_random_structure(b, rng, 12000, 45.0);
    const zv::NeighborList serial = zv::build_batch_neighbor_list(b.view(), nullptr, 1, false, true, 4.0);
    // Each multi-threaded build is compared with the single-threaded one, array by array.
    for (int32_t threads : {0, 2, 3, 8}) {
        expect_identical(serial, zv::build_batch_neighbor_list(b.view(), nullptr, threads, false, true, 4.0),
                         "threads " + std::to_string(threads));
    }
}

TEST(NeighborSearch, BatchIsTheConcatenationOfSingleStructures) {
    std::mt19937_64 rng(11);
    Batch b;
    add_random_structure(b, rng, 20, 5.0);
    b.add(cubic(3.0), {});  // an empty structure in the middle
    add_random_structure(b, rng, 1, 2.0);
    add_random_structure(b, rng, 45, 6.0);
    add_random_structure(b, rng, 7, 3.5);
    const zv::StructureBatch batch = b.view();
    for (bool prune : {false, true}) {
        // expected is assembled from one-structure builds. Row lengths are appended as running
        // offsets, neighbour numbers move from structure-local to batch-wide numbering, and the
        // per-entry arrays are appended unchanged.
        zv::NeighborList expected;
        expected.cutoff = 3.7;
        expected.offsets.push_back(0);
        for (int64_t s = 0; s < batch.n_structures; ++s) {
            std::array<int64_t, 2> storage{};
            const zv::StructureBatch one = zv::single_structure_view(batch, s, storage);
            const zv::NeighborList part = zv::build_batch_neighbor_list(one, nullptr, 1, prune, true, 3.7);
            // j starts at 1 because each offsets array begins with its own 0; each difference is
            // one row's length.
            for (std::size_t j = 1; j < part.offsets.size(); ++j) {
                expected.offsets.push_back(expected.offsets.back() + part.offsets[j] - part.offsets[j - 1]);
            }
            for (int32_t n : part.neighbors) {
                // Adding the structure's first atom index renumbers neighbours: with 20 atoms in
                // structure 0 and none in structure 1, atom 0 of structure 2 becomes 20.
                expected.neighbors.push_back(n + static_cast<int32_t>(batch.offsets[s]));
            }
            expected.shifts.insert(expected.shifts.end(), part.shifts.begin(), part.shifts.end());
            expected.vectors.insert(expected.vectors.end(), part.vectors.begin(), part.vectors.end());
            expected.squared_distances.insert(expected.squared_distances.end(), part.squared_distances.begin(),
                                              part.squared_distances.end());
        }
        for (int32_t threads : {1, 0, 8}) {
            expect_identical(expected, zv::build_batch_neighbor_list(batch, nullptr, threads, prune, true, 3.7),
                             "threads " + std::to_string(threads));
        }
        // The per-structure entry point numbers atoms as the batch does.
        const zv::StructureNeighborList third = zv::build_structure_neighbor_list(batch, 3, nullptr, 0, 3.7, prune, true);
        const int64_t g = batch.offsets[3];
        ASSERT_EQ(static_cast<int64_t>(third.offsets.size()), batch.offsets[4] - g + 1);
        // first is the position in the batch list where structure 3's entries begin.
        const int64_t first = expected.offsets[g];
        for (std::size_t k = 0; k < third.neighbors.size(); ++k) {
            EXPECT_EQ(third.neighbors[k], expected.neighbors[first + k]);
        }
    }
}

TEST(NeighborSearch, EmptyBatchAndEmptyStructure) {
    Batch empty;
    empty.numbers = {8, 8};  // atoms no structure owns
    empty.positions.assign(6, 0.0);
    // With no structures but two atoms, offsets still has one entry per atom plus one, all zero,
    // so atoms no structure owns get empty rows.
    const zv::NeighborList list = zv::build_batch_neighbor_list(empty.view(), nullptr, 0, false, true, 2.0);
    EXPECT_EQ(list.offsets, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_TRUE(list.neighbors.empty() && list.shifts.empty() && list.vectors.empty());

    Batch none;
    none.add(cubic(4.0), {});
    const zv::NeighborList one = zv::build_batch_neighbor_list(none.view(), nullptr, 1, false, true, 2.0);
    // An empty structure contributes no rows, so offsets is just {0}.
    EXPECT_EQ(one.offsets, (std::vector<int64_t>{0}));
    EXPECT_TRUE(one.neighbors.empty());
}

TEST(NeighborSearch, WithoutShiftsNoShiftPointerAndNoSelfImage) {
    Batch b;
    b.add(cubic(2.0), {{0, 0, 0}});
    const zv::NeighborList list = zv::build_batch_neighbor_list(b.view(), nullptr, 0, false, false, 2.5);
    EXPECT_TRUE(list.shifts.empty());
    const zv::NeighborView v = zv::neighbors_of(list, 0);
    // The same seven entries as in the shifted case; the self image sits at index 3 at distance 0,
    // yet is_self_image cannot identify it without shifts and answers false for every entry.
    ASSERT_EQ(v.count, 7);
    EXPECT_EQ(v.shifts, nullptr);
    EXPECT_EQ(v.squared_distances[3], 0.0);
    for (int64_t k = 0; k < v.count; ++k) {
        EXPECT_FALSE(zv::is_self_image(v.neighbors, v.shifts, k, 0));
    }
}

TEST(NeighborSearch, BadCutoffIsRefusedFirst) {
    Batch empty;
    Batch bad_offsets;
    bad_offsets.add(cubic(2.0), {{0, 0, 0}});
    // offsets {1, 1} are invalid too, but the cutoff error must still be the one reported, so the
    // cutoff is checked before the batch.
    bad_offsets.offsets = {1, 1};
    for (double cutoff : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()}) {
        for (const Batch* b : {&empty, &bad_offsets}) {
            EXPECT_EQ(message_of([&] { zv::build_batch_neighbor_list(b->view(), nullptr, 1, false, true, cutoff); }),
                      "neighbor cutoff must be finite and positive");
        }
    }
}

// Two structures of three and two atoms, with per-case offsets, one overwritten coordinate and the
// second structure's cell; message is the exact text expected.
struct BadBatchCase {
    const char* name;
    std::vector<int64_t> offsets;
    double bad_position;
    std::array<double, 9> second_cell;
    const char* message;
};

// Shown in test output instead of a byte dump.
void PrintTo(const BadBatchCase& c, std::ostream* os) { *os << c.name; }

class BadBatch : public ::testing::TestWithParam<BadBatchCase> {};

TEST_P(BadBatch, RefusedBeforeAnyIndexIsUsed) {
    const BadBatchCase& c = GetParam();
    Batch b;
    b.add(cubic(3.0), {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    b.add(c.second_cell, {{0, 0, 0}, {1, 1, 1}});
    b.offsets = c.offsets;
    // positions[4] is the y coordinate of atom 1 in structure 0.
    b.positions[4] = c.bad_position;
    for (int32_t threads : {1, 0}) {
        EXPECT_EQ(message_of([&] { zv::build_batch_neighbor_list(b.view(), nullptr, threads, false, true, 1.5); }),
                  c.message)
            << c.name;
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// There are five atoms in all: valid offsets start at 0, never decrease and end at 5, so {0, 3, 9}
// ends beyond the arrays and {0, 3, 4} falls short. The singular cell repeats its first row as the
// second, and a NaN cell is reported as singular too.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBatch,
    ::testing::Values(BadBatchCase{"decreasing", {0, 4, 3}, 1.0, cubic(3.0), "offsets must be monotonic"},
                      BadBatchCase{"not from zero", {1, 3, 5}, 1.0, cubic(3.0),
                                   "offsets do not describe the flattened arrays"},
                      BadBatchCase{"beyond the arrays", {0, 3, 9}, 1.0, cubic(3.0),
                                   "offsets do not describe the flattened arrays"},
                      BadBatchCase{"short of the arrays", {0, 3, 4}, 1.0, cubic(3.0),
                                   "offsets do not describe the flattened arrays"},
                      BadBatchCase{"nan position", {0, 3, 5}, kNaN, cubic(3.0), "positions must be finite"},
                      BadBatchCase{"infinite position", {0, 3, 5}, -kInf, cubic(3.0), "positions must be finite"},
                      BadBatchCase{"singular cell", {0, 3, 5}, 1.0, {1, 0, 0, 1, 0, 0, 0, 0, 1},
                                   "cell matrix is singular"},
                      BadBatchCase{"nan cell", {0, 3, 5}, 1.0, {1, 0, 0, 0, kNaN, 0, 0, 0, 1},
                                   "cell matrix is singular"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(NeighborSearch, ImageListsThatCannotBeHeldRaiseBadAlloc) {
    struct Case {
        std::array<double, 9> cell;
        std::vector<std::array<double, 3>> atoms;
        double cutoff;
    };
    const std::vector<Case> cases = {
        {cubic(1.0), {{0, 0, 0}}, 1e6},                     // image count overflows 32 bits
        {cubic(1.0), {{0, 0, 0}}, 1e12},                    // a range beyond 32 bits
        {cubic(1.0), {{0, 0, 0}}, 1e300},                   // a range beyond 64 bits
        {{1e-7, 0, 0, 0, 1e4, 0, 0, 0, 1e4}, {{0, 0, 0}}, 1e3},  // a thin cell
        {cubic(1.0), {{0, 0, 0}, {3e9, 0, 0}}, 1.0},        // unwrapped far beyond the cell
        {cubic(1.0), {{0, 0, 0}, {1e300, 0, 0}}, 1.0},
    };
    // Each case asks for more periodic images than can be counted or held, and both prune settings
    // must refuse with std::bad_alloc.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        Batch b;
        b.add(cases[k].cell, cases[k].atoms);
        for (bool prune : {false, true}) {
            EXPECT_THROW(zv::build_batch_neighbor_list(b.view(), nullptr, 0, prune, true, cases[k].cutoff),
                         std::bad_alloc)
                << "case " << k;
        }
    }
}

TEST(NeighborSearch, CancelledControlRaisesOnEveryRoad) {
    std::mt19937_64 rng(3);
    Batch one;
    add_random_structure(one, rng, 30, 5.0);
    // many starts as a copy of one and then gains a second structure, so both the single-structure
    // and the multi-structure paths are covered.
    Batch many = one;
    add_random_structure(many, rng, 30, 5.0);
    zv::ComputeControl control;
    // The control is cancelled before any call, so every combination of batch and thread count
    // must throw CancelledError; an idle control must let the build finish.
    control.cancel();
    for (const Batch* b : {&one, &many}) {
        for (int32_t threads : {1, 0, 4}) {
            EXPECT_THROW(zv::build_batch_neighbor_list(b->view(), &control, threads, false, true, 3.0),
                         zv::CancelledError);
        }
    }
    zv::ComputeControl idle;
    EXPECT_NO_THROW(zv::build_batch_neighbor_list(many.view(), &idle, 0, false, true, 3.0));
}

// Atoms moved by lattice vectors are the same physical structure: every
// centre must see the same neighbours, vectors and distances.
TEST(NeighborSearch, UnwrappedPositionsFindTheSameNeighbours) {
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<int> jump(-4, 4);
    for (bool prune : {false, true}) {
        Batch wrapped;
        add_random_structure(wrapped, rng, 25, 4.0);
        Batch moved = wrapped;
        const double* cell = wrapped.cells.data();
        for (std::size_t j = 0; j < wrapped.numbers.size(); ++j) {
            const int n[3] = {jump(rng), jump(rng), jump(rng)};
            for (int c = 0; c < 3; ++c) {
                // Each atom moves by n0·a + n1·b + n2·c, where a, b and c are the cell's rows: a
                // whole-lattice translation that changes no physical distance.
                moved.positions[3 * j + c] += n[0] * cell[c] + n[1] * cell[3 + c] + n[2] * cell[6 + c];
            }
        }
        const zv::NeighborList a = zv::build_batch_neighbor_list(wrapped.view(), nullptr, 0, prune, true, 5.0);
        const zv::NeighborList b = zv::build_batch_neighbor_list(moved.view(), nullptr, 0, prune, true, 5.0);
        // Row lengths must match exactly; only the shifts may differ between the two lists, so
        // entries are compared by neighbour, vector and distance.
        ASSERT_EQ(a.offsets, b.offsets);
        for (std::size_t i = 0; i + 1 < a.offsets.size(); ++i) {
            using Entry = std::tuple<int32_t, double, double, double, double>;
            auto entries = [&](const zv::NeighborList& list) {
                const zv::NeighborView v = zv::neighbors_of(list, static_cast<int64_t>(i));
                std::vector<Entry> out;
                for (int64_t k = 0; k < v.count; ++k) {
                    // Rounded so that the translated copies compare equal.
                    auto q = [](double x) { return std::round(x * 1e6) / 1e6; };
                    out.emplace_back(v.neighbors[k], q(v.vectors[3 * k]), q(v.vectors[3 * k + 1]),
                                     q(v.vectors[3 * k + 2]), q(v.squared_distances[k]));
                }
                // Sorted so that the comparison does not depend on entry order.
                std::sort(out.begin(), out.end());
                return out;
            };
            EXPECT_EQ(entries(a), entries(b)) << "centre " << i;
        }
    }
}

// Every image within the cutoff, by trying all shifts up to a generous bound.
TEST(NeighborSearch, SameEntriesAsBruteForceOnSkewedAndShortCells) {
    std::mt19937_64 rng(13);
    const std::vector<std::array<double, 9>> cells = {
        {3.0, 0, 0, 0, 3.2, 0, 0, 0, 2.9},     // shorter than the cutoff
        {4.0, 0, 0, 3.7, 1.2, 0, 3.5, 0.9, 1.1},  // strongly skewed
        {6.0, 0.3, -0.2, -2.5, 5.0, 0.4, 1.0, -2.0, 5.5},
        {1.5, 0, 0, 0, 9.0, 0, 0, 0, 1.2},
    };
    const double cutoff = 4.0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const auto& cell = cells[c];
        const std::vector<std::array<double, 3>> atoms = random_atoms(cell, 6, rng);
        Batch b;
        b.add(cell, atoms);
        const zv::NeighborList list = zv::build_batch_neighbor_list(b.view(), nullptr, 0, false, true, cutoff);
        // Shifts from -12 to 12 on each axis, 25^3 combinations per atom pair, try the images of
        // even the 1.2-wide and strongly skewed cells.
        const int bound = 12;
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> expected;
            for (std::size_t j = 0; j < atoms.size(); ++j) {
                for (int sa = -bound; sa <= bound; ++sa) {
                    for (int sb = -bound; sb <= bound; ++sb) {
                        for (int sc = -bound; sc <= bound; ++sc) {
                            double d2 = 0.0;
                            for (int d = 0; d < 3; ++d) {
                                const double x = atoms[j][d] + sa * cell[d] + sb * cell[3 + d] + sc * cell[6 + d] -
                                                 atoms[i][d];
                                d2 += x * x;
                            }
                            // Uses <=, matching the search, which accepts a distance equal to the
                            // cutoff.
                            if (d2 <= cutoff * cutoff) {
                                expected.emplace_back(static_cast<int32_t>(j), sa, sb, sc);
                            }
                        }
                    }
                }
            }
            const zv::NeighborView v = zv::neighbors_of(list, static_cast<int64_t>(i));
            std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> found;
            for (int64_t k = 0; k < v.count; ++k) {
                found.emplace_back(v.neighbors[k], v.shifts[3 * k], v.shifts[3 * k + 1], v.shifts[3 * k + 2]);
                EXPECT_LE(v.squared_distances[k], cutoff * cutoff);
            }
            // Both sides are sorted because this test checks which entries appear, not their
            // order.
            std::sort(expected.begin(), expected.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected) << "cell " << c << " centre " << i;
        }
    }
}

// The module function's road writes into caller storage; it must give the
// list of the batch road, and hand out storage exactly once.
TEST(NeighborSearch, CallerStorageHoldsTheSameList) {
    std::mt19937_64 rng(17);
    std::vector<Batch> batches(3);
    add_random_structure(batches[0], rng, 200, 8.0);
    add_random_structure(batches[1], rng, 3, 1.7);  // shorter than the cutoff
    batches[2].add(cubic(5.0), {});
    for (const Batch& b : batches) {
        const zv::NeighborList expected = zv::build_batch_neighbor_list(b.view(), nullptr, 1, false, true, 4.0);
        for (int32_t threads : {1, 0, 8}) {
            zv::NeighborList got;
            int calls = 0;
            // The callback must run exactly once, receiving the total entry count and returning
            // pointers to arrays sized for it; filling them with -1 makes any slot left unwritten
            // show up in the comparison.
            zv::build_neighbor_arrays(b.view(), threads, 4.0, [&](int64_t total) {
                ++calls;
                // offsets needs one slot per atom plus one.
                got.offsets.assign(b.numbers.size() + 1, -1);
                got.neighbors.assign(total, -1);
                got.shifts.assign(3 * total, -1);
                got.vectors.assign(3 * total, -1.0);
                got.squared_distances.assign(total, -1.0);
                return zv::NeighborArrays{got.offsets.data(), got.neighbors.data(), got.shifts.data(),
                                          got.vectors.data(), got.squared_distances.data()};
            });
            // got is reached only through the returned pointers, so its cutoff is set by hand to
            // match expected.
            got.cutoff = 4.0;
            EXPECT_EQ(calls, 1);
            expect_identical(expected, got, "threads " + std::to_string(threads));
        }
    }
}

TEST(NeighborSearch, OneStructureOfABatchChecksOnlyItself) {
    Batch b;
    b.add(cubic(3.0), {{0, 0, 0}, {1, 1, 1}});
    b.add(cubic(3.0), {{0, 0, 0}, {1.5, 1.5, 1.5}});
    // A NaN in structure 0 must block only builds of structure 0, not of structure 1.
    b.positions[0] = kNaN;  // in structure 0
    EXPECT_NO_THROW(zv::build_structure_neighbor_list(b.view(), 1, nullptr, 1, 2.0, false, true));
    EXPECT_EQ(message_of([&] { zv::build_structure_neighbor_list(b.view(), 0, nullptr, 1, 2.0, false, true); }),
              "positions must be finite");
    // Structure indices outside 0 and 1 are refused.
    for (int64_t s : {-1, 2}) {
        EXPECT_EQ(message_of([&] { zv::build_structure_neighbor_list(b.view(), s, nullptr, 1, 2.0, false, true); }),
                  "invalid structure batch");
    }
    // {0, 2, 1} decreases.
    b.offsets = {0, 2, 1};
    EXPECT_EQ(message_of([&] { zv::build_structure_neighbor_list(b.view(), 1, nullptr, 1, 2.0, false, true); }),
              "offsets must be monotonic");
    // {0, 2, 7} runs past the four atoms the arrays hold.
    b.offsets = {0, 2, 7};
    EXPECT_EQ(message_of([&] { zv::build_structure_neighbor_list(b.view(), 1, nullptr, 1, 2.0, false, true); }),
              "offsets do not describe the flattened arrays");
    // A zero cutoff is refused on the per-structure path as well.
    EXPECT_EQ(message_of([&] { zv::build_structure_neighbor_list(b.view(), 1, nullptr, 1, 0.0, false, true); }),
              "neighbor cutoff must be finite and positive");
}
