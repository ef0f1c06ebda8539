#include "soap/gradient_plan.hpp"

#include <algorithm>
#include <cmath>

#include "soap/harmonics.hpp"

namespace zentravolix::soap_gradients {

namespace {

template <class T>
T* at_least(std::vector<T>& v, int64_t n) {
    if (v.size() < static_cast<std::size_t>(n)) {
        holding(kScratch, static_cast<long double>(n), [&] { v.resize(static_cast<std::size_t>(n)); });
    }
    return v.data();
}

}  // namespace

GradientPlan::GradientPlan(const SoapContext& c, const SoapOptions& o) : context(c), options(o) {
    const SoapSizes& s = c.sizes;
    N = s.n_max;
    L = s.L;
    L2 = s.L2;
    F = s.features;
    K = s.coefficients;
    S = s.n_species;
    buckets = s.buckets;
    column_blocks = o.compression == 2 ? buckets + 1 : buckets;
    cols = column_blocks * N;
    table_degrees = std::max(L, 2);
    slabs.resize(static_cast<std::size_t>(buckets));
    touched.resize(static_cast<std::size_t>(buckets));
    const int64_t triangle = static_cast<int64_t>(L) * (static_cast<int64_t>(N) * (N + 1) / 2);
    const int64_t square = static_cast<int64_t>(L) * N * N;
    for (int32_t b = 0; b < buckets; ++b) {
        auto& out = slabs[static_cast<std::size_t>(b)];
        int64_t f = 0;
        switch (o.compression) {
            case 1:
                out.push_back({0, true, 0, 0});
                break;
            case 2:
                // c[s][i] . du[q] + (s == b) du[i] . u[q], du the change of block b
                for (int32_t sp = 0; sp < S; ++sp, f += square) {
                    out.push_back({f, false, sp == b ? static_cast<int64_t>(buckets) * N : -1,
                                   static_cast<int64_t>(sp) * N});
                }
                break;
            case 3:
                for (int32_t sp = 0; sp < S; ++sp, f += triangle) {
                    if (sp == b) {
                        out.push_back({f, true, static_cast<int64_t>(sp) * N, static_cast<int64_t>(sp) * N});
                    }
                }
                break;
            default:
                for (int32_t z1 = 0; z1 < S; ++z1) {
                    for (int32_t z2 = z1; z2 < S; ++z2) {
                        if (z1 == b || z2 == b) {
                            out.push_back({f, z1 == z2, z1 == b ? static_cast<int64_t>(z2) * N : -1,
                                           z2 == b ? static_cast<int64_t>(z1) * N : -1});
                        }
                        f += z1 == z2 ? triangle : square;
                    }
                }
                break;
        }
        auto& runs = touched[static_cast<std::size_t>(b)];
        for (const Slab& slab : out) {
            const int64_t end = slab.first + slab_count(slab);
            if (!runs.empty() && runs.back().second == slab.first) {
                runs.back().second = end;
            } else {
                runs.emplace_back(slab.first, end);
            }
        }
    }
    if (o.radial_basis == 0) {
        betas_t.resize(c.gto_scaled_betas.size());
        for (int32_t l = 0; l < L; ++l) {
            for (int32_t n = 0; n < N; ++n) {
                for (int32_t q = 0; q < N; ++q) {
                    betas_t[static_cast<std::size_t>((static_cast<int64_t>(l) * N + q) * N + n)] =
                        c.gto_scaled_betas[static_cast<std::size_t>((static_cast<int64_t>(l) * N + n) * N + q)];
                }
            }
        }
    }
    if (o.radial_basis == 1) {
        const int64_t G = s.grid;
        grid_pr.resize(static_cast<std::size_t>(G * N));
        for (int64_t i = 0; i < G; ++i) {
            for (int32_t n = 0; n < N; ++n) {
                grid_pr[static_cast<std::size_t>(i * N + n)] =
                    c.grid_products[static_cast<std::size_t>(i * N + n)] * c.grid_radii[static_cast<std::size_t>(i)];
            }
        }
        // With z = 2 a rho r_i, i_l(z) = z^l sum_k (z^2 / 2)^k / (k! (2l + 2k + 1)!!), so
        //   H_l(rho) = h_l / rho^l = sum_i P[i][n] e_i t_l(r_i) (1 + rho^2 (2 a^2 r_i^2 / (2l + 3) - a) + ...),
        // e_i = exp(-a r_i^2), t_l = (2 a r_i)^l / (2l + 1)!!: an even function of rho, whose value and
        // second derivative at 0 are the limits of xw and y / rho.
        const double a = c.grid_a;
        grid_limit_x.assign(static_cast<std::size_t>(L) * N, 0.0);
        grid_limit_y.assign(static_cast<std::size_t>(L) * N, 0.0);
        for (int64_t i = 0; i < G; ++i) {
            const double ri = c.grid_radii[static_cast<std::size_t>(i)];
            double t = std::exp(-a * (ri * ri));
            for (int32_t l = 0; l < L; ++l) {
                const double curvature = 2.0 * (t * ((2.0 * (a * a) * (ri * ri)) / static_cast<double>(2 * l + 3) - a));
                for (int32_t n = 0; n < N; ++n) {
                    const double pv = c.grid_products[static_cast<std::size_t>(i * N + n)];
                    grid_limit_x[static_cast<std::size_t>(l * N + n)] += pv * t;
                    grid_limit_y[static_cast<std::size_t>(l * N + n)] += pv * curvature;
                }
                t *= (2.0 * a * ri) / static_cast<double>(2 * l + 3);
            }
        }
    }
}

GradientScratch& prepared_scratch(const GradientPlan& p, bool with_sums) {
    thread_local GradientScratch s;
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    at_least(s.harm, p.L2);
    at_least(s.dharm, 3 * p.L2);
    at_least(s.hscratch, harmonics_gradient_scratch_size(p.L - 1));
    at_least(s.xw, NL);
    at_least(s.y, NL);
    at_least(s.yd, 3 * NL);
    if (p.options.radial_basis == 1) {
        at_least(s.table, p.table_degrees * p.context.sizes.grid);
        at_least(s.hsum, static_cast<int64_t>(p.table_degrees) * p.N);
        at_least(s.ksum, static_cast<int64_t>(p.table_degrees) * p.N);
    } else {
        at_least(s.gto, static_cast<int64_t>(p.context.gto_a.size()));
        at_least(s.exps, static_cast<int64_t>(p.context.gto_unique_b.size()));
    }
    at_least(s.columns, p.L2 * p.cols);
    at_least(s.species_sum, NL * p.L);
    at_least(s.uv, 4 * p.L * p.cols);
    at_least(s.M, 3 * NL * p.cols);
    if (with_sums) {
        at_least(s.pair_sums, 3 * NL * p.cols);
        at_least(s.change_sums, kChangeRows * p.K);
        at_least(s.own_move, 3 * p.F);
        at_least(s.own_strain, 9 * p.F);
    }
    at_least(s.g, kHeldEntries * 3 * p.F);
    std::fill(s.slot_bucket, s.slot_bucket + kHeldEntries, -1);
    at_least(s.uvh, kGatherChunk * 4 * p.L * p.cols);
    at_least(s.ydh, kGatherChunk * 3 * NL);
    at_least(s.cxh, kGatherChunk * NL);
    at_least(s.cyh, kGatherChunk * NL);
    at_least(s.cds, kGatherChunk * 3 * p.L2);
    at_least(s.csig, kGatherChunk * 3 * p.L2);
    return s;
}

// columns[lm * cols + block * N + q]: coefficient c[block][q][lm], and for
// compression 2 the species sum u[q][lm] as the last block.
void build_columns(const GradientPlan& p, const double* c, double* columns, double* species_sum) {
    const int64_t NL2 = p.N * p.L2;
    for (int64_t block = 0; block < p.column_blocks; ++block) {
        const double* src = c + block * NL2;
        if (block == p.buckets) {
            std::fill(species_sum, species_sum + NL2, 0.0);
            for (int64_t b = 0; b < p.buckets; ++b) {
                for (int64_t i = 0; i < NL2; ++i) {
                    species_sum[i] += c[b * NL2 + i];
                }
            }
            src = species_sum;
        }
        for (int64_t q = 0; q < p.N; ++q) {
            for (int64_t lm = 0; lm < p.L2; ++lm) {
                columns[lm * p.cols + block * p.N + q] = src[q * p.L2 + lm];
            }
        }
    }
}

}  // namespace zentravolix::soap_gradients
