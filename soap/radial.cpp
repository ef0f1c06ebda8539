#include "soap/radial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "soap/vector_exp.hpp"

namespace zentravolix {

namespace {

uint64_t mix_key(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// exp(-z) i_l(z) by its power series: all terms are positive, so the sum
// keeps full precision for every argument (used where the upward recurrence
// would lose digits, z small against l^2).
// Reciprocals 1 / (k (2l + 2k + 1)) of the series' term ratios for the
// first terms, so the common short series need no division.
struct SeriesReciprocals {
    static constexpr int32_t kTerms = 64;
    static constexpr int32_t kDegrees = 21;
    double values[kDegrees][kTerms];
    SeriesReciprocals() {
        for (int32_t l = 0; l < kDegrees; ++l) {
            for (int32_t k = 1; k < kTerms; ++k) {
                values[l][k] = 1.0 / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
            }
            values[l][0] = 0.0;
        }
    }
};

const SeriesReciprocals& series_reciprocals() {
    static const SeriesReciprocals table;
    return table;
}

double scaled_bessel_series(int32_t l, double z) {
    double prefactor = 1.0;  // z^l / (2l + 1)!!
    for (int32_t j = 1; j <= l; ++j) {
        prefactor *= z / static_cast<double>(2 * j + 1);
    }
    const double half_z2 = 0.5 * z * z;
    const double* reciprocals = series_reciprocals().values[l];
    double term = 1.0;
    double sum = 1.0;
    for (int32_t k = 1; k < 4096; ++k) {
        if (k < SeriesReciprocals::kTerms) {
            term *= half_z2 * reciprocals[k];
        } else {
            term *= half_z2 / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
        }
        sum += term;
        if (term <= 1e-17 * sum) {
            break;
        }
    }
    return std::exp(-z) * (prefactor * sum);
}

}  // namespace

void RadialCache::check(uint64_t tag, int64_t width) {
    if (tagged_ && tag_ == tag && width_ == width) {
        return;
    }
    tagged_ = true;
    tag_ = tag;
    width_ = width;
    max_entries_ = static_cast<std::size_t>(std::max<int64_t>(1, kSoapRadialCacheBudget / std::max<int64_t>(width, 1)));
    clear_entries();
}

std::size_t RadialCache::probe(uint64_t key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t pos = static_cast<std::size_t>(mix_key(key)) & mask;
    while (slots_[pos] >= 0 && keys_[pos] != key) {
        pos = (pos + 1) & mask;
    }
    return pos;
}

void RadialCache::grow() {
    const std::size_t size = slots_.size() * 2;
    std::vector<uint64_t> old_keys = std::move(keys_);
    std::vector<int32_t> old_slots = std::move(slots_);
    keys_.assign(size, 0);
    slots_.assign(size, -1);
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
        if (old_slots[i] >= 0) {
            const std::size_t pos = probe(old_keys[i]);
            keys_[pos] = old_keys[i];
            slots_[pos] = old_slots[i];
        }
    }
}

void RadialCache::clear_entries() {
    count_ = 0;
    values_.clear();
    // The table starts small and grows with the entries; it never needs more
    // than twice the bound.
    keys_.assign(64, 0);
    slots_.assign(64, -1);
}

// The distinct exponentials of one distance are the GTO basis's hot call:
// one vectorised exp over all of them, in an AVX2 clone chosen at load time
// where the processor has it (the same bits as the baseline, see exp_array).
__attribute__((target_clones("avx2", "default"))) void soap_gto_values(const SoapContext& context, double r2,
                                                                       double* out, double* exps) {
    const std::size_t unique = context.gto_unique_b.size();
    const double* b = context.gto_unique_b.data();
    for (std::size_t u = 0; u < unique; ++u) {
        out[u] = -(b[u] * r2);  // the arguments, held in `out` until the values overwrite them
    }
    exp_array(out, exps, unique);
    const std::size_t count = context.gto_a.size();
    const double* a = context.gto_a.data();
    if (context.gto_b_distinct) {
        // Slot k is k: a plain product, which vectorises.
        for (std::size_t k = 0; k < count; ++k) {
            out[k] = a[k] * exps[k];
        }
        return;
    }
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = a[k] * exps[context.gto_b_slot[k]];
    }
}

namespace {

// g_l(r_i; rho) for `count` radii, row l at out + l * stride. Points whose
// factor is 0 (radius 0 above all) add nothing and are not evaluated. The
// upward recurrence runs over all points at once (the points are
// independent, so it pipelines); points where it would lose digits are then
// redone by series and the downward recurrence.
void grid_values(double a, double rho, const double* radii, const double* factors, std::size_t count,
                 int32_t l_max, double* out, std::size_t stride) {
    const auto row = [&](int32_t l) { return out + static_cast<std::size_t>(l) * stride; };
    if (rho <= 1e-14) {
        // The centre's own image: only i_0 is non-zero, and i_0(0) = 1.
        for (std::size_t i = 0; i < count; ++i) {
            const bool skip = factors != nullptr && factors[i] == 0.0;
            row(0)[i] = skip ? 0.0 : std::exp(-a * (radii[i] * radii[i]));
        }
        for (int32_t l = 1; l <= l_max; ++l) {
            std::fill(row(l), row(l) + count, 0.0);
        }
        return;
    }
    constexpr int32_t kSkip = -2;       // factor 0: not evaluated
    constexpr int32_t kUnderflow = -3;  // 2 a rho r underflows
    thread_local std::vector<double> scratch;
    thread_local std::vector<int32_t> upward;
    scratch.resize(4 * count);
    upward.resize(count);
    double* w = scratch.data();
    double* z = w + count;
    double* e_minus = z + count;
    double* e_plus = e_minus + count;
    for (std::size_t i = 0; i < count; ++i) {
        w[i] = z[i] = e_minus[i] = e_plus[i] = 0.0;
        if (factors != nullptr && factors[i] == 0.0) {
            upward[i] = kSkip;
            continue;
        }
        const double r = radii[i];
        const double ar = (a * rho) * r;
        const double wi = 0.25 / ar;
        if (!(wi <= std::numeric_limits<double>::max())) {
            upward[i] = kUnderflow;
            continue;
        }
        w[i] = wi;
        z[i] = 2.0 * ar;
        e_minus[i] = std::exp(-a * ((r - rho) * (r - rho)));
        // The upward recurrence amplifies rounding by about
        // exp((l + 1/2)^2 / (4z)) at degree l; it is trusted only up to where
        // that stays small, and only when its starting values do not cancel
        // (z >= 2).
        int32_t l_up = -1;
        if (z[i] >= 2.0) {
            const double limit = 2.0 * std::sqrt(z[i]) - 0.5;
            l_up = limit >= static_cast<double>(l_max) ? l_max : static_cast<int32_t>(limit);
        }
        upward[i] = l_up;
        if (l_up >= 0) {
            e_plus[i] = std::exp(-a * ((r + rho) * (r + rho)));
        }
    }
    double* g0 = row(0);
    for (std::size_t i = 0; i < count; ++i) {
        g0[i] = (e_minus[i] - e_plus[i]) * w[i];
    }
    if (l_max >= 1) {
        double* g1 = row(1);
        for (std::size_t i = 0; i < count; ++i) {
            g1[i] = ((e_plus[i] + e_minus[i]) - 2.0 * g0[i]) * w[i];
        }
    }
    for (int32_t l = 2; l <= l_max; ++l) {
        const double* g_prev2 = row(l - 2);
        const double* g_prev = row(l - 1);
        double* g = row(l);
        const double c = static_cast<double>(4 * l - 2);
        for (std::size_t i = 0; i < count; ++i) {
            const double v = g_prev2[i] - (c * w[i]) * g_prev[i];
            g[i] = v > 0.0 ? v : 0.0;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t l_up = upward[i];
        if (l_up == kSkip || l_up == kUnderflow) {
            for (int32_t l = 0; l <= l_max; ++l) {
                row(l)[i] = 0.0;
            }
            if (l_up == kUnderflow) {
                // The same limit as the centre's own image.
                row(0)[i] = std::exp(-a * (rho * rho + radii[i] * radii[i]));
            }
            continue;
        }
        if (l_up >= l_max) {
            continue;
        }
        // Series at the two highest degrees, then the downward recurrence,
        // which only adds positive terms and is stable. Its seeds must keep
        // full precision: where a high degree is below the normal range
        // (tiny z, z^l / (2l + 1)!! underflows) each such degree is its own
        // series and the recurrence starts at the first normal one, so the
        // low degrees never come out of zeros or subnormal digits. (When
        // e- itself is below the normal range every degree is, and nothing
        // is gained.)
        constexpr double kNormal = std::numeric_limits<double>::min();
        int32_t top = l_max;
        double seed = e_minus[i] * scaled_bessel_series(top, z[i]);
        while (seed < kNormal && e_minus[i] >= kNormal && top - 1 > l_up) {
            row(top)[i] = seed;
            --top;
            seed = e_minus[i] * scaled_bessel_series(top, z[i]);
        }
        row(top)[i] = seed;
        if (top - 1 > l_up) {
            row(top - 1)[i] = e_minus[i] * scaled_bessel_series(top - 1, z[i]);
        }
        for (int32_t l = top - 2; l > l_up; --l) {
            row(l)[i] = row(l + 2)[i] + (static_cast<double>(4 * l + 6) * w[i]) * row(l + 1)[i];
        }
    }
}

}  // namespace

void soap_grid_point(double a, double rho, double r, int32_t l_max, double* out, std::size_t stride) {
    grid_values(a, rho, &r, nullptr, 1, l_max, out, stride);
}

void soap_grid_table(const SoapContext& context, double rho, double* out) {
    const std::size_t G = static_cast<std::size_t>(context.sizes.grid);
    grid_values(context.grid_a, rho, context.grid_radii.data(), context.grid_factors.data(), G,
                context.sizes.l_max, out, G);
}

void soap_grid_table_degrees(const SoapContext& context, double rho, int32_t l_max, double* out) {
    const std::size_t G = static_cast<std::size_t>(context.sizes.grid);
    grid_values(context.grid_a, rho, context.grid_radii.data(), context.grid_factors.data(), G, l_max, out, G);
}

}  // namespace zentravolix
