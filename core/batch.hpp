// View of one batch of periodic structures, and its checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace zentravolix {

struct StructureBatch {
    const int32_t* numbers = nullptr;    // n_atoms
    const double* positions = nullptr;   // n_atoms x 3
    const double* cells = nullptr;       // n_structures x 3 x 3, rows are a, b, c
    const int32_t* pbc = nullptr;        // n_structures x 3
    const int64_t* offsets = nullptr;    // n_structures + 1
    int64_t n_structures = 0;
    int64_t n_atoms = 0;
    // Keeps alive the private copies the pointers refer to, when the batch
    // was built over copies (shared by every copy of the view; empty for a
    // view over memory someone else owns).
    std::shared_ptr<const void> storage;

    int64_t structure_atoms(int64_t s) const { return offsets[s + 1] - offsets[s]; }
    const double* cell(int64_t s) const { return cells + 9 * s; }
};

// The shapes of the five converted arrays as the binding layer sees them.
struct ArrayShape {
    int ndim = 0;
    std::array<int64_t, 3> dims{0, 0, 0};  // only the first `ndim` are meaningful
};

struct BatchArrays {
    const int32_t* numbers;
    ArrayShape numbers_shape;
    const double* positions;
    ArrayShape positions_shape;
    const double* cells;
    ArrayShape cells_shape;
    const int32_t* pbc;
    ArrayShape pbc_shape;
    const int64_t* offsets;
    ArrayShape offsets_shape;
};

// Shape and length checks ("invalid StructureBatch array shapes", then
// "StructureBatch arrays have inconsistent lengths"); contents are not read.
StructureBatch structure_batch_from_shapes(const BatchArrays& arrays);

// Content checks for the calculator families.
void validate_structure_batch(const StructureBatch& batch);
// Content checks for the global and matrix descriptors.
void validate_periodic_structure_batch(const StructureBatch& batch);

// Offsets that start at 0, never decrease and end at n_atoms; the neighbour
// search needs them whatever content check the family ran.
void require_batch_offsets(const StructureBatch& batch);
// Every position value finite.
void require_finite_positions(const StructureBatch& batch);

// Structure s alone, with atoms numbered locally; `offsets_storage` must
// outlive the view.
StructureBatch single_structure_view(const StructureBatch& batch, int64_t s,
                                     std::array<int64_t, 2>& offsets_storage);

bool is_finite_value(double value);
double cell_determinant(const double* cell);
bool cell_is_singular(const double* cell);

}  // namespace zentravolix
