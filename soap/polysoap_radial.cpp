/*
 * Builds each species' radial basis and projects neighbour Gaussians onto it. The basis is the
 * polynomials sqrt(2k+7) (1-t)^(k+3) on t = r / rcut_hard, optionally with a normalised central
 * Gaussian as the last function. build_poly_soap_species_basis forms the basis overlap matrix and
 * its inverse square root in 113-bit precision. poly_soap_radial uses that matrix to turn the raw
 * overlaps of one neighbour into orthonormal coefficients, with amplitude scaling and a Gaussian
 * soft-cutoff filter. poly_soap_smearing supplies exp(-q) i_l(q) for l = 0 .. l_max.
 */
#include "soap/polysoap_radial.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "core/linalg.hpp"

namespace zentravolix {

namespace {

constexpr double kSqrtHalfPi = 1.2533141373155001;  // sqrt(pi / 2)
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPiQuarter = 1.3313353638003897;  // pi^(1/4)

// The polynomial overlaps are nearly dependent (condition numbers 2e6 at 4
// functions, 1e13 at 8, 2e16 at 10): their inverse square root formed in
// double precision loses up to that factor. It is formed here in 113-bit
// arithmetic from overlaps computed in the same precision, then rounded.
using Quad = __float128;

// Gauss-Legendre rule of 32 points on [-1, 1], by Newton's method on P_32.
struct LegendreRule {
    static constexpr int kPoints = 32;
    double nodes[kPoints];
    double weights[kPoints];

    // The initial guess cos(pi (i + 0.75) / (n + 0.5)) lies near the i-th root, taking roots from
    // near +1 downwards. Each step evaluates P_32 by the three-term recurrence and uses P'_n = n
    // (x P_n - P_{n-1}) / (x^2 - 1).
    LegendreRule() {
        const int n = kPoints;
        for (int i = 0; i < n; ++i) {
            long double x = std::cos(std::numbers::pi_v<long double> * (i + 0.75L) / (n + 0.5L));
            long double derivative = 0.0L;
            for (int iteration = 0; iteration < 100; ++iteration) {
                long double p0 = 1.0L;
                long double p1 = x;
                for (int k = 2; k <= n; ++k) {
                    const long double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                derivative = n * (x * p1 - p0) / (x * x - 1.0L);
                const long double step = p1 / derivative;
                x -= step;
                if (std::fabs(step) < 1e-21L) {
                    break;
                }
            }
            nodes[i] = static_cast<double>(x);
            // Standard Gauss-Legendre weight 2 / ((1 - x^2) P'_n(x)^2). Working in long double
            // keeps the rounding to double as the main error.
            weights[i] = static_cast<double>(2.0L / ((1.0L - x * x) * derivative * derivative));
        }
    }
};

const LegendreRule& legendre_rule() {
    // A function-local static is built once, on first use, and C++ makes that initialisation
    // thread-safe.
    static const LegendreRule rule;
    return rule;
}

// Widths (in units of the cutoff) above which the three-term recurrences
// lose digits to cancellation; such wide, smooth integrands are integrated
// by the Gauss-Legendre rule instead, which is exact to rounding for them.
constexpr double kRecurrenceWidth = 0.4;

// out[n] = integral over [a, b] of (1-t)^n exp(-(t-c)^2 / (2 w^2)), n = 0 .. top.
void gaussian_moments_by_quadrature(double a, double b, double c, double w, int32_t top, double* out) {
    // Output is zeroed first, so an empty or reversed interval, or one with NaN ends, yields
    // all-zero moments.
    std::fill(out, out + top + 1, 0.0);
    if (!(b > a)) {
        return;
    }
    const LegendreRule& rule = legendre_rule();
    const double half = 0.5 * (b - a);
    const double mid = 0.5 * (a + b);
    for (int i = 0; i < LegendreRule::kPoints; ++i) {
        const double t = mid + half * rule.nodes[i];
        const double u = (t - c) / w;
        // Nodes are mapped from [-1, 1] to [a, b]. Multiplying term by (1 - t) after each n builds
        // the powers (1 - t)^n at that node without calling pow.
        double term = (half * rule.weights[i]) * std::exp(-0.5 * u * u);
        for (int32_t n = 0; n <= top; ++n) {
            out[n] += term;
            term *= 1.0 - t;
        }
    }
}

// Non-positive or NaN input gives 0. The double square root seeds about 53 correct bits and four
// Newton steps more than cover the 113 bits of the quad type.
Quad quad_sqrt(Quad a) {
    if (!(a > 0)) {
        return 0;
    }
    Quad x = std::sqrt(static_cast<double>(a));
    for (int k = 0; k < 4; ++k) {
        x = (x + a / x) / 2;
    }
    return x;
}

Quad quad_abs(Quad a) { return a < 0 ? -a : a; }

// Cyclic Jacobi sweeps on the symmetric matrix `a` (size n, row-major),
// then W = V diag(lambda^(-1/2)) V^T.
std::vector<double> quad_inverse_sqrt(std::vector<Quad> a, int32_t n) {
    auto at = [n](std::vector<Quad>& m, int32_t i, int32_t j) -> Quad& {
        return m[static_cast<std::size_t>(i) * n + j];
    };
    std::vector<Quad> v(static_cast<std::size_t>(n) * n, 0);
    for (int32_t i = 0; i < n; ++i) {
        at(v, i, i) = 1;
    }
    for (int sweep = 0; sweep < 60; ++sweep) {
        Quad off = 0;
        Quad diagonal = 0;
        for (int32_t i = 0; i < n; ++i) {
            diagonal += at(a, i, i) * at(a, i, i);
            for (int32_t j = i + 1; j < n; ++j) {
                off += at(a, i, j) * at(a, i, j);
            }
        }
        // Stops once the off-diagonal mass is negligible against the diagonal, or after 60 sweeps,
        // whichever comes first.
        if (off <= static_cast<Quad>(1e-64) * diagonal) {
            break;
        }
        for (int32_t p = 0; p + 1 < n; ++p) {
            for (int32_t q = p + 1; q < n; ++q) {
                const Quad apq = at(a, p, q);
                if (apq == 0) {
                    continue;
                }
                // t is the smaller root of t^2 + 2 theta t - 1 = 0, the rotation that zeroes
                // a(p,q). Skipping apq == 0 avoids dividing by zero in theta.
                const Quad theta = (at(a, q, q) - at(a, p, p)) / (2 * apq);
                const Quad t = (theta >= 0 ? 1 : -1) / (quad_abs(theta) + quad_sqrt(theta * theta + 1));
                const Quad c = 1 / quad_sqrt(t * t + 1);
                const Quad s = t * c;
                for (int32_t k = 0; k < n; ++k) {
                    const Quad akp = at(a, k, p);
                    const Quad akq = at(a, k, q);
                    at(a, k, p) = c * akp - s * akq;
                    at(a, k, q) = s * akp + c * akq;
                }
                for (int32_t k = 0; k < n; ++k) {
                    const Quad apk = at(a, p, k);
                    const Quad aqk = at(a, q, k);
                    at(a, p, k) = c * apk - s * aqk;
                    at(a, q, k) = s * apk + c * aqk;
                }
                // These are set to exact zero, because after the rotation they would otherwise
                // carry rounding error.
                at(a, p, q) = 0;
                at(a, q, p) = 0;
                for (int32_t k = 0; k < n; ++k) {
                    const Quad vkp = at(v, k, p);
                    const Quad vkq = at(v, k, q);
                    at(v, k, p) = c * vkp - s * vkq;
                    at(v, k, q) = s * vkp + c * vkq;
                }
            }
        }
    }
    std::vector<Quad> inv_root(static_cast<std::size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        const Quad lambda = at(a, k, k);
        if (!(lambda > 0)) {
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
        }
        inv_root[k] = 1 / quad_sqrt(lambda);
    }
    // The eigenvectors are the columns of v, so the sum over k gives (V diag(lambda^-1/2)
    // V^T)(i,j). Only this final result is rounded to double.
    std::vector<double> w(static_cast<std::size_t>(n) * n);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            Quad sum = 0;
            for (int32_t k = 0; k < n; ++k) {
                sum += at(v, i, k) * at(v, j, k) * inv_root[k];
            }
            w[static_cast<std::size_t>(i) * n + j] = static_cast<double>(sum);
        }
    }
    return w;
}

}  // namespace

// Returns the overlaps of the normalised central Gaussian with each polynomial, followed by its
// self-overlap 1 as the last entry. The vector has max(M, 1) entries, and for M < 2 it holds only
// that last entry.
std::vector<double> poly_soap_central_gaussian(int32_t M, double sigma) {
    std::vector<double> v(static_cast<std::size_t>(std::max(M, 1)), 0.0);
    v[static_cast<std::size_t>(std::max(M, 1)) - 1] = 1.0;
    if (M < 2) {
        return v;
    }
    // I_n = integral over [0, 1] of (1-t)^n exp(-t^2 / (2 sigma^2)); by parts,
    // I_{n+1} = I_n + n sigma^2 I_{n-1} - sigma^2 (1 - [n = 0] exp(-1 / (2 sigma^2))).
    const double s2 = sigma * sigma;
    const int32_t top = M + 2;
    std::vector<double> I(static_cast<std::size_t>(top) + 1, 0.0);
    // Wide Gaussians go to quadrature, as the width constant above explains.
    if (sigma > kRecurrenceWidth) {
        gaussian_moments_by_quadrature(0.0, 1.0, 0.0, sigma, top, I.data());
    } else {
        I[0] = (sigma * kSqrtHalfPi) * std::erf(1.0 / (sigma * kSqrt2));
        const double upper = s2 * std::exp(-0.5 / s2);
        for (int32_t n = 0; n < top; ++n) {
            const double previous = n > 0 ? (static_cast<double>(n) * s2) * I[n - 1] : 0.0;
            // The t = 0 boundary gives -s2 for every n. At t = 1, (1-t)^n vanishes unless n = 0,
            // so upper enters only on the first step.
            I[n + 1] = (I[n] + previous) - s2 + (n == 0 ? upper : 0.0);
        }
    }
    // exp(-t^2 / (2 sigma^2)) has squared norm sigma sqrt(pi) / 2 on [0, inf), so its normalising
    // factor is sqrt(2 / (sigma sqrt(pi))), as written here.
    const double norm = (kSqrt2 / std::sqrt(sigma)) / kPiQuarter;
    for (int32_t k = 0; k + 1 < M; ++k) {
        // Polynomial k is (1-t)^(k+3), hence moment I_{k+3}. top = M + 2 covers k up to M - 2.
        v[k] = (std::sqrt(static_cast<double>(2 * k + 7)) * I[k + 3]) * norm;
    }
    return v;
}

// With basis 1 the last of the M functions is the central Gaussian and K = M - 1 are polynomials.
// Otherwise all M are polynomials.
PolySoapSpeciesBasis build_poly_soap_species_basis(const PolySoapOptions& options, int32_t s) {
    PolySoapSpeciesBasis basis;
    const int32_t M = options.alpha_max[s];
    basis.alpha_max = M;
    basis.central = options.basis == 1;
    basis.sigma_ratio = options.atom_sigma_r[s] / options.rcut_hard;
    const int32_t K = basis.central ? M - 1 : M;
    SquareMatrix overlap;
    overlap.size = M;
    overlap.values.assign(static_cast<std::size_t>(M) * M, 0.0);
    for (int32_t i = 0; i < K; ++i) {
        overlap.at(i, i) = 1.0;
        for (int32_t j = i + 1; j < K; ++j) {
            // The integral of (1-t)^(i+3) (1-t)^(j+3) over [0, 1] is 1 / (i+j+7), scaled to unit
            // diagonal. Example: i = 0, j = 1 gives sqrt(63) / 8, about 0.992, hence the
            // near-dependence.
            const double value =
                std::sqrt(static_cast<double>((2 * i + 7) * (2 * j + 7))) / static_cast<double>(i + j + 7);
            overlap.at(i, j) = value;
            overlap.at(j, i) = value;
        }
    }
    if (basis.central) {
        basis.central_overlaps = poly_soap_central_gaussian(M, basis.sigma_ratio);
        for (int32_t k = 0; k < M; ++k) {
            overlap.at(M - 1, k) = basis.central_overlaps[k];
            overlap.at(k, M - 1) = basis.central_overlaps[k];
        }
    }
    // The shared routine decides whether the overlap is singular (and says
    // so); the matrix kept is the accurate one.
    inverse_sqrt_overlap(overlap);
    // The polynomial block is recomputed from its exact formula in quad precision rather than
    // copied from the double matrix.
    std::vector<Quad> accurate(static_cast<std::size_t>(M) * M, 0);
    for (int32_t i = 0; i < M; ++i) {
        for (int32_t j = 0; j < M; ++j) {
            Quad value = i == j ? 1 : 0;
            if (i < K && j < K && i != j) {
                value = quad_sqrt(static_cast<Quad>((2 * i + 7) * (2 * j + 7))) / static_cast<Quad>(i + j + 7);
            } else if (i == M - 1 || j == M - 1) {
                value = overlap.at(i, j);
            }
            accurate[static_cast<std::size_t>(i) * M + j] = value;
        }
    }
    basis.orthonormaliser = quad_inverse_sqrt(std::move(accurate), M);
    return basis;
}

// R needs M slots. work needs 2 (K + 3) + M doubles, for J, F and d. Returns true only when some
// coefficient is nonzero, and leaves R zeroed on every early return.
bool poly_soap_radial(const PolySoapOptions& options, const PolySoapSpeciesBasis& basis, int32_t s, double r,
                      bool centre, double* R, double* work) {
    const int32_t M = basis.alpha_max;
    const int32_t K = basis.central ? M - 1 : M;
    std::fill(R, R + M, 0.0);
    const double rh = options.rcut_hard;
    // Neighbours at or beyond the hard cutoff (or at a NaN distance) contribute nothing. So does
    // the centre atom when the basis has a central Gaussian.
    if (!(r < rh) || (centre && basis.central)) {
        return false;
    }
    const double x = r / rh;
    const double sigma = options.atom_sigma_r[s] / rh + x * options.atom_sigma_r_scaling[s];
    double amp = 1.0 / sigma;
    if (options.amplitude_scaling[s] != 0.0) {
        // g = 2x^3 - 3x^2 + 1 falls from 1 at x = 0 to 0 at x = 1. Example: x = 0.5 gives g = 0.5.
        const double g = ((x + x) * x * x + 1.0) - (3.0 * x) * x;
        if (g <= 1e-10) {
            return false;
        }
        amp = std::pow(g, options.amplitude_scaling[s]) * amp;
    }
    if (centre) {
        amp = amp * options.central_weight[s];
    }
    // 0.7978845608028654 is sqrt(2 / pi), 1.5957691216057308 twice that.
    if (options.radial_enhancement == 1) {
        amp = (0.7978845608028654 * sigma + x) * amp;
    } else if (options.radial_enhancement == 2) {
        amp = ((x * x + sigma * sigma) + (sigma * 1.5957691216057308) * x) * amp;
    }
    if (amp == 0.0) {
        return false;
    }

    // Polynomial channels: d_k = amp sqrt(2k+7) (J_{k+3} + p F_{k+3}) with
    //   J_n = int_0^xs (1-t)^n G(t) dt,  G(t) = exp(-(t-x)^2 / (2 sigma^2)),
    //   F_n = int_xs^1 (1-t)^n H(t) dt,  p H(t) = G(t) exp(-(t-xs)^2 / (2 sigma_f^2)),
    // both by three-term recurrences from integration by parts, whose
    // boundary terms are kept at both ends of each interval.
    const int32_t top = K + 2;
    // J, F and d are consecutive slices of work; J and F each hold top + 1 moments.
    double* J = work;
    double* F = work + (top + 1);
    double* d = work + 2 * (top + 1);
    std::fill(J, J + top + 1, 0.0);
    std::fill(F, F + top + 1, 0.0);
    const double xs = options.rcut_soft / rh;
    const double s2 = sigma * sigma;
    const double root2_sigma = kSqrt2 * sigma;
    if (K > 0 && sigma > kRecurrenceWidth) {
        gaussian_moments_by_quadrature(0.0, xs, x, sigma, top, J);
    } else if (K > 0) {
        // J_0 is the Gaussian's integral from 0 to xs, written as two erf terms about the centre
        // x.
        J[0] = (kSqrtHalfPi * sigma) * (std::erf(x / root2_sigma) + std::erf((xs - x) / root2_sigma));
        const double lower = s2 * std::exp((x * -0.5) * x / s2);
        // The t = 0 boundary term is the same for every n, while the t = xs term carries (1 -
        // xs)^n, hence the multiplication by shrink each step.
        double upper = s2 * std::exp(((xs - x) * -0.5) * (xs - x) / s2);
        const double shrink = 1.0 - xs;
        for (int32_t n = 0; n < top; ++n) {
            const double previous = n > 0 ? (static_cast<double>(n) * s2) * J[n - 1] : 0.0;
            J[n + 1] = ((1.0 - x) * J[n] + previous) + upper - lower;
            upper = upper * shrink;
        }
    }
    double p = 0.0;
    // The filter applies only when a soft region exists (xs < 1) and the Gaussian centre lies
    // within 4 sigma below xs. Otherwise p stays 0 and the soft part is dropped.
    if (K > 0 && xs != 1.0 && xs - x < 4.0 * sigma) {
        const double width = 1.0 - xs;
        const double sf2_filter = (width * width) / (options.nf * options.nf);
        const double V = s2 + sf2_filter;
        // G times the filter Gaussian equals p times one Gaussian with V = sigma^2 + sigma_f^2,
        // centre mu = (xs sigma^2 + sigma_f^2 x) / V and width sf^2 = sigma^2 sigma_f^2 / V, where
        // sigma_f = (1 - xs) / nf.
        p = std::exp(((xs - x) * -0.5) * (xs - x) / V);
        if (p != 0.0) {
            const double sf = ((width * sigma) / options.nf) / std::sqrt(V);
            const double mu = (xs * s2 + sf2_filter * x) / V;
            const double sf2 = sf * sf;
            const double root2_sf = kSqrt2 * sf;
            if (sf > kRecurrenceWidth) {
                gaussian_moments_by_quadrature(xs, 1.0, mu, sf, top, F);
            } else {
                F[0] = (sf * kSqrtHalfPi) * (std::erf((1.0 - mu) / root2_sf) - std::erf((xs - mu) / root2_sf));
                const double at_one = sf2 * std::exp(((1.0 - mu) * -0.5) * (1.0 - mu) / sf2);
                double at_soft = sf2 * std::exp(((xs - mu) * -0.5) * (xs - mu) / sf2);
                for (int32_t n = 0; n < top; ++n) {
                    const double previous = n > 0 ? (static_cast<double>(n) * sf2) * F[n - 1] : 0.0;
                    // At t = 1 the weight (1-t)^n vanishes except at n = 0. At t = xs it is
                    // width^n, updated after each step.
                    F[n + 1] = ((1.0 - mu) * F[n] + previous) + (n == 0 ? at_one : 0.0) - at_soft;
                    at_soft = at_soft * width;
                }
            }
        }
    }
    for (int32_t k = 0; k < K; ++k) {
        const double scale = std::sqrt(static_cast<double>(2 * k + 7));
        // Moments are shifted by 3 because polynomial k is (1-t)^(k+3); F carries the separate
        // factor p.
        d[k] = (p * (scale * F[k + 3]) + scale * J[k + 3]) * amp;
    }
    if (basis.central) {
        // Overlap of G with the central Gaussian over the half line.
        const double sc = basis.sigma_ratio;
        const double D = std::sqrt(sc * sc + s2);
        const double E = std::exp((x * -0.5) * x / (D * D));
        const double value = (std::sqrt(2.0 / sc) * ((((sigma * (kSqrtHalfPi * E)) * sc) / D) *
                                                      (std::erf(x * (sc / sigma) / (kSqrt2 * D)) + 1.0))) /
                             kPiQuarter;
        d[M - 1] = value * amp;
    }
    // All integrals above are in t = r / rh; the common factor sqrt(rh) is applied once, after
    // mixing with W.
    const double root_rh = std::sqrt(rh);
    const double* W = basis.orthonormaliser.data();
    bool any = false;
    for (int32_t i = 0; i < M; ++i) {
        double sum = 0.0;
        for (int32_t k = 0; k < M; ++k) {
            sum += W[static_cast<std::size_t>(i) * M + k] * d[k];
        }
        R[i] = root_rh * sum;
        any = any || R[i] != 0.0;
    }
    return any;
}

// f must hold l_max + 1 values. For q <= 0 (or NaN) the result is the q -> 0 limit: 1 for l = 0
// and 0 above.
void poly_soap_smearing(int32_t l_max, double q, double* f) {
    if (!(q > 0.0)) {
        f[0] = 1.0;
        std::fill(f + 1, f + l_max + 1, 0.0);
        return;
    }
    // exp(-q) i_0(q) = (1 - exp(-2q)) / (2q), exact to rounding for every q.
    f[0] = -std::expm1(-2.0 * q) / (2.0 * q);
    if (l_max == 0) {
        return;
    }
    // Example: l_max = 6 moves the threshold from 8 up to 9.
    const double upward_from = std::max(8.0, 0.25 * static_cast<double>(l_max) * static_cast<double>(l_max));
    if (q >= upward_from) {
        // Far from the origin the upward recurrence is stable.
        const double e = std::exp(-2.0 * q);
        // exp(-q) i_1(q) = exp(-q) (q cosh q - sinh q) / q^2, rewritten with exp(-2q) so that
        // nothing overflows.
        f[1] = ((q + 1.0) * e + (q - 1.0)) / (2.0 * q * q);
        for (int32_t l = 2; l <= l_max; ++l) {
            f[l] = f[l - 2] - (static_cast<double>(2 * l - 1) / q) * f[l - 1];
        }
        return;
    }
    // Otherwise the ratios i_l / i_{l-1} = 1 / ((2l+1)/q + i_{l+1} / i_l),
    // run downwards from far enough above both l_max and q that the
    // starting guess has died out, then multiplied up from f_0.
    const int32_t start = std::max(l_max, static_cast<int32_t>(std::ceil(q))) + 22;
    double ratio = 0.0;
    for (int32_t l = start; l >= 1; --l) {
        ratio = 1.0 / (static_cast<double>(2 * l + 1) / q + ratio);
        if (l <= l_max) {
            f[l] = ratio;
        }
    }
    for (int32_t l = 1; l <= l_max; ++l) {
        // Each f[l] held the ratio i_l / i_{l-1}; the running product from f[0] turns them into
        // scaled values.
        f[l] = f[l - 1] * f[l];
    }
}

}  // namespace zentravolix
