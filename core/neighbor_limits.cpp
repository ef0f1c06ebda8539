/*
 * Validates a search's cutoff, batch and single structures before any index is computed, and
 * refuses, with TooLargeError, structures whose neighbour list or image set is bound to exceed the
 * memory budget. refuse_what_cannot_fit builds lower bounds from the cell's volume and
 * Gram-Schmidt lengths, compared through fits_memory. max_neighbor_entries turns the same budget
 * into an entry count that the counting passes test against.
 */
#include "core/neighbor_limits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checked.hpp"
#include "core/neighbor_geometry.hpp"
#include "core/neighbors.hpp"

namespace zentravolix {

namespace neighbor_detail {

std::string int32_limit(std::string_view unit) { return limit_detail(static_cast<long double>(kInt32Max), unit); }

[[noreturn]] void shift_too_large(int64_t atom, long double cells) {
    throw_too_large({"lattice shift of atom " + std::to_string(atom), "cells"}, std::fabs(cells), int32_limit("cells"));
}

void check_cutoff(double cutoff) {
    if (!is_finite_value(cutoff) || cutoff <= 0.0) {
        throw_invalid("neighbor cutoff must be finite and positive");
    }
}

[[noreturn]] void entries_beyond_memory(bool want_shifts, long double entries, bool at_least) {
    throw_too_large(entries_kind(want_shifts), entries, memory_limit_detail(), at_least);
}

void refuse_what_cannot_fit(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts) {
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    const Vec3 ab = cross(a, b);
    // The cell volume is |(a × b) · c|; a singular cell gives zero here.
    const double volume = std::fabs((ab.x * c.x + ab.y * c.y) + ab.z * c.z);
    const double a_length = norm(a);
    // |a × b| / |a| is the distance of b from the line of a.
    const double b_off_a = norm(ab) / a_length;
    const double c_height = volume / norm(ab);
    // rho bounds how far any point lies from its nearest lattice point.
    const double rho = 0.5 * std::sqrt((a_length * a_length + b_off_a * b_off_a) + c_height * c_height);
    double magnitude = 0.0;
    for (double corner : g.atoms_box) {
        magnitude = std::max(magnitude, std::fabs(corner));
    }
    // The slack grows with both the search scale and the coordinates' magnitude, so rounding of
    // large positions cannot make the bound exceed the true count.
    const double slack = 1e-6 * (cutoff + rho) + 1e-9 * (magnitude + cutoff + rho);
    const long double n = g.n_atoms;
    // Lattice points within the cutoff of any one point.
    const long double radius = std::max(0.0, cutoff - rho - slack);
    const long double in_ball = 4.18879020478639098L * radius * radius * radius / volume;
    const HeldKind entry = entries_kind(want_shifts);
    // Each of the n rows holds at least in_ball translates of each of the n atoms.
    const long double entries = n * n * in_ball;
    if (!fits_memory(entry, entries)) {
        throw_too_large(entry, std::floor(entries), memory_limit_detail() + input_detail("cutoff", cutoff), true);
    }
    long double images = n * in_ball;
    if (!prune) {
        const Box reach = reach_of(g, cutoff);
        long double in_box = 1.0L / volume;
        for (int axis = 0; axis < 3; ++axis) {
            // Each reach extent, upper minus lower, is shrunk by rho plus slack at both ends and
            // clamped at zero.
            in_box *= std::max(0.0, (reach[3 + axis] - reach[axis]) - 2.0 * (rho + slack));
        }
        // Unpruned, the images are all those in the reach box, so the larger of the two bounds is
        // used.
        images = std::max(images, n * in_box);
    }
    if (!fits_memory(kImages, images)) {
        throw_too_large(kImages, std::floor(images), memory_limit_detail() + input_detail("cutoff", cutoff), true);
    }
}

void check_batch_for_search(const StructureBatch& batch) {
    require_batch_offsets(batch);
    // An empty batch passes once its offsets are checked.
    if (batch.n_structures == 0) {
        return;
    }
    if (batch.n_atoms > kInt32Max) {
        throw_too_large(kAtomIndices, static_cast<long double>(batch.n_atoms), int32_limit("atoms"));
    }
    if (batch.cells == nullptr || (batch.n_atoms > 0 && batch.positions == nullptr)) {
        throw_invalid("structure batch contains null arrays");
    }
    require_finite_positions(batch);
}

void check_structure_for_search(const StructureBatch& batch, int64_t s) {
    // s is range-checked before offsets[s + 1] is read.
    if (batch.n_structures < 0 || batch.n_atoms < 0 || batch.offsets == nullptr || s < 0 ||
        s >= batch.n_structures) {
        throw_invalid("invalid structure batch");
    }
    const int64_t first = batch.offsets[s];
    const int64_t end = batch.offsets[s + 1];
    if (end < first) {
        throw_invalid("offsets must be monotonic");
    }
    if (first < 0 || end > batch.n_atoms) {
        throw_invalid("offsets do not describe the flattened arrays");
    }
    if (batch.n_atoms > kInt32Max) {
        throw_too_large(kAtomIndices, static_cast<long double>(batch.n_atoms), int32_limit("atoms"));
    }
    if (batch.cells == nullptr || (end > first && batch.positions == nullptr)) {
        throw_invalid("structure batch contains null arrays");
    }
    // Only this structure's 3 × (end − first) coordinates are scanned.
    for (int64_t k = 3 * first; k < 3 * end; ++k) {
        if (!is_finite_value(batch.positions[k])) {
            throw_invalid("positions must be finite");
        }
    }
}

}  // namespace neighbor_detail

int64_t max_neighbor_entries(bool want_shifts) {
    const double entries = std::floor(memory_budget() / neighbor_detail::entries_kind(want_shifts).unit_bytes);
    // The negated test also catches NaN. Below 9e18 the cast cannot overflow int64. For example, a
    // 1e9-byte budget without shifts, at 36 bytes per entry, gives 27777777 entries.
    if (!(entries < 9.0e18)) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(entries);
}

}  // namespace zentravolix
