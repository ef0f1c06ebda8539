#include "expansion/lode.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "core/checked.hpp"
#include "core/finite.hpp"
#include "core/parallel.hpp"
#include "core/uninit_vector.hpp"

namespace zentravolix {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Candidates enumerated per cell at most; beyond this the list (and the
// per-structure tables built from it) could not be held.
constexpr int64_t kMaxKCandidates = int64_t{1} << 27;

// Radial values kept per worker thread before the cache is flushed.
constexpr std::size_t kLodeCacheBudgetBytes = std::size_t{64} << 20;

void cross(const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const double* a) { return std::sqrt(dot(a, a)); }

constexpr HeldKind kKVectors{"LODE k vectors", "k vectors", sizeof(LodeKVector)};
// cos(k . r) and sin(k . r) of every atom and k vector of a structure.
constexpr HeldKind kPhaseTables{"LODE phase tables", "values", 2 * sizeof(double)};
// The radial integral times the harmonic of every (l, m), n and k vector.
constexpr HeldKind kBasisValues{"LODE basis values", "values", sizeof(double)};

// The direct series of 1F1, stopped at 2e-15 relative.
double confluent_series(double a, double beta, double z) {
    double term = 1.0;
    double sum = 1.0;
    for (int j = 1; j <= 9999; ++j) {
        term = term * (a + j - 1) * z / ((beta + j - 1) * j);
        sum += term;
        if (std::fabs(term) <= 2e-15 * std::fabs(sum)) {
            return sum;
        }
        if (!is_finite_value(sum)) {
            break;
        }
    }
    throw_radial_overflow();
}

// Up to this argument K is summed as its series, which is well conditioned
// for every alpha used here (after the first few terms all terms share one
// sign); above it the two-sided large-argument form is accurate.
constexpr double kMaxSeriesArgument = 1e4;

// e^z 1F1(alpha; beta; x) with x = -z > 0.
double kummer_k(double alpha, double beta, double x) {
    const double z = -x;
    if (x <= kMaxSeriesArgument) {
        // The series runs until it has converged, however many terms that
        // takes, and the partial sum is rescaled by exact powers of two
        // instead of overflowing; where it needs neither, the arithmetic is
        // the plain series. It also replaces the large-argument form just
        // above x = beta + 30, where that form is only good to about 1e-9.
        const int64_t limit = 500 + static_cast<int64_t>(4.0 * x);
        double term = 1.0;
        double sum = 1.0;
        int scale = 0;
        for (int64_t j = 1; j <= limit; ++j) {
            term = term * (alpha + static_cast<double>(j) - 1) * x / ((beta + static_cast<double>(j) - 1) * j);
            sum += term;
            if (!is_finite_value(sum)) {
                throw_radial_overflow();
            }
            if (sum != 0.0 && std::fabs(term / sum) < 1e-15) {
                // e^z 2^scale in extended precision: the exponent is large.
                const double value =
                    scale == 0 ? std::exp(z) * sum
                               : static_cast<double>(std::exp(static_cast<long double>(z) +
                                                              scale * 0.693147180559945309417232121458176568L)) *
                                     sum;
                if (!is_finite_value(value)) {
                    throw_radial_overflow();
                }
                return value;
            }
            if (std::fabs(sum) > 0x1p900) {
                term = std::ldexp(term, -900);
                sum = std::ldexp(sum, -900);
                scale += 900;
            }
        }
        throw_radial_overflow();
    }
    double p = 1.0;
    double q = 1.0;
    double p_sum = 1.0;
    double q_sum = 1.0;
    for (int j = 1; j <= 30; ++j) {
        p = -p * (alpha + j - 1) * (j + alpha - beta) / (x * j);
        q = -q * (alpha - j) * (j + beta - alpha - 1) / (x * j);
        p_sum += p;
        q_sum += q;
    }
    // 1 / Gamma(alpha) with its sign (negative alpha is never an integer here).
    const double inv_gamma_sign = (alpha < 0.0 && std::tgamma(alpha) < 0.0) ? -1.0 : 1.0;
    const double value =
        std::cos(kPi * alpha) * std::exp(std::lgamma(beta) - std::lgamma(beta - alpha) + z) * std::pow(x, -alpha) *
            p_sum +
        inv_gamma_sign * std::exp(std::lgamma(beta) - std::lgamma(alpha)) * std::pow(x, alpha - beta) * q_sum;
    if (!is_finite_value(value)) {
        throw_radial_overflow();
    }
    return value;
}

// e^z 1F1(d; beta; x), upward from the fractional part of d.
double kummer_f(double d, double beta, double x) {
    if (d < 2.0) {
        return kummer_k(d, beta, x);
    }
    const double whole = std::floor(d);
    const double d0 = d - whole;
    const int64_t steps = static_cast<int64_t>(whole);
    double previous = kummer_k(d0, beta, x);
    double current = kummer_k(d0 + 1.0, beta, x);
    double alpha = d0 + 1.0;
    for (int64_t s = 0; s < steps - 1; ++s) {
        const double next = ((2.0 * alpha - beta + x) * current + (beta - alpha) * previous) / alpha;
        previous = current;
        current = next;
        alpha += 1.0;
    }
    if (!is_finite_value(current)) {
        throw_radial_overflow();
    }
    return current;
}

// One worker's radial values by |k| for one basis; flushed when full.
struct LodeRadialCache {
    bool valid = false;
    int32_t n_max_radial = 0;
    int32_t n_max_angular = 0;
    double radius = 0.0;
    std::size_t width = 0;
    std::size_t max_entries = 0;
    std::unordered_map<double, std::size_t> index;
    std::vector<double> values;

    void key(int32_t n_max_radial_, int32_t n_max_angular_, double radius_) {
        if (valid && n_max_radial == n_max_radial_ && n_max_angular == n_max_angular_ && radius == radius_) {
            return;
        }
        valid = false;
        n_max_radial = n_max_radial_;
        n_max_angular = n_max_angular_;
        radius = radius_;
        width = static_cast<std::size_t>(n_max_radial + 1) * (static_cast<std::size_t>(n_max_angular) + 1);
        max_entries = std::max<std::size_t>(1, kLodeCacheBudgetBytes / (width * sizeof(double)));
        flush();
        index.reserve(512);
        valid = true;
    }

    void flush() {
        index.clear();
        values.clear();
    }

    // Values of |k|, computed and stored on a miss. The returned pointer is
    // valid until the next lookup.
    const double* lookup(double k, const GtoTableSet& tables, std::vector<double>& primitive) {
        const auto found = index.find(k);
        if (found != index.end()) {
            return values.data() + found->second;
        }
        if (index.size() >= max_entries) {
            flush();
        }
        const std::size_t at = values.size();
        values.resize(at + width);
        const std::size_t n_count = static_cast<std::size_t>(n_max_radial) + 1;
        try {
            for (int32_t l = 0; l <= n_max_angular; ++l) {
                lode_radial_integrals(k, tables[l], values.data() + at + l * n_count, primitive.data());
            }
        } catch (...) {
            values.resize(at);
            throw;
        }
        index.emplace(k, at);
        return values.data() + at;
    }
};

LodeRadialCache& lode_radial_cache() {
    thread_local LodeRadialCache cache;
    return cache;
}

}  // namespace

std::vector<LodeKVector> lode_k_vectors(const double* h, double k_cutoff) {
    const double* h1 = h;
    const double* h2 = h + 3;
    const double* h3 = h + 6;
    double c23[3];
    double c31[3];
    double c12[3];
    cross(h2, h3, c23);
    cross(h3, h1, c31);
    cross(h1, h2, c12);
    const double det = dot(h1, c23);
    if (!is_finite_value(std::fabs(det)) || std::fabs(det) < 1e-14) {
        throw std::invalid_argument("cell matrix is singular");
    }
    double b[3][3];
    for (int d = 0; d < 3; ++d) {
        b[0][d] = 2.0 * kPi * c23[d] / det;
        b[1][d] = 2.0 * kPi * c31[d] / det;
        b[2][d] = 2.0 * kPi * c12[d] / det;
    }
    double b23[3];
    double b31[3];
    double b12[3];
    cross(b[1], b[2], b23);
    cross(b[2], b[0], b31);
    cross(b[0], b[1], b12);
    const double volume = std::fabs(dot(b[0], b23));
    if (!is_finite_value(volume) || !(volume > 0.0)) {
        throw std::invalid_argument("cell matrix is singular");
    }
    // Index ranges e_k = max(1, ceil(k_cutoff |a_k| / 2 pi)) of the half
    // space enumerated below; its candidates are counted in long double
    // first, so ranges of any size are refused with their count.
    long double e[3];
    const double* rows[3] = {b23, b31, b12};
    for (int d = 0; d < 3; ++d) {
        e[d] = std::max(1.0L, std::ceil(static_cast<long double>(k_cutoff * norm(rows[d]) / volume)));
    }
    const long double count = e[2] + e[1] * (2 * e[2] + 1) + e[0] * (2 * e[1] + 1) * (2 * e[2] + 1);
    if (!(count <= static_cast<long double>(kMaxKCandidates))) {  // also NaN
        throw_too_large(kKVectors, count,
                        limit_detail(kMaxKCandidates, "k vectors") + input_detail("k_cutoff", k_cutoff));
    }
    const auto e1 = static_cast<int64_t>(e[0]);
    const auto e2 = static_cast<int64_t>(e[1]);
    const auto e3 = static_cast<int64_t>(e[2]);
    const double limit = k_cutoff * k_cutoff;
    std::vector<LodeKVector> out;
    auto consider = [&](int64_t c1, int64_t c2, int64_t c3) {
        LodeKVector v;
        for (int d = 0; d < 3; ++d) {
            v.k[d] = static_cast<double>(c1) * b[0][d] + static_cast<double>(c2) * b[1][d] +
                     static_cast<double>(c3) * b[2][d];
        }
        const double k2 = dot(v.k, v.k);
        if (!(k2 < limit)) {
            return;
        }
        v.norm = std::sqrt(k2);
        for (int d = 0; d < 3; ++d) {
            v.u[d] = v.k[d] / v.norm;
        }
        out.push_back(v);
    };
    holding(kKVectors, count, [&] {
        for (int64_t c3 = 1; c3 <= e3; ++c3) {
            consider(0, 0, c3);
        }
        for (int64_t c2 = 1; c2 <= e2; ++c2) {
            for (int64_t c3 = -e3; c3 <= e3; ++c3) {
                consider(0, c2, c3);
            }
        }
        for (int64_t c1 = 1; c1 <= e1; ++c1) {
            for (int64_t c2 = -e2; c2 <= e2; ++c2) {
                for (int64_t c3 = -e3; c3 <= e3; ++c3) {
                    consider(c1, c2, c3);
                }
            }
        }
    });
    return out;
}

double exponential_integral_e1(double x) {
    if (x < 1.0) {
        double term = 1.0;
        double sum = 0.0;
        for (int i = 1; i <= 199; ++i) {
            term = term * (-x) / i;  // (-x)^i / i!
            const double piece = term / i;
            sum += piece;
            if (std::fabs(piece) < 2e-16 * std::max(std::fabs(sum), 1.0)) {
                break;
            }
        }
        return -0.5772156649015329 - std::log(x) - sum;
    }
    // Continued fraction (modified Lentz), converges quickly for x >= 1.
    const double tiny = 1e-300;
    double b = x + 1.0;
    double c = 1.0 / tiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= 1000; ++i) {
        const double an = -static_cast<double>(i) * i;
        b += 2.0;
        d = 1.0 / (an * d + b);
        c = b + an / c;
        const double delta = c * d;
        h *= delta;
        if (std::fabs(delta - 1.0) <= 1e-16) {
            break;
        }
    }
    return h * std::exp(-x);
}

double lode_kernel(int32_t p, double k, double dw) {
    const double x = k * k * dw * dw / 2.0;
    if (p == 1) {
        return 4.0 * kPi * std::exp(-x) / (k * k);
    }
    static const double gamma_half[10] = {0.0, 0.0, 1.0, 0.0, 1.0, 1.329340388179137, 2.0, 3.3233509704478426,
                                          6.0, 11.631728396567448};
    const double pi32 = 5.568327996831708;
    const double four_sqrt_pi = 7.0898154036220635;
    const double pp = p == 3 ? 2.0 * kPi : pi32 * std::pow(2.0 * dw * dw, (3.0 - p) / 2.0) / gamma_half[p];
    const double ex = std::exp(-x);
    const double sx = std::sqrt(x);
    switch (p) {
        case 2:
            return pp * std::sqrt(kPi / x) * std::erfc(sx);
        case 3:
            return pp * exponential_integral_e1(x);
        case 4:
            return pp * 2.0 * (ex - std::sqrt(kPi * x) * std::erfc(sx));
        case 5:
            return pp * (ex - x * exponential_integral_e1(x));
        case 6:
            return pp * (four_sqrt_pi * std::pow(x, 1.5) * std::erfc(sx) + (2.0 - 4.0 * x) * ex) / 3.0;
        case 7:
            return pp * ((1.0 - x) * ex + x * x * exponential_integral_e1(x)) / 2.0;
        case 8:
            return pp * (-2.0 / 15.0) *
                   (four_sqrt_pi * std::pow(x, 2.5) * std::erfc(sx) + (2.0 * x - 3.0 - 4.0 * x * x) * ex);
        case 9:
            return pp * ((x * x - x + 2.0) * ex - x * x * x * exponential_integral_e1(x)) / 6.0;
        default:
            throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
}

double hyp1f1_negative(double a, double beta, double z) {
    const double x = -z;
    const double d = beta - a;
    if (d > 0.0) {
        return z >= -8.0 ? confluent_series(a, beta, z) : kummer_f(d, beta, x);
    }
    if (std::fabs(d - std::round(d)) <= 1e-12) {
        const int64_t big_j = static_cast<int64_t>(std::llround(-d));
        double w = 1.0;
        double sum = 1.0;
        for (int64_t j = 1; j <= big_j; ++j) {
            w = w * static_cast<double>(j - big_j - 1) * x / ((beta + static_cast<double>(j) - 1.0) * j);
            sum += w;
        }
        const double value = std::exp(z) * sum;
        if (!is_finite_value(value)) {
            throw_radial_overflow();
        }
        return value;
    }
    return z < -8.0 ? kummer_k(d, beta, x) : confluent_series(a, beta, z);
}

void lode_radial_integrals(double k, const GtoRadialTable& table, double* out, double* primitive) {
    const int32_t n_count = table.n_count;
    const int32_t l = table.l;
    const double beta = l + 1.5;
    for (int32_t n = 0; n < n_count; ++n) {
        const double sigma = table.widths[n];
        const double a = (n + l + 3) / 2.0;
        const double z = -k * k * sigma * sigma / 2.0;
        const double value = 1.2533141373155001 * table.scale[n] * std::pow(k * sigma / std::sqrt(2.0), l) *
                             (table.gamma_radial[n] / table.gamma_angular) * hyp1f1_negative(a, beta, z);
        if (!is_finite_value(value)) {
            throw_radial_overflow();
        }
        primitive[n] = value;
    }
    const double* t = table.transform->data();
    for (int32_t m = 0; m < n_count; ++m) {
        out[m] = 0.0;
    }
    for (int32_t j = 0; j < n_count; ++j) {
        const double* row = t + static_cast<std::size_t>(j) * n_count;
        for (int32_t m = 0; m < n_count; ++m) {
            out[m] += row[m] * primitive[j];
        }
    }
}

void lode_rows(const StructureBatch& batch, ComputeControl& control, const ExpansionParameters& p,
               const std::vector<int32_t>& atom_species, int64_t width, double* rows) {
    if (p.exponent > 9) {
        throw std::invalid_argument("LODE exponent must be between 1 and 9");
    }
    for (int64_t s = 0; s < batch.n_structures; ++s) {
        if (lode_k_vectors(batch.cell(s), p.k_cutoff).empty()) {
            throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        }
    }
    const GtoTableSet& tables = get_table_set(lode_table_cache(), p.n_max_radial, p.n_max_angular, p.radius);
    const int32_t big_l = p.n_max_angular;
    const int64_t n_count = p.n_max_radial + 1;
    const int64_t lm_count = static_cast<int64_t>(big_l + 1) * (big_l + 1);
    const int64_t n_species = static_cast<int64_t>(p.species.size());
    const int64_t block = width / std::max<int64_t>(n_species, 1);
    const char* too_large = "invalid expansion descriptor parameters";

    // Everything one structure's rows are assembled from.
    struct Prepared {
        int64_t first = 0;
        int64_t n_atoms = 0;
        int64_t nk = 0;
        UninitVector<double> cos_kr, sin_kr;         // [atom][k], every value written by the phase loop
        std::vector<int32_t> present;                // species in order of first occurrence
        std::vector<double> factor_c, factor_s;      // [present][k]
        std::vector<double> g;                       // [k]
        std::vector<double> bvals;                   // [lm][n][k]
    };

    auto prepare = [&](int64_t s, Prepared& w) {
        w.first = batch.offsets[s];
        w.n_atoms = batch.offsets[s + 1] - w.first;
        const std::vector<LodeKVector> ks = lode_k_vectors(batch.cell(s), p.k_cutoff);
        const int64_t nk = static_cast<int64_t>(ks.size());
        w.nk = nk;
        if (w.n_atoms == 0) {
            return;
        }
        const double volume = std::fabs(cell_determinant(batch.cell(s)));
        const std::size_t phase_size = to_size(checked_product(too_large, w.n_atoms, nk));
        // Sized unwritten: the phase loop writes every value (some hundreds
        // of megabytes for a large cell, which zeroing would sweep once more).
        const auto phases = static_cast<long double>(phase_size);
        holding_in_memory(kPhaseTables, phases, [&] {
            w.cos_kr.resize(phase_size);
            w.sin_kr.resize(phase_size);
        });
        std::vector<int64_t> slot(to_size(n_species), -1);
        for (int64_t a = 0; a < w.n_atoms; ++a) {
            const int32_t t = atom_species[w.first + a];
            if (slot[t] < 0) {
                slot[t] = static_cast<int64_t>(w.present.size());
                w.present.push_back(t);
            }
        }
        const std::size_t n_present = w.present.size();
        w.factor_c.assign(n_present * nk, 0.0);
        w.factor_s.assign(n_present * nk, 0.0);
        // The phases, k vectors and rows of one large structure take long:
        // the cancel is polled inside them.
        for (int64_t a = 0; a < w.n_atoms; ++a) {
            throw_if_cancelled(&control);
            const double* r = batch.positions + 3 * (w.first + a);
            const int64_t sl = slot[atom_species[w.first + a]];
            for (int64_t q = 0; q < nk; ++q) {
                const double phase = dot(ks[q].k, r);
                const double c = std::cos(phase);
                const double sn = std::sin(phase);
                w.cos_kr[a * nk + q] = c;
                w.sin_kr[a * nk + q] = sn;
                w.factor_c[sl * nk + q] += c;
                w.factor_s[sl * nk + q] += sn;
            }
        }
        w.g.resize(to_size(nk));
        for (int64_t q = 0; q < nk; ++q) {
            w.g[q] = 2.0 * (4.0 * kPi / volume) * lode_kernel(p.exponent, ks[q].norm, p.density_width);
            // A width whose powers leave double range makes the closed forms
            // inf or 0 * inf: refused rather than spread into the rows.
            if (!is_finite_value(w.g[q])) {
                throw_radial_overflow();
            }
        }
        const std::size_t basis_size = to_size(checked_product(too_large, lm_count, n_count, nk));
        holding_in_memory(kBasisValues, static_cast<long double>(basis_size), [&] { w.bvals.assign(basis_size, 0.0); });
        std::vector<double> harmonics(to_size(lm_count));
        std::vector<double> legendre(to_size((big_l + 1) * (big_l + 2) / 2));
        std::vector<double> primitive(to_size(n_count));
        LodeRadialCache& cache = lode_radial_cache();
        cache.key(p.n_max_radial, p.n_max_angular, p.radius);
        for (int64_t q = 0; q < nk; ++q) {
            throw_if_cancelled(&control);  // a new |k| costs a radial integral
            real_spherical_harmonics(ks[q].u, big_l, harmonics.data(), legendre.data());
            const double* radial = cache.lookup(ks[q].norm, tables, primitive);
            for (int32_t l = 0; l <= big_l; ++l) {
                for (int32_t m = -l; m <= l; ++m) {
                    const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                    for (int64_t n = 0; n < n_count; ++n) {
                        w.bvals[(lm * n_count + n) * nk + q] = radial[l * n_count + n] * harmonics[lm];
                    }
                }
            }
        }
    };

    // Row of atom a of a prepared structure; `even` and `odd` are nk doubles.
    auto atom_row = [&](const Prepared& w, int64_t a, std::vector<double>& even, std::vector<double>& odd) {
        const int64_t nk = w.nk;
        even.resize(to_size(nk));
        odd.resize(to_size(nk));
        const int64_t i = w.first + a;
        double* row = rows + i * width + atom_species[i] * block;
        const double* ci = w.cos_kr.data() + a * nk;
        const double* si = w.sin_kr.data() + a * nk;
        for (std::size_t pt = 0; pt < w.present.size(); ++pt) {
            const int32_t t = w.present[pt];
            const double* ct = w.factor_c.data() + pt * nk;
            const double* st = w.factor_s.data() + pt * nk;
            for (int64_t q = 0; q < nk; ++q) {
                even[q] = w.g[q] * (ct[q] * ci[q] + st[q] * si[q]);
                odd[q] = w.g[q] * (ct[q] * si[q] - st[q] * ci[q]);
            }
            for (int32_t l = 0; l <= big_l; ++l) {
                const double sign = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                const double* weights = (l % 2 == 0) ? even.data() : odd.data();
                for (int32_t m = -l; m <= l; ++m) {
                    const int64_t lm = static_cast<int64_t>(l) * l + l + m;
                    double* out = row + (t * lm_count + lm) * n_count;
                    // Four radial indices at a time: four independent sums,
                    // each still added in the order of the k vectors.
                    int64_t n = 0;
                    for (; n + 4 <= n_count; n += 4) {
                        const double* b0 = w.bvals.data() + (lm * n_count + n) * nk;
                        const double* b1 = b0 + nk;
                        const double* b2 = b1 + nk;
                        const double* b3 = b2 + nk;
                        double s0 = 0.0;
                        double s1 = 0.0;
                        double s2 = 0.0;
                        double s3 = 0.0;
                        for (int64_t q = 0; q < nk; ++q) {
                            const double wq = weights[q];
                            s0 += b0[q] * wq;
                            s1 += b1[q] * wq;
                            s2 += b2[q] * wq;
                            s3 += b3[q] * wq;
                        }
                        out[n] = sign * s0;
                        out[n + 1] = sign * s1;
                        out[n + 2] = sign * s2;
                        out[n + 3] = sign * s3;
                    }
                    for (; n < n_count; ++n) {
                        const double* bk = w.bvals.data() + (lm * n_count + n) * nk;
                        double sum = 0.0;
                        for (int64_t q = 0; q < nk; ++q) {
                            sum += bk[q] * weights[q];
                        }
                        out[n] = sign * sum;
                    }
                }
            }
        }
        require_finite_row(row, block, kExpansionNonFinite);
    };

    if (batch.n_structures == 1) {
        // One structure: prepared by the calling thread, its atoms split over
        // the threads, counted once at the end.
        throw_if_cancelled(&control);
        Prepared w;
        prepare(0, w);
        // The team never exceeds the number of atoms, whatever was asked.
        const int64_t team = std::min<int64_t>(resolve_thread_count(p.num_threads), std::max<int64_t>(w.n_atoms, 1));
        std::vector<std::vector<double>> scratch(2 * static_cast<std::size_t>(team));
        parallel_for_static(w.n_atoms, p.num_threads, &control, {.count_completed = false, .dynamic = true},
                            [&](int64_t a, int thread, int) {
                                atom_row(w, a, scratch[2 * thread], scratch[2 * thread + 1]);
                            });
        control.add_completed();
        return;
    }
    parallel_for_static(batch.n_structures, p.num_threads, &control, {.count_completed = true, .dynamic = true},
                        [&](int64_t s, int, int) {
                            Prepared w;
                            prepare(s, w);
                            std::vector<double> even;
                            std::vector<double> odd;
                            for (int64_t a = 0; a < w.n_atoms; ++a) {
                                throw_if_cancelled(&control);
                                atom_row(w, a, even, odd);
                            }
                        });
}

}  // namespace zentravolix
