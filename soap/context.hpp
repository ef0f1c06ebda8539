// Per-call tables of the SOAP calculator: species map, power-spectrum and
// harmonic constants, and the tables of the chosen radial basis.
#pragma once

#include <cstdint>
#include <vector>

#include "core/species.hpp"
#include "soap/options.hpp"

namespace zentravolix {

// sqrt(2 ln 1000): a Gaussian of width sigma has fallen to a thousandth of
// its peak this many sigmas away, so neighbours are searched that far beyond
// r_cut.
inline constexpr double kSoapCutoffSigmas = 3.7169221888498383;
inline constexpr double kSoapPi15 = 5.568327996831707;  // pi^1.5

// Counts every SOAP buffer shares; sizes are formed with checked arithmetic.
struct SoapSizes {
    int32_t n_species = 0;  // S
    int32_t buckets = 0;    // S': 1 for compression 1 or one species, else S
    int32_t n_max = 0;      // N
    int32_t l_max = 0;
    int32_t L = 0;          // l_max + 1
    int64_t L2 = 0;         // L^2
    int64_t coefficients = 0;  // K = S' * N * L^2
    int64_t features = 0;      // F
    int64_t grid = 0;          // G (grid basis only)
};

// Throws "invalid SOAP parameters" when a count cannot be formed (a factor
// is negative or a product overflows).
SoapSizes soap_sizes(const SoapOptions& options);
int64_t soap_feature_count(const SoapOptions& options);

struct SoapContext {
    const SoapOptions* options = nullptr;
    SoapSizes sizes;
    SpeciesIndexMap species_map;
    double cutoff_extension = 0.0;
    std::vector<double> l_factors;       // L: pi * sqrt(8 / (2l + 1))
    std::vector<double> harmonic_norms;  // L x L, row l, column m <= l
    double pi15 = kSoapPi15;

    // GTO basis: R_{l,n}(r) = A[k] exp(-B[k] r^2), k = l * n_max + n.
    std::vector<double> gto_a;
    std::vector<double> gto_b;
    // Distinct values of B (bit patterns) and the one each k uses: equal
    // exponents share one exponential.
    std::vector<double> gto_unique_b;
    std::vector<int32_t> gto_b_slot;
    bool gto_b_distinct = false;  // every slot is its own k
    // pi^1.5 * betas, same index as betas.
    std::vector<double> gto_scaled_betas;
    uint64_t gto_key = 0;
    bool gto_cached = false;  // compression != 0 or inner averaging

    // Grid basis.
    double grid_a = 0.0;               // 1 / ((sigma * 2) * sigma)
    std::vector<double> grid_radii;    // G
    std::vector<double> grid_factors;  // w_i r_i^2
    std::vector<double> grid_products; // index i * n_max + n
    uint64_t grid_key = 0;
};

// Built after the option checks passed; "species must not contain duplicates".
SoapContext build_soap_context(const SoapOptions& options);

// A(l, n) and B(l, n) of the GTO basis; throws "SOAP radial basis must be
// finite" when an exponent gives a non-finite integral.
void soap_gto_tables(const SoapOptions& options, std::vector<double>& a, std::vector<double>& b);

uint64_t soap_gto_key(const SoapOptions& options);
uint64_t soap_grid_key(const SoapOptions& options);

// Key combination used by the radial caches.
uint64_t soap_hash_double(double x);
uint64_t soap_combine_int(uint64_t seed, int32_t v);
uint64_t soap_combine_double(uint64_t seed, double x);

}  // namespace zentravolix
