#include "soap/radial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
double scaled_bessel_series(int32_t l, double z) {
    double prefactor = 1.0;  // z^l / (2l + 1)!!
    for (int32_t j = 1; j <= l; ++j) {
        prefactor *= z / static_cast<double>(2 * j + 1);
    }
    const double half_z2 = 0.5 * z * z;
    double term = 1.0;
    double sum = 1.0;
    for (int32_t k = 1; k < 4096; ++k) {
        term *= half_z2 / (static_cast<double>(k) * static_cast<double>(2 * l + 2 * k + 1));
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

void soap_gto_values(const SoapContext& context, double r2, double* out, double* exps) {
    const std::size_t unique = context.gto_unique_b.size();
    for (std::size_t u = 0; u < unique; ++u) {
        exps[u] = std::exp(-(context.gto_unique_b[u] * r2));
    }
    const std::size_t count = context.gto_a.size();
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = context.gto_a[k] * exps[context.gto_b_slot[k]];
    }
}

void soap_grid_point(double a, double rho, double r, int32_t l_max, double* out, std::size_t stride) {
    for (int32_t l = 0; l <= l_max; ++l) {
        out[static_cast<std::size_t>(l) * stride] = 0.0;
    }
    if (rho <= 1e-14) {
        // The centre's own image: only i_0 is non-zero, and i_0(0) = 1.
        out[0] = std::exp(-a * (r * r));
        return;
    }
    const double ar = (a * rho) * r;
    const double w = 0.25 / ar;
    if (!(w <= std::numeric_limits<double>::max())) {
        // 2 a rho r underflows: the same limit as the centre's own image.
        out[0] = std::exp(-a * (rho * rho + r * r));
        return;
    }
    const double z = 2.0 * ar;
    const double e_minus = std::exp(-a * ((r - rho) * (r - rho)));
    // The upward recurrence amplifies rounding by about exp((l + 1/2)^2 / (4z))
    // at degree l; it is used only up to where that stays small, and only when
    // its starting values do not cancel (z >= 2).
    int32_t l_up = -1;
    if (z >= 2.0) {
        const double limit = 2.0 * std::sqrt(z) - 0.5;
        l_up = limit >= static_cast<double>(l_max) ? l_max : static_cast<int32_t>(limit);
    }
    if (l_up >= 0) {
        const double e_plus = std::exp(-a * ((r + rho) * (r + rho)));
        double g_prev2 = (e_minus - e_plus) * w;
        out[0] = g_prev2;
        if (l_up >= 1) {
            double g_prev = ((e_plus + e_minus) - 2.0 * g_prev2) * w;
            out[stride] = g_prev;
            for (int32_t l = 2; l <= l_up; ++l) {
                double g = g_prev2 - (static_cast<double>(4 * l - 2) * w) * g_prev;
                g = g > 0.0 ? g : 0.0;
                out[static_cast<std::size_t>(l) * stride] = g;
                g_prev2 = g_prev;
                g_prev = g;
            }
        }
    }
    if (l_up < l_max) {
        // Series at the two highest degrees, then the downward recurrence,
        // which only adds positive terms and is stable.
        const int32_t top = l_max;
        out[static_cast<std::size_t>(top) * stride] = e_minus * scaled_bessel_series(top, z);
        if (top - 1 > l_up) {
            out[static_cast<std::size_t>(top - 1) * stride] = e_minus * scaled_bessel_series(top - 1, z);
        }
        for (int32_t l = top - 2; l > l_up; --l) {
            out[static_cast<std::size_t>(l) * stride] =
                out[static_cast<std::size_t>(l + 2) * stride] +
                (static_cast<double>(4 * l + 6) * w) * out[static_cast<std::size_t>(l + 1) * stride];
        }
    }
}

void soap_grid_table(const SoapContext& context, double rho, double* out) {
    const std::size_t G = static_cast<std::size_t>(context.sizes.grid);
    const int32_t l_max = context.sizes.l_max;
    for (std::size_t i = 0; i < G; ++i) {
        if (context.grid_factors[i] == 0.0) {
            // Adds nothing to any coefficient: not evaluated (a radius of 0
            // would otherwise give 0 times infinity).
            for (int32_t l = 0; l <= l_max; ++l) {
                out[static_cast<std::size_t>(l) * G + i] = 0.0;
            }
            continue;
        }
        soap_grid_point(context.grid_a, rho, context.grid_radii[i], l_max, out + i, G);
    }
}

}  // namespace zentravolix
