#include "core/neighbors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/parallel.hpp"

namespace zentravolix {

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

[[noreturn]] void invalid(const char* message) { throw std::invalid_argument(message); }

// Sizes that cannot be held end as an allocation failure, never as a wrapped
// integer or a length error.
[[noreturn]] void cannot_hold() { throw std::bad_alloc(); }

int64_t mul_or_bad_alloc(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out)) {
        cannot_hold();
    }
    return out;
}

// A vector of `count` elements of T must fit both memory and the container.
template <class T>
std::size_t element_count(int64_t count) {
    if (count < 0 || static_cast<uint64_t>(count) > std::vector<T>().max_size()) {
        cannot_hold();
    }
    return static_cast<std::size_t>(count);
}

void check_cutoff(double cutoff) {
    if (!is_finite_value(cutoff) || cutoff <= 0.0) {
        invalid("neighbor cutoff must be finite and positive");
    }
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

// One structure of the view, with everything the image enumeration needs.
struct StructureGeometry {
    const double* positions = nullptr;  // first atom of the structure
    int32_t first_atom = 0;             // its index in the view
    int32_t n_atoms = 0;
    std::array<Vec3, 3> lattice;     // a, b, c
    std::array<Vec3, 3> reciprocal;  // a*, b*, c*
    std::array<int32_t, 3> range{0, 0, 0};
    int64_t image_count = 0;  // all images the ranges describe
};

// The image range along one axis: floor(cutoff |a*| + 1), widened by the
// spread of the atoms' fractional coordinates along that axis so that atoms
// outside the cell still find every image within the cutoff. For fractional
// coordinates in [0, 1) the widening is zero.
int32_t image_range(double cutoff, const Vec3& reciprocal, double f_min, double f_max) {
    const double base = std::floor(cutoff * norm(reciprocal) + 1.0);
    const double spread = std::ceil(f_max) - std::floor(f_min) - 1.0;
    if (!(base <= static_cast<double>(kInt32Max)) || !(spread <= static_cast<double>(kInt32Max))) {
        cannot_hold();  // also NaN
    }
    const double range = base + std::max(spread, 0.0);
    if (!(range <= static_cast<double>(kInt32Max))) {
        cannot_hold();
    }
    return static_cast<int32_t>(range);
}

StructureGeometry structure_geometry(const StructureBatch& batch, int64_t s, double cutoff) {
    const double* cell = batch.cell(s);
    const double det = cell_determinant(cell);
    if (!is_finite_value(std::fabs(det)) || std::fabs(det) < 1e-14) {
        invalid("cell matrix is singular");
    }
    StructureGeometry g;
    const int64_t first = batch.offsets[s];
    const int64_t n = batch.offsets[s + 1] - first;
    g.positions = batch.positions + 3 * first;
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
    for (int axis = 0; axis < 3; ++axis) {
        double f_min = std::numeric_limits<double>::infinity();
        double f_max = -std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < n; ++j) {
            const double f = dot(g.reciprocal[axis], g.positions + 3 * j);
            if (!is_finite_value(f)) {
                cannot_hold();
            }
            f_min = std::min(f_min, f);
            f_max = std::max(f_max, f);
        }
        g.range[axis] = image_range(cutoff, g.reciprocal[axis], f_min, f_max);
    }
    int64_t images = n;
    for (int axis = 0; axis < 3; ++axis) {
        images = mul_or_bad_alloc(images, 2 * static_cast<int64_t>(g.range[axis]) + 1);
    }
    // The grid numbers images with 32-bit indices.
    if (images > kInt32Max) {
        cannot_hold();
    }
    g.image_count = images;
    return g;
}

// Cell list over the structure's own atoms, used only to decide which
// shifted images lie within the cutoff of some atom. Bins are slightly wider
// than the cutoff so that rounding can never hide an atom one bin further.
class AtomGrid {
public:
    AtomGrid(const StructureGeometry& g, double cutoff) : cutoff_(cutoff) {
        const int64_t n = g.n_atoms;
        std::array<double, 3> lo{}, hi{};
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = std::numeric_limits<double>::infinity();
            hi[axis] = -std::numeric_limits<double>::infinity();
        }
        for (int64_t j = 0; j < n; ++j) {
            for (int axis = 0; axis < 3; ++axis) {
                lo[axis] = std::min(lo[axis], g.positions[3 * j + axis]);
                hi[axis] = std::max(hi[axis], g.positions[3 * j + axis]);
            }
        }
        const double wide = cutoff * (1.0 + 1e-6);
        int64_t bins = 1;
        for (int axis = 0; axis < 3; ++axis) {
            lower_[axis] = lo[axis] - 1e-10;
            const double extent = (hi[axis] + 1e-10) - lower_[axis];
            const double q = extent / wide;
            count_[axis] = (q >= 1.0 && q < 1048576.0) ? static_cast<int64_t>(q) : 1;
        }
        // Never more bins than a few per atom: coarser bins stay correct.
        const int64_t limit = 8 * n + 64;
        for (;;) {
            bins = count_[0] * count_[1] * count_[2];
            if (bins <= limit) {
                break;
            }
            int64_t* largest = std::max_element(count_.begin(), count_.end());
            *largest = std::max<int64_t>(1, *largest / 2);
        }
        for (int axis = 0; axis < 3; ++axis) {
            const double extent = (hi[axis] + 1e-10) - lower_[axis];
            width_[axis] = std::max(extent / static_cast<double>(count_[axis]), wide);
        }
        starts_.assign(static_cast<std::size_t>(bins) + 1, 0);
        std::vector<int64_t> bin_of(static_cast<std::size_t>(n));
        for (int64_t j = 0; j < n; ++j) {
            const double* r = g.positions + 3 * j;
            const int64_t b = linear(coord(r[0], 0), coord(r[1], 1), coord(r[2], 2));
            bin_of[j] = b;
            starts_[b + 1]++;
        }
        std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
        std::vector<int64_t> fill(starts_.begin(), starts_.end() - 1);
        xyz_.resize(static_cast<std::size_t>(3 * n));
        for (int64_t j = 0; j < n; ++j) {
            const int64_t slot = fill[bin_of[j]]++;
            for (int axis = 0; axis < 3; ++axis) {
                xyz_[3 * slot + axis] = g.positions[3 * j + axis];
            }
        }
    }

    // True when some atom lies strictly closer than the cutoff to p.
    bool near(const double* p) const {
        const int64_t bx = coord(p[0], 0);
        const int64_t by = coord(p[1], 1);
        const int64_t bz = coord(p[2], 2);
        for (int64_t z = std::max<int64_t>(bz - 1, 0); z <= std::min(bz + 1, count_[2] - 1); ++z) {
            for (int64_t y = std::max<int64_t>(by - 1, 0); y <= std::min(by + 1, count_[1] - 1); ++y) {
                const int64_t x_lo = std::max<int64_t>(bx - 1, 0);
                const int64_t x_hi = std::min(bx + 1, count_[0] - 1);
                const int64_t end = starts_[linear(x_hi, y, z) + 1];
                for (int64_t k = starts_[linear(x_lo, y, z)]; k < end; ++k) {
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
    int64_t coord(double p, int axis) const {
        const double t = (p - lower_[axis]) / width_[axis];
        if (!(t >= 0.0)) {
            return 0;
        }
        if (t >= static_cast<double>(count_[axis])) {
            return count_[axis] - 1;
        }
        return static_cast<int64_t>(t);
    }
    int64_t linear(int64_t x, int64_t y, int64_t z) const { return x + count_[0] * (y + count_[1] * z); }

    double cutoff_;
    std::array<double, 3> lower_{};
    std::array<double, 3> width_{};
    std::array<int64_t, 3> count_{1, 1, 1};
    std::vector<int64_t> starts_;
    std::vector<double> xyz_;
};

// Calls visit(j, sa, sb, sc, p) for every image in list order. Without
// pruning: shifts ascending (a outermost), atoms innermost, position
// r_j + ((sa a + sb b) + sc c). With pruning: the home images first, then the
// shifted images in descending shift order built from fractional coordinates,
// each kept only when some atom lies strictly within the cutoff.
template <class Visit>
void enumerate_images(const StructureGeometry& g, bool prune, const AtomGrid* atoms, Visit&& visit) {
    const Vec3& a = g.lattice[0];
    const Vec3& b = g.lattice[1];
    const Vec3& c = g.lattice[2];
    const int32_t na = g.range[0];
    const int32_t nb = g.range[1];
    const int32_t nc = g.range[2];
    const int32_t n = g.n_atoms;
    if (!prune) {
        for (int32_t sa = -na; sa <= na; ++sa) {
            for (int32_t sb = -nb; sb <= nb; ++sb) {
                for (int32_t sc = -nc; sc <= nc; ++sc) {
                    const double da = sa;
                    const double db = sb;
                    const double dc = sc;
                    const double tx = (da * a.x + db * b.x) + dc * c.x;
                    const double ty = (da * a.y + db * b.y) + dc * c.y;
                    const double tz = (da * a.z + db * b.z) + dc * c.z;
                    for (int32_t j = 0; j < n; ++j) {
                        const double* r = g.positions + 3 * j;
                        const double p[3] = {r[0] + tx, r[1] + ty, r[2] + tz};
                        visit(j, sa, sb, sc, p);
                    }
                }
            }
        }
        return;
    }
    for (int32_t j = 0; j < n; ++j) {
        visit(j, 0, 0, 0, g.positions + 3 * j);
    }
    std::vector<double> fractional(static_cast<std::size_t>(3 * static_cast<int64_t>(n)));
    for (int32_t j = 0; j < n; ++j) {
        for (int axis = 0; axis < 3; ++axis) {
            fractional[3 * j + axis] = dot(g.reciprocal[axis], g.positions + 3 * j);
        }
    }
    for (int32_t ta = na; ta >= -na; --ta) {
        for (int32_t tb = nb; tb >= -nb; --tb) {
            for (int32_t tc = nc; tc >= -nc; --tc) {
                if (ta == 0 && tb == 0 && tc == 0) {
                    continue;
                }
                for (int32_t j = 0; j < n; ++j) {
                    const double fa = fractional[3 * j] + ta;
                    const double fb = fractional[3 * j + 1] + tb;
                    const double fc = fractional[3 * j + 2] + tc;
                    const double p[3] = {(fa * a.x + fb * b.x) + fc * c.x, (fa * a.y + fb * b.y) + fc * c.y,
                                         (fa * a.z + fb * b.z) + fc * c.z};
                    if (atoms->near(p)) {
                        visit(j, ta, tb, tc, p);
                    }
                }
            }
        }
    }
}

// The images of one structure sorted into the cell-list grid, stored by bin
// (structure of arrays; within a bin in image-list order). Images that no
// centre can reach are left out: they take part in the grid's corners, which
// decide the bins and so the order of entries, but could never be accepted.
class ImageGrid {
public:
    ImageGrid(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts) : want_shifts_(want_shifts) {
        if (g.n_atoms == 0) {
            return;
        }
        std::unique_ptr<AtomGrid> atoms;
        if (prune) {
            atoms = std::make_unique<AtomGrid>(g, cutoff);
        }
        // Reach of the centres: their bounding box widened by a bit more than
        // the cutoff, with a margin for rounding of large coordinates.
        std::array<double, 3> reach_lo{}, reach_hi{};
        for (int axis = 0; axis < 3; ++axis) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -std::numeric_limits<double>::infinity();
            for (int32_t j = 0; j < g.n_atoms; ++j) {
                lo = std::min(lo, g.positions[3 * j + axis]);
                hi = std::max(hi, g.positions[3 * j + axis]);
            }
            const double margin = cutoff * 1.001 + 1e-12 * (std::fabs(lo) + std::fabs(hi));
            reach_lo[axis] = lo - margin;
            reach_hi[axis] = hi + margin;
        }
        auto reachable = [&](const double* p) {
            return p[0] >= reach_lo[0] && p[0] <= reach_hi[0] && p[1] >= reach_lo[1] && p[1] <= reach_hi[1] &&
                   p[2] >= reach_lo[2] && p[2] <= reach_hi[2];
        };

        // First pass: corners over every image of the list, and how many are kept.
        std::array<double, 3> lo{}, hi{};
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = std::numeric_limits<double>::infinity();
            hi[axis] = -std::numeric_limits<double>::infinity();
        }
        int64_t kept = 0;
        enumerate_images(g, prune, atoms.get(), [&](int32_t, int32_t, int32_t, int32_t, const double* p) {
            for (int axis = 0; axis < 3; ++axis) {
                lo[axis] = std::min(lo[axis], p[axis]);
                hi[axis] = std::max(hi[axis], p[axis]);
            }
            kept += reachable(p) ? 1 : 0;
        });

        for (int axis = 0; axis < 3; ++axis) {
            lower_[axis] = lo[axis] - 1e-10;
            const double upper = hi[axis] + 1e-10;
            const double extent = upper - lower_[axis];
            const double q = extent / cutoff;
            count_[axis] = (q >= 1.0 && q < 2147483648.0) ? static_cast<int32_t>(q) : 1;
            width_[axis] = std::max(extent / static_cast<double>(count_[axis]), cutoff);
        }
        int64_t bins = 1;
        for (int axis = 0; axis < 3; ++axis) {
            bins = mul_or_bad_alloc(bins, count_[axis]);
        }

        // Second pass: the kept images in list order with their bins.
        struct Image {
            double p[3];
            int64_t bin;
            int32_t atom;
            int32_t shift[3];
        };
        std::vector<Image> images;
        images.reserve(element_count<Image>(kept));
        enumerate_images(g, prune, atoms.get(), [&](int32_t j, int32_t sa, int32_t sb, int32_t sc, const double* p) {
            if (!reachable(p)) {
                return;
            }
            Image image{{p[0], p[1], p[2]}, linear(coord(p[0], 0), coord(p[1], 1), coord(p[2], 2)),
                        g.first_atom + j, {sa, sb, sc}};
            images.push_back(image);
        });
        atoms.reset();

        // Dense bins when they are not many more than the images; otherwise
        // only the occupied bins, found by binary search.
        dense_ = bins <= 8 * kept + 65536;
        const std::size_t m = images.size();
        std::vector<int32_t> order(m);
        if (dense_) {
            starts_.assign(element_count<int32_t>(bins + 1), 0);
            for (const Image& image : images) {
                starts_[image.bin + 1]++;
            }
            std::partial_sum(starts_.begin(), starts_.end(), starts_.begin());
            std::vector<int32_t> fill(starts_.begin(), starts_.end() - 1);
            for (std::size_t k = 0; k < m; ++k) {
                order[fill[images[k].bin]++] = static_cast<int32_t>(k);
            }
        } else {
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(),
                             [&](int32_t u, int32_t v) { return images[u].bin < images[v].bin; });
            for (std::size_t k = 0; k < m; ++k) {
                const int64_t bin = images[order[k]].bin;
                if (keys_.empty() || keys_.back() != bin) {
                    keys_.push_back(bin);
                    starts_.push_back(static_cast<int32_t>(k));
                }
            }
            starts_.push_back(static_cast<int32_t>(m));
        }
        x_.resize(m);
        y_.resize(m);
        z_.resize(m);
        atom_.resize(m);
        if (want_shifts_) {
            shift_.resize(3 * m);
        }
        for (std::size_t k = 0; k < m; ++k) {
            const Image& image = images[order[k]];
            x_[k] = image.p[0];
            y_[k] = image.p[1];
            z_[k] = image.p[2];
            atom_[k] = image.atom;
            if (want_shifts_) {
                shift_[3 * k] = image.shift[0];
                shift_[3 * k + 1] = image.shift[1];
                shift_[3 * k + 2] = image.shift[2];
            }
        }
    }

    // Calls accept(k, dx, dy, dz, d2) for every image within the cutoff of
    // the centre r, in the fixed order: bins z, y, x ascending over the
    // 3 x 3 x 3 block around the centre's bin, images in bin order.
    template <class Accept>
    void scan(const double* r, double cutoff_sq, Accept&& accept) const {
        if (x_.empty()) {
            return;
        }
        const int32_t bx = coord(r[0], 0);
        const int32_t by = coord(r[1], 1);
        const int32_t bz = coord(r[2], 2);
        const int32_t x_lo = std::max(bx - 1, 0);
        const int32_t x_hi = std::min(bx + 1, count_[0] - 1);
        const int32_t y_lo = std::max(by - 1, 0);
        const int32_t y_hi = std::min(by + 1, count_[1] - 1);
        const int32_t z_lo = std::max(bz - 1, 0);
        const int32_t z_hi = std::min(bz + 1, count_[2] - 1);
        const double rx = r[0];
        const double ry = r[1];
        const double rz = r[2];
        const double* xs = x_.data();
        const double* ys = y_.data();
        const double* zs = z_.data();
        for (int32_t z = z_lo; z <= z_hi; ++z) {
            for (int32_t y = y_lo; y <= y_hi; ++y) {
                // Bins x_lo .. x_hi of one row are contiguous in the storage.
                int64_t begin = 0;
                int64_t end = 0;
                row_range(linear(x_lo, y, z), linear(x_hi, y, z), begin, end);
                accept(begin, end, xs, ys, zs, rx, ry, rz, cutoff_sq);
            }
        }
    }

    const int32_t* atoms() const { return atom_.data(); }
    const int32_t* shifts() const { return shift_.data(); }

private:
    int32_t coord(double p, int axis) const {
        const double t = (p - lower_[axis]) / width_[axis];
        if (!(t >= 0.0)) {
            return 0;
        }
        if (t >= static_cast<double>(count_[axis])) {
            return count_[axis] - 1;
        }
        return static_cast<int32_t>(t);
    }
    int64_t linear(int64_t x, int64_t y, int64_t z) const {
        return x + static_cast<int64_t>(count_[0]) * (y + static_cast<int64_t>(count_[1]) * z);
    }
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
    bool dense_ = true;
    std::array<double, 3> lower_{};
    std::array<double, 3> width_{};
    std::array<int32_t, 3> count_{1, 1, 1};
    std::vector<int32_t> starts_;  // dense: one per bin + 1; sparse: one per occupied bin + 1
    std::vector<int64_t> keys_;    // sparse only: the occupied bins, ascending
    std::vector<double> x_, y_, z_;
    std::vector<int32_t> atom_;
    std::vector<int32_t> shift_;
};

// Number of images of [begin, end) within the cutoff.
inline int64_t count_row(int64_t begin, int64_t end, const double* xs, const double* ys, const double* zs, double rx,
                         double ry, double rz, double cutoff_sq) {
    int64_t count = 0;
    for (int64_t k = begin; k < end; ++k) {
        const double dx = xs[k] - rx;
        const double dy = ys[k] - ry;
        const double dz = zs[k] - rz;
        const double d2 = (dx * dx + dy * dy) + dz * dz;
        count += d2 <= cutoff_sq ? 1 : 0;
    }
    return count;
}

int64_t count_centre(const ImageGrid& grid, const double* r, double cutoff_sq) {
    int64_t count = 0;
    grid.scan(r, cutoff_sq,
              [&](int64_t begin, int64_t end, const double* xs, const double* ys, const double* zs, double rx,
                  double ry, double rz, double c2) { count += count_row(begin, end, xs, ys, zs, rx, ry, rz, c2); });
    return count;
}

// Calls emit(k, dx, dy, dz, d2) for every accepted image k of one centre, in
// the row's order.
template <class Emit>
void accept_centre(const ImageGrid& grid, const double* r, double cutoff_sq, Emit&& emit) {
    grid.scan(r, cutoff_sq,
              [&](int64_t begin, int64_t end, const double* xs, const double* ys, const double* zs, double rx,
                  double ry, double rz, double c2) {
                  for (int64_t k = begin; k < end; ++k) {
                      const double dx = xs[k] - rx;
                      const double dy = ys[k] - ry;
                      const double dz = zs[k] - rz;
                      const double d2 = (dx * dx + dy * dy) + dz * dz;
                      if (d2 <= c2) {
                          emit(k, dx, dy, dz, d2);
                      }
                  }
              });
}

// Writes the accepted entries of one centre from entry `at` on.
struct RowWriter {
    int32_t* neighbors;
    int32_t* shifts;  // null without shifts
    double* vectors;
    double* squared_distances;
};

void fill_centre(const ImageGrid& grid, const double* r, double cutoff_sq, const RowWriter& out, int64_t at) {
    const int32_t* atoms = grid.atoms();
    const int32_t* image_shifts = grid.shifts();
    accept_centre(grid, r, cutoff_sq, [&](int64_t k, double dx, double dy, double dz, double d2) {
        out.neighbors[at] = atoms[k];
        if (out.shifts != nullptr) {
            out.shifts[3 * at] = image_shifts[3 * k];
            out.shifts[3 * at + 1] = image_shifts[3 * k + 1];
            out.shifts[3 * at + 2] = image_shifts[3 * k + 2];
        }
        out.vectors[3 * at] = dx;
        out.vectors[3 * at + 1] = dy;
        out.vectors[3 * at + 2] = dz;
        out.squared_distances[at] = d2;
        ++at;
    });
}

void resize_entries(StructureNeighborList& list, int64_t total, bool want_shifts) {
    const int64_t triple = mul_or_bad_alloc(total, 3);
    list.neighbors.resize(element_count<int32_t>(total));
    if (want_shifts) {
        list.shifts.resize(element_count<int32_t>(triple));
    }
    list.vectors.resize(element_count<double>(triple));
    list.squared_distances.resize(element_count<double>(total));
}

RowWriter writer_of(StructureNeighborList& list, bool want_shifts) {
    return {list.neighbors.data(), want_shifts ? list.shifts.data() : nullptr, list.vectors.data(),
            list.squared_distances.data()};
}

// One centre at a time on the calling thread; rows grow as they are found.
void search_serial(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                   double cutoff_sq, bool want_shifts, StructureNeighborList& list) {
    const int32_t* atoms = grid.atoms();
    const int32_t* image_shifts = grid.shifts();
    bool skipped = false;
    for (int32_t i = 0; i < g.n_atoms; ++i) {
        if (is_cancelled(control)) {
            skipped = true;
            break;
        }
        list.offsets[i] = static_cast<int64_t>(list.neighbors.size());
        accept_centre(grid, g.positions + 3 * static_cast<int64_t>(i), cutoff_sq,
                      [&](int64_t k, double dx, double dy, double dz, double d2) {
                          list.neighbors.push_back(atoms[k]);
                          if (want_shifts) {
                              list.shifts.insert(list.shifts.end(), image_shifts + 3 * k, image_shifts + 3 * k + 3);
                          }
                          list.vectors.push_back(dx);
                          list.vectors.push_back(dy);
                          list.vectors.push_back(dz);
                          list.squared_distances.push_back(d2);
                      });
        list.offsets[i + 1] = static_cast<int64_t>(list.neighbors.size());
    }
    if (skipped || is_cancelled(control)) {
        raise_cancelled_error();
    }
    // Keep no more than the entries need.
    list.neighbors.shrink_to_fit();
    list.shifts.shrink_to_fit();
    list.vectors.shrink_to_fit();
    list.squared_distances.shrink_to_fit();
}

// Pass one counts every centre's entries, the rows are sized once, pass two
// fills them. A centre skipped in pass one raises before pass two starts.
void search_parallel(const StructureGeometry& g, const ImageGrid& grid, const ComputeControl* control,
                     int32_t num_threads, double cutoff_sq, bool want_shifts, StructureNeighborList& list) {
    // The regions only read the flag (no progress is counted here).
    ComputeControl* flag = const_cast<ComputeControl*>(control);
    const RegionOptions options{.count_completed = false, .raise_on_cancel = true};
    int64_t* offsets = list.offsets.data();
    // count_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int, int) {
        offsets[i + 1] = count_centre(grid, g.positions + 3 * i, cutoff_sq);
    });
    for (int64_t i = 0; i < g.n_atoms; ++i) {
        offsets[i + 1] += offsets[i];
    }
    resize_entries(list, offsets[g.n_atoms], want_shifts);
    const RowWriter out = writer_of(list, want_shifts);
    // fill_neighbors_worker
    parallel_for_static(g.n_atoms, num_threads, flag, options, [&](int64_t i, int, int) {
        fill_centre(grid, g.positions + 3 * i, cutoff_sq, out, offsets[i]);
    });
}

StructureNeighborList search_structure(const StructureBatch& batch, int64_t s, const ComputeControl* control,
                                       int32_t num_threads, double cutoff, bool prune_images, bool want_shifts) {
    const StructureGeometry g = structure_geometry(batch, s, cutoff);
    StructureNeighborList list;
    list.offsets.assign(element_count<int64_t>(static_cast<int64_t>(g.n_atoms) + 1), 0);
    if (g.n_atoms == 0) {
        return list;
    }
    const ImageGrid grid(g, cutoff, prune_images, want_shifts);
    const double cutoff_sq = cutoff * cutoff;
    if (num_threads == 1) {
        search_serial(g, grid, control, cutoff_sq, want_shifts, list);
    } else {
        search_parallel(g, grid, control, num_threads, cutoff_sq, want_shifts, list);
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
        cannot_hold();
    }
    if (batch.n_atoms > 0 && batch.positions == nullptr) {
        invalid("structure batch contains null arrays");
    }
    if (batch.cells == nullptr) {
        invalid("structure batch contains null arrays");
    }
    require_finite_positions(batch);
}

}  // namespace

StructureNeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t s,
                                                    const ComputeControl* control, int32_t num_threads,
                                                    double cutoff, bool prune_images, bool want_shifts) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    if (s < 0 || s >= batch.n_structures) {
        invalid("invalid structure batch");
    }
    return search_structure(batch, s, control, num_threads, cutoff, prune_images, want_shifts);
}

NeighborList build_batch_neighbor_list(const StructureBatch& batch, const ComputeControl* control,
                                       int32_t num_threads, bool prune_images, bool want_shifts, double cutoff) {
    check_cutoff(cutoff);
    check_batch_for_search(batch);
    NeighborList list;
    list.cutoff = cutoff;
    list.offsets.assign(element_count<int64_t>(batch.n_atoms + 1), 0);
    if (batch.n_structures == 0) {
        return list;
    }
    if (batch.n_structures == 1) {
        StructureNeighborList one =
            search_structure(batch, 0, control, num_threads, cutoff, prune_images, want_shifts);
        list.offsets = std::move(one.offsets);
        list.neighbors = std::move(one.neighbors);
        if (want_shifts) {
            list.shifts = std::move(one.shifts);
        }
        list.vectors = std::move(one.vectors);
        list.squared_distances = std::move(one.squared_distances);
        return list;
    }

    // structure_neighbor_list_worker: one slot per structure.
    std::vector<StructureNeighborList> slots(static_cast<std::size_t>(batch.n_structures));
    parallel_for_static(batch.n_structures, num_threads, const_cast<ComputeControl*>(control),
                        RegionOptions{.count_completed = false, .raise_on_cancel = true},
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
    const int64_t triple = mul_or_bad_alloc(total, 3);
    list.neighbors.reserve(element_count<int32_t>(total));
    if (want_shifts) {
        list.shifts.reserve(element_count<int32_t>(triple));
    }
    list.vectors.reserve(element_count<double>(triple));
    list.squared_distances.reserve(element_count<double>(total));
    for (StructureNeighborList& slot : slots) {
        list.neighbors.insert(list.neighbors.end(), slot.neighbors.begin(), slot.neighbors.end());
        if (want_shifts) {
            list.shifts.insert(list.shifts.end(), slot.shifts.begin(), slot.shifts.end());
        }
        list.vectors.insert(list.vectors.end(), slot.vectors.begin(), slot.vectors.end());
        list.squared_distances.insert(list.squared_distances.end(), slot.squared_distances.begin(),
                                      slot.squared_distances.end());
        slot = StructureNeighborList{};  // free as we go
    }
    return list;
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
