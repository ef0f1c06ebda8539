/*
 * Turns converted arrays into a StructureBatch view and runs the checks each descriptor family
 * needs before any neighbour search. structure_batch_from_shapes checks only shapes and lengths,
 * never contents. validate_structure_batch and validate_periodic_structure_batch then read
 * offsets, periodicity flags, cells and positions; the periodic variant checks the offset ends
 * before the per-structure checks and also requires positive atomic numbers. require_batch_offsets
 * checks offsets alone, and single_structure_view re-bases one structure as a batch of one.
 */
#include "core/batch.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked.hpp"

namespace zentravolix {

namespace {

bool is_shape(const ArrayShape& shape, int ndim) { return shape.ndim == ndim; }

bool all_flags_periodic(const int32_t* flags) { return flags[0] == 1 && flags[1] == 1 && flags[2] == 1; }

void check_batch_header(const StructureBatch& batch) {
    if (batch.n_structures < 0 || batch.n_atoms < 0 || batch.offsets == nullptr) {
        throw_invalid("invalid structure batch");
    }
}

bool check_arrays_present(const StructureBatch& batch) {
    // An empty batch passes without reading numbers, positions, cells or pbc, so those may be
    // null; offsets was already required non-null by the header check.
    if (batch.n_structures == 0) {
        return false;
    }
    if (batch.numbers == nullptr || batch.positions == nullptr || batch.cells == nullptr || batch.pbc == nullptr) {
        throw_invalid("structure batch contains null arrays");
    }
    return true;
}

void check_structure(const StructureBatch& batch, int64_t s) {
    // Reads offsets[s + 1], so offsets must hold n_structures + 1 entries; here monotonicity is
    // checked before the end values.
    if (batch.offsets[s + 1] < batch.offsets[s]) {
        throw_invalid("offsets must be monotonic");
    }
    // Each flag must equal exactly 1; any other nonzero value fails too.
    if (!all_flags_periodic(batch.pbc + 3 * s)) {
        throw_invalid("only fully periodic structures are supported");
    }
    if (cell_is_singular(batch.cell(s))) {
        throw_invalid("cell matrix is singular");
    }
}

void check_offset_ends(const StructureBatch& batch) {
    if (batch.offsets[0] != 0 || batch.offsets[batch.n_structures] != batch.n_atoms) {
        throw_invalid("offsets do not describe the flattened arrays");
    }
}

}  // namespace

// A NaN fails the comparison and an infinity exceeds the maximum, so both give false.
bool is_finite_value(double value) { return std::fabs(value) <= std::numeric_limits<double>::max(); }

double cell_determinant(const double* c) {
    // Cofactor expansion along the first row of the row-major 3x3 matrix whose rows are the
    // vectors a, b and c.
    return c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
           c[2] * (c[3] * c[7] - c[4] * c[6]);
}

bool cell_is_singular(const double* cell) {
    const double det = std::fabs(cell_determinant(cell));
    // The 1e-14 bound is absolute, not scaled to the cell size: a cube of side 1e-5 has
    // determinant 1e-15 and is rejected. A determinant that overflows or is NaN also counts as
    // singular.
    return !is_finite_value(det) || det < 1e-14;
}

StructureBatch structure_batch_from_shapes(const BatchArrays& a) {
    const bool shapes_ok = is_shape(a.numbers_shape, 1) &&
                           is_shape(a.positions_shape, 2) && a.positions_shape.dims[1] == 3 &&
                           is_shape(a.cells_shape, 3) && a.cells_shape.dims[1] == 3 && a.cells_shape.dims[2] == 3 &&
                           is_shape(a.pbc_shape, 2) && a.pbc_shape.dims[1] == 3 &&
                           is_shape(a.offsets_shape, 1) && a.offsets_shape.dims[0] >= 1;
    if (!shapes_ok) {
        throw_invalid("invalid StructureBatch array shapes");
    }
    // An offsets array of length 1 gives zero structures.
    const int64_t n_structures = a.offsets_shape.dims[0] - 1;
    // n_atoms is taken from the length of numbers; the offsets values are not compared with it
    // here.
    if (a.positions_shape.dims[0] != a.numbers_shape.dims[0] || a.cells_shape.dims[0] != n_structures ||
        a.pbc_shape.dims[0] != n_structures) {
        throw_invalid("StructureBatch arrays have inconsistent lengths");
    }
    StructureBatch batch;
    batch.numbers = a.numbers;
    batch.positions = a.positions;
    batch.cells = a.cells;
    batch.pbc = a.pbc;
    batch.offsets = a.offsets;
    batch.n_structures = n_structures;
    batch.n_atoms = a.numbers_shape.dims[0];
    return batch;
}

void validate_structure_batch(const StructureBatch& batch) {
    check_batch_header(batch);
    if (!check_arrays_present(batch)) {
        return;
    }
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        check_structure(batch, s);
    }
    check_offset_ends(batch);
    require_finite_positions(batch);
}

void validate_periodic_structure_batch(const StructureBatch& batch) {
    check_batch_header(batch);
    if (!check_arrays_present(batch)) {
        return;
    }
    // The end values are checked before the per-structure checks, the reverse of
    // validate_structure_batch, so a batch with both faults reports a different message.
    check_offset_ends(batch);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        check_structure(batch, s);
    }
    for (int64_t i = 0; i < batch.n_atoms; ++i) {
        if (batch.numbers[i] <= 0) {
            throw_invalid("atomic numbers must be positive");
        }
        const double* r = batch.positions + 3 * i;
        if (!is_finite_value(r[0]) || !is_finite_value(r[1]) || !is_finite_value(r[2])) {
            throw_invalid("positions must be finite");
        }
    }
}

void require_batch_offsets(const StructureBatch& batch) {
    check_batch_header(batch);
    // With zero structures even a nonzero n_atoms passes, because offsets[0] is never read.
    if (batch.n_structures == 0) {
        return;  // no structure owns any atom, whatever the arrays hold
    }
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (batch.offsets[s + 1] < batch.offsets[s]) {
            throw_invalid("offsets must be monotonic");
        }
    }
    check_offset_ends(batch);
}

void require_finite_positions(const StructureBatch& batch) {
    for (int64_t k = 0; k < 3 * batch.n_atoms; ++k) {
        if (!is_finite_value(batch.positions[k])) {
            throw_invalid("positions must be finite");
        }
    }
}

StructureBatch single_structure_view(const StructureBatch& batch, int64_t s,
                                     std::array<int64_t, 2>& offsets_storage) {
    // s is not range-checked here; it must be below n_structures.
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    // Local offsets {0, n} number this structure's atoms from 0.
    offsets_storage = {0, n};
    StructureBatch view;
    view.numbers = batch.numbers + first;
    view.positions = batch.positions + 3 * first;
    view.cells = batch.cells + 9 * s;
    view.pbc = batch.pbc + 3 * s;
    // The view leaves storage empty, so whatever owns the parent batch's memory must outlive it.
    view.offsets = offsets_storage.data();
    view.n_structures = 1;
    view.n_atoms = n;
    return view;
}

}  // namespace zentravolix
