/*
 * Computes the eigenvalues of a small real symmetric row-major matrix. householder_tridiagonalise
 * reduces its lower triangle in place to a tridiagonal matrix, and symmetric_eigenvalues then
 * reads the diagonal and moves the sub-diagonal into the layout that implicit_ql expects.
 * implicit_ql drives each off-diagonal entry to zero, leaving the eigenvalues in d, and these are
 * sorted with magnitude_descending. The caller's matrix is consumed as work space.
 */
#include "global/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace zentravolix {

// A NaN never precedes anything, and any other value precedes a NaN. For example, -3 comes before
// 2 because its magnitude is larger, and 2 comes before -2 on a tie.
bool magnitude_descending(double x, double y) {
    if (std::isnan(x)) {
        return false;
    }
    if (std::isnan(y)) {
        return true;
    }
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ax != ay) {
        return ax > ay;
    }
    return x > y;
}

namespace {

constexpr int kMaxQlIterations = 100;

// Reduces the lower triangle of `a` to tridiagonal form in place: the
// diagonal stays in `a`, the sub-diagonal goes to e[1..n-1].
void householder_tridiagonalise(double* a, std::size_t n, std::vector<double>& e) {
    auto at = [a, n](std::size_t i, std::size_t k) -> double& { return a[i * n + k]; };
    // This needs n >= 2, which the caller guarantees, since n - 1 on an unsigned zero would wrap.
    // The loop stops after i = 1, before the unsigned counter reaches zero.
    for (std::size_t i = n - 1; i >= 1; --i) {
        const std::size_t l = i - 1;
        // Dividing by the row's absolute sum keeps h from overflowing or underflowing. A zero row
        // is already reduced.
        double scale = 0.0;
        for (std::size_t k = 0; k <= l; ++k) {
            scale += std::fabs(at(i, k));
        }
        if (scale == 0.0) {
            e[i] = at(i, l);
            continue;
        }
        double h = 0.0;
        for (std::size_t k = 0; k <= l; ++k) {
            at(i, k) /= scale;
            h += at(i, k) * at(i, k);
        }
        double f = at(i, l);
        // Giving g the opposite sign to f keeps f - g free of cancellation.
        double g = f > 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        at(i, l) = f - g;

        f = 0.0;
        for (std::size_t j = 0; j <= l; ++j) {
            g = 0.0;
            for (std::size_t k = 0; k <= j; ++k) {
                g += at(j, k) * at(i, k);
            }
            for (std::size_t k = j + 1; k <= l; ++k) {
                g += at(k, j) * at(i, k);
            }
            // e[j] for j <= l is only scratch here; processing row j later overwrites it with that
            // row's sub-diagonal. e[0] keeps the scratch.
            e[j] = g / h;
            f += e[j] * at(i, j);
        }
        const double hh = f / (h + h);
        for (std::size_t j = 0; j <= l; ++j) {
            f = at(i, j);
            g = e[j] - hh * f;
            e[j] = g;
            for (std::size_t k = 0; k <= j; ++k) {
                at(j, k) -= (f * e[k] + g * at(i, k));
            }
        }
    }
}

// Implicit QL with Wilkinson-type shifts on the tridiagonal (d, e), e[n-1] = 0.
void implicit_ql(std::vector<double>& d, std::vector<double>& e) {
    const std::size_t n = d.size();
    for (std::size_t l = 0; l < n; ++l) {
        int iterations = 0;
        for (;;) {
            std::size_t m = l;
            for (; m + 1 < n; ++m) {
                const double dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
                // e[m] counts as zero once adding it leaves dd unchanged in double precision. m ==
                // l means d[l] has converged.
                if (std::fabs(e[m]) + dd == dd) {
                    break;
                }
            }
            if (m == l) {
                break;
            }
            if (iterations == kMaxQlIterations) {
                throw std::runtime_error("symmetric eigensolver failed to converge");
            }
            // The shift comes from the leading 2x2 block of the unreduced part.
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = std::hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            for (std::size_t i = m; i-- > l;) {
                const double f = s * e[i];
                const double b = c * e[i];
                if (std::fabs(f) >= std::fabs(g)) {
                    c = g / f;
                    r = std::hypot(c, 1.0);
                    e[i + 1] = f * r;
                    s = 1.0 / r;
                    c *= s;
                } else {
                    s = f / g;
                    r = std::hypot(s, 1.0);
                    e[i + 1] = g * r;
                    c = 1.0 / r;
                    s *= c;
                }
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
            ++iterations;
        }
    }
}

}  // namespace

std::vector<double> symmetric_eigenvalues(double* matrix, int32_t n) {
    if (n <= 0) {
        return {};
    }
    const std::size_t size = static_cast<std::size_t>(n);
    std::vector<double> d(size, 0.0);
    std::vector<double> e(size, 0.0);
    // For n = 1 the single diagonal entry is already the eigenvalue.
    if (size > 1) {
        householder_tridiagonalise(matrix, size, e);
    }
    for (std::size_t i = 0; i < size; ++i) {
        d[i] = matrix[i * size + i];
    }
    // This shifts e[1..n-1] down to e[0..n-2], overwriting the scratch left in e[0].
    for (std::size_t i = 1; i < size; ++i) {
        e[i - 1] = e[i];
    }
    e[size - 1] = 0.0;
    implicit_ql(d, e);
    std::stable_sort(d.begin(), d.end(), magnitude_descending);
    return d;
}

}  // namespace zentravolix
