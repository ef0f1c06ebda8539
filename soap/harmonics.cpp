/*
 * Real solid harmonics (degree-l polynomials in x, y, z) are computed for one vector or for rows
 * of many vectors, with a route chosen by l_max. Degrees 3 and 4 use fixed coefficients, degrees
 * 0, 1, 2 and 6 use closed polynomials, degree 5 uses a Cartesian recurrence, and any other degree
 * goes through angles and associated Legendre values. Every route except the fixed one takes its
 * scale from `norms`, read at l * (l_max + 1) + m. Each output puts degree l at l*l + l + m for m
 * in [-l, l], with the Re (x + i y)^m part at -m and the Im part at +m. soap_solid_harmonics_rows
 * writes column by column (lm * entries + p), and the gradient routine also returns d/dx, d/dy and
 * d/dz blocks.
 */
#include "soap/harmonics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "core/lanes.hpp"

namespace zentravolix {

namespace {

// Used by the recurrence routes to scale m != 0 terms, matching the sqrt2 inside
// polynomial_harmonics.
constexpr double kSqrt2 = 1.4142135623730951;

// Closed polynomials up to degree 6 with the normalisation from the table of
// norms (times sqrt 2 for m != 0); the polynomial of (l, m) is
// r^(l-m) d^m P_l / dt^m (z / r) times Re or Im of (x + i y)^|m|, with the
// Condon-Shortley sign.
// T is double, or a vector of lanes holding several vectors' coordinates:
// each lane then performs exactly the scalar operations.
template <class T>
[[gnu::always_inline]] inline void splat(T& out, double v) {
    // A plain double is assigned directly; a lane type gets the same value in every lane, so
    // out[0] matches what a scalar call would give.
    if constexpr (sizeof(T) == sizeof(double)) {
        out = v;
    } else {
        for (std::size_t i = 0; i < sizeof(T) / sizeof(double); ++i) {
            out[i] = v;
        }
    }
}

// `out` needs (LMAX + 1)^2 slots, and L is the row stride of `norms`. Higher powers are declared
// for every LMAX, so unused ones are marked maybe_unused. c_m and s_m are the expanded Re and Im
// of (x + i y)^m. Example: at (1, 0, 0), c1 = 1 and s1 = 0, so out[1] = -sqrt2 * norms[L + 1] and
// out[3] = 0.
template <int LMAX, class T = double>
[[gnu::always_inline]] inline void polynomial_harmonics(const double* norms, int32_t L, T x, T y, T z, T* out) {
    constexpr double sqrt2 = 1.4142135623730951;
    [[maybe_unused]] const T x2 = x * x, y2 = y * y, z2 = z * z;
    [[maybe_unused]] const T r2 = (x2 + y2) + z2;
    [[maybe_unused]] const T x3 = x2 * x, y3 = y2 * y, z3 = z2 * z;
    [[maybe_unused]] const T x4 = x3 * x, y4 = y3 * y, z4 = z3 * z, r4 = r2 * r2;
    [[maybe_unused]] const T x5 = x4 * x, y5 = y4 * y, z5 = z4 * z;
    [[maybe_unused]] const T x6 = x5 * x, y6 = y5 * y, z6 = z5 * z, r6 = r4 * r2;
    [[maybe_unused]] const T c1 = x;
    [[maybe_unused]] const T s1 = y;
    [[maybe_unused]] const T c2 = x2 - y2;
    [[maybe_unused]] const T s2 = 2.0 * x*y;
    [[maybe_unused]] const T c3 = x3 - 3.0 * x*y2;
    [[maybe_unused]] const T s3 = 3.0 * x2*y - y3;
    [[maybe_unused]] const T c4 = x4 - 6.0 * x2*y2 + y4;
    [[maybe_unused]] const T s4 = 4.0 * x3*y - 4.0 * x*y3;
    [[maybe_unused]] const T c5 = x5 - 10.0 * x3*y2 + 5.0 * x*y4;
    [[maybe_unused]] const T s5 = 5.0 * x4*y - 10.0 * x2*y3 + y5;
    [[maybe_unused]] const T c6 = x6 - 15.0 * x4*y2 + 15.0 * x2*y4 - y6;
    [[maybe_unused]] const T s6 = 6.0 * x5*y - 20.0 * x3*y3 + 6.0 * x*y5;
    // norms[0] is a scalar, but out[0] may be a lane vector, so it is spread over all lanes.
    splat(out[0], norms[0]);
    if constexpr (LMAX >= 1) {
        out[1] = (sqrt2 * norms[1 * L + 1]) * (-1.0 * c1);
        out[2] = norms[1 * L] * (z);
        out[3] = (sqrt2 * norms[1 * L + 1]) * (-1.0 * s1);
    }
    if constexpr (LMAX >= 2) {
        out[4] = (sqrt2 * norms[2 * L + 2]) * (3.0 * c2);
        out[5] = (sqrt2 * norms[2 * L + 1]) * ((-3.0 * z) * c1);
        out[6] = norms[2 * L] * (1.5 * z2 - 0.5 * r2);
        out[7] = (sqrt2 * norms[2 * L + 1]) * ((-3.0 * z) * s1);
        out[8] = (sqrt2 * norms[2 * L + 2]) * (3.0 * s2);
    }
    if constexpr (LMAX >= 3) {
        out[9] = (sqrt2 * norms[3 * L + 3]) * (-15.0 * c3);
        out[10] = (sqrt2 * norms[3 * L + 2]) * ((15.0 * z) * c2);
        out[11] = (sqrt2 * norms[3 * L + 1]) * ((-7.5 * z2 + 1.5 * r2) * c1);
        out[12] = norms[3 * L] * (2.5 * z3 - 1.5 * z*r2);
        out[13] = (sqrt2 * norms[3 * L + 1]) * ((-7.5 * z2 + 1.5 * r2) * s1);
        out[14] = (sqrt2 * norms[3 * L + 2]) * ((15.0 * z) * s2);
        out[15] = (sqrt2 * norms[3 * L + 3]) * (-15.0 * s3);
    }
    if constexpr (LMAX >= 4) {
        out[16] = (sqrt2 * norms[4 * L + 4]) * (105.0 * c4);
        out[17] = (sqrt2 * norms[4 * L + 3]) * ((-105.0 * z) * c3);
        out[18] = (sqrt2 * norms[4 * L + 2]) * ((52.5 * z2 - 7.5 * r2) * c2);
        out[19] = (sqrt2 * norms[4 * L + 1]) * ((-17.5 * z3 + 7.5 * z*r2) * c1);
        out[20] = norms[4 * L] * (4.375 * z4 - 3.75 * z2*r2 + 0.375 * r4);
        out[21] = (sqrt2 * norms[4 * L + 1]) * ((-17.5 * z3 + 7.5 * z*r2) * s1);
        out[22] = (sqrt2 * norms[4 * L + 2]) * ((52.5 * z2 - 7.5 * r2) * s2);
        out[23] = (sqrt2 * norms[4 * L + 3]) * ((-105.0 * z) * s3);
        out[24] = (sqrt2 * norms[4 * L + 4]) * (105.0 * s4);
    }
    if constexpr (LMAX >= 5) {
        out[25] = (sqrt2 * norms[5 * L + 5]) * (-945.0 * c5);
        out[26] = (sqrt2 * norms[5 * L + 4]) * ((945.0 * z) * c4);
        out[27] = (sqrt2 * norms[5 * L + 3]) * ((-472.5 * z2 + 52.5 * r2) * c3);
        out[28] = (sqrt2 * norms[5 * L + 2]) * ((157.5 * z3 - 52.5 * z*r2) * c2);
        out[29] = (sqrt2 * norms[5 * L + 1]) * ((-39.375 * z4 + 26.25 * z2*r2 - 1.875 * r4) * c1);
        out[30] = norms[5 * L] * (7.875 * z5 - 8.75 * z3*r2 + 1.875 * z*r4);
        out[31] = (sqrt2 * norms[5 * L + 1]) * ((-39.375 * z4 + 26.25 * z2*r2 - 1.875 * r4) * s1);
        out[32] = (sqrt2 * norms[5 * L + 2]) * ((157.5 * z3 - 52.5 * z*r2) * s2);
        out[33] = (sqrt2 * norms[5 * L + 3]) * ((-472.5 * z2 + 52.5 * r2) * s3);
        out[34] = (sqrt2 * norms[5 * L + 4]) * ((945.0 * z) * s4);
        out[35] = (sqrt2 * norms[5 * L + 5]) * (-945.0 * s5);
    }
    if constexpr (LMAX >= 6) {
        out[36] = (sqrt2 * norms[6 * L + 6]) * (10395.0 * c6);
        out[37] = (sqrt2 * norms[6 * L + 5]) * ((-10395.0 * z) * c5);
        out[38] = (sqrt2 * norms[6 * L + 4]) * ((5197.5 * z2 - 472.5 * r2) * c4);
        out[39] = (sqrt2 * norms[6 * L + 3]) * ((-1732.5 * z3 + 472.5 * z*r2) * c3);
        out[40] = (sqrt2 * norms[6 * L + 2]) * ((433.125 * z4 - 236.25 * z2*r2 + 13.125 * r4) * c2);
        out[41] = (sqrt2 * norms[6 * L + 1]) * ((-86.625 * z5 + 78.75 * z3*r2 - 13.125 * z*r4) * c1);
        out[42] = norms[6 * L] * (14.4375 * z6 - 19.6875 * z4*r2 + 6.5625 * z2*r4 - 0.3125 * r6);
        out[43] = (sqrt2 * norms[6 * L + 1]) * ((-86.625 * z5 + 78.75 * z3*r2 - 13.125 * z*r4) * s1);
        out[44] = (sqrt2 * norms[6 * L + 2]) * ((433.125 * z4 - 236.25 * z2*r2 + 13.125 * r4) * s2);
        out[45] = (sqrt2 * norms[6 * L + 3]) * ((-1732.5 * z3 + 472.5 * z*r2) * s3);
        out[46] = (sqrt2 * norms[6 * L + 4]) * ((5197.5 * z2 - 472.5 * r2) * s4);
        out[47] = (sqrt2 * norms[6 * L + 5]) * ((-10395.0 * z) * s5);
        out[48] = (sqrt2 * norms[6 * L + 6]) * (10395.0 * s6);
    }
}

}  // namespace

// Takes no `norms`: the scale is built into the constants. It stops after degree l_max and fills
// at most 25 values (degree 4), so `out` needs only (min(l_max, 4) + 1)^2 slots.
void soap_harmonics_literal(int32_t l_max, double x, double y, double z, double* out) {
    out[0] = 0.28209479177387814;
    if (l_max < 1) {
        return;
    }
    out[1] = -0.48860251190292003 * x;
    out[2] = 0.4886025119029199 * z;
    out[3] = -0.48860251190292003 * y;
    if (l_max < 2) {
        return;
    }
    const double x2 = x * x;
    const double y2 = y * y;
    const double z2 = z * z;
    const double r2 = (x2 + y2) + z2;
    out[4] = 0.5462742152960398 * (x2 - y2);
    out[5] = -1.0925484305920792 * z * x;
    out[6] = 0.31539156525252005 * (3.0 * z2 - r2);
    out[7] = -1.0925484305920792 * z * y;
    out[8] = 1.0925484305920796 * x * y;
    if (l_max < 3) {
        return;
    }
    out[9] = -0.5900435899266433 * (x2 * x - 3.0 * x * y2);
    out[10] = 1.4453057213202767 * z * (x2 - y2);
    out[11] = -0.45704579946446594 * x * (5.0 * z2 - r2);
    out[12] = 0.3731763325901154 * z * (5.0 * z2 - 3.0 * r2);
    out[13] = -0.45704579946446594 * y * (5.0 * z2 - r2);
    out[14] = 2.8906114426405534 * z * x * y;
    out[15] = -0.5900435899266433 * (3.0 * x2 * y - y2 * y);
    if (l_max < 4) {
        return;
    }
    out[16] = 0.6258357354491765 * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2);
    out[17] = -1.7701307697799302 * z * (x2 * x - 3.0 * x * y2);
    out[18] = 0.47308734787877965 * (7.0 * z2 - r2) * (x2 - y2);
    out[19] = -0.669046543557289 * x * (7.0 * z2 * z - 3.0 * z * r2);
    out[20] = 0.10578554691520431 * (35.0 * z2 * z2 - 30.0 * z2 * r2 + 3.0 * r2 * r2);
    out[21] = -0.669046543557289 * y * (7.0 * z2 * z - 3.0 * z * r2);
    out[22] = 0.9461746957575593 * (7.0 * z2 - r2) * x * y;
    out[23] = -1.7701307697799302 * z * (3.0 * x2 * y - y2 * y);
    out[24] = 2.503342941796706 * x * y * (x2 - y2);
}

// The stride L follows l_max even in the default case, which handles every l_max outside 0..5 with
// the degree-6 polynomials and writes 49 values.
void soap_harmonics_polynomial(int32_t l_max, const double* norms, double x, double y, double z, double* out) {
    const int32_t L = l_max + 1;
    switch (l_max) {
        case 0: polynomial_harmonics<0>(norms, L, x, y, z, out); break;
        case 1: polynomial_harmonics<1>(norms, L, x, y, z, out); break;
        case 2: polynomial_harmonics<2>(norms, L, x, y, z, out); break;
        case 3: polynomial_harmonics<3>(norms, L, x, y, z, out); break;
        case 4: polynomial_harmonics<4>(norms, L, x, y, z, out); break;
        case 5: polynomial_harmonics<5>(norms, L, x, y, z, out); break;
        default: polynomial_harmonics<6>(norms, L, x, y, z, out); break;
    }
}

// scratch_a must hold L*L values (Q) and scratch_b 2L values (C, then S). Example of the
// recurrence: Q_11 = -1, so out[1] = sqrt2 * norms[L + 1] * (-x), the same as the polynomial
// route. Q_20 = (3 z Q_10 - r2 Q_00) / 2 = 1.5 z^2 - 0.5 r^2, which matches out[6] there.
void soap_harmonics_cartesian(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                              double* scratch_a, double* scratch_b) {
    // Q_lm(z, r^2) = r^(l-m) P_l^m(z / r) / sin^m, by the three-term
    // recurrence in z and r^2; (x + i y)^m by complex multiplication. No
    // square root and no division by r, so the zero vector needs no care.
    const int32_t L = l_max + 1;
    const double r2 = (x * x + y * y) + z * z;
    double* Q = scratch_a;       // row l, column m
    double* C = scratch_b;       // Re (x + i y)^m
    double* S = scratch_b + L;   // Im (x + i y)^m
    C[0] = 1.0;
    S[0] = 0.0;
    // (C + i S) is multiplied by (x + i y) each step. Example: x = 0, y = 1 gives C1 = 0, S1 = 1,
    // then C2 = -1, S2 = 0.
    for (int32_t m = 1; m < L; ++m) {
        C[m] = x * C[m - 1] - y * S[m - 1];
        S[m] = x * S[m - 1] + y * C[m - 1];
    }
    for (int32_t m = 0; m < L; ++m) {
        // Each diagonal value is built from the previous diagonal, so m must run upward. The sign
        // flip per step gives the Condon-Shortley sign.
        const double qmm = (m == 0) ? 1.0 : -static_cast<double>(2 * m - 1) * Q[(m - 1) * L + (m - 1)];
        Q[m * L + m] = qmm;
        if (m + 1 < L) {
            Q[(m + 1) * L + m] = static_cast<double>(2 * m + 1) * z * qmm;
        }
        // Rows l-1 and l-2 of the same column were written just before, either in this loop or on
        // the diagonal lines above.
        for (int32_t l = m + 2; l < L; ++l) {
            Q[l * L + m] = (static_cast<double>(2 * l - 1) * z * Q[(l - 1) * L + m] -
                            static_cast<double>(l + m - 1) * r2 * Q[(l - 2) * L + m]) /
                           static_cast<double>(l - m);
        }
    }
    for (int32_t l = 0; l < L; ++l) {
        const int32_t base = l * l + l;  // index of m = 0
        out[base] = norms[l * L] * Q[l * L];
        for (int32_t m = 1; m <= l; ++m) {
            const double k = (kSqrt2 * norms[l * L + m]) * Q[l * L + m];
            out[base - m] = k * C[m];
            out[base + m] = k * S[m];
        }
    }
}

// scratch_a holds L*L Legendre values. This route divides by r, so the zero vector is handled
// first: there only degree 0 is nonzero, and it equals norms[0].
void soap_harmonics_spherical(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                              double* scratch_a) {
    const int32_t L = l_max + 1;
    const double r2 = (x * x + y * y) + z * z;
    const double r = std::sqrt(r2);
    if (r == 0.0) {
        out[0] = norms[0];
        std::fill(out + 1, out + L * L, 0.0);
        return;
    }
    // Clamped because rounding in z / r can step just outside [-1, 1]. sin_t comes from the xy
    // share of r^2, so it is never negative.
    const double cos_t = std::clamp(z / r, -1.0, 1.0);
    const double sin_t = std::sqrt(std::max(0.0, (x * x + y * y) / r2));
    const double rho_xy = std::sqrt(x * x + y * y);
    // On the z axis the azimuth is undefined; taking it as zero gives cos = 1 and sin = 0, and
    // with sin_t = 0 every m > 0 term vanishes anyway.
    const double cos_p = rho_xy > 0.0 ? x / rho_xy : 1.0;
    const double sin_p = rho_xy > 0.0 ? y / rho_xy : 0.0;
    double* P = scratch_a;  // row l, column m
    double pmm = 1.0;
    for (int32_t m = 0; m < L; ++m) {
        if (m > 0) {
            pmm *= -static_cast<double>(2 * m - 1) * sin_t;
        }
        P[m * L + m] = pmm;
        if (m + 1 < L) {
            P[(m + 1) * L + m] = static_cast<double>(2 * m + 1) * cos_t * pmm;
        }
        // This is the same recurrence as the Cartesian route, but on the unit sphere, so r^2
        // becomes 1 and z becomes cos_t. The factor r^l is applied afterwards.
        for (int32_t l = m + 2; l < L; ++l) {
            P[l * L + m] = (static_cast<double>(2 * l - 1) * cos_t * P[(l - 1) * L + m] -
                            static_cast<double>(l + m - 1) * P[(l - 2) * L + m]) /
                           static_cast<double>(l - m);
        }
    }
    for (int32_t l = 0; l < L; ++l) {
        // r^l turns each unit-sphere value back into a solid harmonic of degree l.
        const double rl = std::pow(r, static_cast<double>(l));
        const int32_t base = l * l + l;
        out[base] = (norms[l * L] * rl) * P[l * L];
        double cm = 1.0;
        double sm = 0.0;
        // cos(m phi) and sin(m phi) come from rotating by phi once per step, so no trigonometric
        // calls are needed.
        for (int32_t m = 1; m <= l; ++m) {
            const double c_next = cm * cos_p - sm * sin_p;
            const double s_next = sm * cos_p + cm * sin_p;
            cm = c_next;
            sm = s_next;
            const double k = ((kSqrt2 * norms[l * L + m]) * rl) * P[l * L + m];
            out[base - m] = k * cm;
            out[base + m] = k * sm;
        }
    }
}

// `scratch` needs 3 L^2 + 2L values. `gradient` receives three blocks of L^2 values each (x, then
// y, then z), laid out like `values`.
void soap_solid_harmonics_gradient(int32_t l_max, const double* norms, double x, double y, double z,
                                   double* values, double* gradient, double* scratch) {
    // S_lm = k_lm Q_lm(z, r^2) Re/Im (x + i y)^m. Q's partial derivatives in
    // z (at fixed r^2) and in r^2 (at fixed z) follow the same three-term
    // recurrence; then d/dx = 2x dQ/dr^2, d/dy = 2y dQ/dr^2,
    // d/dz = dQ/dz + 2z dQ/dr^2, and d/dx (x + i y)^m = m (x + i y)^(m-1),
    // d/dy (x + i y)^m = i m (x + i y)^(m-1).
    const int32_t L = l_max + 1;
    const int64_t L2 = static_cast<int64_t>(L) * L;
    const double r2 = (x * x + y * y) + z * z;
    double* Q = scratch;
    double* Qz = Q + L2;
    double* Qr = Qz + L2;
    double* C = Qr + L2;
    double* S = C + L;
    C[0] = 1.0;
    S[0] = 0.0;
    for (int32_t m = 1; m < L; ++m) {
        C[m] = x * C[m - 1] - y * S[m - 1];
        S[m] = x * S[m - 1] + y * C[m - 1];
    }
    for (int32_t m = 0; m < L; ++m) {
        const double qmm = (m == 0) ? 1.0 : -static_cast<double>(2 * m - 1) * Q[(m - 1) * L + (m - 1)];
        Q[m * L + m] = qmm;
        // The diagonal Q_mm is a constant, so both of its partial derivatives are zero.
        Qz[m * L + m] = 0.0;
        Qr[m * L + m] = 0.0;
        if (m + 1 < L) {
            Q[(m + 1) * L + m] = static_cast<double>(2 * m + 1) * z * qmm;
            // Q_{m+1,m} = (2m + 1) z Q_mm, so its z partial is (2m + 1) Q_mm and its r^2 partial
            // is zero.
            Qz[(m + 1) * L + m] = static_cast<double>(2 * m + 1) * qmm;
            Qr[(m + 1) * L + m] = 0.0;
        }
        for (int32_t l = m + 2; l < L; ++l) {
            const double a = static_cast<double>(2 * l - 1);
            const double b = static_cast<double>(l + m - 1);
            const double inv = 1.0 / static_cast<double>(l - m);
            const int32_t i1 = (l - 1) * L + m;
            const int32_t i2 = (l - 2) * L + m;
            Q[l * L + m] = (a * z * Q[i1] - b * r2 * Q[i2]) * inv;
            // This is the product rule applied to the recurrence. Example: Q_20 = 1.5 z^2 - 0.5
            // r^2 gives Qz = 3 (Q_10 + z Qz_10) / 2 = 3z and Qr = -(Q_00) / 2 = -0.5.
            Qz[l * L + m] = (a * (Q[i1] + z * Qz[i1]) - b * r2 * Qz[i2]) * inv;
            Qr[l * L + m] = (a * z * Qr[i1] - b * (Q[i2] + r2 * Qr[i2])) * inv;
        }
    }
    double* gx = gradient;
    double* gy = gradient + L2;
    double* gz = gradient + 2 * L2;
    for (int32_t l = 0; l < L; ++l) {
        const int32_t base = l * l + l;
        {
            const double n = norms[l * L];
            const double qr = Qr[l * L];
            values[base] = n * Q[l * L];
            gx[base] = n * ((2.0 * x) * qr);
            gy[base] = n * ((2.0 * y) * qr);
            gz[base] = n * (Qz[l * L] + (2.0 * z) * qr);
        }
        for (int32_t m = 1; m <= l; ++m) {
            const double k = kSqrt2 * norms[l * L + m];
            const double q = Q[l * L + m];
            // r^2 depends on x, y and z, so each coordinate picks up 2 * coordinate * Qr. Only z
            // also carries the direct Qz term.
            const double qx = (2.0 * x) * Qr[l * L + m];
            const double qy = (2.0 * y) * Qr[l * L + m];
            const double qz = Qz[l * L + m] + (2.0 * z) * Qr[l * L + m];
            const double dm = static_cast<double>(m);
            values[base - m] = k * (q * C[m]);
            // d/dx (x + i y)^m = m (x + i y)^(m-1) gives m C_{m-1} for the Re part and m S_{m-1}
            // for the Im part. The i in d/dy swaps them and flips one sign, giving -m S_{m-1} and
            // m C_{m-1}.
            gx[base - m] = k * (qx * C[m] + q * (dm * C[m - 1]));
            gy[base - m] = k * (qy * C[m] - q * (dm * S[m - 1]));
            gz[base - m] = k * (qz * C[m]);
            values[base + m] = k * (q * S[m]);
            gx[base + m] = k * (qx * S[m] + q * (dm * S[m - 1]));
            gy[base + m] = k * (qy * S[m] + q * (dm * C[m - 1]));
            gz[base + m] = k * (qz * S[m]);
        }
    }
}

namespace {

// Entries p = begin, begin + W, ... in blocks of W lanes; returns where the
// blocks stopped.
template <int LMAX, class Lanes>
[[gnu::always_inline]] inline int64_t polynomial_rows_lanes(const double* norms, const double* x, const double* y,
                                                            const double* z, int64_t entries, double* out) {
    // W is the lane count (2 or 4). Example: with Lanes4 and entries = 10, blocks start at p = 0
    // and 4, the loop stops at 8, and the caller finishes entries 8 and 9 one by one.
    constexpr int W = static_cast<int>(sizeof(Lanes) / sizeof(double));
    constexpr int K = (LMAX + 1) * (LMAX + 1);
    int64_t p = 0;
    for (; p + W <= entries; p += W) {
        Lanes lx, ly, lz;
        // memcpy loads and stores lanes without requiring the coordinate or output arrays to be
        // aligned to the lane width.
        std::memcpy(&lx, x + p, sizeof lx);
        std::memcpy(&ly, y + p, sizeof ly);
        std::memcpy(&lz, z + p, sizeof lz);
        // At most 49 lane vectors (degree 6) are held on the stack per block.
        Lanes values[K];
        polynomial_harmonics<LMAX, Lanes>(norms, LMAX + 1, lx, ly, lz, values);
        for (int lm = 0; lm < K; ++lm) {
            std::memcpy(out + lm * entries + p, &values[lm], sizeof(Lanes));
        }
    }
    return p;
}

template <class Lanes>
[[gnu::always_inline]] inline int64_t polynomial_rows_body(int32_t l_max, const double* norms, const double* x,
                                                           const double* y, const double* z, int64_t entries,
                                                           double* out) {
    // Only l_max 0, 1, 2 and 6 pass soap_solid_harmonics_rows' check, so the default always means
    // degree 6 there.
    switch (l_max) {
        case 0: return polynomial_rows_lanes<0, Lanes>(norms, x, y, z, entries, out);
        case 1: return polynomial_rows_lanes<1, Lanes>(norms, x, y, z, entries, out);
        case 2: return polynomial_rows_lanes<2, Lanes>(norms, x, y, z, entries, out);
        default: return polynomial_rows_lanes<6, Lanes>(norms, x, y, z, entries, out);
    }
}

__attribute__((target("avx2"))) int64_t polynomial_rows_avx2(int32_t l_max, const double* norms, const double* x,
                                                             const double* y, const double* z, int64_t entries,
                                                             double* out) {
    return polynomial_rows_body<Lanes4>(l_max, norms, x, y, z, entries, out);
}

int64_t polynomial_rows_baseline(int32_t l_max, const double* norms, const double* x, const double* y,
                                 const double* z, int64_t entries, double* out) {
    return polynomial_rows_body<Lanes2>(l_max, norms, x, y, z, entries, out);
}

}  // namespace

bool soap_solid_harmonics_rows(int32_t l_max, const double* norms, const double* x, const double* y,
                               const double* z, int64_t entries, double* out) {
    // Other degrees return false without touching `out`, so the caller must use a per-vector route
    // instead.
    if (!(l_max == 0 || l_max == 1 || l_max == 2 || l_max == 6)) {
        return false;
    }
    // Results land at out[lm * entries + p], one row per harmonic, each row `entries` long.
    const int64_t done = (have_four_lanes() ? polynomial_rows_avx2 : polynomial_rows_baseline)(l_max, norms, x, y, z, entries, out);
    const int64_t K = static_cast<int64_t>(l_max + 1) * (l_max + 1);
    // 49 = (6 + 1)^2, enough for the largest degree accepted above.
    double row[49];
    // Entries left over after the lane blocks go through the same polynomials one vector at a
    // time, so they are computed the same way as the lane blocks.
    for (int64_t p = done; p < entries; ++p) {
        soap_harmonics_polynomial(l_max, norms, x[p], y[p], z[p], row);
        for (int64_t lm = 0; lm < K; ++lm) {
            out[lm * entries + p] = row[lm];
        }
    }
    return true;
}

void soap_solid_harmonics(int32_t l_max, const double* norms, double x, double y, double z, double* out,
                          double* scratch_a, double* scratch_b) {
    // Only the l_max 3 and 4 route ignores `norms`. The scratch arguments are used by the degree-5
    // Cartesian route and the default spherical route; scratch_b only by the Cartesian one.
    switch (l_max) {
        case 3:
        case 4:
            soap_harmonics_literal(l_max, x, y, z, out);
            return;
        case 0:
        case 1:
        case 2:
        case 6:
            soap_harmonics_polynomial(l_max, norms, x, y, z, out);
            return;
        case 5:
            soap_harmonics_cartesian(l_max, norms, x, y, z, out, scratch_a, scratch_b);
            return;
        default:
            soap_harmonics_spherical(l_max, norms, x, y, z, out, scratch_a);
            return;
    }
}

}  // namespace zentravolix
