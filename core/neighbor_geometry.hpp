// The cell side of the neighbour search: each structure's lattice and
// reciprocal vectors, its atoms (moved into the cell when they lie more than
// a cell apart), the range of lattice shifts its images need and the boxes
// that bound them. Apart from the search because the refusals, the image
// grid and the search passes all read it, and none of it depends on how the
// images are then sorted or searched.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/batch.hpp"

namespace zentravolix::neighbor_detail {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One image of the list: atom (index in the view), lattice shift, position
// and its grid bin.
struct ImageRecord {
    double p[3];
    int64_t bin;
    int32_t atom;
    int32_t shift[3];
};

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec3 row(const double* cell, int r) { return {cell[3 * r], cell[3 * r + 1], cell[3 * r + 2]}; }

inline Vec3 cross(const Vec3& u, const Vec3& v) {
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

inline Vec3 divided(const Vec3& v, double det) { return {v.x / det, v.y / det, v.z / det}; }

inline double dot(const Vec3& u, const double* r) { return (u.x * r[0] + u.y * r[1]) + u.z * r[2]; }

inline double norm(const Vec3& v) { return std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z); }

using Box = std::array<double, 6>;  // lower x, y, z, then upper x, y, z

inline Box empty_box() { return {kInfinity, kInfinity, kInfinity, -kInfinity, -kInfinity, -kInfinity}; }

inline void widen(Box& box, const double* lo, const double* hi) {
    for (int axis = 0; axis < 3; ++axis) {
        box[axis] = std::min(box[axis], lo[axis]);
        box[3 + axis] = std::max(box[3 + axis], hi[axis]);
    }
}

inline bool overlaps(const Box& box, const double* lo, const double* hi) {
    return hi[0] >= box[0] && lo[0] <= box[3] && hi[1] >= box[1] && lo[1] <= box[4] && hi[2] >= box[2] &&
           lo[2] <= box[5];
}

// One structure of the view, with everything the image enumeration needs.
struct StructureGeometry {
    const double* input = nullptr;  // first atom of the structure, as given
    // The positions searched when some atoms lay more than a cell apart:
    // every atom moved into the cell along those axes by the whole lattice
    // vectors `cell_offset` (three per atom), which the entries' shifts take
    // back. Empty for atoms within one cell, which are searched as given.
    std::vector<double> wrapped;
    std::vector<int32_t> cell_offset;
    int32_t first_atom = 0;             // its index in the view
    int32_t n_atoms = 0;
    std::array<Vec3, 3> lattice;     // a, b, c
    std::array<Vec3, 3> reciprocal;  // a*, b*, c*
    std::array<int32_t, 3> range{0, 0, 0};
    Box atoms_box = empty_box();  // corners of the atoms' own positions

    const double* positions() const { return wrapped.empty() ? input : wrapped.data(); }
};

// The geometry of structure s of the batch (its cell, offsets and positions
// already checked). Refuses a singular cell, and images or lattice shifts
// beyond the 32-bit fields of the list.
StructureGeometry structure_geometry(const StructureBatch& batch, int64_t s, double cutoff, int32_t num_threads);

// The atoms' bounding box widened by a bit more than the cutoff, with a
// margin for rounding of large coordinates: no point outside it lies within
// the cutoff of any atom, whatever the rounding of the distance.
Box reach_of(const StructureGeometry& g, double cutoff);

}  // namespace zentravolix::neighbor_detail
