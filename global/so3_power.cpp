/*
 * Builds the tables of a smooth SO(3) power spectrum once and then turns the neighbour list of one
 * centre into one row. so3_radial_tables orthonormalises the polynomial radial functions (rc -
 * r)^(m+2), m = 1..n_max, using the inverse square root of their overlap matrix, which
 * so3_overlap_eigen diagonalises by Jacobi rotations. It samples them on Gauss-Chebyshev nodes
 * with the quadrature weight folded in, and adds spherical harmonic and channel factors.
 * so3_power_spectrum then accumulates complex coefficients c[u][l][m] over the neighbours inside
 * the cutoff and writes their l-resolved inner products for every pair u >= w. The tables must
 * exist before the call, and each call reuses the workspace buffers it is given.
 */
#include "global/so3_power.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/numbers.hpp"

namespace zentravolix {

namespace {

constexpr double kTwoSqrtTwoPi = 8.885765876316732;  // 2 sqrt(2) pi
// Below this a neighbour vector has no direction.
constexpr double kDirectionFloor = 2.220446049250313e-16;
// Eigenvalue ratio below which the overlap counts as singular.
constexpr double kOverlapRcond = 1e-13;
// By eigenvalue interlacing the leading block of this size is already refused,
// so larger n_max are refused without building their matrices.
constexpr int32_t kOverlapProbe = 16;

// The sign of gamma is dropped: every caller passes an argument of at least 1, where gamma is
// positive.
double log_gamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

// Overlap of the normalised functions (rc - r)^(i+2) under the r^2 weight; rc cancels out, and the
// diagonal is exactly 1 (i = k = 1: 7*8*9 / (7*8*9)).
double overlap_entry(int32_t i, int32_t k) {
    const double a = (2.0 * i + 5.0) * (2.0 * i + 6.0) * (2.0 * i + 7.0);
    const double b = (2.0 * k + 5.0) * (2.0 * k + 6.0) * (2.0 * k + 7.0);
    const double s = static_cast<double>(i + k);
    return std::sqrt(a * b) / ((s + 5.0) * (s + 6.0) * (s + 7.0));
}

[[noreturn]] void singular_overlap() { throw std::invalid_argument("radial overlap matrix is singular, lower n_max"); }

}  // namespace

// Writes exp(-t) i_l(t) for l = 0..l_max into out, which needs l_max + 1 values. A t that is zero,
// negative or NaN gives i_0 = 1 and every higher order 0, as at t = 0.
void scaled_modified_spherical_bessel(int32_t l_max, double t, double* out) {
    if (!(t > 0.0)) {
        out[0] = 1.0;
        for (int32_t l = 1; l <= l_max; ++l) {
            out[l] = 0.0;
        }
        return;
    }
    if (t < 1.0) {
        // sum_j (t^2/2)^j / (j! (2l+3)(2l+5)...(2l+2j+1)) times t^l / (2l+1)!!:
        // positive terms only, each value to a few ulps.
        const double scale = std::exp(-t);
        const double t2 = t * t;
        double lead = 1.0;
        for (int32_t l = 0; l <= l_max; ++l) {
            if (l > 0) {
                lead *= t / (2.0 * l + 1.0);
            }
            double term = lead;
            double sum = lead;
            for (int32_t j = 0; j < 80 && term > 1e-17 * sum; ++j) {
                term *= t2 / ((j + 1.0) * 2.0 * (2.0 * l + 2.0 * j + 3.0));
                sum += term;
            }
            out[l] = sum * scale;
        }
        return;
    }
    const double inv = 0.5 / t;
    const double ll = static_cast<double>(l_max);
    // From here t >= 1, so 1 - exp(-2t) loses nothing.
    const double e2 = std::exp(-2.0 * t);
    const double first = (1.0 - e2) * inv;
    // The closed form is used only once t is large against l_max (l_max = 3 needs t >= 12);
    // between 1 and that bound, the downward recurrence below is used.
    if (t >= ll * (ll + 1.0)) {
        out[0] = first;
        // exp(-t) i_l(t) = (1/2t) [sum_k (-1)^k a_k - (-1)^l exp(-2t) sum_k a_k],
        // a_k = (l+k)! / (k! (l-k)! (2t)^k); here a_1 <= 1/2 and the a_k fall.
        for (int32_t l = 1; l <= l_max; ++l) {
            double a = 1.0;
            double alternating = 1.0;
            double positive = 1.0;
            for (int32_t k = 0; k < l; ++k) {
                // a_(k+1) = a_k (l+k+1)(l-k) / ((k+1) 2t), so the series starts at a_0 = 1 and
                // stops after a_l.
                a *= (static_cast<double>(l + k + 1) * static_cast<double>(l - k)) * inv / (k + 1.0);
                alternating += (k % 2 == 0) ? -a : a;
                positive += a;
            }
            // The exp(-2t) term carries the sign (-1)^(l+1).
            out[l] = inv * ((l % 2 == 0) ? alternating - e2 * positive : alternating + e2 * positive);
        }
        return;
    }
    // Miller's recurrence f_(l-1) = f_(l+1) + (2l + 1)/t f_l run down from an
    // index where the start's error has decayed below 1e-17 relative (each step
    // damps it by (i_l / i_(l-1))^2), then scaled to exp(-t) i_0(t). All terms
    // are positive, so the recurrence is stable; values are rescaled before
    // they could overflow.
    const int64_t top = static_cast<int64_t>(std::ceil(std::sqrt(ll * ll + 40.0 * t))) + 10;
    const double inv_t = 1.0 / t;
    double above = 0.0;
    double current = 1.0;
    for (int64_t l = top; l >= 1; --l) {
        const double below = above + (2.0 * static_cast<double>(l) + 1.0) * inv_t * current;
        above = current;
        current = below;
        // Only indices up to l_max are stored; the steps above them only let the start's error die
        // away.
        if (l - 1 <= l_max) {
            out[l - 1] = current;
        }
        // Only ratios matter until the scaling at the end, so the running pair and every stored
        // value are shrunk together.
        if (current > 1e250) {
            above *= 1e-250;
            current *= 1e-250;
            for (int64_t k = std::max<int64_t>(l - 1, 0); k <= l_max; ++k) {
                out[k] *= 1e-250;
            }
        }
    }
    // The exact exp(-t) i_0(t) = (1 - exp(-2t)) / (2t) fixes the scale of the whole unnormalised
    // sequence.
    const double scale = first / out[0];
    out[0] = first;
    for (int32_t l = 1; l <= l_max; ++l) {
        out[l] *= scale;
    }
}

// Classical Jacobi method: each rotation zeroes the largest off-diagonal entry. The eigenvectors
// are accumulated as the columns of `vectors`, and the eigenvalues are left unsorted on the
// diagonal.
So3OverlapEigen so3_overlap_eigen(int32_t n) {
    So3OverlapEigen e;
    e.n = n;
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> s(size * size);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t k = 0; k < n; ++k) {
            s[i * size + k] = overlap_entry(i + 1, k + 1);
        }
    }
    std::vector<double>& v = e.vectors;
    v.assign(size * size, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        v[i * size + i] = 1.0;
    }
    // The loop stops when no off-diagonal entry reaches 1e-15, or after 100 n^2 rotations.
    const int64_t max_rotations = 100 * static_cast<int64_t>(n) * n;
    for (int64_t rotation = 0; rotation < max_rotations; ++rotation) {
        int32_t p = 0;
        int32_t q = 0;
        double largest = -1.0;
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                const double magnitude = std::fabs(s[i * size + j]);
                if (magnitude > largest) {
                    largest = magnitude;
                    p = i;
                    q = j;
                }
            }
        }
        if (!(largest >= 1e-15)) {
            break;
        }
        // This angle makes the rotated s[p][q] zero.
        const double theta = 0.5 * std::atan2(2.0 * s[p * size + q], s[q * size + q] - s[p * size + p]);
        const double c = std::cos(theta);
        const double sn = std::sin(theta);
        // The same rotation is applied to the columns and then to the rows, which keeps s
        // symmetric.
        for (int32_t k = 0; k < n; ++k) {
            const double kp = s[k * size + p];
            const double kq = s[k * size + q];
            s[k * size + p] = c * kp - sn * kq;
            s[k * size + q] = c * kq + sn * kp;
        }
        for (int32_t k = 0; k < n; ++k) {
            const double pk = s[p * size + k];
            const double qk = s[q * size + k];
            s[p * size + k] = c * pk - sn * qk;
            s[q * size + k] = c * qk + sn * pk;
        }
        for (int32_t k = 0; k < n; ++k) {
            const double kp = v[k * size + p];
            const double kq = v[k * size + q];
            v[k * size + p] = c * kp - sn * kq;
            v[k * size + q] = c * kq + sn * kp;
        }
    }
    e.values.resize(size);
    for (int32_t k = 0; k < n; ++k) {
        e.values[k] = s[k * size + k];
    }
    return e;
}

So3RadialTables so3_radial_tables(int32_t n_max, int32_t l_max, double cutoff, double alpha) {
    // The probe limit lets a large n_max be refused without diagonalising.
    if (n_max > kOverlapProbe) {
        singular_overlap();
    }
    const So3OverlapEigen eigen = so3_overlap_eigen(n_max);
    double smallest = eigen.values[0];
    double largest = eigen.values[0];
    for (double value : eigen.values) {
        if (!std::isfinite(value)) {
            singular_overlap();
        }
        smallest = std::min(smallest, value);
        largest = std::max(largest, value);
    }
    // The negated test also refuses a NaN ratio, as well as a zero or negative smallest
    // eigenvalue.
    if (!(smallest > kOverlapRcond * largest)) {
        singular_overlap();
    }
    const std::size_t n = static_cast<std::size_t>(n_max);
    // w = V diag(1 / sqrt(lambda)) V^T is S^(-1/2), which makes the n_max functions orthonormal
    // while keeping them symmetric in their indices.
    std::vector<double> w(n * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
                sum += eigen.vectors[i * n + k] * eigen.vectors[j * n + k] / std::sqrt(eigen.values[k]);
            }
            w[i * n + j] = sum;
        }
    }

    So3RadialTables t;
    t.n_max = n_max;
    t.l_max = l_max;
    // Example: n_max = 4 and l_max = 3 give 80 nodes.
    t.nq = 10 * (n_max + l_max + 1);
    t.cutoff = cutoff;
    t.alpha = alpha;
    const std::size_t nq = static_cast<std::size_t>(t.nq);
    t.radius.resize(nq);
    t.g.assign(n * nq, 0.0);
    std::vector<double> norm(n);
    for (std::size_t m = 0; m < n; ++m) {
        const double mm = static_cast<double>(m + 1);
        norm[m] = std::sqrt(2.0 * std::pow(cutoff, 2.0 * mm + 7.0) /
                            ((2.0 * mm + 5.0) * (2.0 * mm + 6.0) * (2.0 * mm + 7.0)));
    }
    std::vector<double> phi(n);
    for (std::size_t k = 0; k < nq; ++k) {
        // Gauss-Chebyshev nodes on (-1, 1), mapped to (0, rc).
        const double x = std::cos((2.0 * (k + 1.0) - 1.0) * kPi / (2.0 * t.nq));
        const double r = (x + 1.0) * cutoff / 2.0;
        t.radius[k] = r;
        // The Gaussian factor exp(-alpha r^2) joins the Bessel values per
        // neighbour, where it meets exp(-alpha d^2) exp(2 alpha r d).
        const double q = std::sqrt(std::max(0.0, 1.0 - x * x)) * r * r * (kPi / t.nq) * (cutoff / 2.0);
        for (std::size_t m = 0; m < n; ++m) {
            phi[m] = std::pow(cutoff - r, static_cast<double>(m + 3)) / norm[m];
        }
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::size_t m = 0; m < n; ++m) {
                sum += w[i * n + m] * phi[m];
            }
            t.g[i * nq + k] = q * sum;
        }
    }
    const std::size_t lc = static_cast<std::size_t>(l_max) + 1;
    t.ylm_norm.resize(lc * (lc + 1) / 2);
    for (int32_t l = 0; l <= l_max; ++l) {
        for (int32_t m = 0; m <= l; ++m) {
            // sqrt((2l+1)/(4 pi) (l-m)!/(l+m)!) in a triangle indexed l(l+1)/2 + m; for example, l
            // = m = 1 gives sqrt(3 / (8 pi)).
            t.ylm_norm[l * (l + 1) / 2 + m] =
                std::sqrt((2.0 * l + 1.0) / (4.0 * kPi) * std::exp(log_gamma(l - m + 1.0) - log_gamma(l + m + 1.0)));
        }
    }
    t.channel.resize(lc);
    for (int32_t l = 0; l <= l_max; ++l) {
        t.channel[l] = std::sqrt(kTwoSqrtTwoPi / (2.0 * l + 1.0));
    }
    return t;
}

void so3_power_spectrum(const StructureBatch& batch, const NeighborView& view, int64_t centre,
                        const So3RadialTables& tables, bool weight_on, So3Workspace& work, double* row) {
    const int32_t n_max = tables.n_max;
    const int32_t l_max = tables.l_max;
    const std::size_t lc = static_cast<std::size_t>(l_max) + 1;
    const std::size_t harmonics = lc * lc;
    const std::size_t nq = static_cast<std::size_t>(tables.nq);
    const double rc = tables.cutoff;
    const double a = tables.alpha;
    // Coefficients are indexed u*(l_max+1)^2 + l*l + l + m and start from zero on every call.
    work.coefficients.assign(static_cast<std::size_t>(n_max) * harmonics, {0.0, 0.0});
    work.ylm.resize(harmonics);
    work.legendre.resize(lc * (lc + 1) / 2);
    work.bessel.resize(nq * lc);
    work.radial.resize(static_cast<std::size_t>(n_max) * lc);
    auto P = [&](int32_t l, int32_t m) -> double& { return work.legendre[l * (l + 1) / 2 + m]; };
    const int32_t zi = batch.numbers[centre];

    bool any = false;
    for (int64_t e = 0; e < view.count; ++e) {
        throw_if_cancelled(work.control);
        const double d2 = view.squared_distances[e];
        // Drops the centre's own entry and any neighbour at zero distance; neighbours at or beyond
        // the cutoff are dropped next.
        if (!(d2 > 0.0)) {
            continue;
        }
        const double r = std::sqrt(d2);
        if (!(r < rc)) {
            continue;
        }
        any = true;
        const double* v = view.vectors + 3 * e;
        const double x = v[0];
        const double y = v[1];
        const double z = v[2];

        std::fill(work.ylm.begin(), work.ylm.end(), std::complex<double>(0.0, 0.0));
        // A vector this short has no direction, so only Y_00 = 1/sqrt(4 pi) is kept.
        if (r <= kDirectionFloor) {
            work.ylm[0] = {0.28209479177387814, 0.0};
        } else {
            const double ct = z / r;
            const double st = std::hypot(x, y) / r;
            const double ph = std::atan2(y, x);
            P(0, 0) = 1.0;
            for (int32_t m = 1; m <= l_max; ++m) {
                // Associated Legendre values carry the Condon-Shortley phase through this minus
                // sign. They are then filled by the two standard recurrences, first one order
                // above the diagonal and then upwards in l.
                P(m, m) = -(2.0 * m - 1.0) * st * P(m - 1, m - 1);
            }
            for (int32_t m = 0; m < l_max; ++m) {
                P(m + 1, m) = (2.0 * m + 1.0) * ct * P(m, m);
            }
            for (int32_t m = 0; m <= l_max; ++m) {
                for (int32_t l = m + 2; l <= l_max; ++l) {
                    P(l, m) = ((2.0 * l - 1.0) * ct * P(l - 1, m) - (l + m - 1.0) * P(l - 2, m)) / (l - m);
                }
            }
            for (int32_t m = 0; m <= l_max; ++m) {
                const double cm = std::cos(m * ph);
                const double sm = std::sin(m * ph);
                const double sign = (m % 2 == 0) ? 1.0 : -1.0;
                for (int32_t l = m; l <= l_max; ++l) {
                    const double mag = tables.ylm_norm[l * (l + 1) / 2 + m] * P(l, m);
                    const std::complex<double> y_lm(mag * cm, mag * sm);
                    work.ylm[l * l + l + m] = y_lm;
                    if (m > 0) {
                        // Y_l^(-m) = (-1)^m conj(Y_l^m), so each negative order is filled from the
                        // positive one.
                        work.ylm[l * l + l - m] = {sign * y_lm.real(), -sign * y_lm.imag()};
                    }
                }
            }
        }

        // Bessel values times exp(-a r_k^2) exp(-a r^2), formed as
        // exp(-a (r_k - r)^2) exp(-t) i_l(t) so that nothing overflows.
        for (std::size_t k = 0; k < nq; ++k) {
            const double rk = tables.radius[k];
            double* b = work.bessel.data() + k * lc;
            scaled_modified_spherical_bessel(l_max, 2.0 * a * rk * r, b);
            const double gap = rk - r;
            const double gauss = std::exp(-a * (gap * gap));
            for (std::size_t l = 0; l < lc; ++l) {
                b[l] *= gauss;
            }
        }
        // radial[u][l] is the quadrature of g_u against the Gaussian-weighted Bessel values over
        // the nodes.
        for (int32_t u = 0; u < n_max; ++u) {
            const double* g = tables.g.data() + static_cast<std::size_t>(u) * nq;
            for (std::size_t l = 0; l < lc; ++l) {
                double sum = 0.0;
                for (std::size_t k = 0; k < nq; ++k) {
                    sum += g[k] * work.bessel[k * lc + l];
                }
                work.radial[u * lc + l] = sum;
            }
        }

        // The cosine cut-off falls from 1 at r = 0 to 0 at rc.
        const double fc = 0.5 * (std::cos(kPi * r / rc) + 1.0);
        const int32_t zj = batch.numbers[view.neighbors[e]];
        // With weight_on, a neighbour whose atomic number differs from the centre's adds with a
        // negative sign. Every neighbour is further weighted by its atomic number, its cut-off
        // factor and 4 pi.
        const double w = (weight_on && zj != zi) ? -1.0 : 1.0;
        const double weight = fc * static_cast<double>(zj) * w * kFourPi;
        for (int32_t u = 0; u < n_max; ++u) {
            std::complex<double>* c = work.coefficients.data() + static_cast<std::size_t>(u) * harmonics;
            for (int32_t l = 0; l <= l_max; ++l) {
                const double factor = work.radial[u * lc + l] * weight * tables.channel[l];
                for (int32_t m = -l; m <= l; ++m) {
                    const std::complex<double>& y_lm = work.ylm[l * l + l + m];
                    c[l * l + l + m] += std::complex<double>(y_lm.real() * factor, y_lm.imag() * factor);
                }
            }
        }
    }
    if (!any) {
        return;  // the row stays zero
    }
    // Pair (u, w) with w <= u starts at (u(u+1)/2 + w)(l_max+1). For example, with n_max = 2 and
    // l_max = 1 the row holds 6 values and pair (1, 1) starts at 4.
    for (int32_t u = 0; u < n_max; ++u) {
        const std::complex<double>* cu = work.coefficients.data() + static_cast<std::size_t>(u) * harmonics;
        for (int32_t w = 0; w <= u; ++w) {
            const std::complex<double>* cv = work.coefficients.data() + static_cast<std::size_t>(w) * harmonics;
            double* out = row + (static_cast<std::size_t>(u) * (u + 1) / 2 + w) * lc;
            for (int32_t l = 0; l <= l_max; ++l) {
                double sum = 0.0;
                for (int32_t m = -l; m <= l; ++m) {
                    const std::size_t idx = l * l + l + m;
                    // Re(c_u conj(c_w)) summed over m.
                    sum += cu[idx].real() * cv[idx].real() + cu[idx].imag() * cv[idx].imag();
                }
                out[l] = sum;
            }
        }
    }
}

}  // namespace zentravolix
