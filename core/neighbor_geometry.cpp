#include "core/neighbor_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/neighbor_chunks.hpp"
#include "core/neighbor_limits.hpp"
#include "core/parallel.hpp"

namespace zentravolix::neighbor_detail {

namespace {

// The image range along one axis: floor(cutoff |a*| + 1), widened by the
// spread D of the atoms' fractional coordinates along that axis so that atoms
// outside the cell still find every image within the cutoff. An image within
// the cutoff has |shift| <= cutoff |a*| + D, and floor(cutoff |a*|) + ceil(D)
// covers that, so the widening is ceil(D) - 1. It is zero whenever D <= 1:
// for coordinates in [0, 1), and also for wrapped atoms on a face of the cell
// whose computed coordinate rounds to just below 0. Not a number when the
// cutoff over the cell's height is.
double image_range(double cutoff, const Vec3& reciprocal, double f_min, double f_max) {
    const double base = std::floor(cutoff * norm(reciprocal) + 1.0);
    const double spread = std::ceil(f_max - f_min) - 1.0;
    return base + std::max(spread, 0.0);
}

// Corners of the atoms and the range of their fractional coordinates, over
// chunks of atoms taken in parallel. The chunks' extremes are combined in
// chunk order, and std::min / std::max keep the first of equal values (so
// also the sign of a zero): the result is the one of a single pass.
void measure_atoms(StructureGeometry& g, int32_t num_threads, std::array<double, 3>& f_min,
                   std::array<double, 3>& f_max) {
    struct Extremes {
        Box box = empty_box();
        std::array<double, 3> lo{kInfinity, kInfinity, kInfinity};
        std::array<double, 3> hi{-kInfinity, -kInfinity, -kInfinity};
    };
    const double* positions = g.positions();
    const int64_t n = g.n_atoms;
    const int64_t chunks = chunk_count(n, 16384, num_threads);
    std::vector<Extremes> found(static_cast<std::size_t>(chunks));
    run_chunks(chunks, num_threads, nullptr, [&](int64_t c) {
        const StaticBlock range = static_block(n, c, chunks);
        Extremes& e = found[static_cast<std::size_t>(c)];
        for (int64_t j = range.begin; j < range.end; ++j) {
            const double* r = positions + 3 * j;
            widen(e.box, r, r);
            for (int axis = 0; axis < 3; ++axis) {
                const double f = dot(g.reciprocal[axis], r);
                if (!is_finite_value(f)) {
                    shift_too_large(g.first_atom + j, f);
                }
                e.lo[axis] = std::min(e.lo[axis], f);
                e.hi[axis] = std::max(e.hi[axis], f);
            }
        }
    });
    g.atoms_box = empty_box();
    f_min = {kInfinity, kInfinity, kInfinity};
    f_max = {-kInfinity, -kInfinity, -kInfinity};
    for (const Extremes& e : found) {
        widen(g.atoms_box, e.box.data(), e.box.data() + 3);
        for (int axis = 0; axis < 3; ++axis) {
            f_min[axis] = std::min(f_min[axis], e.lo[axis]);
            f_max[axis] = std::max(f_max[axis], e.hi[axis]);
        }
    }
}

// Atoms more than one cell apart along an axis would widen the image ranges
// by that spread (and the cost by its cube): along such an axis every atom
// is moved into the cell by floor of its fractional coordinate. Atoms within
// one cell are left exactly as given, so their entries and order do not
// change. A list whose shifts would not fit 32 bits cannot be held.
void wrap_into_cell(StructureGeometry& g, const std::array<bool, 3>& wrap_axis) {
    const int64_t n = g.n_atoms;
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    g.wrapped.resize(static_cast<std::size_t>(3 * n));
    g.cell_offset.assign(static_cast<std::size_t>(3 * n), 0);
    for (int64_t j = 0; j < n; ++j) {
        const double* r = g.input + 3 * j;
        double t[3] = {0.0, 0.0, 0.0};
        for (int axis = 0; axis < 3; ++axis) {
            if (wrap_axis[axis]) {
                t[axis] = std::floor(dot(g.reciprocal[axis], r));
                if (!(std::fabs(t[axis]) <= static_cast<double>(kInt32Max))) {
                    shift_too_large(g.first_atom + j, t[axis]);
                }
                g.cell_offset[3 * j + axis] = static_cast<int32_t>(t[axis]);
            }
        }
        double* w = g.wrapped.data() + 3 * j;
        if (t[0] == 0.0 && t[1] == 0.0 && t[2] == 0.0) {
            w[0] = r[0];
            w[1] = r[1];
            w[2] = r[2];
            continue;
        }
        w[0] = r[0] - ((t[0] * a.x + t[1] * b.x) + t[2] * c.x);
        w[1] = r[1] - ((t[0] * a.y + t[1] * b.y) + t[2] * c.y);
        w[2] = r[2] - ((t[0] * a.z + t[1] * b.z) + t[2] * c.z);
    }
}

}  // namespace

StructureGeometry structure_geometry(const StructureBatch& batch, int64_t s, double cutoff, int32_t num_threads) {
    const double* cell = batch.cell(s);
    const double det = cell_determinant(cell);
    if (!is_finite_value(std::fabs(det)) || std::fabs(det) < 1e-14) {
        throw_invalid("cell matrix is singular");
    }
    StructureGeometry g;
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    g.input = batch.positions + 3 * first;
    g.first_atom = static_cast<int32_t>(first);
    g.n_atoms = static_cast<int32_t>(n);
    g.lattice = {row(cell, 0), row(cell, 1), row(cell, 2)};
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    g.reciprocal = {divided(cross(b, c), det), divided(cross(c, a), det), divided(cross(a, b), det)};
    if (n == 0) {
        return g;
    }
    std::array<double, 3> f_min{};
    std::array<double, 3> f_max{};
    measure_atoms(g, num_threads, f_min, f_max);
    std::array<bool, 3> wrap_axis{false, false, false};
    for (int axis = 0; axis < 3; ++axis) {
        wrap_axis[axis] = std::ceil(f_max[axis] - f_min[axis]) - 1.0 > 0.0;
    }
    if (wrap_axis[0] || wrap_axis[1] || wrap_axis[2]) {
        wrap_into_cell(g, wrap_axis);
        measure_atoms(g, num_threads, f_min, f_max);
    }
    // Images: n (2 n_a + 1)(2 n_b + 1)(2 n_c + 1), numbered by the grid with
    // 32-bit indices (also NaN ranges are refused here).
    std::array<double, 3> range{};
    long double images = static_cast<long double>(n);
    for (int axis = 0; axis < 3; ++axis) {
        range[axis] = image_range(cutoff, g.reciprocal[axis], f_min[axis], f_max[axis]);
        images *= 2.0L * static_cast<long double>(range[axis]) + 1.0L;
    }
    if (!(images <= static_cast<long double>(kInt32Max))) {
        throw_too_large(kImages, images, int32_limit("images") + input_detail("cutoff", cutoff));
    }
    for (int axis = 0; axis < 3; ++axis) {
        g.range[axis] = static_cast<int32_t>(range[axis]);
    }
    // An entry's shift is its image's shift plus the centre's offset minus
    // the neighbour's.
    if (!g.cell_offset.empty()) {
        for (int axis = 0; axis < 3; ++axis) {
            int64_t lo = g.cell_offset[axis];
            int64_t hi = lo;
            int64_t lowest = 0;
            int64_t highest = 0;
            for (int64_t j = 1; j < n; ++j) {
                const int64_t o = g.cell_offset[3 * j + axis];
                if (o < lo) {
                    lo = o;
                    lowest = j;
                }
                if (o > hi) {
                    hi = o;
                    highest = j;
                }
            }
            const int64_t widest = static_cast<int64_t>(g.range[axis]) + (hi - lo);
            if (widest > kInt32Max) {
                const int64_t first = std::min(lowest, highest);
                const int64_t second = std::max(lowest, highest);
                throw_too_large({"lattice shifts of atoms " + std::to_string(g.first_atom + first) + " and " +
                                     std::to_string(g.first_atom + second),
                                 "cells"},
                                static_cast<long double>(widest), int32_limit("cells"));
            }
        }
    }
    return g;
}

Box reach_of(const StructureGeometry& g, double cutoff) {
    Box reach{};
    for (int axis = 0; axis < 3; ++axis) {
        const double lo = g.atoms_box[axis];
        const double hi = g.atoms_box[3 + axis];
        const double margin = cutoff * 1.001 + 1e-12 * (std::fabs(lo) + std::fabs(hi));
        reach[axis] = lo - margin;
        reach[3 + axis] = hi + margin;
    }
    return reach;
}

}  // namespace zentravolix::neighbor_detail
