/*
 * Builds and evaluates the Gaussian-type radial basis of the expansion. gto_transform forms the
 * basis overlap, takes its inverse square root and folds in per-function normalisations;
 * build_table_set wraps that one shared transform with per-degree width and gamma tables.
 * get_table_set keeps the last set in a per-thread cache and rebuilds it only when n_max_radial,
 * n_max_angular or radius change. gto_radial_integrals and GtoRadialPlan::evaluate give the
 * orthonormalised integrals at a distance r, choosing for each function between the confluent
 * series and a 30-term large-argument series. The plan precomputes everything that does not depend
 * on r.
 */
#include "expansion/radial.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "core/batch.hpp"
#include "core/linalg.hpp"
#include "core/numbers.hpp"

namespace zentravolix {

namespace {


[[noreturn]] void throw_singular_basis() {
    throw std::invalid_argument("expansion radial basis is numerically singular");
}

double checked_gamma(double x) {
    const double g = std::tgamma(x);
    // !(g > 0.0) also rejects NaN; a gamma that fails is reported as a singular basis because the
    // normalisations and the overlap are built from these values.
    if (!is_finite_value(g) || !(g > 0.0)) {
        throw_singular_basis();
    }
    return g;
}

double width_of(int32_t n, double radius, int32_t n_count) {
    // Functions 0 and 1 share the width radius / n_count, which then grows as sqrt(n): radius 5
    // and n_count 10 give 0.5, 0.5, 0.707, 0.866 and 1.0 for n = 0..4.
    return std::max(1.0, std::sqrt(static_cast<double>(n))) * radius / static_cast<double>(n_count);
}

// Ratios of successive terms of the confluent series, kept per table so the
// inner loop needs no division; the tail beyond this is computed directly.
constexpr int kSeriesRatios = 160;

// Coefficients of the associated Legendre recurrence for every degree up to
// the largest asked so far on this thread.
struct LegendreCoefficients {
    int32_t l_max = -1;
    std::vector<double> a;  // sqrt((4l^2 - 1)/(l^2 - m^2)) at l(l+1)/2 + m
    std::vector<double> b;  // sqrt(((l-1)^2 - m^2)/(4(l-1)^2 - 1))
    std::vector<double> diag_z;    // sqrt(2l + 1)
    std::vector<double> diag_rho;  // sqrt(1 + 1/(2l))

    // Grows only: an equal or smaller request keeps the tables, and a larger one rebuilds every
    // entry. Entries of a and b with m > l - 2 stay 0, since the recurrence reads them only for m
    // <= l - 2.
    void ensure(int32_t l_max_wanted) {
        if (l_max_wanted <= l_max) {
            return;
        }
        const std::size_t size = static_cast<std::size_t>(l_max_wanted + 1) * (l_max_wanted + 2) / 2;
        a.assign(size, 0.0);
        b.assign(size, 0.0);
        diag_z.assign(static_cast<std::size_t>(l_max_wanted) + 1, 0.0);
        diag_rho.assign(static_cast<std::size_t>(l_max_wanted) + 1, 0.0);
        for (int32_t l = 2; l <= l_max_wanted; ++l) {
            const double dl = l;
            const double dl1 = l - 1;
            for (int32_t m = 0; m <= l - 2; ++m) {
                const double dm = m;
                const std::size_t k = static_cast<std::size_t>(l) * (l + 1) / 2 + m;
                a[k] = std::sqrt((4.0 * dl * dl - 1.0) / (dl * dl - dm * dm));
                b[k] = std::sqrt((dl1 * dl1 - dm * dm) / (4.0 * dl1 * dl1 - 1.0));
            }
        }
        for (int32_t l = 1; l <= l_max_wanted; ++l) {
            diag_z[l] = std::sqrt(2.0 * l + 1.0);
            diag_rho[l] = std::sqrt(1.0 + 1.0 / (2.0 * l));
        }
        l_max = l_max_wanted;
    }
};

}  // namespace

[[noreturn]] void throw_radial_overflow() { throw std::invalid_argument("expansion radial integral overflow"); }

void check_expansion_parameters(const ExpansionParameters& p) {
    // The > 0 tests also reject NaN; the counts only need to be non-negative, and the exponent
    // must be at least 1.
    const bool ok = is_finite_value(p.cutoff) && p.cutoff > 0.0 && is_finite_value(p.density_width) &&
                    p.density_width > 0.0 && p.n_max_radial >= 0 && p.n_max_angular >= 0 &&
                    is_finite_value(p.k_cutoff) && p.k_cutoff > 0.0 && p.exponent >= 1 &&
                    is_finite_value(p.radius) && p.radius > 0.0;
    if (!ok) {
        throw std::invalid_argument("invalid expansion descriptor parameters");
    }
}

double cutoff_function(double r, double cutoff) {
    // The smoothing width is 0.5, or the whole cutoff when that is smaller: cutoff 5 gives 1 up to
    // r = 4.5, 0.5 at r = 4.75 and 0 at r = 5.
    const double w = std::min(cutoff, 0.5);
    if (r <= cutoff - w) {
        return 1.0;
    }
    return (std::cos(kPi * (r - cutoff + w) / w) + 1.0) / 2.0;
}

void real_spherical_harmonics(const double* u, int32_t l_max, double* out, double* q) {
    thread_local LegendreCoefficients coefficients;
    coefficients.ensure(l_max);
    const double x = u[0];
    const double y = u[1];
    const double z = u[2];
    const double rho = std::hypot(x, y);
    auto tri = [](int32_t l, int32_t m) { return static_cast<std::size_t>(l) * (l + 1) / 2 + m; };

    // q holds the Legendre values in triangular order at l(l+1)/2 + m, needing
    // (l_max+1)(l_max+2)/2 doubles. For each l the m = l and m = l - 1 entries come from the
    // diagonal, and smaller m use the three-term recurrence in l.
    q[0] = 0.3989422804014327;
    if (l_max >= 1) {
        q[tri(1, 0)] = std::sqrt(3.0) * z * q[0];
        q[tri(1, 1)] = -std::sqrt(1.5) * rho * q[0];
    }
    for (int32_t l = 2; l <= l_max; ++l) {
        for (int32_t m = 0; m <= l - 2; ++m) {
            const std::size_t k = tri(l, m);
            q[k] = coefficients.a[k] * (z * q[tri(l - 1, m)] - coefficients.b[k] * q[tri(l - 2, m)]);
        }
        q[tri(l, l - 1)] = coefficients.diag_z[l] * z * q[tri(l - 1, l - 1)];
        q[tri(l, l)] = -coefficients.diag_rho[l] * rho * q[tri(l - 1, l - 1)];
    }
    const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
    // out is indexed l^2 + l + m for m from -l to l, so it needs (l_max + 1)^2 doubles; the m = 0
    // entry carries the extra 1/sqrt(2).
    for (int32_t l = 0; l <= l_max; ++l) {
        out[l * l + l] = q[tri(l, 0)] * inv_sqrt2;
    }
    double cos_phi = 1.0;
    double sin_phi = 0.0;
    // On the z axis rho is near zero and phi is undefined, so phi = 0 is taken; every sine factor
    // is then zero.
    if (rho > std::ldexp(1.0, -52)) {
        cos_phi = x / rho;
        sin_phi = y / rho;
    }
    // (-1)^m cos(m phi) and (-1)^m sin(m phi) by the Chebyshev recurrence.
    double c_prev2 = -cos_phi;  // m = -1
    double c_prev = 1.0;        // m = 0
    double d_prev2 = sin_phi;
    double d_prev = 0.0;
    for (int32_t m = 1; m <= l_max; ++m) {
        const double c = -2.0 * cos_phi * c_prev - c_prev2;
        const double d = -2.0 * cos_phi * d_prev - d_prev2;
        c_prev2 = c_prev;
        c_prev = c;
        d_prev2 = d_prev;
        d_prev = d;
        for (int32_t l = m; l <= l_max; ++l) {
            const double qlm = q[tri(l, m)];
            out[l * l + l + m] = qlm * c;
            out[l * l + l - m] = qlm * d;
        }
    }
}

std::shared_ptr<const std::vector<double>> gto_transform(int32_t n_count, double radius) {
    std::vector<double> sigma(static_cast<std::size_t>(n_count));
    std::vector<double> norm(static_cast<std::size_t>(n_count));
    for (int32_t n = 0; n < n_count; ++n) {
        sigma[n] = width_of(n, radius, n_count);
        // The largest gamma here is Gamma(n_count - 1 + 1.5), which require_radial_count checks
        // before get_table_set builds anything.
        const double g = checked_gamma(n + 1.5);
        norm[n] = std::sqrt(2.0 / (std::pow(sigma[n], 2.0 * n + 3.0) * g));
    }
    SquareMatrix s;
    s.size = n_count;
    s.values.assign(static_cast<std::size_t>(n_count) * n_count, 0.0);
    for (int32_t i = 0; i < n_count; ++i) {
        for (int32_t j = i; j < n_count; ++j) {
            // Closed-form overlap of functions i and j through Gamma((i + j + 3)/2); only the
            // upper triangle is computed and mirrored, so s is symmetric by construction.
            const double w = (i + j + 3) / 2.0;
            const double gw = checked_gamma(w);
            const double gi = checked_gamma(i + 1.5);
            const double gj = checked_gamma(j + 1.5);
            const double si = sigma[i];
            const double sj = sigma[j];
            const double value = std::pow(1.0 / (2.0 * si * si) + 1.0 / (2.0 * sj * sj), -w) /
                                 (std::pow(si, i) * std::pow(sj, j)) * gw /
                                 (std::sqrt(gi * gj) * std::pow(si * sj, 1.5));
            if (!is_finite_value(value)) {
                throw_singular_basis();
            }
            s.at(i, j) = value;
            s.at(j, i) = value;
        }
    }
    // Row n of the transform is norm[n] times row n of the matrix that inverse_sqrt_overlap
    // returns, stored row-major n_count by n_count and shared through the pointer by the table of
    // every degree.
    const SquareMatrix w = inverse_sqrt_overlap(s);
    auto transform = std::make_shared<std::vector<double>>(static_cast<std::size_t>(n_count) * n_count);
    for (int32_t n = 0; n < n_count; ++n) {
        for (int32_t m = 0; m < n_count; ++m) {
            const double value = norm[n] * w.at(n, m);
            if (!is_finite_value(value)) {
                throw_singular_basis();
            }
            (*transform)[static_cast<std::size_t>(n) * n_count + m] = value;
        }
    }
    return transform;
}

GtoRadialTable gto_radial_table_init(int32_t n_count, double radius, int32_t l,
                                     std::shared_ptr<const std::vector<double>> transform) {
    GtoRadialTable t;
    t.n_count = n_count;
    t.radius = radius;
    t.l = l;
    const auto count = static_cast<std::size_t>(n_count);
    t.widths.resize(count);
    t.exponents.resize(count);
    t.gamma_radial.resize(count);
    t.scale.resize(count);
    for (int32_t n = 0; n < n_count; ++n) {
        const double sigma = width_of(n, radius, n_count);
        t.widths[n] = sigma;
        // b_n = 1/(2 sigma^2), the Gaussian exponent that gto_radial_integrals and the plan add to
        // kappa.
        t.exponents[n] = 1.0 / (2.0 * sigma * sigma);
        t.gamma_radial[n] = checked_gamma((n + l + 3) / 2.0);
        // scale = sigma^(3+n) 2^(n/2): n = 2 with sigma = 1 gives 2.
        t.scale[n] = std::pow(sigma, 3.0 + n) * std::pow(std::sqrt(2.0), n);
    }
    t.gamma_angular = checked_gamma(l + 1.5);
    t.transform = std::move(transform);
    return t;
}

GtoTableSet build_table_set(int32_t n_count, int32_t l_max, double radius) {
    auto transform = gto_transform(n_count, radius);
    // Gamma grows with its argument, so the largest degree fails first: test
    // it before building the other tables (same message as building it).
    checked_gamma((static_cast<double>(n_count) + 2.0 + static_cast<double>(l_max)) / 2.0);
    checked_gamma(l_max + 1.5);
    GtoTableSet set;
    set.reserve(static_cast<std::size_t>(l_max) + 1);
    for (int32_t l = 0; l <= l_max; ++l) {
        set.push_back(gto_radial_table_init(n_count, radius, l, transform));
    }
    return set;
}

// Gamma(n_max_radial + 1.5) is the largest value gto_transform's normalisations need, so a count
// that is too large fails here with the singular-basis message.
void require_radial_count(int32_t n_max_radial) { checked_gamma(static_cast<double>(n_max_radial) + 1.5); }

const GtoTableSet& get_table_set(GtoTableCache& cache, int32_t n_max_radial, int32_t n_max_angular, double radius) {
    if (cache.valid && cache.n_max_radial == n_max_radial && cache.n_max_angular == n_max_angular &&
        cache.radius == radius) {
        return cache.tables;
    }
    // The cache is emptied and marked invalid before rebuilding, so a build that throws leaves it
    // empty and invalid and the next call tries again. The returned reference is good only until a
    // later call with other parameters on the same cache.
    cache.valid = false;
    cache.tables.clear();
    cache.tables.shrink_to_fit();
    require_radial_count(n_max_radial);
    cache.tables = build_table_set(n_max_radial + 1, n_max_angular, radius);
    cache.n_max_radial = n_max_radial;
    cache.n_max_angular = n_max_angular;
    cache.radius = radius;
    cache.valid = true;
    return cache.tables;
}

// The spherical and LODE passes get separate per-thread caches, so using both with different
// parameters on one thread does not rebuild the sets on every switch.
GtoTableCache& spherical_table_cache() {
    thread_local GtoTableCache cache;
    return cache;
}

GtoTableCache& lode_table_cache() {
    thread_local GtoTableCache cache;
    return cache;
}

void gto_radial_integrals(double r, const GtoRadialTable& table, double density_width, double* out,
                          double* primitive) {
    const int32_t n_count = table.n_count;
    const int32_t l = table.l;
    // kappa = 1/(2 dw^2) is the density's exponent. Each function uses 1F1(a; l + 3/2; z) with a =
    // (n + l + 3)/2 and z = (kappa r)^2 / (kappa + b_n).
    const double kappa = 1.0 / (2.0 * density_width * density_width);
    const double g = std::pow(kPi / (density_width * density_width), 0.75);
    const double kr = kappa * r;
    const double e = std::exp(-kappa * r * r);
    const double pre = e * g * std::pow(kr, l);
    const double beta = l + 1.5;
    for (int32_t n = 0; n < n_count; ++n) {
        const double a = (n + l + 3) / 2.0;
        const double kb = kappa + table.exponents[n];
        const double z = kr * kr / kb;
        double value;
        // Above z = 30 a 30-term asymptotic series is used, each term the previous times -(a -
        // j)(beta - a + j - 1)/(j z). Its Gamma(beta)/Gamma(a) cancels gamma_radial/gamma_angular,
        // and all factors are summed as logs so that e^z cannot overflow on its own.
        if (z > 30.0) {
            double term = 1.0;
            double sum = 1.0;
            for (int j = 1; j <= 30; ++j) {
                term = -term * (a - j) * (beta - a + j - 1) / (j * z);
                sum += term;
            }
            value = std::exp(std::log(g) - kappa * r * r + l * std::log(kr) - a * std::log(kb) + z +
                             (a - beta) * std::log(z)) *
                    sum;
        } else {
            double term = 1.0;
            double sum = 1.0;
            bool converged = false;
            // For z > 0 all terms are positive; the loop ends at 2e-15 relative and throws after
            // 9999 terms or a non-finite sum.
            for (int j = 1; j <= 9999; ++j) {
                term = term * (a + j - 1) * z / ((beta + j - 1) * j);
                sum += term;
                if (std::fabs(term) <= 2e-15 * std::fabs(sum)) {
                    converged = true;
                    break;
                }
                if (!is_finite_value(sum)) {
                    break;
                }
            }
            if (!converged) {
                throw_radial_overflow();
            }
            value = std::pow(kb, -a) * (table.gamma_radial[n] / table.gamma_angular) * sum * pre;
        }
        if (!is_finite_value(value)) {
            throw_radial_overflow();
        }
        primitive[n] = value;
    }
    const double* t = table.transform->data();
    for (int32_t m = 0; m < n_count; ++m) {
        out[m] = 0.0;
    }
    for (int32_t k = 0; k < n_count; ++k) {
        const double xk = primitive[k];
        const double* row = t + static_cast<std::size_t>(k) * n_count;
        for (int32_t m = 0; m < n_count; ++m) {
            out[m] += row[m] * xk;
        }
    }
}

}  // namespace zentravolix

namespace zentravolix {

namespace {

constexpr int kAsymptoticTerms = 30;
constexpr int kRatioTerms = 200;

bool finite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }

}  // namespace

GtoRadialPlan::GtoRadialPlan(const GtoTableSet& tables, int32_t l_max, double density_width)
    : n_count_(tables.at(0).n_count), l_max_(l_max), transform_(tables.at(0).transform) {
    const auto n = static_cast<std::size_t>(n_count_);
    const auto levels = static_cast<std::size_t>(l_max_) + 1;
    kappa_ = 1.0 / (2.0 * density_width * density_width);
    g_ = std::pow(kPi / (density_width * density_width), 0.75);
    log_g_ = std::log(g_);
    inv_kb_.resize(n);
    log_kb_.resize(n);
    coefficient_.resize(levels * n);
    // Lanes are rounded up to a multiple of kBlock so that evaluate runs whole blocks; the padded
    // slots of asymptotic_ stay 0.
    padded_ = (n + kBlock - 1) / kBlock * kBlock;
    asymptotic_.assign(levels * kAsymptoticTerms * padded_, 0.0);
    // The ratio table stays small however large the basis: beyond its
    // length the ratios are computed in the loop.
    ratio_terms_ = static_cast<int>(
        std::min<std::size_t>(kRatioTerms, (std::size_t{1} << 20) / std::max<std::size_t>(levels * n, 1)));
    // The ratio table holds at most about 2^20 doubles: l_max 9 with 1000 functions gives 1048576
    // / 10000 = 104 terms per series, and above 2^20 functions times degrees it has none.
    ratios_.resize(levels * static_cast<std::size_t>(ratio_terms_) * n);
    const std::vector<double>& b = tables[0].exponents;
    for (std::size_t k = 0; k < n; ++k) {
        inv_kb_[k] = 1.0 / (kappa_ + b[k]);
        log_kb_[k] = std::log(kappa_ + b[k]);
    }
    const std::size_t blocks = padded_ / kBlock;
    block_terms_.assign(levels * blocks, 0);
    for (int32_t l = 0; l <= l_max_; ++l) {
        const GtoRadialTable& table = tables.at(static_cast<std::size_t>(l));
        const double beta = l + 1.5;
        for (int32_t k = 0; k < n_count_; ++k) {
            const double a = (k + l + 3) / 2.0;
            // coefficient_ folds (kappa + b_k)^(-a) and the gamma ratio of the series branch, so
            // evaluate multiplies only by the series sum and e^{-kappa r^2} g (kappa r)^l.
            coefficient_[l * n + k] =
                std::pow(kappa_ + b[k], -a) * (table.gamma_radial[k] / table.gamma_angular);
            // The large-argument series stops by itself when a factor
            // vanishes (a - j = 0, or beta - a + j - 1 = 0): later terms are
            // exact zeros and a block need not run past its longest series.
            int needed = 0;
            for (int j = 1; j <= kAsymptoticTerms; ++j) {
                // Example l = 0, k = 1: a = 2 and beta = 1.5 give c_1 = 0.5 and c_2 = 0, so needed
                // stays 1 and that series has a single correction term.
                const double c = -(a - j) * (beta - a + j - 1) / j;
                asymptotic_[(l * kAsymptoticTerms + (j - 1)) * padded_ + k] = c;
                if (needed == j - 1 && c != 0.0) {
                    needed = j;
                }
            }
            int& block = block_terms_[static_cast<std::size_t>(l) * blocks + static_cast<std::size_t>(k) / kBlock];
            block = std::max(block, needed);
            for (int j = 1; j <= ratio_terms_; ++j) {
                ratios_[(l * ratio_terms_ + (j - 1)) * n + k] = (a + j - 1) / ((beta + j - 1) * j);
            }
        }
    }
}

void GtoRadialPlan::evaluate(double r, double scale, double* out) const {
    const auto n = static_cast<std::size_t>(n_count_);
    const std::size_t np = padded_;
    thread_local std::vector<double> buffer;
    if (buffer.size() < 5 * np) {
        buffer.resize(5 * np);
    }
    double* z = buffer.data();
    double* inv_z = z + np;
    double* amplitude = inv_z + np;
    double* sum = amplitude + np;
    double* primitive = sum + np;
    for (std::size_t k = n; k < np; ++k) {
        inv_z[k] = 0.0;
    }

    const double kr = kappa_ * r;
    const double kr2 = kr * kr;
    const double kappa_r2 = kappa_ * r * r;
    const double pre = std::exp(-kappa_r2) * g_;
    bool any_large = false;
    for (std::size_t k = 0; k < n; ++k) {
        z[k] = kr2 * inv_kb_[k];
        if (z[k] > 30.0) {
            any_large = true;
            inv_z[k] = 1.0 / z[k];
            // The exponent of the large-argument form does not depend on l:
            // l ln(kappa r) = (l / 2) (ln z + ln(kappa + b_n)).
            amplitude[k] = std::exp(log_g_ - kappa_r2 + z[k] - 0.5 * (static_cast<double>(k) + 3.0) * log_kb_[k] +
                                    0.5 * static_cast<double>(k) * std::log(z[k]));
        } else {
            inv_z[k] = 0.0;
            amplitude[k] = 0.0;
        }
    }
    const double* t = transform_->data();
    double kr_power = 1.0;
    for (int32_t l = 0; l <= l_max_; ++l) {
        const double beta = l + 1.5;
        // When any function needs them, asymptotic sums are formed for every lane. Small-z and
        // padded lanes have inv_z 0, so their sums stay 1 and are never read.
        if (any_large) {
            // Blocks of independent series kept in registers.
            for (std::size_t kb = 0; kb < np; kb += kBlock) {
                double term[kBlock];
                double partial[kBlock];
                double iz[kBlock];
                for (std::size_t q = 0; q < kBlock; ++q) {
                    term[q] = 1.0;
                    partial[q] = 1.0;
                    iz[q] = inv_z[kb + q];
                }
                const double* c = asymptotic_.data() + static_cast<std::size_t>(l) * kAsymptoticTerms * np + kb;
                const int terms = block_terms_[static_cast<std::size_t>(l) * (np / kBlock) + kb / kBlock];
                for (int j = 0; j < terms; ++j, c += np) {
                    for (std::size_t q = 0; q < kBlock; ++q) {
                        term[q] = term[q] * (c[q] * iz[q]);
                        partial[q] += term[q];
                    }
                }
                for (std::size_t q = 0; q < kBlock; ++q) {
                    sum[kb + q] = partial[q];
                }
            }
        }
        // pre_l = e^{-kappa r^2} g (kappa r)^l, because kr_power is multiplied by kappa r once at
        // the end of each degree.
        const double pre_l = pre * kr_power;
        for (std::size_t k = 0; k < n; ++k) {
            double value;
            if (z[k] > 30.0) {
                value = amplitude[k] * sum[k];
            } else {
                const double zk = z[k];
                const double a = (static_cast<double>(k) + l + 3) / 2.0;
                double s_term = 1.0;
                double s_sum = 1.0;
                bool converged = false;
                for (int j = 1; j <= 9999; ++j) {
                    // Past the stored ratios, each one is computed with the same formula the
                    // constructor used to fill the table.
                    const double ratio = j <= ratio_terms_ ? ratios_[(l * ratio_terms_ + (j - 1)) * n + k]
                                                          : (a + j - 1) / ((beta + j - 1) * j);
                    s_term = s_term * ratio * zk;
                    s_sum += s_term;
                    if (std::fabs(s_term) <= 2e-15 * std::fabs(s_sum)) {
                        converged = true;
                        break;
                    }
                    if (!finite(s_sum)) {
                        break;
                    }
                }
                if (!converged) {
                    throw_radial_overflow();
                }
                value = coefficient_[l * n + k] * s_sum * pre_l;
            }
            if (!finite(value)) {
                throw_radial_overflow();
            }
            primitive[k] = value;
        }
        double* o = out + static_cast<std::size_t>(l) * n;
        for (std::size_t m = 0; m < n; ++m) {
            o[m] = 0.0;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const double xk = primitive[k];
            const double* row = t + k * n;
            for (std::size_t m = 0; m < n; ++m) {
                o[m] += row[m] * xk;
            }
        }
        for (std::size_t m = 0; m < n; ++m) {
            o[m] = scale * o[m];
        }
        kr_power *= kr;
    }
}

}  // namespace zentravolix
