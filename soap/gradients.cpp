#include "soap/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/lanes.hpp"
#include "core/parallel.hpp"
#include "soap/calculator.hpp"
#include "soap/context.hpp"
#include "soap/expansion.hpp"
#include "soap/harmonics.hpp"
#include "soap/power_spectrum.hpp"
#include "soap/radial.hpp"

namespace zentravolix {

namespace {

// The family's style of refusing values beyond double range.
constexpr const char* kNonFiniteGradients = "SOAP parameters give non-finite gradients";
// Atoms a block of the strain's ordered sums holds in the gather atom by atom.
constexpr int64_t kGatherBlockAtoms = 4;
constexpr double kFourPi = 12.566370614359172;
constexpr HeldKind kScratch{"SOAP gradient scratch", "values", sizeof(double)};

template <class T>
T* at_least(std::vector<T>& v, int64_t n) {
    if (v.size() < static_cast<std::size_t>(n)) {
        holding(kScratch, static_cast<long double>(n), [&] { v.resize(static_cast<std::size_t>(n)); });
    }
    return v.data();
}

// What every centre of a call shares.
//
// The derivative of one neighbour entry's contribution to its bucket's
// coefficients has the form
//   d c[b][n][lm] / d d_a = xw[l][n] dS_lm/dd_a + (y[l][n] d_a) S_lm,
// with xw and y from the radial basis and the weighting. The spectrum's
// derivative contracts it over m with the coefficients: per degree, the
// m-sums of the harmonics' gradient and values against every coefficient
// column (U, V), then the radial factors (M), then the layout's products.
struct GradientPlan {
    const SoapContext& context;
    const SoapOptions& options;
    int32_t N = 0;
    int32_t L = 0;
    int64_t L2 = 0;
    int64_t F = 0;
    int64_t K = 0;
    int32_t S = 0;        // species
    int32_t buckets = 0;  // coefficient blocks
    // Columns the derivative of a coefficient block is contracted with: the
    // blocks of the coefficients, and (compression 2) their species sum.
    int64_t column_blocks = 0;
    int64_t cols = 0;
    // Grid basis: rows of the table the derivative reads (g_1 is needed for
    // the derivative of g_0) and P[i][n] r_i.
    int32_t table_degrees = 0;
    std::vector<double> grid_pr;
    // Per bucket, in feature order, the blocks of features an entry of that
    // bucket enters: the first feature, whether q runs from i (a diagonal
    // block) or from 0, and the columns of the first and second term (-1:
    // none); and the runs of features they cover.
    struct Slab {
        int64_t first;
        bool triangle;
        int64_t cA;
        int64_t cB;
    };
    std::vector<std::vector<Slab>> slabs;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> touched;
    int64_t slab_count(const Slab& slab) const {
        return static_cast<int64_t>(L) * (slab.triangle ? static_cast<int64_t>(N) * (N + 1) / 2
                                                        : static_cast<int64_t>(N) * N);
    }
    // GTO basis: pi^1.5 betas transposed, [l][n'][n].
    std::vector<double> betas_t;

    GradientPlan(const SoapContext& c, const SoapOptions& o) : context(c), options(o) {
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
        }
    }
};

// block(first, triangle, cA, cB) for every block of features bucket b
// enters and gap(first, count) for the runs between them, in feature order.
template <class Block, class Gap>
[[gnu::always_inline]] inline void over_slabs(const GradientPlan& p, int32_t b, Block&& block, Gap&& gap) {
    int64_t f = 0;
    for (const auto& slab : p.slabs[static_cast<std::size_t>(b)]) {
        if (slab.first > f) {
            gap(f, slab.first - f);
        }
        block(slab.first, slab.triangle, slab.cA, slab.cB);
        f = slab.first + p.slab_count(slab);
    }
    if (p.F > f) {
        gap(f, p.F - f);
    }
}

// Entries whose derivatives are handed to the sink together.
constexpr int64_t kHeldEntries = 8;
// Entries of one atom worked together by the summed gather.
constexpr int64_t kGatherChunk = 16;
// Rows of the change sums of one atom (X below): the change of its own
// coefficients summed over its pairs, then the strain's, for the pairs of
// directions (a, b) a <= b: the row is unchanged by rotations, so the
// strain gradient is symmetric and (b, a) is (a, b).
constexpr int kChangeRows = 9;
constexpr int kStrainRows[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};


// A thread's buffers, kept across centres and calls.
struct GradientScratch {
    std::vector<double> harm, dharm, hscratch;
    std::vector<double> xw, y, yd;
    std::vector<double> gto, exps;
    std::vector<double> table, hsum, ksum;
    std::vector<double> columns, species_sum;
    std::vector<double> uv, M, g;
    // A chunk's held entries (GatherChunk): m-sums and y u_a of the pairs,
    // radial factors, and the scaled dS_a and u_a S.
    std::vector<double> uvh, ydh, cxh, cyh, cds, csig;
    std::vector<double> pair_sums, change_sums;  // the sums of one atom or row (with_sums)
    std::vector<double> own_move, own_strain;    // a sparse row's centre pair and strain
    int64_t held[kHeldEntries];  // entries whose derivatives wait in g for the sink
    int32_t slot_bucket[kHeldEntries];  // per slot of g, the bucket whose zeros it holds (-1: none)
};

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

// The layout's products: g (3 rows of F) gets the derivative of every
// feature for a change of coefficient block b whose m-contractions with the
// columns are M[((a N + p) L + l) cols + col] (the row (a, p) of the change
// against column col, degree l), row a at g + a gs. Add: adds to g;
// otherwise writes every value of g (zero for the features block b does not
// enter).
template <bool Add, int NC>
[[gnu::always_inline]] inline void assemble_body(const GradientPlan& p, int32_t b, const double* __restrict M,
                                                 double* __restrict g, int64_t gs) {
    const int64_t N = NC > 0 ? NC : p.N;
    const int64_t L = p.L;
    const int64_t cols = p.cols;
    const double* fl = p.context.l_factors.data();
    for (int64_t a = 0; a < 3; ++a) {
        const double* __restrict Ma = M + a * N * L * cols;
        double* __restrict ga = g + a * gs;
        const auto put = [](double* __restrict out, int64_t q, double v) {
            if constexpr (Add) {
                out[q] += v;
            } else {
                out[q] = v;
            }
        };
        const auto skip = [&](int64_t f, int64_t count) {
            if constexpr (!Add) {
                std::fill(ga + f, ga + f + count, 0.0);
            }
        };
        // A block of features (l, i, q), q from i (triangle) or from 0:
        // fl (M(i, cA + q) + M(q, cB + i)), either term left out when its
        // column is negative.
        const int64_t row_stride = L * cols;  // between M's rows of one degree
        const auto block = [&](int64_t f, bool tri, int64_t cA, int64_t cB) {
            for (int64_t l = 0; l < L; ++l) {
                const double h = fl[l];
                for (int64_t i = 0; i < N; ++i) {
                    const int64_t q0 = tri ? i : 0;
                    // M(i, cA + q) along memory, M(q, cB + i) a row apart.
                    const double* __restrict first = cA >= 0 ? Ma + (i * L + l) * cols + cA : nullptr;
                    const double* __restrict second = cB >= 0 ? Ma + l * cols + cB + i : nullptr;
                    double* __restrict out = ga + f - q0;
                    if (cA >= 0 && cB >= 0) {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * (first[q] + second[q * row_stride]));
                        }
                    } else if (cA >= 0) {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * first[q]);
                        }
                    } else {
                        for (int64_t q = q0; q < N; ++q) {
                            put(out, q, h * second[q * row_stride]);
                        }
                    }
                    f += N - q0;
                }
            }
        };
        over_slabs(p, b, block, skip);
    }
}

// The GTO basis's radial factors from the values in s.gto: column by column
// of the transposed betas, n along memory, each sum from zero in the order
// of q.
void gto_factors_scalar(const GradientPlan& p, const GradientScratch& s, double w, double wr, double* __restrict xw,
                        double* __restrict y) {
    const int64_t N = p.N;
    const double* __restrict bt = p.betas_t.data();
    const double* __restrict B = p.context.gto_b.data();
    const double* __restrict R = s.gto.data();
    for (int64_t l = 0; l < p.L; ++l) {
        double* __restrict xl = xw + l * N;
        double* __restrict yl = y + l * N;
        std::fill(xl, xl + N, 0.0);
        std::fill(yl, yl + N, 0.0);
        for (int64_t q = 0; q < N; ++q) {
            const double rv = R[l * N + q];
            const double rx = w * rv;
            const double ry = rv * (wr - (2.0 * B[l * N + q]) * w);
            const double* __restrict col = bt + (l * N + q) * N;
            for (int64_t n = 0; n < N; ++n) {
                xl[n] += col[n] * rx;
                yl[n] += col[n] * ry;
            }
        }
    }
}

// The same for eight radial functions, the sums in registers.
__attribute__((target("avx2"))) void gto_factors_eight(const GradientPlan& p, const GradientScratch& s, double w,
                                                       double wr, double* xw, double* y) {
    constexpr int64_t N = 8;
    const double* bt = p.betas_t.data();
    const double* B = p.context.gto_b.data();
    const double* R = s.gto.data();
    for (int64_t l = 0; l < p.L; ++l) {
        Lanes4 x0{}, x1{}, y0{}, y1{};
        for (int64_t q = 0; q < N; ++q) {
            const double rv = R[l * N + q];
            const double rx = w * rv;
            const double ry = rv * (wr - (2.0 * B[l * N + q]) * w);
            const Lanes4 c0 = *reinterpret_cast<const Lanes4Any*>(bt + (l * N + q) * N);
            const Lanes4 c1 = *reinterpret_cast<const Lanes4Any*>(bt + (l * N + q) * N + 4);
            x0 = x0 + c0 * rx;
            x1 = x1 + c1 * rx;
            y0 = y0 + c0 * ry;
            y1 = y1 + c1 * ry;
        }
        *reinterpret_cast<Lanes4Any*>(xw + l * N) = x0;
        *reinterpret_cast<Lanes4Any*>(xw + l * N + 4) = x1;
        *reinterpret_cast<Lanes4Any*>(y + l * N) = y0;
        *reinterpret_cast<Lanes4Any*>(y + l * N + 4) = y1;
    }
}

template <bool Add>
__attribute__((target("avx2"))) void assemble_avx2(const GradientPlan& p, int32_t b, const double* M, double* g,
                                                   int64_t gs) {
    if (p.N == 8) {
        assemble_body<Add, 8>(p, b, M, g, gs);
    } else {
        assemble_body<Add, 0>(p, b, M, g, gs);
    }
}

template <bool Add>
void assemble(const GradientPlan& p, int32_t b, const double* M, double* g, int64_t gs) {
    if (have_four_lanes()) {
        assemble_avx2<Add>(p, b, M, g, gs);
    } else {
        assemble_body<Add, 0>(p, b, M, g, gs);
    }
}

// Harmonics, their gradient and the radial factors xw, y of one entry (not
// the centre's own image) at vector d. False when the entry adds nothing
// (weight and its derivative both zero, or an atom on the centre).
// The radial factors xw, y of an entry at distance r with weight w and
// d w / d r = dw, into xw_out and y_out. False when the entry adds nothing.
__attribute__((target_clones("avx2", "default"))) bool radial_factors(const GradientPlan& p, SoapWorkspace& ws,
                                                                      GradientScratch& s, double r2, double r,
                                                                      double w, double dw, double* xw_out,
                                                                      double* y_out) {
    const SoapContext& context = p.context;
    if (w == 0.0 && dw == 0.0) {
        return false;
    }
    const int32_t N = p.N;
    double* __restrict xw = xw_out;
    double* __restrict y = y_out;
    if (p.options.radial_basis == 1) {
        // c[n][lm] = 4 pi w rho^-l S_lm h_l[n], h_l[n] = sum_i P[i][n] g_l(r_i; rho),
        // d g_l / d rho = 2 a r_i g_(l-1) - (2 a rho + (l + 1) / rho) g_l (l >= 1),
        // d g_0 / d rho = 2 a r_i g_1 - 2 a rho g_0.
        if (r <= 1e-14) {
            return false;  // only l = 0, whose derivative vanishes there
        }
        const int64_t G = context.sizes.grid;
        const double* table;
        if (p.L >= 2) {
            table = ws.grid_cache.lookup(double_bits(r), [&](double* values) { soap_grid_table(context, r, values); });
        } else {
            soap_grid_table_degrees(context, r, 1, s.table.data());
            table = s.table.data();
        }
        double* __restrict h = s.hsum.data();
        double* __restrict k = s.ksum.data();
        const double* __restrict P = context.grid_products.data();
        const double* __restrict Pr = p.grid_pr.data();
        for (int32_t l = 0; l < p.table_degrees; ++l) {
            double* hl = h + static_cast<int64_t>(l) * N;
            double* kl = k + static_cast<int64_t>(l) * N;
            std::fill(hl, hl + N, 0.0);
            std::fill(kl, kl + N, 0.0);
            const double* gl = table + l * G;
            for (int64_t i = 0; i < G; ++i) {
                const double v = gl[i];
                if (v == 0.0) {
                    continue;
                }
                for (int32_t n = 0; n < N; ++n) {
                    hl[n] += P[i * N + n] * v;
                    kl[n] += Pr[i * N + n] * v;
                }
            }
        }
        const double a2 = 2.0 * context.grid_a;
        const double inverse = 1.0 / r;
        double power = 1.0;
        for (int32_t l = 0; l < p.L; ++l) {
            const double* hl = h + static_cast<int64_t>(l) * N;
            const double scale = kFourPi * power;
            for (int32_t n = 0; n < N; ++n) {
                const double hv = hl[n];
                const double dh = l == 0 ? a2 * k[N + n] - (a2 * r) * hv
                                         : a2 * k[static_cast<int64_t>(l - 1) * N + n] -
                                               (a2 * r + static_cast<double>(l + 1) * inverse) * hv;
                xw[l * N + n] = scale * (w * hv);
                y[l * N + n] =
                    scale * ((dw * hv + w * dh) * inverse - (static_cast<double>(l) * w * hv) * (inverse * inverse));
            }
            power *= inverse;
        }
    } else {
        // c[n][lm] = sum_n' pi^1.5 beta[l][n][n'] w S_lm A exp(-B r^2).
        soap_gto_values(context, r2, s.gto.data(), s.exps.data());
        const double wr = r > 0.0 ? dw / r : 0.0;
        if (N == 8 && have_four_lanes()) {
            gto_factors_eight(p, s, w, wr, xw, y);
        } else {
            gto_factors_scalar(p, s, w, wr, xw, y);
        }
    }
    return true;
}

void entry_harmonics(const GradientPlan& p, GradientScratch& s, const double* d) {
    soap_solid_harmonics_gradient(p.L - 1, p.context.harmonic_norms.data(), d[0], d[1], d[2], s.harm.data(),
                                  s.dharm.data(), s.hscratch.data());
}

bool entry_factors(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, const double* d, double r2,
                   int32_t species) {
    const double r = std::sqrt(r2);
    const double w = soap_weight(p.options, false, species, r);
    const double dw = soap_weight_derivative(p.options, false, species, r);
    if (!radial_factors(p, ws, s, r2, r, w, dw, s.xw.data(), s.y.data())) {
        return false;
    }
    entry_harmonics(p, s, d);
    return true;
}

// The weight of an entry other than the centre's own image without its
// species weight, and its derivative in r.
void unit_weight(const SoapOptions& o, double r, double& w, double& dw) {
    if (!o.weighting_has_function) {
        w = 1.0;
        dw = 0.0;
        return;
    }
    w = soap_weight_function(o, r);
    dw = soap_weight_function_derivative(o, r);
}

// The m-sums of one entry against every column, degree by degree:
// uv[(c L + l) cols + col] = sum over m of (dS/dx, dS/dy, dS/dz, S)[c] times
// the column.
template <class Lanes>
[[gnu::always_inline]] inline void column_sums_body(const GradientPlan& p, const GradientScratch& s,
                                                    const double* __restrict columns, double* __restrict uv) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(Lanes) / sizeof(double));
    const int64_t L = p.L;
    const int64_t L2 = p.L2;
    const int64_t cols = p.cols;
    const double* __restrict harm = s.harm.data();
    const double* __restrict dharm = s.dharm.data();
    for (int64_t l = 0; l < L; ++l) {
        double* __restrict out[4] = {uv + (0 * L + l) * cols, uv + (1 * L + l) * cols, uv + (2 * L + l) * cols,
                                     uv + (3 * L + l) * cols};
        int64_t c0 = 0;
        // Two vectors of columns at a time, the four rows' sums in registers.
        for (; c0 + 2 * W <= cols; c0 += 2 * W) {
            Lanes a0 = Lanes{} * 0.0, a1 = a0, b0 = a0, b1 = a0, e0 = a0, e1 = a0, v0 = a0, v1 = a0;
            for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                Lanes c_lo, c_hi;
                std::memcpy(&c_lo, columns + lm * cols + c0, sizeof c_lo);
                std::memcpy(&c_hi, columns + lm * cols + c0 + W, sizeof c_hi);
                const double h0 = dharm[lm], h1 = dharm[L2 + lm], h2 = dharm[2 * L2 + lm], h3 = harm[lm];
                a0 += h0 * c_lo;
                a1 += h0 * c_hi;
                b0 += h1 * c_lo;
                b1 += h1 * c_hi;
                e0 += h2 * c_lo;
                e1 += h2 * c_hi;
                v0 += h3 * c_lo;
                v1 += h3 * c_hi;
            }
            std::memcpy(out[0] + c0, &a0, sizeof a0);
            std::memcpy(out[0] + c0 + W, &a1, sizeof a1);
            std::memcpy(out[1] + c0, &b0, sizeof b0);
            std::memcpy(out[1] + c0 + W, &b1, sizeof b1);
            std::memcpy(out[2] + c0, &e0, sizeof e0);
            std::memcpy(out[2] + c0 + W, &e1, sizeof e1);
            std::memcpy(out[3] + c0, &v0, sizeof v0);
            std::memcpy(out[3] + c0 + W, &v1, sizeof v1);
        }
        for (; c0 < cols; ++c0) {
            double sums[4] = {0.0, 0.0, 0.0, 0.0};
            for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                const double c = columns[lm * cols + c0];
                sums[0] += dharm[lm] * c;
                sums[1] += dharm[L2 + lm] * c;
                sums[2] += dharm[2 * L2 + lm] * c;
                sums[3] += harm[lm] * c;
            }
            for (int r = 0; r < 4; ++r) {
                out[r][c0] = sums[r];
            }
        }
    }
}

__attribute__((target("avx2"))) void column_sums_avx2(const GradientPlan& p, const GradientScratch& s,
                                                      const double* columns, double* uv) {
    column_sums_body<Lanes4>(p, s, columns, uv);
}

void column_sums_baseline(const GradientPlan& p, const GradientScratch& s, const double* columns, double* uv) {
    column_sums_body<Lanes2>(p, s, columns, uv);
}

void entry_column_sums(const GradientPlan& p, const GradientScratch& s, const double* columns, double* uv) {
    (have_four_lanes() ? column_sums_avx2 : column_sums_baseline)(p, s, columns, uv);
}

// g (3 x F) = d row / d d for the entry whose factors are in the scratch,
// of bucket b, at vector d. The change of block b, row n, degree l, against
// column col is M(n, col) = xw[l][n] U[l][col] + (y[l][n] d_a) V[l][col];
// a feature of blocks (b, z) takes M(p, (z, q)) and one of (z, b) takes
// M(q, (z, p)), both for the diagonal blocks (b, b).
// NC: the radial count when known at compile time (0: p.N), so that the
// short runs over q unroll.
template <int NC>
[[gnu::always_inline]] inline void entry_tangent_body(const GradientPlan& p, GradientScratch& s,
                                                      const double* columns, int32_t b, const double* d,
                                                      const double* __restrict xw, const double* __restrict y,
                                                      double* __restrict g, int32_t& zeroed_for) {
    // The features block b does not enter are zero; a slot that held them
    // for the same block still does.
    const bool fill_zeros = zeroed_for != b;
    zeroed_for = b;
    entry_column_sums(p, s, columns, s.uv.data());
    const int64_t F = p.F;
    const int64_t N = NC > 0 ? NC : p.N;
    const int64_t L = p.L;
    const int64_t cols = p.cols;
    const double* fl = p.context.l_factors.data();
    const double* __restrict uv = s.uv.data();
    // y[l][n] d_a, component-major.
    double* __restrict yd = s.yd.data();
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t k = 0; k < N * L; ++k) {
            yd[a * N * L + k] = y[k] * d[a];
        }
    }
    // out[q - q0] = f (M(i, cA + q) + M(q, cB + i)) for q = q0 .. N-1, with
    // either term left out (cA or cB < 0).
    const auto run = [&](int64_t a, int64_t l, int64_t i, int64_t q0, int64_t cA, int64_t cB, double* __restrict out) {
        const double* __restrict U = uv + (a * L + l) * cols;
        const double* __restrict V = uv + (3 * L + l) * cols;
        const double* __restrict x = xw + l * N;
        const double* __restrict y = yd + a * N * L + l * N;
        const double f = fl[l];
        if (cA >= 0 && cB >= 0) {
            const double xi = x[i];
            const double yi = y[i];
            const double ub = U[cB + i];
            const double vb = V[cB + i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * ((xi * U[cA + q] + yi * V[cA + q]) + (x[q] * ub + y[q] * vb));
            }
        } else if (cA >= 0) {
            const double xi = x[i];
            const double yi = y[i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * (xi * U[cA + q] + yi * V[cA + q]);
            }
        } else {
            const double ub = U[cB + i];
            const double vb = V[cB + i];
            for (int64_t q = q0; q < N; ++q) {
                out[q - q0] = f * (x[q] * ub + y[q] * vb);
            }
        }
    };
    const auto zero = [&](int64_t f, int64_t count) {
        if (!fill_zeros) {
            return;
        }
        for (int64_t a = 0; a < 3; ++a) {
            std::fill(g + a * F + f, g + a * F + f + count, 0.0);
        }
    };
    // One block of features (l, i, q) with columns cA (first term) and cB
    // (second), q from i (triangle) or from 0.
    const auto block = [&](int64_t f, bool triangle, int64_t cA, int64_t cB) {
        for (int64_t a = 0; a < 3; ++a) {
            int64_t k = f;
            for (int64_t l = 0; l < L; ++l) {
                for (int64_t i = 0; i < N; ++i) {
                    const int64_t q0 = triangle ? i : 0;
                    run(a, l, i, q0, cA, cB, g + a * F + k);
                    k += N - q0;
                }
            }
        }
    };
    over_slabs(p, b, block, zero);
}

__attribute__((target("avx2"))) void entry_tangent_avx2(const GradientPlan& p, GradientScratch& s,
                                                        const double* columns, int32_t b, const double* d,
                                                        const double* xw, const double* y, double* g,
                                                        int32_t& zeroed_for) {
    switch (p.N) {
        case 4: entry_tangent_body<4>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        case 6: entry_tangent_body<6>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        case 8: entry_tangent_body<8>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        default: entry_tangent_body<0>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
    }
}

void entry_tangent_baseline(const GradientPlan& p, GradientScratch& s, const double* columns, int32_t b,
                            const double* d, const double* xw, const double* y, double* g, int32_t& zeroed_for) {
    switch (p.N) {
        case 8: entry_tangent_body<8>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
        default: entry_tangent_body<0>(p, s, columns, b, d, xw, y, g, zeroed_for); break;
    }
}

void entry_tangent(const GradientPlan& p, GradientScratch& s, const double* columns, int32_t b, const double* d,
                   const double* xw, const double* y, double* g, int32_t& zeroed_for) {
    (have_four_lanes() ? entry_tangent_avx2 : entry_tangent_baseline)(p, s, columns, b, d, xw, y, g, zeroed_for);
}

// Lanes read and written in place, as single vector moves (a copy into a
// lane value can go through the stack). By reference: a four-lane value
// returned from a function that is not compiled for AVX would change the
// calling convention.
template <std::size_t Bytes>
struct InPlace;
template <>
struct InPlace<sizeof(double)> {
    using type = double;
};
template <>
struct InPlace<sizeof(Lanes2)> {
    using type = Lanes2Any;
};
template <>
struct InPlace<sizeof(Lanes4)> {
    using type = Lanes4Any;
};

template <class T>
[[gnu::always_inline]] inline void load_lanes(T& v, const double* from) {
    v = *reinterpret_cast<const typename InPlace<sizeof(T)>::type*>(from);
}

template <class T>
[[gnu::always_inline]] inline void store_lanes(double* to, const T& v) {
    *reinterpret_cast<typename InPlace<sizeof(T)>::type*>(to) = v;
}

// R radial rows from n0, C vectors of columns from c0, degree l of the
// contraction below.
template <class T, int R, int C>
[[gnu::always_inline]] inline void contract_tile(const GradientPlan& p, const double* __restrict columns,
                                                 const double* __restrict dca, int64_t lm_stride, int64_t l,
                                                 int64_t n0, int64_t c0, double* __restrict Ma) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(T) / sizeof(double));
    const int64_t cols = p.cols;
    T acc[R][C];
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            acc[t][v] = T{};
        }
    }
    for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
        T c[C];
        for (int v = 0; v < C; ++v) {
            load_lanes(c[v], columns + lm * cols + c0 + v * W);
        }
        const double* __restrict x = dca + lm * lm_stride + n0;
        for (int t = 0; t < R; ++t) {
            const double xv = x[t];
            for (int v = 0; v < C; ++v) {
                acc[t][v] = acc[t][v] + xv * c[v];
            }
        }
    }
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            store_lanes<T>(Ma + ((n0 + t) * p.L + l) * cols + c0 + v * W, acc[t][v]);
        }
    }
}

// Every radial row of C vectors of columns from c0.
template <class T, int C>
[[gnu::always_inline]] inline void contract_columns(const GradientPlan& p, const double* columns, const double* dca,
                                                    int64_t lm_stride, int64_t l, int64_t c0, double* Ma) {
    int64_t n0 = 0;
    for (; n0 + 4 <= p.N; n0 += 4) {
        contract_tile<T, 4, C>(p, columns, dca, lm_stride, l, n0, c0, Ma);
    }
    for (; n0 < p.N; ++n0) {
        contract_tile<T, 1, C>(p, columns, dca, lm_stride, l, n0, c0, Ma);
    }
}

// M[((a N + n) L + l) cols + col] = the sum over the m of degree l, in
// order and from zero, of dc[a stride + lm lm_stride + n] columns[lm cols +
// col]: the m-contractions of a change of one coefficient block (its radial
// index along memory) with the columns, for a = 0, 1, 2.
template <class V>
[[gnu::always_inline]] inline void contract_change_body(const GradientPlan& p, const double* columns,
                                                        const double* dc, int64_t stride, int64_t lm_stride,
                                                        double* M) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t cols = p.cols;
    for (int64_t a = 0; a < 3; ++a) {
        const double* dca = dc + a * stride;
        double* Ma = M + a * p.N * p.L * cols;
        for (int64_t l = 0; l < p.L; ++l) {
            int64_t c0 = 0;
            for (; c0 + 2 * W <= cols; c0 += 2 * W) {
                contract_columns<V, 2>(p, columns, dca, lm_stride, l, c0, Ma);
            }
            for (; c0 + W <= cols; c0 += W) {
                contract_columns<V, 1>(p, columns, dca, lm_stride, l, c0, Ma);
            }
            for (; c0 < cols; ++c0) {
                contract_columns<double, 1>(p, columns, dca, lm_stride, l, c0, Ma);
            }
        }
    }
}

__attribute__((target("avx2"))) void contract_change_avx2(const GradientPlan& p, const double* columns,
                                                          const double* dc, int64_t stride, int64_t lm_stride,
                                                          double* M) {
    contract_change_body<Lanes4>(p, columns, dc, stride, lm_stride, M);
}

void contract_change_baseline(const GradientPlan& p, const double* columns, const double* dc, int64_t stride,
                              int64_t lm_stride, double* M) {
    contract_change_body<Lanes2>(p, columns, dc, stride, lm_stride, M);
}

void contract_change(const GradientPlan& p, const double* columns, const double* dc, int64_t stride,
                     int64_t lm_stride, double* M) {
    (have_four_lanes() ? contract_change_avx2 : contract_change_baseline)(p, columns, dc, stride, lm_stride, M);
}

// Adds to g (3 rows at stride gs) the derivative of the spectrum (at the
// coefficients whose columns are given) for the change of block b whose
// value (a, n, lm) is dcb[a stride + n + lm lm_stride].
void block_tangent(const GradientPlan& p, const double* columns, int32_t b, const double* dcb, int64_t stride,
                   int64_t lm_stride, double* M, double* g, int64_t gs) {
    contract_change(p, columns, dcb, stride, lm_stride, M);
    assemble<true>(p, b, M, g, gs);
}

// The summed gather's held entries of one atom j, each the entry of j in
// the environment of a neighbour i at u, in slot h: its radial factors x, y
// (cxh, cyh) and, scaled by (-1)^l w_i, the harmonics' gradient dS_a and
// u_a S (cds, csig), which make the change of j's own coefficients for its
// entry of i at -u; for a pair (i != j) also y u_a (ydh, component-major)
// and the entry's m-sums uv against i's columns, which make the derivative
// of i's row in j's position. A chunk holds pairs only, from slot 0, or one
// image of j alone.
struct GatherChunk {
    double u[kGatherChunk][3];
    int32_t bucket[kGatherChunk];  // of the coefficients the change is of
    char move[kGatherChunk];       // the change counts for a move of the atom
    char strain[kGatherChunk];     // and for the strain
    int64_t pair_count = 0;
    int64_t count = 0;
};

// R radial rows from n0, C vectors of columns from c0 (of one degree and
// component): P += x U + yd V over the held pairs, in order.
template <class T, int R, int C>
[[gnu::always_inline]] inline void pair_tile(const double* __restrict U, const double* __restrict V,
                                             const double* __restrict x, const double* __restrict y,
                                             int64_t uv_stride, int64_t x_stride, int64_t y_stride, int64_t count,
                                             int64_t n0, int64_t c0, double* __restrict P0, int64_t row_stride) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(T) / sizeof(double));
    T acc[R][C];
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            load_lanes(acc[t][v], P0 + (n0 + t) * row_stride + c0 + v * W);
        }
    }
    for (int64_t h = 0; h < count; ++h) {
        T uv[C];
        T vv[C];
        for (int v = 0; v < C; ++v) {
            load_lanes(uv[v], U + h * uv_stride + c0 + v * W);
            load_lanes(vv[v], V + h * uv_stride + c0 + v * W);
        }
        const double* __restrict xh = x + h * x_stride + n0;
        const double* __restrict yh = y + h * y_stride + n0;
        for (int t = 0; t < R; ++t) {
            const double xv = xh[t];
            const double yv = yh[t];
            for (int v = 0; v < C; ++v) {
                acc[t][v] = acc[t][v] + (xv * uv[v] + yv * vv[v]);
            }
        }
    }
    for (int t = 0; t < R; ++t) {
        for (int v = 0; v < C; ++v) {
            store_lanes<T>(P0 + (n0 + t) * row_stride + c0 + v * W, acc[t][v]);
        }
    }
}

// Every radial row of one vector-wide run of C vectors of columns.
template <class T, int C>
[[gnu::always_inline]] inline void pair_columns(int64_t N, const double* U, const double* V, const double* x,
                                                const double* y, int64_t uv_stride, int64_t x_stride,
                                                int64_t y_stride, int64_t count, int64_t c0, double* P0,
                                                int64_t row_stride) {
    int64_t n0 = 0;
    for (; n0 + 4 <= N; n0 += 4) {
        pair_tile<T, 4, C>(U, V, x, y, uv_stride, x_stride, y_stride, count, n0, c0, P0, row_stride);
    }
    for (; n0 < N; ++n0) {
        pair_tile<T, 1, C>(U, V, x, y, uv_stride, x_stride, y_stride, count, n0, c0, P0, row_stride);
    }
}

// P[((a N + n) L + l) cols + col] += x[l N + n] U[a][l][col] + yd[a][l N + n]
// V[l][col] for every held pair in order: the m-contractions, summed over
// the pairs, of the changes of the neighbours' coefficients, whose
// products with their columns (assemble), times j's species weight, are
// the derivative of the rows.
template <class V>
[[gnu::always_inline]] inline void add_held_pairs_body(const GradientPlan& p, const GradientScratch& s,
                                                       const GatherChunk& c, double* P) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t N = p.N;
    const int64_t L = p.L;
    const int64_t NL = N * L;
    const int64_t cols = p.cols;
    const int64_t UV = 4 * L * cols;
    const int64_t count = c.pair_count;
    if (count == 0) {
        return;
    }
    for (int64_t a = 0; a < 3; ++a) {
        for (int64_t l = 0; l < L; ++l) {
            const double* U = s.uvh.data() + (a * L + l) * cols;
            const double* Vs = s.uvh.data() + (3 * L + l) * cols;
            const double* x = s.cxh.data() + l * N;
            const double* y = s.ydh.data() + a * NL + l * N;
            double* P0 = P + (a * NL + l) * cols;
            const int64_t row_stride = L * cols;
            int64_t c0 = 0;
            for (; c0 + 2 * W <= cols; c0 += 2 * W) {
                pair_columns<V, 2>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
            for (; c0 + W <= cols; c0 += W) {
                pair_columns<V, 1>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
            for (; c0 < cols; ++c0) {
                pair_columns<double, 1>(N, U, Vs, x, y, UV, NL, 3 * NL, count, c0, P0, row_stride);
            }
        }
    }
}

__attribute__((target("avx2"))) void add_held_pairs_avx2(const GradientPlan& p, const GradientScratch& s,
                                                         const GatherChunk& c, double* P) {
    add_held_pairs_body<Lanes4>(p, s, c, P);
}

void add_held_pairs_baseline(const GradientPlan& p, const GradientScratch& s, const GatherChunk& c, double* P) {
    add_held_pairs_body<Lanes2>(p, s, c, P);
}

// One vector of radial rows from n0 of coefficient lm (degree l) of one
// bucket, for the held entries `slots` of that bucket, in order: with
// E_a = x dS_a + y (u_a S) (the harmonics scaled), Xm[a K] += E_a (Move)
// and Xs[r K] += E_a u_b, (a, b) = kStrainRows[r] (Strain).
template <class T, bool Move, bool Strain>
[[gnu::always_inline]] inline void change_tile(const GradientPlan& p, const GradientScratch& s,
                                               const GatherChunk& c, const int32_t* slots, int64_t count,
                                               int64_t l, int64_t lm, int64_t n0, double* __restrict Xm,
                                               double* __restrict Xs) {
    const int64_t K = p.K;
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    const int64_t L2 = p.L2;
    T move[3];
    T strain[6];
    if constexpr (Move) {
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            load_lanes(move[a], Xm + a * K);
        }
    }
    if constexpr (Strain) {
#pragma GCC unroll 16
        for (int r = 0; r < 6; ++r) {
            load_lanes(strain[r], Xs + r * K);
        }
    }
    for (int64_t k = 0; k < count; ++k) {
        const int64_t h = slots[k];
        T xt;
        load_lanes(xt, s.cxh.data() + h * NL + l * p.N + n0);
        T yt;
        load_lanes(yt, s.cyh.data() + h * NL + l * p.N + n0);
        const double* __restrict harm = s.cds.data() + h * 3 * L2;
        const double* __restrict sigma = s.csig.data() + h * 3 * L2;
        const double* u = c.u[h];
        T E[3];
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            E[a] = xt * harm[a * L2 + lm] + yt * sigma[a * L2 + lm];
        }
        if constexpr (Move) {
#pragma GCC unroll 16
            for (int a = 0; a < 3; ++a) {
                move[a] = move[a] + E[a];
            }
        }
        if constexpr (Strain) {
#pragma GCC unroll 16
            for (int r = 0; r < 6; ++r) {
                strain[r] = strain[r] + E[kStrainRows[r][0]] * u[kStrainRows[r][1]];
            }
        }
    }
    if constexpr (Move) {
#pragma GCC unroll 16
        for (int a = 0; a < 3; ++a) {
            store_lanes<T>(Xm + a * K, move[a]);
        }
    }
    if constexpr (Strain) {
#pragma GCC unroll 16
        for (int r = 0; r < 6; ++r) {
            store_lanes<T>(Xs + r * K, strain[r]);
        }
    }
}

// Xm[a K + lm (B N) + bucket N + n] (a < 3) and Xs[r K + ...] (r < 6), B
// buckets: the sums of the held entries' changes E_a of one set of
// coefficients, each value taking the entries of its bucket in their order
// by kind (moving, moving and straining, straining). Xm sums E_a over the
// entries whose `move` is set, Xs the strain's u_b E_a, (a, b) =
// kStrainRows[r], over those whose `strain` is set.
template <class V>
[[gnu::always_inline]] inline void add_held_changes_body(const GradientPlan& p, const GradientScratch& s,
                                                         const GatherChunk& c, double* Xm, double* Xs) {
    constexpr int64_t W = static_cast<int64_t>(sizeof(V) / sizeof(double));
    const int64_t N = p.N;
    const int64_t BN = static_cast<int64_t>(p.buckets) * N;
    int32_t slots[kGatherChunk];
    constexpr std::pair<bool, bool> kKinds[] = {{true, false}, {true, true}, {false, true}};
    for (int32_t bb = 0; bb < p.buckets; ++bb) {
        for (const auto& [move, strain] : kKinds) {
            int64_t count = 0;
            for (int64_t h = 0; h < c.count; ++h) {
                if (c.bucket[h] == bb && (c.move[h] != 0) == move && (c.strain[h] != 0) == strain) {
                    slots[count++] = static_cast<int32_t>(h);
                }
            }
            if (count == 0) {
                continue;
            }
            const auto tile = [&]<class T>(int64_t l, int64_t lm, int64_t n0, int64_t at) {
                if (move && strain) {
                    change_tile<T, true, true>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                } else if (move) {
                    change_tile<T, true, false>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                } else {
                    change_tile<T, false, true>(p, s, c, slots, count, l, lm, n0, Xm + at, Xs + at);
                }
            };
            for (int64_t l = 0; l < p.L; ++l) {
                for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
                    const int64_t at = lm * BN + bb * N;
                    int64_t n0 = 0;
                    for (; n0 + W <= N; n0 += W) {
                        tile.template operator()<V>(l, lm, n0, at + n0);
                    }
                    for (; n0 < N; ++n0) {
                        tile.template operator()<double>(l, lm, n0, at + n0);
                    }
                }
            }
        }
    }
}

__attribute__((target("avx2"))) void add_held_changes_avx2(const GradientPlan& p, const GradientScratch& s,
                                                           const GatherChunk& c, double* Xm, double* Xs) {
    add_held_changes_body<Lanes4>(p, s, c, Xm, Xs);
}

void add_held_changes_baseline(const GradientPlan& p, const GradientScratch& s, const GatherChunk& c, double* Xm,
                               double* Xs) {
    add_held_changes_body<Lanes2>(p, s, c, Xm, Xs);
}

// Adds the held entries to P (pairs), Xm and Xs (changes) and empties the
// chunk.
void flush_chunk(const GradientPlan& p, const GradientScratch& s, GatherChunk& c, double* P, double* Xm,
                 double* Xs) {
    if (c.count == 0) {
        return;
    }
    if (have_four_lanes()) {
        add_held_pairs_avx2(p, s, c, P);
        add_held_changes_avx2(p, s, c, Xm, Xs);
    } else {
        add_held_pairs_baseline(p, s, c, P);
        add_held_changes_baseline(p, s, c, Xm, Xs);
    }
    c.count = 0;
    c.pair_count = 0;
}

std::vector<int32_t> species_of(const SoapContext& context, const StructureBatch& view) {
    const int64_t first = view.offsets[0];
    const int64_t n = view.offsets[1] - first;
    std::vector<int32_t> species(static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const auto found = context.species_map.find(view.numbers[first + i]);
        if (found == context.species_map.end()) {
            throw_invalid("batch contains an atomic number outside calculator species");
        }
        species[static_cast<std::size_t>(i)] = found->second;
    }
    return species;
}

// Slot h of the chunk: the change of a set of coefficients for an entry at
// u (reversed_entry's factors, the radial ones already in the slot), scaled
// by w, times (-1)^l with `parity`, the factor taken into the harmonics.
void hold_change(const GradientPlan& p, GradientScratch& s, GatherChunk& c, int64_t h, double w, bool parity,
                 int32_t bucket, bool move, bool strain) {
    const double* u = c.u[h];
    double* ds = s.cds.data() + h * 3 * p.L2;
    double* sigma = s.csig.data() + h * 3 * p.L2;
    for (int64_t l = 0; l < p.L; ++l) {
        const double f = parity && (l & 1) != 0 ? -w : w;
        for (int64_t lm = l * l; lm <= l * l + 2 * l; ++lm) {
            for (int a = 0; a < 3; ++a) {
                ds[a * p.L2 + lm] = f * s.dharm[a * p.L2 + lm];
                sigma[a * p.L2 + lm] = f * (u[a] * s.harm[lm]);
            }
        }
    }
    c.bucket[h] = bucket;
    c.move[h] = move ? 1 : 0;
    c.strain[h] = strain ? 1 : 0;
}

// The move of a row's own atom and its strain, from the change sums of its
// coefficients (Xm, Xs as add_held_changes makes them) and its columns:
// move (3 x F) gets the derivative of the row for Xm, strain (9 x F) the
// strain gradient, its rows (b, a) those of (a, b); both added, move left
// out when null.
void own_row_changes(const GradientPlan& p, GradientScratch& s, const double* columns, const double* Xm,
                     const double* Xs, double* move, double* strain) {
    const int64_t F = p.F;
    const int64_t K = p.K;
    const int64_t BN = static_cast<int64_t>(p.buckets) * p.N;
    double* M = s.M.data();
    double* off = s.g.data();  // the strain's rows (a, b) a < b of one bucket
    for (int32_t bb = 0; bb < p.buckets; ++bb) {
        if (move != nullptr) {
            block_tangent(p, columns, bb, Xm + bb * p.N, K, BN, M, move, F);
        }
        // (a, a) at strain row 4 a.
        block_tangent(p, columns, bb, Xs + bb * p.N, K, BN, M, strain, 4 * F);
        contract_change(p, columns, Xs + 3 * K + bb * p.N, K, BN, M);
        assemble<false>(p, bb, M, off, F);
        for (int r = 3; r < 6; ++r) {
            const double* from = off + (r - 3) * F;
            double* ab = strain + (3 * kStrainRows[r][0] + kStrainRows[r][1]) * F;
            double* ba = strain + (3 * kStrainRows[r][1] + kStrainRows[r][0]) * F;
            for (const auto& [f0, f1] : p.touched[static_cast<std::size_t>(bb)]) {
                for (int64_t f = f0; f < f1; ++f) {
                    ab[f] += from[f];
                    ba[f] += from[f];
                }
            }
        }
    }
}

// One centre: its row (when `row` is set, exactly as compute makes it) and
// the derivative of the row for every entry of another atom, handed to the
// sink; the centre's own move and the strain are summed at the coefficient
// level over its entries and contracted once (own_row_changes).
void centre_row_gradients(const GradientPlan& p, const NeighborList& list, const int32_t* atom_species,
                          int64_t centre, double* row, EntrySink& sink, ComputeControl* control) {
    const SoapContext& context = p.context;
    SoapWorkspace& ws = thread_soap_workspace();
    ws.prepare(context);
    ws.control = control;
    soap_expand_center(context, list, atom_species, centre, ws);
    if (row != nullptr) {
        soap_power_spectrum(context, ws.coefficients.data(), row, ws.species_sum.data());
        require_finite_row(row, p.F, kSoapNonFiniteRows);
    }
    GradientScratch& s = prepared_scratch(p, true);
    build_columns(p, ws.coefficients.data(), s.columns.data(), s.species_sum.data());
    const int64_t NL = static_cast<int64_t>(p.N) * p.L;
    double* __restrict change_sums = s.change_sums.data();
    std::fill(change_sums, change_sums + kChangeRows * p.K, 0.0);
    const NeighborView view = neighbors_of(list, centre);
    GatherChunk chunk;
    int64_t held = 0;
    for (int64_t k = 0; k < view.count; ++k) {
        if ((k & 15) == 15) {
            throw_if_cancelled(control);
        }
        if (is_self_image(view.neighbors, view.shifts, k, centre)) {
            continue;  // moves with the centre, at a vector of zero
        }
        const int32_t species = atom_species[view.neighbors[k]];
        const double* d = view.vectors + 3 * k;
        if (!entry_factors(p, ws, s, d, view.squared_distances[k], species)) {
            continue;
        }
        const int32_t b = p.buckets == 1 ? 0 : species;
        const bool other = view.neighbors[k] != centre;
        if (other) {
            // The atom's first image writes its pair in place; any other
            // is added to it.
            if (double* pair = sink.fresh_pair(k)) {
                int32_t zeros_for = -1;
                entry_tangent(p, s, s.columns.data(), b, d, s.xw.data(), s.y.data(), pair, zeros_for);
                sink.wrote_pair(pair);
            } else {
                entry_tangent(p, s, s.columns.data(), b, d, s.xw.data(), s.y.data(), s.g.data() + held * 3 * p.F,
                              s.slot_bucket[held]);
                s.held[held++] = k;
                if (held == kHeldEntries) {
                    sink.add_pair_entries(s.held, held, s.g.data());
                    held = 0;
                }
            }
        }
        // The entry's change of the centre's coefficients (its weight is in
        // the radial factors), for the centre's move and the strain.
        const int64_t h = chunk.count;
        std::copy(s.xw.data(), s.xw.data() + NL, s.cxh.data() + h * NL);
        std::copy(s.y.data(), s.y.data() + NL, s.cyh.data() + h * NL);
        std::copy(d, d + 3, chunk.u[h]);
        hold_change(p, s, chunk, h, 1.0, false, b, other, true);
        if (++chunk.count == kGatherChunk) {
            flush_chunk(p, s, chunk, nullptr, change_sums, change_sums + 3 * p.K);
        }
    }
    sink.add_pair_entries(s.held, held, s.g.data());
    flush_chunk(p, s, chunk, nullptr, change_sums, change_sums + 3 * p.K);
    // The centre moves against every entry of another atom.
    double* move = s.own_move.data();
    double* strain = s.own_strain.data();
    std::fill(move, move + 3 * p.F, 0.0);
    std::fill(strain, strain + 9 * p.F, 0.0);
    own_row_changes(p, s, s.columns.data(), change_sums, change_sums + 3 * p.K, move, strain);
    for (int64_t f = 0; f < 3 * p.F; ++f) {
        move[f] = -move[f];
    }
    sink.set_centre_and_strain(move, strain);
}

// One entry of atom j seen from its neighbour i: the list holds every pair
// both ways, at opposite vectors, so the entry of j in i's environment lies
// at u = -vector. Its radial factors (without species weight) and the
// harmonics at u go to the scratch; false when it adds nothing. The
// harmonics at -u = the vector itself are those at u times (-1)^l, their
// gradient times (-1)^(l-1).
bool reversed_entry(const GradientPlan& p, SoapWorkspace& ws, GradientScratch& s, const NeighborView& view,
                    int64_t k, double* u, double* xw, double* y) {
    for (int a = 0; a < 3; ++a) {
        u[a] = -view.vectors[3 * k + a];
    }
    const double r2 = view.squared_distances[k];
    const double r = std::sqrt(r2);
    double w = 0.0;
    double dw = 0.0;
    unit_weight(p.options, r, w, dw);
    if (!radial_factors(p, ws, s, r2, r, w, dw, xw, y)) {
        return false;
    }
    entry_harmonics(p, s, u);
    return true;
}


// The summed gradients of a structure's per-atom rows, atom by atom. Per
// atom j, over its own entries (atom i at vector v): the derivative of i's
// row for its entry u = -v, which is j, summed over the entries as
// m-contractions with each i's columns (P) and multiplied out into j's sum
// once; and the changes of j's own coefficients over its entries, summed
// for its move (over the other atoms' entries: the centre moves against
// its neighbours) and for the strain (every entry), each contracted once
// with the derivative of j's spectrum. The radial factors and harmonics of
// an entry serve both, so each is made once; no atom's sum is touched by
// another, so no partials are kept for them. `rows` (the structure's
// per-atom rows, made as compute makes them) may be null. False when a
// cancel cut the serial road short.
bool gathered_structure(const GradientPlan& p, const NeighborList& list, const int32_t* atom_species, int64_t n,
                        double* rows, double* gradients, double* strain, bool threaded, ComputeControl& control) {
    const SoapContext& context = p.context;
    const int64_t F = p.F;
    const int64_t K = p.K;
    const int64_t C = p.L2 * p.cols;
    const double* species_weights = p.options.species_weights.data();
    LargeVector<double> columns;
    holding(kScratch, static_cast<long double>(n) * static_cast<long double>(C),
            [&] { columns.resize(static_cast<std::size_t>(n * C)); });
    const auto centre = [&](int64_t i) {
        SoapWorkspace& ws = thread_soap_workspace();
        ws.prepare(context);
        ws.control = &control;
        soap_expand_center(context, list, atom_species, i, ws);
        if (rows != nullptr) {
            soap_power_spectrum(context, ws.coefficients.data(), rows + i * F, ws.species_sum.data());
            require_finite_row(rows + i * F, F, kSoapNonFiniteRows);
        }
        GradientScratch& s = prepared_scratch(p, false);
        build_columns(p, ws.coefficients.data(), columns.data() + i * C, s.species_sum.data());
    };
    if (threaded) {
        parallel_for_static(n, p.options.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 4,
                             .dynamic = true},
                            [&](int64_t i, int, int) { centre(i); });
    } else {
        for (int64_t i = 0; i < n; ++i) {
            if (is_cancelled(&control)) {
                return false;
            }
            centre(i);
        }
    }
    // Only the strain is summed in blocks (each atom's gradient is its own
    // centre's work), and an atom takes long: blocks of a few atoms end the
    // pass evenly across the threads.
    OrderedBlockSums sums(n, n, 0, nullptr, 9 * F, strain, kGatherBlockAtoms);
    return sums.run(threaded, p.options.num_threads, &control, [&](int64_t j, BlockAccumulator& acc) {
        SoapWorkspace& ws = thread_soap_workspace();
        ws.prepare(context);
        GradientScratch& s = prepared_scratch(p, true);
        const int64_t NL = static_cast<int64_t>(p.N) * p.L;
        double* __restrict pair_sums = s.pair_sums.data();
        double* __restrict change_sums = s.change_sums.data();
        std::fill(pair_sums, pair_sums + 3 * NL * p.cols, 0.0);
        std::fill(change_sums, change_sums + kChangeRows * K, 0.0);
        const NeighborView view = neighbors_of(list, j);
        const int32_t species = atom_species[j];
        const int32_t b = p.buckets == 1 ? 0 : species;
        const double sw = species_weights[species];
        GatherChunk chunk;
        for (int64_t k = 0; k < view.count; ++k) {
            if ((k & 15) == 15) {
                throw_if_cancelled(&control);
            }
            if (k + 1 < view.count) {
                // The next neighbour's columns, from wherever they are in
                // the structure's: their first use would wait for them.
                const char* next = reinterpret_cast<const char*>(columns.data() + view.neighbors[k + 1] * C);
                for (int64_t byte = 0; byte < C * static_cast<int64_t>(sizeof(double)); byte += 64) {
                    __builtin_prefetch(next + byte, 0, 2);
                }
            }
            if (is_self_image(view.neighbors, view.shifts, k, j)) {
                continue;
            }
            const int64_t i = view.neighbors[k];
            const bool pair = i != j;
            if (!pair) {
                // An image of j moves with it and changes only the strain of
                // its row: it is worked alone, so that a chunk's pairs fill
                // its slots from the first.
                flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
            }
            const int64_t h = chunk.count;
            double* u = chunk.u[h];
            double* x = s.cxh.data() + h * NL;
            double* y = s.cyh.data() + h * NL;
            if (!reversed_entry(p, ws, s, view, k, u, x, y)) {
                continue;
            }
            // j's own entry of i at -u: (-1)^l w_i times the change at u.
            const int32_t si = atom_species[i];
            hold_change(p, s, chunk, h, species_weights[si], true, p.buckets == 1 ? 0 : si, pair, true);
            ++chunk.count;
            if (pair) {
                // The entry's change of i's row in j's position, without j's
                // species weight (taken into P once).
                double* yd = s.ydh.data() + h * 3 * NL;
                for (int64_t q = 0; q < NL; ++q) {
                    yd[q] = y[q] * u[0];
                    yd[NL + q] = y[q] * u[1];
                    yd[2 * NL + q] = y[q] * u[2];
                }
                entry_column_sums(p, s, columns.data() + i * C, s.uvh.data() + h * 4 * p.L * p.cols);
                ++chunk.pair_count;
            }
            if (!pair || chunk.count == kGatherChunk) {
                flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
            }
        }
        flush_chunk(p, s, chunk, pair_sums, change_sums, change_sums + 3 * K);
        // The neighbours' rows (P times j's species weight), then j's own
        // row: its coefficients' changes for a move of j and for the strain.
        double* own = gradients + j * 3 * F;
        const int64_t MS = 3 * NL * p.cols;
        for (int64_t q = 0; q < MS; ++q) {
            pair_sums[q] = sw * pair_sums[q];
        }
        assemble<false>(p, b, pair_sums, own, F);
        own_row_changes(p, s, columns.data() + j * C, change_sums, change_sums + 3 * K, own, acc.extra());
        if (!row_is_finite(own, 3 * F)) {
            throw_invalid(kNonFiniteGradients);
        }
    });
}

void scale(double* values, int64_t count, double h) {
    for (int64_t i = 0; i < count; ++i) {
        values[i] = values[i] * h;
    }
}

}  // namespace

GradientResult soap_compute_gradients(const SoapOptions& options, const StructureBatch& batch,
                                      ComputeControl& control, bool summed) {
    const SoapContext context = build_soap_context(options);
    const GradientPlan plan(context, options);
    GradientRequest request;
    request.width = plan.F;
    // The same cut-off as the lists compute builds.
    request.reach = options.r_cut + context.cutoff_extension;
    request.num_threads = options.num_threads;
    request.summed = summed;
    request.non_finite_message = kNonFiniteGradients;

    if (!options.inner_average && !options.outer_average && summed) {
        return compute_summed_atom_row_gradients(
            batch, control, request,
            [&](const StructureBatch& view, const NeighborList& list, int64_t, bool threaded, double* rows,
                double* gradients, double* strain) {
                const std::vector<int32_t> species = species_of(context, view);
                return gathered_structure(plan, list, species.data(), view.offsets[1] - view.offsets[0], rows,
                                          gradients, strain, threaded, control);
            });
    }
    if (!options.inner_average && !options.outer_average) {
        return compute_atom_row_gradients(
            batch, control, request, [&](const StructureBatch& view, const NeighborList& list) {
                return [&plan, &list, &control, species = species_of(context, view)](int64_t i, double* row,
                                                                                      EntrySink& sink) {
                    centre_row_gradients(plan, list, species.data(), i, row, sink, &control);
                };
            });
    }

    const int64_t F = plan.F;
    const int64_t K = plan.K;
    const bool inner = options.inner_average;
    return compute_structure_row_gradients(
        batch, control, request,
        [&](const StructureBatch& view, const NeighborList& list, int64_t, bool threaded, double* row,
            double* gradients, double* strain) {
            // The row exactly as compute makes it.
            if (!compute_soap_structure(view, options, list, row, &control, threaded, context)) {
                return false;
            }
            const int64_t n = view.offsets[1] - view.offsets[0];
            if (n == 0) {
                return true;
            }
            const std::vector<int32_t> species = species_of(context, view);
            const double h = 1.0 / static_cast<double>(n);
            if (!inner) {
                // The mean of the centres' spectra: the mean of their gradients.
                if (!gathered_structure(plan, list, species.data(), n, nullptr, gradients, strain, threaded,
                                        control)) {
                    return false;
                }
                scale(gradients, n * 3 * F, h);
                scale(strain, 9 * F, h);
                return true;
            }
            // The spectrum of the mean coefficients: the change of every
            // centre's coefficients gathered per atom as above (each atom's
            // entries give the change of its neighbour's coefficients and of
            // its own), their strain and the coefficients' sum as the extra;
            // then one contraction with the spectrum's derivative at the mean
            // per atom.
            std::vector<double> atom_sums = holding(kScratch, static_cast<long double>(n) * 3.0L * static_cast<long double>(K), [&] {
                return std::vector<double>(static_cast<std::size_t>(n * 3 * K), 0.0);
            });
            // The extra: the strain's six sums (rows of K), then the
            // coefficients' sum.
            std::vector<double> extra(static_cast<std::size_t>(7 * K), 0.0);
            const double* species_weights = options.species_weights.data();
            OrderedBlockSums sums(n, n, 0, nullptr, 7 * K, extra.data());
            const int64_t NL = static_cast<int64_t>(plan.N) * plan.L;
            const bool finished =
                sums.run(threaded, options.num_threads, &control, [&](int64_t j, BlockAccumulator& acc) {
                    SoapWorkspace& ws = thread_soap_workspace();
                    ws.prepare(context);
                    ws.control = &control;
                    soap_expand_center(context, list, species.data(), j, ws);
                    double* sum = acc.extra() + 6 * K;
                    for (int64_t q = 0; q < K; ++q) {
                        sum[q] += ws.coefficients[static_cast<std::size_t>(q)];
                    }
                    GradientScratch& s = prepared_scratch(plan, true);
                    const NeighborView view = neighbors_of(list, j);
                    const int32_t sj = species[static_cast<std::size_t>(j)];
                    const int32_t bj = plan.buckets == 1 ? 0 : sj;
                    double* dC = atom_sums.data() + j * 3 * K;
                    // Per entry (j in the environment of i at u), the change
                    // of i's coefficients, for j's move (a pair) and the
                    // strain, and for a pair the change of j's own, for j's
                    // move: (-1)^l w_i times the change at u.
                    GatherChunk chunk;
                    for (int64_t k = 0; k < view.count; ++k) {
                        if ((k & 15) == 15) {
                            throw_if_cancelled(&control);
                        }
                        if (is_self_image(view.neighbors, view.shifts, k, j)) {
                            continue;
                        }
                        if (chunk.count + 2 > kGatherChunk) {
                            flush_chunk(plan, s, chunk, nullptr, dC, acc.extra());
                        }
                        const int64_t i = view.neighbors[k];
                        const bool pair = i != j;
                        const int64_t h = chunk.count;
                        double* x = s.cxh.data() + h * NL;
                        double* y = s.cyh.data() + h * NL;
                        if (!reversed_entry(plan, ws, s, view, k, chunk.u[h], x, y)) {
                            continue;
                        }
                        hold_change(plan, s, chunk, h, species_weights[sj], false, bj, pair, true);
                        ++chunk.count;
                        if (pair) {
                            const int32_t si = species[static_cast<std::size_t>(i)];
                            std::copy(x, x + NL, s.cxh.data() + (h + 1) * NL);
                            std::copy(y, y + NL, s.cyh.data() + (h + 1) * NL);
                            std::copy(chunk.u[h], chunk.u[h] + 3, chunk.u[h + 1]);
                            hold_change(plan, s, chunk, h + 1, species_weights[si], true,
                                        plan.buckets == 1 ? 0 : si, true, false);
                            ++chunk.count;
                        }
                    }
                    flush_chunk(plan, s, chunk, nullptr, dC, acc.extra());
                });
            if (!finished) {
                return false;
            }
            double* mean = extra.data() + 6 * K;
            scale(mean, K, h);
            std::vector<double> columns(static_cast<std::size_t>(plan.L2 * plan.cols));
            std::vector<double> species_sum(static_cast<std::size_t>(plan.N * plan.L2));
            build_columns(plan, mean, columns.data(), species_sum.data());
            const auto contract = [&](const double* dC, double* out) {
                GradientScratch& s = prepared_scratch(plan, false);
                for (int32_t b = 0; b < plan.buckets; ++b) {
                    block_tangent(plan, columns.data(), b, dC + b * plan.N, K,
                                  static_cast<int64_t>(plan.buckets) * plan.N, s.M.data(), out, F);
                }
                scale(out, 3 * F, h);
            };
            const auto atom = [&](int64_t j) { contract(atom_sums.data() + j * 3 * K, gradients + j * 3 * F); };
            if (threaded) {
                parallel_for_static(n, options.num_threads, &control,
                                    {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 16,
                                     .dynamic = true},
                                    [&](int64_t j, int, int) { atom(j); });
            } else {
                for (int64_t j = 0; j < n; ++j) {
                    if (is_cancelled(&control)) {
                        return false;
                    }
                    atom(j);
                }
            }
            own_row_changes(plan, prepared_scratch(plan, true), columns.data(), nullptr, extra.data(), nullptr, strain);
            scale(strain, 9 * F, h);
            return true;
        });
}

}  // namespace zentravolix
