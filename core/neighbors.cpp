#include "core/neighbors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/checked.hpp"
#include "core/parallel.hpp"

namespace zentravolix {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Image-grid bins are numbered with 64-bit integers.
constexpr double kMaxImageBins = 4611686018427387904.0;  // 2^62

// Sizes that cannot be held end as an allocation failure that says what did
// not fit, never as a wrapped integer or a length error.

// One image of the list: atom (index in the view), lattice shift, position
// and its grid bin.
struct ImageRecord {
    double p[3];
    int64_t bin;
    int32_t atom;
    int32_t shift[3];
};

// The images of one structure: the record, its copy in the grid and its bin,
// read while binning. The grid numbers them with 32-bit indices.
constexpr HeldKind kImages{"periodic images", "images",
                           sizeof(ImageRecord) + 3 * sizeof(double) + 4 * sizeof(int32_t) + sizeof(int64_t)};
constexpr HeldKind kImageBins{"neighbor search bins", "bins", sizeof(int32_t)};
constexpr HeldKind kCandidates{"neighbor candidates of one atom", "images", sizeof(int32_t)};
constexpr HeldKind kAtomIndices{"neighbor atom indices", "atoms", 0.0};

// Neighbour, vector, squared distance and, when kept, the shift.
HeldKind entries_kind(bool want_shifts) {
    return {"neighbor list", "entries",
            static_cast<double>(sizeof(int32_t) + 4 * sizeof(double)) + (want_shifts ? 3.0 * sizeof(int32_t) : 0.0)};
}

// Shifts and atom indices are 32-bit fields.
std::string int32_limit(std::string_view unit) { return limit_detail(static_cast<long double>(kInt32Max), unit); }

// A lattice shift that a 32-bit field cannot hold, of the atom at `atom` of
// the view: its position lies `cells` cells from its own.
[[noreturn]] void shift_too_large(int64_t atom, long double cells) {
    throw_too_large({"lattice shift of atom " + std::to_string(atom), "cells"}, std::fabs(cells), int32_limit("cells"));
}

void check_cutoff(double cutoff) {
    if (!is_finite_value(cutoff) || cutoff <= 0.0) {
        throw_invalid("neighbor cutoff must be finite and positive");
    }
}

// Runs body(chunk) for chunks 0 .. n-1: on the calling thread for a single
// chunk, else in a region. A cancel of `control` is seen before each chunk
// and ends the search with CancelledError.
template <class Body>
void run_chunks(int64_t n, int32_t num_threads, const ComputeControl* control, Body&& body) {
    if (n == 1) {
        throw_if_cancelled(control);
        body(0);
        return;
    }
    parallel_for_static(n, num_threads, control, RegionOptions{.dynamic = true},
                        [&](int64_t chunk, int, int) { body(chunk); });
}

// Chunks of about `per_chunk` items each for `items` items: one for a single
// thread, otherwise at least one and at most `per_thread` a thread.
int64_t chunk_count(int64_t items, int64_t per_chunk, int32_t num_threads, int64_t per_thread = 1) {
    return num_threads == 1 ? 1
                            : std::clamp<int64_t>(items / per_chunk, 1, per_thread * resolve_thread_count(num_threads));
}

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

Vec3 row(const double* cell, int r) { return {cell[3 * r], cell[3 * r + 1], cell[3 * r + 2]}; }

Vec3 cross(const Vec3& u, const Vec3& v) {
    return {u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
}

Vec3 divided(const Vec3& v, double det) { return {v.x / det, v.y / det, v.z / det}; }

double dot(const Vec3& u, const double* r) { return (u.x * r[0] + u.y * r[1]) + u.z * r[2]; }

double norm(const Vec3& v) { return std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z); }

using Box = std::array<double, 6>;  // lower x, y, z, then upper x, y, z

Box empty_box() { return {kInfinity, kInfinity, kInfinity, -kInfinity, -kInfinity, -kInfinity}; }

void widen(Box& box, const double* lo, const double* hi) {
    for (int axis = 0; axis < 3; ++axis) {
        box[axis] = std::min(box[axis], lo[axis]);
        box[3 + axis] = std::max(box[3 + axis], hi[axis]);
    }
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

// The atoms' bounding box widened by a bit more than the cutoff, with a
// margin for rounding of large coordinates: no point outside it lies within
// the cutoff of any atom, whatever the rounding of the distance.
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

// More entries than the memory budget holds; `at_least` when the counting
// pass stopped there.
[[noreturn]] void entries_beyond_memory(bool want_shifts, long double entries, bool at_least) {
    throw_too_large(entries_kind(want_shifts), entries, memory_limit_detail(), at_least);
}

// What a structure's search would hold, bounded from below before anything
// is built, so that a cutoff far too large for its cell and atoms is refused
// at once rather than after passes over billions of images. Every point of
// space lies within rho of a lattice point, rho at most half the root of
// the summed squares of the cell's Gram-Schmidt lengths (|a|, the distance
// of b from the line of a, the height of c over the plane of a and b), and
// the Voronoi regions of the lattice points, each of volume V, tile space: a
// region R thus holds at least vol(R shrunk by rho) / V lattice points. The
// searched images of an atom are its lattice translates in the reach box
// (kept unpruned) and within the cutoff of some atom (kept pruned); every
// atom's row holds the images of every atom within the cutoff of its
// centre. Both regions are shrunk a little more for the rounding of
// distances.
void refuse_what_cannot_fit(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts) {
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    const Vec3 ab = cross(a, b);
    const double volume = std::fabs((ab.x * c.x + ab.y * c.y) + ab.z * c.z);
    const double a_length = norm(a);
    const double b_off_a = norm(ab) / a_length;
    const double c_height = volume / norm(ab);
    const double rho = 0.5 * std::sqrt((a_length * a_length + b_off_a * b_off_a) + c_height * c_height);
    double magnitude = 0.0;
    for (double corner : g.atoms_box) {
        magnitude = std::max(magnitude, std::fabs(corner));
    }
    const double slack = 1e-6 * (cutoff + rho) + 1e-9 * (magnitude + cutoff + rho);
    const long double n = g.n_atoms;
    // Lattice points within the cutoff of any one point.
    const long double radius = std::max(0.0, cutoff - rho - slack);
    const long double in_ball = 4.18879020478639098L * radius * radius * radius / volume;
    const HeldKind entry = entries_kind(want_shifts);
    const long double entries = n * n * in_ball;
    if (!fits_memory(entry, entries)) {
        throw_too_large(entry, std::floor(entries), memory_limit_detail() + input_detail("cutoff", cutoff), true);
    }
    long double images = n * in_ball;
    if (!prune) {
        const Box reach = reach_of(g, cutoff);
        long double in_box = 1.0L / volume;
        for (int axis = 0; axis < 3; ++axis) {
            in_box *= std::max(0.0, (reach[3 + axis] - reach[axis]) - 2.0 * (rho + slack));
        }
        images = std::max(images, n * in_box);
    }
    if (!fits_memory(kImages, images)) {
        throw_too_large(kImages, std::floor(images), memory_limit_detail() + input_detail("cutoff", cutoff), true);
    }
}

bool overlaps(const Box& box, const double* lo, const double* hi) {
    return hi[0] >= box[0] && lo[0] <= box[3] && hi[1] >= box[1] && lo[1] <= box[4] && hi[2] >= box[2] &&
           lo[2] <= box[5];
}

// Lower corner, bin widths and bin counts of a cell-list grid. The bin
// coordinate of a point is (p - lower) / width truncated toward zero, then
// clamped to 0 .. count - 1; bins are numbered x + n_x (y + n_y z).
template <class Count>
struct GridAxes {
    std::array<double, 3> lower{};
    std::array<double, 3> width{};
    std::array<Count, 3> count{1, 1, 1};

    Count coord(double p, int axis) const {
        const double t = (p - lower[axis]) / width[axis];
        if (!(t >= 0.0)) {
            return 0;
        }
        if (t >= static_cast<double>(count[axis])) {
            return count[axis] - 1;
        }
        return static_cast<Count>(t);
    }
    int64_t linear(int64_t x, int64_t y, int64_t z) const {
        return x + static_cast<int64_t>(count[0]) * (y + static_cast<int64_t>(count[1]) * z);
    }
};

// Cell list over the structure's own atoms, used only to decide which
// shifted images lie within the cutoff of some atom. Bins are slightly wider
// than the cutoff so that rounding can never hide an atom one bin further.
class AtomGrid {
public:
    AtomGrid(const StructureGeometry& g, double cutoff) : cutoff_(cutoff), reach_(reach_of(g, cutoff)) {
        const int64_t n = g.n_atoms;
        const double wide = cutoff * (1.0 + 1e-6);
        std::array<double, 3> extent{};
        for (int axis = 0; axis < 3; ++axis) {
            axes_.lower[axis] = g.atoms_box[axis] - 1e-10;
            extent[axis] = (g.atoms_box[3 + axis] + 1e-10) - axes_.lower[axis];
            const double q = extent[axis] / wide;
            axes_.count[axis] = (q >= 1.0 && q < 1048576.0) ? static_cast<int64_t>(q) : 1;
        }
        // Never more bins than a few per atom: coarser bins stay correct.
        const int64_t limit = 8 * n + 64;
        while (axes_.count[0] * axes_.count[1] * axes_.count[2] > limit) {
            int64_t* largest = std::max_element(axes_.count.begin(), axes_.count.end());
            *largest = std::max<int64_t>(1, *largest / 2);
        }
        for (int axis = 0; axis < 3; ++axis) {
            axes_.width[axis] = std::max(extent[axis] / static_cast<double>(axes_.count[axis]), wide);
        }
        const int64_t bins = axes_.count[0] * axes_.count[1] * axes_.count[2];
        starts_.assign(static_cast<std::size_t>(bins) + 1, 0);
        std::vector<int64_t> bin_of(static_cast<std::size_t>(n));
        for (int64_t j = 0; j < n; ++j) {
            const double* r = g.positions() + 3 * j;
            bin_of[j] = axes_.linear(axes_.coord(r[0], 0), axes_.coord(r[1], 1), axes_.coord(r[2], 2));
            starts_[bin_of[j] + 1]++;
        }
        std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
        std::vector<int64_t> fill(starts_.begin(), starts_.end() - 1);
        xyz_.resize(static_cast<std::size_t>(3 * n));
        for (int64_t j = 0; j < n; ++j) {
            const int64_t slot = fill[bin_of[j]]++;
            for (int axis = 0; axis < 3; ++axis) {
                xyz_[3 * slot + axis] = g.positions()[3 * j + axis];
            }
        }
    }

    // True when some atom lies strictly closer than the cutoff to p (the
    // distance being the square root of the summed squared differences).
    bool near(const double* p) const {
        if (!overlaps(reach_, p, p)) {
            return false;
        }
        const int64_t bx = axes_.coord(p[0], 0);
        const int64_t by = axes_.coord(p[1], 1);
        const int64_t bz = axes_.coord(p[2], 2);
        const int64_t x_lo = std::max<int64_t>(bx - 1, 0);
        const int64_t x_hi = std::min(bx + 1, axes_.count[0] - 1);
        for (int64_t z = std::max<int64_t>(bz - 1, 0); z <= std::min(bz + 1, axes_.count[2] - 1); ++z) {
            for (int64_t y = std::max<int64_t>(by - 1, 0); y <= std::min(by + 1, axes_.count[1] - 1); ++y) {
                const int64_t end = starts_[axes_.linear(x_hi, y, z) + 1];
                for (int64_t k = starts_[axes_.linear(x_lo, y, z)]; k < end; ++k) {
                    const double dx = p[0] - xyz_[3 * k];
                    const double dy = p[1] - xyz_[3 * k + 1];
                    const double dz = p[2] - xyz_[3 * k + 2];
                    if (std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff_) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

private:

    double cutoff_;
    Box reach_;
    GridAxes<int64_t> axes_;
    std::vector<int64_t> starts_;
    std::vector<double> xyz_;
};

// The list without pruning runs over the shifts (sa, sb, sc), ascending with
// a outermost, and within each shift over the atoms: position
// r_j + ((sa a + sb b) + sc c). Flat index of an image: shift block * n + j.
struct ShiftBlocks {
    const StructureGeometry& g;
    int64_t nb_span = 0;  // 2 n_b + 1
    int64_t nc_span = 0;  // 2 n_c + 1
    int64_t blocks = 0;

    explicit ShiftBlocks(const StructureGeometry& geometry) : g(geometry) {
        nb_span = 2 * static_cast<int64_t>(g.range[1]) + 1;
        nc_span = 2 * static_cast<int64_t>(g.range[2]) + 1;
        blocks = (2 * static_cast<int64_t>(g.range[0]) + 1) * nb_span * nc_span;
    }
    int64_t images() const { return blocks * g.n_atoms; }

    // Calls block(lo, hi) with the exact corners of each shift's images
    // (rounding of r + t is monotone in r, so they are the translated corners
    // of the atoms), and, unless it returns false, image(j, shift, p) for the
    // images of flat indices [begin, end).
    template <class Block, class Image>
    void visit(int64_t begin, int64_t end, Block&& block, Image&& image) const {
        const int64_t n = g.n_atoms;
        const Vec3& a = g.lattice[0];
        const Vec3& b = g.lattice[1];
        const Vec3& c = g.lattice[2];
        for (int64_t blk = begin / n; blk * n < end; ++blk) {
            const int32_t shift[3] = {static_cast<int32_t>(blk / (nb_span * nc_span) - g.range[0]),
                                      static_cast<int32_t>((blk / nc_span) % nb_span - g.range[1]),
                                      static_cast<int32_t>(blk % nc_span - g.range[2])};
            const double da = shift[0];
            const double db = shift[1];
            const double dc = shift[2];
            const double t[3] = {(da * a.x + db * b.x) + dc * c.x, (da * a.y + db * b.y) + dc * c.y,
                                 (da * a.z + db * b.z) + dc * c.z};
            const Box& r = g.atoms_box;
            const double lo[3] = {r[0] + t[0], r[1] + t[1], r[2] + t[2]};
            const double hi[3] = {r[3] + t[0], r[4] + t[1], r[5] + t[2]};
            if (!block(lo, hi)) {
                continue;
            }
            const int64_t j_end = std::min(end - blk * n, n);
            for (int64_t j = std::max<int64_t>(begin - blk * n, 0); j < j_end; ++j) {
                const double* rj = g.positions() + 3 * j;
                const double p[3] = {rj[0] + t[0], rj[1] + t[1], rj[2] + t[2]};
                image(static_cast<int32_t>(j), shift, p);
            }
        }
    }
};

// The list with pruning: the home images first, then the shifted images in
// descending shift order built from fractional coordinates, each kept only
// when some atom of the structure lies strictly within the cutoff.
std::vector<ImageRecord> pruned_images(const StructureGeometry& g, double cutoff, const ComputeControl* control,
                                       Box& corners) {
    const AtomGrid atoms(g, cutoff);
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    const int32_t n = g.n_atoms;
    std::vector<ImageRecord> images;
    double budget = 0.0;  // asked for once the list is large
    auto keep = [&](int32_t j, int32_t ta, int32_t tb, int32_t tc, const double* p) {
        // The list grows by doubling (twice the records), and the kept images
        // are then copied into the grid: all of it must fit.
        const auto kept = static_cast<long double>(images.size() + 1);
        const long double bytes = kept * static_cast<long double>(kImages.unit_bytes);
        if (!surely_held(bytes)) {
            if (budget == 0.0) {
                budget = memory_budget();
            }
            if (bytes > static_cast<long double>(budget)) {
                throw_too_large(kImages, kept, limit_detail(budget, "bytes") + input_detail("cutoff", cutoff), true);
            }
        }
        widen(corners, p, p);
        holding(kImages, kept, [&] {
            images.push_back(ImageRecord{{p[0], p[1], p[2]}, 0, g.first_atom + j, {ta, tb, tc}});
        });
    };
    for (int32_t j = 0; j < n; ++j) {
        keep(j, 0, 0, 0, g.positions() + 3 * j);
    }
    std::vector<double> fractional(static_cast<std::size_t>(3 * static_cast<int64_t>(n)));
    for (int32_t j = 0; j < n; ++j) {
        for (int axis = 0; axis < 3; ++axis) {
            fractional[3 * j + axis] = dot(g.reciprocal[axis], g.positions() + 3 * j);
        }
    }
    for (int32_t ta = g.range[0]; ta >= -g.range[0]; --ta) {
        for (int32_t tb = g.range[1]; tb >= -g.range[1]; --tb) {
            for (int32_t tc = g.range[2]; tc >= -g.range[2]; --tc) {
                if (ta == 0 && tb == 0 && tc == 0) {
                    continue;
                }
                throw_if_cancelled(control);
                for (int32_t j = 0; j < n; ++j) {
                    const double fa = fractional[3 * j] + ta;
                    const double fb = fractional[3 * j + 1] + tb;
                    const double fc = fractional[3 * j + 2] + tc;
                    const double p[3] = {(fa * a.x + fb * b.x) + fc * c.x, (fa * a.y + fb * b.y) + fc * c.y,
                                         (fa * a.z + fb * b.z) + fc * c.z};
                    if (atoms.near(p)) {
                        keep(j, ta, tb, tc, p);
                    }
                }
            }
        }
    }
    images.shrink_to_fit();
    return images;
}

// The images of one structure sorted into the cell-list grid, stored by bin
// (structure of arrays; within a bin in image-list order). Without pruning,
// images that no centre can reach are left out: they take part in the
// grid's corners, which decide the bins and so the order of entries, but
// could never be accepted.
class ImageGrid {
public:
    ImageGrid(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts, int32_t num_threads,
              const ComputeControl* control)
        : want_shifts_(want_shifts), cutoff_(cutoff), control_(control) {
        if (g.n_atoms == 0) {
            return;
        }
        Box corners = empty_box();
        if (prune) {
            std::vector<ImageRecord> images = pruned_images(g, cutoff, control, corners);
            set_bins(corners, cutoff);
            for (ImageRecord& image : images) {
                image.bin = bin_of(image.p);
            }
            sort_into_bins(images.data(), static_cast<int64_t>(images.size()), 1);
        } else {
            int64_t m = 0;
            const std::unique_ptr<ImageRecord[]> images = reachable_images(g, cutoff, num_threads, corners, m);
            sort_into_bins(images.get(), m, num_threads);
        }
    }

    // Calls row(begin, end) for the stored images of the 3 x 3 x 3 block of
    // bins around the centre r, one contiguous run per (z, y) row of bins,
    // z then y ascending; within a run bins x ascending, images in bin order.
    template <class Row>
    void scan(const double* r, Row&& row) const {
        if (x_.empty()) {
            return;
        }
        const int32_t bx = axes_.coord(r[0], 0);
        const int32_t by = axes_.coord(r[1], 1);
        const int32_t bz = axes_.coord(r[2], 2);
        const int32_t x_lo = std::max(bx - 1, 0);
        const int32_t x_hi = std::min(bx + 1, axes_.count[0] - 1);
        const int32_t y_lo = std::max(by - 1, 0);
        const int32_t y_hi = std::min(by + 1, axes_.count[1] - 1);
        const int32_t z_lo = std::max(bz - 1, 0);
        const int32_t z_hi = std::min(bz + 1, axes_.count[2] - 1);
        for (int32_t z = z_lo; z <= z_hi; ++z) {
            for (int32_t y = y_lo; y <= y_hi; ++y) {
                int64_t begin = 0;
                int64_t end = 0;
                row_range(axes_.linear(x_lo, y, z), axes_.linear(x_hi, y, z), begin, end);
                row(begin, end);
            }
        }
    }

    const double* xs() const { return x_.data(); }
    const double* ys() const { return y_.data(); }
    const double* zs() const { return z_.data(); }
    const int32_t* atoms() const { return atom_.data(); }
    const int32_t* shifts() const { return shift_.data(); }

private:
    // Corners over every image of the list, then the images some centre can
    // reach, in list order with their bins. Both passes run over chunks of
    // the list; the result does not depend on the chunking.
    std::unique_ptr<ImageRecord[]> reachable_images(const StructureGeometry& g, double cutoff, int32_t num_threads,
                                                    Box& corners, int64_t& m) {
        // The centres are the atoms: images outside their reach are never
        // accepted.
        const Box reach = reach_of(g, cutoff);
        auto inside = [&reach](const double* lo, const double* hi) { return overlaps(reach, lo, hi); };

        const ShiftBlocks blocks(g);
        const int64_t total = blocks.images();
        // Several chunks a thread, claimed as threads come free, so that a
        // thread the system holds back does not hold up the pass.
        const int64_t chunks = chunk_count(total, 16384, num_threads, 8);
        std::vector<Box> chunk_corners(static_cast<std::size_t>(chunks), empty_box());
        std::vector<int64_t> chunk_start(static_cast<std::size_t>(chunks) + 1, 0);
        auto chunk_range = [&](int64_t k) { return static_block(total, k, chunks); };

        run_chunks(chunks, num_threads, control_, [&](int64_t k) {
            const StaticBlock range = chunk_range(k);
            Box& box = chunk_corners[k];
            int64_t kept = 0;
            blocks.visit(
                range.begin, range.end,
                [&](const double* lo, const double* hi) {
                    widen(box, lo, hi);
                    return inside(lo, hi);
                },
                [&](int32_t, const int32_t*, const double* p) { kept += inside(p, p) ? 1 : 0; });
            chunk_start[k + 1] = kept;
        });
        for (int64_t k = 0; k < chunks; ++k) {
            widen(corners, chunk_corners[k].data(), chunk_corners[k].data() + 3);
            chunk_start[k + 1] += chunk_start[k];
        }
        set_bins(corners, cutoff);

        // Left uninitialised: every record is written once, by its chunk.
        m = chunk_start[chunks];
        auto cutoff_detail = [&] { return input_detail("cutoff", cutoff); };
        std::unique_ptr<ImageRecord[]> images = holding_in_memory(
            kImages, static_cast<long double>(m),
            [&] { return std::unique_ptr<ImageRecord[]>(new ImageRecord[static_cast<std::size_t>(m)]); },
            cutoff_detail);
        run_chunks(chunks, num_threads, control_, [&](int64_t k) {
            const StaticBlock range = chunk_range(k);
            ImageRecord* out = images.get() + chunk_start[k];
            blocks.visit(
                range.begin, range.end, inside, [&](int32_t j, const int32_t* shift, const double* p) {
                    if (inside(p, p)) {
                        *out++ = ImageRecord{
                            {p[0], p[1], p[2]}, bin_of(p), g.first_atom + j, {shift[0], shift[1], shift[2]}};
                    }
                });
        });
        return images;
    }

    // Grid over the corners of the image list: per axis lower = minimum -
    // 1e-10, upper = maximum + 1e-10, count = extent / cutoff truncated (1
    // when not positive or beyond 32 bits), width = max(extent / count,
    // cutoff).
    void set_bins(const Box& corners, double cutoff) {
        for (int axis = 0; axis < 3; ++axis) {
            axes_.lower[axis] = corners[axis] - 1e-10;
            const double upper = corners[3 + axis] + 1e-10;
            const double extent = upper - axes_.lower[axis];
            const double q = extent / cutoff;
            axes_.count[axis] = (q >= 1.0 && q < 2147483648.0) ? static_cast<int32_t>(q) : 1;
        }
        // A cutoff tiny against the images' extent asks for more bins than
        // can be numbered: coarser bins (still at least a cutoff wide) find
        // the same entries. Bin counts that can be numbered stay as they are.
        while (static_cast<double>(axes_.count[0]) * static_cast<double>(axes_.count[1]) *
                   static_cast<double>(axes_.count[2]) > kMaxImageBins) {
            int32_t* largest = std::max_element(axes_.count.begin(), axes_.count.end());
            *largest = std::max<int32_t>(1, *largest / 2);
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = (corners[3 + axis] + 1e-10) - axes_.lower[axis];
            axes_.width[axis] = std::max(extent / static_cast<double>(axes_.count[axis]), cutoff);
        }
        bins_ = static_cast<int64_t>(axes_.count[0]) * axes_.count[1] * axes_.count[2];
    }

    // Stable counting sort by bin into the stored arrays. Dense bin starts
    // when the bins are not many more than the images; otherwise only the
    // occupied bins, found by binary search.
    void sort_into_bins(ImageRecord* images, int64_t m, int32_t num_threads) {
        const auto size = static_cast<std::size_t>(m);
        auto cutoff_detail = [&] { return input_detail("cutoff", cutoff_); };
        holding(
            kImages, static_cast<long double>(m),
            [&] {
                x_.resize(size);
                y_.resize(size);
                z_.resize(size);
                atom_.resize(size);
                if (want_shifts_) {
                    shift_.resize(3 * size);
                }
            },
            cutoff_detail);
        auto store = [&](int64_t slot, const ImageRecord& image) {
            x_[slot] = image.p[0];
            y_[slot] = image.p[1];
            z_[slot] = image.p[2];
            atom_[slot] = image.atom;
            if (want_shifts_) {
                shift_[3 * slot] = image.shift[0];
                shift_[3 * slot + 1] = image.shift[1];
                shift_[3 * slot + 2] = image.shift[2];
            }
        };
        dense_ = bins_ <= 8 * m + 65536;
        if (dense_) {
            // Split over ranges of bins: each part counts, numbers and moves
            // the images of its own bins, reading the whole list in order.
            // Every bin keeps its images in list order, so the arrays are
            // those of a single pass whatever the number of parts, and each
            // part writes one contiguous run of slots.
            const int64_t parts = chunk_count(m, 8192, num_threads);
            const auto bin_range = [&](int64_t part) { return static_block(bins_, part, parts); };
            holding(kImageBins, static_cast<long double>(bins_ + 1), [&] { starts_.resize(to_size(bins_ + 1)); });
            UninitVector<int64_t> bin = holding(
                kImages, static_cast<long double>(m), [&] { return UninitVector<int64_t>(size); }, cutoff_detail);
            std::vector<int64_t> part_start(static_cast<std::size_t>(parts) + 1, 0);
            run_chunks(parts, num_threads, control_, [&](int64_t part) {
                const StaticBlock range = static_block(m, part, parts);
                for (int64_t k = range.begin; k < range.end; ++k) {
                    bin[k] = images[k].bin;
                }
            });
            run_chunks(parts, num_threads, control_, [&](int64_t part) {
                const StaticBlock mine = bin_range(part);
                std::fill(starts_.begin() + mine.begin, starts_.begin() + mine.end, 0);
                for (int64_t k = 0; k < m; ++k) {
                    if (bin[k] >= mine.begin && bin[k] < mine.end) {
                        starts_[bin[k]]++;
                    }
                }
                int32_t running = 0;
                for (int64_t b = mine.begin; b < mine.end; ++b) {
                    const int32_t count = starts_[b];
                    starts_[b] = running;
                    running += count;
                }
                part_start[part + 1] = running;
            });
            for (int64_t part = 0; part < parts; ++part) {
                part_start[part + 1] += part_start[part];
            }
            run_chunks(parts, num_threads, control_, [&](int64_t part) {
                const StaticBlock mine = bin_range(part);
                const auto base = static_cast<int32_t>(part_start[part]);
                UninitVector<int32_t> next(static_cast<std::size_t>(mine.end - mine.begin));
                for (int64_t b = mine.begin; b < mine.end; ++b) {
                    starts_[b] += base;
                    next[b - mine.begin] = starts_[b];
                }
                for (int64_t k = 0; k < m; ++k) {
                    if (bin[k] >= mine.begin && bin[k] < mine.end) {
                        store(next[bin[k] - mine.begin]++, images[k]);
                    }
                }
            });
            starts_[bins_] = static_cast<int32_t>(m);
            return;
        }
        std::stable_sort(images, images + m,
                         [](const ImageRecord& u, const ImageRecord& v) { return u.bin < v.bin; });
        // At most one occupied bin an image.
        holding(kImageBins, static_cast<long double>(m) + 1, [&] {
            keys_.reserve(size);
            starts_.reserve(size + 1);
        });
        for (int64_t k = 0; k < m; ++k) {
            if (keys_.empty() || keys_.back() != images[k].bin) {
                keys_.push_back(images[k].bin);
                starts_.push_back(static_cast<int32_t>(k));
            }
            store(k, images[k]);
        }
        starts_.push_back(static_cast<int32_t>(m));
    }

    int64_t bin_of(const double* p) const { return axes_.linear(axes_.coord(p[0], 0), axes_.coord(p[1], 1), axes_.coord(p[2], 2)); }
    void row_range(int64_t first_bin, int64_t last_bin, int64_t& begin, int64_t& end) const {
        if (dense_) {
            begin = starts_[first_bin];
            end = starts_[last_bin + 1];
            return;
        }
        const auto lo = std::lower_bound(keys_.begin(), keys_.end(), first_bin);
        const auto hi = std::upper_bound(lo, keys_.end(), last_bin);
        begin = starts_[lo - keys_.begin()];
        end = starts_[hi - keys_.begin()];
    }

    bool want_shifts_ = true;
    double cutoff_ = 0.0;
    const ComputeControl* control_ = nullptr;  // polled between the chunks of a pass
    bool dense_ = true;
    GridAxes<int32_t> axes_;
    int64_t bins_ = 1;
    UninitVector<int32_t> starts_;  // dense: one per bin + 1; sparse: one per occupied bin + 1
    std::vector<int64_t> keys_;    // sparse only: the occupied bins, ascending
    // Sized unwritten: the records are stored by the threads that first touch them.
    UninitVector<double> x_, y_, z_;
    UninitVector<int32_t> atom_;
    UninitVector<int32_t> shift_;
};

constexpr int64_t kCentresPerThread = 256;

// Number of entries of centre r: images with (dx dx + dy dy) + dz dz <= cutoff².
int64_t count_centre(const ImageGrid& grid, const double* r, double cutoff_sq) {
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int64_t count = 0;
    grid.scan(r, [&](int64_t begin, int64_t end) {
        for (int64_t k = begin; k < end; ++k) {
            const double dx = xs[k] - rx;
            const double dy = ys[k] - ry;
            const double dz = zs[k] - rz;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            count += d2 <= cutoff_sq ? 1 : 0;
        }
    });
    return count;
}

// Indices of one centre's accepted images, gathered without branching on
// the test: every candidate is written at the next free slot, which advances
// only when it is accepted. Owned by one thread and kept until it ends.
thread_local std::vector<int32_t> accepted_scratch;

int64_t gather_centre(const ImageGrid& grid, const double* r, double cutoff_sq) {
    std::vector<int32_t>& accepted = accepted_scratch;
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int64_t count = 0;
    grid.scan(r, [&](int64_t begin, int64_t end) {
        const auto need = static_cast<std::size_t>(count + (end - begin));
        if (accepted.size() < need) {
            const std::size_t grown = std::max(need, 2 * accepted.size());
            holding(kCandidates, static_cast<long double>(grown), [&] { accepted.resize(grown); });
        }
        int32_t* out = accepted.data();
        for (int64_t k = begin; k < end; ++k) {
            const double dx = xs[k] - rx;
            const double dy = ys[k] - ry;
            const double dz = zs[k] - rz;
            const double d2 = (dx * dx + dy * dy) + dz * dz;
            out[count] = static_cast<int32_t>(k);
            count += d2 <= cutoff_sq ? 1 : 0;
        }
    });
    return count;
}

// Where one list's entries go.
struct RowWriter {
    int32_t* neighbors;
    int32_t* shifts;  // null without shifts
    double* vectors;
    double* squared_distances;
};

// Writes centre r's entries into its row [at, end), in the order they were
// accepted: its atom, its shift, d = image - r and (dx dx + dy dy) + dz dz,
// evaluated exactly as in the test. The row was sized by the counting pass;
// nothing is written outside it.
void fill_centre(const StructureGeometry& g, const ImageGrid& grid, int64_t centre, double cutoff_sq,
                 const RowWriter& out, int64_t at, int64_t end) {
    const double* r = g.positions() + 3 * centre;
    const int64_t count = gather_centre(grid, r, cutoff_sq);
    if (count != end - at) {
        throw std::logic_error("neighbor rows changed between the counting and the filling pass");
    }
    const int32_t* accepted = accepted_scratch.data();
    const int32_t* atoms = grid.atoms();
    const double* xs = grid.xs();
    const double* ys = grid.ys();
    const double* zs = grid.zs();
    const double rx = r[0];
    const double ry = r[1];
    const double rz = r[2];
    int32_t* neighbors = out.neighbors + at;
    double* vectors = out.vectors + 3 * at;
    double* squared = out.squared_distances + at;
    for (int64_t q = 0; q < count; ++q) {
        const int32_t k = accepted[q];
        const double dx = xs[k] - rx;
        const double dy = ys[k] - ry;
        const double dz = zs[k] - rz;
        neighbors[q] = atoms[k];
        vectors[3 * q] = dx;
        vectors[3 * q + 1] = dy;
        vectors[3 * q + 2] = dz;
        squared[q] = (dx * dx + dy * dy) + dz * dz;
    }
    if (out.shifts != nullptr) {
        const int32_t* image_shifts = grid.shifts();
        int32_t* shifts = out.shifts + 3 * at;
        for (int64_t q = 0; q < count; ++q) {
            const int32_t k = accepted[q];
            shifts[3 * q] = image_shifts[3 * k];
            shifts[3 * q + 1] = image_shifts[3 * k + 1];
            shifts[3 * q + 2] = image_shifts[3 * k + 2];
        }
        if (!g.cell_offset.empty()) {
            // Searched between wrapped atoms: the image of neighbour j at
            // shift t lies at r_j + (t + o_i - o_j) in the lattice frame of
            // the given positions (range checked with the geometry).
            const int32_t* o = g.cell_offset.data();
            const int32_t* o_centre = o + 3 * centre;
            for (int64_t q = 0; q < count; ++q) {
                const int32_t* o_neighbor = o + 3 * static_cast<int64_t>(atoms[accepted[q]] - g.first_atom);
                for (int axis = 0; axis < 3; ++axis) {
                    shifts[3 * q + axis] += o_centre[axis] - o_neighbor[axis];
                }
            }
        }
    }
}

// The four entry arrays of `total` entries (shifts only when kept).
template <class List>
void resize_entries(List& list, int64_t total, bool want_shifts) {
    const HeldKind kind = entries_kind(want_shifts);
    const auto count = static_cast<long double>(total);
    held_elements<double>(kind, count, held_product(kind, total, 3));
    holding(kind, count, [&] {
        const auto size = to_size(total);
        list.neighbors.resize(size);
        if (want_shifts) {
            list.shifts.resize(3 * size);
        }
        list.vectors.resize(3 * size);
        list.squared_distances.resize(size);
    });
}

RowWriter writer_of(StructureNeighborList& list, bool want_shifts) {
    return {list.neighbors.data(), want_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
            list.squared_distances.data()};
}

// The calling thread alone, without a parallel region: the same two passes
// as the parallel road (count, size the rows once, fill), so a large list is
// never regrown or copied. A centre is skipped once the control is
// cancelled, and a skip in the counting pass ends the search before any row
// is filled.
void search_serial(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                   double cutoff_sq, bool want_shifts, StructureNeighborList& list) {
    const int64_t max_entries = max_neighbor_entries(want_shifts);
    int64_t* offsets = list.offsets.data();
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        if (is_cancelled(control)) {
            raise_cancelled_error();
        }
        offsets[i + 1] = offsets[i] + count_centre(grid, g.positions() + 3 * i, cutoff_sq);
        if (offsets[i + 1] > max_entries) {
            entries_beyond_memory(want_shifts, offsets[i + 1], i + 1 < g.n_atoms);
        }
    }
    resize_entries(list, offsets[g.n_atoms], want_shifts);
    const RowWriter out = writer_of(list, want_shifts);
    bool skipped = false;
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        if (is_cancelled(control)) {
            skipped = true;
            break;
        }
        fill_centre(g, grid, i, cutoff_sq, out, offsets[i], offsets[i + 1]);
    }
    if (skipped || is_cancelled(control)) {
        raise_cancelled_error();
    }
}

// Pass one counts every centre's entries, the rows are sized once by
// size_rows(total), which says where they go, and pass two fills them. A
// centre skipped in pass one raises before pass two starts.
template <class SizeRows>
void search_parallel(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                     int32_t num_threads, double cutoff_sq, bool want_shifts, int64_t* offsets,
                     SizeRows&& size_rows) {
    const ComputeControl* flag = control;  // only read: no progress is counted here
    // A centre costs about a microsecond: fewer centres than this per thread
    // are searched by fewer threads (or on the calling thread alone).
    const RegionOptions options{.count_completed = false,
                                .raise_on_cancel = true,
                                .min_items_per_thread = kCentresPerThread,
                                .dynamic = true};
    // A list that could never be allocated ends the count as soon as the
    // running total says so (the first failure stops the other workers).
    const int64_t max_entries = max_neighbor_entries(want_shifts);
    std::atomic<int64_t> running{0};
    // Each thread adds its centres' counts to the shared total in batches:
    // one shared counter written by every centre would keep its cache line
    // moving between the cores. A batch is handed on once it holds
    // kCountBatch entries, so a hopeless structure still stops within a few
    // centres; the total is checked once more after the pass.
    constexpr int64_t kCountBatch = int64_t{1} << 16;
    struct alignas(64) PendingCount {
        int64_t entries = 0;
    };
    std::vector<PendingCount> pending(static_cast<std::size_t>(resolve_thread_count(num_threads)));
    // count_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int thread, int) {
        const int64_t count = count_centre(grid, g.positions() + 3 * i, cutoff_sq);
        offsets[i + 1] = count;
        int64_t& mine = pending[static_cast<std::size_t>(thread)].entries;
        mine += count;
        if (mine >= kCountBatch || mine > max_entries) {
            const int64_t batch = mine;
            mine = 0;
            const int64_t counted = running.fetch_add(batch, std::memory_order_relaxed) + batch;
            if (counted > max_entries) {
                entries_beyond_memory(want_shifts, counted, true);
            }
        }
    });
    offsets[0] = 0;
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        offsets[i + 1] += offsets[i];
    }
    if (offsets[g.n_atoms] > max_entries) {
        entries_beyond_memory(want_shifts, offsets[g.n_atoms], false);
    }
    const RowWriter out = size_rows(offsets[g.n_atoms]);
    // fill_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int, int) {
        fill_centre(g, grid, i, cutoff_sq, out, offsets[i], offsets[i + 1]);
    });
}

StructureNeighborList search_structure(const StructureBatch& batch, int64_t s, const ComputeControl* control,
                                       int32_t num_threads, double cutoff, bool prune_images, bool want_shifts) {
    const StructureGeometry g = structure_geometry(batch, s, cutoff, num_threads);
    refuse_what_cannot_fit(g, cutoff, prune_images, want_shifts);
    StructureNeighborList list;
    list.offsets.assign(static_cast<std::size_t>(g.n_atoms) + 1, 0);
    if (g.n_atoms == 0) {
        return list;
    }
    const ImageGrid grid(g, cutoff, prune_images, want_shifts, num_threads, control);
    const double cutoff_sq = cutoff * cutoff;
    if (num_threads == 1) {
        search_serial(g, grid, control, cutoff_sq, want_shifts, list);
    } else {
        search_parallel(g, grid, control, num_threads, cutoff_sq, want_shifts, list.offsets.data(),
                        [&](int64_t total) {
            resize_entries(list, total, want_shifts);
            return writer_of(list, want_shifts);
        });
    }
    return list;
}

// Offsets that describe the arrays and finite positions, before any index or
// bin is computed from them; atom indices must fit the list's 32-bit fields.
void check_batch_for_search(const StructureBatch& batch) {
    require_batch_offsets(batch);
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

// The same checks for structure s alone, so that a caller looping over the
// structures of a large batch does not test the whole batch each time.
void check_structure_for_search(const StructureBatch& batch, int64_t s) {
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
    for (int64_t k = 3 * first; k < 3 * end; ++k) {
        if (!is_finite_value(batch.positions[k])) {
            throw_invalid("positions must be finite");
        }
    }
}

}  // namespace

int64_t max_neighbor_entries(bool want_shifts) {
    const double entries = std::floor(memory_budget() / entries_kind(want_shifts).unit_bytes);
    if (!(entries < 9.0e18)) {
        return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(entries);
}

void check_neighbor_search(const StructureBatch& batch, bool prune_images, bool want_shifts, double cutoff) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const StructureGeometry g = structure_geometry(batch, s, cutoff, 0);
        refuse_what_cannot_fit(g, cutoff, prune_images, want_shifts);
    }
}

StructureNeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t s,
                                                    const ComputeControl* control, int32_t num_threads,
                                                    double cutoff, bool prune_images, bool want_shifts) {
    check_cutoff(cutoff);
    check_structure_for_search(batch, s);
    return search_structure(batch, s, control, num_threads, cutoff, prune_images, want_shifts);
}

NeighborList build_batch_neighbor_list(const StructureBatch& batch, const ComputeControl* control,
                                       int32_t num_threads, bool prune_images, bool want_shifts, double cutoff) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    NeighborList list;
    list.cutoff = cutoff;
    list.offsets.assign(to_size(batch.n_atoms) + 1, 0);
    if (batch.n_structures == 0) {
        return list;
    }
    if (batch.n_structures == 1) {
        StructureNeighborList one =
            search_structure(batch, 0, control, num_threads, cutoff, prune_images, want_shifts);
        list.offsets = std::move(one.offsets);
        list.neighbors = std::move(one.neighbors);
        list.shifts = std::move(one.shifts);
        list.vectors = std::move(one.vectors);
        list.squared_distances = std::move(one.squared_distances);
        return list;
    }

    // structure_neighbor_list_worker: one slot per structure; each structure
    // hands the caller's thread count on to its own search.
    std::vector<StructureNeighborList> slots(static_cast<std::size_t>(batch.n_structures));
    parallel_for_static(batch.n_structures, num_threads, control,
                        RegionOptions{.count_completed = false, .raise_on_cancel = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            slots[s] = search_structure(batch, s, control, num_threads, cutoff, prune_images,
                                                        want_shifts);
                        });

    int64_t* offsets = list.offsets.data();
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        const int64_t g = batch.offsets[s];
        const int64_t h = batch.offsets[s + 1];
        const std::vector<int64_t>& local = slots[s].offsets;
        for (int64_t j = 0; j < h - g; ++j) {
            offsets[g + j + 1] = offsets[g + j] + (local[j + 1] - local[j]);
        }
    }
    const int64_t total = offsets[batch.n_atoms];
    // Every structure's list fits on its own; the batch's must as well.
    if (total > max_neighbor_entries(want_shifts)) {
        entries_beyond_memory(want_shifts, total, false);
    }
    // Sized unwritten, then each structure's entries copied to their place
    // by the threads (every entry is written once).
    resize_entries(list, total, want_shifts);
    parallel_for_static(batch.n_structures, num_threads, nullptr,
                        RegionOptions{.raise_on_cancel = false, .min_items_per_thread = 4, .dynamic = true},
                        [&](int64_t s, int, int) {
                            StructureNeighborList& slot = slots[static_cast<std::size_t>(s)];
                            const auto at = static_cast<std::size_t>(offsets[batch.offsets[s]]);
                            std::copy(slot.neighbors.begin(), slot.neighbors.end(), list.neighbors.begin() + at);
                            if (want_shifts) {
                                std::copy(slot.shifts.begin(), slot.shifts.end(), list.shifts.begin() + 3 * at);
                            }
                            std::copy(slot.vectors.begin(), slot.vectors.end(), list.vectors.begin() + 3 * at);
                            std::copy(slot.squared_distances.begin(), slot.squared_distances.end(),
                                      list.squared_distances.begin() + at);
                            slot = StructureNeighborList{};  // freed as we go
                        });
    return list;
}

void build_neighbor_arrays(const StructureBatch& batch, int32_t num_threads, double cutoff,
                           const std::function<NeighborArrays(int64_t total)>& allocate) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    if (batch.n_structures != 1) {
        throw_invalid("invalid structure batch");
    }
    const StructureGeometry g = structure_geometry(batch, 0, cutoff, num_threads);
    refuse_what_cannot_fit(g, cutoff, false, true);
    // Every row end is written by the counting pass.
    UninitVector<int64_t> offsets(static_cast<std::size_t>(g.n_atoms) + 1);
    offsets[0] = 0;
    NeighborArrays arrays;
    auto size_rows = [&](int64_t total) {
        // The largest array holds three 8-byte values per entry.
        if (total > std::numeric_limits<int64_t>::max() / 24) {
            throw_too_large(entries_kind(true), static_cast<long double>(total));
        }
        arrays = allocate(total);
        return RowWriter{arrays.neighbors, arrays.shifts, arrays.vectors, arrays.squared_distances};
    };
    if (g.n_atoms == 0) {
        size_rows(0);
    } else {
        const ImageGrid grid(g, cutoff, false, true, num_threads, nullptr);
        search_parallel(g, grid, nullptr, num_threads, cutoff * cutoff, true, offsets.data(), size_rows);
    }
    std::copy(offsets.begin(), offsets.end(), arrays.offsets);
}

NeighborView neighbors_of(const NeighborList& list, int64_t i) {
    const int64_t begin = list.offsets[i];
    NeighborView view;
    view.neighbors = list.neighbors.data() + begin;
    view.shifts = list.shifts.empty() ? nullptr : list.shifts.data() + 3 * begin;
    view.vectors = list.vectors.data() + 3 * begin;
    view.squared_distances = list.squared_distances.data() + begin;
    view.count = list.offsets[i + 1] - begin;
    return view;
}

}  // namespace zentravolix
