#include "soap/gradient_plan.hpp"

#include <algorithm>
#include <cmath>

#include "soap/harmonics.hpp"

namespace zentravolix::soap_gradients {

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
    // A centre's own row: three contractions a coefficient block, each
    // 3 (l_max + 1)^2 n_max cols multiply-adds; beyond about 4 M of them
    // (a millisecond or two) the contractions poll the control.
    const long double own_row_work = 9.0L * static_cast<long double>(buckets) * static_cast<long double>(L2) *
                                     static_cast<long double>(N) * static_cast<long double>(cols);
    poll_within = own_row_work >= static_cast<long double>(int64_t{1} << 22);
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

long double GradientPlan::table_values(const SoapContext& c) {
    const SoapSizes& s = c.sizes;
    const auto N = static_cast<long double>(s.n_max);
    const auto L = static_cast<long double>(s.L);
    const auto S = static_cast<long double>(std::max<int32_t>(s.n_species, 1));
    // Slabs of four values (at most a species pair each) and their runs,
    // the transposed betas, and the grid basis's products and limits.
    return 6.0L * S * S + N * N * L + static_cast<long double>(s.grid) * N + 2.0L * L * N;
}

namespace {

// visit(member, count) for every buffer of the scratch that `use` needs,
// with its count of doubles in T (int64_t to size them, long double to
// count them before any is made).
template <class T, class Visit>
void scratch_buffers(const GradientPlan& p, ScratchUse use, Visit&& visit) {
    const T N = static_cast<T>(p.N);
    const T L = static_cast<T>(p.L);
    const T L2 = static_cast<T>(p.L2);
    const T F = static_cast<T>(p.F);
    const T cols = static_cast<T>(p.cols);
    const T NL = N * L;
    visit(&GradientScratch::harm, L2);
    visit(&GradientScratch::dharm, 3 * L2);
    visit(&GradientScratch::hscratch, static_cast<T>(harmonics_gradient_scratch_size(p.L - 1)));
    visit(&GradientScratch::xw, NL);
    visit(&GradientScratch::y, NL);
    visit(&GradientScratch::yd, 3 * NL);
    if (p.options.radial_basis == 1) {
        const T degrees = static_cast<T>(p.table_degrees);
        visit(&GradientScratch::table, degrees * static_cast<T>(p.context.sizes.grid));
        visit(&GradientScratch::hsum, degrees * N);
        visit(&GradientScratch::ksum, degrees * N);
    } else {
        visit(&GradientScratch::gto, static_cast<T>(p.context.gto_a.size()));
        visit(&GradientScratch::exps, static_cast<T>(p.context.gto_unique_b.size()));
    }
    visit(&GradientScratch::columns, L2 * cols);
    visit(&GradientScratch::species_sum, NL * L);
    visit(&GradientScratch::uv, 4 * L * cols);
    visit(&GradientScratch::M, 3 * NL * cols);
    if (use != ScratchUse::plain) {
        visit(&GradientScratch::pair_sums, 3 * NL * cols);
        visit(&GradientScratch::change_sums, static_cast<T>(kChangeRows) * static_cast<T>(p.K));
    }
    if (use == ScratchUse::sparse_row) {
        visit(&GradientScratch::own_move, 3 * F);
        visit(&GradientScratch::own_strain, 9 * F);
    }
    // The entries held for the sink (a wide row's go one by one), or the
    // three rows own_row_changes writes the strain's mixed pairs into.
    const bool held = use == ScratchUse::sparse_row && !p.poll_within;
    visit(&GradientScratch::g, (held ? static_cast<T>(kHeldEntries) : T{1}) * 3 * F);
    const T chunk = static_cast<T>(kGatherChunk);
    visit(&GradientScratch::uvh, chunk * 4 * L * cols);
    visit(&GradientScratch::ydh, chunk * 3 * NL);
    visit(&GradientScratch::cxh, chunk * NL);
    visit(&GradientScratch::cyh, chunk * NL);
    visit(&GradientScratch::cds, chunk * 3 * L2);
    visit(&GradientScratch::csig, chunk * 3 * L2);
}

}  // namespace

// A wide row's scratch (some GB) is zeroed piece by piece between polls:
// the first touch of its pages is slow.
void grow_zeroed(const GradientPlan& p, std::vector<double>& v, int64_t n) {
    const auto size = static_cast<std::size_t>(n);
    if (v.size() >= size) {
        return;
    }
    if (!p.poll_within) {
        holding(kScratch, static_cast<long double>(n), [&] { v.resize(size); });
        return;
    }
    holding(kScratch, static_cast<long double>(n), [&] { v.reserve(size); });
    while (v.size() < size) {
        throw_if_cancelled(p.control);
        v.resize(std::min(size, v.size() + static_cast<std::size_t>(kPolledPiece)));
    }
}

GradientScratch& prepared_scratch(const GradientPlan& p, ScratchUse use) {
    thread_local GradientScratch s;
    scratch_buffers<int64_t>(p, use, [&](std::vector<double> GradientScratch::*member, int64_t count) {
        grow_zeroed(p, s.*member, count);
    });
    std::fill(s.slot_bucket, s.slot_bucket + kHeldEntries, -1);
    return s;
}

long double scratch_values(const GradientPlan& p, ScratchUse use) {
    long double total = 0.0L;
    scratch_buffers<long double>(p, use, [&](std::vector<double> GradientScratch::*, long double count) {
        total += count;
    });
    return total;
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
