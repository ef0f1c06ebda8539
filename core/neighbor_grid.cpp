#include "core/neighbor_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numeric>
#include <vector>

#include "core/checked.hpp"
#include "core/neighbor_chunks.hpp"
#include "core/neighbor_limits.hpp"
#include "core/parallel.hpp"

namespace zentravolix::neighbor_detail {

namespace {

// Image-grid bins are numbered with 64-bit integers.
constexpr double kMaxImageBins = 4611686018427387904.0;  // 2^62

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

}  // namespace

ImageGrid::ImageGrid(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts, int32_t num_threads,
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

// Corners over every image of the list, then the images some centre can
// reach, in list order with their bins. Both passes run over chunks of
// the list; the result does not depend on the chunking.
std::unique_ptr<ImageRecord[]> ImageGrid::reachable_images(const StructureGeometry& g, double cutoff,
                                                           int32_t num_threads, Box& corners, int64_t& m) {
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
void ImageGrid::set_bins(const Box& corners, double cutoff) {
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
void ImageGrid::sort_into_bins(ImageRecord* images, int64_t m, int32_t num_threads) {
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

}  // namespace zentravolix::neighbor_detail
