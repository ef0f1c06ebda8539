// Parameters shared by the expansion functions, the smooth cutoff, the real
// spherical harmonics and the orthonormalised GTO radial tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zentravolix {

struct ExpansionParameters {
    std::vector<int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    int32_t n_max_radial = 6;
    int32_t n_max_angular = 4;
    double k_cutoff = 2.5;
    int32_t exponent = 1;
    double radius = 6.0;
    int32_t num_threads = 0;
};

// "invalid expansion descriptor parameters" unless every field is usable.
void check_expansion_parameters(const ExpansionParameters& parameters);

// 1 inside, a cosine taper of width min(cutoff, 0.5) down to 0 at the cutoff.
double cutoff_function(double r, double cutoff);

// Orthonormal real harmonics of a unit vector, (l_max + 1)^2 values at
// l^2 + l + m; Y_00 = 1/sqrt(4 pi), Y_1,-1 ~ y, Y_1,0 ~ z, Y_1,1 ~ x.
// `legendre` holds (l_max + 1)(l_max + 2)/2 doubles of scratch.
void real_spherical_harmonics(const double* u, int32_t l_max, double* out, double* legendre);

// The primitives r^n exp(-b_n r^2) of one angular order, with what the radial
// integrals need. The orthonormalising transform is the same for every l of a
// set, so the tables of one set share it.
struct GtoRadialTable {
    int32_t n_count = 0;
    double radius = 0.0;
    int32_t l = 0;
    std::vector<double> widths;
    std::vector<double> exponents;
    std::vector<double> gamma_radial;
    std::vector<double> scale;
    double gamma_angular = 0.0;
    // transform[n * n_count + m]: primitive n's weight in orthonormal function m.
    std::shared_ptr<const std::vector<double>> transform;
};

// The orthonormalising transform of n_count primitives of basis radius r_b:
// "expansion radial basis is numerically singular" for a Gamma value out of
// range, the message of inverse_sqrt_overlap for dependent primitives.
std::shared_ptr<const std::vector<double>> gto_transform(int32_t n_count, double radius);

GtoRadialTable gto_radial_table_init(int32_t n_count, double radius, int32_t l,
                                     std::shared_ptr<const std::vector<double>> transform);

using GtoTableSet = std::vector<GtoRadialTable>;

// The normalisation Gamma(n + 3/2) of the last primitive, the first value
// of a set that leaves double range as n_max_radial grows: refused with the
// Gamma message before n_max_radial + 1 is formed.
void require_radial_count(int32_t n_max_radial);

// Tables for l = 0..l_max, ascending.
GtoTableSet build_table_set(int32_t n_count, int32_t l_max, double radius);

// One thread's cached set with its key; empty after a failed build.
struct GtoTableCache {
    bool valid = false;
    int32_t n_max_radial = 0;
    int32_t n_max_angular = 0;
    double radius = 0.0;
    GtoTableSet tables;
};

const GtoTableSet& get_table_set(GtoTableCache& cache, int32_t n_max_radial, int32_t n_max_angular, double radius);

// The calling thread's caches (plain spherical kinds and LODE).
GtoTableCache& spherical_table_cache();
GtoTableCache& lode_table_cache();

// Orthonormalised integrals R_nl(r) of the normalised Gaussian density at
// distance r against the basis of `table`; `primitive` is n_count doubles of
// scratch. "expansion radial integral overflow" when a value is not finite.
void gto_radial_integrals(double r, const GtoRadialTable& table, double density_width, double* out,
                          double* primitive);

// The same integrals for every degree of a set at once, with everything that
// does not depend on the distance prepared once per call: the Gamma ratios
// and powers of (kappa + b_n), and the term ratios of both series.
class GtoRadialPlan {
public:
    GtoRadialPlan(const GtoTableSet& tables, int32_t l_max, double density_width);

    int32_t n_count() const { return n_count_; }
    int32_t l_max() const { return l_max_; }

    // out[l * n_count + n] = scale * R_nl(r) for l = 0..l_max.
    void evaluate(double r, double scale, double* out) const;

private:
    static constexpr std::size_t kBlock = 8;

    int32_t n_count_ = 0;
    int32_t l_max_ = 0;
    std::size_t padded_ = 0;  // n_count rounded up to whole blocks
    int ratio_terms_ = 0;
    std::vector<int> block_terms_;     // [l][block]: terms before every series of the block has ended
    double kappa_ = 0.0;
    double g_ = 0.0;
    double log_g_ = 0.0;
    std::vector<double> inv_kb_;       // 1 / (kappa + b_n)
    std::vector<double> log_kb_;       // ln(kappa + b_n)
    std::vector<double> coefficient_;  // [l][n]: (kappa + b_n)^(-a) Gamma(a) / Gamma(beta)
    std::vector<double> asymptotic_;   // [l][j - 1][padded n]: -(a - j)(beta - a + j - 1) / j
    std::vector<double> ratios_;       // [l][j - 1][n]: (a + j - 1) / ((beta + j - 1) j)
    std::shared_ptr<const std::vector<double>> transform_;
};

[[noreturn]] void throw_radial_overflow();

// Every radial value is finite, but their sums over atoms and k vectors can
// still leave double range (LODE of a narrow width at a high exponent): such
// a row of the spherical expansion ends the call instead of coming back.
inline constexpr const char* kExpansionNonFinite = "expansion parameters give non-finite descriptors";

}  // namespace zentravolix
