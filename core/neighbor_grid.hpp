// The image grid of the neighbour search: every periodic image a centre
// could find, sorted into a cell-list grid of bins at least a cutoff wide, so
// that a centre reads the images of 27 bins only. Built once per structure
// (with or without pruning the images no atom can reach). Apart from the
// search passes, which only read it; its scan stays here, in the header,
// because those passes call it for every centre and it must be inlined there.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/control.hpp"
#include "core/neighbor_geometry.hpp"
#include "core/uninit_vector.hpp"

namespace zentravolix::neighbor_detail {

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

// The images of one structure sorted into the cell-list grid, stored by bin
// (structure of arrays; within a bin in image-list order). Without pruning,
// images that no centre can reach are left out: they take part in the
// grid's corners, which decide the bins and so the order of entries, but
// could never be accepted.
class ImageGrid {
public:
    ImageGrid(const StructureGeometry& g, double cutoff, bool prune, bool want_shifts, int32_t num_threads,
              const ComputeControl* control);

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
    std::unique_ptr<ImageRecord[]> reachable_images(const StructureGeometry& g, double cutoff, int32_t num_threads,
                                                    Box& corners, int64_t& m);
    void set_bins(const Box& corners, double cutoff);
    void sort_into_bins(ImageRecord* images, int64_t m, int32_t num_threads);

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

}  // namespace zentravolix::neighbor_detail
