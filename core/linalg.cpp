/*
 * Computes the inverse square root of a symmetric matrix by diagonalising a copy with Jacobi
 * rotations, each of which zeroes the largest off-diagonal entry, while v gathers the same
 * rotations so that its columns become eigenvectors. The eigenvalues left on the diagonal of a are
 * checked smallest first against 2^-52, and the result is assembled as V·diag(1/√λ)·Vᵀ.
 */
#include "core/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace zentravolix {

SquareMatrix inverse_sqrt_overlap(const SquareMatrix& overlap) {
    const int32_t n = overlap.size;
    SquareMatrix result;
    result.size = n;
    // A non-positive size yields an empty matrix of size 0 rather than an error.
    if (n <= 0) {
        result.size = 0;
        return result;
    }
    SquareMatrix a = overlap;
    SquareMatrix v;
    v.size = n;
    v.values.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        v.at(i, i) = 1.0;
    }

    if (n >= 2) {
        // Caps the work at 50·n² rotations, 200 for n = 2; after the cap, whatever off-diagonal
        // remains is ignored.
        const int64_t max_rotations = 50 * static_cast<int64_t>(n) * n;
        for (int64_t rotation = 0; rotation < max_rotations; ++rotation) {
            int32_t p = 0;
            int32_t q = 1;
            double largest = 0.0;
            for (int32_t i = 0; i + 1 < n; ++i) {
                for (int32_t j = i + 1; j < n; ++j) {
                    const double magnitude = std::fabs(a.at(i, j));
                    if (magnitude > largest) {
                        largest = magnitude;
                        p = i;
                        q = j;
                    }
                }
            }
            // The threshold is absolute, so it does not scale with the size of the matrix's
            // entries.
            if (largest <= 1e-14) {
                break;
            }
            const double app = a.at(p, p);
            const double aqq = a.at(q, q);
            const double apq = a.at(p, q);
            // This angle solves tan 2θ = 2·apq / (aqq − app), which makes the new (p,q) entry
            // zero; when app equals aqq and apq is positive, atan2 gives θ = π/4.
            const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
            const double c = std::cos(theta);
            const double s = std::sin(theta);
            a.at(p, p) = c * c * app - 2.0 * s * c * apq + s * s * aqq;
            a.at(q, q) = s * s * app + 2.0 * s * c * apq + c * c * aqq;
            a.at(p, q) = 0.0;
            a.at(q, p) = 0.0;
            for (int32_t k = 0; k < n; ++k) {
                if (k == p || k == q) {
                    continue;
                }
                const double akp = a.at(k, p);
                const double akq = a.at(k, q);
                // Both mirrored entries are written so that a stays symmetric for the next pivot
                // search, which scans only the upper triangle.
                a.at(k, p) = a.at(p, k) = c * akp - s * akq;
                a.at(k, q) = a.at(q, k) = s * akp + c * akq;
            }
            for (int32_t k = 0; k < n; ++k) {
                const double vkp = v.at(k, p);
                const double vkq = v.at(k, q);
                v.at(k, p) = c * vkp - s * vkq;
                v.at(k, q) = s * vkp + c * vkq;
            }
        }
    }

    std::vector<int32_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) { return a.at(x, x) < a.at(y, y); });

    // The smallest eigenvalue comes first, so a singular matrix is refused
    // before any entry is kept.
    constexpr double eigen_floor = 2.220446049250313e-16;  // 2^-52
    for (int32_t k : order) {
        // The negated comparison also refuses a NaN eigenvalue.
        if (!(a.at(k, k) > eigen_floor)) {
            throw std::invalid_argument("radial overlap matrix is singular, lower max_radial");
        }
    }
    std::vector<double> root(static_cast<std::size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        root[k] = std::sqrt(a.at(k, k));
    }
    result.values.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int32_t k : order) {
                sum += v.at(i, k) * v.at(j, k) / root[k];
            }
            result.at(i, j) = sum;
        }
    }
    return result;
}

}  // namespace zentravolix
