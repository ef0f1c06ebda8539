/*
 * Expands the neighbour density of one SOAP centre into coefficients on the chosen radial basis,
 * inside a thread's reusable workspace. soap_expand_center sorts the centre's neighbour entries
 * into species buckets and stores their vectors, distances and self flags. It then builds the
 * lm-by-entry harmonics matrix and the per-entry weights, and hands off to grid_expansion or to
 * the GTO path; the GTO path fills radial values per entry and runs gto_bucket on each non-empty
 * bucket. SoapWorkspace::prepare must size the per-structure buffers for the same context before
 * any centre is expanded, and prepare_entries resizes the per-entry buffers for each centre.
 * soap_workspace_values mirrors prepare's sizes so the memory can be estimated beforehand.
 */
#include "soap/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/lanes.hpp"
#include "core/numbers.hpp"
#include "soap/harmonics.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid SOAP parameters";

// A thread's arrays, sized from the options and the centre's entries.
template <class T>
void size_to(std::vector<T>& v, int64_t n) {
    // The resize runs inside holding, which receives the workspace label, the element size and the
    // count as a long double; to_size converts the signed count for resize.
    holding({"SOAP workspace", "values", sizeof(T)}, static_cast<long double>(n), [&] { v.resize(to_size(n)); });
}

// Copies view entry k into slot p, which is its position in bucket order. r is taken from the
// stored squared distance, so r and r2 always agree. The species is written only when keep_species
// is set, because in the bucketed path the bucket index already is the species.
void place_entry(const NeighborView& view, int64_t k, int64_t p, int64_t centre, int32_t species, bool keep_species,
                 SoapWorkspace& ws) {
    ws.dx[p] = view.vectors[3 * k];
    ws.dy[p] = view.vectors[3 * k + 1];
    ws.dz[p] = view.vectors[3 * k + 2];
    ws.r2[p] = view.squared_distances[k];
    ws.r[p] = std::sqrt(ws.r2[p]);
    ws.self[p] = is_self_image(view.neighbors, view.shifts, k, centre) ? 1 : 0;
    if (keep_species) {
        ws.neighbor_species[p] = species;
    }
}

// Sums of one (l, m) over a bucket's entries, for every n':
// sums[n'] = sum_j w_j (S_lm(j) R_{l,n'}(j)), entries in order. With the count
// known at compile time the sums stay in registers.
template <class Lanes, int N>
[[gnu::always_inline]] inline void gto_m_sums(const double* __restrict harmonics, const double* __restrict weights,
                                              const double* __restrict radial, int64_t stride, int64_t begin,
                                              int64_t end, double* __restrict sums) {
    // W is the number of doubles per lane vector, so V accumulators hold N sums. For example,
    // Lanes4 with N = 8 gives W = 4 and V = 2. The static_assert is why n_max 6 and 10 are routed
    // to Lanes2: 6 and 10 are not multiples of 4.
    constexpr int W = static_cast<int>(sizeof(Lanes) / sizeof(double));
    static_assert(N % W == 0, "one lane per n'");
    constexpr int V = N / W;
    Lanes acc[V];
    for (int v = 0; v < V; ++v) {
        acc[v] = Lanes{} * 0.0;
    }
    for (int64_t j = begin; j < end; ++j) {
        const double s = harmonics[j];
        const double w = weights[j];
        const double* __restrict R = radial + j * stride;
        for (int v = 0; v < V; ++v) {
            Lanes r;
            // memcpy loads W consecutive radial values with no alignment demand. Entry j's row
            // starts at j * stride, where stride is n_max * L, so the address carries no alignment
            // guarantee.
            std::memcpy(&r, R + W * v, sizeof r);
            // The product order w * (s * r) matches gto_m_sums_any, and each lane sums over j in
            // the same order. The vector and scalar paths therefore give the same sum for each n'.
            acc[v] += w * (s * r);
        }
    }
    // Writes exactly V * W = N doubles, which must fit m_sums; prepare sizes m_sums to n_max.
    std::memcpy(sums, acc, sizeof acc);
}

// Scalar fallback for every n_max the switch does not specialise. It zeroes the sums first because
// sums is reused across (l, m).
inline void gto_m_sums_any(int32_t n_max, const double* __restrict harmonics, const double* __restrict weights,
                           const double* __restrict radial, int64_t stride, int64_t begin, int64_t end,
                           double* __restrict sums) {
    for (int32_t q = 0; q < n_max; ++q) {
        sums[q] = 0.0;
    }
    for (int64_t j = begin; j < end; ++j) {
        const double s = harmonics[j];
        const double w = weights[j];
        const double* __restrict R = radial + j * stride;
        for (int32_t q = 0; q < n_max; ++q) {
            sums[q] += w * (s * R[q]);
        }
    }
}

// Coefficients of one bucket on the GTO basis: for each (l, m) the n_max sums
// G[n'], then c[n][lm] = sum_n' (pi^1.5 beta[l][n][n']) G[n'] in n' order.
// `Wide` is the widest lane vector the processor runs natively.
template <class Wide>
[[gnu::always_inline]] inline void gto_bucket_body(const SoapContext& context, SoapWorkspace& ws, int64_t begin,
                                                   int64_t end, int64_t entries, double* __restrict coefficients) {
    const int32_t n_max = context.sizes.n_max;
    const int32_t L = context.sizes.L;
    const int64_t L2 = context.sizes.L2;
    // Entry j's R_{l,n'} sits at j * NK + l * n_max + n'. The radial pointer below starts at row
    // l, and NK is the stride between entries.
    const int64_t NK = static_cast<int64_t>(n_max) * L;
    const double* __restrict weights = ws.weights.data();
    double* __restrict sums = ws.m_sums.data();
    for (int32_t l = 0; l < L; ++l) {
        // Each l owns an n_max x n_max block of the scaled betas, with row n holding the weights
        // over n'.
        const double* __restrict betas = context.gto_scaled_betas.data() + static_cast<int64_t>(l) * n_max * n_max;
        const double* __restrict radial = ws.gto_values.data() + static_cast<int64_t>(l) * n_max;
        for (int32_t mi = 0; mi <= 2 * l; ++mi) {
            throw_if_cancelled(ws.control);
            // lm runs from l^2 to l^2 + 2l; for l = 2 this is 4..8. Over all l < L the blocks
            // cover 0..L^2 - 1 exactly once, so every coefficient of the bucket is written.
            const int64_t lm = static_cast<int64_t>(l) * l + mi;
            const double* __restrict harmonics = ws.harmonics.data() + lm * entries;
            // Wide is used for n_max 4, 8 and 12, which split evenly into four or two lanes. n_max
            // 6 and 10 split only into two lanes.
            switch (n_max) {
                case 4: gto_m_sums<Wide, 4>(harmonics, weights, radial, NK, begin, end, sums); break;
                case 6: gto_m_sums<Lanes2, 6>(harmonics, weights, radial, NK, begin, end, sums); break;
                case 8: gto_m_sums<Wide, 8>(harmonics, weights, radial, NK, begin, end, sums); break;
                case 10: gto_m_sums<Lanes2, 10>(harmonics, weights, radial, NK, begin, end, sums); break;
                case 12: gto_m_sums<Wide, 12>(harmonics, weights, radial, NK, begin, end, sums); break;
                default: gto_m_sums_any(n_max, harmonics, weights, radial, NK, begin, end, sums); break;
            }
            for (int32_t n = 0; n < n_max; ++n) {
                const double* __restrict row = betas + static_cast<int64_t>(n) * n_max;
                double acc = 0.0;
                for (int32_t q = 0; q < n_max; ++q) {
                    acc += row[q] * sums[q];
                }
                // The coefficient is assigned rather than added, so each bucket block is produced
                // in a single pass.
                coefficients[static_cast<int64_t>(n) * L2 + lm] = acc;
            }
        }
    }
}

// The target attribute lets this one function use AVX2 instructions for the four-lane body while
// the rest of the file stays baseline.
__attribute__((target("avx2"))) void gto_bucket_avx2(const SoapContext& context, SoapWorkspace& ws, int64_t begin,
                                                     int64_t end, int64_t entries, double* __restrict coefficients) {
    gto_bucket_body<Lanes4>(context, ws, begin, end, entries, coefficients);
}

void gto_bucket_baseline(const SoapContext& context, SoapWorkspace& ws, int64_t begin, int64_t end, int64_t entries,
                         double* __restrict coefficients) {
    gto_bucket_body<Lanes2>(context, ws, begin, end, entries, coefficients);
}

// The four-lane body where the processor has AVX2, chosen once.
void gto_bucket(const SoapContext& context, SoapWorkspace& ws, int64_t begin, int64_t end, int64_t entries,
                double* __restrict coefficients) {
    (have_four_lanes() ? gto_bucket_avx2 : gto_bucket_baseline)(context, ws, begin, end, entries, coefficients);
}

// The accumulation over grid points is the grid basis's hot loop; an AVX2
// clone is chosen at load time where the processor has it. Without
// contraction into FMA both clones perform the same IEEE operations in the
// same order, so their results are bit-identical.
__attribute__((target_clones("avx2", "default"))) void grid_expansion(const SoapContext& context,
                                                                      SoapWorkspace& ws, int64_t entries) {
    const int32_t n_max = context.sizes.n_max;
    const int32_t L = context.sizes.L;
    const int64_t L2 = context.sizes.L2;
    const int64_t G = context.sizes.grid;
    const int32_t buckets = context.sizes.buckets;
    double* __restrict T = ws.grid_products.data();
    // T is accumulated with +=, so it is cleared for every centre. Each bucket owns L^2 rows of G
    // grid values.
    std::fill(ws.grid_products.begin(), ws.grid_products.end(), 0.0);
    for (int32_t b = 0; b < buckets; ++b) {
        double* __restrict Tb = T + static_cast<int64_t>(b) * L2 * G;
        for (int64_t k = ws.bucket_offsets[b]; k < ws.bucket_offsets[b + 1]; ++k) {
            // Cancellation is polled per entry here, through throw_if_cancelled_at with the entry
            // index.
            throw_if_cancelled_at(ws.control, k);
            const double rho = ws.r[k];
            const double w = ws.weights[k];
            // The table holds L rows of G values for this distance and is looked up by the bit
            // pattern of rho. Entries at bit-identical distances reuse one table; prepare checked
            // the cache for width L * G.
            const double* __restrict table = ws.grid_cache.lookup(
                double_bits(rho), [&](double* values) { soap_grid_table(context, rho, values); });
            const double* harmonics = ws.harmonics.data();
            {
                // The l = 0 term uses row 0 of the harmonics, whose column k is harmonics[k],
                // together with row 0 of the table.
                const double coef = ((w * kFourPi) * harmonics[k]);
                for (int64_t i = 0; i < G; ++i) {
                    Tb[i] += coef * table[i];
                }
            }
            if (rho <= 1e-14) {
                continue;  // f_l = 0 for every l >= 1
            }
            // power becomes rho^-l by repeated multiplication: 1/rho for l = 1 and 1/rho^2 for l =
            // 2. This divides the degree-l solid harmonic by r^l before it scales table row l.
            const double inverse = 1.0 / rho;
            double power = 1.0;
            for (int32_t l = 1; l < L; ++l) {
                power *= inverse;
                const double f = (power * kFourPi) * w;
                const double* __restrict gl = table + static_cast<int64_t>(l) * G;
                for (int32_t mi = 0; mi <= 2 * l; ++mi) {
                    const int64_t lm = static_cast<int64_t>(l) * l + mi;
                    const double coef = harmonics[lm * entries + k] * f;
                    double* __restrict Tlm = Tb + lm * G;
                    for (int64_t i = 0; i < G; ++i) {
                        Tlm[i] += coef * gl[i];
                    }
                }
            }
        }
    }
    // c[b][n][lm] = sum_i P[i][n] T[b][lm][i], grid points in order.
    const double* __restrict P = context.grid_products.data();
    // Second pass: for each bucket and each lm, the G accumulated values are contracted with
    // context.grid_products row by row into n_max sums. The sums are written to cb[n * L^2 + lm].
    // Empty buckets produce zeros here because their T rows stayed cleared.
    double* __restrict acc = ws.m_sums.data();
    for (int32_t b = 0; b < buckets; ++b) {
        double* __restrict cb = ws.coefficients.data() + static_cast<int64_t>(b) * n_max * L2;
        for (int64_t lm = 0; lm < L2; ++lm) {
            const double* __restrict Tlm = T + (static_cast<int64_t>(b) * L2 + lm) * G;
            for (int32_t n = 0; n < n_max; ++n) {
                acc[n] = 0.0;
            }
            for (int64_t i = 0; i < G; ++i) {
                const double t = Tlm[i];
                const double* __restrict Prow = P + i * n_max;
                for (int32_t n = 0; n < n_max; ++n) {
                    acc[n] += Prow[n] * t;
                }
            }
            for (int32_t n = 0; n < n_max; ++n) {
                cb[static_cast<int64_t>(n) * L2 + lm] = acc[n];
            }
        }
    }
}

}  // namespace

// Called once per structure. With no species, S is taken as 1, so there is still one bucket and
// bucket_offsets has two slots. inner_average takes precedence over outer_average, and only one of
// average or spectrum is sized.
void SoapWorkspace::prepare(const SoapContext& context) {
    const SoapOptions& options = *context.options;
    const SoapSizes& s = context.sizes;
    size_to(harmonic_a, harmonics_scratch_a_size(s.l_max));
    size_to(harmonic_b, harmonics_scratch_b_size(s.l_max));
    size_to(harmonic_row, s.L2);
    size_to(coefficients, s.coefficients);
    size_to(bucket_offsets, checked_add(std::max<int64_t>(s.n_species, 1), 1, kInvalidParameters));
    size_to(bucket_counts, std::max<int64_t>(s.n_species, 1));
    size_to(m_sums, s.n_max);
    if (options.compression == 2) {
        size_to(species_sum, checked_product(kInvalidParameters, s.n_max, s.L2));
    }
    if (options.radial_basis == 1) {
        size_to(grid_products, checked_product(kInvalidParameters, s.buckets, s.L2, s.grid));
        // The cache is checked against the current key and per-entry width. The GTO cache is
        // checked only when gto_cached is set; otherwise the GTO values are recomputed per entry.
        grid_cache.check(context.grid_key, checked_product(kInvalidParameters, s.L, s.grid));
    } else {
        size_to(gto_exps, static_cast<int64_t>(context.gto_unique_b.size()));
        if (context.gto_cached) {
            gto_cache.check(context.gto_key, checked_product(kInvalidParameters, s.n_max, s.L));
        }
    }
    if (options.inner_average) {
        size_to(average, s.coefficients);
    } else if (options.outer_average) {
        size_to(spectrum, s.features);
    }
}

// Per centre: every per-entry array gets E slots, and the harmonics get L^2 x E. neighbor_species
// exists only under compression 1, and gto_values only for the GTO basis.
void SoapWorkspace::prepare_entries(const SoapContext& context, int64_t entries) {
    const SoapSizes& s = context.sizes;
    size_to(harmonics, checked_product(kInvalidParameters, s.L2, entries));
    for (auto* v : {&dx, &dy, &dz, &r2, &r, &weights}) {
        size_to(*v, entries);
    }
    size_to(self, entries);
    if (context.options->compression == 1) {
        size_to(neighbor_species, entries);
    }
    if (context.options->radial_basis == 0) {
        size_to(gto_values, checked_product(kInvalidParameters, entries, s.n_max, s.L));
    }
}

long double soap_workspace_values(const SoapContext& context) {
    const SoapOptions& options = *context.options;
    const SoapSizes& s = context.sizes;
    const auto N = static_cast<long double>(s.n_max);
    const auto L2 = static_cast<long double>(s.L2);
    const auto K = static_cast<long double>(s.coefficients);
    // Each term matches a buffer sized in prepare: the two harmonic scratches, harmonic_row (L2),
    // coefficients (K), bucket_offsets and bucket_counts (2S + 1, int64 being the width of a
    // double) and m_sums (N).
    const auto S = static_cast<long double>(std::max<int32_t>(s.n_species, 1));
    // A full cache: its values, and 12 bytes for each of at most four slots
    // an entry.
    const auto cache = [](long double width) {
        // A cache holds floor(budget / width) entries, at least one. Six doubles per entry account
        // for four 12-byte slots. With a width of 40 and a budget of 4000, that gives 100 entries
        // and 4000 + 600 = 4600 values.
        const long double entries =
            std::max(1.0L, std::floor(static_cast<long double>(kSoapRadialCacheBudget) / std::max(width, 1.0L)));
        return entries * width + 6.0L * entries;
    };
    long double values = static_cast<long double>(harmonics_scratch_a_size(s.l_max)) +
                         static_cast<long double>(harmonics_scratch_b_size(s.l_max)) + L2 + K + 2.0L * S + 1.0L + N;
    if (options.compression == 2) {
        values += N * L2;
    }
    if (options.radial_basis == 1) {
        const auto G = static_cast<long double>(s.grid);
        values += static_cast<long double>(s.buckets) * L2 * G + cache(static_cast<long double>(s.L) * G);
    } else {
        values += static_cast<long double>(context.gto_unique_b.size());
        if (context.gto_cached) {
            values += cache(N * static_cast<long double>(s.L));
        }
    }
    if (options.inner_average) {
        values += K;
    } else if (options.outer_average) {
        values += static_cast<long double>(s.features);
    }
    return values;
}

SoapWorkspace& thread_soap_workspace() {
    // Each thread gets its own workspace, constructed on that thread's first call, so workspaces
    // are never shared between threads.
    static thread_local SoapWorkspace workspace;
    return workspace;
}

// x is r in units of r0. Function 1 is (1 - 3x^2 + 2x^3)^m scaled by c, which is 1 at x = 0 and 0
// at x = 1; at x = 0.5 the base is 0.5. Function 2 is c / (x^m + d), and function 3 is c / (e^-x +
// d). Any other selector throws.
double soap_weight_function(const SoapOptions& options, double r) {
    const double x = r / options.weighting_r0;
    const double c = options.weighting_c;
    const double d = options.weighting_d;
    const double m = options.weighting_m;
    switch (options.weighting_function) {
        case 1: {
            if (r > options.weighting_r0) {
                return 0.0;
            }
            // 1 + 2x^3 - 3x^2 is never negative on [0, 1]; rounding near
            // x = 1 may make it so, and a negative base to a fractional
            // power would be NaN.
            const double base = std::max((x + x) * x * x + 1.0 - (3.0 * x) * x, 0.0);
            return c * std::pow(base, m);
        }
        case 2:
            return c / (std::pow(x, m) + d);
        case 3:
            return c / (std::exp(-x) + d);
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
}

// Follows soap_weight's rules: a self image under w0 has a constant weight, and so does an entry
// without a weighting function. Otherwise the function's derivative is scaled by the species
// weight.
double soap_weight_derivative(const SoapOptions& options, bool is_self, int32_t species_index, double r) {
    if (!options.weighting_has_function || (is_self && options.weighting_has_w0)) {
        return 0.0;
    }
    return soap_weight_function_derivative(options, r) *
           options.species_weights[static_cast<std::size_t>(species_index)];
}

double soap_weight_function_derivative(const SoapOptions& options, double r) {
    const double r0 = options.weighting_r0;
    const double x = r / r0;
    const double c = options.weighting_c;
    const double d = options.weighting_d;
    const double m = options.weighting_m;
    double dw = 0.0;
    switch (options.weighting_function) {
        case 1: {
            // For m = 0 the weight is the constant c inside r0, so its derivative stays 0.
            if (r > r0 || m == 0.0) {
                break;
            }
            const double base = std::max((x + x) * x * x + 1.0 - (3.0 * x) * x, 0.0);
            // At base 0, pow(base, m - 1) would be infinite for m < 1, so the derivative is left
            // at 0.
            if (base == 0.0) {
                break;
            }
            // d/dx (1 + 2x^3 - 3x^2) = 6x^2 - 6x
            dw = c * m * std::pow(base, m - 1.0) * ((6.0 * x) * (x - 1.0)) / r0;
            break;
        }
        case 2: {
            // Skipped for m = 0 because x^m is then constant, and at x = 0 because pow(0, m - 1)
            // diverges for m < 1.
            if (m == 0.0 || x == 0.0) {
                break;
            }
            const double denominator = std::pow(x, m) + d;
            dw = -c * m * std::pow(x, m - 1.0) / r0 / (denominator * denominator);
            break;
        }
        case 3: {
            const double e = std::exp(-x);
            const double denominator = e + d;
            // d/dx of c / (e^-x + d) is c e^-x / (e^-x + d)^2, divided by r0 for r.
            dw = c * e / r0 / (denominator * denominator);
            break;
        }
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
    return dw;
}

// Order matters: the function value comes first, and w0 then replaces it for the centre's own
// image. Without a function the base is 1. The species weight always multiplies the result.
double soap_weight(const SoapOptions& options, bool is_self, int32_t species_index, double r) {
    double w = 1.0;
    if (options.weighting_has_function) {
        w = soap_weight_function(options, r);
    }
    if (is_self && options.weighting_has_w0) {
        w = options.weighting_w0;
    }
    return w * options.species_weights[static_cast<std::size_t>(species_index)];
}

void soap_expand_center(const SoapContext& context, const NeighborList& list, const int32_t* atom_species,
                        int64_t centre, SoapWorkspace& ws) {
    const SoapOptions& options = *context.options;
    const SoapSizes& s = context.sizes;
    const NeighborView view = neighbors_of(list, centre);
    const int64_t E = view.count;
    ws.prepare_entries(context, E);
    // Zeroed up front because the GTO path skips empty buckets and leaves their blocks untouched.
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);

    // Species buckets: a counting sort that keeps list order inside a bucket.
    const bool single = s.buckets == 1;
    const bool compressed = options.compression == 1;
    // With one bucket, entries keep list order (p = k). Under compression 1 each entry's species
    // is kept for its weight.
    if (single) {
        ws.bucket_offsets[0] = 0;
        ws.bucket_offsets[1] = E;
        for (int64_t k = 0; k < E; ++k) {
            const int32_t species = compressed ? atom_species[view.neighbors[k]] : 0;
            place_entry(view, k, k, centre, species, compressed, ws);
        }
    } else {
        // Counting sort: count per species, turn counts into offsets, then reuse the counts as
        // write cursors. Species 1, 0, 1 give counts 1, 2, offsets 0, 1, 3 and cursors 0, 1, so
        // the entries land at slots 1, 0 and 2. The species index addresses the bucket directly.
        std::fill(ws.bucket_counts.begin(), ws.bucket_counts.end(), 0);
        for (int64_t k = 0; k < E; ++k) {
            ++ws.bucket_counts[atom_species[view.neighbors[k]]];
        }
        ws.bucket_offsets[0] = 0;
        for (int32_t b = 0; b < s.buckets; ++b) {
            ws.bucket_offsets[b + 1] = ws.bucket_offsets[b] + ws.bucket_counts[b];
            ws.bucket_counts[b] = ws.bucket_offsets[b];  // now the cursor of bucket b
        }
        for (int64_t k = 0; k < E; ++k) {
            const int32_t species = atom_species[view.neighbors[k]];
            const int64_t p = ws.bucket_counts[species]++;
            place_entry(view, k, p, centre, species, false, ws);
        }
    }

    throw_if_cancelled(ws.control);
    // Solid harmonics, stored row by row so each (l, m) sum runs over
    // consecutive memory.
    const int64_t L2 = s.L2;
    double* row = ws.harmonic_row.data();
    // When the row routine reports false, each entry's harmonics are computed singly and scattered
    // into column p of the lm x E matrix.
    const bool rows_done = soap_solid_harmonics_rows(s.l_max, context.harmonic_norms.data(), ws.dx.data(),
                                                     ws.dy.data(), ws.dz.data(), E, ws.harmonics.data());
    for (int64_t p = 0; p < E && !rows_done; ++p) {
        soap_solid_harmonics(s.l_max, context.harmonic_norms.data(), ws.dx[p], ws.dy[p], ws.dz[p], row,
                             ws.harmonic_a.data(), ws.harmonic_b.data());
        for (int64_t lm = 0; lm < L2; ++lm) {
            ws.harmonics[lm * E + p] = row[lm];
        }
    }

    throw_if_cancelled(ws.control);
    for (int32_t b = 0; b < s.buckets; ++b) {
        for (int64_t p = ws.bucket_offsets[b]; p < ws.bucket_offsets[b + 1]; ++p) {
            // The bucket index serves as the species except under compression 1, where all entries
            // share bucket 0 and keep their own species.
            const int32_t species = compressed ? ws.neighbor_species[p] : b;
            ws.weights[p] = soap_weight(options, ws.self[p] != 0, species, ws.r[p]);
        }
    }

    if (options.radial_basis == 1) {
        // The grid path writes every bucket's coefficients itself, so the GTO stages below are
        // skipped.
        grid_expansion(context, ws, E);
        return;
    }

    const int64_t NK = static_cast<int64_t>(s.n_max) * s.L;
    for (int64_t p = 0; p < E; ++p) {
        throw_if_cancelled_at(ws.control, p);
        // Each entry gets NK radial values. When gto_cached is set they are looked up by the bit
        // pattern of r2 and copied; otherwise they are computed in place, with gto_exps as scratch
        // for the distinct exponents.
        double* dst = ws.gto_values.data() + p * NK;
        const double r2 = ws.r2[p];
        if (context.gto_cached) {
            const double* src = ws.gto_cache.lookup(
                double_bits(r2), [&](double* values) { soap_gto_values(context, r2, values, ws.gto_exps.data()); });
            std::copy(src, src + NK, dst);
        } else {
            soap_gto_values(context, r2, dst, ws.gto_exps.data());
        }
    }
    for (int32_t b = 0; b < s.buckets; ++b) {
        if (ws.bucket_offsets[b] == ws.bucket_offsets[b + 1]) {
            continue;  // a species without neighbours keeps its block at zero
        }
        gto_bucket(context, ws, ws.bucket_offsets[b], ws.bucket_offsets[b + 1], E,
                   ws.coefficients.data() + static_cast<int64_t>(b) * s.n_max * L2);
    }
}

}  // namespace zentravolix
