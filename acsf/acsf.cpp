#include "acsf/acsf.hpp"
#include "acsf/acsf_kernel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <emmintrin.h>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/lanes.hpp"
#include "core/parallel.hpp"
#include "core/roads.hpp"
#include "core/species.hpp"

namespace zentravolix {

using acsf_kernel::angular_power;
using acsf_kernel::BlockSetup;
using acsf_kernel::kLargestMultipliedZeta;

namespace {

constexpr const char* kInvalidParameters = "invalid ACSF parameters";
// Parameters every check accepts can still give values beyond double range:
// a large lambda or zeta raises the angular power past it, a large kappa
// puts the cosine of G3 at an infinite argument.
constexpr const char* kNonFinite = "ACSF parameters give non-finite descriptors";
constexpr const char* kScratch = "ACSF scratch";

bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return is_finite_value(v); });
}

// Length of a flattened parameter list for `count` functions of `width`
// values each; a count that only matches through wrap-around is refused.
bool length_matches(const std::vector<double>& values, int64_t count, int64_t width) {
    const int64_t expected = checked_mul(count, width, kInvalidParameters);
    return static_cast<uint64_t>(expected) == static_cast<uint64_t>(values.size());
}

// Triples (eta, zeta, lambda): eta and zeta must both be positive.
bool triples_positive(const std::vector<double>& params) {
    for (std::size_t l = 0; l + 2 < params.size(); l += 3) {
        if (!(params[l] > 0.0) || !(params[l + 1] > 0.0)) {
            return false;
        }
    }
    return true;
}

double cutoff_value(double r, double r_cut) { return 0.5 * (std::cos(kPi * r / r_cut) + 1.0); }

// Vectors of two and four float64 lanes, one lane per neighbour pair of the
// pair loop: every lane performs exactly the operations of the scalar loop,
// in its order, and the sums are taken pair after pair as before, so the
// result is the same bits at any width.
constexpr std::size_t kMaxLanes = 4;

// Neighbours of one centre, one array per field, with kMaxLanes spare slots
// at the end so that the last group of lanes reads initialised memory.
// Lives as long as its thread and is shared by every call on it. Nothing
// carries over between centres: a value left from an earlier one is read only
// in a lane that is masked (a pair beyond the cutoff of each other) or never
// added (past the last neighbour).
struct AcsfScratch {
    std::vector<double> x, y, z, squared, r, fc;
    std::vector<int64_t> species;
    // exp(-eta r^2) of every record for every distinct G5 eta, eta-major with
    // `stride` slots per eta: a G5 pair's exponential is the product of its
    // two neighbours' factors.
    std::vector<double> g5_factors;
    std::size_t stride = 0;
    // Per later neighbour j of the pair loop's k: the distance r_jk, the sum
    // of the three squared sides, the cutoff's angle and cosine, and
    // exp(-eta sum) of every distinct G4 eta (eta-major, `stride` per eta);
    // and the neighbours within the cutoff of k.
    std::vector<double> rjk, s3, angle, cosine;
    std::vector<double> exps;
    std::vector<std::size_t> within;
    // Per group of lanes: twice the angular powers and the G5 exponentials,
    // kMaxLanes values each.
    std::vector<double> powers;
    std::vector<double> g5_exps;
    std::vector<int64_t> block_of;  // per species, the angular block of (centre's k, it)
};

AcsfScratch& thread_scratch() {
    thread_local AcsfScratch scratch;
    return scratch;
}

// Every pair (k, j > k) of the centre's m neighbours, j taken W at a time.
template <class V>
[[gnu::always_inline]] inline void angular_pairs(const BlockSetup& setup, AcsfScratch& s, std::size_t m,
                                                 double* row) {
    constexpr std::size_t W = sizeof(V) / sizeof(double);
    const AcsfOptions& opt = setup.options;
    const double r_cut = opt.r_cut;
    const int64_t n_g4 = opt.n_g4;
    const int64_t n_g5 = opt.n_g5;
    const int64_t angular_width = n_g4 + n_g5;
    const int64_t angular_start = setup.n_species * setup.radial_width;
    const std::size_t n_powers = setup.powers.size();
    const std::size_t n_etas = setup.cache.unique_etas.size();
    const double* __restrict xs = s.x.data();
    const double* __restrict ys = s.y.data();
    const double* __restrict zs = s.z.data();
    const double* __restrict sqs = s.squared.data();
    const double* __restrict rs = s.r.data();
    const double* __restrict fcs = s.fc.data();
    const int64_t* __restrict sps = s.species.data();
    const double* __restrict g5_factors = s.g5_factors.data();
    const std::size_t stride = s.stride;
    double* __restrict powers = s.powers.data();
    double* __restrict exps = s.exps.data();
    double* __restrict rjks = s.rjk.data();
    double* __restrict s3s = s.s3.data();
    double* __restrict angles = s.angle.data();
    double* __restrict cosines = s.cosine.data();
    std::size_t* __restrict within = s.within.data();
    double* __restrict g5_exps = s.g5_exps.data();
    const std::size_t n_g5_etas = setup.g5_etas.size();
    int64_t* __restrict block_of = s.block_of.data();
    const double* __restrict etas = setup.cache.unique_etas.data();
    const uint64_t* __restrict g4_eta_of = setup.cache.eta_index.data();
    const std::size_t* __restrict g4_power_of = setup.g4_power_of.data();
    const std::size_t* __restrict g5_power_of = setup.g5_power_of.data();
    const std::size_t* __restrict g5_eta_of = setup.g5_eta_of.data();

    const V one = V{} + 1.0;
    const V minus_one = V{} - 1.0;
    const V zero = V{};
    using Mask = decltype(zero < zero);
    const std::size_t n4 = static_cast<std::size_t>(n_g4);
    const std::size_t width = static_cast<std::size_t>(angular_width);

    for (std::size_t k = 0; k + 1 < m; ++k) {
        throw_if_cancelled(setup.control);
        const double xk = xs[k];
        const double yk = ys[k];
        const double zk = zs[k];
        const double sqk = sqs[k];
        const double rk = rs[k];
        const double fck = fcs[k];
        acsf_kernel::angular_blocks_of(sps[k], setup.n_species, angular_start, angular_width, block_of);
        if (n_g4 > 0) {
            // The distances between k and every later neighbour first; then
            // the cosines and exponentials of the pairs within the cutoff of
            // each other, one after another; the lanes of the other pairs keep
            // whatever values they hold and are masked when the terms are
            // formed.
            std::size_t n_within = 0;
            for (std::size_t j0 = k + 1; j0 < m; j0 += W) {
                const std::size_t lanes = std::min(W, m - j0);
                V xj, yj, zj, sqj;
                std::memcpy(&xj, xs + j0, sizeof xj);
                std::memcpy(&yj, ys + j0, sizeof yj);
                std::memcpy(&zj, zs + j0, sizeof zj);
                std::memcpy(&sqj, sqs + j0, sizeof sqj);
                const V dx = xj - xk;
                const V dy = yj - yk;
                const V dz = zj - zk;
                const V rjk_sq = dx * dx + dy * dy + dz * dz;
                // Square roots two lanes at a time, correctly rounded as the
                // scalar one, kept in registers.
                V rjk;
                if constexpr (W == 2) {
                    rjk = reinterpret_cast<V>(_mm_sqrt_pd(reinterpret_cast<__m128d>(rjk_sq)));
                } else {
                    const __m128d low = reinterpret_cast<__m128d>(__builtin_shufflevector(rjk_sq, rjk_sq, 0, 1));
                    const __m128d high = reinterpret_cast<__m128d>(__builtin_shufflevector(rjk_sq, rjk_sq, 2, 3));
                    const Lanes2 root_low = reinterpret_cast<Lanes2>(_mm_sqrt_pd(low));
                    const Lanes2 root_high = reinterpret_cast<Lanes2>(_mm_sqrt_pd(high));
                    rjk = __builtin_shufflevector(root_low, root_high, 0, 1, 2, 3);
                }
                std::memcpy(rjks + j0, &rjk, sizeof rjk);
                const V s3 = sqj + sqk + rjk_sq;
                const V angle = rjk * kPi / r_cut;
                std::memcpy(s3s + j0, &s3, sizeof s3);
                std::memcpy(angles + j0, &angle, sizeof angle);
                for (std::size_t i = 0; i < lanes; ++i) {
                    within[n_within] = j0 + i;
                    n_within += rjk[i] <= r_cut ? 1U : 0U;
                }
            }
            for (std::size_t w = 0; w < n_within; ++w) {
                const std::size_t j = within[w];
                cosines[j] = std::cos(angles[j]);
                const double s3 = s3s[j];
                for (std::size_t u = 0; u < n_etas; ++u) {
                    exps[u * stride + j] = std::exp(-etas[u] * s3);
                }
            }
        }
        for (std::size_t j0 = k + 1; j0 < m; j0 += W) {
            const std::size_t lanes = std::min(W, m - j0);
            V xj, yj, zj, rj, fcj;
            std::memcpy(&xj, xs + j0, sizeof xj);
            std::memcpy(&yj, ys + j0, sizeof yj);
            std::memcpy(&zj, zs + j0, sizeof zj);
            std::memcpy(&rj, rs + j0, sizeof rj);
            std::memcpy(&fcj, fcs + j0, sizeof fcj);
            V cos_angle = (xk * xj + yk * yj + zk * zj) / (rj * rk);
            // Rounding can push collinear neighbours just past +-1, which a
            // non-integer zeta would turn into NaN.
            cos_angle = (minus_one < cos_angle) ? cos_angle : minus_one;
            cos_angle = (cos_angle < one) ? cos_angle : one;
            const V n_cut = fck * fcj;

            for (std::size_t u = 0; u < n_powers; ++u) {
                const auto [zeta, lambda] = setup.powers[u];
                const V base = (1.0 + lambda * cos_angle) * 0.5;
                const unsigned n = setup.power_exponent[u];
                V power = base;
                if (n > 1U) {
                    // integer_power lane by lane, its products in its order.
                    V factor = base;
                    power = one;
                    for (unsigned e = n;;) {
                        if ((e & 1U) != 0U) {
                            power *= factor;
                        }
                        e >>= 1U;
                        if (e == 0U) {
                            break;
                        }
                        factor *= factor;
                    }
                } else if (n == 0U) {
                    for (std::size_t i = 0; i < W; ++i) {
                        power[i] = angular_power(base[i], zeta);
                    }
                }
                // Every term takes twice the power first.
                const V twice = 2.0 * power;
                std::memcpy(powers + u * kMaxLanes, &twice, sizeof twice);
            }

            // G4 pairs beyond the cutoff of each other are masked: adding
            // +0.0 leaves a sum unchanged, as it starts at +0.0 and so is
            // never -0.0.
            Mask inside{};
            V d = zero;
            if (n_g4 > 0) {
                V rjk, cosine;
                std::memcpy(&rjk, rjks + j0, sizeof rjk);
                std::memcpy(&cosine, cosines + j0, sizeof cosine);
                inside = rjk <= r_cut;
                const V fc_jk = 0.5 * (cosine + 1.0);
                d = fc_jk * n_cut;
            }
            // exp(-eta (r_j^2 + r_k^2)) of every distinct G5 eta as the
            // product of the two neighbours' factors.
            for (std::size_t u = 0; u < n_g5_etas; ++u) {
                V fj;
                std::memcpy(&fj, g5_factors + u * stride + j0, sizeof fj);
                const V x = fj * g5_factors[u * stride + k];
                std::memcpy(g5_exps + u * kMaxLanes, &x, sizeof x);
            }
            // The term of angular function l for the W pairs.
            const auto term_of = [&](std::size_t l, V& term) {
                V t, x;
                if (l < n4) {
                    std::memcpy(&t, powers + g4_power_of[l] * kMaxLanes, sizeof t);
                    std::memcpy(&x, exps + g4_eta_of[l] * stride + j0, sizeof x);
                    const V value = (t * x) * d;
                    term = inside ? value : zero;
                } else {
                    std::memcpy(&t, powers + g5_power_of[l - n4] * kMaxLanes, sizeof t);
                    std::memcpy(&x, g5_exps + g5_eta_of[l - n4] * kMaxLanes, sizeof x);
                    term = (t * x) * n_cut;
                }
            };
            // Each pair's terms onto its block, pair after pair: W functions
            // at a time, the terms turned from one vector per function into
            // one per pair in registers.
            double* cols[W];
            for (std::size_t i = 0; i < W; ++i) {
                cols[i] = row + block_of[sps[j0 + i]];
            }
            std::size_t l0 = 0;
            for (; l0 + W <= width; l0 += W) {
                V pair_terms[W];
                if constexpr (W == 4) {
                    V t0, t1, t2, t3;
                    term_of(l0, t0);
                    term_of(l0 + 1, t1);
                    term_of(l0 + 2, t2);
                    term_of(l0 + 3, t3);
                    const V even01 = __builtin_shufflevector(t0, t1, 0, 4, 2, 6);
                    const V odd01 = __builtin_shufflevector(t0, t1, 1, 5, 3, 7);
                    const V even23 = __builtin_shufflevector(t2, t3, 0, 4, 2, 6);
                    const V odd23 = __builtin_shufflevector(t2, t3, 1, 5, 3, 7);
                    pair_terms[0] = __builtin_shufflevector(even01, even23, 0, 1, 4, 5);
                    pair_terms[1] = __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5);
                    pair_terms[2] = __builtin_shufflevector(even01, even23, 2, 3, 6, 7);
                    pair_terms[3] = __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7);
                } else {
                    V t0, t1;
                    term_of(l0, t0);
                    term_of(l0 + 1, t1);
                    pair_terms[0] = __builtin_shufflevector(t0, t1, 0, 2);
                    pair_terms[1] = __builtin_shufflevector(t0, t1, 1, 3);
                }
                for (std::size_t i = 0; i < lanes; ++i) {
                    V sums;
                    std::memcpy(&sums, cols[i] + l0, sizeof sums);
                    sums += pair_terms[i];
                    std::memcpy(cols[i] + l0, &sums, sizeof sums);
                }
            }
            for (; l0 < width; ++l0) {
                V term;
                term_of(l0, term);
                for (std::size_t i = 0; i < lanes; ++i) {
                    cols[i][l0] += term[i];
                }
            }
        }
    }
}

void angular_pairs_baseline(const BlockSetup& setup, AcsfScratch& s, std::size_t m, double* row) {
    angular_pairs<Lanes2>(setup, s, m, row);
}

__attribute__((target("avx2"))) void angular_pairs_avx2(const BlockSetup& setup, AcsfScratch& s, std::size_t m,
                                                        double* row) {
    angular_pairs<Lanes4>(setup, s, m, row);
}

std::atomic<bool> two_lanes_only{false};

// The four-lane body where the processor has AVX2, chosen once.
void angular_pairs_any(const BlockSetup& setup, AcsfScratch& s, std::size_t m, double* row) {
    (acsf_four_lanes() ? angular_pairs_avx2 : angular_pairs_baseline)(setup, s, m, row);
}

}  // namespace

void acsf_kernel::compute_centre(const BlockSetup& setup, int64_t i, double* row) {
    const AcsfOptions& opt = setup.options;
    const NeighborView view = neighbors_of(setup.list, i);
    std::fill(row, row + setup.feature_count, 0.0);

    const double r_cut = opt.r_cut;
    const int64_t n_g2 = opt.n_g2;
    const int64_t n_g3 = opt.n_g3;
    const double* g2 = opt.g2_params.data();
    const double* g3 = opt.g3_params.data();

    AcsfScratch& scratch = thread_scratch();
    const std::size_t capacity = static_cast<std::size_t>(view.count) + kMaxLanes;
    double* xs = nullptr;
    double* ys = nullptr;
    double* zs = nullptr;
    double* sqs = nullptr;
    double* rs = nullptr;
    double* fcs = nullptr;
    int64_t* sps = nullptr;
    if (setup.angular) {
        xs = grown_scratch(scratch.x, capacity, kScratch);
        ys = grown_scratch(scratch.y, capacity, kScratch);
        zs = grown_scratch(scratch.z, capacity, kScratch);
        sqs = grown_scratch(scratch.squared, capacity, kScratch);
        rs = grown_scratch(scratch.r, capacity, kScratch);
        fcs = grown_scratch(scratch.fc, capacity, kScratch);
        sps = grown_scratch(scratch.species, capacity, kScratch);
    }
    std::size_t m = 0;

    acsf_kernel::EntryPoll poll(setup.control, setup.radial_width);
    for (int64_t e = 0; e < view.count; ++e) {
        poll(e);
        if (is_self_image(view.neighbors, view.shifts, e, i)) {
            continue;
        }
        const int64_t s = setup.atom_species[static_cast<std::size_t>(view.neighbors[e])];
        const double squared = view.squared_distances[e];
        const double r = std::sqrt(squared);
        const double fc = cutoff_value(r, r_cut);
        double* block = row + s * setup.radial_width;
        block[0] += fc;
        for (int64_t k = 0; k < n_g2; ++k) {
            const double eta = g2[2 * k];
            const double d = r - g2[2 * k + 1];
            block[1 + k] += std::exp(-eta * d * d) * fc;
        }
        double* g3_block = block + 1 + n_g2;
        for (int64_t k = 0; k < n_g3; ++k) {
            g3_block[k] += std::cos(r * g3[k]) * fc;
        }
        // A neighbour on top of the centre has no direction and forms no pair.
        if (setup.angular && r != 0.0) {
            const double* v = view.vectors + 3 * e;
            xs[m] = v[0];
            ys[m] = v[1];
            zs[m] = v[2];
            sqs[m] = squared;
            rs[m] = r;
            fcs[m] = fc;
            sps[m] = s;
            ++m;
        }
    }
    if (!setup.angular || m < 2) {
        acsf_kernel::require_finite_centre(setup, row);
        return;
    }
    // The spare lanes past the last neighbour read harmless values.
    for (std::size_t k = m; k < m + kMaxLanes; ++k) {
        xs[k] = 0.0;
        ys[k] = 0.0;
        zs[k] = 0.0;
        sqs[k] = 0.0;
        rs[k] = 1.0;
        fcs[k] = 0.0;
        sps[k] = 0;
    }

    const std::size_t n_g5_etas = setup.g5_etas.size();
    scratch.stride = m + kMaxLanes;
    if (opt.n_g5 > 0) {
        double* factors = grown_scratch(scratch.g5_factors, n_g5_etas * scratch.stride, kScratch);
        for (std::size_t u = 0; u < n_g5_etas; ++u) {
            double* f = factors + u * scratch.stride;
            for (std::size_t k = 0; k < m; ++k) {
                f[k] = std::exp(-setup.g5_etas[u] * sqs[k]);
            }
            for (std::size_t k = m; k < scratch.stride; ++k) {
                f[k] = 0.0;
            }
        }
    }
    grown_scratch(scratch.powers, std::max<std::size_t>(setup.powers.size(), 1) * kMaxLanes, kScratch);
    if (opt.n_g4 > 0) {
        grown_scratch(scratch.exps, setup.cache.unique_etas.size() * scratch.stride, kScratch);
        grown_scratch(scratch.rjk, scratch.stride, kScratch);
        grown_scratch(scratch.s3, scratch.stride, kScratch);
        grown_scratch(scratch.angle, scratch.stride, kScratch);
        grown_scratch(scratch.cosine, scratch.stride, kScratch);
        grown_scratch(scratch.within, scratch.stride, kScratch);
    }
    grown_scratch(scratch.g5_exps, std::max<std::size_t>(n_g5_etas, 1) * kMaxLanes, kScratch);
    grown_scratch(scratch.block_of, static_cast<std::size_t>(setup.n_species), kScratch);
    angular_pairs_any(setup, scratch, m, row);
    acsf_kernel::require_finite_centre(setup, row);
}

// The test of a finished row; a row that is finite throughout, as nearly
// all are, costs one pass.
void acsf_kernel::require_finite_centre(const BlockSetup& setup, const double* row) {
    if (row_is_finite(row, setup.feature_count)) {
        return;
    }
    for (int64_t c = 0; c < setup.feature_count; ++c) {
        if (std::isinf(row[c]) || (std::isnan(row[c]) && !acsf_nan_is_the_functions_own(setup.options, c))) {
            throw_invalid(kNonFinite);
        }
    }
}

bool acsf_nan_is_the_functions_own(const AcsfOptions& opt, int64_t column) {
    const int64_t angular_start = static_cast<int64_t>(opt.species.size()) * (1 + opt.n_g2 + opt.n_g3);
    if (column < angular_start) {
        return false;
    }
    const int64_t l = (column - angular_start) % (opt.n_g4 + opt.n_g5);
    const double* triple = l < opt.n_g4 ? opt.g4_params.data() + 3 * l : opt.g5_params.data() + 3 * (l - opt.n_g4);
    const double zeta = triple[1];
    const double lambda = triple[2];
    return zeta != std::floor(zeta) && std::fabs(lambda) > 1.0;
}

bool set_acsf_two_lanes_only(bool on) { return two_lanes_only.exchange(on); }

bool acsf_four_lanes() { return have_four_lanes() && !two_lanes_only.load(std::memory_order_relaxed); }

int64_t acsf_feature_count(const AcsfOptions& o) {
    const int64_t S = static_cast<int64_t>(o.species.size());
    const int64_t radial = checked_add(checked_add(o.n_g2, o.n_g3, kInvalidParameters), 1, kInvalidParameters);
    const int64_t angular = checked_add(o.n_g4, o.n_g5, kInvalidParameters);
    const int64_t radial_columns = checked_mul(S, radial, kInvalidParameters);
    const int64_t angular_columns =
        checked_mul(checked_mul(S, angular, kInvalidParameters), S + 1, kInvalidParameters) / 2;
    // Only negative counts make the sum negative: no row has that many columns.
    return checked_nonnegative(checked_add(radial_columns, angular_columns, kInvalidParameters), kInvalidParameters);
}

void check_acsf_parameters(const AcsfOptions& o) {
    const bool counts_ok = is_finite_value(o.r_cut) && o.r_cut > 0.0 && o.n_g2 >= 0 && o.n_g3 >= 0 &&
                           o.n_g4 >= 0 && o.n_g5 >= 0;
    if (!counts_ok || !length_matches(o.g2_params, o.n_g2, 2) || !length_matches(o.g3_params, o.n_g3, 1) ||
        !length_matches(o.g4_params, o.n_g4, 3) || !length_matches(o.g5_params, o.n_g5, 3) ||
        o.num_threads < 0) {
        throw_invalid(kInvalidParameters);
    }
    if (!all_finite(o.g2_params)) {
        throw_invalid("ACSF parameters must be finite");
    }
    for (int64_t k = 0; k < o.n_g2; ++k) {
        if (!(o.g2_params[static_cast<std::size_t>(2 * k)] > 0.0)) {
            throw_invalid("ACSF G2 eta parameters must be positive");
        }
    }
    if (!all_finite(o.g4_params)) {
        throw_invalid("ACSF parameters must be finite");
    }
    if (!triples_positive(o.g4_params)) {
        throw_invalid("ACSF G4 eta and zeta parameters must be positive");
    }
    if (!all_finite(o.g3_params)) {
        throw_invalid("ACSF parameters must be finite");
    }
    if (!all_finite(o.g5_params)) {
        throw_invalid("ACSF parameters must be finite");
    }
    if (!triples_positive(o.g5_params)) {
        throw_invalid("ACSF G5 eta and zeta parameters must be positive");
    }
}

AcsfG4Cache build_acsf_g4_cache(const AcsfOptions& o) {
    AcsfG4Cache cache;
    if (o.n_g4 <= 0) {
        return cache;
    }
    const std::size_t n = static_cast<std::size_t>(o.n_g4);
    cache.eta_index.resize(n);
    cache.pair_index.resize(n);
    for (std::size_t l = 0; l < n; ++l) {
        const double eta = o.g4_params[3 * l];
        const std::pair<double, double> zeta_lambda{o.g4_params[3 * l + 1], o.g4_params[3 * l + 2]};
        auto eta_at = std::find(cache.unique_etas.begin(), cache.unique_etas.end(), eta);
        if (eta_at == cache.unique_etas.end()) {
            cache.unique_etas.push_back(eta);
            eta_at = cache.unique_etas.end() - 1;
        }
        cache.eta_index[l] = static_cast<uint64_t>(eta_at - cache.unique_etas.begin());
        auto pair_at = std::find(cache.unique_zeta_lambda.begin(), cache.unique_zeta_lambda.end(), zeta_lambda);
        if (pair_at == cache.unique_zeta_lambda.end()) {
            cache.unique_zeta_lambda.push_back(zeta_lambda);
            pair_at = cache.unique_zeta_lambda.end() - 1;
        }
        cache.pair_index[l] = static_cast<uint64_t>(pair_at - cache.unique_zeta_lambda.begin());
    }
    return cache;
}

acsf_kernel::BlockSetup::BlockSetup(const AcsfOptions& options_in, const AcsfG4Cache& cache_in,
                                    const NeighborList& list_in, const StructureBatch& view,
                                    const ComputeControl* control_in)
    : options(options_in), cache(cache_in), list(list_in), control(control_in) {
    n_species = static_cast<int64_t>(options.species.size());
    radial_width = 1 + options.n_g2 + options.n_g3;
    feature_count = acsf_feature_count(options);
    angular = options.n_g4 > 0 || options.n_g5 > 0;

    for (int64_t l = 0; l < options.n_g5; ++l) {
        const double eta = options.g5_params[static_cast<std::size_t>(3 * l)];
        const auto at = std::find(g5_etas.begin(), g5_etas.end(), eta);
        g5_eta_of.push_back(static_cast<std::size_t>(at - g5_etas.begin()));
        if (at == g5_etas.end()) {
            g5_etas.push_back(eta);
        }
    }
    const auto power_of = [this](double zeta, double lambda) {
        const std::pair<double, double> key{zeta, lambda};
        const auto at = std::find(powers.begin(), powers.end(), key);
        if (at != powers.end()) {
            return static_cast<std::size_t>(at - powers.begin());
        }
        powers.push_back(key);
        unsigned exponent = 0;
        if (zeta == 1.0) {
            exponent = 1;
        } else if (zeta <= kLargestMultipliedZeta && zeta == std::floor(zeta)) {
            exponent = static_cast<unsigned>(zeta);
        }
        power_exponent.push_back(exponent);
        return powers.size() - 1;
    };
    for (int64_t l = 0; l < options.n_g4; ++l) {
        const double* p = options.g4_params.data() + 3 * l;
        g4_power_of.push_back(power_of(p[1], p[2]));
    }
    for (int64_t l = 0; l < options.n_g5; ++l) {
        const double* p = options.g5_params.data() + 3 * l;
        g5_power_of.push_back(power_of(p[1], p[2]));
    }

    const SpeciesIndexMap index = build_species_index(options.species);
    // Neighbour indices run over the atoms of the view; the batch checks
    // guarantee that every number is in the species list.
    atom_species.resize(static_cast<std::size_t>(view.n_atoms));
    for (int64_t a = 0; a < view.n_atoms; ++a) {
        atom_species[static_cast<std::size_t>(a)] = index.at(view.numbers[a]);
    }
}

bool compute_acsf_block(const StructureBatch& view, const AcsfOptions& options, const NeighborList& list,
                        double* first_row, ComputeControl& control, bool parallel, const AcsfG4Cache& cache) {
    const BlockSetup setup(options, cache, list, view, &control);
    const int64_t first = view.offsets[0];
    const int64_t last = view.offsets[1];
    const int64_t n_centres = last - first;
    const int64_t width = setup.feature_count;
    if (parallel) {
        // Each centre writes its own row: claimed in chunks, and a few
        // dozen microseconds each, so a thread takes at least 16.
        parallel_for_static(n_centres, options.num_threads, &control,
                            {.count_completed = false, .raise_on_cancel = true, .min_items_per_thread = 16,
                             .dynamic = true},
                            [&](int64_t c, int, int) {
                                acsf_kernel::compute_centre(setup, first + c, first_row + c * width);
                            });
        return true;
    }
    for (int64_t c = 0; c < n_centres; ++c) {
        if (control.cancelled()) {
            return false;
        }
        acsf_kernel::compute_centre(setup, first + c, first_row + c * width);
    }
    return true;
}

AcsfCalculator::AcsfCalculator(const AcsfOptions& options)
    : CalculatorBase("ACSF calculator is closed", ClosedOrder::lock_then_closed), options_(options) {}

void AcsfCalculator::compute_rows(const StructureBatch& batch, ComputeControl& control, double* rows) const {
    const AcsfG4Cache cache = build_acsf_g4_cache(options_);
    const int64_t width = feature_count();
    run_structure_roads(
        batch, control, options_.num_threads, options_.r_cut,
        [&](const NeighborList& list) { compute_acsf_block(batch, options_, list, rows, control, true, cache); },
        [&](int64_t s, const StructureBatch& view, const NeighborList& list) {
            return compute_acsf_block(view, options_, list, rows + batch.offsets[s] * width, control, false, cache);
        });
}

}  // namespace zentravolix
