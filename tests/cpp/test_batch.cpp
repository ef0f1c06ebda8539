/*
 * Checks the structure-batch validators and helpers by building small owned batches, editing one
 * field, and comparing the std::invalid_argument message each check throws with the expected text,
 * where an empty string means the check returned normally. The shape test hands
 * structure_batch_from_shapes shapes alone with null data, so only its shape and length tests run.
 * The content table runs the general and the periodic validator on the same batch, because the two
 * look at faults in different orders and can report different first faults. Later tests cover the
 * determinant floor, single-structure views, the offset rules of the neighbour search and the
 * species index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/species.hpp"
#include "owned_batch.hpp"

namespace zv = zentravolix;

namespace {

// Every structure starts as a valid cubic cell; offsets may be inconsistent
// on purpose.
struct OwnedBatch : zv_test::OwnedArrays {
    explicit OwnedBatch(std::vector<int64_t> offs, int64_t n_atoms) {
        offsets = std::move(offs);
        // offs must hold at least one entry, since the structure count is its length minus one;
        // n_atoms sizes the atom arrays independently of the last offset, which lets cases build
        // batches whose ends disagree.
        const std::size_t n_structures = offsets.size() - 1;
        numbers.assign(n_atoms, 1);
        positions.assign(3 * n_atoms, 0.5);
        pbc.assign(3 * n_structures, 1);
        cells.clear();
        // Each structure gets a cubic cell of side 4.0, appended in structure order, and every
        // atom has number 1 and coordinates 0.5, so an unedited batch passes every content check.
        for (std::size_t s = 0; s < n_structures; ++s) {
            const auto cell = zv_test::cubic(4.0);
            cells.insert(cells.end(), cell.begin(), cell.end());
        }
    }
};

using Check = std::function<void(const zv::StructureBatch&)>;

// Returns the message of the std::invalid_argument the check throws, or an empty string when it
// returns; any other exception type escapes and fails the test.
std::string message_of(const Check& check, const zv::StructureBatch& batch) {
    try {
        check(batch);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Both validators wrapped in the same Check type so one case table can drive either of them.
const Check kStructure = [](const zv::StructureBatch& b) { zv::validate_structure_batch(b); };
const Check kPeriodic = [](const zv::StructureBatch& b) { zv::validate_periodic_structure_batch(b); };

// ndim counts every listed dimension while only the first three are stored, so a longer list still
// yields a shape with too many dimensions.
zv::ArrayShape shape(std::initializer_list<int64_t> dims) {
    zv::ArrayShape s;
    s.ndim = static_cast<int>(dims.size());
    int d = 0;
    for (int64_t x : dims) {
        if (d < 3) s.dims[d] = x;
        ++d;
    }
    return s;
}

std::string shapes_message(zv::ArrayShape numbers, zv::ArrayShape positions, zv::ArrayShape cells, zv::ArrayShape pbc,
                           zv::ArrayShape offsets) {
    // Every data pointer is null: the call sees shapes only, so it is judged on the shapes and on
    // the lengths those shapes imply.
    zv::BatchArrays a{nullptr, numbers, nullptr, positions, nullptr, cells, nullptr, pbc, nullptr, offsets};
    try {
        zv::structure_batch_from_shapes(a);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BatchShapes, EveryShapeTestBeforeAnyLengthTest) {
    const std::string bad_shape = "invalid StructureBatch array shapes";
    const std::string bad_length = "StructureBatch arrays have inconsistent lengths";
    // valid: two atoms, one structure
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 3, 3}), shape({1, 3}), shape({2})), "");
    // Wrong rank for numbers, a trailing size other than 3 for positions, flat cells,
    // one-dimensional pbc, empty offsets and two-dimensional offsets are each shape faults.
    EXPECT_EQ(shapes_message(shape({2, 1}), shape({2, 3}), shape({1, 3, 3}), shape({1, 3}), shape({2})), bad_shape);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 2}), shape({1, 3, 3}), shape({1, 3}), shape({2})), bad_shape);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 9}), shape({1, 3}), shape({2})), bad_shape);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 3, 3}), shape({3}), shape({2})), bad_shape);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 3, 3}), shape({1, 3}), shape({0})), bad_shape);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 3, 3}), shape({1, 3}), shape({2, 1})), bad_shape);
    // a shape fault wins over a length fault elsewhere
    EXPECT_EQ(shapes_message(shape({2}), shape({3, 3}), shape({1, 3, 3}), shape({1, 3}), shape({0})), bad_shape);
    // With every shape well formed, three positions against two numbers, two cells against one pbc
    // row, and two pbc rows against one cell (offsets {2} means one structure) are length faults.
    EXPECT_EQ(shapes_message(shape({2}), shape({3, 3}), shape({1, 3, 3}), shape({1, 3}), shape({2})), bad_length);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({2, 3, 3}), shape({1, 3}), shape({2})), bad_length);
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({1, 3, 3}), shape({2, 3}), shape({2})), bad_length);
    // zero structures with atoms is a valid shape
    EXPECT_EQ(shapes_message(shape({2}), shape({2, 3}), shape({0, 3, 3}), shape({0, 3}), shape({1})), "");
}

TEST(BatchChecks, HeaderAndNullArrays) {
    OwnedBatch owned({0, 2}, 2);
    for (const Check& check : {kStructure, kPeriodic}) {
        // Each edit starts from a fresh view, so only one header field is wrong at a time.
        zv::StructureBatch b = owned.view();
        b.offsets = nullptr;
        EXPECT_EQ(message_of(check, b), "invalid structure batch");
        b = owned.view();
        b.n_atoms = -1;
        EXPECT_EQ(message_of(check, b), "invalid structure batch");
        b = owned.view();
        b.n_structures = -1;
        EXPECT_EQ(message_of(check, b), "invalid structure batch");
        b = owned.view();
        b.cells = nullptr;
        EXPECT_EQ(message_of(check, b), "structure batch contains null arrays");
        b.n_structures = 0;  // zero structures: accepted before the null test
        EXPECT_EQ(message_of(check, b), "");
    }
}

// One row of the content table: the batch layout, an optional edit of the owned arrays, and the
// message each validator must throw, empty when it must accept.
struct ContentCase {
    const char* name;
    std::vector<int64_t> offsets;
    int64_t n_atoms;
    std::function<void(OwnedBatch&)> edit;
    const char* structure_message;
    const char* periodic_message;
};

// Shown in test output instead of a byte dump.
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class BatchContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(BatchContent, MessagesInEachCheckOrder) {
    const ContentCase& c = GetParam();
    OwnedBatch owned(c.offsets, c.n_atoms);
    // The edit changes the owned arrays before any view is taken, so both validators read the
    // edited data.
    if (c.edit) c.edit(owned);
    EXPECT_EQ(message_of(kStructure, owned.view()), c.structure_message);
    EXPECT_EQ(message_of(kPeriodic, owned.view()), c.periodic_message);
}

// An infinite cell entry is expected to be refused as a singular cell, not with a message of its
// own; a NaN or infinite position gives the finiteness message.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchContent,
    ::testing::Values(
        ContentCase{"valid", {0, 2, 5}, 5, nullptr, "", ""},
        ContentCase{"zero_structures_with_atoms", {0}, 3, nullptr, "", ""},
        ContentCase{"empty_structure", {0, 0, 2}, 2, nullptr, "", ""},
        ContentCase{"non_monotonic", {0, 3, 2, 5}, 5, nullptr, "offsets must be monotonic",
                    "offsets must be monotonic"},
        ContentCase{"bad_flag", {0, 2}, 2, [](OwnedBatch& b) { b.pbc[2] = 2; },
                    "only fully periodic structures are supported", "only fully periodic structures are supported"},
        ContentCase{"zero_flag", {0, 2}, 2, [](OwnedBatch& b) { b.pbc[0] = 0; },
                    "only fully periodic structures are supported", "only fully periodic structures are supported"},
        ContentCase{"singular_cell", {0, 2}, 2, [](OwnedBatch& b) { b.cells[8] = 0.0; }, "cell matrix is singular",
                    "cell matrix is singular"},
        ContentCase{"infinite_cell_entry", {0, 2}, 2, [](OwnedBatch& b) { b.cells[1] = kInf; },
                    "cell matrix is singular", "cell matrix is singular"},
        ContentCase{"non_monotonic_and_non_periodic", {0, 2, 1}, 1, [](OwnedBatch& b) { b.pbc[3] = 0; },
                    "offsets must be monotonic", "offsets must be monotonic"},
        ContentCase{"offsets_not_from_zero", {1, 3}, 3, nullptr, "offsets do not describe the flattened arrays",
                    "offsets do not describe the flattened arrays"},
        // the periodic check tests the ends before any structure
        ContentCase{"ends_wrong_and_singular", {1, 3}, 3, [](OwnedBatch& b) { b.cells[0] = 0.0; },
                    "cell matrix is singular", "offsets do not describe the flattened arrays"},
        ContentCase{"ends_short", {0, 2}, 3, nullptr, "offsets do not describe the flattened arrays",
                    "offsets do not describe the flattened arrays"},
        ContentCase{"nan_position", {0, 2}, 2, [](OwnedBatch& b) { b.positions[4] = kNaN; },
                    "positions must be finite", "positions must be finite"},
        ContentCase{"infinite_position", {0, 2}, 2, [](OwnedBatch& b) { b.positions[0] = -kInf; },
                    "positions must be finite", "positions must be finite"},
        ContentCase{"zero_atomic_number", {0, 2}, 2, [](OwnedBatch& b) { b.numbers[1] = 0; }, "",
                    "atomic numbers must be positive"},
        // atoms in order, number before coordinates
        ContentCase{"nan_before_zero_number", {0, 4}, 4,
                    [](OwnedBatch& b) {
                        // positions[7] belongs to atom 2 (7 / 3), which comes before the zero
                        // number on atom 3, so both checks stop at the position first.
                        b.numbers[3] = 0;
                        b.positions[7] = kNaN;
                    },
                    "positions must be finite", "positions must be finite"},
        ContentCase{"zero_number_before_nan", {0, 4}, 4,
                    [](OwnedBatch& b) {
                        // Here the zero number sits on atom 1, before atom 2's NaN: the periodic
                        // check stops at the number, while the general check, which does not
                        // refuse a zero number, reaches the NaN.
                        b.numbers[1] = 0;
                        b.positions[7] = kNaN;
                    },
                    "positions must be finite", "atomic numbers must be positive"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return std::string(info.param.name); });

TEST(BatchChecks, DeterminantFloorIsInclusive) {
    OwnedBatch owned({0, 1}, 1);
    // diag(1e-14, 1, 1): |det| exactly 1e-14 passes
    owned.cells = {1e-14, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(message_of(kStructure, owned.view()), "");
    // The next double below 1e-14 falls under the floor, and both validators refuse it.
    owned.cells[0] = std::nextafter(1e-14, 0.0);
    EXPECT_EQ(message_of(kStructure, owned.view()), "cell matrix is singular");
    EXPECT_EQ(message_of(kPeriodic, owned.view()), "cell matrix is singular");
}

TEST(BatchChecks, SingleStructureViewNumbersAtomsLocally) {
    // Structure 1 of offsets {0, 2, 5} holds atoms 2 to 4, so its view must start at number 12 (10
    // + 2), at position value 6 (3 * 2), at cell value 9 and at pbc flag 3.
    OwnedBatch owned({0, 2, 5}, 5);
    for (int i = 0; i < 5; ++i) owned.numbers[i] = 10 + i;
    // Marks the first value of structure 1's cell so the view's cell pointer can be told from
    // structure 0's.
    owned.cells[9] = 7.0;
    // Caller-owned space of two offsets given to the view builder; the view reports local offsets
    // 0 and 3 rather than the parent's 2 and 5.
    std::array<int64_t, 2> storage{};
    const zv::StructureBatch v = zv::single_structure_view(owned.view(), 1, storage);
    EXPECT_EQ(v.n_structures, 1);
    EXPECT_EQ(v.n_atoms, 3);
    EXPECT_EQ(v.offsets[0], 0);
    EXPECT_EQ(v.offsets[1], 3);
    EXPECT_EQ(v.numbers[0], 12);
    EXPECT_EQ(v.positions, owned.positions.data() + 6);
    EXPECT_EQ(v.cells[0], 7.0);
    EXPECT_EQ(v.pbc, owned.pbc.data() + 3);
}

// Only offsets are tested against the atom count: {0} with four atoms is accepted, a decrease is
// refused, and a first offset other than 0 or a last offset other than n_atoms is refused.
TEST(BatchChecks, NeighbourSearchOffsetRequirements) {
    auto message = [](std::vector<int64_t> offsets, int64_t n_atoms) {
        OwnedBatch owned(std::move(offsets), n_atoms);
        try {
            zv::require_batch_offsets(owned.view());
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message({0, 2, 5}, 5), "");
    EXPECT_EQ(message({0}, 4), "");
    EXPECT_EQ(message({0, 3, 2, 5}, 5), "offsets must be monotonic");
    EXPECT_EQ(message({1, 3}, 3), "offsets do not describe the flattened arrays");
    EXPECT_EQ(message({0, 4}, 3), "offsets do not describe the flattened arrays");
}

// ---- species index -------------------------------------------------------

namespace {

// Puts all given numbers into one structure and returns the message check_batch_species throws, or
// an empty string.
std::string species_message(std::vector<int32_t> numbers, std::vector<int32_t> species) {
    OwnedBatch owned({0, static_cast<int64_t>(numbers.size())}, static_cast<int64_t>(numbers.size()));
    owned.numbers = numbers;
    try {
        zv::check_batch_species(owned.view(), species);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Each species maps to its position in the given list, not to its sorted rank, and a repeated
// number makes the build throw.
TEST(SpeciesIndex, BuildMapsPositions) {
    const zv::SpeciesIndexMap index = zv::build_species_index({6, 1, 8});
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.at(6), 0);
    EXPECT_EQ(index.at(1), 1);
    EXPECT_EQ(index.at(8), 2);
    EXPECT_THROW(zv::build_species_index({1, 8, 1}), std::invalid_argument);
}

// Duplicates in the species list are refused even with no atoms; otherwise atoms are scanned in
// order and the first bad one decides, so -1 before 99 gives the positive-number message and 99
// before -1 gives the outside message.
TEST(SpeciesIndex, CheckMessagesFollowAtomOrder) {
    const std::string outside = "batch contains an atomic number outside calculator species";
    const std::string positive = "atomic numbers must be positive";
    const std::string duplicates = "species must not contain duplicates";
    EXPECT_EQ(species_message({}, {}), "");
    EXPECT_EQ(species_message({8}, {}), outside);
    EXPECT_EQ(species_message({0}, {}), positive);
    EXPECT_EQ(species_message({}, {1, 8, 1}), duplicates);
    EXPECT_EQ(species_message({8, -1, 99}, {8}), positive);
    EXPECT_EQ(species_message({8, 99, -1}, {8}), outside);
    EXPECT_EQ(species_message({8, 1, 8}, {1, 8}), "");
    // a non-positive list entry is allowed but never matches
    EXPECT_EQ(species_message({1}, {-1, 1}), "");
}
