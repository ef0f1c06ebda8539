#include "mtp/native_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/checked.hpp"
#include "core/species.hpp"
#include "mtp/region.hpp"

namespace zentravolix {

namespace {

constexpr double kPi = 3.141592653589793;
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

void native_atom(const NativeSetup& setup, int64_t i, std::vector<double>& moments, double* row) {
    std::fill(row, row + setup.width, 0.0);
    std::fill(moments.begin(), moments.end(), 0.0);
    const int64_t t = setup.t;
    const int n = setup.n;
    const int64_t R = setup.R;
    const int64_t D = setup.D;
    const double lo = setup.min_dist;
    const double hi = setup.max_dist;
    double* block[kMaxRank + 1];
    for (int m = 0; m <= n; ++m) {
        block[m] = moments.data() + t * (kPow3[m] - 1) / 2;
    }
    // Products f u_d1 ... u_dm of one channel, rank by rank.
    double products[(729 - 1) / 2];
    const int64_t rank_offset[kMaxRank + 1] = {0, 1, 4, 13, 40, 121};

    const NeighborView view = neighbors_of(setup.list, i);
    for (int64_t e = 0; e < view.count; ++e) {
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
                const int64_t c = (s * R + p) * D + k;
                block[0][c] += f;
                products[0] = f;
                for (int m = 1; m <= n; ++m) {
                    const int64_t lower = kPow3[m - 1];
                    const double* prev = products + rank_offset[m - 1];
                    double* cur = products + rank_offset[m];
                    for (int d = 0; d < 3; ++d) {
                        const double ud = u[d];
                        for (int64_t o = 0; o < lower; ++o) {
                            cur[d * lower + o] = prev[o] * ud;
                        }
                    }
                    double* target = block[m] + kPow3[m] * c;
                    for (int64_t o = 0; o < kPow3[m]; ++o) {
                        target[o] += cur[o];
                    }
                }
            }
        }
    }

    int64_t col = 0;
    for (int64_t c = 0; c < t; ++c) {
        row[col++] = block[0][c];
        for (int l = 2; l <= n; l += 2) {
            const double* tensor = block[l] + kPow3[l] * c;
            double sum = 0.0;
            for (int index : setup.trace_indices[static_cast<std::size_t>(l / 2)]) {
                sum += tensor[index];
            }
            row[col++] = sum;
        }
    }
    for (int m = 0; m <= n; ++m) {
        const int64_t size = kPow3[m];
        for (int64_t c1 = 0; c1 < t; ++c1) {
            const double* a = block[m] + size * c1;
            for (int64_t c2 = c1; c2 < t; ++c2) {
                const double* b = block[m] + size * c2;
                double sum = 0.0;
                for (int64_t o = 0; o < size; ++o) {
                    sum += a[o] * b[o];
                }
                row[col++] = sum;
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
    run_mtp_structures(
        batch, control, options.num_threads, [&] { return std::vector<double>(to_size(setup.scratch)); },
        [&](int64_t i, std::vector<double>& moments) { native_atom(setup, i, moments, rows + i * width); });
}

}  // namespace zentravolix
