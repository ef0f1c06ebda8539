#include "mtp/native_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "core/numbers.hpp"
#include "core/species.hpp"
#include "mtp/region.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid MTP parameters";
constexpr int kMaxRank = 5;
constexpr int kPow3[kMaxRank + 2] = {1, 3, 9, 27, 81, 243, 729};

struct NativeSetup {
    const StructureBatch& batch;
    const NeighborList& list;
    std::vector<int32_t> atom_species;
    double min_dist = 0.0;
    double max_dist = 0.0;
    int64_t R = 0;
    int64_t D = 0;
    int n = 0;              // max_rank
    int64_t t = 0;          // channels
    int64_t width = 0;      // row length
    int64_t scratch = 0;    // t * (3^(n+1) - 1) / 2
    // Flat indices of the paired components of every even rank, in the
    // order the trace sums them.
    std::vector<std::vector<int>> trace_indices;
    // Polled inside an atom: one may have a great many neighbours.
    const ComputeControl* control = nullptr;
};

// Component (i, i, i', i', ...) of rank 2h, for v = 0 .. 3^h - 1: the digits
// a_0, a_1, ... of v (least significant first) weigh 9^(h-1), 9^(h-2), ...
std::vector<int> paired_indices(int h) {
    std::vector<int> out;
    for (int v = 0; v < kPow3[h]; ++v) {
        int index = 0;
        int rest = v;
        int weight = 1;
        for (int j = 0; j < h - 1; ++j) {
            weight *= 9;
        }
        for (int j = 0; j < h; ++j) {
            index += (rest % 3) * weight;
            rest /= 3;
            weight /= 9;
        }
        out.push_back(4 * index);
    }
    return out;
}

// One thread's working arrays, reused for every atom of its block.
struct NativeScratch {
    // Moment tensors, rank by rank; inside rank m, component O of channel c
    // sits at O * t + c, so the loops over channels run over contiguous
    // memory. Each element sees the same operations in the same order as
    // with one tensor after the other.
    std::vector<double> moments;
    // f u_d1 ... u_dm of the current neighbour's channels, same layout with
    // R * D channels.
    std::vector<double> products;
    std::vector<double> sums;
};

void native_atom(const NativeSetup& setup, int64_t i, NativeScratch& scratch, double* row) {
    std::fill(row, row + setup.width, 0.0);
    std::fill(scratch.moments.begin(), scratch.moments.end(), 0.0);
    const int64_t t = setup.t;
    const int n = setup.n;
    const int64_t R = setup.R;
    const int64_t D = setup.D;
    const int64_t RD = R * D;
    const double lo = setup.min_dist;
    const double hi = setup.max_dist;
    double* block[kMaxRank + 1];
    double* prod[kMaxRank + 1];
    for (int m = 0; m <= n; ++m) {
        block[m] = scratch.moments.data() + t * (kPow3[m] - 1) / 2;
        prod[m] = scratch.products.data() + RD * (kPow3[m] - 1) / 2;
    }
    double* fv = prod[0];

    const NeighborView view = neighbors_of(setup.list, i);
    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled_at(setup.control, e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const int32_t s = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        if (s < 0) {
            continue;
        }
        const double r = std::sqrt(std::max(view.squared_distances[e], 0.0));
        if (r <= 0.0 || r < lo || r > hi) {
            continue;
        }
        const double x = (r - lo) / (hi - lo);
        const double w = (std::cos(kPi * x) + 1.0) * 0.5;
        const double inv = 1.0 / r;
        const double* v = view.vectors + 3 * e;
        const double u[3] = {v[0] * inv, v[1] * inv, v[2] * inv};
        const double y = 2.0 * x - 1.0;
        const double ww = w * w;
        for (int64_t p = 0; p < R; ++p) {
            const double G = p == 0 ? ww : std::pow(x, static_cast<double>(p)) * ww;
            // T_k by the recurrence; carrying the last two values gives the
            // same numbers as restarting it for every degree.
            double t_prev = 1.0;
            double t_cur = y;
            for (int64_t k = 0; k < D; ++k) {
                double f;
                if (k == 0) {
                    f = G;
                } else if (k == 1) {
                    f = y * G;
                } else {
                    const double t_next = 2.0 * y * t_cur - t_prev;
                    t_prev = t_cur;
                    t_cur = t_next;
                    f = t_cur * G;
                }
                fv[p * D + k] = f;
            }
        }
        // The neighbour's channels are the contiguous block of its species.
        const int64_t base = s * RD;
        double* m0 = block[0] + base;
        for (int64_t j = 0; j < RD; ++j) {
            m0[j] += fv[j];
        }
        for (int m = 1; m <= n; ++m) {
            const int64_t lower = kPow3[m - 1];
            for (int d = 0; d < 3; ++d) {
                const double ud = u[d];
                for (int64_t o = 0; o < lower; ++o) {
                    const double* from = prod[m - 1] + o * RD;
                    double* to = prod[m] + (d * lower + o) * RD;
                    double* target = block[m] + (d * lower + o) * t + base;
                    for (int64_t j = 0; j < RD; ++j) {
                        const double value = from[j] * ud;
                        to[j] = value;
                        target[j] += value;
                    }
                }
            }
        }
    }

    int64_t col = 0;
    for (int64_t c = 0; c < t; ++c) {
        row[col++] = block[0][c];
        for (int l = 2; l <= n; l += 2) {
            double sum = 0.0;
            for (int index : setup.trace_indices[static_cast<std::size_t>(l / 2)]) {
                sum += block[l][index * t + c];
            }
            row[col++] = sum;
        }
    }
    double* sums = scratch.sums.data();
    for (int m = 0; m <= n; ++m) {
        const int64_t size = kPow3[m];
        const double* tensor = block[m];
        for (int64_t c1 = 0; c1 < t; ++c1) {
            // Every contraction of channel c1 with the channels from c1 on,
            // each summed over O in increasing order.
            std::fill(sums + c1, sums + t, 0.0);
            for (int64_t o = 0; o < size; ++o) {
                const double a = tensor[o * t + c1];
                const double* b = tensor + o * t;
                for (int64_t c2 = c1; c2 < t; ++c2) {
                    sums[c2] += a * b[c2];
                }
            }
            for (int64_t c2 = c1; c2 < t; ++c2) {
                row[col++] = sums[c2];
            }
        }
    }
}

}  // namespace

void native_mtp_worker(const StructureBatch& batch, const MtpOptions& options, const NeighborList& list,
                       ComputeControl& control, double* rows) {
    NativeSetup setup{batch, list, {}, options.min_dist, options.max_dist, options.radial_funcs_count,
                      options.radial_basis_size, options.max_rank, 0, 0, 0, {}};
    if (setup.n < 0 || setup.n > kMaxRank) {
        throw_invalid(kInvalidParameters);
    }
    const int64_t S = static_cast<int64_t>(options.species.size());
    setup.t = checked_product(kInvalidParameters, S, setup.R, setup.D);
    setup.width = native_mtp_feature_count(options);
    setup.scratch = checked_mul(setup.t, (kPow3[setup.n + 1] - 1) / 2, kInvalidParameters);
    for (int h = 0; 2 * h <= setup.n; ++h) {
        setup.trace_indices.push_back(paired_indices(h));
    }
    setup.atom_species = atom_species_indices(batch, build_species_index(options.species));
    const int64_t width = setup.width;
    const int64_t RD = setup.R * setup.D;
    const int64_t products = checked_mul(RD, (kPow3[setup.n + 1] - 1) / 2, kInvalidParameters);
    setup.control = &control;
    run_mtp_structures(
        batch, control, options.num_threads,
        [&] {
            return NativeScratch{std::vector<double>(to_size(setup.scratch)), std::vector<double>(to_size(products)),
                                 std::vector<double>(to_size(setup.t))};
        },
        [&](int64_t i, NativeScratch& scratch) { native_atom(setup, i, scratch, rows + i * width); });
}

}  // namespace zentravolix
