// Position and strain gradients of the ACSF rows, derived by hand.
//
// A row of centre i depends on the vectors d_e (image minus centre) of its
// entries. For every entry the kernel forms g_e = d row / d d_e and hands it
// to the shared gradient layout (core/gradients.hpp), which turns it into
// the gradients of the atoms and the strain.
//
// With r = |d|, fc(r) = (cos(pi r / r_cut) + 1) / 2 and
// fc'(r) = -(pi / (2 r_cut)) sin(pi r / r_cut), every radial term v(r) has
// d v / d d = (v'(r) / r) d: a coefficient of the entry's own vector.
//
// An angular term of the pair (j, k) depends on d_j and d_k (r_jk is
// |d_j - d_k|, and cos = d_j . d_k / (r_j r_k)); its derivative with respect
// to d_j is A_j d_j + C d_k and with respect to d_k it is A_k d_k + C d_j,
// with one cross coefficient C shared by both. So each entry keeps the
// coefficient of its own vector (one value a column) and a vector part
// (three values a column), filled pair after pair; the entry's derivative is
// their sum, formed once, before it goes to the layout.
//
// For G4, t = T X D with T = 2 B^zeta, B = (1 + lambda cos) / 2,
// X = exp(-eta (r_j^2 + r_k^2 + r_jk^2)) and D = fc_j fc_k fc_jk:
//   C   =  T' X D / (r_j r_k) + 2 eta T X D - T X g,
//   A_j = -T' X D cos / r_j^2 - 4 eta T X D + T X (h_j + g),
// where T' = dT/dcos = zeta lambda B^(zeta - 1), g = fc_j fc_k fc_jk' / r_jk
// and h_j = fc_k fc_jk fc_j' / r_j (A_k likewise). For G5, t = T Y N with
// Y = exp(-eta (r_j^2 + r_k^2)) and N = fc_j fc_k:
//   C   =  T' Y N / (r_j r_k),
//   A_j = -T' Y N cos / r_j^2 - 2 eta T Y N + T Y fc_k fc_j' / r_j.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

#include <emmintrin.h>

#include "acsf/acsf.hpp"
#include "acsf/acsf_kernel.hpp"
#include "core/checked.hpp"
#include "core/gradients.hpp"
#include "core/lanes.hpp"

namespace zentravolix {

namespace {

using acsf_kernel::BlockSetup;
using acsf_kernel::integer_power;

constexpr const char* kNonFiniteGradients = "ACSF parameters give non-finite gradients";
constexpr const char* kScratch = "ACSF gradient scratch";

// Spare records past the last, for the last group of lanes.
constexpr std::size_t kPad = 4;

// The parameters the derivative kernel reads, in the order of its loops.
struct DerivativeTables {
    explicit DerivativeTables(const BlockSetup& setup) {
        const AcsfOptions& opt = setup.options;
        for (std::size_t u = 0; u < setup.powers.size(); ++u) {
            const auto [zeta, lambda] = setup.powers[u];
            zeta_lambda.push_back(zeta * lambda);
            zeta_minus_one.push_back(zeta - 1.0);
        }
        for (uint64_t u : setup.cache.eta_index) {
            g4_eta_of.push_back(static_cast<std::size_t>(u));
        }
        for (int64_t l = 0; l < opt.n_g4; ++l) {
            const double eta = opt.g4_params[static_cast<std::size_t>(3 * l)];
            g4_two_eta.push_back(2.0 * eta);
            g4_four_eta.push_back(4.0 * eta);
        }
        for (int64_t l = 0; l < opt.n_g5; ++l) {
            g5_two_eta.push_back(2.0 * opt.g5_params[static_cast<std::size_t>(3 * l)]);
        }
    }

    std::vector<double> zeta_lambda;     // per distinct (zeta, lambda)
    std::vector<double> zeta_minus_one;  // per distinct (zeta, lambda)
    std::vector<std::size_t> g4_eta_of;  // per G4 function, its distinct eta
    std::vector<double> g4_two_eta;
    std::vector<double> g4_four_eta;
    std::vector<double> g5_two_eta;
};

// Per thread, grown to the largest centre met and never shrunk.
struct GradientScratch {
    // Per kept entry: vector, squared distance, distance, cutoff and its
    // derivative, species index and entry number.
    std::vector<double> x, y, z, squared, r, fc, dfc;
    std::vector<int64_t> species, entry;
    // exp(-eta r^2) of every kept entry for every distinct G5 eta, eta-major.
    std::vector<double> g5_factors;
    // Per kept entry, 4 x w values for the w columns it reaches: the vector
    // part (3 x w, component-major) and the coefficient of the entry's own
    // vector (w).
    std::vector<double> grad;
    std::vector<double> unused_row;  // the row sums of a centre taken in chunks
    // 3 x the row's width, zero but while one entry's derivative is spread
    // over it for the layout.
    std::vector<double> full;
    // Per later neighbour of the pair loop's k: T and dT/dcos per distinct
    // power and the G5 exponentials; per pair the G4 exponentials.
    std::vector<double> powers, power_slopes, exps, g5_exps;
    // Per later neighbour of the pair loop's k.
    std::vector<double> cosine, flat, rjk, s3, angle, sine;
    // Per kept entry: 1 / r, 1 / r^2 and fc' / r (divisions are the slow
    // part of a pair, and only the row's cosine needs the row kernel's).
    std::vector<double> inv_r, inv_r2, dfc_over_r;
    std::vector<int64_t> block_of;
};

GradientScratch& gradient_scratch() {
    thread_local GradientScratch scratch;
    return scratch;
}

// sin(x) for x in [0, pi] (a cutoff's angle), to about one unit in the last
// place of its size: the odd Taylor series of the nearer of x and pi - x,
// whose terms past x^21 / 21! stay below 1e-18 there. The row keeps the
// library's cosine; the sine only enters the derivatives.
// Lane by lane, or for one double (V = double).
// (Vectors go by reference: these bodies are inlined into the four-lane
// kernel, and a vector passed by value would change the baseline's ABI.)
template <class V>
[[gnu::always_inline]] inline void sine_of_cutoff_angles(const V& x, V& out) {
    const V other = kPi - x;
    const V y = (other < x) ? other : x;
    const V y2 = y * y;
    V p = V{} + 1.0 / 51090942171709440000.0;  // 1 / 21!
    p = p * y2 - 1.0 / 121645100408832000.0;
    p = p * y2 + 1.0 / 355687428096000.0;
    p = p * y2 - 1.0 / 1307674368000.0;
    p = p * y2 + 1.0 / 6227020800.0;
    p = p * y2 - 1.0 / 39916800.0;
    p = p * y2 + 1.0 / 362880.0;
    p = p * y2 - 1.0 / 5040.0;
    p = p * y2 + 1.0 / 120.0;
    p = p * y2 - 1.0 / 6.0;
    p = p * y2 + 1.0;
    out = p * y;
}

inline double sine_of_cutoff_angle(double x) {
    double out;
    sine_of_cutoff_angles(x, out);
    return out;
}

// Correctly rounded square roots, lane by lane, as the scalar one.
template <class V>
[[gnu::always_inline]] inline void lane_sqrt(const V& x, V& out) {
    if constexpr (sizeof(V) == 16) {
        out = reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
    } else {
        const __m128d low = reinterpret_cast<__m128d>(__builtin_shufflevector(x, x, 0, 1));
        const __m128d high = reinterpret_cast<__m128d>(__builtin_shufflevector(x, x, 2, 3));
        const Lanes2 root_low = reinterpret_cast<Lanes2>(_mm_sqrt_pd(low));
        const Lanes2 root_high = reinterpret_cast<Lanes2>(_mm_sqrt_pd(high));
        out = __builtin_shufflevector(root_low, root_high, 0, 1, 2, 3);
    }
}

// std::sin of an argument whose cosine the row takes: kept apart from that
// std::cos, which the compiler would otherwise merge with it into one call
// whose cosine need not be the same bits.
inline double separate_sin(double x) {
    asm("" : "+x"(x));
    return std::sin(x);
}

// Where one angular block of a pair adds: the row's columns, and the same
// columns of the two entries' own-vector coefficients and vector parts.
struct PairTargets {
    double* row;
    double* own_j;
    double* own_k;
    double* vec_j[3];
    double* vec_k[3];
};

// Per function of a block: its power (twice the power and the slope dT/dcos
// of every distinct (zeta, lambda)) and its exponential.
struct PairFactors {
    const double* powers;  // of the pair: powers[u * power_stride]
    const double* slopes;
    std::size_t power_stride;
    const double* exps;    // exps[u * exp_stride]
    std::size_t exp_stride;
    const std::size_t* power_of;
    const std::size_t* exp_of;
};

// The per-function part of a pair, n functions side by side: the row term
// tx d (the product the row kernel forms), and
//   C = tpx cross - tx g (+ cross_eta tx d for G4),
//   A_j = (tx h_j - tpx self_j) - self_eta tx d (and A_k),
// added to the two entries (the vector parts take C times the other
// entry's vector).
template <class V, bool kCrossEta>
[[gnu::always_inline]] inline void add_pair_functions(std::size_t n, const PairFactors& f,
                                                      const double* __restrict cross_eta,
                                                      const double* __restrict self_eta, double d, double cross,
                                                      double g, double self_j, double self_k, double h_j, double h_k,
                                                      const double* dj, const double* dk, const PairTargets& t) {
    constexpr std::size_t W = sizeof(V) / sizeof(double);
    double* __restrict row = t.row;
    double* __restrict own_j = t.own_j;
    double* __restrict own_k = t.own_k;
    double* __restrict vj[3] = {t.vec_j[0], t.vec_j[1], t.vec_j[2]};
    double* __restrict vk[3] = {t.vec_k[0], t.vec_k[1], t.vec_k[2]};
    // One function's terms: every lane does the scalar operations in order.
    const auto step = [&]<class T>(std::size_t l, T) {
        // T x and T' x of each function, put together in registers (a
        // vector load of values just stored one by one would stall).
        T txl, tpxl, se, ce{};
        if constexpr (std::is_same_v<T, double>) {
            const double x = f.exps[f.exp_of[l] * f.exp_stride];
            txl = f.powers[f.power_of[l] * f.power_stride] * x;
            tpxl = f.slopes[f.power_of[l] * f.power_stride] * x;
        } else {
            for (std::size_t i = 0; i < sizeof(T) / sizeof(double); ++i) {
                const double x = f.exps[f.exp_of[l + i] * f.exp_stride];
                txl[i] = f.powers[f.power_of[l + i] * f.power_stride] * x;
                tpxl[i] = f.slopes[f.power_of[l + i] * f.power_stride] * x;
            }
        }
        load_lanes(se, self_eta + l);
        if constexpr (kCrossEta) {
            load_lanes(ce, cross_eta + l);
        }
        const T txd = txl * d;
        T c = tpxl * cross - txl * g;
        if constexpr (kCrossEta) {
            c += ce * txd;
        }
        const T shared = se * txd;
        const T a_j = (txl * h_j - tpxl * self_j) - shared;
        const T a_k = (txl * h_k - tpxl * self_k) - shared;
        const auto add = [l](double* p, T v) {
            T sum;
            load_lanes(sum, p + l);
            sum += v;
            store_lanes(p + l, sum);
        };
        add(row, txd);
        add(own_j, a_j);
        add(own_k, a_k);
        for (int a = 0; a < 3; ++a) {
            add(vj[a], c * dk[a]);
            add(vk[a], c * dj[a]);
        }
    };
    std::size_t l = 0;
    for (; l + W <= n; l += W) {
        step(l, V{});
    }
    for (; l < n; ++l) {
        step(l, 0.0);
    }
}

std::atomic<std::size_t> scratch_budget{std::size_t{32} << 20};

// The row of centre i, the same bits as the row kernel makes (every value
// formed by the same operations on the same operands, and every column
// summed in the same order, pair after pair), and the derivatives of the
// row with respect to its entries' vectors, handed to the sink entry by
// entry.
//
// The derivatives of all entries are held at once when they fit the scratch
// budget, as they nearly always do. A centre with very many neighbours and
// wide rows (a thin cell at a long cut-off) instead takes its entries in
// chunks that fit: each pair of chunks is worked through on its own, and its
// entries' sums are added to the sink, which adds them up. Its row then comes
// from the row kernel, as the pairs are not met in the row kernel's order.
template <class V>
[[gnu::always_inline]] inline void centre_gradients_body(const BlockSetup& setup, const DerivativeTables& tables,
                                                         int64_t i, double* row, EntrySink& sink) {
    const AcsfOptions& opt = setup.options;
    const NeighborView view = neighbors_of(setup.list, i);
    const double r_cut = opt.r_cut;
    const double half_pi_over_cut = 0.5 * kPi / r_cut;
    const auto F = static_cast<std::size_t>(setup.feature_count);
    // An entry of species s reaches only its radial block and the S angular
    // blocks of the pairs (s, t): its scratch holds those columns alone, the
    // radial block first, then the block of partner species t at R + t A.
    const auto R = static_cast<std::size_t>(setup.radial_width);
    const auto A = static_cast<std::size_t>(opt.n_g4 + opt.n_g5);
    const std::size_t w = R + static_cast<std::size_t>(setup.n_species) * A;
    const std::size_t stride = 4 * w;
    constexpr std::size_t W = sizeof(V) / sizeof(double);
    GradientScratch& s = gradient_scratch();
    const auto capacity = static_cast<std::size_t>(view.count);
    // The lanes of the last group of later neighbours read up to W - 1
    // records past the end: harmless values, never used.
    const std::size_t padded = capacity + kPad;
    double* xs = grown_scratch(s.x, padded, kScratch);
    double* ys = grown_scratch(s.y, padded, kScratch);
    double* zs = grown_scratch(s.z, padded, kScratch);
    double* sqs = grown_scratch(s.squared, padded, kScratch);
    double* rs = grown_scratch(s.r, padded, kScratch);
    double* fcs = grown_scratch(s.fc, padded, kScratch);
    double* dfcs = grown_scratch(s.dfc, padded, kScratch);
    int64_t* sps = grown_scratch(s.species, capacity, kScratch);
    int64_t* entries = grown_scratch(s.entry, capacity, kScratch);

    const std::size_t budget = scratch_budget.load(std::memory_order_relaxed);
    const long double record_bytes = 8.0L * static_cast<long double>(stride);
    const bool whole = static_cast<long double>(capacity) * record_bytes <= static_cast<long double>(budget);
    const std::size_t chunk =
        whole ? capacity : std::max<std::size_t>(1, static_cast<std::size_t>(budget / (2.0L * record_bytes)));
    const std::size_t slots = whole ? capacity : 2 * chunk;
    if (s.grad.size() < slots * stride) {
        holding_in_memory({"ACSF gradient scratch", "values", 8.0},
                          static_cast<long double>(slots) * static_cast<long double>(stride),
                          [&] { s.grad.resize(slots * stride); });
    }
    double* grad = s.grad.data();
    double* row_sums = row;
    if (!whole) {
        acsf_kernel::compute_centre(setup, i, row);
        row_sums = grown_scratch(s.unused_row, F, kScratch);
    }
    std::fill(row_sums, row_sums + F, 0.0);

    const int64_t n_g2 = opt.n_g2;
    const int64_t n_g3 = opt.n_g3;
    const double* g2 = opt.g2_params.data();
    const double* g3 = opt.g3_params.data();
    // Radial functions: each entry's terms, and d v / d d = (v'(r) / r) d.
    // An entry on top of the centre (another atom at its position) has no
    // direction: it adds to the row, but the functions have no derivative
    // there, and it forms no angular pair.
    std::size_t m = 0;
    acsf_kernel::EntryPoll poll(setup.control, setup.radial_width);
    for (int64_t e = 0; e < view.count; ++e) {
        poll(e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const int64_t species = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        const double squared = view.squared_distances[e];
        const double r = std::sqrt(squared);
        const double angle = kPi * r / r_cut;
        const double fc = 0.5 * (std::cos(angle) + 1.0);
        double* block = row_sums + species * setup.radial_width;
        block[0] += fc;
        if (r == 0.0 || !whole) {
            for (int64_t k = 0; k < n_g2; ++k) {
                const double eta = g2[2 * k];
                const double d = r - g2[2 * k + 1];
                block[1 + k] += std::exp(-eta * d * d) * fc;
            }
            for (int64_t k = 0; k < n_g3; ++k) {
                block[1 + n_g2 + k] += std::cos(r * g3[k]) * fc;
            }
            if (r == 0.0) {
                continue;
            }
        }
        const double dfc = -half_pi_over_cut * sine_of_cutoff_angle(angle);
        if (whole) {
            double* own = grad + m * stride;
            std::fill(own, own + stride, 0.0);
            own += 3 * w;
            own[0] = dfc / r;
            for (int64_t k = 0; k < n_g2; ++k) {
                const double eta = g2[2 * k];
                const double d = r - g2[2 * k + 1];
                const double x = std::exp(-eta * d * d);
                block[1 + k] += x * fc;
                own[1 + k] = (x * (dfc - 2.0 * eta * d * fc)) / r;
            }
            for (int64_t k = 0; k < n_g3; ++k) {
                const double kappa = g3[k];
                const double c = std::cos(r * kappa);
                block[1 + n_g2 + k] += c * fc;
                own[1 + n_g2 + k] = (c * dfc - kappa * separate_sin(r * kappa) * fc) / r;
            }
        }
        const double* v = view.vectors + 3 * e;
        xs[m] = v[0];
        ys[m] = v[1];
        zs[m] = v[2];
        sqs[m] = squared;
        rs[m] = r;
        fcs[m] = fc;
        dfcs[m] = dfc;
        sps[m] = species;
        entries[m] = e;
        ++m;
    }
    for (std::size_t q = m; q < m + kPad; ++q) {
        xs[q] = ys[q] = zs[q] = sqs[q] = fcs[q] = dfcs[q] = 0.0;
        rs[q] = 1.0;
    }
    // The radial derivatives of record q (chunks only; the whole road makes
    // them with the row's values).
    const auto radial_derivatives = [&](std::size_t q, double* own) {
        const double r = rs[q];
        const double fc = fcs[q];
        const double dfc = dfcs[q];
        own[0] = dfc / r;
        for (int64_t k = 0; k < n_g2; ++k) {
            const double eta = g2[2 * k];
            const double d = r - g2[2 * k + 1];
            own[1 + k] = (std::exp(-eta * d * d) * (dfc - 2.0 * eta * d * fc)) / r;
        }
        for (int64_t k = 0; k < n_g3; ++k) {
            const double kappa = g3[k];
            own[1 + n_g2 + k] = (std::cos(r * kappa) * dfc - kappa * std::sin(r * kappa) * fc) / r;
        }
    };

    const std::size_t n4 = static_cast<std::size_t>(opt.n_g4);
    const std::size_t n5 = static_cast<std::size_t>(opt.n_g5);
    const int64_t angular_width = opt.n_g4 + opt.n_g5;
    const int64_t angular_start = setup.n_species * setup.radial_width;
    const std::size_t n_powers = setup.powers.size();
    const std::size_t n_etas = setup.cache.unique_etas.size();
    const std::size_t n_g5_etas = setup.g5_etas.size();
    const bool angular = setup.angular && m >= 2;
    double* g5_factors = grown_scratch(s.g5_factors, n_g5_etas * m + kPad, kScratch);
    for (std::size_t u = 0; u < n_g5_etas && angular; ++u) {
        for (std::size_t q = 0; q < m; ++q) {
            g5_factors[u * m + q] = std::exp(-setup.g5_etas[u] * sqs[q]);
        }
    }
    // Per later neighbour j of k, pstride slots per distinct value: twice
    // the power and its slope dT/dcos per distinct (zeta, lambda), the G5
    // exponentials per distinct G5 eta; the angle's cosine, whether it was
    // clamped, r_jk, the sum of the three squared sides, the cutoff's angle
    // and its sine.
    const std::size_t pstride = m + kPad;
    double* powers = grown_scratch(s.powers, std::max<std::size_t>(n_powers, 1) * pstride, kScratch);
    double* slopes = grown_scratch(s.power_slopes, std::max<std::size_t>(n_powers, 1) * pstride, kScratch);
    double* g5_exps = grown_scratch(s.g5_exps, std::max<std::size_t>(n_g5_etas, 1) * pstride, kScratch);
    double* exps = grown_scratch(s.exps, std::max<std::size_t>(n_etas, 1), kScratch);
    int64_t* block_of = grown_scratch(s.block_of, static_cast<std::size_t>(setup.n_species), kScratch);
    double* cosines = grown_scratch(s.cosine, pstride, kScratch);
    double* flats = grown_scratch(s.flat, pstride, kScratch);
    double* rjks = grown_scratch(s.rjk, pstride, kScratch);
    double* s3s = grown_scratch(s.s3, pstride, kScratch);
    double* angles = grown_scratch(s.angle, pstride, kScratch);
    double* sines = grown_scratch(s.sine, pstride, kScratch);
    double* inv_rs = grown_scratch(s.inv_r, std::max<std::size_t>(m, 1), kScratch);
    double* inv_r2s = grown_scratch(s.inv_r2, std::max<std::size_t>(m, 1), kScratch);
    double* dfc_over_rs = grown_scratch(s.dfc_over_r, std::max<std::size_t>(m, 1), kScratch);
    for (std::size_t q = 0; q < m && angular; ++q) {
        inv_rs[q] = 1.0 / rs[q];
        inv_r2s[q] = inv_rs[q] * inv_rs[q];
        dfc_over_rs[q] = dfcs[q] * inv_rs[q];
    }
    const double* etas = setup.cache.unique_etas.data();
    const std::size_t* g4_eta_of = tables.g4_eta_of.data();

    // The pairs (k, j), k in [k0, k1), j in [max(k + 1, j0), j1), k's and
    // j's derivatives at scratch_of(record).
    const auto pairs = [&](std::size_t k0, std::size_t k1, std::size_t j0, std::size_t j1, auto&& scratch_of) {
        for (std::size_t k = k0; k < k1; ++k) {
            throw_if_cancelled(setup.control);
            const std::size_t first = std::max(k + 1, j0);
            const double dk[3] = {xs[k], ys[k], zs[k]};
            const double sqk = sqs[k];
            const double rk = rs[k];
            const double inv_rk = inv_rs[k];
            const double inv_r2k = inv_r2s[k];
            const double dfck_over_r = dfc_over_rs[k];
            const double fck = fcs[k];
            acsf_kernel::angular_blocks_of(sps[k], setup.n_species, angular_start, angular_width, block_of);
            // What depends on j alone, W later neighbours at a time, each
            // lane by the row kernel's operations.
            const V xk = V{} + dk[0];
            const V yk = V{} + dk[1];
            const V zk = V{} + dk[2];
            const V one = V{} + 1.0;
            const V minus_one = V{} - 1.0;
            const V zero = V{};
            for (std::size_t j = first; j < j1; j += W) {
                V xj, yj, zj, rj, sqj;
                load_lanes(xj, xs + j);
                load_lanes(yj, ys + j);
                load_lanes(zj, zs + j);
                load_lanes(rj, rs + j);
                load_lanes(sqj, sqs + j);
                V c = (xk * xj + yk * yj + zk * zj) / (rj * rk);
                // As the row kernel: rounding can push collinear neighbours
                // just past +-1. There cos is at its extreme and its
                // derivative is zero.
                const V flat = ((minus_one < c) & (c < one)) ? zero : one;
                store_lanes(flats + j, flat);
                c = (minus_one < c) ? c : minus_one;
                c = (c < one) ? c : one;
                store_lanes(cosines + j, c);
                if (n4 > 0) {
                    const V ux = xj - xk;
                    const V uy = yj - yk;
                    const V uz = zj - zk;
                    const V rjk_sq = ux * ux + uy * uy + uz * uz;
                    V rjk;
                    lane_sqrt(rjk_sq, rjk);
                    const V angle = rjk * kPi / r_cut;
                    store_lanes(rjks + j, rjk);
                    const V s3 = sqj + sqk + rjk_sq;
                    store_lanes(s3s + j, s3);
                    store_lanes(angles + j, angle);
                    const V pi = V{} + kPi;
                    const V within = (angle < pi) ? angle : pi;
                    V sine;
                    sine_of_cutoff_angles(within, sine);
                    store_lanes(sines + j, sine);
                }
            }
            for (std::size_t u = 0; u < n_powers; ++u) {
                const double lambda = setup.powers[u].second;
                const unsigned n = setup.power_exponent[u];
                double* const power_u = powers + u * pstride;
                double* const slope_u = slopes + u * pstride;
                // integer_power lane by lane, its products in its order
                const auto multiplied = [&](const V& base, unsigned e, V& out) {
                    V factor = base;
                    out = one;
                    for (;;) {
                        if ((e & 1U) != 0U) {
                            out *= factor;
                        }
                        e >>= 1U;
                        if (e == 0U) {
                            return;
                        }
                        factor *= factor;
                    }
                };
                for (std::size_t j = first; j < j1; j += W) {
                    V c, flat;
                    load_lanes(c, cosines + j);
                    load_lanes(flat, flats + j);
                    const V base = (1.0 + lambda * c) * 0.5;
                    V power = base;
                    V slope = one;
                    if (n > 1U) {
                        multiplied(base, n, power);
                        if (n == 2U) {
                            slope = base;
                        } else {
                            multiplied(base, n - 1U, slope);
                        }
                    } else if (n == 0U) {
                        for (std::size_t l = 0; l < W; ++l) {
                            power[l] = std::pow(base[l], setup.powers[u].first);
                            slope[l] = std::pow(base[l], tables.zeta_minus_one[u]);
                        }
                    }
                    const V twice = 2.0 * power;
                    store_lanes(power_u + j, twice);
                    // 0 x T keeps the NaN of a negative base at a flat angle.
                    const V slope_out = (flat != zero) ? 0.0 * power : tables.zeta_lambda[u] * slope;
                    store_lanes(slope_u + j, slope_out);
                }
            }
            for (std::size_t u = 0; u < n_g5_etas && n5 > 0; ++u) {
                const double fk = g5_factors[u * m + k];
                for (std::size_t j = first; j < j1; j += W) {
                    V fj;
                    load_lanes(fj, g5_factors + u * m + j);
                    const V product = fj * fk;
                    store_lanes(g5_exps + u * pstride + j, product);
                }
            }
            double* const grad_k = scratch_of(k);
            for (std::size_t j = first; j < j1; ++j) {
                const double dj[3] = {xs[j], ys[j], zs[j]};
                const double fcj = fcs[j];
                const double cos_angle = cosines[j];
                double* const grad_j = scratch_of(j);
                const auto col = static_cast<std::size_t>(block_of[sps[j]]);
                const double inv_rjrk = inv_rs[j] * inv_rk;
                const double self_cos_j = cos_angle * inv_r2s[j];
                const double self_cos_k = cos_angle * inv_r2k;
                const double n_cut = fck * fcj;
                // j's columns of the block with partner species s_k, and k's
                // with partner s_j.
                const std::size_t local_j = R + static_cast<std::size_t>(sps[k]) * A;
                const std::size_t local_k = R + static_cast<std::size_t>(sps[j]) * A;
                const auto targets_at = [&](std::size_t offset) {
                    const std::size_t cj = local_j + offset;
                    const std::size_t ck = local_k + offset;
                    return PairTargets{row_sums + col + offset,
                                       grad_j + 3 * w + cj,
                                       grad_k + 3 * w + ck,
                                       {grad_j + cj, grad_j + w + cj, grad_j + 2 * w + cj},
                                       {grad_k + ck, grad_k + w + ck, grad_k + 2 * w + ck}};
                };
                if (n4 > 0 && rjks[j] <= r_cut) {
                    const double fc_jk = 0.5 * (std::cos(angles[j]) + 1.0);
                    const double dfc_jk = -half_pi_over_cut * sines[j];
                    const double s3 = s3s[j];
                    for (std::size_t u = 0; u < n_etas; ++u) {
                        exps[u] = std::exp(-etas[u] * s3);
                    }
                    const double d = fc_jk * n_cut;
                    // Two entries at one place have r_jk 0, where fc_jk is
                    // flat: no derivative along r_jk.
                    const double rjk = rjks[j];
                    const double g = rjk > 0.0 ? (n_cut * dfc_jk) / rjk : 0.0;
                    const double h_j = (fck * fc_jk) * dfc_over_rs[j] + g;
                    const double h_k = (fcj * fc_jk) * dfck_over_r + g;
                    add_pair_functions<V, true>(n4,
                                                {powers + j, slopes + j, pstride, exps, 1,
                                                 setup.g4_power_of.data(), g4_eta_of},
                                                tables.g4_two_eta.data(), tables.g4_four_eta.data(), d, d * inv_rjrk, g,
                                                d * self_cos_j, d * self_cos_k, h_j, h_k, dj, dk, targets_at(0));
                }
                if (n5 > 0) {
                    add_pair_functions<V, false>(
                        n5,
                        {powers + j, slopes + j, pstride, g5_exps + j, pstride, setup.g5_power_of.data(),
                         setup.g5_eta_of.data()},
                        nullptr,
                        tables.g5_two_eta.data(), n_cut, n_cut * inv_rjrk, 0.0, n_cut * self_cos_j, n_cut * self_cos_k,
                        fck * dfc_over_rs[j], fcj * dfck_over_r, dj, dk, targets_at(n4));
                }
            }
        }
    };

    // Record q's derivative: its vector part plus the coefficient of its own
    // vector times that vector, spread over the row's columns in a buffer
    // that is zero between entries, and added to the sink.
    if (s.full.size() < 3 * F) {
        holding({"ACSF gradient scratch", "values", 8.0}, 3.0L * static_cast<long double>(F),
                [&] { s.full.assign(3 * F, 0.0); });
    }
    double* full = s.full.data();
    const auto n_species = static_cast<std::size_t>(setup.n_species);
    const auto first_angular = static_cast<std::size_t>(angular_start);
    const auto hand_over = [&](std::size_t q, const double* g) {
        const double* own = g + 3 * w;
        const double v[3] = {xs[q], ys[q], zs[q]};
        const auto sq = static_cast<std::size_t>(sps[q]);
        // (first column of the row, first local column, width) of each block
        const auto each_block = [&](auto&& fn) {
            fn(sq * R, std::size_t{0}, R);
            for (std::size_t t = 0; t < n_species && A > 0; ++t) {
                const std::size_t a = std::min(sq, t);
                const std::size_t b = std::max(sq, t);
                fn(first_angular + (a + b * (b + 1) / 2) * A, R + t * A, A);
            }
        };
        each_block([&](std::size_t c0, std::size_t local, std::size_t width) {
            for (std::size_t a = 0; a < 3; ++a) {
                double* __restrict to = full + a * F + c0;
                const double* __restrict from = g + a * w + local;
                const double* __restrict coefficient = own + local;
                const double va = v[a];
                for (std::size_t c = 0; c < width; ++c) {
                    to[c] = from[c] + coefficient[c] * va;
                }
            }
        });
        sink.add_entry(entries[q], full);
        each_block([&](std::size_t c0, std::size_t, std::size_t width) {
            for (std::size_t a = 0; a < 3; ++a) {
                std::fill(full + a * F + c0, full + a * F + c0 + width, 0.0);
            }
        });
    };

    if (whole) {
        if (angular) {
            pairs(0, m, 0, m, [&](std::size_t q) { return grad + q * stride; });
        }
        acsf_kernel::require_finite_centre(setup, row);
        for (std::size_t q = 0; q < m; ++q) {
            // An entry's hand-over runs over the whole row (9 F for the
            // strain alone): milliseconds for rows of a million columns.
            throw_if_cancelled(setup.control);
            hand_over(q, grad + q * stride);
        }
        return;
    }
    const std::size_t n_chunks = (m + chunk - 1) / chunk;
    for (std::size_t ci = 0; ci < n_chunks; ++ci) {
        const std::size_t i0 = ci * chunk;
        const std::size_t i1 = std::min(m, i0 + chunk);
        for (std::size_t cj = ci; cj < (angular ? n_chunks : ci + 1); ++cj) {
            throw_if_cancelled(setup.control);
            const std::size_t j0 = cj * chunk;
            const std::size_t j1 = std::min(m, j0 + chunk);
            double* const slot_i = grad;
            double* const slot_j = grad + chunk * stride;
            const auto scratch_of = [&](std::size_t q) {
                return q < i1 ? slot_i + (q - i0) * stride : slot_j + (q - j0) * stride;
            };
            std::fill(slot_i, slot_i + (i1 - i0) * stride, 0.0);
            if (cj != ci) {
                std::fill(slot_j, slot_j + (j1 - j0) * stride, 0.0);
            } else {
                for (std::size_t q = i0; q < i1; ++q) {
                    radial_derivatives(q, scratch_of(q) + 3 * w);
                }
            }
            if (angular) {
                pairs(i0, i1, j0, j1, scratch_of);
            }
            for (std::size_t q = i0; q < i1; ++q) {
                throw_if_cancelled(setup.control);
                hand_over(q, scratch_of(q));
            }
            for (std::size_t q = j0; q < j1 && cj != ci; ++q) {
                throw_if_cancelled(setup.control);
                hand_over(q, scratch_of(q));
            }
        }
    }
}

void centre_gradients_baseline(const BlockSetup& setup, const DerivativeTables& tables, int64_t i, double* row,
                               EntrySink& sink) {
    centre_gradients_body<Lanes2>(setup, tables, i, row, sink);
}

__attribute__((target("avx2"))) void centre_gradients_avx2(const BlockSetup& setup, const DerivativeTables& tables,
                                                           int64_t i, double* row, EntrySink& sink) {
    centre_gradients_body<Lanes4>(setup, tables, i, row, sink);
}

// What one structure's centres share.
struct StructureGradients {
    StructureGradients(const AcsfOptions& options, const AcsfG4Cache& cache, const NeighborList& list,
                       const StructureBatch& view, const ComputeControl* control)
        : setup(options, cache, list, view, control), tables(setup) {}

    BlockSetup setup;
    DerivativeTables tables;
};

// The values one thread's scratch reaches at most, for centres whose
// entries' derivatives fit the scratch budget (as nearly all do):
// - 3 F for an entry's derivative spread over the row's columns, and F for
//   the row sums of a centre taken in chunks;
// - the entries' derivatives, 4 w values an entry (w = R + S A): the budget
//   at most, or two records where one alone is more than half of it;
// - per entry its vector, distances, cut-off, species and number, and its
//   pair factors: 18 + 2 P + 2 E values for P distinct powers and E distinct
//   G5 etas, for as many entries as the budget holds derivatives, and some
//   spare records;
// - the species index of every atom of a structure.
// (A centre beyond the budget also keeps those per-entry values, and the
// row kernel's, for every one of its entries: some 30 values an entry, of
// the order of its part of the neighbour list.)
long double gradient_scratch_values(const AcsfOptions& opt, const AcsfG4Cache& cache, int64_t feature_count,
                                    const StructureBatch& batch) {
    const auto F = static_cast<long double>(feature_count);
    const auto S = static_cast<long double>(opt.species.size());
    const long double A = static_cast<long double>(opt.n_g4) + static_cast<long double>(opt.n_g5);
    const long double w = 1.0L + static_cast<long double>(opt.n_g2) + static_cast<long double>(opt.n_g3) + S * A;
    // Upper bounds of the distinct powers and G5 etas.
    const long double powers = std::max(A, 1.0L);
    const long double g5_etas = std::max(static_cast<long double>(opt.n_g5), 1.0L);
    const long double budget = static_cast<long double>(scratch_budget.load(std::memory_order_relaxed)) / 8.0L;
    const long double record = 4.0L * w;
    const long double derivatives = std::max(budget, 2.0L * record);
    const long double entries = std::floor(budget / record) + static_cast<long double>(kPad);
    const long double per_entry = 18.0L + 2.0L * powers + 2.0L * g5_etas;
    return 4.0L * F + derivatives + entries * per_entry + S + static_cast<long double>(cache.unique_etas.size()) +
           0.5L * static_cast<long double>(largest_structure_atoms(batch));
}

}  // namespace

std::size_t set_acsf_gradient_scratch_budget(std::size_t bytes) {
    return scratch_budget.exchange(bytes == 0 ? std::size_t{32} << 20 : bytes);
}

GradientResult AcsfCalculator::compute_gradients(const StructureBatch& batch, ComputeControl& control,
                                                 bool summed) const {
    const AcsfG4Cache cache = build_acsf_g4_cache(options_);
    GradientRequest request;
    request.width = feature_count();
    request.reach = options_.r_cut;
    request.num_threads = options_.num_threads;
    request.summed = summed;
    request.non_finite_message = kNonFiniteGradients;
    request.scratch_values_per_thread = gradient_scratch_values(options_, cache, request.width, batch);
    // Only an angular function with a fractional zeta and |lambda| above 1
    // has NaNs of its own; without one the columns are not listed.
    const auto own_nan = [&](const double* triples, int64_t count) {
        for (int64_t l = 0; l < count; ++l) {
            const double zeta = triples[3 * l + 1];
            if (zeta != std::floor(zeta) && std::fabs(triples[3 * l + 2]) > 1.0) {
                return true;
            }
        }
        return false;
    };
    if (own_nan(options_.g4_params.data(), options_.n_g4) || own_nan(options_.g5_params.data(), options_.n_g5)) {
        holding_in_memory({"ACSF NaN columns", "columns", 1.0}, static_cast<long double>(request.width),
                          [&] { request.nan_columns.resize(static_cast<std::size_t>(request.width)); });
        for (int64_t c = 0; c < request.width; ++c) {
            request.nan_columns[static_cast<std::size_t>(c)] = acsf_nan_is_the_functions_own(options_, c) ? 1 : 0;
        }
    }
    const bool four = acsf_four_lanes();
    return compute_atom_row_gradients(
        batch, control, request, [&](const StructureBatch& view, const NeighborList& list) {
            auto state = std::make_shared<const StructureGradients>(options_, cache, list, view, &control);
            return [state, four](int64_t i, double* row, EntrySink& sink) {
                (four ? centre_gradients_avx2 : centre_gradients_baseline)(state->setup, state->tables, i, row, sink);
            };
        });
}

}  // namespace zentravolix
