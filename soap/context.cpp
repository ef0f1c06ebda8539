/*
 * Derives everything a SOAP run needs from SoapOptions before any atom is touched: feature count
 * and buffer sizes, hash keys of the radial basis, GTO radial tables, and a SoapContext. That
 * context holds harmonic norms plus either GTO or grid basis data. Every size product is
 * overflow-checked and raised as invalid parameters. build_soap_context calls soap_sizes, which
 * calls soap_feature_count, and for the GTO basis it also calls soap_gto_tables.
 * validate_soap_options calls that same function only to surface its errors. The context keeps a
 * pointer to the options, which must outlive it.
 */
#include "soap/context.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "core/batch.hpp"
#include "core/checked.hpp"
#include "core/numbers.hpp"

namespace zentravolix {

namespace {

constexpr const char* kInvalidParameters = "invalid SOAP parameters";

// Thread-safe log-gamma: std::lgamma writes the global sign variable.
double log_gamma(double x) {
    int sign = 0;
    // The sign is discarded; the arguments used below are at least 1, where the gamma function is
    // positive.
    return ::lgamma_r(x, &sign);
}

}  // namespace

// Take S=2, n_max=8, l_max=6 (L=7). Compression 1 gives triangle(8)·7 = 252; 2 gives 2·8·8·7 =
// 896; 3 gives 2·36·7 = 504. The default, triangle(16)·7 = 952, also covers any other compression
// value.
int64_t soap_feature_count(const SoapOptions& options) {
    const int64_t S = static_cast<int64_t>(options.species.size());
    // A negative n_max or l_max below -1 raises here instead of producing a negative count.
    const int64_t N = checked_nonnegative(options.n_max, kInvalidParameters);
    const int64_t L = checked_nonnegative(static_cast<int64_t>(options.l_max) + 1, kInvalidParameters);
    // For n=7: a=7, b=8/2=4, giving 28. For n=8: a=4, b=9, giving 36. Both n+1 and the product are
    // overflow-checked.
    const auto triangle = [](int64_t n) {
        // n (n + 1) / 2, exact: one of the two factors is even.
        const int64_t a = (n % 2 == 0) ? n / 2 : n;
        const int64_t b = (n % 2 == 0) ? checked_add(n, 1, kInvalidParameters)
                                       : checked_add(n, 1, kInvalidParameters) / 2;
        return checked_mul(a, b, kInvalidParameters);
    };
    switch (options.compression) {
        case 1:
            return checked_mul(triangle(N), L, kInvalidParameters);
        case 2:
            return checked_product(kInvalidParameters, S, N, N, L);
        case 3:
            return checked_product(kInvalidParameters, S, triangle(N), L);
        default:
            return checked_mul(triangle(checked_mul(S, N, kInvalidParameters)), L, kInvalidParameters);
    }
}

SoapSizes soap_sizes(const SoapOptions& options) {
    SoapSizes sizes;
    const int64_t S = static_cast<int64_t>(options.species.size());
    // n_species is stored as int32, so a longer species list is refused.
    if (S > std::numeric_limits<int32_t>::max()) {
        throw_invalid(kInvalidParameters);
    }
    sizes.features = soap_feature_count(options);
    sizes.n_species = static_cast<int32_t>(S);
    // The coefficients go into a single bucket when compression is 1 or there is only one species,
    // and into one bucket per species otherwise.
    sizes.buckets = (options.compression == 1 || S == 1) ? 1 : sizes.n_species;
    sizes.n_max = options.n_max;
    sizes.l_max = options.l_max;
    sizes.L = options.l_max + 1;
    sizes.L2 = checked_product(kInvalidParameters, sizes.L, sizes.L);
    // Coefficients are buckets·n_max·L². With 2 species, n_max 8 and l_max 6, that is 2·8·49 =
    // 784.
    sizes.coefficients = checked_product(kInvalidParameters, sizes.buckets, sizes.n_max, sizes.L2);
    sizes.grid = static_cast<int64_t>(options.radial_grid.size());
    return sizes;
}

// Zero is mapped to 0 so that options differing only in the sign of a zero get the same key.
uint64_t soap_hash_double(double x) {
    if (x == 0.0) {
        return 0;  // +0.0 and -0.0 alike
    }
    return static_cast<uint64_t>(std::hash<double>{}(x));
}

uint64_t soap_combine_int(uint64_t seed, int32_t v) {
    const uint32_t mixed = static_cast<uint32_t>(v) + 0x9e3779b9u;
    return seed ^ (static_cast<uint64_t>(mixed) + (seed << 6) + (seed >> 2));
}

uint64_t soap_combine_double(uint64_t seed, double x) {
    return seed ^ (soap_hash_double(x) + (seed << 6) + (seed >> 2));
}

// The key is built from sigma, l_max, n_max and then the alphas, in that order.
uint64_t soap_gto_key(const SoapOptions& options) {
    uint64_t seed = soap_hash_double(options.sigma);
    seed = soap_combine_int(seed, options.l_max);
    seed = soap_combine_int(seed, options.n_max);
    for (double alpha : options.alphas) {
        seed = soap_combine_double(seed, alpha);
    }
    return seed;
}

// The key is built from sigma, l_max and n_max, then the grid radii, then the basis values.
uint64_t soap_grid_key(const SoapOptions& options) {
    uint64_t seed = soap_hash_double(options.sigma);
    seed = soap_combine_int(seed, options.l_max);
    seed = soap_combine_int(seed, options.n_max);
    for (double r : options.radial_grid) {
        seed = soap_combine_double(seed, r);
    }
    for (double v : options.radial_values) {
        seed = soap_combine_double(seed, v);
    }
    return seed;
}

// Tables are l-major: k = l·n_max + n. With X = 1/(2σ²), a = (X+α)^-(l+1.5)·X^l and b = αX/(X+α).
// For σ=0.5, α=2 and l=0: X=2, s=4, a=4^-1.5=0.125 and b=1.
void soap_gto_tables(const SoapOptions& options, std::vector<double>& a, std::vector<double>& b) {
    const int32_t n_max = options.n_max;
    const int32_t L = options.l_max + 1;
    const std::size_t count = static_cast<std::size_t>(n_max) * static_cast<std::size_t>(L);
    // assign resets both the size and the contents, so callers may pass empty or reused vectors.
    a.assign(count, 0.0);
    b.assign(count, 0.0);
    const double sigma = options.sigma;
    const double X = 1.0 / ((sigma + sigma) * sigma);
    const double cutoff = options.r_cut + kSoapCutoffSigmas * sigma;
    const double cutoff2 = cutoff * cutoff;
    double Xl = 1.0;
    for (int32_t l = 0; l < L; ++l) {
        for (int32_t n = 0; n < n_max; ++n) {
            const std::size_t k = static_cast<std::size_t>(l) * static_cast<std::size_t>(n_max) + n;
            const double alpha = options.alphas[k];
            const double s = X + alpha;
            // X + alpha <= 0 makes the overlap integral of the Gaussian density
            // with the orbital diverge.
            if (!(s > 0.0)) {
                throw_invalid("SOAP radial basis must be finite");
            }
            a[k] = std::pow(s, -(static_cast<double>(l) + 1.5)) * Xl;
            b[k] = alpha * X / s;
            // The radial factor is monotonic in r^2: finite at both ends of the
            // neighbour range means finite for every neighbour.
            const double far = a[k] * std::exp(-(b[k] * cutoff2));
            if (!is_finite_value(a[k]) || !is_finite_value(b[k]) || !is_finite_value(far)) {
                throw_invalid("SOAP radial basis must be finite");
            }
        }
        // Xl holds X^l at the start of each l pass, starting from X^0 = 1.
        Xl *= X;
    }
}

// Returns a context that points at `options`, which must outlive it.
SoapContext build_soap_context(const SoapOptions& options) {
    SoapContext context;
    context.options = &options;
    context.sizes = soap_sizes(options);
    context.species_map = build_species_index(options.species);
    context.cutoff_extension = kSoapCutoffSigmas * options.sigma;

    const int32_t L = context.sizes.L;
    context.l_factors.resize(static_cast<std::size_t>(L));
    context.harmonic_norms.assign(static_cast<std::size_t>(L) * static_cast<std::size_t>(L), 0.0);
    for (int32_t l = 0; l < L; ++l) {
        // For l=0 this is π·√8, about 8.886.
        context.l_factors[l] = kPi * std::sqrt(8.0 / static_cast<double>(2 * l + 1));
        for (int32_t m = 0; m <= l; ++m) {
            // The ratio (l−m)!/(l+m)! is computed through log-gamma so that large factorials never
            // overflow. For l=2, m=1 it is 1/6. Entries with m > l stay 0; the index is l·L+m.
            const double ratio = std::exp(log_gamma(static_cast<double>(l - m + 1)) -
                                          log_gamma(static_cast<double>(l + m + 1)));
            context.harmonic_norms[static_cast<std::size_t>(l) * L + m] =
                std::sqrt(static_cast<double>(2 * l + 1) / (4.0 * kPi) * ratio);
        }
    }

    const int32_t n_max = context.sizes.n_max;
    if (options.radial_basis == 0) {
        soap_gto_tables(options, context.gto_a, context.gto_b);
        // Equal b values share a slot, compared by bit pattern. For b = [1, 2, 1], unique is [1,
        // 2] and slot is [0, 1, 0]. The values +0 and −0 get separate slots.
        std::unordered_map<uint64_t, int32_t> seen;
        context.gto_b_slot.resize(context.gto_b.size());
        for (std::size_t k = 0; k < context.gto_b.size(); ++k) {
            uint64_t bits = 0;
            static_assert(sizeof bits == sizeof(double));
            std::memcpy(&bits, &context.gto_b[k], sizeof bits);
            auto found = seen.find(bits);
            if (found == seen.end()) {
                found = seen.emplace(bits, static_cast<int32_t>(context.gto_unique_b.size())).first;
                context.gto_unique_b.push_back(context.gto_b[k]);
            }
            context.gto_b_slot[k] = found->second;
        }
        // This is true only when no two b values share a bit pattern.
        context.gto_b_distinct = context.gto_unique_b.size() == context.gto_b.size();
        context.gto_scaled_betas.resize(options.betas.size());
        for (std::size_t k = 0; k < options.betas.size(); ++k) {
            // Each beta is multiplied by context.pi15, in the order the options hold them.
            context.gto_scaled_betas[k] = context.pi15 * options.betas[k];
        }
        context.gto_key = soap_gto_key(options);
        // The flag is set when compression is nonzero or inner averaging is on.
        context.gto_cached = options.compression != 0 || options.inner_average;
    } else {
        const std::size_t G = static_cast<std::size_t>(context.sizes.grid);
        // This is the same 1/(2σ²) as X in soap_gto_tables.
        context.grid_a = 1.0 / ((options.sigma * 2.0) * options.sigma);
        context.grid_radii = options.radial_grid;
        context.grid_factors.resize(G);
        context.grid_products.resize(G * static_cast<std::size_t>(n_max));
        for (std::size_t i = 0; i < G; ++i) {
            const double r = options.radial_grid[i];
            // radial_values is n-major (n·G+i), while grid_products is i-major (i·n_max+n). With
            // G=3 and n_max=2, the value for n=1, i=0 moves from index 3 to index 1.
            const double factor = options.radial_weights[i] * (r * r);
            context.grid_factors[i] = factor;
            for (int32_t n = 0; n < n_max; ++n) {
                context.grid_products[i * n_max + n] = factor * options.radial_values[n * G + i];
            }
        }
        context.grid_key = soap_grid_key(options);
    }
    return context;
}

}  // namespace zentravolix
